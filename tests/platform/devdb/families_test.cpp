#include "platform/devdb/devdb_devices.h"
#include "platform/devdb/devdb_families.h"
#include "platform/devdb/devdb_strings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(DevFamilyManager, TraitsAndStrings)
{
    EXPECT_TRUE(DEV_FAMILY_MANAGER::test_trait_of(DEV_FAMILY_OSTRAND, DEV_TRAIT_SDM));
    EXPECT_FALSE(DEV_FAMILY_MANAGER::test_trait_of(DEV_FAMILY_ARDENT, DEV_TRAIT_SDM));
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
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_TRUE(codes.insert(row.device).second) << row.name;
    }
}
