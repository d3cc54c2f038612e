#pragma once
// The SDM mailbox protocol as both sides of the interface know it: command codes, error codes and
// header words. The algorithm library speaks it; the simulated SDM answers it.
//
// Command header: bits 0..10 command code, bit 11 indirect (not used here), bits 12..22 number of
// argument words, bits 24..27 job ID, bits 28..31 client ID.
// Response header: bits 0..10 error code, bits 12..22 number of data words, bits 24..27 and 28..31
// the job and client IDs of the command.
//
// Byte payloads travel little-endian in words, after a word with their byte count.

#include <cstddef>
#include <cstdint>
#include <vector>

// The SDM's TAP: instruction-register length and the mailbox instructions beside IDCODE and
// BYPASS. Words travel least significant bit first.
//   MBOX_HEADER  DR of 32 bits: a command header; a command without argument words runs at once.
//   MBOX_ARGS    DR of n x 32 bits, n from the header: the argument words; Update-DR runs the command.
//   MBOX_STATUS  DR of 32 bits: bit 0 a response is ready, bits 16..27 its word count.
//   MBOX_READ    DR of n x 32 bits: the response words; Update-DR drops the response.
namespace sdm_tap {
constexpr unsigned IR_LENGTH = 10;
constexpr uint32_t MBOX_HEADER = 0x140;
constexpr uint32_t MBOX_ARGS = 0x141;
constexpr uint32_t MBOX_STATUS = 0x142;
constexpr uint32_t MBOX_READ = 0x143;
} // namespace sdm_tap

namespace sdm_mbox {

// Command codes with their argument and response words.
enum CODE : uint32_t {
    NOOP = 0x000,                 // -> -
    CONFIG_STATUS = 0x004,        // -> state, version, pin status, soft status, error location, error details
    RECONFIG = 0x006,             // bytes lo, bytes hi [, flags] -> -   (starts a configuration of that
                                  //    many bytes; flag RECONFIG_PARTIAL: a partial reconfiguration)
    RECONFIG_DATA = 0x008,        // byte count, data words -> -
    RECONFIG_STATUS = 0x009,      // as CONFIG_STATUS
    GET_IDCODE = 0x010,           // -> IDCODE
    GET_CHIPID = 0x012,           // -> chip ID low, chip ID high
    GET_USERCODE = 0x013,         // -> usercode
    QSPI_OPEN = 0x032,            // -> -
    QSPI_CLOSE = 0x033,           // -> -
    QSPI_SET_CS = 0x034,          // chip select -> -
    QSPI_READ_DEVICE_REG = 0x035, // opcode, byte count -> bytes in words
    QSPI_WRITE_DEVICE_REG = 0x036,// opcode, byte count, bytes in words -> -
    QSPI_SEND_DEVICE_OP = 0x037,  // opcode -> -
    QSPI_ERASE = 0x038,           // address, byte count (whole sectors) -> -
    QSPI_WRITE = 0x039,           // address, word count, words -> -
    QSPI_READ = 0x03A,            // address, word count -> words
    REBOOT_HPS = 0x047,           // [1 for a warm reset] -> -
    RSU_STATUS = 0x05B,           // -> current image lo/hi, failing image lo/hi, state, version,
                                  //    error location, error details, retry counter
    RSU_UPDATE = 0x05C,           // address lo, address hi -> -
    HPS_STAGE_NOTIFY = 0x05D,     // flags: bit 0 reset the retry counter, bit 1 clear the log -> -
    GET_ATTESTATION_CERT = 0x181, // certificate type -> byte count, bytes
    // Our own commands of the simulated device:
    GET_BOOT_STATUS = 0x700,      // -> boot status words
    QSPI_GET_DEVICE_INFO = 0x701, // -> size lo, size hi, JEDEC identifier, sector size
    TRACE_SET_LEVEL = 0x702,      // level -> -
    TRACE_READ = 0x703,           // -> trace words (the buffer is emptied)
    PMF_DIAG_STATUS = 0x704,      // -> byte count, text
    FUSE_READ = 0x705,            // bank -> words
    FUSE_WRITE = 0x706,           // bank, words -> -   (fuses only blow: words are ORed in)
    KEY_PROGRAM = 0x707,          // bit 0 volatile, byte count, bytes -> -
    PUF_WRITE = 0x708,            // byte count, bytes -> -
    PUF_READ = 0x709,             // -> byte count, bytes
    WRAPPED_KEY_WRITE = 0x70A,    // byte count, bytes -> -
    WRAPPED_KEY_READ = 0x70B,     // -> byte count, bytes
    SDMMC_READ = 0x70C,           // address, word count -> words
    SDMMC_WRITE = 0x70D,          // address, word count, words -> -
    SDMMC_GET_SIZE = 0x70E,       // -> size lo, size hi
    INTERNAL_FLASH_READ = 0x70F,  // address, word count -> words
    INTERNAL_FLASH_WRITE = 0x710, // address, word count, words -> -
    INTERNAL_FLASH_ERASE = 0x711, // -> -   (the whole internal configuration flash)
    VOLATILE_OPTIONS = 0x712,     // bit 0 volatile program, byte count, user entropy bytes -> -
    CERTIFICATE_PROGRAM = 0x720,  // bit 0 volatile, byte count, certificate bytes -> -
};

// Error codes of the response header.
enum ERROR : uint32_t {
    OK = 0x000,
    INVALID_COMMAND = 0x001,  // unknown command code
    INVALID_LENGTH = 0x002,   // argument count does not match the header or the command
    INVALID_PARAM = 0x004,    // an argument is out of its range
    NOT_ALLOWED = 0x005,      // not in the state the command needs
    DEVICE_BUSY = 0x100,      // e.g. the QSPI interface is held
    QSPI_NOT_OPEN = 0x101,
    QSPI_NO_FLASH = 0x102,    // no flash on the selected chip select
    OUT_OF_RANGE = 0x103,     // an access reaches past the end of a memory
    FLASH_FAILED = 0x104,     // erase bounds not on sectors
    CONFIG_FAILED = 0x105,
    NOT_FOUND = 0x106,
    NO_BASE_DESIGN = 0x107,   // a partial reconfiguration without a configured design
    PR_INCOMPATIBLE = 0x108,  // a partial stream not compiled against the configured design
    PR_NO_REGION = 0x109,     // the configured design lacks the stream's region
};

// RECONFIG's flags word.
constexpr uint32_t RECONFIG_PARTIAL = 0x1;

// A command code has 11 bits in the header: a larger one would run another command.
constexpr uint32_t MAX_COMMAND_CODE = 0x7FF;
// The most argument words a command carries: the header's length field has 11 bits too.
constexpr uint32_t MAX_ARGUMENT_WORDS = 0x7FF;
// The most bytes one command carries after `words_before` argument words and the bytes' own count
// (pack_bytes): a key, a certificate or PUF data goes to the device in one command.
constexpr uint32_t bytes_in_one_command(uint32_t words_before) { return (MAX_ARGUMENT_WORDS - 1 - words_before) * 4; }
constexpr uint32_t header(uint32_t code, uint32_t length, uint32_t job_id = 0, uint32_t client_id = 0)
{
    return (code & MAX_COMMAND_CODE) | ((length & 0x7FF) << 12) | ((job_id & 0xF) << 24) | ((client_id & 0xF) << 28);
}
// Name of a command code ("QSPI_READ"), empty outside the table.
const char* command_name(uint32_t code);

// Text of an error code for messages and decoding; "Unknown error" outside the table.
const char* error_text(uint32_t error);

constexpr uint32_t code_of(uint32_t header_word) { return header_word & MAX_COMMAND_CODE; }
constexpr uint32_t length_of(uint32_t header_word) { return (header_word >> 12) & 0x7FF; }

std::vector<uint32_t> pack_bytes(const std::vector<uint8_t>& bytes); // byte count word, then the bytes
std::vector<uint8_t> unpack_bytes(const uint32_t* words, size_t n_words, size_t n_bytes);

} // namespace sdm_mbox
