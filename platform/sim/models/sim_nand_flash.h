// A NAND flash on an 8- or 16-bit bus: command and address latches, data words in and out, pages
// with spare areas kept in blocks. Small-page parts take the pointer commands 0x00 / 0x01 / 0x50 and
// read at once after four address bytes; large-page parts confirm a read with 0x30.
//
//   0xFF reset        0x90 + 0x00 read ID (manufacturer, device)       0x70 status
//   0x60 row 0xD0     block erase                                       0xEF addr 4 words: features
//   0x80 address data 0x10   page program (bits only cleared)
//
// Status: bit 7 writable, bit 6 ready, bit 3 the last page read corrected a bit (rewrite
// recommended), bit 0 the last erase or program failed. Faults to inject: factory bad-block markers,
// failing erases and programs of a block, bits flipped on reading. A large-page part whose feature
// 0x90 holds 0x08 has its own ECC on: a read corrects one flipped bit per 512-byte sector (the
// sector's share of the spare area included) and reads a sector with more flips as it is.
// On a 16-bit bus a word holds two bytes of the page, the earlier byte in the low half.
#pragma once

#include "platform/devdb/devdb_nand.h"

#include <array>
#include <cstdint>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

class SIM_STATE_VISITOR;

class SIM_NAND_FLASH
{
public:
    explicit SIM_NAND_FLASH(const DEV_NAND_PART& part);
    // Its pages (data and spare) for good: a written page as its row and bytes.
    void visit_state(SIM_STATE_VISITOR& state);

    const DEV_NAND_PART& part() const { return m_part; }
    unsigned word_bytes() const { return m_part.bus_width / 8; }
    uint32_t page_bytes() const { return m_part.page_words() * word_bytes(); }
    uint32_t spare_bytes() const { return m_part.spare_words * word_bytes(); }
    uint32_t page_with_spare_bytes() const { return page_bytes() + spare_bytes(); }

    // Bus cycles.
    void command(uint8_t value);
    void address(uint8_t value);
    void write_word(uint16_t value);
    uint16_t read_word();

    // State: the bytes of a page (data then spare), erase and program counts, the features set.
    std::vector<uint8_t>& page(uint32_t block, uint32_t page);
    unsigned erases(uint32_t block) const;
    unsigned programs() const { return m_programs; }
    const std::array<uint8_t, 4>& features() const { return m_features; }
    uint8_t feature_address() const { return m_feature_address; }

    // Faults.
    void set_write_protected(bool on) { m_write_protected = on; }
    // The factory marker (0x00 at the marker column of the spare area) in the given page of a block;
    // an erase leaves it in place.
    void mark_factory_bad(uint32_t block, uint32_t page);
    void fail_erase(uint32_t block) { m_failing_erases.insert(block); }
    void fail_program(uint32_t block) { m_failing_programs.insert(block); }
    // Reading flips that bit of the page (the stored data stays right), unless the part's ECC
    // corrects it.
    void flip_on_read(uint32_t block, uint32_t page, uint32_t byte, unsigned bit) { m_flips.insert({block, page, byte, bit}); }

private:
    enum class OUTPUT
    {
        NONE,
        STATUS,
        ID,
        PAGE,
    };

    uint32_t row_from_address() const;
    uint32_t column_from_address() const;
    void address_complete();
    void start_page_output();
    void erase();
    void program();
    void apply_markers(uint32_t block);
    bool device_ecc_on() const;
    uint32_t ecc_sector(uint32_t offset) const;
    void note_read_flips();
    uint8_t byte_read(uint32_t row, uint32_t offset) const;

    DEV_NAND_PART m_part;
    // Pages by row (block × pages per block + page); a page never programmed since its erase has no entry.
    std::unordered_map<std::size_t, std::vector<uint8_t>> m_pages;
    std::vector<unsigned> m_erases;
    std::set<std::pair<uint32_t, uint32_t>> m_markers;
    std::set<uint32_t> m_failing_erases;
    std::set<uint32_t> m_failing_programs;
    std::set<std::tuple<uint32_t, uint32_t, uint32_t, unsigned>> m_flips;
    // The flips the page read under way shows (byte offset, bit): the page's flips less those its
    // ECC corrected.
    std::vector<std::pair<uint32_t, unsigned>> m_read_flips;
    bool m_rewrite_recommended = false;
    bool m_write_protected = false;
    bool m_failed = false;

    uint8_t m_command = 0;
    uint32_t m_area = 0;                 // small page: word offset of the pointer command
    std::vector<uint8_t> m_address;
    OUTPUT m_output = OUTPUT::NONE;
    bool m_page_ready = false;           // a page read is set up (a status read may interrupt it)
    unsigned m_id_index = 0;
    uint32_t m_row = 0;
    uint32_t m_offset = 0;               // byte offset in the page with spare
    std::vector<uint8_t> m_buffer;       // program data
    unsigned m_programs = 0;
    std::array<uint8_t, 4> m_features{};
    uint8_t m_feature_address = 0;
    unsigned m_feature_index = 0;
};
