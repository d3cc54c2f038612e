/*
 * Checks the device database through its public lookups: family traits and names, the part
 * catalogue, the part filter and the user memory blocks of one flash device. The tests share no
 * fixture and pass nothing to each other. The expected values are literal catalogue data, so a
 * change to the tables for these families, parts or devices has to be matched here.
 */
#include "platform/devdb/devdb_devices.h"
#include "platform/devdb/devdb_families.h"
#include "platform/devdb/devdb_strings.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>
#include <string>

TEST(DevFamilyManager, TraitsAndStrings)
{
    EXPECT_TRUE(DEV_FAMILY_MANAGER::test_trait_of(DEV_FAMILY_OSTRAND, DEV_TRAIT_SDM));
    EXPECT_FALSE(DEV_FAMILY_MANAGER::test_trait_of(DEV_FAMILY_ARDENT, DEV_TRAIT_SDM));
    // The value 99 names no family. The trait lookup answers false for it, and the string lookup
    // below gives an empty string, so callers get a plain answer and not an error.
    EXPECT_FALSE(DEV_FAMILY_MANAGER::test_trait_of(static_cast<DEV_FAMILY_ENUM>(99), DEV_TRAIT_SDM));
    EXPECT_EQ(dstr_get_user_string(DEV_FAMILY_ZEB10), "Zeb 10");
    EXPECT_EQ(dstr_get_debug_string(DEV_FAMILY_ZEB10), "ZEB10");
    EXPECT_EQ(dstr_get_user_string(static_cast<DEV_FAMILY_ENUM>(99)), "");
}

// Every part row names a known family, a unique name and a unique device code.
TEST(DevPartCatalogue, RowsAreConsistent)
{
    std::set<std::string> names;
    std::set<int> codes;
    for (const DEV_PART_RECORD& row : devdb_get_part_records())
    {
        EXPECT_NE(DEV_FAMILY_MANAGER::get_family(row.family), nullptr) << row.name;
        // insert() gives false in second for a value the set already holds, so a duplicate fails
        // at the row that repeats it.
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_TRUE(codes.insert(row.device).second) << row.name;
    }
}

TEST(DevPartManager, FilterByCriteriaWithWildcards)
{
    struct CASE
    {
        const char* family;
        const char* device;
        const char* code;
        bool lead_free;
        const char* temperature;
        std::vector<std::string> expected;
    };
    // The first two rows differ in letter case and in lead_free: names match in either case, and
    // asking for lead-free parts drops AR5C10E144C8ES. "ANY" leaves a criterion open. AR5C10 under
    // Corwen finds nothing, because family and device must both match.
    const CASE cases[] = {
        {"Ardent", "AR5C10", "10", false, "any", {"AR5C10F256C6", "AR5C10F256I7", "AR5C10E144C8ES"}},
        {"ardent", "ar5c10", "10", true, "any", {"AR5C10F256C6", "AR5C10F256I7"}},
        {"Ardent", "ANY", "ANY", false, "industrial", {"AR5C10F256I7"}},
        {"Ardent", "AR5C10", "25", false, "any", {}},
        {"Corwen", "AR5C10", "ANY", false, "any", {}},
    };
    for (const CASE& c : cases)
    {
        std::vector<DEV_PART_ENUM> parts;
        // The return value tells whether the filter found a part, so a row with an empty expected
        // list expects false.
        EXPECT_EQ(DEV_PART_MANAGER::filter_part_list(&parts, c.family, c.device, "ANY", c.code, "ANY", c.lead_free,
                                                     false, false, c.temperature),
                  !c.expected.empty());
        std::vector<std::string> names;
        for (DEV_PART_ENUM p : parts)
            names.push_back(dstr_get_user_string(p));
        // Whole vectors are compared, so the order of the parts counts as well as their names.
        EXPECT_EQ(names, c.expected) << c.family << " " << c.device;
    }
    std::vector<DEV_PART_ENUM> ts;
    ASSERT_TRUE(DEV_PART_MANAGER::filter_part_list(&ts, "Tarnwell", "TS1S40", "ANY", "40", "ANY", false, false, false, "any"));
    ASSERT_EQ(ts.size(), 2u);
    // The filter lists the preliminary part too, after the regular one, though its three flags are
    // false.
    EXPECT_FALSE(DEV_PART_MANAGER::test_part_trait_of(ts[0], DEV_PART_TRAIT_PRELIMINARY));
    EXPECT_TRUE(DEV_PART_MANAGER::test_part_trait_of(ts[1], DEV_PART_TRAIT_PRELIMINARY));
    EXPECT_TRUE(DEV_PART_MANAGER::test_part_trait_of(ts[1], DEV_PART_TRAIT_OFFER_ANYWAY));
}

TEST(DevPartCatalogue, UserMemoryBlocksOfAFlashDevice)
{
    const auto blocks = devdb_get_user_memory_blocks(DEV_DEVICE_ZEB2_REFERENCE_3);
    // The whole user flash is one block; its two sectors are its halves.
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].start_word_address, 0x200u);
    EXPECT_EQ(blocks[0].size_bits, 4096u);
    EXPECT_TRUE(devdb_get_user_memory_blocks(static_cast<DEV_DEVICE_ENUM>(100)).empty());
}
