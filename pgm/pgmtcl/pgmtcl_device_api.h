// The device interface behind a session: what a session asks of the device it selected. Its one
// implementation drives a device's SDM (pgmtcl_device_api_sdm.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>

// Sets the contract between a session and the code that drives its selected device. A session
// hands itself to init, makes requests while the interface is running and ends with terminate.
// QSPI requests are bracketed by qspi_open and qspi_close, which a debug session stretches over
// several calls. Reports come back as maps from enum keys to text, so a fact the device did not
// give is a missing key, not an empty field. Requests answer either with a bool or with a uint32_t
// status in which 0 is success.
class PGMTCL_DEVICE;
class PGMTCL_RSU_CONFIG_POINTER_BLOCK;
class PGMTCL_RSU_SUB_PARTITION_TABLE;

// Keys of the device information: 0 and 1 come from the session, the rest from the interface.
enum PGMTCL_DEVICE_INFO_PARAM : int
{
    PGMTCL_DEVICE_INFO_NAME = 0,
    PGMTCL_DEVICE_INFO_IDCODE = 1,
    PGMTCL_DEVICE_INFO_CHIP_ID = 2,
    PGMTCL_DEVICE_INFO_BOOT_STATUS = 3,
    PGMTCL_DEVICE_INFO_STATE = 4,
    PGMTCL_DEVICE_INFO_VERSION = 5,
    // Filled by adding the flag's position to this key: flag 0 goes to 6 and flag 10 to 16. A
    // twelfth flag would land on 17, the first error key, so the range cannot grow in place.
    PGMTCL_DEVICE_INFO_SOFT_STATUS_FIRST = 6,   // 6..16: the eleven soft-status flags
    PGMTCL_DEVICE_INFO_SOFT_STATUS_LAST = 16,
    PGMTCL_DEVICE_INFO_ERROR_FIRST = 17,        // 17..22: error location, details and texts
    PGMTCL_DEVICE_INFO_ERROR_LAST = 22,
    // Together with key 27 this is all the error text a brief status yields; 17 to 22 are then
    // absent.
    PGMTCL_DEVICE_INFO_ERROR_TEXT = 23,
    PGMTCL_DEVICE_INFO_NSTATUS = 24,
    PGMTCL_DEVICE_INFO_NCONFIG = 25,
    PGMTCL_DEVICE_INFO_PIN_STATUS = 26,
    PGMTCL_DEVICE_INFO_ERROR_TEXT2 = 27,
};

// Keys of the QSPI flash identification.
enum PGMTCL_QSPI_FLASH_INFO_PARAM : int
{
    PGMTCL_QSPI_FLASH_INFO_MANUFACTURER = 0,
    PGMTCL_QSPI_FLASH_INFO_MEMORY_TYPE = 1,
    PGMTCL_QSPI_FLASH_INFO_CAPACITY = 2,
    PGMTCL_QSPI_FLASH_INFO_SIZE = 3,
};

// Keys of the RSU status: the library's fifteen status texts in their order.
enum PGMTCL_RSU_STATUS_PARAM : int
{
    PGMTCL_RSU_STATUS_CURRENT_IMAGE = 0,
    PGMTCL_RSU_STATUS_FAILING_IMAGE = 1,
    PGMTCL_RSU_STATUS_STATE = 2,
    PGMTCL_RSU_STATUS_VERSION = 3,
    PGMTCL_RSU_STATUS_ERROR_LOCATION = 4,
    PGMTCL_RSU_STATUS_ERROR_DETAILS = 5,
    PGMTCL_RSU_STATUS_RETRY_COUNTER = 6,
    // Keys 7 to 14 are reached by casting a number; the fixed int underlying type makes such
    // values valid for the enum.
    PGMTCL_RSU_STATUS_LAST = 14,
};

using PGMTCL_DEVICE_INFO = std::map<PGMTCL_DEVICE_INFO_PARAM, std::string>;
using PGMTCL_QSPI_FLASH_INFO = std::map<PGMTCL_QSPI_FLASH_INFO_PARAM, std::string>;
using PGMTCL_RSU_STATUS = std::map<PGMTCL_RSU_STATUS_PARAM, std::string>;

// Arrays handed out through out-parameters belong to the caller (release with delete[]).
class PGMTCL_DEVICE_API
{
public:
    // Virtual because a session holds its interface through a pointer to this base, and the SDM
    // implementation has an engine to end on destruction.
    virtual ~PGMTCL_DEVICE_API() = default;

    virtual int get_type() = 0;
    // The SDM implementation copies the device index, chip select and simulator here, so a later
    // change in the session takes effect at the next init.
    virtual bool init(PGMTCL_DEVICE* device) = 0;
    virtual bool terminate() = 0;
    // Adds to the map without clearing it. Keys written before a failing step stay in it when the
    // result is false.
    virtual bool get_device_info(PGMTCL_DEVICE_INFO& info) = 0;

    virtual bool qspi_open(bool apply_chip_select) = 0;
    virtual bool qspi_close() = 0;
    virtual bool qspi_set_chip_select(uint32_t chip_select) = 0;
    virtual bool qspi_read_flash_info(PGMTCL_QSPI_FLASH_INFO& info) = 0;
    virtual bool qspi_read_register(uint32_t opcode, uint32_t n_bytes, uint8_t** bytes) = 0;
    virtual bool qspi_read_memory(uint32_t address, uint32_t n_words, uint32_t** words) = 0;
    virtual bool qspi_write_memory(uint32_t address, uint32_t n_words, const uint32_t* words) = 0;
    virtual bool qspi_erase_memory(uint32_t address, uint32_t size_kb) = 0;
    virtual bool qspi_verify_memory(uint32_t address, uint32_t n_words, const uint32_t* words) = 0;
    virtual uint32_t qspi_read_register_advance(uint32_t opcode, uint32_t n_bytes, uint32_t address,
                                                uint32_t dummy_cycles, uint32_t mode, uint8_t** bytes) = 0;
    virtual uint32_t qspi_read_config_sfdp(uint32_t** words) = 0;
    virtual uint32_t qspi_write_config(const uint32_t* words) = 0;
    virtual uint32_t qspi_reset(bool full) = 0;

    virtual bool rsu_get_status(PGMTCL_RSU_STATUS& status) = 0;
    virtual bool rsu_image_update(uint64_t address) = 0;
    virtual bool rsu_reset_retry_counter() = 0;
    virtual bool rsu_clean_log() = 0;
    virtual PGMTCL_RSU_SUB_PARTITION_TABLE* rsu_get_sub_partition_table(bool first) = 0;
    virtual PGMTCL_RSU_CONFIG_POINTER_BLOCK* rsu_get_configuration_pointer_block(bool first) = 0;

    virtual bool capture_debug_trace_log(std::string path, uint32_t level) = 0;
    virtual bool send_command(uint32_t code, const uint32_t* params, uint32_t n_params, uint32_t** response,
                              uint32_t* n_response, uint32_t** command, uint32_t* n_command) = 0;
    virtual bool send_command(uint32_t code, const uint32_t* params, uint32_t n_params, std::string& text) = 0;
    virtual std::string decode_command(uint32_t code, const uint32_t* params, uint32_t n_params) = 0;
    virtual std::string decode_response(const uint32_t* words, uint32_t n_words) = 0;
    virtual std::string decode_response_error_code(uint32_t code) = 0;
    virtual std::string hps_reset(std::string hps_file, bool warm) = 0;
};
