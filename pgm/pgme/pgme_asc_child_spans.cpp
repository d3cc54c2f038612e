/*
 * Turns one chain element's flash children into sorted byte ranges and answers address queries by
 * binary search. A query goes through a merged list kept per operation mask and per whether the
 * element's own mask asks, made at its first use. build() empties these lists, so it has to run
 * again once describes() turns false.
 */
#include "pgm/pgme/pgme_asc_child_spans.h"

#include "platform/proglib/proglib_chain_element.h"

#include <algorithm>

bool PGME_ASC_CHILD_SPANS::describes(const PGM_CHAIN_ELEMENT& element) const
{
    return m_element == &element && m_version == element.children_version();
}

void PGME_ASC_CHILD_SPANS::build(const PGM_CHAIN_ELEMENT& element)
{
    m_element = &element;
    m_version = element.children_version();
    m_children.clear();
    m_taking_part.clear();
    unsigned flash = 0;
    for (const PGM_CHILD& child : element.children())
    {
        if (child.kind != PGM_POF_BLOCK_FLASH)
            continue;
        ++flash;
        // Rounds up to whole bytes, so 9 bits take 2. A child without bits still counts as a flash
        // child but gets no range.
        const std::uint64_t bytes = (child.bitstream_bits + 7) / 8;
        if (bytes != 0)
            m_children.push_back({child.start_address, child.start_address + bytes, child.operation_mask});
    }
    // Merging compares each child with the last run only, which needs ascending starts.
    std::stable_sort(m_children.begin(), m_children.end(),
                     [](const SPAN& a, const SPAN& b) { return a.start < b.start; });
    m_flash_children = flash;
}

const std::vector<PGME_ASC_CHILD_SPANS::SPAN>& PGME_ASC_CHILD_SPANS::taking_part(unsigned op_mask, unsigned own)
{
    // The element's own mask speaks for all the data it holds: every child takes part when it asks.
    const bool by_element = (op_mask & own) != 0;
    for (const TAKING_PART& made : m_taking_part)
        if (made.op_mask == op_mask && made.by_element == by_element)
            return made.merged;
    // Adding a list can move the others, so a returned reference holds only until another list is
    // added or build() runs.
    TAKING_PART& made = m_taking_part.emplace_back(TAKING_PART{op_mask, by_element, {}});
    for (const SPAN& child : m_children)
    {
        if (!by_element && (child.mask & op_mask) == 0)
            continue;
        // Ends are exclusive, so touching ranges join too: 0..0x100 and 0x100..0x200 become
        // 0..0x200.
        if (!made.merged.empty() && child.start <= made.merged.back().end)
            made.merged.back().end = std::max(made.merged.back().end, child.end);
        else
            made.merged.push_back(child);
    }
    return made.merged;
}

std::vector<PGME_ASC_CHILD_SPANS::SPAN>::const_iterator
PGME_ASC_CHILD_SPANS::first_ending_after(const std::vector<SPAN>& spans, std::uint64_t at)
{
    // Merged runs don't overlap, so their ends ascend as well and can be searched.
    return std::upper_bound(spans.begin(), spans.end(), at,
                            [](std::uint64_t a, const SPAN& span) { return a < span.end; });
}

bool PGME_ASC_CHILD_SPANS::covers(std::uint32_t address, std::uint64_t granule, unsigned op_mask, unsigned own)
{
    const std::vector<SPAN>& spans = taking_part(op_mask, own);
    if (address == 0xFFFFFFFF)
        return !spans.empty();
    const auto span = first_ending_after(spans, address);
    return span != spans.end() && span->start < std::uint64_t(address) + granule;
}
