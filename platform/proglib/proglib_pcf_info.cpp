/*
 * Moves programming data between a flat file image and the per-device trees of rows or blocks, and
 * answers lookups on flash layouts and device entries. load_rows and load_blocks fill every entry
 * from the same image; svf_update_tree rebuilds the image of one entry, and svf_tree_bits gives
 * its length. The row paths share one visitor, which fixes the bit order, so a change to it
 * affects loading, rebuilding and length together. Row words are shared between copies until
 * edit() separates them.
 */
#include "platform/proglib/proglib_pcf_info.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <strings.h>

std::vector<const PGMIO_PCF_FILE_INFO*> PGM_PCF_CONTAINER::get_pcf_file_info(const std::string& name) const
{
    // The pointers refer into m_entries, so a later add() may reallocate the vector and leave them
    // dangling.
    std::vector<const PGMIO_PCF_FILE_INFO*> found;
    for (const PGMIO_PCF_FILE_INFO& entry : m_entries)
        if (strcasecmp(entry.name.c_str(), name.c_str()) == 0)
            found.push_back(&entry);
    return found;
}

const PGMIO_INTERNAL_FLASH_CONSTANTS::BLOCK* PGMIO_INTERNAL_FLASH_CONSTANTS::find(unsigned block) const
{
    for (const BLOCK& row : blocks)
        if (row.block == block)
            return &row;
    return nullptr;
}

PGMIO_INTERNAL_FLASH_CONSTANTS::BLOCK PGMIO_INTERNAL_FLASH_CONSTANTS::area(unsigned first, unsigned last) const
{
    BLOCK area;
    for (unsigned block = first; block <= last; ++block)
        if (const BLOCK* row = find(block); row != nullptr && row->size != 0)
        {
            // A zero size means no block has been taken yet, which holds because empty rows are
            // skipped. With block 1 absent, block 2 at 0x1000 of 0x800 bytes and block 3 of 0x400
            // bytes, area(1, 3) starts at 0x1000 with size 0xC00. Gaps between blocks are not
            // counted.
            if (area.size == 0)
                area.start = row->start;
            area.size += row->size;
        }
    return area;
}

std::string PGMIO_INTERNAL_FLASH_CONSTANTS::get_flash_mapping_text() const
{
    std::string text;
    // The size is widened before the multiplication because 0x20000000 bytes or more exceed 32
    // bits when counted in bits. A size of 0x1000 bytes prints as 00008000.
    for (const BLOCK& row : blocks)
        text += fmt::format("b{} {:08X} {:08X};", row.block, row.start, std::uint64_t(row.size) * 8);
    return text;
}

// Copies the words only when another holder shares them. Call it again after this object has been
// copied: a reference obtained earlier would then write into words both holders share.
std::vector<std::uint32_t>& PGMIO_PCF_WORDS::edit()
{
    if (!m_words)
        m_words = std::make_shared<std::vector<std::uint32_t>>();
    else if (m_words.use_count() > 1)
        m_words = std::make_shared<std::vector<std::uint32_t>>(*m_words);
    return *m_words;
}

const std::array<std::size_t, 4>* PGMIO_PIN_TIMING::group_offsets(unsigned group)
{
    // The groups are not laid out in order: groups 3..12 run down the record from its end.
    static constexpr std::array<std::size_t, 4> k_groups[GROUP_COUNT - 1] = {
        {10, 12, 14, 16},    {18, 20, 22, 24},   {128, 130, 134, 136}, {120, 122, 124, 126},
        {112, 114, 116, 118}, {104, 106, 108, 110}, {96, 98, 100, 102},  {88, 90, 92, 94},
        {80, 82, 84, 86},    {72, 74, 76, 78},   {64, 66, 68, 70},     {56, 58, 60, 62},
        {46, 48, 52, 54},    {26, 28, 32, 34},   {36, 38, 42, 44},
    };
    // Group 0 has no row here, so the table is indexed by group - 1: group 3 uses the third row,
    // and its value c lies at byte 134, which is words[67].
    return group >= 1 && group < GROUP_COUNT ? &k_groups[group - 1] : nullptr;
}

namespace
{
// Visits the words of the rows with data that hold image bits: (row, word) in image order.
template <class VISIT>
void for_each_image_word(const std::vector<PGMIO_PCF_ROW>& rows, VISIT visit)
{
    for (std::size_t r = 0; r < rows.size(); ++r)
    {
        // A row without data uses up no image bits, so the image position of later rows depends on
        // which rows hold data.
        if (rows[r].expected.empty())
            continue;
        for (std::size_t w = 0; w < rows[r].mask_a.size() && w < rows[r].expected.size(); ++w)
            visit(r, w);
    }
}

// Visits the image bits of the rows with data: (row, word, bit) in image order.
template <class VISIT>
void for_each_image_bit(const std::vector<PGMIO_PCF_ROW>& rows, VISIT visit)
{
    for_each_image_word(rows, [&](std::size_t r, std::size_t w) {
        // Only masked bits take an image position: a mask of 0x5 uses two, for bits 0 and 2.
        for (unsigned b = 0; b < 32; ++b)
            if ((rows[r].mask_a[w] >> b) & 1u)
                visit(r, w, b);
    });
}
} // namespace

void PGMIO_PCF_INFO::load_rows(const std::uint8_t* bytes, std::uint64_t n_bits)
{
    for (PGMIO_PCF_FILE_INFO& entry : entries)
    {
        // Each entry starts again at image bit 0, so all of them load the same data.
        std::uint64_t p = 0;
        for_each_image_bit(entry.isp.rows, [&](std::size_t r, std::size_t w, unsigned b) {
            // Bits past the file's data stay erased.
            const bool value = p >= n_bits || ((bytes[p / 8] >> (p % 8)) & 1u);
            std::uint32_t& word = entry.isp.rows[r].expected.edit()[w];
            word = value ? (word | (1u << b)) : (word & ~(1u << b));
            ++p;
        });
    }
}

const PGMIO_PCF_BLOCK_WORDS& PGMIO_PCF_KRN1_TREE::words(std::size_t b) const
{
    static const PGMIO_PCF_BLOCK_WORDS s_none;
    return b < block_words.size() ? block_words[b] : s_none;
}

PGMIO_PCF_BLOCK_WORDS& PGMIO_PCF_KRN1_TREE::fill(std::size_t b)
{
    // The list grows to its full length on the first fill, so later fills do not move the blocks.
    // An index past the layout's blocks throws from at().
    if (block_words.size() < block_count())
        block_words.resize(block_count());
    return block_words.at(b);
}

void PGMIO_PCF_INFO::load_blocks(const std::uint8_t* bytes, std::uint64_t n_bits)
{
    const std::uint64_t n_bytes = n_bits / 8;
    for (PGMIO_PCF_FILE_INFO& entry : entries)
    {
        // Drops the words of an earlier file, so blocks the new data does not reach count as
        // having none. Words read from the device stay.
        for (PGMIO_PCF_BLOCK_WORDS& words : entry.krn1.block_words)
            words.file_words.clear();
        for (std::size_t b = 0; b < entry.krn1.block_count(); ++b)
        {
            const PGMIO_PCF_BLOCK& block = entry.krn1.layout->blocks[b];
            const std::uint64_t first_byte = std::uint64_t{block.start_address} * 2;
            if (first_byte >= n_bytes)
                continue;
            std::vector<std::uint32_t>& file_words = entry.krn1.fill(b).file_words;
            file_words.assign(block.word_count, 0xFFFF);
            // A word is taken only when both its bytes exist: with 5 bytes and a block at address
            // 0, words 0 and 1 are loaded and word 2 stays 0xFFFF.
            for (std::uint32_t w = 0; w < block.word_count && first_byte + 2 * w + 1 < n_bytes; ++w)
                file_words[w] = bytes[first_byte + 2 * w] | std::uint32_t{bytes[first_byte + 2 * w + 1]} << 8;
        }
    }
}

namespace
{
std::uint64_t krn1_word_count(const PGMIO_PCF_KRN1_LAYOUT& layout)
{
    // The image ends at the furthest block end, whatever the block order. Blocks of 0x100 words at
    // 0 and 0x80 words at 0x200 give 0x280 words, gap included.
    std::uint64_t n_words = 0;
    for (const PGMIO_PCF_BLOCK& block : layout.blocks)
        n_words = std::max<std::uint64_t>(n_words, std::uint64_t{block.start_address} + block.word_count);
    return n_words;
}

// A KRN1 image: every block's file words at its address, erased (0xFF) where a block has none.
MEM_BYTES krn1_image(const PGMIO_PCF_KRN1_TREE& tree)
{
    // Dereferences the layout, so callers first check that block_count() is not zero. A tree with
    // nothing filled gives an image of 0xFF throughout.
    MEM_BYTES image(krn1_word_count(*tree.layout) * 2, 0xFF);
    for (std::size_t b = 0; b < tree.block_words.size(); ++b)
    {
        const std::vector<std::uint32_t>& file_words = tree.block_words[b].file_words;
        for (std::size_t w = 0; w < file_words.size(); ++w)
        {
            const std::size_t at = (std::size_t{tree.layout->blocks[b].start_address} + w) * 2;
            image[at] = static_cast<std::uint8_t>(file_words[w]);
            image[at + 1] = static_cast<std::uint8_t>(file_words[w] >> 8);
        }
    }
    return image;
}
} // namespace

MEM_BYTES PGMIO_PCF_INFO::svf_update_tree(unsigned index, std::uint64_t& n_bits) const
{
    MEM_BYTES image;
    n_bits = 0;
    if (index >= entries.size())
        return image;
    if (entries[index].krn1.block_count() != 0)
    {
        image = krn1_image(entries[index].krn1);
        n_bits = std::uint64_t{image.size()} * 8;
        return image;
    }
    for_each_image_bit(entries[index].isp.rows, [&](std::size_t r, std::size_t w, unsigned b) {
        // n_bits is also the write position, and a new zero byte starts at every eighth bit: 11
        // bits give two bytes, the last with its upper five bits 0.
        if (n_bits % 8 == 0)
            image.push_back(0);
        if ((entries[index].isp.rows[r].expected[w] >> b) & 1u)
            image.back() = static_cast<std::uint8_t>(image.back() | (1u << (n_bits % 8)));
        ++n_bits;
    });
    return image;
}

std::uint64_t PGMIO_PCF_INFO::svf_tree_bits(unsigned index) const
{
    if (index >= entries.size())
        return 0;
    // Must choose between blocks and rows as svf_update_tree does, or the lengths would differ. A
    // block word counts 16 bits.
    if (entries[index].krn1.block_count() != 0)
        return krn1_word_count(*entries[index].krn1.layout) * 16;
    std::uint64_t n_bits = 0;
    const std::vector<PGMIO_PCF_ROW>& rows = entries[index].isp.rows;
    for_each_image_word(rows, [&](std::size_t r, std::size_t w) { n_bits += std::popcount(rows[r].mask_a[w]); });
    return n_bits;
}

bool PGMIO_INTERNAL_FLASH_CONSTANTS::get_block_info(unsigned block, unsigned* width, std::uint32_t* size) const
{
    // Either output pointer may be null, and neither output is written when the block is not
    // found.
    for (const BLOCK& row : blocks)
        if (row.block == block)
        {
            if (width)
                *width = row.width;
            if (size)
                *size = row.size;
            return true;
        }
    return false;
}

std::vector<PGMIO_CFI_CONSTANTS> PGMIO_PCF_FILE_INFO::get_cfi_constants_list() const
{
    if (!cfi_density_class)
        return {};
    // The shift turns bits into whole megabits: 0x10000000 bits ask for the 256 Mb flashes.
    // get_nand_parts derives its density the same way.
    return pgmdev_cfi_constants_list(static_cast<unsigned>(device_bit_count >> 20));
}

std::vector<DEV_NAND_PART> PGMIO_PCF_FILE_INFO::get_nand_parts() const
{
    if (!cfi_density_class)
        return {};
    return devdb_nand_parts(static_cast<unsigned>(device_bit_count >> 20));
}
