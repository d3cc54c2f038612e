// The flash-device manager's serial configuration flashes: the names the programmer maps to size
// codes, the silicon IDs the legacy name table gives, and each record against the simulated part
// that answers its identification.
#include "platform/proglib/proglib_flash_devices.h"

#include "platform/proglib/proglib_device_index.h"
#include "platform/sim/models/sim_serial_flash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>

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

// Parts that answer the same three JEDEC bytes ask for the fifth, which maps the slot to the part
// that answers it; a fifth byte no part answers leaves the slot without a record.
TEST(FlashDevices, TheFifthIdentificationByteTellsPartsOfTheSameThreeApart)
{
    struct ROW
    {
        std::uint8_t fifth;
        const char* part;   // empty: none
        std::uint32_t sector;
    };
    const ROW rows[] = {{0x01, "S25FL256S", 0x10000}, {0x00, "S25FL256S_256K", 0x40000}, {0x07, "", 0}};
    const std::uint8_t three[3] = {0x19, 0x02, 0x01};   // capacity, memory type, manufacturer
    for (const ROW& row : rows)
    {
        SCOPED_TRACE(row.part);
        PGMDEV_FLASH_MANAGER manager(true, 1, false, false);
        ASSERT_TRUE(manager.flash_id_database_mapping(false, 0, three));
        ASSERT_TRUE(manager.needs_fifth_id_byte(0));
        EXPECT_EQ(manager.map_fifth_id_byte(0, row.fifth), *row.part != '\0');
        EXPECT_EQ(manager.sfl_get_device_name(0), row.part);
        EXPECT_EQ(manager.get_record(0) ? manager.get_record(0)->sector_size : 0u, row.sector);
    }
    PGMDEV_FLASH_MANAGER manager(true, 1, false, false);
    const std::uint8_t krnq128[3] = {0x18, 0xBC, 0x20};
    ASSERT_TRUE(manager.flash_id_database_mapping(false, 0, krnq128));
    EXPECT_FALSE(manager.needs_fifth_id_byte(0)) << "three bytes tell the part";
}

namespace
{
// What the protection check and the erase rely on, as one side knows a part.
struct FLASH_VIEW
{
    std::uint8_t protect_bits;
    std::uint8_t status_top_bottom;   // the top/bottom bit in the status register
    std::uint8_t config_top_bottom;   // or in the configuration register
    unsigned all_protected_level;
    std::uint32_t sector_bytes;
    unsigned page_bytes;
    std::uint64_t size_bytes;
    bool operator==(const FLASH_VIEW&) const = default;
};

void PrintTo(const FLASH_VIEW& v, std::ostream* out)
{
    *out << std::hex << "protect 0x" << unsigned(v.protect_bits) << ", top/bottom status 0x"
         << unsigned(v.status_top_bottom) << " config 0x" << unsigned(v.config_top_bottom) << std::dec
         << ", every block at level " << v.all_protected_level << ", sector " << v.sector_bytes << ", page "
         << v.page_bytes << ", " << v.size_bytes << " bytes";
}

// The page every serial configuration device's description gives the program stages.
unsigned engine_page_bytes()
{
    std::set<unsigned> pages;
    for (const ZOZ_EZIICE* device : ZOZ_EZIICE_INDEX::get_device_list())
        if (device->get_family() == DEV_FAMILY_KSC && device->get_pcf_info())
            for (const PGMIO_PCF_FILE_INFO& info : device->get_pcf_info()->entries())
                pages.insert(info.page_size);
    EXPECT_EQ(pages.size(), 1u) << "one page size for every serial configuration device";
    return pages.empty() ? 0 : *pages.begin();
}

FLASH_VIEW engine_view(const PGMDEV_FLASH_RECORD& r, unsigned page_bytes)
{
    return {r.protect_mask, r.top_bottom_mask, r.config_top_bottom_mask, r.all_protected_level,
            r.sector_size,  page_bytes,        r.size_bits / 8};
}

// Level 1 guards 1/2^protect_unit_log2 of the array and each level above twice as much.
FLASH_VIEW model_view(const SIM_SERIAL_FLASH_PART& p)
{
    return {p.protect_bits, p.top_bottom_bit, p.config_top_bottom_bit, p.protect_unit_log2 + 1u,
            p.sector_bytes, p.page_bytes, p.size_bytes};
}

bool same_id(const PGMDEV_FLASH_RECORD& r, const SIM_SERIAL_FLASH_PART& p)
{
    // A record told apart by the fifth byte of the answer is the part that answers it.
    if (r.has_jedec_id())
        return p.maker == r.id_bytes[5] && p.memory_type == r.id_bytes[3] && p.capacity == r.id_bytes[1] &&
               (r.fifth_id_byte < 0 || p.id5 == r.fifth_id_byte);
    return r.by_silicon_id && p.maker == 0xFF && p.silicon_id == r.silicon_id;
}

std::string engine_key(const PGMDEV_FLASH_RECORD& r)
{
    char id[8];
    std::snprintf(id, sizeof id, "%02X", r.silicon_id);
    return r.has_jedec_id() ? r.part_name : r.part_name + "/" + id;
}
} // namespace

// Each flash record of the engine against the simulated part of its identification (the JEDEC
// bytes the engine reads, or the silicon ID), both walked from their own lists: the block-protect
// bits, where the top/bottom bit lives, the level that protects every block, sector, page and size
// agree. A part only one side knows, or that differs for a reason, is listed here with the reason.
TEST(FlashDevices, EveryRecordAgreesWithThePartOfItsIdentification)
{
    const std::map<std::string, const char*> engine_only = {
        {"KRNS4/44", "a second source the model does not offer"},
        {"KRNS4/66", "a second source the model does not offer"},
        {"KRNS16/41", "a second source the model does not offer"},
        {"KRNS16/45", "a second source the model does not offer"},
        {"KRNS16/46", "a second source the model does not offer"},
        {"KRNS32/47", "a second source the model does not offer"},
        {"KRNS32/4A", "a second source the model does not offer"},
        {"KRNS64/48", "a second source the model does not offer"},
    };
    constexpr const char* QUAD_SPI_LOADER_ONLY = "served by the quad-SPI loader's own flash table only";
    const std::map<std::string, const char*> model_only = {
        {"UNKNOWN", "an identification nothing knows"},
        {"N25Q256", QUAD_SPI_LOADER_ONLY},      {"N25Q016", QUAD_SPI_LOADER_ONLY},
        {"N25Q032", QUAD_SPI_LOADER_ONLY},      {"N25Q064", QUAD_SPI_LOADER_ONLY},
        {"N25Q128_1V8", QUAD_SPI_LOADER_ONLY},  {"N25Q512_1V8", QUAD_SPI_LOADER_ONLY},
        {"N25Q00A", QUAD_SPI_LOADER_ONLY},      {"MT25Q02G", QUAD_SPI_LOADER_ONLY},
        {"MT25Q02G_1V8", QUAD_SPI_LOADER_ONLY}, {"AT25DQ161", QUAD_SPI_LOADER_ONLY},
        {"MX25L8006", QUAD_SPI_LOADER_ONLY},    {"MX25L1606", QUAD_SPI_LOADER_ONLY},
        {"MX25L1633", QUAD_SPI_LOADER_ONLY},    {"MX25U1635", QUAD_SPI_LOADER_ONLY},
        {"MX25L3235", QUAD_SPI_LOADER_ONLY},    {"MX25L6406", QUAD_SPI_LOADER_ONLY},
        {"MX25L12835", QUAD_SPI_LOADER_ONLY},   {"MX25U12835", QUAD_SPI_LOADER_ONLY},
        {"MX25L25635", QUAD_SPI_LOADER_ONLY},   {"MX25U25635", QUAD_SPI_LOADER_ONLY},
        {"MX25_9539", QUAD_SPI_LOADER_ONLY},    {"MX66L51235", QUAD_SPI_LOADER_ONLY},
        {"MX66U51235", QUAD_SPI_LOADER_ONLY},   {"MX66_953A", QUAD_SPI_LOADER_ONLY},
        {"MX66U1G45", QUAD_SPI_LOADER_ONLY},    {"MX66_953B", QUAD_SPI_LOADER_ONLY},
        {"MX66U2G45", QUAD_SPI_LOADER_ONLY},    {"MX66_953C", QUAD_SPI_LOADER_ONLY},
        {"S25FL032P", QUAD_SPI_LOADER_ONLY},    {"S25FL064P", QUAD_SPI_LOADER_ONLY},
        {"S25FL128S", QUAD_SPI_LOADER_ONLY},    {"S25FL128S_256K", QUAD_SPI_LOADER_ONLY},
        {"W25Q40", QUAD_SPI_LOADER_ONLY},       {"W25Q80", QUAD_SPI_LOADER_ONLY},
        {"W25Q16", QUAD_SPI_LOADER_ONLY},       {"W25Q32", QUAD_SPI_LOADER_ONLY},
        {"W25Q64", QUAD_SPI_LOADER_ONLY},       {"W25Q128", QUAD_SPI_LOADER_ONLY},
    };
    const PGMDEV_FLASH_MANAGER manager(true, 1, false, false);
    const unsigned page_bytes = engine_page_bytes();
    const std::span<const SIM_SERIAL_FLASH_PART> parts = sim_serial_flash_parts();
    for (const PGMDEV_FLASH_RECORD& record : manager.get_records())
    {
        const std::string key = engine_key(record);
        SCOPED_TRACE("engine record " + key);
        unsigned partners = 0;
        for (const SIM_SERIAL_FLASH_PART& part : parts)
        {
            if (!same_id(record, part))
                continue;
            ++partners;
            EXPECT_EQ(engine_view(record, page_bytes), model_view(part)) << "model part " << part.name;
        }
        EXPECT_EQ(partners == 0, engine_only.count(key) == 1) << partners << " model parts answer its identification";
    }
    for (const SIM_SERIAL_FLASH_PART& part : parts)
    {
        const bool partnered = std::any_of(manager.get_records().begin(), manager.get_records().end(),
                                           [&](const PGMDEV_FLASH_RECORD& r) { return same_id(r, part); });
        EXPECT_EQ(!partnered, model_only.count(part.name) == 1) << "model part " << part.name;
    }
}
