#pragma once
// The SDM utility (engine type 22): a custom engine through which a caller sends mailbox commands,
// reaches the QSPI flash behind the SDM, asks for status, RSU and HPS services and writes PUF data.
//
// A failed call returns false (or a non-zero status) and leaves its reason in m_pending_message; the
// caller takes the message, sets the member to null and posts it. Word and byte arrays handed out
// are allocated with new[] and released by the caller with delete[].

#include "platform/proglib/algo/pgmalgo.h"
#include "platform/proglib/algo/pgmalgo_records.h"

#include <cstdint>
#include <string>

class MSG_POST;

class PGMALGO_DO_SDM_UTIL : public PGMALGO {
public:
    explicit PGMALGO_DO_SDM_UTIL(const PGMALGO_CREATE_ARGS& args);
    PGMALGO_DO_SDM_UTIL(std::vector<PGMALGO_ELEMENT*>* elements, unsigned device_index, HWL_CHAIN* chain,
                        PGMALGO_ENGINE_TYPE engine_type, int api_type, PGMALGO_PROGRESS_FUNC progress,
                        bool* user_stop, long reserved, std::ostream* out);
    ~PGMALGO_DO_SDM_UTIL() override;

    // Opens the device's mailbox and sends nothing: the utility sends its callers' commands alone,
    // so a device that does not answer is told by the command the caller sent.
    bool init() override;
    // Sends the no-operation command: whether the mailbox answers, for a caller that must know
    // before it sends anything of its own. Failure pending as every other.
    bool mailbox_answers();

    // The report of the last failure, owned by the utility until a caller takes it.
    MSG_POST* m_pending_message = nullptr;

    // ---- Mailbox ------------------------------------------------------------------------------------
    static uint32_t build_command_header(uint32_t code, uint32_t count, uint32_t job_id, uint32_t client_id);
    // Sends words (header first) and returns the response words. True when the SDM answered with
    // error code 0; on an error response the response is still handed out.
    bool send_command(const uint32_t* words, uint32_t count, uint32_t** response, uint32_t* response_count,
                      std::string* error_text);
    // A raw SDM packet of the key-provisioning plug-in, answered like send_command.
    bool send_packet(const uint32_t* words, uint32_t count, uint32_t** reply, uint32_t* reply_count,
                     std::string* error_text);
    std::string decode_command(uint32_t code, const uint32_t* words, uint32_t count, bool verbose) const;
    std::string decode_response(const uint32_t* words, uint32_t count, bool verbose) const;
    std::string decode_response_error_code(uint32_t code) const;

    // ---- Status -------------------------------------------------------------------------------------
    bool get_boot_status(uint32_t** words, uint32_t* count);
    bool get_config_status(PGMALGO_CONFIG_STATUS& status);
    bool get_chip_id(uint32_t** words, uint32_t* count);
    bool get_pmf_diag_status(std::string& text);
    // Sends a configuration stream (an HPS image) and returns an empty text on success, else the reason.
    std::string send_program_data(const uint8_t* data, uint64_t n_bytes, uint32_t timeout_ms);

    // ---- RSU ------------------------------------------------------------------------------------------
    bool rsu_get_status(PGMALGO_RSU_STATUS& status);
    bool rsu_image_update(uint64_t address);
    bool rsu_stage_notify(bool reset_retry_counter, bool clean_log, bool reserved, uint32_t stage);

    // ---- QSPI -----------------------------------------------------------------------------------------
    bool qspi_open();
    bool qspi_close();
    bool qspi_init(uint32_t chip_select);
    bool qspi_read_register(uint32_t opcode, uint32_t n_bytes, uint8_t** bytes);
    bool qspi_read(uint32_t address, uint32_t n_words, uint32_t** words);
    bool qspi_write(uint32_t address, uint32_t n_words, const uint32_t* words);
    bool qspi_erase(uint32_t address, uint32_t n_bytes);
    bool qspi_verify(uint32_t address, uint32_t n_words, const uint32_t* words);
    uint32_t qspi_read_register_advance(uint32_t opcode, uint32_t n_bytes, uint32_t address, uint32_t dummy_cycles,
                                        uint32_t mode, uint8_t** bytes);
    // The flash's SFDP words (the first 64).
    uint32_t qspi_read_config_sfdp(uint32_t** words);
    // Writes the status register from words[0].
    uint32_t qspi_write_config(const uint32_t* words);
    // Resets the flash (true) or just enables it again (false).
    uint32_t qspi_reset(bool full);

    // ---- PUF data in flash ------------------------------------------------------------------------
    // The BOS partition and the PUF data block sit in the last 64 KB of the flash on chip select 0:
    // one 4 KB sector per section (sector = section number - 1), holding a tag word, a flag word, a
    // word count and the words.
    bool qspi_write_bos_partition(const uint32_t* words, uint32_t count, uint32_t section_tag);
    bool qspi_write_puf_data_block(const uint32_t* words, uint32_t count, uint32_t section, bool flag);

protected:
    void report_failure(MSG_POST* message) override;

private:
    bool exchange_raw(const uint32_t* words, uint32_t count, uint32_t** response, uint32_t* response_count,
                      std::string* error_text);
    bool range_ok(uint32_t address, uint32_t n_words);
    // A command without arguments whose answer words go out as a new array (null on failure).
    bool query_words(uint32_t code, uint32_t** words, uint32_t* count);
    bool write_flash_block(uint32_t sector_index, uint32_t tag, uint32_t flag, const uint32_t* words, uint32_t count);
    template <typename T>
    static T* copy_out(const std::vector<T>& values, uint32_t* count);
};
