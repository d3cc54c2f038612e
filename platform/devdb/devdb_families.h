// The device families of the device database: one row per family with its texts, its family
// type and its traits. The numbers are the family codes the programming algorithms are keyed by.
#pragma once

#include <cstdint>
#include <span>

enum DEV_FAMILY_ENUM : int
{
    DEV_FAMILY_NONE = 0,
    // Families whose design-security key is programmed over JTAG (the key-programming algorithm's
    // six kinds: 6, 64, 65 | 7, 70, 71 | 58 | 69 | 8, 9, 19, 66 | 15, 54).
    DEV_FAMILY_BRAVEN = 6,
    DEV_FAMILY_CALDER = 7,
    DEV_FAMILY_VEXARON_V = 8,
    DEV_FAMILY_VEXARON_VGX = 9,
    DEV_FAMILY_TAMAR = 15,
    DEV_FAMILY_VEXARON_VE = 19,
    DEV_FAMILY_TAMAR_E = 54,
    DEV_FAMILY_LURGAN = 58,
    DEV_FAMILY_BRAVEN_L = 64,
    DEV_FAMILY_BRAVEN_LS = 65,
    DEV_FAMILY_GARTH = 69,
    DEV_FAMILY_CALDER_E = 70,
    DEV_FAMILY_KSC = 10,            // serial configuration devices, programmed through a loader
    DEV_FAMILY_ARDENT = 20,         // SRAM FPGA configured over JTAG
    DEV_FAMILY_TARNWELL_D = 23,     // SDM device
    DEV_FAMILY_KRN1 = 25,           // configuration device
    DEV_FAMILY_KRN2 = 26,           // configuration device
    DEV_FAMILY_TARNWELL = 29,       // SDM device
    DEV_FAMILY_FLASH = 41,          // flash behind an FPGA (parallel, quad-SPI, NAND)
    DEV_FAMILY_ZEB10_M = 44,        // flash FPGA, handled like Zeb 10
    DEV_FAMILY_KQ1_A = 45,          // product-term CPLDs in system
    DEV_FAMILY_KQ2_A = 46,          // product-term CPLDs in a socket adapter
    DEV_FAMILY_KQ1_B = 47,
    DEV_FAMILY_KQ1_C = 48,
    DEV_FAMILY_KQ2_B = 49,
    DEV_FAMILY_KSC_SOCKET = 50,     // serial configuration devices in a socket adapter
    DEV_FAMILY_ZEB2 = 51,           // flash CPLDs
    DEV_FAMILY_OSTRAND = 52,        // SDM device
    DEV_FAMILY_DUMMY = 56,          // a TAP on the chain that is not part of the description
    DEV_FAMILY_SDMMC = 60,          // SD/MMC flash behind a loader
    DEV_FAMILY_CORWEN = 66,         // SRAM FPGA configured over JTAG
    DEV_FAMILY_TARNWELL_E = 67,     // SDM device
    DEV_FAMILY_LISLE = 71,          // SRAM FPGA configured over JTAG, JTAG configuration only
    DEV_FAMILY_ZEB5 = 73,           // flash CPLDs
    DEV_FAMILY_OSKIN = 74,          // enhanced configuration devices
    DEV_FAMILY_ZEB10 = 77,          // flash FPGA
    DEV_FAMILY_OSTRAND_M = 78,      // SDM device
    DEV_FAMILY_LIMIT = 79,          // codes from here on are not families
};

// Family traits (bit numbers of DEV_FAMILY_RECORD::traits).
enum DEV_FAMILY_TRAIT : int
{
    DEV_TRAIT_JTAG_SRAM = 0,          // configured over JTAG into SRAM
    DEV_TRAIT_PS_ANY_FILE = 1,        // passive serial configures it from any file
    DEV_TRAIT_MODE2_FLASH_OPS = 2,    // flash operations in JTAG mode
    DEV_TRAIT_SDM = 3,                // configured through a secure device manager
    DEV_TRAIT_NO_ORDERING_PARTS = 4,  // no ordering part numbers are offered for it
    DEV_TRAIT_IN_SOCKET = 5,          // programmed in a socket adapter
    DEV_TRAIT_SDM_FLAG2 = 6,          // the SDM's second family flag, handed to its runs (0x20000)
    DEV_TRAIT_INTERNAL_CONFIG_FLASH = 7, // an SDM with an internal configuration flash
};

struct DEV_FAMILY_RECORD
{
    DEV_FAMILY_ENUM code;
    const char* debug_string;     // key prefix of the family ("ZEB10")
    const char* user_string;      // name shown to users ("Zeb 10")
    int family_type;              // 0 marks an invalid family, 56 the dummy part
    unsigned traits;              // bit set of DEV_FAMILY_TRAIT
    unsigned jtag_config_only_count;
    std::uint32_t config_value;   // configuration word handed to the bitstream builder
};

class DEV_FAMILY_MANAGER
{
public:
    // The family's row, or null for a code the database does not hold.
    static const DEV_FAMILY_RECORD* get_family(DEV_FAMILY_ENUM family);
    // Every family the database holds, the invalid one (DEV_FAMILY_NONE) first.
    static std::span<const DEV_FAMILY_RECORD> families();
    static bool test_trait_of(DEV_FAMILY_ENUM family, int trait);
};
