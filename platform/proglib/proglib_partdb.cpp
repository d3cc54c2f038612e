/*
 * Keeps two constant flash tables and answers lookups in them by name, identifier or size. A
 * caller first picks a catalogue through GFPDB_HELPER, by family or by flash name, then asks it
 * for a record. The returned pointers refer to static data, so nobody frees them, and null means
 * no match.
 */
#include "platform/proglib/proglib_partdb.h"

namespace {

// Serial and quad-SPI flashes of the part database (family 10).
constexpr GFPDB_FLASH_RECORD SERIAL_FLASHES[] = {
    {0x1920EF, "ZQ25Q256", "256 Mb", "Zarnex", 256},
    {0x2020EF, "ZQ25Q512", "512 Mb", "Zarnex", 512},
    {0x1940C2, "MX25L25645G", "256 Mb", "Macronix", 256},
    {0x2160C2, "MX66U1G45G", "1 Gb", "Macronix", 1024},
    {0x1120EF, "ZQ25Q001", "1 Mb", "Zarnex", 1},
    // Two or three ZQ25Q001 side by side on several chip selects, programmed from one image.
    {0, "ZQ25Q001_X2", "2 Mb", "Zarnex", 2, "Multiple", false, 2},
    {0, "ZQ25Q001_X3", "3 Mb", "Zarnex", 3, "Multiple", false, 3},
    // An older serial configuration flash.
    {0x1020EF, "KRNS1", "1 Mb", "Dorvex", 1, "", true},
};

// SD/MMC cards of the part database (family 60).
constexpr GFPDB_FLASH_RECORD SDMMC_FLASHES[] = {
    {0x000015, "EMMC_8GB", "8 GB", "Generic", 65536},
};

// A manager keeps only a span over its table, so the table must live as long as the manager does.
const GFPDB_FLASH_MANAGER SERIAL_MANAGER{10, SERIAL_FLASHES};
const GFPDB_FLASH_MANAGER SDMMC_MANAGER{60, SDMMC_FLASHES};

}  // namespace

std::string GFPDB_FLASH_RECORD::get_text_property(int property) const
{
    // Property numbers are sparse (0, 3, 7, 9); a number between them goes to the default and does
    // not select a neighbour.
    switch (property) {
    case GFPDB_TEXT_NAME: return name;
    case GFPDB_TEXT_DENSITY: return density;
    case GFPDB_TEXT_MANUFACTURER: return manufacturer;
    case GFPDB_TEXT_DEVICE_KIND: return device_kind;
    default: return "";
    }
}

const GFPDB_FLASH_RECORD* GFPDB_FLASH_MANAGER::lookup_flash(uint32_t jedec_id, int density_mbit, int skip) const
{
    for (const GFPDB_FLASH_RECORD& record : m_records) {
        const bool size_ok = density_mbit < 0 || record.size_mbit == static_cast<uint32_t>(density_mbit);
        // The order of the tests matters: skip is decremented only when identifier and size both
        // match, so other records do not use it up. With 0xFF1920EF the top byte is masked off and
        // the record 0x1920EF is found when skip is 0; with skip 1 the result is null, as no
        // second record has that identifier.
        if (record.jedec_id == (jedec_id & 0xFFFFFF) && size_ok && skip-- <= 0) {
            return &record;
        }
    }
    return nullptr;
}

const GFPDB_FLASH_RECORD* GFPDB_FLASH_MANAGER::get_flash(const std::string& name) const
{
    for (const GFPDB_FLASH_RECORD& record : m_records) {
        if (name == record.name) {
            return &record;
        }
    }
    return nullptr;
}

bool GFPDB_FLASH_MANAGER::is_legacy_flash(const std::string& name) const
{
    const GFPDB_FLASH_RECORD* record = get_flash(name);
    // An unknown name also gives false, so false does not prove that the flash is listed.
    return record != nullptr && record->legacy;
}

const GFPDB_FLASH_RECORD* GFPDB_FLASH_MANAGER::lookup_flash_by_size(uint32_t size_mbit) const
{
    // Table order decides between equal sizes: for 256 the record 0x1920EF wins over 0x1940C2,
    // which stands later.
    for (const GFPDB_FLASH_RECORD& record : m_records) {
        if (record.size_mbit == size_mbit) {
            return &record;
        }
    }
    return nullptr;
}

const GFPDB_FLASH_MANAGER* GFPDB_HELPER::get_flash_manager(int family, bool)
{
    switch (family) {
    case 10: return &SERIAL_MANAGER;
    case 60: return &SDMMC_MANAGER;
    default: return nullptr;
    }
}

const GFPDB_FLASH_MANAGER* GFPDB_HELPER::get_flash_manager(const std::string& name, bool, bool)
{
    // The serial catalogue is searched first and would win if both listed the same name.
    for (const GFPDB_FLASH_MANAGER* manager : {&SERIAL_MANAGER, &SDMMC_MANAGER}) {
        if (manager->get_flash(name) != nullptr) {
            return manager;
        }
    }
    return nullptr;
}
