/*
 * Sorts the children of one chain element into tables for each flash, so that a query need not
 * scan them all. build() copies what it needs into m_flashes: running counts, the first child for
 * each mask bit, and byte spans ordered by start. select() and next_data_offset() read only those
 * tables and never look at the element again. A caller must therefore check describes() first and
 * call build() when it returns false.
 */
#include "pgm/pgme/pgme_loader_child_index.h"

#include "platform/proglib/proglib_chain_element.h"

#include <algorithm>
#include <bit>

bool PGME_LOADER_CHILD_INDEX::describes(const PGM_CHAIN_ELEMENT& element) const
{
    // Compares the address and the version without following m_element, which starts as null, so
    // an index not yet built describes no element.
    return m_element == &element && m_version == element.children_version();
}

void PGME_LOADER_CHILD_INDEX::build(const PGM_CHAIN_ELEMENT& element)
{
    m_element = &element;
    m_version = element.children_version();
    const std::vector<PGM_CHILD>& children = element.children();
    std::vector<const PGM_CHILD*> flash_children;
    unsigned flashes = 1;
    for (const PGM_CHILD& child : children)
    {
        if (child.kind == PGM_POF_BLOCK_FLASH)
            flash_children.push_back(&child);
        // Starting from 1 leaves one entry even without children; flash indexes 0 and 2 give three
        // entries, the middle one empty.
        flashes = std::max(flashes, child.flash_index + 1);
    }
    m_flash_children = unsigned(flash_children.size());
    m_multiple_flash = flashes > 1;
    m_last_flash = m_flash_children != 0 ? children[m_flash_children - 1].flash_index : 0;

    // The element numbers a flash's children from the count of those of the flashes before it.
    std::vector<unsigned> per_flash(flashes, 0);
    for (const PGM_CHILD& child : children)
        ++per_flash[child.flash_index];
    m_flashes.assign(flashes, FLASH());
    unsigned first = 0;
    for (unsigned f = 0; f < flashes; ++f)
    {
        FLASH& flash = m_flashes[f];
        flash.first = first;
        flash.first_with_bit.fill(NO_CHILD);
        // With first 2, three children in this flash and 4 flash children in all, end is 4 and
        // only numbers 2 and 3 are indexed.
        const unsigned end = std::min(first + per_flash[f], m_flash_children);
        unsigned masked = 0;
        for (unsigned c = first; c < end; ++c)
        {
            const unsigned mask = children[c].operation_mask;
            masked += mask != 0;
            // Pushed before the zero-mask skip, so that masked keeps one entry per child number
            // and select() can read it at found - first.
            flash.masked.push_back(masked);
            if (mask == 0)
                continue;
            flash.any_mask |= mask;
            for (unsigned bit = 0; bit < 32; ++bit)
                if ((mask >> bit & 1) != 0 && flash.first_with_bit[bit] == NO_CHILD)
                    flash.first_with_bit[bit] = c;
            const uint64_t start = flash_children[c]->start_address;
            // The bit count rounds up to whole bytes: 9 bits take 2. A child of 0 bits gets an
            // empty span, which holds no address.
            flash.by_start.push_back({start, start + (flash_children[c]->bitstream_bits + 7) / 8, c, mask});
        }
        first += per_flash[f];
    }
    // Unlike by_start, data groups each flash child by its own flash_index and mask; the child
    // number stays 0 because next_data_offset() does not read it.
    for (const PGM_CHILD* child : flash_children)
        if (child->operation_mask != 0)
            m_flashes[child->flash_index].data.push_back({child->start_address,
                                                          child->start_address + (child->bitstream_bits + 7) / 8,
                                                          0, child->operation_mask});
    const auto by_start = [](const SPAN& a, const SPAN& b) { return a.start < b.start; };
    for (FLASH& flash : m_flashes)
    {
        std::stable_sort(flash.by_start.begin(), flash.by_start.end(), by_start);
        std::stable_sort(flash.data.begin(), flash.data.end(), by_start);
        uint64_t reach = 0;
        // Needs the sorted order. Spans 0..100 and 10..20 give reach 100, 100, so a search for 50
        // goes on past the second span and finds the first.
        for (const SPAN& span : flash.by_start)
            flash.reach.push_back(reach = std::max(reach, span.end));
    }
}

std::optional<unsigned> PGME_LOADER_CHILD_INDEX::select(unsigned flash_index, int address, unsigned op_mask,
                                                        unsigned* masked) const
{
    *masked = 0;
    if (flash_index >= m_flashes.size())
        return std::nullopt;
    const FLASH& flash = m_flashes[flash_index];
    unsigned found = NO_CHILD;
    if (address == -1)
    {
        // Each round clears the lowest set bit. If bit 1 first occurs in child 4 and bit 2 in
        // child 2, a mask of 6 selects child 2.
        for (unsigned bits = op_mask & flash.any_mask; bits != 0; bits &= bits - 1)
            found = std::min(found, flash.first_with_bit[unsigned(std::countr_zero(bits))]);
    }
    else
    {
        // The spans that start at or below the address, back while one of them may still reach it.
        const uint64_t a = uint32_t(address);
        auto i = std::size_t(std::upper_bound(flash.by_start.begin(), flash.by_start.end(), a,
                                              [](uint64_t at, const SPAN& span) { return at < span.start; }) -
                             flash.by_start.begin());
        while (i-- > 0 && flash.reach[i] > a)
        {
            const SPAN& span = flash.by_start[i];
            if (a < span.end && (span.mask & op_mask) != 0)
                found = std::min(found, span.child);
        }
    }
    if (found == NO_CHILD)
    {
        *masked = flash.masked.empty() ? 0 : flash.masked.back();
        return std::nullopt;
    }
    *masked = flash.masked[found - flash.first];
    return found;
}

uint32_t PGME_LOADER_CHILD_INDEX::next_data_offset(unsigned flash_index, uint32_t address, uint32_t length,
                                                   unsigned op_mask) const
{
    if (flash_index >= m_flashes.size())
        return 0;
    const std::vector<SPAN>& data = m_flashes[flash_index].data;
    const uint64_t end = uint64_t(address) + length;
    // upper_bound passes over a span starting at the address itself, so a found distance is above
    // 0. From 0x100 with length 0x100, a start at 0x180 gives 0x80 and one at 0x200 is outside.
    for (auto span = std::upper_bound(data.begin(), data.end(), uint64_t(address),
                                      [](uint64_t at, const SPAN& s) { return at < s.start; });
         span != data.end() && span->start < end; ++span)
        if ((span->mask & op_mask) != 0)
            return uint32_t(span->start - address);
    return 0;
}
