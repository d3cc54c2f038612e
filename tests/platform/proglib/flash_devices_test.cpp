// The flash-device manager's serial configuration flashes: the names the programmer maps to size
// codes, and the silicon IDs the legacy name table gives.
#include "platform/proglib/proglib_flash_devices.h"

#include <gtest/gtest.h>

#include <set>

TEST(FlashDevices, SiliconIdsOfTheLegacyNameTableIdentifyTheirFlashes)
{
    struct ROW
    {
        const char* name;
        std::set<int> silicon_ids;
    };
    const ROW table[] = {
        {"KRNS1", {16}},          {"KRNS4", {18, 68, 102, 141}}, {"KRNS16", {20, 65, 69, 70, 142}},
        {"KRNS32", {21, 71, 74}}, {"KRNS64", {22, 72}},          {"KRNS128", {24}},
    };
    for (const ROW& row : table)
        for (const int id : row.silicon_ids)
        {
            PGMDEV_FLASH_MANAGER manager(true, 1, false, false);
            const std::uint8_t byte = static_cast<std::uint8_t>(id);
            ASSERT_TRUE(manager.flash_id_database_mapping(true, 0, &byte)) << id;
            EXPECT_EQ(manager.sfl_get_device_name(0), row.name) << id;
            EXPECT_EQ(manager.get_record(0)->silicon_id, id);
        }
}

TEST(FlashDevices, QuadConfigurationFlashesAreFoundByJedecIdAndCarryTheirSiliconIds)
{
    struct ROW
    {
        const char* name;
        std::uint8_t capacity;
        std::uint8_t silicon_id;
        bool four_byte;
    };
    const ROW table[] = {
        {"KRNQ128", 0x18, 24, false}, {"KRNQ256", 0x19, 25, true}, {"KRNQ512", 0x20, 32, true}, {"KRNQ1024", 0x21, 33, true},
    };
    for (const ROW& row : table)
    {
        PGMDEV_FLASH_MANAGER manager(true, 1, false, false);
        const std::uint8_t jedec[3] = {row.capacity, 0xBC, 0x20};
        ASSERT_TRUE(manager.flash_id_database_mapping(false, 0, jedec)) << row.name;
        const PGMDEV_FLASH_RECORD& record = *manager.get_record(0);
        EXPECT_EQ(record.part_name, row.name);
        EXPECT_EQ(manager.sfl_get_manufacturer_name(0).substr(0, 4), "DORV");
        EXPECT_EQ(record.silicon_id, row.silicon_id);
        EXPECT_EQ(record.four_byte_addressing, row.four_byte);
        EXPECT_TRUE(record.micron_kind && record.flag_status_polling);
        EXPECT_NE(record.sector_size, 0u);
        EXPECT_EQ(record.sector_size % 0x400, 0u);
    }
}

TEST(FlashDevices, SlotsStartUnmappedAndALookupMissLeavesThemSo)
{
    PGMDEV_FLASH_MANAGER manager(true, 2, false, false);
    const std::uint8_t unknown = 0x99;
    const std::uint8_t no_flash[3] = {0xFF, 0xFF, 0xFF};
    EXPECT_FALSE(manager.flash_id_database_mapping(true, 0, &unknown));
    EXPECT_FALSE(manager.flash_id_database_mapping(false, 1, no_flash));
    EXPECT_EQ(manager.get_flash_mapping_index(0, true), PGMDEV_FLASH_MANAGER::NO_RECORD);
    EXPECT_EQ(manager.sfl_get_device_name(1), "");
    EXPECT_EQ(manager.sfl_get_chain_longest_program_utime(), 0u);
}
