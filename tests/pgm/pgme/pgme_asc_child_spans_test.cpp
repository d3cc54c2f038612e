// The index of an element's flash children that the active-serial algorithm selects addresses
// through: a child takes part when its own mask asks for the operation, or, when no flash child asks
// for anything, when the element does; it covers the granules that hold one of its bytes, and hands
// out exactly the bytes it holds. A child of another kind never takes part.
#include "pgm/pgme/pgme_asc_child_spans.h"

#include "platform/proglib/proglib_chain_element.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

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
// flash child asking for nothing after the verify child, an empty program child, a program child
// listed before the children it lies above.
PGM_CHAIN_ELEMENT element_of_mixed_kinds()
{
    PGM_CHAIN_ELEMENT element;
    element.children() = {child_at(0x0000, 0x100, 0),
                          child_at(0x0400, 0x100, VERIFY),
                          child_at(0x0800, 0x100, PROGRAM | VERIFY, PGM_POF_BLOCK_UFM),
                          child_at(0x1000, 0x10, 0),
                          child_at(0x2000, 0, PROGRAM),
                          child_at(0x3000, 0x80, PROGRAM)};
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

using PARTS = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

PARTS parts_of(PGME_ASC_CHILD_SPANS& spans, std::uint64_t from, std::uint64_t n, unsigned op_mask, unsigned own)
{
    PARTS parts;
    spans.each_part(from, n, op_mask, own,
                    [&](std::uint64_t start, std::uint64_t count) { parts.emplace_back(start, count); });
    return parts;
}
} // namespace

TEST(PgmeAscChildSpans, CoversWhatTheChildrenTakingPartHold)
{
    PGM_CHAIN_ELEMENT element = element_of_mixed_kinds();
    PGME_ASC_CHILD_SPANS spans;
    spans.build(element);
    EXPECT_TRUE(spans.describes(element));
    EXPECT_EQ(spans.flash_children(), 5u);
    const COVER_CASE cases[] = {
        {"a child asking for nothing", 0x0050, 256, VERIFY, 0, false},
        {"the same child when the element asks, which speaks for every child", 0x0050, 256, VERIFY, VERIFY, true},
        {"inside the verify child", 0x0450, 256, VERIFY, 0, true},
        {"the verify child's last byte", 0x04FF, 256, VERIFY, 0, true},
        {"past the verify child", 0x0500, 256, VERIFY, 0, false},
        {"only the user-flash child holds it", 0x0850, 256, VERIFY, 0, false},
        {"a child after the verify child takes no part in verify", 0x1005, 256, VERIFY, 0, false},
        {"an empty child holds no byte", 0x2000, 256, PROGRAM, 0, false},
        {"a granule that reaches the program child listed last", 0x2F80, 256, PROGRAM, 0, true},
        {"a granule that ends at a child's start", 0x03FF, 1, VERIFY, 0, false},
        {"a granule that takes a child's first byte", 0x03FF, 2, VERIFY, 0, true},
        {"an erase no child asks for", 0x0000, 0x10000, ERASE, 0, false},
        {"an erase only the element asks for", 0x0000, 0x10000, ERASE, ERASE, true},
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

TEST(PgmeAscChildSpans, TheElementsMaskSpeaksForEveryFlashChild)
{
    PGM_CHAIN_ELEMENT element;
    element.children() = {child_at(0x0000, 0x100, 0), child_at(0x10000, 0x20, 0),
                          child_at(0x0800, 0x100, 0, PGM_POF_BLOCK_UFM)};
    PGME_ASC_CHILD_SPANS spans;
    spans.build(element);
    EXPECT_TRUE(spans.covers(0x10000, 0x10000, ERASE, ERASE | PROGRAM));
    EXPECT_FALSE(spans.covers(0x10000, 0x10000, ERASE, PROGRAM));
    EXPECT_EQ(parts_of(spans, 0, 0x20000, PROGRAM, PROGRAM), (PARTS{{0x0000, 0x100}, {0x10000, 0x20}}));
}

// The bytes handed out are those of the children taking part, cut to the range asked, blocks that
// touch merged into one part.
TEST(PgmeAscChildSpans, HandsOutTheBytesOfTheChildrenTakingPartWithinTheRange)
{
    PGM_CHAIN_ELEMENT element;
    element.children() = {child_at(0x0180, 0x100, PROGRAM), child_at(0x0000, 0x40, PROGRAM),
                          child_at(0x0040, 0x20, PROGRAM), child_at(0x0100, 0x10, VERIFY)};
    PGME_ASC_CHILD_SPANS spans;
    spans.build(element);
    EXPECT_EQ(parts_of(spans, 0, 0x100, PROGRAM, 0), (PARTS{{0x0000, 0x60}}));
    EXPECT_EQ(parts_of(spans, 0x50, 0x200, PROGRAM, 0), (PARTS{{0x0050, 0x10}, {0x0180, 0xD0}}));
    EXPECT_EQ(parts_of(spans, 0x60, 0x120, PROGRAM, 0), PARTS{});
    EXPECT_EQ(parts_of(spans, 0, 0x400, VERIFY, 0), (PARTS{{0x0100, 0x10}}));
    EXPECT_EQ(parts_of(spans, 0, 0x400, VERIFY, PROGRAM | VERIFY), (PARTS{{0x0000, 0x60}, {0x0100, 0x10}, {0x0180, 0x100}}));
}
