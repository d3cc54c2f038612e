// The index of an element's flash children that the active-serial algorithm selects addresses
// through: a child takes part once the element, it or a flash child before it asks for the
// operation, and covers the bytes it holds and a granule that reaches its start; a child of another
// kind neither takes part nor moves the numbering of the flash children after it.
#include "pgm/pgme/pgme_asc_child_spans.h"

#include "platform/proglib/proglib_chain_element.h"

#include <gtest/gtest.h>

namespace
{
PGM_CHILD child_at(std::uint32_t start, std::uint64_t bytes, unsigned mask, PGM_POF_BLOCK kind = PGM_POF_BLOCK_FLASH)
{
    PGM_CHILD child;
    child.kind = kind;
    child.start_address = start;
    child.bitstream_bits = bytes * 8;
    child.operation_mask = mask;
    return child;
}

constexpr unsigned PROGRAM = 0x1, VERIFY = 0x2, EXAMINE = 0x8, ERASE = 0x80;

// A flash child asking for nothing, a verify child, a user-flash child asking for everything, a
// flash child asking for nothing after the verify child, an empty program child.
PGM_CHAIN_ELEMENT element_of_mixed_kinds()
{
    PGM_CHAIN_ELEMENT element;
    element.children() = {child_at(0x0000, 0x100, 0), child_at(0x0400, 0x100, VERIFY),
                          child_at(0x0800, 0x100, PROGRAM | VERIFY, PGM_POF_BLOCK_UFM), child_at(0x1000, 0x10, 0),
                          child_at(0x2000, 0, PROGRAM)};
    return element;
}

struct COVER_CASE
{
    const char* what;
    std::uint32_t address;
    std::uint64_t granule;
    unsigned op_mask;
    unsigned own;
    bool covered;
};
} // namespace

TEST(PgmeAscChildSpans, CoversWhatTheChildrenTakingPartHold)
{
    PGM_CHAIN_ELEMENT element = element_of_mixed_kinds();
    PGME_ASC_CHILD_SPANS spans;
    spans.build(element);
    EXPECT_TRUE(spans.describes(element));
    EXPECT_EQ(spans.flash_children(), 4u);
    const COVER_CASE cases[] = {
        {"a child asking for nothing before any that asks", 0x0050, 256, VERIFY, 0, false},
        {"the same child when the element asks", 0x0050, 256, VERIFY, VERIFY, true},
        {"inside the verify child", 0x0450, 256, VERIFY, 0, true},
        {"the verify child's last byte", 0x04FF, 256, VERIFY, 0, true},
        {"past the verify child", 0x0500, 256, VERIFY, 0, false},
        {"only the user-flash child holds it", 0x0850, 256, VERIFY, 0, false},
        {"a child after the verify child takes part in verify", 0x1005, 256, VERIFY, 0, true},
        {"but not in program, asked for only after it", 0x1005, 256, PROGRAM, 0, false},
        {"a granule that reaches the empty child's start", 0x1F80, 256, PROGRAM, 0, true},
        {"the empty child's start", 0x2000, 256, PROGRAM, 0, true},
        {"past the empty child", 0x2001, 256, PROGRAM, 0, false},
        {"a granule that ends at a child's start", 0x03FF, 1, VERIFY, 0, false},
        {"a granule that takes a child's first byte", 0x03FF, 2, VERIFY, 0, true},
        {"an erase no child asks for", 0x0000, 0x10000, ERASE, 0, false},
        {"an erase the element asks for", 0x0000, 0x10000, ERASE, ERASE, true},
        {"every address, an operation some child asks for", 0xFFFFFFFF, 256, VERIFY, 0, true},
        {"every address, an operation none asks for", 0xFFFFFFFF, 256, EXAMINE, 0, false},
    };
    for (const COVER_CASE& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(spans.covers(c.address, c.granule, c.op_mask, c.own), c.covered);
    }

    // A change of the children is seen: the index is made again from them.
    element.set_child_operation_mask(PROGRAM, 0);
    EXPECT_FALSE(spans.describes(element));
    spans.build(element);
    EXPECT_TRUE(spans.covers(0x0050, 256, PROGRAM, 0));
}
