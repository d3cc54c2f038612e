// PGME_ASC_CHILD_SPANS: where the flash children of one chain element lie, indexed once for the
// selections the active-serial algorithm makes by address (one for each page, read chunk and
// sector), so that a selection costs the same however many children the element has. A child takes
// part in an operation when its own mask or the element's asks for it: the element's mask speaks
// for all the data it holds. A child asks for nothing on behalf of another. An index
// describes the children as they were when it was made; the element's children version tells when
// they changed.
#pragma once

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
    unsigned flash_children() const { return m_flash_children; }

    // Whether a flash child taking part in op_mask (own: the element's own mask) holds a byte of the
    // granule of bytes from `address`; for address 0xFFFFFFFF, whether any takes part.
    bool covers(std::uint32_t address, std::uint64_t granule, unsigned op_mask, unsigned own);

    // The bytes from `from`, n of them, that the flash children taking part in op_mask hold: each
    // run of them as (first byte, count), in address order.
    template <typename EACH>
    void each_part(std::uint64_t from, std::uint64_t n, unsigned op_mask, unsigned own, EACH each)
    {
        const std::vector<SPAN>& spans = taking_part(op_mask, own);
        for (auto span = first_ending_after(spans, from); span != spans.end() && span->start < from + n; ++span)
        {
            const std::uint64_t start = span->start > from ? span->start : from;
            const std::uint64_t end = span->end < from + n ? span->end : from + n;
            each(start, end - start);
        }
    }

private:
    struct SPAN
    {
        std::uint64_t start;
        std::uint64_t end;
        unsigned mask;   // the child's own operation mask
    };
    // The bytes of the children taking part in one operation mask: by start, overlaps merged.
    struct TAKING_PART
    {
        unsigned op_mask;
        bool by_element;   // the element's own mask asks: it speaks for them all
        std::vector<SPAN> merged;
    };

    // Made when first asked for: a run asks with a few masks only.
    const std::vector<SPAN>& taking_part(unsigned op_mask, unsigned own);
    static std::vector<SPAN>::const_iterator first_ending_after(const std::vector<SPAN>& spans, std::uint64_t at);

    const PGM_CHAIN_ELEMENT* m_element = nullptr;
    std::uint64_t m_version = 0;
    unsigned m_flash_children = 0;
    std::vector<SPAN> m_children;   // the flash children that hold bytes, by start
    std::vector<TAKING_PART> m_taking_part;
};
