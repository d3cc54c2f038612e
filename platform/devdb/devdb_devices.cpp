/*
 * Holds the device database as constant tables and answers lookups in them: parts, JTAG
 * instruction codes, socket-adapter records and user flash blocks. A part row names its
 * instruction set, and a caller passes that value on to get the codes, so parts of different
 * families can share one list. The lookups are linear searches that hand out pointers or spans
 * into the tables, which live as long as the process and are never written, so no call order
 * matters. The last function derives the largest bitstream size from the part rows, so it follows
 * the table when parts are added.
 */
#include "platform/devdb/devdb_devices.h"

#include "platform/devdb/devdb_strings.h"

#include <algorithm>
#include <iterator>
#include <cctype>

namespace
{
// Instruction codes are 10 bits; entries a set does not list are undefined (code 1023).
constexpr DEV_INSTRUCTION_CODE k_bypass_only[] = {{0, 0x3FF}, {3, 0x059}};

// The rows are not in order of entry number: 29 to 37 come after 40. A reader has to compare the
// first value of each pair and can neither index the list by it nor search it by halving.
constexpr DEV_INSTRUCTION_CODE k_sram_fpga[] = {
    {0, 0x3FF}, {1, 0x055}, {2, 0x05F}, {3, 0x059}, {4, 0x05A}, {12, 0x062}, {16, 0x06E}, {19, 0x063},
    {22, 0x0A1}, {23, 0x04C}, {24, 0x04E}, {28, 0x061}, {38, 0x0B0}, {39, 0x0B1}, {40, 0x0B2},
    // Design-security key programming (proglib_instr.h names the entries).
    {29, 0x0F1}, {30, 0x0F2}, {31, 0x0F3}, {32, 0x0F4}, {33, 0x0F5}, {34, 0x0F6}, {35, 0x0F7}, {36, 0x0F8},
    {37, 0x0F9}, {52, 0x0FA}, {53, 0x0FB}, {54, 0x0FC},
};

// Each entry here has the same code as in k_sram_fpga. What is left out is entry 22, entries 38 to
// 40 and the key-programming entries, so those count as undefined for an SDM part.
constexpr DEV_INSTRUCTION_CODE k_sdm[] = {
    {0, 0x3FF}, {1, 0x055}, {2, 0x05F}, {3, 0x059}, {4, 0x05A}, {12, 0x062}, {16, 0x06E},
    {19, 0x063}, {23, 0x04C}, {24, 0x04E}, {28, 0x061},
};

// Serves the flash CPLD rows (zb2c240, zb5c64 and the like) as well as the flash FPGA rows, so a
// change here reaches both groups. It contains all of k_sdm with the same codes and adds entries
// such as 5, 7, 10 and 11, which the CPLD and configuration device lists share.
constexpr DEV_INSTRUCTION_CODE k_flash_fpga[] = {
    {0, 0x3FF}, {1, 0x055}, {2, 0x05F}, {3, 0x059}, {4, 0x05A}, {5, 0x1AC}, {6, 0x1CC}, {7, 0x1A1},
    {10, 0x1A3}, {11, 0x1B2}, {12, 0x062}, {13, 0x1A8}, {14, 0x1A9}, {15, 0x1A5}, {16, 0x06E}, {19, 0x063},
    {23, 0x04C}, {24, 0x04E}, {25, 0x1B9}, {26, 0x1BA}, {27, 0x1BB}, {28, 0x061}, {44, 0x1F4}, {45, 0x1F5}, {47, 0x1F7}, {48, 0x1F8},
};

// Entry 12 is 0x1A6 here but 0x062 in k_flash_fpga, while the other entries of this list have the
// same codes in both. A code therefore has to be looked up through the part's own set and not
// carried over from another one.
constexpr DEV_INSTRUCTION_CODE k_cpld[] = {
    {0, 0x3FF}, {1, 0x055}, {2, 0x05F}, {3, 0x059}, {4, 0x05A}, {5, 0x1AC}, {6, 0x1CC}, {7, 0x1A1},
    {10, 0x1A3}, {11, 0x1B2}, {12, 0x1A6}, {13, 0x1A8}, {14, 0x1A9}, {15, 0x1A5}, {25, 0x1B9}, {26, 0x1BA},
    {44, 0x1F4}, {45, 0x1F5}, {47, 0x1F7}, {48, 0x1F8},
};

// A subset of k_flash_fpga with the same codes; entries 6 and 12, for example, are undefined here.
// The family does not decide who uses it: osk4 and osk8 do, while kce1 of the same family uses
// k_oskin.
constexpr DEV_INSTRUCTION_CODE k_config_device[] = {
    {0, 0x3FF}, {1, 0x055}, {2, 0x05F}, {3, 0x059}, {4, 0x05A}, {5, 0x1AC}, {7, 0x1A1}, {10, 0x1A3},
    {11, 0x1B2}, {15, 0x1A5}, {28, 0x061}, {44, 0x1F4},
};

// Enhanced configuration devices: ISP entry and exit, address, erase, program, read, start of
// configuration, silicon ID and the erase pre-step of the flash-CPLD-based part.
constexpr DEV_INSTRUCTION_CODE k_oskin[] = {
    {0, 0x3FF}, {3, 0x059}, {5, 0x2F0}, {7, 0x2F1}, {10, 0x2F2}, {11, 0x2F3}, {12, 0x2F4}, {15, 0x2F5},
    {18, 0x2F6}, {21, 0x2F7}, {43, 0x2F8},
};

// The serial configuration device with a JTAG port: programming mode, array, address, erase,
// program, read, status, silicon ID and start of configuration.
constexpr DEV_INSTRUCTION_CODE k_krn2[] = {
    {0, 0x3FF}, {3, 0x059}, {5, 0x2E0}, {7, 0x2E1}, {8, 0x2E2}, {9, 0x2E3}, {10, 0x2E4}, {11, 0x2E5},
    {12, 0x2E6}, {15, 0x2E7}, {16, 0x2E8}, {17, 0x2E9}, {18, 0x2EA},
};

// With this mask the revision bits count too, so a part that exists in two revisions must list
// both IDCODEs, as KRN2 does with 0x0E0030DD and 0x0E0031DD.
constexpr std::uint32_t MASK_ALL = 0xFFFFFFFF;
// An ar5c10 that reports 0x120B10DD is still found: masked, it becomes 0x020B10DD, the value in
// its row.
constexpr std::uint32_t MASK_NO_VERSION = 0x0FFFFFFF;   // the top four bits are the silicon revision

// clang-format off
constexpr DEV_PART_RECORD k_parts[] = {
    // device, name, family, type, IR, IDCODEs, mask, IDCODE 0 ok, instructions, config bits, status length, CONF_DONE bit, swid, AKF files, version, hld oskin, ordering code
    {DEV_DEVICE_DUMMY_PART, "PGM_DUMMY_PART", DEV_FAMILY_DUMMY, -1, 10, {0, 0, 0}, 0, true, DEV_ISET_BYPASS_ONLY, 0, 0, 0, 0, 0, nullptr, false, 0},
    {DEV_DEVICE_MULTIPLE, "MULTIPLE", DEV_FAMILY_NONE, -1, 0, {0, 0, 0}, 0, false, DEV_ISET_NONE, 0, 0, 0, 0, 0, nullptr, false, 0},

    // SRAM FPGAs configured over JTAG.
    {static_cast<DEV_DEVICE_ENUM>(100), "ar5c10", DEV_FAMILY_ARDENT, -1, 10, {0x020B10DD, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_SRAM_FPGA, 4096, 32, 3, 0, 0, nullptr, false, 10},
    {static_cast<DEV_DEVICE_ENUM>(101), "ar5c25", DEV_FAMILY_ARDENT, -1, 10, {0x020B20DD, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_SRAM_FPGA, 8192, 32, 3, 0, 0, nullptr, false, 25},
    {static_cast<DEV_DEVICE_ENUM>(110), "cw7a50", DEV_FAMILY_CORWEN, -1, 10, {0x02A150DD, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_SRAM_FPGA, 16384, 32, 5, 0, 0, nullptr, false, 50},
    // SRAM FPGAs of the key-programming families, one per kind of key programming not served above.
    {static_cast<DEV_DEVICE_ENUM>(130), "br1k10", DEV_FAMILY_BRAVEN, -1, 10, {0x02D110DD, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_SRAM_FPGA, 4096, 32, 3, 0, 0, nullptr, false, 10},
    {static_cast<DEV_DEVICE_ENUM>(131), "lg2k20", DEV_FAMILY_LURGAN, -1, 10, {0x02D220DD, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_SRAM_FPGA, 4096, 32, 3, 0, 0, nullptr, false, 20},
    {static_cast<DEV_DEVICE_ENUM>(132), "gt3k30", DEV_FAMILY_GARTH, -1, 10, {0x02D330DD, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_SRAM_FPGA, 4096, 32, 3, 0, 0, nullptr, false, 30},
    {static_cast<DEV_DEVICE_ENUM>(133), "vx5k40", DEV_FAMILY_VEXARON_V, -1, 10, {0x02D440DD, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_SRAM_FPGA, 4096, 32, 3, 0, 0, nullptr, false, 40},
    {static_cast<DEV_DEVICE_ENUM>(134), "tm6k50", DEV_FAMILY_TAMAR, -1, 10, {0x02D550DD, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_SRAM_FPGA, 4096, 32, 3, 0, 0, nullptr, false, 50},
    {static_cast<DEV_DEVICE_ENUM>(120), "ls3e20", DEV_FAMILY_LISLE, -1, 10, {0x02C120DD, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_SRAM_FPGA, 8192, 32, 3, 0, 0, nullptr, false, 20},

    // SDM devices.
    {static_cast<DEV_DEVICE_ENUM>(200), "ts1s40", DEV_FAMILY_TARNWELL, -1, 10, {0x0341A0DD, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_SDM, 65536, 0, 0, 0, 2, "1", false, 40},
    {static_cast<DEV_DEVICE_ENUM>(205), "ts1d20", DEV_FAMILY_TARNWELL_D, -1, 10, {0x0342B0DD, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_SDM, 65536, 0, 0, 0, 2, "1", false, 20},
    {static_cast<DEV_DEVICE_ENUM>(206), "ts1e10", DEV_FAMILY_TARNWELL_E, -1, 10, {0x0343C0DD, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_SDM, 65536, 0, 0, 0, 2, "1.5", false, 10},
    {static_cast<DEV_DEVICE_ENUM>(210), "os2a15", DEV_FAMILY_OSTRAND, -1, 10, {0x0351D0DD, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_SDM, 65536, 0, 0, 0, 4, "2", false, 15},
    // An SDM device with an internal configuration flash (64 KB): its second PCF entry describes it.
    {static_cast<DEV_DEVICE_ENUM>(207), "ts1e02", DEV_FAMILY_TARNWELL_E, -1, 10, {0x0344C0DD, 0x0344C1DD, 0}, MASK_NO_VERSION, false, DEV_ISET_SDM, 0x10000 * 8, 0, 0, 0, 2, "1.5", false, 2},
    {static_cast<DEV_DEVICE_ENUM>(215), "os2m05", DEV_FAMILY_OSTRAND_M, -1, 10, {0x0352E0DD, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_SDM, 32768, 0, 0, 0, 4, "1", false, 5},

    // Serial configuration devices (no TAP of their own) and the SD/MMC flash behind a loader.
    {static_cast<DEV_DEVICE_ENUM>(304), "ksc1", DEV_FAMILY_KSC, -1, 0, {0, 0, 0}, 0, false, DEV_ISET_NONE, 1u << 20, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(300), "ksc16", DEV_FAMILY_KSC, -1, 0, {0, 0, 0}, 0, false, DEV_ISET_NONE, 16u << 20, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(301), "ksc64", DEV_FAMILY_KSC, -1, 0, {0, 0, 0}, 0, false, DEV_ISET_NONE, 64u << 20, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(302), "ksc128", DEV_FAMILY_KSC, -1, 0, {0, 0, 0}, 0, false, DEV_ISET_NONE, 128u << 20, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(303), "ksc256", DEV_FAMILY_KSC, -1, 0, {0, 0, 0}, 0, false, DEV_ISET_NONE, 256u << 20, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(306), "ksc512", DEV_FAMILY_KSC, -1, 0, {0, 0, 0}, 0, false, DEV_ISET_NONE, 512u << 20, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(308), "ksc1024", DEV_FAMILY_KSC, -1, 0, {0, 0, 0}, 0, false, DEV_ISET_NONE, 1024u << 20, 0, 0, 0, 0, nullptr, false, 0},
    // A design for three cascaded flashes names a device of their whole size.
    {static_cast<DEV_DEVICE_ENUM>(305), "ksc384", DEV_FAMILY_KSC, -1, 0, {0, 0, 0}, 0, false, DEV_ISET_NONE, 384u << 20, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(307), "ksc768", DEV_FAMILY_KSC, -1, 0, {0, 0, 0}, 0, false, DEV_ISET_NONE, 768u << 20, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(310), "ksc16s", DEV_FAMILY_KSC_SOCKET, -1, 10, {0x0E0010DD, 0, 0}, MASK_ALL, false, DEV_ISET_CONFIG_DEVICE, 16u << 20, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(350), "sdmmc", DEV_FAMILY_SDMMC, -1, 0, {0, 0, 0}, 0, false, DEV_ISET_NONE, 8u << 20, 0, 0, 0, 0, nullptr, false, 0},

    // Configuration devices.
    {static_cast<DEV_DEVICE_ENUM>(320), "krn1c4", DEV_FAMILY_KRN1, -1, 10, {0x0E0020DD, 0, 0}, MASK_ALL, false, DEV_ISET_CONFIG_DEVICE, 4u << 20, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(321), "KRN2", DEV_FAMILY_KRN2, -1, 10, {0x0E0030DD, 0x0E0031DD, 0}, MASK_ALL, false, DEV_ISET_KRN2, 26496u * 64, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(500), "osk4", DEV_FAMILY_OSKIN, -1, 10, {0x0E0040DD, 0, 0}, MASK_ALL, false, DEV_ISET_CONFIG_DEVICE, 4u << 20, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(501), "osk8", DEV_FAMILY_OSKIN, -1, 10, {0x0E0050DD, 0, 0}, MASK_ALL, false, DEV_ISET_CONFIG_DEVICE, 8u << 20, 0, 0, 0, 0, nullptr, false, 0},
    // The enhanced configuration device of 1 Mbit: the classic part, and the file kind of the
    // flash-CPLD-based part that carries the same logic behind a bridge.
    {static_cast<DEV_DEVICE_ENUM>(505), "kce1", DEV_FAMILY_OSKIN, -1, 10, {0x0100A0DD, 0, 0}, MASK_ALL, false, DEV_ISET_OSKIN, 1u << 20, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(506), "kce1h", DEV_FAMILY_OSKIN, -1, 10, {0x020A40DD, 0, 0}, MASK_ALL, false, DEV_ISET_OSKIN, 1u << 20, 0, 0, 0, 0, nullptr, true, 0},
    {static_cast<DEV_DEVICE_ENUM>(502), "osk16h", DEV_FAMILY_OSKIN, -1, 10, {0x0E0060DD, 0, 0}, MASK_ALL, false, DEV_ISET_CONFIG_DEVICE, 16u << 20, 0, 0, 0, 0, nullptr, true, 0},

    // Product-term CPLDs, in system and in a socket adapter.
    {static_cast<DEV_DEVICE_ENUM>(400), "kq1a32", DEV_FAMILY_KQ1_A, -1, 10, {0x01700A33, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_CPLD, 4096, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(401), "kq1b64", DEV_FAMILY_KQ1_B, -1, 10, {0x01700B65, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_CPLD, 8192, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(402), "kq1c128", DEV_FAMILY_KQ1_C, -1, 10, {0x01700C29, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_CPLD, 16384, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(755), "kq1b128", DEV_FAMILY_KQ1_B, -1, 10, {0x01701B29, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_CPLD, 16384, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(756), "kq1c256", DEV_FAMILY_KQ1_C, -1, 10, {0x01701C57, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_CPLD, 32768, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(322), "kq2a32", DEV_FAMILY_KQ2_A, -1, 10, {0x01710A33, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_CPLD, 4096, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(323), "kq2a64", DEV_FAMILY_KQ2_A, -1, 10, {0x01710A65, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_CPLD, 8192, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(324), "kq2b32", DEV_FAMILY_KQ2_B, -1, 10, {0x01710B33, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_CPLD, 4096, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(769), "kq2b64", DEV_FAMILY_KQ2_B, -1, 10, {0x01710B65, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_CPLD, 8192, 0, 0, 0, 0, nullptr, false, 0},

    // Flash CPLDs; the four reference parts give the word counts of the flash CPLD algorithm.
    {DEV_DEVICE_ZEB2_REFERENCE_0, "zb2c240", DEV_FAMILY_ZEB2, -1, 10, {0x020A10DD, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_FLASH_FPGA, 16000, 0, 0, 0x24, 0, nullptr, false, 0},
    {DEV_DEVICE_ZEB2_REFERENCE_1, "zb2c570", DEV_FAMILY_ZEB2, -1, 10, {0x020A20DD, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_FLASH_FPGA, 36800, 0, 0, 0x57, 0, nullptr, false, 0},
    {DEV_DEVICE_ZEB2_REFERENCE_2, "zb2c1270", DEV_FAMILY_ZEB2, -1, 10, {0x020A30DD, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_FLASH_FPGA, 48000, 0, 0, 0x127, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(1372), "zb5c210", DEV_FAMILY_ZEB5, -1, 10, {0x020A60DD, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_FLASH_FPGA, 22400, 0, 0, 0x210, 0, nullptr, false, 0},
    {DEV_DEVICE_ZEB2_REFERENCE_3, "zb5c64", DEV_FAMILY_ZEB5, -1, 10, {0x020A40DD, 0x0E0070DD, 0}, MASK_NO_VERSION, false, DEV_ISET_FLASH_FPGA, 7680, 0, 0, 0x64, 0, nullptr, false, 0},
    {DEV_DEVICE_RV5M20_PRODUCTION, "rv5m20p", DEV_FAMILY_ZEB5, -1, 10, {0x020A50DD, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_FLASH_FPGA, 16384, 0, 0, 0x20, 0, nullptr, false, 20},
    {static_cast<DEV_DEVICE_ENUM>(1388), "rv5m20", DEV_FAMILY_ZEB5, -1, 10, {0x020A50DD, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_FLASH_FPGA, 16384, 0, 0, 0x20, 0, nullptr, false, 20},

    // Flash FPGAs.
    {static_cast<DEV_DEVICE_ENUM>(600), "zb10m08", DEV_FAMILY_ZEB10, -1, 10, {0x031820DD, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_FLASH_FPGA, 32768, 32, 3, 0, 0, nullptr, false, 8},
    {static_cast<DEV_DEVICE_ENUM>(601), "zb10m16", DEV_FAMILY_ZEB10, -1, 10, {0x031830DD, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_FLASH_FPGA, 65536, 32, 3, 0, 0, nullptr, false, 16},
    {static_cast<DEV_DEVICE_ENUM>(610), "zb10s04", DEV_FAMILY_ZEB10_M, -1, 10, {0x031810DD, 0, 0}, MASK_NO_VERSION, false, DEV_ISET_FLASH_FPGA, 16384, 32, 3, 0, 0, nullptr, false, 4},

    // Flash density classes (2^k Mbit) behind a flash loader.
    {static_cast<DEV_DEVICE_ENUM>(727), "FLASH_1MBIT", DEV_FAMILY_FLASH, -1, 0, {0, 0, 0}, 0, false, DEV_ISET_NONE, 1ull << 20, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(728), "FLASH_2MBIT", DEV_FAMILY_FLASH, -1, 0, {0, 0, 0}, 0, false, DEV_ISET_NONE, 2ull << 20, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(729), "FLASH_4MBIT", DEV_FAMILY_FLASH, -1, 0, {0, 0, 0}, 0, false, DEV_ISET_NONE, 4ull << 20, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(730), "FLASH_8MBIT", DEV_FAMILY_FLASH, -1, 0, {0, 0, 0}, 0, false, DEV_ISET_NONE, 8ull << 20, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(731), "FLASH_16MBIT", DEV_FAMILY_FLASH, -1, 0, {0, 0, 0}, 0, false, DEV_ISET_NONE, 16ull << 20, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(732), "FLASH_32MBIT", DEV_FAMILY_FLASH, -1, 0, {0, 0, 0}, 0, false, DEV_ISET_NONE, 32ull << 20, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(733), "FLASH_64MBIT", DEV_FAMILY_FLASH, -1, 0, {0, 0, 0}, 0, false, DEV_ISET_NONE, 64ull << 20, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(734), "FLASH_128MBIT", DEV_FAMILY_FLASH, -1, 0, {0, 0, 0}, 0, false, DEV_ISET_NONE, 128ull << 20, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(735), "FLASH_256MBIT", DEV_FAMILY_FLASH, -1, 0, {0, 0, 0}, 0, false, DEV_ISET_NONE, 256ull << 20, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(736), "FLASH_512MBIT", DEV_FAMILY_FLASH, -1, 0, {0, 0, 0}, 0, false, DEV_ISET_NONE, 512ull << 20, 0, 0, 0, 0, nullptr, false, 0},
    {static_cast<DEV_DEVICE_ENUM>(737), "FLASH_1024MBIT", DEV_FAMILY_FLASH, -1, 0, {0, 0, 0}, 0, false, DEV_ISET_NONE, 1024ull << 20, 0, 0, 0, 0, nullptr, false, 0},
};
// clang-format on

// Rows of one device are adjacent, first block first. A flash CPLD's user flash is one block (its two
// sectors are its halves); its silicon ID lies 32 words past the block's end.
constexpr DEV_USER_MEMORY_BLOCK k_user_memory[] = {
    {DEV_DEVICE_ZEB2_REFERENCE_0, 0x1000, 8192, 13},
    {DEV_DEVICE_ZEB2_REFERENCE_1, 0x1000, 8192, 13},
    {DEV_DEVICE_ZEB2_REFERENCE_2, 0x1000, 8192, 13},
    {static_cast<DEV_DEVICE_ENUM>(1372), 0x0800, 8192, 12},
    {DEV_DEVICE_ZEB2_REFERENCE_3, 0x0200, 4096, 11},
    {DEV_DEVICE_RV5M20_PRODUCTION, 0x0400, 8192, 10},
    {static_cast<DEV_DEVICE_ENUM>(1388), 0x0400, 8192, 10},
};

// clang-format off
constexpr DEV_SOCKET_RECORD k_socket_records[] = {
    // device, kind, variant, z, group 1 (a, b, c, d)
    {static_cast<DEV_DEVICE_ENUM>(320), DEV_RECORD_KIND_PACKAGE, 0, 0x0030, {0x0105, 0x0106, 0x0064, 0x00C8}},  // krn1c4
    {static_cast<DEV_DEVICE_ENUM>(321), DEV_RECORD_KIND_PACKAGE, 0, 0x0030, {0x0105, 0x0106, 0x0064, 0x00C8}},  // KRN2
    {static_cast<DEV_DEVICE_ENUM>(322), DEV_RECORD_KIND_PACKAGE, 0, 0x0050, {0x0203, 0x0204, 0x0032, 0x01F4}},  // kq2a32
    {static_cast<DEV_DEVICE_ENUM>(323), DEV_RECORD_KIND_PACKAGE, 0, 0x0050, {0x0203, 0x0204, 0x0032, 0x01F4}},  // kq2a64
    {static_cast<DEV_DEVICE_ENUM>(324), DEV_RECORD_KIND_PACKAGE, 0, 0x0050, {0x0203, 0x0204, 0x0032, 0x01F4}},  // kq2b32
    {static_cast<DEV_DEVICE_ENUM>(769), DEV_RECORD_KIND_PACKAGE, 0, 0x0050, {0x0203, 0x0204, 0x0032, 0x01F4}},  // kq2b64
    {static_cast<DEV_DEVICE_ENUM>(400), DEV_RECORD_KIND_DIE,     0, 0x0040, {0x0301, 0x0302, 0x0028, 0x0190}},  // kq1a32
    {static_cast<DEV_DEVICE_ENUM>(401), DEV_RECORD_KIND_PACKAGE, 0, 0x0040, {0x0301, 0x0302, 0x0028, 0x0190}},  // kq1b64
    {static_cast<DEV_DEVICE_ENUM>(402), DEV_RECORD_KIND_PACKAGE, 0, 0x0040, {0x0301, 0x0302, 0x0028, 0x0190}},  // kq1c128
    {static_cast<DEV_DEVICE_ENUM>(300), DEV_RECORD_KIND_PACKAGE, 0, 0x0020, {0x0101, 0x0102, 0x000A, 0x0064}},  // ksc16
    {static_cast<DEV_DEVICE_ENUM>(301), DEV_RECORD_KIND_PACKAGE, 0, 0x0020, {0x0101, 0x0102, 0x000A, 0x0064}},  // ksc64
    {static_cast<DEV_DEVICE_ENUM>(500), DEV_RECORD_KIND_PACKAGE, 0, 0x0060, {0x0401, 0x0402, 0x0050, 0x0320}},  // osk4
    {static_cast<DEV_DEVICE_ENUM>(501), DEV_RECORD_KIND_PACKAGE, 0, 0x0060, {0x0401, 0x0402, 0x0050, 0x0320}},  // osk8
};
// clang-format on

struct SET_ROW
{
    // The key of the search in devdb_get_instruction_set. The first row with the value wins, so a
    // set needs exactly one row.
    DEV_INSTRUCTION_SET set;
    // A view of one of the arrays above and not a copy. The arrays have static storage, so spans
    // handed out to callers do not dangle.
    std::span<const DEV_INSTRUCTION_CODE> codes;
};

// A new instruction set needs a row here besides its array; without one its parts would get an
// empty list and no error. DEV_ISET_NONE has no row, which is how parts without a TAP, such as
// ksc16, come to have no codes.
constexpr SET_ROW k_sets[] = {
    {DEV_ISET_BYPASS_ONLY, k_bypass_only}, {DEV_ISET_SRAM_FPGA, k_sram_fpga}, {DEV_ISET_SDM, k_sdm},
    {DEV_ISET_FLASH_FPGA, k_flash_fpga},   {DEV_ISET_CPLD, k_cpld},           {DEV_ISET_CONFIG_DEVICE, k_config_device},
    {DEV_ISET_OSKIN, k_oskin},             {DEV_ISET_KRN2, k_krn2},
};
}

// Gives the whole part table in its written order, the two placeholder rows PGM_DUMMY_PART and
// MULTIPLE included, so a caller that walks it for real devices must skip them. The order matters
// to a search that stops at the first match, because an IDCODE does not always name one part:
// rv5m20p and rv5m20 both list 0x020A50DD, and the first of them in the table is rv5m20p.
std::span<const DEV_PART_RECORD> devdb_get_part_records()
{
    return k_parts;
}

// Tells whether a device that reported this IDCODE can be this part. It tests one row only, and
// more than one row can say yes: 0x020A40DD fits both kce1h and zb5c64, while 0x120A40DD fits only
// zb5c64, since kce1h compares the revision bits as well. The row's flag for IDCODE 0 is not read
// here, so an idcode of 0 gives false even for PGM_DUMMY_PART, and a caller that accepts 0 must
// look at the flag itself.
bool devdb_part_answers_idcode(const DEV_PART_RECORD& part, std::uint32_t idcode)
{
    // A part with no instruction register, such as ksc16 or a FLASH density class, has no TAP to
    // read an IDCODE from, so it is ruled out before its IDCODE slots are looked at.
    if (part.ir_length == 0)
        return false;
    // A mask of 0 in a row means that none was given, and the whole IDCODE is compared. Used as it
    // stands, it would turn both sides of the comparison into 0, and a row with any IDCODE would
    // then match every device.
    const std::uint32_t mask = part.idcode_mask != 0 ? part.idcode_mask : 0xFFFFFFFF;
    // A part has up to three IDCODEs, and 0 marks an unused slot. The test for 0 keeps such slots
    // out: without it ar5c10, which fills one slot of three, would match an idcode of 0, and also
    // 0xF0000000, whose only set bits the mask removes. The idcode is masked as well as the row's
    // value, so revision bits on either side have no effect.
    return std::any_of(std::begin(part.idcodes), std::end(part.idcodes),
                       [mask, idcode](std::uint32_t own) { return own != 0 && (own & mask) == (idcode & mask); });
}

// Finds the socket-adapter record of a device, or null when it has none. Being in the part table
// is not enough: ksc16 and ksc64 have a record, ksc128 does not, so callers must test the result.
// The pointer leads into the constant table and needs no release.
const DEV_SOCKET_RECORD* devdb_get_socket_record(DEV_DEVICE_ENUM device)
{
    // The search stops at the first row of the device. The table holds one row for each, and a
    // second one, for another variant say, would never be returned.
    for (const DEV_SOCKET_RECORD& row : k_socket_records)
        if (row.device == device)
            return &row;
    // Parts that end here include osk16h and kq1b128, although others of their families have a
    // record.
    return nullptr;
}

// Returns the device's user flash blocks as a span over its run of neighbouring rows, without
// copying. This works only while the rows of one device stay together: rows separated from the
// first run by another device's row would be left out silently. A device with no user flash gets
// an empty span, so a loop over the result needs no special case.
std::span<const DEV_USER_MEMORY_BLOCK> devdb_get_user_memory_blocks(DEV_DEVICE_ENUM device)
{
    // Start of the run, or the end of the table when the device has no row.
    const DEV_USER_MEMORY_BLOCK* first = std::find_if(std::begin(k_user_memory), std::end(k_user_memory),
                                                      [device](const DEV_USER_MEMORY_BLOCK& b) { return b.device == device; });
    // The first row after the start that belongs to another device ends the run; for the table's
    // last device that is the end of the table. If the first search found nothing, this one begins
    // at the end and stays there without reading a row.
    const DEV_USER_MEMORY_BLOCK* last = std::find_if(first, std::end(k_user_memory),
                                                     [device](const DEV_USER_MEMORY_BLOCK& b) { return b.device != device; });
    // The pair is half open: last is one past the final block. For rv5m20p first is row 5 and last
    // is row 6, counted from 0, which makes a span of one block. When both are the end of the
    // table the size is 0.
    return {first, last};
}

// Turns the set named in a part row into its list of entry numbers and codes. The list holds
// defined entries only, so the caller must treat an entry it does not find as undefined and must
// not take the position in the span for the entry number.
std::span<const DEV_INSTRUCTION_CODE> devdb_get_instruction_set(DEV_INSTRUCTION_SET set)
{
    for (const SET_ROW& row : k_sets)
        if (row.set == set)
            return row.codes;
    // Reached for DEV_ISET_NONE and for a value that no row of k_sets has. Both give the same
    // empty span, so the caller cannot tell them apart.
    return {};
}

// Gives the part name in upper case, the form shown to users: "ar5c10" becomes "AR5C10", and
// "KRN2" stays as it is. Placeholder rows have names as well, so DEV_DEVICE_MULTIPLE gives
// "MULTIPLE". The result is a string of the caller's own, unlike the pointers and spans of the
// other lookups.
std::string dstr_get_user_string(DEV_DEVICE_ENUM device)
{
    for (const DEV_PART_RECORD& row : k_parts)
        if (row.device == device)
        {
            // The change of case is made in this copy, so the table keeps its own spelling, which
            // devdb_bitstream_most uses in its text.
            std::string text = row.name;
            // The parameter is unsigned char because std::toupper is defined only for values of
            // that range and EOF; a plain char with its top bit set could arrive as a negative
            // number. The wrapper also avoids having to choose between the overloads of
            // std::toupper.
            std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
            return text;
        }
    // An empty string is the only sign of a device with no part row.
    return {};
}

namespace
{
// Rounds up, so that a last incomplete byte is counted: 12 bits give (12 + 7) / 8 = 2 bytes, 16
// bits give 23 / 8 = 2, and 0 bits give 0. The sizes in the table are in bits, so the two must not
// be mixed in a comparison.
std::uint64_t config_bytes(const DEV_PART_RECORD& part) { return (part.config_bits + 7) / 8; }

// The part with the most configuration data among those `counts` takes.
template <typename COUNTS>
const DEV_PART_RECORD& largest_part(COUNTS counts)
{
    // The search starts from PGM_DUMMY_PART, which has 0 configuration bits, so the first accepted
    // part with any data replaces it. It is also the result when the filter accepts no part with
    // data, which keeps the returned reference valid. A row with data placed first in the table
    // would break this, since it would compete without passing the filter.
    const DEV_PART_RECORD* largest = &k_parts[0];
    // The comparison is strict, so of several parts with equal sizes the earliest row stays the
    // result. That matters for the name put in the text, not for the size.
    for (const DEV_PART_RECORD& part : k_parts)
        if (counts(part) && config_bytes(part) > config_bytes(*largest))
            largest = &part;
    // Refers to a row of the constant table, so it outlives the call.
    return *largest;
}
} // namespace

// Gives an upper limit for the size of a bitstream in bytes, together with a text that says which
// part sets it. It takes the largest flash density class and the largest other part and returns
// the greater of the two, so a bigger part added to the table raises the limit and changes the
// text without an edit here.
DEV_BITSTREAM_MOST devdb_bitstream_most()
{
    // With the present rows this is FLASH_1024MBIT: 1024 * 2^20 bits, which is 134217728 bytes.
    const DEV_PART_RECORD& flash = largest_part([](const DEV_PART_RECORD& part) { return part.family == DEV_FAMILY_FLASH; });
    // All other families compete here, the serial configuration devices included, so the winner is
    // not an FPGA but ksc1024, also with 134217728 bytes. The ksc rows compute their bits in
    // 32-bit unsigned arithmetic, where 4096u << 20 would wrap to 0; a row of that size needs the
    // ull form of the FLASH rows to count in this search.
    const DEV_PART_RECORD& largest = largest_part([](const DEV_PART_RECORD& part) { return part.family != DEV_FAMILY_FLASH; });
    // Only a strictly larger part wins. Today both sides are 134217728 bytes, so the test fails
    // and the flash class gives the answer; the size would be the same either way, and the tie
    // decides only the text.
    if (config_bytes(largest) > config_bytes(flash))
        return {config_bytes(largest),
                "the configuration data of " + std::string(largest.name) + ", the most a device of the database takes"};
    // The name is taken from the row that was found, so size and text always speak of the same
    // part.
    return {config_bytes(flash), "an SDM device's bitstream with its firmware, which its configuration flash holds: the "
                                 "largest flash of the device database (" + std::string(flash.name) + ")"};
}
