// A device session: one cable, the devices found on its JTAG chain, one selected device and, while
// SDM work is under way, the device interface that drives the selected device. Failures are posted
// as the package's numbered messages to the session's interpreter (or to the message service when
// it has none).
#pragma once

#include "pgm/pgmtcl/pgmtcl_device_api.h"
#include "platform/corelib/corelib_fileio.h"
#include "platform/jtaglink/jtaglink_client.h"

#include <tcl.h>

#include <cstdint>
#include <string>
#include <vector>

class MSG_POST;
class PGM_CHAIN_ELEMENT;
class PGME_PROGRAMMER;
class PGMALGO_SIM;
class PGMTCL_RSU_CONFIG_POINTER_BLOCK;
class PGMTCL_RSU_SUB_PARTITION_TABLE;

class PGMTCL_DEVICE
{
public:
    // The programmer is shared with the other sessions and not owned; interp may be null.
    PGMTCL_DEVICE(PGME_PROGRAMMER* programmer, Tcl_Interp* interp);
    ~PGMTCL_DEVICE();
    PGMTCL_DEVICE(const PGMTCL_DEVICE&) = delete;
    PGMTCL_DEVICE& operator=(const PGMTCL_DEVICE&) = delete;

    // ---- Cable, chain and device -------------------------------------------------------------------
    // Selects a cable by name (a unique start of a name will do) or identifier and scans its chain.
    bool set_device_cable(std::string cable_name);
    bool set_device_cable(uint32_t cable_id);
    // Selects the device by its 1-based position among the devices found.
    bool set_device_index(uint32_t device_index);
    // Starts the device interface on the selected device (selecting this session's cable on the
    // shared programmer again first); terminate ends it; clear also forgets the chain.
    bool init();
    bool terminate();
    bool clear();
    std::string get_hardware_name() const;
    bool get_device_info(PGMTCL_DEVICE_INFO& info);
    std::vector<std::string> get_possible_opns() const;

    Tcl_Interp* get_tcl_interp() const { return m_tcl_interp; }
    std::string get_cable_name() const { return m_cable_name; }
    uint32_t get_cable_pid() const { return m_cable_pid; }
    uint32_t get_chip_select() const { return m_chip_select; }
    uint32_t get_device_index() const { return m_device_index; }
    bool get_qspi_debug_session() const { return m_qspi_debug_session; }
    PGME_PROGRAMMER* get_programmer() const { return m_programmer; }
    std::vector<std::string> get_device_list() const { return m_device_list; }
    std::vector<PGM_CHAIN_ELEMENT*>* get_device_chain() { return &m_device_chain; }
    // The selected element, or null when no device is selected.
    PGM_CHAIN_ELEMENT* get_chain_element() const { return m_chain_element; }
    PGMALGO_SIM* get_simulator() const { return m_simulator; }
    void set_simulator(PGMALGO_SIM* simulator) { m_simulator = simulator; }
    void set_device_list(const std::vector<std::string>& list) { m_device_list = list; }
    void set_device_chain(const std::vector<PGM_CHAIN_ELEMENT*>& chain) { m_device_chain = chain; }

    // ---- QSPI flash (opened and closed around each call outside a QSPI debug session) -------------
    bool qspi_set_chip_select(uint32_t chip_select);
    bool qspi_read_flash_info(PGMTCL_QSPI_FLASH_INFO& info);
    bool qspi_read_register(uint32_t opcode, uint32_t n_bytes, uint8_t** bytes);
    uint32_t qspi_read_register_advance(uint32_t opcode, uint32_t n_bytes, uint32_t address, uint32_t dummy_cycles,
                                        uint32_t mode, uint8_t** bytes);
    bool qspi_read_memory(uint32_t address, uint32_t n_words, uint32_t** words);
    bool qspi_write_memory(uint32_t address, uint32_t n_words, const uint32_t* words);
    bool qspi_erase_memory(uint32_t address, uint32_t size_kb);
    uint32_t qspi_read_config_sfdp(uint32_t** words);
    uint32_t qspi_write_config(const uint32_t* words);
    uint32_t qspi_reset(bool full);
    // File forms: a dump of a flash range, programming a file, verifying against a file (the last
    // needs the QSPI interface open, i.e. a debug session). Raw flash images and binary files only.
    bool qspi_read_memory(uint32_t address, uint32_t n_words, FIO_PATH file);
    bool qspi_write_memory(uint32_t address, FIO_PATH file);
    bool qspi_verify_memory(uint32_t address, FIO_PATH file);
    // Keeps the QSPI interface open between calls.
    void set_qspi_debug_session(bool on);

    // ---- RSU, HPS, mailbox and trace -------------------------------------------------------------
    bool rsu_get_status(PGMTCL_RSU_STATUS& status);
    bool rsu_image_update(uint64_t address);
    bool rsu_reset_retry_counter();
    bool rsu_clean_log();
    PGMTCL_RSU_SUB_PARTITION_TABLE* rsu_get_sub_partition_table(bool first);
    PGMTCL_RSU_CONFIG_POINTER_BLOCK* rsu_get_configuration_pointer_block(bool first);
    std::string hps_reset(std::string hps_file, bool warm);
    bool send_command(uint32_t code, const uint32_t* params, uint32_t n_params, uint32_t** response,
                      uint32_t* n_response, uint32_t** command, uint32_t* n_command);
    bool send_command(uint32_t code, const uint32_t* params, uint32_t n_params, std::string& text);
    std::string decode_command(uint32_t code, const uint32_t* params, uint32_t n_params);
    std::string decode_response(const uint32_t* words, uint32_t n_words);
    std::string decode_response_error_code(uint32_t code);
    // Ends the SDM engine when it finishes: run init again before further SDM work.
    bool capture_debug_trace_log(std::string path, uint32_t level);

    // The status of a status-returning QSPI operation when the interface cannot be opened.
    static constexpr uint32_t QSPI_OPEN_FAILED = 1301;

private:
    bool create_chain(bool by_idcode);
    // Reads the scanned devices with the client's two-call protocol.
    int read_scanned_devices(std::vector<HWL_DEVICE>& devices);
    void add_scanned_device(const HWL_DEVICE& scanned, bool by_idcode);
    // False, after posting which devices have no IDCODE and that a session cannot give their IR
    // lengths, while the scanned chain has such a device whose length the JTAG client does not know.
    bool instructions_reach_the_chain() const;
    // After the chain's lock was refused because another process (or application) holds the cable:
    // posts which cable and who holds it.
    void post_chain_in_use() const;
    PGMTCL_DEVICE_API* api() const;
    // Runs op with the QSPI interface open (opening and closing it unless a debug session holds it);
    // `closed` is the result when it cannot be opened.
    template <typename RESULT, typename OP>
    RESULT with_qspi(RESULT closed, OP op);
    // Reads a file for programming or verifying: words and their count, or false with 22600 posted.
    bool load_flash_file(const FIO_PATH& file, std::vector<uint32_t>& words);
    void post(MSG_POST* message) const;

    Tcl_Interp* m_tcl_interp;
    std::string m_cable_name;
    uint32_t m_cable_pid = 0;
    uint32_t m_chip_select = 0;
    uint32_t m_device_index = 1;
    bool m_qspi_debug_session = false;
    PGME_PROGRAMMER* m_programmer;
    std::vector<std::string> m_device_list;
    std::vector<PGM_CHAIN_ELEMENT*> m_device_chain;
    // The indexes of the scanned devices without an IDCODE whose IR length the JTAG client does not
    // know: no instruction reaches a device of the chain while one is there.
    std::vector<uint32_t> m_unsized_indexes;
    PGM_CHAIN_ELEMENT* m_chain_element = nullptr;
    PGMTCL_DEVICE_API* m_device_api = nullptr;
    PGMALGO_SIM* m_simulator = nullptr;
};
