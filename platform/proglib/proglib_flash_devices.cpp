/*
 * Holds the built-in flash tables and the lookups over them. Each manager expands the constant
 * serial-flash rows, joined with the traits their family shares, into its own records, and a slot
 * stores only an index into those. An identification answer becomes an index by silicon ID or by
 * three JEDEC bytes; where two parts share these, a second step picks by the fifth byte. The name,
 * timing and record queries go through that index, so an unmapped slot yields empty, null or zero.
 * Parallel flashes are separate: a constant table filtered by density, and a process-wide user
 * table replaced as a whole.
 */
#include "platform/proglib/proglib_flash_devices.h"

#include <algorithm>

namespace {

// How a family of flashes is programmed; shared by the rows of the family.
struct FLASH_TRAITS
{
    uint32_t sector_size;
    bool micron_kind;
    bool spansion_kind;
    bool unprotect_after_id;
    bool word_program;
    bool flag_status_polling;
    bool half_size;
    // A mask, not a count: 0x1C is bits 2 to 4, 0x0C only bits 2 and 3, and 0x5C bits 2 to 4 plus
    // bit 6.
    uint8_t protect_mask;
    // In the rows below at most one of this mask and config_top_bottom_mask is non-zero, so a part
    // has one home for its top/bottom bit.
    uint8_t top_bottom_mask;
    uint8_t config_top_bottom_mask;
    unsigned max_sector_erase_s;
    unsigned bulk_erase_poll_factor;
    unsigned page_program_us;
};

// Single-I/O configuration flashes: 64-Kbyte sectors, three block-protect bits.
constexpr FLASH_TRAITS KRNS = {0x10000, false, false, false, false, false, false, 0x1C, 0x00, 0x00, 3, 1000, 5000};
// 1 Mbit is 128 Kbytes, so 32-Kbyte sectors make four of them, and two protect bits give levels 0
// to 3; the KRNS1 row has 3 as its all-protected level.
constexpr FLASH_TRAITS KRNS_SMALL = {0x8000, false, false, false, false, false, false, 0x0C, 0x00, 0x00, 2, 1000, 5000};
// With 256-Kbyte sectors a 128-Mbit part has 64 sectors.
constexpr FLASH_TRAITS KRNS_LARGE = {0x40000, false, false, false, false, false, false, 0x1C, 0x00, 0x00, 3, 2000, 5000};
// A second source that powers up protected and is written two bytes per command.
constexpr FLASH_TRAITS WORD_PROGRAM = {0x10000, false, false, true, true, false, false, 0x3C, 0x00, 0x00, 1, 1000, 10};
// A second source of half the size that takes the first half of a 16-Mbit file.
constexpr FLASH_TRAITS HALF_SIZE = {0x10000, false, false, false, false, false, true, 0x1C, 0x00, 0x00, 3, 1000, 5000};
// Quad flashes with a non-volatile configuration register and a flag-status register.
constexpr FLASH_TRAITS MICRON = {0x10000, true, false, false, false, true, false, 0x5C, 0x20, 0x00, 3, 3000, 5000};
// Quad flashes with a configuration register and a bank register: the older part keeps its
// top/bottom bit in status bit 5, the S parts in configuration bit 5 (the latter with 256-Kbyte
// sectors from 512 Mbit).
constexpr FLASH_TRAITS SPANSION = {0x10000, false, true, false, false, false, false, 0x1C, 0x20, 0x00, 3, 3000, 5000};
constexpr FLASH_TRAITS SPANSION_S = {0x10000, false, true, false, false, false, false, 0x1C, 0x00, 0x20, 3, 3000, 5000};
constexpr FLASH_TRAITS SPANSION_S_LARGE = {0x40000, false, true, false, false, false, false, 0x1C, 0x00, 0x20, 3, 3000, 5000};
// Fallback for a row with a null traits pointer: sector size 0 and each flag off.
constexpr FLASH_TRAITS NO_TRAITS = {};

// One part as literal data, which make_record turns into a PGMDEV_FLASH_RECORD. Rows are
// initialised by position, so a field inserted in the middle shifts the values after it in the
// whole table; the last field has a default so that rows may leave it out.
struct FLASH_ROW
{
    const char* manufacturer;
    const char* part_name;
    uint8_t capacity;      // JEDEC bytes; all 0 for a flash identified by its silicon ID
    uint8_t memory_type;
    uint8_t maker;
    const char* third_name;
    // In bits, while sector_size is in bytes: 0x10000000 is 256 Mbit, or 32 Mbytes, which is 512
    // sectors of 0x10000.
    uint32_t size_bits;
    bool enabled;
    // An int rather than a byte, so that -1 stays distinct from the 256 possible answers.
    int silicon_id;        // -1: none
    uint8_t alt_silicon_id;
    bool four_byte_addressing;
    unsigned die_count;
    // The block-protect level that covers the whole flash: level L below it protects the top
    // (or bottom) 1/2^(A - L) of the flash, as the part's table of protected areas gives it.
    uint8_t all_protected_level;
    const FLASH_TRAITS* traits;
    int fifth_id_byte = -1;   // the byte of the JEDEC answer that tells it from a part with its three
};

constexpr int NONE = -1;

// A row's position is its record index, so a row added in the middle renumbers those after it.
// Position also settles ties, as lookups take the first enabled match: 0x18, 0xBA, 0x20 stands in
// two rows and maps to N25Q128. The protection level can be checked against the size: KRNS16 has
// 32 sectors of 64 Kbytes and level 6, so level 1 protects 1/2^5 of it, one sector.
constexpr FLASH_ROW FLASH_ROWS[] = {
    {"Numonyx", "MT25QU256", 0x19, 0xBB, 0x20, "NONE", 0x10000000, true, NONE, 0, true, 1, 10, &MICRON},
    {"Numonyx", "MT25QL512", 0x20, 0xBA, 0x20, "NONE", 0x20000000, true, NONE, 0, true, 2, 11, &MICRON},
    {"Numonyx", "MT25QU01G", 0x21, 0xBB, 0x20, "NONE", 0x40000000, true, NONE, 0, true, 4, 12, &MICRON},
    {"Numonyx", "N25Q128", 0x18, 0xBA, 0x20, "MT25Q", 0x8000000, true, NONE, 0, false, 1, 9, &MICRON},
    {"Numonyx", "MT25QL128", 0x18, 0xBA, 0x20, "NONE", 0x8000000, true, NONE, 0, false, 1, 9, &MICRON},
    {"Spansion", "S25FL064", 0x17, 0x02, 0x01, "NONE", 0x4000000, true, NONE, 0, false, 1, 7, &SPANSION},
    {"Spansion", "S25FL512", 0x20, 0x02, 0x01, "NONE", 0x20000000, false, NONE, 0, true, 1, 7, &SPANSION_S_LARGE},
    // The two S25FL256S answer the same three bytes; the fifth tells 64 KB sectors (0x01) from
    // 256 KB ones (0x00).
    {"Spansion", "S25FL256S", 0x19, 0x02, 0x01, "NONE", 0x10000000, true, NONE, 0, true, 1, 7, &SPANSION_S, 0x01},
    {"Spansion", "S25FL256S_256K", 0x19, 0x02, 0x01, "NONE", 0x10000000, true, NONE, 0, true, 1, 7, &SPANSION_S_LARGE,
     0x00},

    // Serial configuration flashes. The names and silicon IDs are those the programmer's size
    // codes and the legacy name table rely on.
    {"DORVEX", "KRNS1", 0, 0, 0, "NONE", 0x100000, true, 0x10, 0, false, 1, 3, &KRNS_SMALL},
    {"DORVEX", "KRNS4", 0, 0, 0, "NONE", 0x400000, true, 0x12, 0, false, 1, 4, &KRNS},
    {"DORVEX", "KRNS4", 0, 0, 0, "NONE", 0x400000, true, 0x44, 0, false, 1, 4, &KRNS},
    {"DORVEX", "KRNS4", 0, 0, 0, "NONE", 0x400000, true, 0x66, 0, false, 1, 4, &KRNS},
    {"DORVEX", "KRNS4", 0, 0, 0, "NONE", 0x400000, true, 0x8D, 0, false, 1, 4, &WORD_PROGRAM},
    {"DORVEX", "KRNS16", 0, 0, 0, "NONE", 0x1000000, true, 0x14, 0, false, 1, 6, &KRNS},
    {"DORVEX", "KRNS16", 0, 0, 0, "NONE", 0x1000000, true, 0x41, 0, false, 1, 6, &KRNS},
    {"DORVEX", "KRNS16", 0, 0, 0, "NONE", 0x1000000, true, 0x45, 0, false, 1, 6, &KRNS},
    {"DORVEX", "KRNS16", 0, 0, 0, "NONE", 0x1000000, true, 0x46, 0, false, 1, 6, &KRNS},
    {"DORVEX", "KRNS16", 0, 0, 0, "NONE", 0x800000, true, 0x8E, 0, false, 1, 5, &HALF_SIZE},
    {"DORVEX", "KRNS32", 0, 0, 0, "NONE", 0x2000000, true, 0x15, 0, false, 1, 7, &KRNS},
    {"DORVEX", "KRNS32", 0, 0, 0, "NONE", 0x2000000, true, 0x47, 0, false, 1, 7, &KRNS},
    {"DORVEX", "KRNS32", 0, 0, 0, "NONE", 0x2000000, true, 0x4A, 0, false, 1, 7, &KRNS},
    {"DORVEX", "KRNS64", 0, 0, 0, "NONE", 0x4000000, true, 0x16, 0, false, 1, 7, &KRNS},
    {"DORVEX", "KRNS64", 0, 0, 0, "NONE", 0x4000000, true, 0x48, 0, false, 1, 7, &KRNS},
    {"DORVEX", "KRNS128", 0, 0, 0, "NONE", 0x8000000, true, 0x18, 0, false, 1, 7, &KRNS_LARGE},
    {"DORVEX", "KRNQ128", 0x18, 0xBC, 0x20, "NONE", 0x8000000, true, 0x18, 0x18, false, 1, 9, &MICRON},
    {"DORVEX", "KRNQ256", 0x19, 0xBC, 0x20, "NONE", 0x10000000, true, 0x19, 0x19, true, 1, 10, &MICRON},
    {"DORVEX", "KRNQ512", 0x20, 0xBC, 0x20, "NONE", 0x20000000, true, 0x20, 0x20, true, 2, 11, &MICRON},
    {"DORVEX", "KRNQ1024", 0x21, 0xBC, 0x20, "NONE", 0x40000000, true, 0x21, 0x21, true, 4, 12, &MICRON},
};

// Flattens a row and its family's traits into one record. The row counts as JEDEC-identified if at
// least one of its three bytes is non-zero. The record's status_value is not set here and keeps
// its default of 0.
PGMDEV_FLASH_RECORD make_record(const FLASH_ROW& row)
{
    const FLASH_TRAITS& traits = row.traits ? *row.traits : NO_TRAITS;
    const bool jedec = row.capacity != 0 || row.memory_type != 0 || row.maker != 0;
    // The mask marks whether the bytes mean anything, which has_jedec_id tests later: KRNQ128 gets
    // FF 18 FF BC FF 20, KRNS1 six zeros.
    const uint8_t mask = jedec ? 0xFF : 0x00;
    PGMDEV_FLASH_RECORD record;
    record.manufacturer = row.manufacturer;
    record.part_name = row.part_name;
    record.id_bytes = {mask, row.capacity, mask, row.memory_type, mask, row.maker};
    record.third_name = row.third_name;
    record.size_bits = row.size_bits;
    record.enabled = row.enabled;
    // JEDEC identification wins where a row has both. The KRNQ parts carry a silicon ID too, but
    // it is not searched: 0x18 finds KRNS128, and 0x19 finds nothing.
    record.by_silicon_id = row.silicon_id >= 0 && !jedec;
    // A row without a silicon ID gets 0 here, so this value means something only after
    // by_silicon_id or another check.
    record.silicon_id = row.silicon_id >= 0 ? static_cast<uint8_t>(row.silicon_id) : 0;
    record.alt_silicon_id = row.alt_silicon_id;
    record.sector_size = traits.sector_size;
    record.die_count = row.die_count;
    record.micron_kind = traits.micron_kind;
    record.spansion_kind = traits.spansion_kind;
    record.unprotect_after_id = traits.unprotect_after_id;
    record.word_program = traits.word_program;
    record.flag_status_polling = traits.flag_status_polling;
    record.half_size = traits.half_size;
    record.four_byte_addressing = row.four_byte_addressing;
    record.protect_mask = traits.protect_mask;
    record.top_bottom_mask = traits.top_bottom_mask;
    record.config_top_bottom_mask = traits.config_top_bottom_mask;
    record.all_protected_level = row.all_protected_level;
    record.max_sector_erase_s = traits.max_sector_erase_s;
    record.bulk_erase_poll_factor = traits.bulk_erase_poll_factor;
    record.page_program_us = traits.page_program_us;
    record.fifth_id_byte = row.fifth_id_byte;
    return record;
}

// Compares three answer bytes, in the order capacity, memory type, manufacturer, each under its
// mask. The has_jedec_id test is needed: with zero masks each comparison would be 0 == 0, and a
// flash known by silicon ID would match whatever was read.
bool jedec_matches(const PGMDEV_FLASH_RECORD& record, const uint8_t* bytes)
{
    const auto& id = record.id_bytes;
    return record.has_jedec_id() && (bytes[0] & id[0]) == (id[1] & id[0]) && (bytes[1] & id[2]) == (id[3] & id[2]) &&
           (bytes[2] & id[4]) == (id[5] & id[4]);
}

}  // namespace

// Slots start at NO_RECORD, which lies above the index of each record, so the bounds check in
// get_record also catches unmapped slots.
PGMDEV_FLASH_MANAGER::PGMDEV_FLASH_MANAGER(bool, unsigned slots, bool, bool) : m_mapping(slots, NO_RECORD)
{
    for (const FLASH_ROW& row : FLASH_ROWS) {
        m_records.push_back(make_record(row));
    }
}

// Reads one byte of the answer for a silicon ID and three for JEDEC, so the buffer must hold that
// many. On failure an earlier mapping of the slot survives; callers must look at the result rather
// than at the slot.
bool PGMDEV_FLASH_MANAGER::flash_id_database_mapping(bool by_silicon_id, unsigned slot, const uint8_t* bytes)
{
    if (slot >= m_mapping.size() || !bytes) {
        return false;
    }
    for (unsigned i = 0; i < m_records.size(); ++i) {
        const PGMDEV_FLASH_RECORD& record = m_records[i];
        const bool match = by_silicon_id ? record.by_silicon_id && record.silicon_id == bytes[0]
                                         : jedec_matches(record, bytes);
        // For parts that share their three bytes this match is provisional: 0x19, 0x02, 0x01 stops
        // at the 64-Kbyte S25FL256S, and needs_fifth_id_byte then reports that map_fifth_id_byte
        // has to settle it.
        if (record.enabled && match) {
            m_mapping[slot] = i;
            return true;
        }
    }
    return false;
}

// Tells a property of the record, not whether the step is still due: it stays true after
// map_fifth_id_byte has succeeded.
bool PGMDEV_FLASH_MANAGER::needs_fifth_id_byte(unsigned slot) const
{
    const PGMDEV_FLASH_RECORD* record = get_record(slot);
    return record && record->fifth_id_byte >= 0;
}

// Refines a mapping made from the three JEDEC bytes, so that lookup must come first. With fifth
// byte 0x00 a slot on S25FL256S moves to S25FL256S_256K, and its sector size goes from 64 to 256
// Kbytes.
bool PGMDEV_FLASH_MANAGER::map_fifth_id_byte(unsigned slot, uint8_t fifth)
{
    const PGMDEV_FLASH_RECORD* mapped = get_record(slot);
    if (!mapped) {
        return false;
    }
    const auto same_three = [&](const PGMDEV_FLASH_RECORD& record) { return record.id_bytes == mapped->id_bytes; };
    for (unsigned i = 0; i < m_records.size(); ++i) {
        // The stored value is an int, so -1 never equals a byte read from the flash. Calling this
        // for a part without a fifth byte therefore finds nothing and loses the slot's mapping;
        // ask needs_fifth_id_byte first.
        if (m_records[i].enabled && same_three(m_records[i]) && m_records[i].fifth_id_byte == fifth) {
            m_mapping[slot] = i;
            return true;
        }
    }
    // Cleared, unlike after a failed first lookup: the candidates differ in sector size, and the
    // provisional record would otherwise stay in force with a size nobody confirmed.
    m_mapping[slot] = NO_RECORD;
    return false;
}

// A slot that does not exist reads the same as one without a record; the second parameter has no
// effect.
unsigned PGMDEV_FLASH_MANAGER::get_flash_mapping_index(unsigned slot, bool) const
{
    return slot < m_mapping.size() ? m_mapping[slot] : NO_RECORD;
}

// An index past the records clears the slot. The enabled flag is not looked at, so a disabled
// record, which the lookups skip, can be mapped this way.
void PGMDEV_FLASH_MANAGER::set_flash_mapping_index(unsigned slot, unsigned index)
{
    if (slot < m_mapping.size()) {
        m_mapping[slot] = index < m_records.size() ? index : NO_RECORD;
    }
}

// The pointer leads into m_records, which is filled by the constructor and not changed by the
// other methods, so remapping a slot does not invalidate it.
const PGMDEV_FLASH_RECORD* PGMDEV_FLASH_MANAGER::get_record(unsigned slot) const
{
    const unsigned index = get_flash_mapping_index(slot, true);
    return index < m_records.size() ? &m_records[index] : nullptr;
}

std::string PGMDEV_FLASH_MANAGER::sfl_get_device_name(unsigned slot) const
{
    const PGMDEV_FLASH_RECORD* record = get_record(slot);
    return record ? record->part_name : std::string();
}

std::string PGMDEV_FLASH_MANAGER::sfl_get_manufacturer_name(unsigned slot) const
{
    const PGMDEV_FLASH_RECORD* record = get_record(slot);
    return record ? record->manufacturer : std::string();
}

// Takes the maximum so that one wait covers each mapped flash: slots on KRNS (5000) and
// WORD_PROGRAM (10) give 5000. Without a mapped slot the result is 0.
unsigned PGMDEV_FLASH_MANAGER::sfl_get_chain_longest_program_utime() const
{
    unsigned longest = 0;
    for (unsigned slot = 0; slot < m_mapping.size(); ++slot) {
        if (const PGMDEV_FLASH_RECORD* record = get_record(slot)) {
            longest = std::max(longest, record->page_program_us);
        }
    }
    return longest;
}

// ---- Parallel (CFI) flashes ---------------------------------------------------------------------
namespace {

// id, extended id, name, Mbit, buffer, word typ/max, buffer typ/max, check status, boot type
const PGMIO_CFI_CONSTANTS k_cfi_flashes[] = {
    {0x00898918, 0, "VK28F128", 128, 64, 60, 200, 300, 1000, true, 0},
    {0x00898916, 0, "VK28F016", 16, 32, 60, 200, 300, 1000, true, 0},
    {0x00898901, 0, "VK28F256", 256, 64, 60, 200, 300, 1000, true, 0},
    {0x00898962, 0, "VK28F512D", 512, 64, 60, 200, 300, 1000, true, 0},
    {0x00898920, 0, "VK28F512K", 512, 1024, 0, 0, 800, 2400, true, 0},
    {0x008900AA, 0, "VK28F016B8", 16, 32, 50, 150, 250, 800, true, 0},
    {0x00208801, 0, "VX28F640W32", 64, 64, 40, 120, 200, 700, true, 0},
    {0x0001227E, 0x22210201, "SP29GL128", 128, 64, 60, 200, 240, 900, false, 0},
    {0x000122DA, 0, "SP29GL128T", 128, 64, 60, 200, 240, 900, false, 1},
};

// Allocated on first use and left allocated, so code that runs during process exit can still reach
// it whatever the order of static destruction.
std::vector<PGM_USER_FLASH_ENTRY>& user_flash_table()
{
    static auto* const table = new std::vector<PGM_USER_FLASH_ENTRY>;  // never destroyed
    return *table;
}

} // namespace

// Matches the density exactly and keeps table order: 512 gives VK28F512D and VK28F512K, while a
// density without a row, such as 8, gives an empty list.
std::vector<PGMIO_CFI_CONSTANTS> pgmdev_cfi_constants_list(unsigned density_mbit)
{
    std::vector<PGMIO_CFI_CONSTANTS> rows;
    for (const PGMIO_CFI_CONSTANTS& row : k_cfi_flashes)
        if (density_mbit == 0 || row.density_mbit == density_mbit)
            rows.push_back(row);
    return rows;
}

// Overwrites the caller's vector with a copy, so later changes to either do not reach the other.
void PGM_USER_FLASH::get_user_defined_flash(std::vector<PGM_USER_FLASH_ENTRY>& entries) const
{
    entries = user_flash_table();
}

// Replaces the whole table instead of adding to it; an empty vector clears it for each user in the
// process.
void PGM_USER_FLASH::set_table(std::vector<PGM_USER_FLASH_ENTRY> entries) { user_flash_table() = std::move(entries); }
