/*
 * Looks up names of command codes and texts of error codes, and converts byte payloads to and from
 * the mailbox's 32-bit words. Both lookups scan a constant table and return pointers to string
 * literals, so nobody frees the result. pack_bytes puts the byte count in front of the data, while
 * unpack_bytes takes data words only, so a reader takes off the count word and passes it as
 * n_bytes. No state is kept between calls.
 */
#include "platform/proglib/algo/pgmalgo_sdm_protocol.h"

#include <algorithm>
#include <iterator>

namespace sdm_mbox {

namespace {

struct ERROR_ROW {
    uint32_t code;
    const char* text;
};

// The search goes by code, so the row order is free. An error code added to the enumeration
// without a row here shows up as "Unknown error".
constexpr ERROR_ROW ERROR_TEXTS[] = {
    {OK, "OK"},
    {INVALID_COMMAND, "Invalid command"},
    {INVALID_LENGTH, "Invalid command length"},
    {INVALID_PARAM, "Invalid command parameter"},
    {NOT_ALLOWED, "Command not allowed in the current state"},
    {DEVICE_BUSY, "Device busy"},
    {QSPI_NOT_OPEN, "QSPI interface not open"},
    {QSPI_NO_FLASH, "No flash on the selected chip select"},
    {OUT_OF_RANGE, "Address out of range"},
    {FLASH_FAILED, "Flash operation failed"},
    {CONFIG_FAILED, "Configuration failed"},
    {NOT_FOUND, "Requested data not found"},
    {NO_BASE_DESIGN, "No base design is configured for a partial reconfiguration"},
    {PR_INCOMPATIBLE, "Partial bitstream does not match the configured base design"},
    {PR_NO_REGION, "The configured base design has no such reconfigurable region"},
};

struct COMMAND_ROW {
    uint32_t code;
    const char* name;
};

// Names equal the enumerator spelling. A code without a row has the empty name.
constexpr COMMAND_ROW COMMAND_NAMES[] = {
    {NOOP, "NOOP"},
    {CONFIG_STATUS, "CONFIG_STATUS"},
    {RECONFIG, "RECONFIG"},
    {RECONFIG_DATA, "RECONFIG_DATA"},
    {RECONFIG_STATUS, "RECONFIG_STATUS"},
    {GET_IDCODE, "GET_IDCODE"},
    {GET_CHIPID, "GET_CHIPID"},
    {GET_USERCODE, "GET_USERCODE"},
    {QSPI_OPEN, "QSPI_OPEN"},
    {QSPI_CLOSE, "QSPI_CLOSE"},
    {QSPI_SET_CS, "QSPI_SET_CS"},
    {QSPI_READ_DEVICE_REG, "QSPI_READ_DEVICE_REG"},
    {QSPI_WRITE_DEVICE_REG, "QSPI_WRITE_DEVICE_REG"},
    {QSPI_SEND_DEVICE_OP, "QSPI_SEND_DEVICE_OP"},
    {QSPI_ERASE, "QSPI_ERASE"},
    {QSPI_WRITE, "QSPI_WRITE"},
    {QSPI_READ, "QSPI_READ"},
    {REBOOT_HPS, "REBOOT_HPS"},
    {RSU_STATUS, "RSU_STATUS"},
    {RSU_UPDATE, "RSU_UPDATE"},
    {HPS_STAGE_NOTIFY, "HPS_STAGE_NOTIFY"},
    {GET_ATTESTATION_CERT, "GET_ATTESTATION_CERT"},
    {GET_BOOT_STATUS, "GET_BOOT_STATUS"},
    {QSPI_GET_DEVICE_INFO, "QSPI_GET_DEVICE_INFO"},
    {TRACE_SET_LEVEL, "TRACE_SET_LEVEL"},
    {TRACE_READ, "TRACE_READ"},
    {PMF_DIAG_STATUS, "PMF_DIAG_STATUS"},
    {FUSE_READ, "FUSE_READ"},
    {FUSE_WRITE, "FUSE_WRITE"},
    {KEY_PROGRAM, "KEY_PROGRAM"},
    {PUF_WRITE, "PUF_WRITE"},
    {PUF_READ, "PUF_READ"},
    {WRAPPED_KEY_WRITE, "WRAPPED_KEY_WRITE"},
    {WRAPPED_KEY_READ, "WRAPPED_KEY_READ"},
    {SDMMC_READ, "SDMMC_READ"},
    {SDMMC_WRITE, "SDMMC_WRITE"},
    {SDMMC_GET_SIZE, "SDMMC_GET_SIZE"},
    {INTERNAL_FLASH_READ, "INTERNAL_FLASH_READ"},
    {INTERNAL_FLASH_WRITE, "INTERNAL_FLASH_WRITE"},
    {INTERNAL_FLASH_ERASE, "INTERNAL_FLASH_ERASE"},
    {VOLATILE_OPTIONS, "VOLATILE_OPTIONS"},
    {CERTIFICATE_PROGRAM, "CERTIFICATE_PROGRAM"},
};

} // namespace

// Compares the whole value, so a header word must go through code_of first; its length and ID bits
// would prevent a match.
const char* command_name(uint32_t code)
{
    const auto row = std::find_if(std::begin(COMMAND_NAMES), std::end(COMMAND_NAMES),
                                  [code](const COMMAND_ROW& r) { return r.code == code; });
    return row == std::end(COMMAND_NAMES) ? "" : row->name;
}

const char* error_text(uint32_t error)
{
    const auto row = std::find_if(std::begin(ERROR_TEXTS), std::end(ERROR_TEXTS),
                                  [error](const ERROR_ROW& r) { return r.code == error; });
    return row == std::end(ERROR_TEXTS) ? "Unknown error" : row->text;
}

std::vector<uint32_t> pack_bytes(const std::vector<uint8_t>& bytes)
{
    // One count word plus the bytes rounded up to whole words: 5 bytes give 1 + (5 + 3) / 4 = 3
    // words. Empty input gives the single word 0. Zero filling matters, as the loop ORs bytes in
    // and leaves the padding untouched.
    std::vector<uint32_t> words(1 + (bytes.size() + 3) / 4, 0);
    words[0] = static_cast<uint32_t>(bytes.size());
    // Bytes 11 22 33 44 55 (hex) become 0x44332211 and 0x00000055. The cast comes before the shift
    // so that a byte of 0x80 or more moved up by 24 stays unsigned.
    for (size_t i = 0; i < bytes.size(); ++i)
        words[1 + i / 4] |= uint32_t(bytes[i]) << (8 * (i % 4));
    return words;
}

std::vector<uint8_t> unpack_bytes(const uint32_t* words, size_t n_words, size_t n_bytes)
{
    // The count may come from a device's answer, so it is cut to what the words hold: 10 bytes
    // asked of 2 words give 8. A caller that needs the full count has to compare the size itself.
    n_bytes = std::min(n_bytes, n_words * 4);
    std::vector<uint8_t> bytes(n_bytes);
    for (size_t i = 0; i < n_bytes; ++i)
        bytes[i] = uint8_t(words[i / 4] >> (8 * (i % 4)));
    return bytes;
}

} // namespace sdm_mbox
