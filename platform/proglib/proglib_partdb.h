// The part database's flash catalogues, one per device family that has flash behind it (10 serial
// and quad-SPI flash, 60 SD/MMC flash), with lookups by JEDEC identifier and by size.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// Text properties of a flash record.
enum GFPDB_TEXT_PROPERTY : int
{
    GFPDB_TEXT_NAME = 0,
    GFPDB_TEXT_DENSITY = 3,       // "512 Mb"
    GFPDB_TEXT_MANUFACTURER = 7,  // "Zarnex"
};

struct GFPDB_FLASH_RECORD
{
    uint32_t jedec_id;      // manufacturer in bits 0..7, memory type 8..15, capacity 16..23
    const char* name;
    const char* density;
    const char* manufacturer;
    uint32_t size_mbit;     // the record's numeric value: the density in megabits

    std::string get_text_property(int property) const;
    uint32_t get_numeric_value() const { return size_mbit; }
};

class GFPDB_FLASH_MANAGER
{
public:
    explicit GFPDB_FLASH_MANAGER(std::span<const GFPDB_FLASH_RECORD> records) : m_records(records) {}

    // The record whose identifier equals the low 24 bits of jedec_id; density_mbit -1 matches any
    // size, a non-negative value only that size; `skip` passes over that many matches first.
    const GFPDB_FLASH_RECORD* lookup_flash(uint32_t jedec_id, int density_mbit, int skip) const;
    // The first record of that density, or null.
    const GFPDB_FLASH_RECORD* lookup_flash_by_size(uint32_t size_mbit) const;
    std::span<const GFPDB_FLASH_RECORD> records() const { return m_records; }

private:
    std::span<const GFPDB_FLASH_RECORD> m_records;
};

class GFPDB_HELPER
{
public:
    // The flash catalogue of a family, or null when the family has none. The flag is accepted for
    // the library's callers and changes nothing in this model.
    static const GFPDB_FLASH_MANAGER* get_flash_manager(int family, bool flag);
};
