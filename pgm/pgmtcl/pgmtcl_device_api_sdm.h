// The device interface of devices configured through an SDM: every request goes to the algorithm
// library's SDM utility, a custom engine that this object starts through the session's programmer
// on the selected device and ends again. Failures the utility reports are posted to the session's
// interpreter.
#pragma once

#include "pgm/pgmtcl/pgmtcl_device_api.h"

#include <tcl.h>

#include <functional>
#include <vector>

class MSG_POST;
class PGM_CHAIN_ELEMENT;
class PGME_PROGRAMMER;
class PGMALGO;
class PGMALGO_DO_SDM_UTIL;
class PGMALGO_SIM;

class PGMTCL_DEVICE_API_SDM : public PGMTCL_DEVICE_API
{
public:
    PGMTCL_DEVICE_API_SDM() = default;
    // Ends the engine this object started (only that one: the programmer is shared).
    ~PGMTCL_DEVICE_API_SDM() override;
    PGMTCL_DEVICE_API_SDM(const PGMTCL_DEVICE_API_SDM&) = delete;
    PGMTCL_DEVICE_API_SDM& operator=(const PGMTCL_DEVICE_API_SDM&) = delete;

    int get_type() override { return 0; }
    bool init(PGMTCL_DEVICE* device) override;
    bool terminate() override;
    bool get_device_info(PGMTCL_DEVICE_INFO& info) override;

    // QSPI flash (pgmtcl_device_api_sdm_qspi.cpp).
    bool qspi_open(bool apply_chip_select) override;
    bool qspi_close() override;
    bool qspi_set_chip_select(uint32_t chip_select) override;
    bool qspi_read_flash_info(PGMTCL_QSPI_FLASH_INFO& info) override;
    bool qspi_read_register(uint32_t opcode, uint32_t n_bytes, uint8_t** bytes) override;
    bool qspi_read_memory(uint32_t address, uint32_t n_words, uint32_t** words) override;
    bool qspi_write_memory(uint32_t address, uint32_t n_words, const uint32_t* words) override;
    bool qspi_erase_memory(uint32_t address, uint32_t size_kb) override;
    bool qspi_verify_memory(uint32_t address, uint32_t n_words, const uint32_t* words) override;
    uint32_t qspi_read_register_advance(uint32_t opcode, uint32_t n_bytes, uint32_t address, uint32_t dummy_cycles,
                                        uint32_t mode, uint8_t** bytes) override;
    uint32_t qspi_read_config_sfdp(uint32_t** words) override;
    uint32_t qspi_write_config(const uint32_t* words) override;
    uint32_t qspi_reset(bool full) override;

    // RSU (pgmtcl_device_api_sdm_rsu.cpp).
    bool rsu_get_status(PGMTCL_RSU_STATUS& status) override;
    bool rsu_image_update(uint64_t address) override;
    bool rsu_reset_retry_counter() override;
    bool rsu_clean_log() override;
    PGMTCL_RSU_SUB_PARTITION_TABLE* rsu_get_sub_partition_table(bool first) override;
    PGMTCL_RSU_CONFIG_POINTER_BLOCK* rsu_get_configuration_pointer_block(bool first) override;

    bool capture_debug_trace_log(std::string path, uint32_t level) override;
    bool send_command(uint32_t code, const uint32_t* params, uint32_t n_params, uint32_t** response,
                      uint32_t* n_response, uint32_t** command, uint32_t* n_command) override;
    bool send_command(uint32_t code, const uint32_t* params, uint32_t n_params, std::string& text) override;
    std::string decode_command(uint32_t code, const uint32_t* params, uint32_t n_params) override;
    std::string decode_response(const uint32_t* words, uint32_t n_words) override;
    std::string decode_response_error_code(uint32_t code) override;
    std::string hps_reset(std::string hps_file, bool warm) override;

    // The most parameter words one mailbox command carries (the header's length field).
    static constexpr uint32_t MAX_COMMAND_PARAMS = 0x7FF;

private:
    // The utility this object started, or null when it is not running (never started, ended by a
    // trace capture, or replaced by another session's engine on the shared programmer).
    PGMALGO_DO_SDM_UTIL* util() const;
    // The utility for a new request: a report left over from an earlier call is dropped, so that
    // only this request's failure is posted.
    PGMALGO_DO_SDM_UTIL* start_call();
    // Takes the utility's pending message and posts it to the interpreter.
    void post_util_failure();
    // One utility call for a request: false when the utility is not running, or, the utility's
    // failure posted, when the call fails.
    bool call_util(const std::function<bool(PGMALGO_DO_SDM_UTIL&)>& call);
    // The same for a call that answers with a mailbox status (0 for success); "not allowed" when
    // the utility is not running.
    uint32_t call_util_status(const std::function<uint32_t(PGMALGO_DO_SDM_UTIL&)>& call);
    // Posts an error about a caller's argument to the interpreter.
    void post_argument_error(const std::string& text);
    void post(MSG_POST* message);
    // The command words (header, then the parameters); empty when the count does not fit the header.
    std::vector<uint32_t> build_command(uint32_t code, const uint32_t* params, uint32_t n_params);
    // Ends the programmer's custom engine when it is the one this object started.
    void end_own_engine();
    PGM_CHAIN_ELEMENT* selected_element() const;
    // Sends the HPS image through the utility; the element's programming path is restored and its
    // bit vector freed on every path.
    bool send_hps_image(const std::string& hps_file, std::string& result);
    // One CPB or SPT read: the address block, then the chosen copy; the words, or empty on failure.
    std::vector<uint32_t> read_rsu_record(bool pointer_block, bool first);
    // Reads a CPB or SPT and hands its words to parse; false when either fails, a record that does
    // not parse reported as missing.
    bool parse_rsu_record(bool pointer_block, bool first, const std::function<bool(const uint32_t*, size_t)>& parse);

    PGME_PROGRAMMER* m_programmer = nullptr;
    std::vector<PGM_CHAIN_ELEMENT*>* m_device_chain = nullptr;
    uint32_t m_device_index = 0;
    uint32_t m_chip_select = 0;
    Tcl_Interp* m_tcl_interp = nullptr;
    PGMALGO_SIM* m_simulator = nullptr;
    PGMALGO* m_engine = nullptr;
};
