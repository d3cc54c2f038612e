// The flash-device manager of the programmer's device library: the serial flash devices it knows,
// each with its identification bytes and size.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct PGMDEV_FLASH_RECORD
{
    std::string manufacturer;
    std::string part_name;
    // Bytes 1, 3 and 5 are the capacity, memory-type and manufacturer bytes of the JEDEC
    // identification; bytes 0, 2 and 4 are their bit masks.
    std::array<uint8_t, 6> id_bytes{};
    std::string third_name;     // the name of a related family, or "NONE" for the last word on a part
    uint32_t size_bits = 0;
    bool enabled = true;

    // ((ID1 << 8) | ID3) << 8 | ID5: comparable with the low 24 bits of a JEDEC identifier.
    uint32_t get_id() const
    {
        return (uint32_t(id_bytes[1]) << 8 | id_bytes[3]) << 8 | id_bytes[5];
    }
};

class PGMDEV_FLASH_MANAGER
{
public:
    // The flags are accepted for the library's callers; every manager lists the same records.
    PGMDEV_FLASH_MANAGER(bool with_serial, int kind, bool with_parallel, bool with_nand);

    const std::vector<PGMDEV_FLASH_RECORD>& get_records() const { return m_records; }
    size_t get_flash_count() const { return m_records.size(); }

private:
    std::vector<PGMDEV_FLASH_RECORD> m_records;
};
