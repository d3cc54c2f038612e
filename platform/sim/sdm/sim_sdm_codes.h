#pragma once
// The simulated SDM's own table of its TAP instructions, mailbox command codes and error codes. The
// algorithm library keeps its table apart (pgmalgo_sdm_protocol.h), so that a code wrong on either
// side makes the tests that drive the device through the library fail.
//
// Command header: bits 0..10 command code, bit 11 indirect (not used), bits 12..22 number of
// argument words, bits 24..27 job ID, bits 28..31 client ID. Response header: bits 0..10 error
// code, bits 12..22 number of data words, and the command's job and client IDs.
// Byte payloads travel little-endian in words, after a word with their byte count.

#include <cstddef>
#include <cstdint>
#include <vector>

// The TAP: a 10-bit instruction register; beside IDCODE and BYPASS, the mailbox instructions.
//   MBOX_HEADER  DR of 32 bits: a command header; a command without argument words runs at once.
//   MBOX_ARGS    DR of n x 32 bits, n from the header: the argument words; Update-DR runs the command.
//   MBOX_STATUS  DR of 32 bits: bit 0 a response is ready, bits 16..27 its word count.
//   MBOX_READ    DR of n x 32 bits: the response words; Update-DR drops the response.
namespace sim_sdm_tap {
constexpr unsigned IR_LENGTH = 10;
constexpr uint32_t MBOX_HEADER = 0x140;
constexpr uint32_t MBOX_ARGS = 0x141;
constexpr uint32_t MBOX_STATUS = 0x142;
constexpr uint32_t MBOX_READ = 0x143;
} // namespace sim_sdm_tap

namespace sim_mbox {

// The commands the device answers (arguments -> data words in sim_sdm_commands.h).
enum CODE : uint32_t {
    NOOP = 0x000,
    CONFIG_STATUS = 0x004,
    RECONFIG = 0x006,
    RECONFIG_DATA = 0x008,
    RECONFIG_STATUS = 0x009,
    GET_IDCODE = 0x010,
    GET_CHIPID = 0x012,
    GET_USERCODE = 0x013,
    QSPI_OPEN = 0x032,
    QSPI_CLOSE = 0x033,
    QSPI_SET_CS = 0x034,
    QSPI_READ_DEVICE_REG = 0x035,
    QSPI_WRITE_DEVICE_REG = 0x036,
    QSPI_SEND_DEVICE_OP = 0x037,
    QSPI_ERASE = 0x038,
    QSPI_WRITE = 0x039,
    QSPI_READ = 0x03A,
    REBOOT_HPS = 0x047, // HPS reset; one argument word 1 for a warm reset
    RSU_STATUS = 0x05B,
    RSU_UPDATE = 0x05C,
    HPS_STAGE_NOTIFY = 0x05D,
    GET_ATTESTATION_CERT = 0x181,
    // Commands of the simulated device only:
    GET_BOOT_STATUS = 0x700,
    QSPI_GET_DEVICE_INFO = 0x701,
    TRACE_SET_LEVEL = 0x702,
    TRACE_READ = 0x703,
    PMF_DIAG_STATUS = 0x704,
    FUSE_READ = 0x705,
    FUSE_WRITE = 0x706,
    KEY_PROGRAM = 0x707,
    PUF_WRITE = 0x708,
    PUF_READ = 0x709,
    WRAPPED_KEY_WRITE = 0x70A,
    WRAPPED_KEY_READ = 0x70B,
    SDMMC_READ = 0x70C,
    SDMMC_WRITE = 0x70D,
    SDMMC_GET_SIZE = 0x70E,
    INTERNAL_FLASH_READ = 0x70F,
    INTERNAL_FLASH_WRITE = 0x710,
    INTERNAL_FLASH_ERASE = 0x711,
    VOLATILE_OPTIONS = 0x712,
    CERTIFICATE_PROGRAM = 0x720,
};

// Error codes of the response header (11 bits).
enum ERROR : uint32_t {
    OK = 0x000,
    INVALID_COMMAND = 0x001,
    INVALID_LENGTH = 0x002,
    INVALID_PARAM = 0x004,
    NOT_ALLOWED = 0x005,
    DEVICE_BUSY = 0x100,
    QSPI_NOT_OPEN = 0x101,
    QSPI_NO_FLASH = 0x102,
    OUT_OF_RANGE = 0x103,
    FLASH_FAILED = 0x104,
    CONFIG_FAILED = 0x105,
    NOT_FOUND = 0x106,
    NO_BASE_DESIGN = 0x107,  // a partial reconfiguration without a configured design
    PR_INCOMPATIBLE = 0x108, // a partial stream not compiled against the configured design
    PR_NO_REGION = 0x109,    // the configured design lacks the stream's region
};

// RECONFIG's optional third argument word.
constexpr uint32_t RECONFIG_PARTIAL = 0x1;

constexpr uint32_t code_of(uint32_t header_word) { return header_word & 0x7FF; }
constexpr uint32_t length_of(uint32_t header_word) { return (header_word >> 12) & 0x7FF; }
// The most bytes one command carries: its argument words but the byte count's.
constexpr std::size_t COMMAND_BYTES_MOST = (0x7FF - 1) * 4;

std::vector<uint32_t> pack_bytes(const std::vector<uint8_t>& bytes); // byte count word, then the bytes
std::vector<uint8_t> unpack_bytes(const uint32_t* words, size_t n_words, size_t n_bytes);

} // namespace sim_mbox
