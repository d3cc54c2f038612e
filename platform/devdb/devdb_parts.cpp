/*
 * Answers queries on a constant table of ordering parts: filtering by text and flag criteria,
 * finding one part, testing a trait bit and giving the part number. The trait test and the part
 * number both go through get_part and so share its linear search. The filter compares family and
 * device by the user texts of the string functions, so a change to those texts changes what it
 * matches.
 */
#include "platform/devdb/devdb_parts.h"

#include "platform/devdb/devdb_strings.h"

#include <strings.h>

namespace
{
// Turns a trait number into a mask, for example T(7) = 0x80. Traits 7 and 8 share the word with
// the three flags below, which take bits 0 to 2, so a new trait must avoid those.
constexpr unsigned T(int trait) { return 1u << trait; }
constexpr unsigned LEAD_FREE = 1u << 0;
constexpr unsigned LOW_POWER = 1u << 1;
constexpr unsigned AUTOMOTIVE = 1u << 2;

constexpr DEV_PART_ENUM P(int n) { return static_cast<DEV_PART_ENUM>(n); }
constexpr DEV_DEVICE_ENUM D(int n) { return static_cast<DEV_DEVICE_ENUM>(n); }

// clang-format off
constexpr DEV_PART_RECORD_ROW k_part_rows[] = {
    // part, ordering part number, family, device, ordering code, package, speed, temperature, traits
    {P(1),  "AR5C10F256C6",  DEV_FAMILY_ARDENT,   D(100), 10, "F256", "6", "commercial", LEAD_FREE},
    {P(2),  "AR5C10F256I7",  DEV_FAMILY_ARDENT,   D(100), 10, "F256", "7", "industrial", LEAD_FREE},
    {P(3),  "AR5C10E144C8ES", DEV_FAMILY_ARDENT,  D(100), 10, "E144", "8", "commercial", T(DEV_PART_TRAIT_PRELIMINARY)},
    {P(4),  "AR5C25F324C6",  DEV_FAMILY_ARDENT,   D(101), 25, "F324", "6", "commercial", LEAD_FREE},
    {P(5),  "CW7A50F484C7",  DEV_FAMILY_CORWEN,   D(110), 50, "F484", "7", "commercial", LEAD_FREE | LOW_POWER},
    {P(6),  "TS1S40F1152I2", DEV_FAMILY_TARNWELL, D(200), 40, "F1152", "2", "industrial", LEAD_FREE},
    {P(7),  "TS1S40F1152E2ES", DEV_FAMILY_TARNWELL, D(200), 40, "F1152", "2", "extended",
     T(DEV_PART_TRAIT_PRELIMINARY) | T(DEV_PART_TRAIT_OFFER_ANYWAY)},
    {P(8),  "OS2A15F484I4",  DEV_FAMILY_OSTRAND,  D(210), 15, "F484", "4", "industrial", LEAD_FREE | AUTOMOTIVE},
    {P(9),  "ZB10M08E144C8", DEV_FAMILY_ZEB10,    D(600), 8,  "E144", "8", "commercial", LEAD_FREE},
    {P(10), "RV5M20T100C5",  DEV_FAMILY_ZEB5,     D(1387), 20, "T100", "5", "commercial", LEAD_FREE},
};
// clang-format on

bool matches(const std::string& wanted, const char* actual)
{
    // An empty wanted text is no wildcard: it matches only an empty actual text.
    return strcasecmp(wanted.c_str(), "ANY") == 0 || strcasecmp(wanted.c_str(), actual) == 0;
}
}

// Null for parts just asks whether something matches. Preliminary parts are returned like the
// others, so a caller that must hide them has to test the trait. Package "e144" with "ANY" for the
// other texts gives parts 3 and 9; adding lead_free leaves 9.
bool DEV_PART_MANAGER::filter_part_list(std::vector<DEV_PART_ENUM>* parts, const std::string& family,
                                        const std::string& device, const std::string& package,
                                        const std::string& ordering_code, const std::string& speed_grade,
                                        bool lead_free, bool low_power, bool automotive,
                                        const std::string& temperature)
{
    bool any = false;
    for (const DEV_PART_RECORD_ROW& row : k_part_rows)
    {
        // The ordering code is compared as decimal text, so "10" matches the number 10 but "010"
        // does not.
        if (!matches(family, dstr_get_user_string(row.family).c_str()) ||
            !matches(device, dstr_get_user_string(row.device).c_str()) || !matches(package, row.package) ||
            !matches(ordering_code, std::to_string(row.ordering_code).c_str()) ||
            !matches(speed_grade, row.speed_grade) || !matches(temperature, row.temperature) ||
            (lead_free && !(row.traits & LEAD_FREE)) || (low_power && !(row.traits & LOW_POWER)) ||
            (automotive && !(row.traits & AUTOMOTIVE)))
            continue;
        if (parts != nullptr)
            parts->push_back(row.part);
        any = true;
    }
    return any;
}

bool DEV_PART_MANAGER::test_part_trait_of(DEV_PART_ENUM part, int trait)
{
    const DEV_PART_RECORD_ROW* row = get_part(part);
    // The range test must come before the shift, as a negative or too large shift count is
    // undefined. Part 7 has traits 0x180, so trait 8 gives true and trait 6 false.
    return row != nullptr && trait >= 0 && trait < 32 && ((row->traits >> trait) & 1u);
}

const DEV_PART_RECORD_ROW* DEV_PART_MANAGER::get_part(DEV_PART_ENUM part)
{
    for (const DEV_PART_RECORD_ROW& row : k_part_rows)
        if (row.part == part)
            return &row;
    return nullptr;
}

std::string dstr_get_user_string(DEV_PART_ENUM part)
{
    const DEV_PART_RECORD_ROW* row = DEV_PART_MANAGER::get_part(part);
    return row != nullptr ? row->user_string : "";
}
