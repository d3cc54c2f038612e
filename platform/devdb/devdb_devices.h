// The part catalogue of the device database: one row per device with its family, its TAP
// (instruction-register length, IDCODEs, instruction set) and the size of its configuration data.
// The programmer's device index (ZOZ_EZIICE_INDEX) is built from these rows.
#pragma once

#include "platform/devdb/devdb_families.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// Device code: the part identifier of a device record.
enum DEV_DEVICE_ENUM : int
{
    DEV_DEVICE_NONE = 0,
    DEV_DEVICE_DUMMY_PART = 1,
    DEV_DEVICE_MULTIPLE = 2,
    DEV_DEVICE_FLASH_DENSITY_1MBIT = 727,   // 727 + k: flash density class of 2^k Mbit
    DEV_DEVICE_ZEB2_REFERENCE_0 = 1365,
    DEV_DEVICE_ZEB2_REFERENCE_1 = 1368,
    DEV_DEVICE_ZEB2_REFERENCE_2 = 1371,
    DEV_DEVICE_ZEB2_REFERENCE_3 = 1375,     // also answers in place of a classic OSKIN device
    DEV_DEVICE_RV5M20_PRODUCTION = 1387,
};

// Instruction sets shared by the devices of a kind.
enum DEV_INSTRUCTION_SET : int
{
    DEV_ISET_NONE = 0,     // no TAP of its own (a flash behind a device)
    DEV_ISET_BYPASS_ONLY,  // a TAP that only knows BYPASS and IDCODE
    DEV_ISET_SRAM_FPGA,
    DEV_ISET_SDM,
    DEV_ISET_FLASH_FPGA,
    DEV_ISET_CPLD,
    DEV_ISET_CONFIG_DEVICE,
    DEV_ISET_OSKIN,        // enhanced configuration devices (ISP through instruction-table entries)
    DEV_ISET_KRN2,         // serial configuration device with a JTAG port
};

struct DEV_INSTRUCTION_CODE
{
    int entry;          // PGM_INSTR_NAME index
    unsigned code;
};

struct DEV_PART_RECORD
{
    DEV_DEVICE_ENUM device;
    const char* name;
    DEV_FAMILY_ENUM family;
    int family_type;             // -1: the family's own type
    unsigned ir_length;
    std::uint32_t idcodes[3];    // zero entries past the last IDCODE
    std::uint32_t idcode_mask;
    bool allow_idcode_zero;
    DEV_INSTRUCTION_SET instruction_set;
    std::uint64_t config_bits;   // configuration data of its programming file, in bits
    unsigned status_register_length;
    unsigned conf_done_bit;
    std::uint32_t swid;
    unsigned max_akf_files;
    const char* version_text;    // null: no information record with a version
    bool hld_oskin;              // programmed by the halden OSKIN algorithm
    unsigned ordering_code;      // the number its ordering parts are filtered by
};

// A user memory block of a flash device: where it starts (in words), how big it is and how wide the
// address register that selects its words is.
struct DEV_USER_MEMORY_BLOCK
{
    DEV_DEVICE_ENUM device;
    std::uint32_t start_word_address;
    std::uint32_t size_bits;           // a multiple of 16
    unsigned address_register_bits;
};

// How a device sits in a socket adapter: the kind of its record (a bare die or a packaged part),
// the variant word that follows its device code in the adapters' tables (0: any), and its pin
// timing: the adapter's "z" value and the four values a, b, c, d of pin group 1.
enum DEV_RECORD_KIND : int
{
    DEV_RECORD_KIND_PACKAGE = 0,
    DEV_RECORD_KIND_DIE = 22,
};

struct DEV_SOCKET_RECORD
{
    DEV_DEVICE_ENUM device;
    DEV_RECORD_KIND kind;
    std::uint32_t variant;
    std::uint16_t z_value;
    std::uint16_t group1[4];
};

std::span<const DEV_PART_RECORD> devdb_get_part_records();

// The most bytes a bitstream for any device of the database holds, and what that most is: an SDM
// device's bitstream carries its firmware and is kept in its configuration flash, so the largest
// flash density class bounds it, unless a device's configuration data is larger still.
struct DEV_BITSTREAM_MOST
{
    std::uint64_t bytes = 0;
    std::string why;   // "the largest flash of the device database (FLASH_1024MBIT)"
};
DEV_BITSTREAM_MOST devdb_bitstream_most();
// True when the part has a TAP of its own (an IR length and an IDCODE) and one of its IDCODEs matches
// the scanned one under the part's mask.
bool devdb_part_answers_idcode(const DEV_PART_RECORD& part, std::uint32_t idcode);
// The device's socket record; null for a device that no socket adapter takes.
const DEV_SOCKET_RECORD* devdb_get_socket_record(DEV_DEVICE_ENUM device);
// The device's user memory blocks in order (empty when it has none).
std::span<const DEV_USER_MEMORY_BLOCK> devdb_get_user_memory_blocks(DEV_DEVICE_ENUM device);
std::span<const DEV_INSTRUCTION_CODE> devdb_get_instruction_set(DEV_INSTRUCTION_SET set);
