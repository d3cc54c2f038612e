// PGME_ASC_CHILD_SPANS: where the flash children of one chain element lie, indexed once for the
// selections the active-serial algorithm makes by address (one for each page, read chunk and
// sector), so that a selection costs the same however many children the element has. A child takes
// part in an operation once the element, the child or a flash child before it asks for it. An index
// describes the children as they were when it was made; the element's children version tells when
// they changed.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

class PGM_CHAIN_ELEMENT;

class PGME_ASC_CHILD_SPANS
{
public:
    // Whether the index describes the element's children as they are now.
    bool describes(const PGM_CHAIN_ELEMENT& element) const;
    void build(const PGM_CHAIN_ELEMENT& element);

    // The children of the flash kind.
    unsigned flash_children() const { return unsigned(m_children.size()); }

    // Whether a flash child taking part in op_mask (own: the element's own mask) holds the byte at
    // `address` or starts in the granule of bytes from it; for address 0xFFFFFFFF, whether any does.
    bool covers(std::uint32_t address, std::uint64_t granule, unsigned op_mask, unsigned own);

private:
    struct SPAN
    {
        std::uint64_t start;
        std::uint64_t end;
    };
    // The flash children from one of them on, by start, with the furthest end among the first i.
    struct TAKING_PART
    {
        unsigned first;
        std::vector<SPAN> by_start;
        std::vector<std::uint64_t> reach;
    };
    static constexpr unsigned NO_CHILD = ~0u;

    // The first flash child taking part in op_mask; flash_children() when none does.
    unsigned first_taking_part(unsigned op_mask, unsigned own) const;
    // Made when first asked for: a run asks with a few masks only.
    const TAKING_PART& taking_part(unsigned first);

    const PGM_CHAIN_ELEMENT* m_element = nullptr;
    std::uint64_t m_version = 0;
    std::vector<SPAN> m_children;                // the flash children in their order
    std::array<unsigned, 32> m_first_with_bit{}; // the first flash child whose mask has each bit
    std::vector<TAKING_PART> m_taking_part;
};
