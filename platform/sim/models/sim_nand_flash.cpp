/*
 * Plays a NAND chip at the level of bus cycles: command() selects the operation, address()
 * collects its bytes, and write_word() and read_word() move data at m_offset. A complete page
 * address sets the row and offset; a read then sets up the page output, while erase and program
 * wait for their confirm commands. m_output decides what read_word() returns. Pages live in a
 * sparse map where a missing row reads as 0xFF; bad-block markers are stored in it, while read
 * flips touch only the data going out.
 */
#include "platform/sim/models/sim_nand_flash.h"
#include "platform/sim/sim_state.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace
{
constexpr uint8_t CMD_READ = 0x00;
constexpr uint8_t CMD_READ_SECOND_HALF = 0x01;
constexpr uint8_t CMD_READ_SPARE = 0x50;
constexpr uint8_t CMD_READ_CONFIRM = 0x30;
constexpr uint8_t CMD_READ_ID = 0x90;
constexpr uint8_t CMD_STATUS = 0x70;
constexpr uint8_t CMD_ERASE = 0x60;
constexpr uint8_t CMD_ERASE_CONFIRM = 0xD0;
constexpr uint8_t CMD_PROGRAM = 0x80;
constexpr uint8_t CMD_PROGRAM_CONFIRM = 0x10;
constexpr uint8_t CMD_SET_FEATURES = 0xEF;
constexpr uint8_t CMD_RESET = 0xFF;

constexpr uint8_t STATUS_WRITABLE = 0x80;
constexpr uint8_t STATUS_READY = 0x40;
constexpr uint8_t STATUS_REWRITE_RECOMMENDED = 0x08;
constexpr uint8_t STATUS_FAIL = 0x01;

constexpr uint8_t FEATURE_ARRAY_MODE = 0x90;
constexpr uint8_t ARRAY_MODE_ECC_ON = 0x08;
constexpr uint32_t ECC_SECTOR_BYTES = 512;
constexpr std::size_t ECC_CORRECTABLE_FLIPS = 1;

constexpr std::size_t PAGE_ADDRESS_BYTES = 4;
constexpr uint32_t SMALL_PAGE_HALF_WORDS = 256;
} // namespace

SIM_NAND_FLASH::SIM_NAND_FLASH(const DEV_NAND_PART& part)
    : m_part(part), m_erases(part.block_count, 0)
{
}

// Creates the page as all 0xFF on first use, so even looking at a page adds an entry. The
// reference stays valid until the block is erased or a state is loaded, since both remove entries.
// A place outside the part throws.
std::vector<uint8_t>& SIM_NAND_FLASH::page(uint32_t block, uint32_t page_index)
{
    if (block >= m_part.block_count || page_index >= m_part.pages_per_block)
        throw std::out_of_range("SIM_NAND_FLASH::page");
    std::vector<uint8_t>& bytes = m_pages[std::size_t{block} * m_part.pages_per_block + page_index];
    if (bytes.empty())
        bytes.assign(page_with_spare_bytes(), 0xFF);
    return bytes;
}

unsigned SIM_NAND_FLASH::erases(uint32_t block) const
{
    return m_erases.at(block);
}

void SIM_NAND_FLASH::mark_factory_bad(uint32_t block, uint32_t page_index)
{
    // The marker is remembered as well as written, because erase() drops the block's pages and has
    // to put it back.
    m_markers.insert({block, page_index});
    apply_markers(block);
}

void SIM_NAND_FLASH::apply_markers(uint32_t block)
{
    for (const auto& [marked_block, marked_page] : m_markers) {
        if (marked_block != block)
            continue;
        std::vector<uint8_t>& bytes = page(block, marked_page);
        // marker_column counts words of the spare area from 1. With 512 data bytes, an 8-bit bus
        // and column 6, the marker is at byte 517.
        const uint32_t at = page_bytes() + (m_part.marker_column - 1) * word_bytes();
        for (unsigned i = 0; i < word_bytes(); ++i)
            bytes.at(at + i) = 0x00;
    }
}

void SIM_NAND_FLASH::command(uint8_t value)
{
    switch (value) {
    case CMD_READ:
    case CMD_READ_SECOND_HALF:
    case CMD_READ_SPARE:
        // The pointer matters only on small-page parts: 0x01 starts at word 256 and 0x50 at the
        // first spare word. Large-page parts use area 0, as their column address reaches the whole
        // page.
        m_area = !m_part.small_page || value == CMD_READ       ? 0
                 : value == CMD_READ_SECOND_HALF                ? SMALL_PAGE_HALF_WORDS
                                                                : m_part.page_words();
        // All three pointer commands are kept as CMD_READ, so later checks need one value.
        // Returning early leaves m_page_ready and m_offset alone, which lets the data go on where
        // a status read interrupted it.
        m_command = CMD_READ;
        m_address.clear();
        // Back from a status read to the data of the page already set up.
        if (m_page_ready)
            m_output = OUTPUT::PAGE;
        return;
    case CMD_READ_CONFIRM:
        if (m_command == CMD_READ && m_address.size() == PAGE_ADDRESS_BYTES)
            start_page_output();
        return;
    case CMD_STATUS:
        // Leaves the command and the address bytes as they are, so a status read does not break
        // the sequence under way.
        m_output = OUTPUT::STATUS;
        return;
    case CMD_ERASE_CONFIRM:
        if (m_command == CMD_ERASE)
            erase();
        m_page_ready = false;
        m_rewrite_recommended = false;
        // Replacing the command after the erase means a second confirm does nothing without a new
        // 0x60 sequence.
        m_command = value;
        return;
    case CMD_PROGRAM_CONFIRM:
        if (m_command == CMD_PROGRAM)
            program();
        m_page_ready = false;
        m_rewrite_recommended = false;
        m_command = value;
        return;
    case CMD_RESET:
        m_failed = false;
        m_area = 0;
        m_output = OUTPUT::NONE;
        break;
    case CMD_PROGRAM:
        // Bytes the host does not write stay 0xFF, and these leave the cells unchanged when
        // program() ANDs the buffer in.
        m_buffer.assign(page_with_spare_bytes(), 0xFF);
        break;
    default:
        break;
    }
    // Shared ending for commands that begin a new sequence: earlier address bytes, the feature
    // index and any page set up for reading are dropped.
    m_command = value;
    m_address.clear();
    m_feature_index = 0;
    m_output = OUTPUT::NONE;
    m_page_ready = false;
    m_rewrite_recommended = false;
}

void SIM_NAND_FLASH::start_page_output()
{
    m_output = OUTPUT::PAGE;
    m_page_ready = true;
    // Needs m_row already set, and settles the flips once for the whole page read.
    note_read_flips();
}

bool SIM_NAND_FLASH::device_ecc_on() const
{
    return !m_part.small_page && m_feature_address == FEATURE_ARRAY_MODE && m_features[0] == ARRAY_MODE_ECC_ON;
}

// Each 512 bytes of data form a sector with an equal share of the spare area.
uint32_t SIM_NAND_FLASH::ecc_sector(uint32_t offset) const
{
    if (offset < page_bytes())
        return offset / ECC_SECTOR_BYTES;
    // With 2048 data and 64 spare bytes there are 4 sectors of 16 spare bytes each, so offset 2100
    // gives (2100 - 2048) / 16 = 3. The max calls prevent a division by zero, and the min puts
    // leftover spare bytes in the last sector.
    const uint32_t sectors = std::max<uint32_t>(1, page_bytes() / ECC_SECTOR_BYTES);
    return std::min(sectors - 1, (offset - page_bytes()) / std::max<uint32_t>(1, spare_bytes() / sectors));
}

void SIM_NAND_FLASH::note_read_flips()
{
    const uint32_t block = m_row / m_part.pages_per_block;
    const uint32_t page_index = m_row % m_part.pages_per_block;
    // Flips are grouped before judging them, because whether one is corrected depends on how many
    // share its sector.
    std::map<uint32_t, std::vector<std::pair<uint32_t, unsigned>>> by_sector;
    for (const auto& [b, p, at, bit] : m_flips)
        if (b == block && p == page_index)
            by_sector[ecc_sector(at)].push_back({at, bit});
    m_read_flips.clear();
    m_rewrite_recommended = false;
    for (const auto& [sector, flips] : by_sector) {
        if (device_ecc_on() && flips.size() <= ECC_CORRECTABLE_FLIPS)
            m_rewrite_recommended = true;
        else
            m_read_flips.insert(m_read_flips.end(), flips.begin(), flips.end());
    }
}

void SIM_NAND_FLASH::address(uint8_t value)
{
    m_address.push_back(value);
    address_complete();
}

uint32_t SIM_NAND_FLASH::row_from_address() const
{
    // A small-page address is one column byte and three row bytes; a large-page one is two of
    // each, low byte first.
    if (m_part.small_page)
        return uint32_t{m_address[1]} | uint32_t{m_address[2]} << 8 | uint32_t{m_address[3]} << 16;
    return uint32_t{m_address[2]} | uint32_t{m_address[3]} << 8;
}

uint32_t SIM_NAND_FLASH::column_from_address() const
{
    if (m_part.small_page)
        return m_address[0] + m_area;
    return uint32_t{m_address[0]} | uint32_t{m_address[1]} << 8;
}

void SIM_NAND_FLASH::address_complete()
{
    if (m_command == CMD_READ_ID) {
        m_output = OUTPUT::ID;
        // Each address byte after 0x90 restarts the ID at the manufacturer code.
        m_id_index = 0;
        return;
    }
    if (m_command == CMD_SET_FEATURES) {
        m_feature_address = m_address.front();
        return;
    }
    // Acts exactly when the fourth byte arrives; further bytes change nothing.
    if ((m_command != CMD_READ && m_command != CMD_PROGRAM) || m_address.size() != PAGE_ADDRESS_BYTES)
        return;
    m_row = row_from_address();
    // Columns count words but the offset counts bytes, so column 1024 on a 16-bit bus becomes byte
    // 2048.
    m_offset = column_from_address() * word_bytes();
    if (m_command == CMD_READ && m_part.small_page)
        start_page_output();
}

void SIM_NAND_FLASH::erase()
{
    uint32_t row = 0;
    // An erase address holds row bytes only. Bytes 0x40 and 0x01 give row 320, which is block 5
    // with 64 pages per block.
    for (std::size_t i = 0; i < m_address.size(); ++i)
        row |= uint32_t{m_address[i]} << (8 * i);
    const uint32_t block = row / m_part.pages_per_block;
    m_failed = m_write_protected || block >= m_part.block_count || m_failing_erases.count(block) != 0;
    // A refused erase leaves the pages and the erase count untouched; only the fail bit shows it.
    if (m_failed)
        return;
    sim_state_changed();
    ++m_erases[block];
    // Removing the entries is the erase itself, as missing pages read as 0xFF.
    for (uint32_t p = 0; p < m_part.pages_per_block; ++p)
        m_pages.erase(std::size_t{block} * m_part.pages_per_block + p);
    apply_markers(block);
}

void SIM_NAND_FLASH::program()
{
    const uint32_t block = m_row / m_part.pages_per_block;
    m_failed = m_write_protected || block >= m_part.block_count || m_failing_programs.count(block) != 0;
    if (m_failed)
        return;
    sim_state_changed();
    std::vector<uint8_t>& bytes = page(block, m_row % m_part.pages_per_block);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] &= m_buffer[i];
    ++m_programs;
}

void SIM_NAND_FLASH::write_word(uint16_t value)
{
    if (m_command == CMD_SET_FEATURES) {
        // Takes the low byte of each word and ignores words after the fourth.
        if (m_feature_index < m_features.size())
            m_features[m_feature_index++] = static_cast<uint8_t>(value);
        return;
    }
    if (m_command != CMD_PROGRAM)
        return;
    // The offset advances even past the end of the buffer, where the data is dropped.
    for (unsigned i = 0; i < word_bytes(); ++i, ++m_offset)
        if (m_offset < m_buffer.size())
            m_buffer[m_offset] = static_cast<uint8_t>(value >> (8 * i));
}

uint8_t SIM_NAND_FLASH::byte_read(uint32_t row, uint32_t offset) const
{
    if (offset >= page_with_spare_bytes() || row >= std::size_t{m_part.block_count} * m_part.pages_per_block)
        return 0xFF;
    const auto found = m_pages.find(row);
    uint8_t value = found == m_pages.end() || found->second.empty() ? 0xFF : found->second[offset];
    // Flips change the returned value, never the stored page.
    for (const auto& [at, bit] : m_read_flips)
        if (at == offset)
            value = static_cast<uint8_t>(value ^ (1u << bit));
    return value;
}

uint16_t SIM_NAND_FLASH::read_word()
{
    switch (m_output) {
    case OUTPUT::STATUS:
        // Ready is always set, because erase and program finish within their confirm command.
        return static_cast<uint16_t>((m_write_protected ? 0 : STATUS_WRITABLE) | STATUS_READY |
                                     (m_rewrite_recommended ? STATUS_REWRITE_RECOMMENDED : 0) | (m_failed ? STATUS_FAIL : 0));
    case OUTPUT::ID: {
        const unsigned index = m_id_index++;
        return index == 0 ? m_part.manufacturer : index == 1 ? m_part.device : 0;
    }
    case OUTPUT::PAGE: {
        uint16_t word = 0;
        // Reading moves the offset from the data into the spare area; past the spare each byte is
        // 0xFF.
        for (unsigned i = 0; i < word_bytes(); ++i, ++m_offset)
            word = static_cast<uint16_t>(word | byte_read(m_row, m_offset) << (8 * i));
        return word;
    }
    case OUTPUT::NONE:
        break;
    }
    return m_part.bus_width == 16 ? 0xFFFF : 0xFF;
}

// Its written pages (data and spare) by row; a state with a page for a row the part lacks, or of
// another size, does not fit the part.
void SIM_NAND_FLASH::visit_state(SIM_STATE_VISITOR& state)
{
    const std::size_t page_size = page_with_spare_bytes();
    const uint64_t rows_in_flash = uint64_t(m_part.block_count) * m_part.pages_per_block;
    state.extent("array", rows_in_flash * page_size);
    // Works on a copy sorted by row, so m_pages stays as it was when the visitor returns false.
    std::map<uint64_t, std::vector<uint8_t>> pages;
    for (const auto& [row, page] : m_pages)
        if (page.size() == page_size)
            pages.emplace(row, page);
    const auto why_not = [&](uint64_t row, const std::vector<uint8_t>& page) {
        if (row >= rows_in_flash)
            return "a page for row " + std::to_string(row) + ", the part has " + std::to_string(rows_in_flash);
        if (page.size() != page_size)
            return "a page of " + std::to_string(page.size()) + " bytes for row " + std::to_string(row) +
                   ", the part's have " + std::to_string(page_size);
        return std::string();
    };
    if (!state.keyed("pages", pages, {rows_in_flash, page_size}, SIM_KEPT::NON_VOLATILE, why_not))
        return;
    m_pages.clear();
    for (auto& [row, page] : pages)
        m_pages[static_cast<std::size_t>(row)] = std::move(page);
}
