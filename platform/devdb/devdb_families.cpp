/*
 * Holds the family table as a constant array and answers lookups on it. A family code goes through
 * a linear search that yields a pointer to its row, and the trait test and both string getters
 * build on that search, so a code without a row has one meaning for them: no trait and empty text.
 * The full table can also be walked as a span. Nothing here is written after compile time, so
 * calls need no set-up and no particular order.
 */
#include "platform/devdb/devdb_families.h"

#include "platform/devdb/devdb_strings.h"

#include <iterator>

namespace
{
// Turns a trait's bit number into its mask, so that rows can join traits with |. The enum holds
// positions, not masks: DEV_TRAIT_SDM is 3 and becomes 8, and putting the bare 3 in a row would
// set bits 0 and 1 instead.
constexpr unsigned T(DEV_FAMILY_TRAIT t) { return 1u << t; }

// Rows are positional, so a new field in DEV_FAMILY_RECORD must keep the column order used here.
// They are grouped by kind and not sorted by code (KSC, 10, follows Calder E, 70), which is why a
// code can't serve as an index. The row for DEV_FAMILY_NONE has to stay first, as families()
// promises. Each code appears once, and in each row the family type equals the code. Both texts
// must be non-null, because the string getters build a std::string from them.
constexpr DEV_FAMILY_RECORD k_families[] = {
    // code                   debug          user            type traits                                   jtag-only config
    // SDM devices are configured over JTAG only and take the SDM's own operations (0x800, 0x1000)
    // and read-backs in mode 2.
    {DEV_FAMILY_NONE,        "NONE",        "",              0,  0,                                        0, 0},
    // SRAM FPGAs whose design-security key is programmed over JTAG.
    {DEV_FAMILY_BRAVEN,      "BRAVEN",      "Braven",        6,  0,                                        1, 0},
    {DEV_FAMILY_CALDER,      "CALDER",      "Calder",        7,  0,                                        1, 0},
    {DEV_FAMILY_VEXARON_V,   "VEXARONV",    "Vexaron V",     8,  0,                                        1, 0},
    {DEV_FAMILY_VEXARON_VGX, "VEXARONVGX",  "Vexaron V GX",  9,  0,                                        1, 0},
    {DEV_FAMILY_TAMAR,       "TAMAR",       "Tamar",         15, 0,                                        1, 0},
    {DEV_FAMILY_VEXARON_VE,  "VEXARONVE",   "Vexaron V E",   19, 0,                                        1, 0},
    {DEV_FAMILY_TAMAR_E,     "TAMAR_E",     "Tamar E",       54, 0,                                        1, 0},
    {DEV_FAMILY_LURGAN,      "LURGAN",      "Lurgan",        58, 0,                                        1, 0},
    {DEV_FAMILY_BRAVEN_L,    "BRAVEN_L",    "Braven L",      64, 0,                                        1, 0},
    {DEV_FAMILY_BRAVEN_LS,   "BRAVEN_LS",   "Braven LS",     65, 0,                                        1, 0},
    {DEV_FAMILY_GARTH,       "GARTH",       "Garth",         69, 0,                                        1, 0},
    {DEV_FAMILY_CALDER_E,    "CALDER_E",    "Calder E",      70, 0,                                        1, 0},
    {DEV_FAMILY_KSC,         "KSC",         "KSC",           10, T(DEV_TRAIT_NO_ORDERING_PARTS),           0, 0},
    {DEV_FAMILY_ARDENT,      "ARDENT",      "Ardent",        20, T(DEV_TRAIT_JTAG_SRAM),                   1, 0x00000000},
    {DEV_FAMILY_TARNWELL_D,  "TARNWELL_D",  "Tarnwell D",    23, T(DEV_TRAIT_SDM) | T(DEV_TRAIT_MODE2_FLASH_OPS), 1, 0},
    {DEV_FAMILY_KRN1,        "KRN1",        "KRN1",          25, T(DEV_TRAIT_IN_SOCKET),                                        0, 0},
    {DEV_FAMILY_KRN2,        "KRN2",        "KRN2",          26, T(DEV_TRAIT_IN_SOCKET),                                        0, 0},
    {DEV_FAMILY_TARNWELL,    "TARNWELL",    "Tarnwell",      29, T(DEV_TRAIT_SDM) | T(DEV_TRAIT_MODE2_FLASH_OPS), 1, 0},
    {DEV_FAMILY_FLASH,       "FLASH",       "Flash",         41, T(DEV_TRAIT_NO_ORDERING_PARTS),           0, 0},
    {DEV_FAMILY_ZEB10_M,     "ZEB10M",      "Zeb 10 M",      44, T(DEV_TRAIT_JTAG_SRAM),                   0, 0x00000044},
    {DEV_FAMILY_KQ1_A,       "KQ1A",        "KQ1 A",         45, T(DEV_TRAIT_IN_SOCKET),                                        0, 0},
    {DEV_FAMILY_KQ2_A,       "KQ2A",        "KQ2 A",         46, T(DEV_TRAIT_IN_SOCKET),                                        0, 0},
    {DEV_FAMILY_KQ1_B,       "KQ1B",        "KQ1 B",         47, T(DEV_TRAIT_IN_SOCKET),                                        0, 0},
    {DEV_FAMILY_KQ1_C,       "KQ1C",        "KQ1 C",         48, T(DEV_TRAIT_IN_SOCKET),                                        0, 0},
    {DEV_FAMILY_KQ2_B,       "KQ2B",        "KQ2 B",         49, T(DEV_TRAIT_IN_SOCKET),                                        0, 0},
    {DEV_FAMILY_KSC_SOCKET,  "KSCS",        "KSC Socket",    50, T(DEV_TRAIT_IN_SOCKET),                                        0, 0},
    {DEV_FAMILY_ZEB2,        "ZEB2",        "Zeb II",        51, 0,                                        0, 0},
    {DEV_FAMILY_OSTRAND,     "OSTRAND",     "Ostrand",       52, T(DEV_TRAIT_SDM) | T(DEV_TRAIT_MODE2_FLASH_OPS) | T(DEV_TRAIT_SDM_FLAG2), 1, 0},
    {DEV_FAMILY_DUMMY,       "DUMMY",       "Dummy",         56, T(DEV_TRAIT_NO_ORDERING_PARTS),           0, 0},
    {DEV_FAMILY_SDMMC,       "SDMMC",       "SD/MMC",        60, T(DEV_TRAIT_NO_ORDERING_PARTS),           0, 0},
    {DEV_FAMILY_CORWEN,      "CORWEN",      "Corwen",        66, T(DEV_TRAIT_JTAG_SRAM) | T(DEV_TRAIT_PS_ANY_FILE), 1, 0x00000066},
    {DEV_FAMILY_TARNWELL_E,  "TARNWELL_E",  "Tarnwell E",    67, T(DEV_TRAIT_SDM) | T(DEV_TRAIT_MODE2_FLASH_OPS) | T(DEV_TRAIT_INTERNAL_CONFIG_FLASH), 1, 0},
    {DEV_FAMILY_LISLE,       "LISLE",       "Lisle",         71, T(DEV_TRAIT_JTAG_SRAM),                   1, 0x00000071},
    {DEV_FAMILY_ZEB5,        "ZEB5",        "Zeb V",         73, 0,                                        0, 0},
    {DEV_FAMILY_OSKIN,       "OSKIN",       "OSKIN",         74, T(DEV_TRAIT_IN_SOCKET),                                        0, 0},
    {DEV_FAMILY_ZEB10,       "ZEB10",       "Zeb 10",        77, T(DEV_TRAIT_JTAG_SRAM) | T(DEV_TRAIT_MODE2_FLASH_OPS), 0, 0x00000077},
    {DEV_FAMILY_OSTRAND_M,   "OSTRAND_M",   "Ostrand M",     78, T(DEV_TRAIT_SDM) | T(DEV_TRAIT_MODE2_FLASH_OPS) | T(DEV_TRAIT_SDM_FLAG2), 1, 0},
};
}

// The returned pointer refers to static storage, so it stays valid for the whole run and the
// caller must not free it.
const DEV_FAMILY_RECORD* DEV_FAMILY_MANAGER::get_family(DEV_FAMILY_ENUM family)
{
    // Compares codes row by row and stops at the first match, so a second row with the same code
    // would never be found.
    for (const DEV_FAMILY_RECORD& row : k_families)
        if (row.code == family)
            return &row;
    // DEV_FAMILY_NONE does not end up here, since it has a row of its own; DEV_FAMILY_LIMIT does.
    return nullptr;
}

std::span<const DEV_FAMILY_RECORD> DEV_FAMILY_MANAGER::families()
{
    // The span views the static array without copying it. Loops over real families have to skip
    // the first row themselves.
    return k_families;
}

// Takes the trait as a bit number, not as a mask made by T().
bool DEV_FAMILY_MANAGER::test_trait_of(DEV_FAMILY_ENUM family, int trait)
{
    const DEV_FAMILY_RECORD* row = get_family(family);
    // The order of the checks matters: the null test guards the row access, and the range test
    // keeps the shift within 0 to 31, since a negative or too large shift count is undefined. Zeb
    // 10 has traits 1 | 4 = 5, so trait 2 gives 5 >> 2 = 1 and true, while trait 1 gives 5 >> 1 =
    // 2, whose low bit is 0, and false.
    return row != nullptr && trait >= 0 && trait < 32 && ((row->traits >> trait) & 1u);
}

std::string dstr_get_debug_string(DEV_FAMILY_ENUM family)
{
    const DEV_FAMILY_RECORD* row = DEV_FAMILY_MANAGER::get_family(family);
    // DEV_FAMILY_NONE gives "NONE" here, so an empty result means that the code has no row.
    return row != nullptr ? row->debug_string : "";
}

std::string dstr_get_user_string(DEV_FAMILY_ENUM family)
{
    const DEV_FAMILY_RECORD* row = DEV_FAMILY_MANAGER::get_family(family);
    // An empty result is ambiguous here, unlike in the debug string: DEV_FAMILY_NONE has an empty
    // user text, the same as a code without a row.
    return row != nullptr ? row->user_string : "";
}
