#include "pgm/pgme/pgme_asc_child_spans.h"

#include "platform/proglib/proglib_chain_element.h"

#include <algorithm>
#include <bit>

bool PGME_ASC_CHILD_SPANS::describes(const PGM_CHAIN_ELEMENT& element) const
{
    return m_element == &element && m_version == element.children_version();
}

void PGME_ASC_CHILD_SPANS::build(const PGM_CHAIN_ELEMENT& element)
{
    m_element = &element;
    m_version = element.children_version();
    m_children.clear();
    m_first_with_bit.fill(NO_CHILD);
    m_taking_part.clear();
    for (const PGM_CHILD& child : element.children())
    {
        if (child.kind != PGM_POF_BLOCK_FLASH)
            continue;
        const auto number = unsigned(m_children.size());
        for (unsigned bits = child.operation_mask; bits != 0; bits &= bits - 1)
            m_first_with_bit[unsigned(std::countr_zero(bits))] =
                std::min(m_first_with_bit[unsigned(std::countr_zero(bits))], number);
        m_children.push_back({child.start_address, child.start_address + (child.bitstream_bits + 7) / 8});
    }
}

unsigned PGME_ASC_CHILD_SPANS::first_taking_part(unsigned op_mask, unsigned own) const
{
    if ((op_mask & own) != 0)
        return 0;
    unsigned first = flash_children();
    for (unsigned bits = op_mask; bits != 0; bits &= bits - 1)
        first = std::min(first, m_first_with_bit[unsigned(std::countr_zero(bits))]);
    return first;
}

const PGME_ASC_CHILD_SPANS::TAKING_PART& PGME_ASC_CHILD_SPANS::taking_part(unsigned first)
{
    for (const TAKING_PART& made : m_taking_part)
        if (made.first == first)
            return made;
    TAKING_PART& made = m_taking_part.emplace_back();
    made.first = first;
    made.by_start.assign(m_children.begin() + first, m_children.end());
    std::stable_sort(made.by_start.begin(), made.by_start.end(),
                     [](const SPAN& a, const SPAN& b) { return a.start < b.start; });
    std::uint64_t reach = 0;
    for (const SPAN& span : made.by_start)
        made.reach.push_back(reach = std::max(reach, span.end));
    return made;
}

bool PGME_ASC_CHILD_SPANS::covers(std::uint32_t address, std::uint64_t granule, unsigned op_mask, unsigned own)
{
    const unsigned first = first_taking_part(op_mask, own);
    if (first >= flash_children())
        return false;
    if (address == 0xFFFFFFFF)
        return true;
    const TAKING_PART& spans = taking_part(first);
    const std::uint64_t at = address;
    // A child that starts at or below the address and reaches past it, or one that starts in the
    // granule.
    const auto above = std::upper_bound(spans.by_start.begin(), spans.by_start.end(), at,
                                        [](std::uint64_t a, const SPAN& span) { return a < span.start; });
    const auto below = std::size_t(above - spans.by_start.begin());
    if (below > 0 && spans.reach[below - 1] > at)
        return true;
    const auto from = std::lower_bound(spans.by_start.begin(), above, at,
                                       [](const SPAN& span, std::uint64_t a) { return span.start < a; });
    return from != spans.by_start.end() && from->start < at + granule;
}
