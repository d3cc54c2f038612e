// The flash-device manager of the programmer's device library: the serial flash devices it knows,
// each with its identification bytes, size and the traits the serial-flash algorithms program it
// by, and a mapping of slots (chain positions, or slot 0 of the active-serial port) to the record
// identified there.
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
    // identification; bytes 0, 2 and 4 are their bit masks (all 0: the flash has no JEDEC answer).
    std::array<uint8_t, 6> id_bytes{};
    std::string third_name;     // the name of a related family, or "NONE" for the last word on a part
    uint32_t size_bits = 0;     // density
    bool enabled = true;

    // Serial-flash traits.
    bool by_silicon_id = false;        // identified by its one-byte answer to 0xAB
    uint8_t silicon_id = 0;            // shown and returned by the name query
    uint8_t alt_silicon_id = 0;        // shown instead for the manufacturer's own quad parts
    uint32_t sector_size = 0;          // bytes
    unsigned die_count = 1;
    bool micron_kind = false;          // 16-bit non-volatile configuration register (0xB5 / 0xB1)
    bool spansion_kind = false;        // configuration register 0x35; four-byte mode by bank register 0x17
    bool unprotect_after_id = false;   // the status register is written after identification
    bool word_program = false;         // two bytes per command, auto-increment (0xAD)
    bool flag_status_polling = false;  // program and erase end with a flag-status read (0x70)
    bool half_size = false;            // takes the first half of a 16-Mbit file
    bool four_byte_addressing = false;
    uint8_t status_value = 0;          // status written with 0x01 and expected by the polls
    uint8_t protect_mask = 0;          // block-protect bits of the status register
    uint8_t top_bottom_mask = 0;       // status bits that start the protected area at the bottom
    // Configuration-register bits that do so, on a part that keeps its top/bottom bit there (its
    // top_bottom_mask is then 0).
    uint8_t config_top_bottom_mask = 0;
    uint8_t all_protected_level = 0;   // level meaning every sector protected; 255: unprotect all
    unsigned max_sector_erase_s = 0;
    unsigned bulk_erase_poll_factor = 0;
    unsigned page_program_us = 0;
    // The fifth byte of the JEDEC answer, for a part that answers the three bytes of another and is
    // told from it by that byte alone (-1: the three bytes tell the part).
    int fifth_id_byte = -1;

    // ((ID1 << 8) | ID3) << 8 | ID5: comparable with the low 24 bits of a JEDEC identifier.
    uint32_t get_id() const
    {
        return (uint32_t(id_bytes[1]) << 8 | id_bytes[3]) << 8 | id_bytes[5];
    }
    bool has_jedec_id() const { return (id_bytes[0] | id_bytes[2] | id_bytes[4]) != 0; }
};

class PGMDEV_FLASH_MANAGER
{
public:
    static constexpr unsigned NO_RECORD = 0xFFFFFFFFu;

    // The first flag and the slot count are used: slots start unmapped. The other flags are
    // accepted for the library's callers; every manager lists the same records.
    PGMDEV_FLASH_MANAGER(bool with_serial, unsigned slots, bool with_parallel, bool with_nand);

    const std::vector<PGMDEV_FLASH_RECORD>& get_records() const { return m_records; }
    size_t get_flash_count() const { return m_records.size(); }

    // Looks a flash up and maps the slot to it: by the one-byte silicon ID (by_silicon_id) or by the
    // three JEDEC bytes in the order capacity, memory type, manufacturer. Disabled records never
    // match. False (slot unchanged) when nothing matches or the slot does not exist.
    bool flash_id_database_mapping(bool by_silicon_id, unsigned slot, const uint8_t* bytes);
    // Whether the slot's record is one of parts that share their three JEDEC bytes: the fifth byte
    // of the answer (map_fifth_id_byte) tells which.
    bool needs_fifth_id_byte(unsigned slot) const;
    // Maps the slot to the part of its record's three JEDEC bytes whose fifth byte is `fifth`; when
    // none is, the slot is left without a record and false returned.
    bool map_fifth_id_byte(unsigned slot, uint8_t fifth);
    // The record index of a slot; NO_RECORD for a slot without one (callers test for it only when
    // probing).
    unsigned get_flash_mapping_index(unsigned slot, bool probe) const;
    void set_flash_mapping_index(unsigned slot, unsigned index);
    // The record of a slot, or null.
    const PGMDEV_FLASH_RECORD* get_record(unsigned slot) const;
    // Names of the slot's record; empty when the slot has none.
    std::string sfl_get_device_name(unsigned slot) const;
    std::string sfl_get_manufacturer_name(unsigned slot) const;
    // The longest page-program time over the mapped slots, in microseconds.
    unsigned sfl_get_chain_longest_program_utime() const;

private:
    std::vector<PGMDEV_FLASH_RECORD> m_records;
    std::vector<unsigned> m_mapping;
};

// ---- Parallel (CFI) flashes ---------------------------------------------------------------------
// One row of the CFI flash database: a flash by its identifiers (manufacturer << 16 | device, and
// extended id 1 << 16 | extended id 2), its density and how it is programmed. Times in microseconds.
struct PGMIO_CFI_CONSTANTS
{
    uint32_t id = 0;
    uint32_t extended_id = 0;
    const char* name = "";
    unsigned density_mbit = 0;
    uint32_t buffer_size = 0;          // bytes
    uint32_t typical_word_us = 0;
    uint32_t maximum_word_us = 0;
    uint32_t typical_buffer_us = 0;
    uint32_t maximum_buffer_us = 0;
    bool check_status = false;
    int boot_type = 0;                 // 1: top boot
};

// The CFI flashes of one density class (every row when density_mbit is 0).
std::vector<PGMIO_CFI_CONSTANTS> pgmdev_cfi_constants_list(unsigned density_mbit);

// One flash of the user-defined flash table (it wins over the database).
struct PGM_USER_FLASH_ENTRY
{
    std::string name;
    uint16_t device_id = 0;
    uint16_t manufacturer_id = 0;
    uint32_t extended_id = 0;
    bool vokra_command_set = false;
    uint32_t typical_word_us = 0;
    uint32_t maximum_word_us = 0;
    uint32_t typical_buffer_us = 0;
    uint32_t maximum_buffer_us = 0;
};

// The user-defined flash table of the process (empty unless a caller fills it).
class PGM_USER_FLASH
{
public:
    void get_user_defined_flash(std::vector<PGM_USER_FLASH_ENTRY>& entries) const;
    static void set_table(std::vector<PGM_USER_FLASH_ENTRY> entries);
};
