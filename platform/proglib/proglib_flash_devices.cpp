#include "platform/proglib/proglib_flash_devices.h"

namespace {

struct FLASH_ROW
{
    const char* manufacturer;
    const char* part_name;
    uint8_t capacity;
    uint8_t memory_type;
    uint8_t maker;
    const char* third_name;
    uint32_t size_bits;
    bool enabled;
};

constexpr FLASH_ROW FLASH_ROWS[] = {
    {"Numonyx", "MT25QU256", 0x19, 0xBB, 0x20, "NONE", 0x10000000, true},
    {"Numonyx", "MT25QL512", 0x20, 0xBA, 0x20, "NONE", 0x20000000, true},
    {"Numonyx", "MT25QU01G", 0x21, 0xBB, 0x20, "NONE", 0x40000000, true},
    {"Numonyx", "N25Q128", 0x18, 0xBA, 0x20, "MT25Q", 0x8000000, true},
    {"Numonyx", "MT25QL128", 0x18, 0xBA, 0x20, "NONE", 0x8000000, true},
    {"Spansion", "S25FL064", 0x17, 0x02, 0x01, "NONE", 0x4000000, true},
    {"Spansion", "S25FL512", 0x20, 0x02, 0x01, "NONE", 0x20000000, false},
};

}  // namespace

PGMDEV_FLASH_MANAGER::PGMDEV_FLASH_MANAGER(bool, int, bool, bool)
{
    for (const FLASH_ROW& row : FLASH_ROWS) {
        PGMDEV_FLASH_RECORD record;
        record.manufacturer = row.manufacturer;
        record.part_name = row.part_name;
        record.id_bytes = {0xFF, row.capacity, 0xFF, row.memory_type, 0xFF, row.maker};
        record.third_name = row.third_name;
        record.size_bits = row.size_bits;
        record.enabled = row.enabled;
        m_records.push_back(record);
    }
}
