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
    GFPDB_TEXT_DEVICE_KIND = 9,   // "Multiple" for a virtual device made of several flashes
};

struct GFPDB_FLASH_RECORD
{
    uint32_t jedec_id;      // manufacturer in bits 0..7, memory type 8..15, capacity 16..23
    const char* name;
    const char* density;
    const char* manufacturer;
    uint32_t size_mbit;     // the record's numeric value: the density in megabits
    const char* device_kind = "";   // "Multiple": several flashes side by side seen as one
    bool legacy = false;            // an older part the programmer sizes only from its own data
    uint32_t flash_count = 1;       // the flashes a "Multiple" part is made of, one per chip select

    uint64_t get_size_bytes() const { return uint64_t(size_mbit) << 17; }

    std::string get_text_property(int property) const;
    uint32_t get_numeric_value() const { return size_mbit; }
};

class GFPDB_FLASH_MANAGER
{
public:
    GFPDB_FLASH_MANAGER(int family, std::span<const GFPDB_FLASH_RECORD> records) : m_family(family), m_records(records) {}

    // The device family whose flashes the catalogue lists (10 or 60).
    int get_family() const { return m_family; }
    // The record of a flash name (exact), or null.
    const GFPDB_FLASH_RECORD* get_flash(const std::string& name) const;
    bool is_legacy_flash(const std::string& name) const;

    // The record whose identifier equals the low 24 bits of jedec_id; density_mbit -1 matches any
    // size, a non-negative value only that size; `skip` passes over that many matches first.
    const GFPDB_FLASH_RECORD* lookup_flash(uint32_t jedec_id, int density_mbit, int skip) const;
    // The first record of that density, or null.
    const GFPDB_FLASH_RECORD* lookup_flash_by_size(uint32_t size_mbit) const;
    std::span<const GFPDB_FLASH_RECORD> records() const { return m_records; }

private:
    int m_family;
    std::span<const GFPDB_FLASH_RECORD> m_records;
};

class GFPDB_HELPER
{
public:
    // The flash catalogue of a family, or null when the family has none. The flag is accepted for
    // the library's callers and changes nothing in this model.
    static const GFPDB_FLASH_MANAGER* get_flash_manager(int family, bool flag);
    // The catalogue that lists a flash name, or null. The flags are accepted for the library's
    // callers and change nothing in this model.
    static const GFPDB_FLASH_MANAGER* get_flash_manager(const std::string& name, bool flag, bool flag2);
};
