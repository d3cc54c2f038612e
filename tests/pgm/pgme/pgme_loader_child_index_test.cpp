// The index of an element's flash children that the CFI and NAND loaders select through: each
// request finds the child holding an address, or the first asking for an operation, as a walk over
// the children would, and the index follows changes of the children.
#include "pgm/pgme/pgme_loader_child_index.h"

#include "platform/proglib/proglib_chain_element.h"

#include <gtest/gtest.h>

#include <optional>

namespace
{
PGM_CHILD flash_child(uint32_t start, uint64_t bytes, unsigned mask, unsigned flash)
{
    PGM_CHILD child;
    child.start_address = start;
    child.bitstream_bits = bytes * 8;
    child.operation_mask = mask;
    child.flash_index = flash;
    return child;
}

// Flash 0: a program-and-verify child, a child asking for nothing, a verify child; flash 1: a
// program child. Then a long child on flash 2 with a short one inside it.
PGM_CHAIN_ELEMENT element_of_three_flashes()
{
    PGM_CHAIN_ELEMENT element;
    element.children() = {flash_child(0x000, 0x100, 0x3, 0), flash_child(0x200, 0x100, 0x0, 0),
                          flash_child(0x400, 0x100, 0x2, 0), flash_child(0x000, 0x100, 0x1, 1),
                          flash_child(0x000, 0x1000, 0x2, 2), flash_child(0x100, 0x100, 0x1, 2)};
    return element;
}

struct SELECT_CASE
{
    unsigned flash;
    int address;
    unsigned op_mask;
    std::optional<unsigned> child;
    unsigned masked;   // children with a mask looked at
};
} // namespace

TEST(PgmeLoaderChildIndex, SelectsTheChildAWalkWouldFind)
{
    const PGM_CHAIN_ELEMENT element = element_of_three_flashes();
    PGME_LOADER_CHILD_INDEX index;
    index.build(element);
    EXPECT_TRUE(index.describes(element));
    EXPECT_EQ(index.flash_children(), 6u);
    EXPECT_TRUE(index.multiple_flash());
    EXPECT_EQ(index.last_flash(), 2u);
    const SELECT_CASE cases[] = {
        {0, -1, 0x1, 0u, 1},          // the first asking for the operation
        {0, -1, 0x2, 0u, 1},
        {0, -1, 0x8, std::nullopt, 2},
        {0, 0x0FF, 0x2, 0u, 1},       // the last byte of a child
        {0, 0x100, 0x3, std::nullopt, 2},
        {0, 0x250, 0x3, std::nullopt, 2},   // a child without a mask takes no part
        {0, 0x450, 0x2, 2u, 2},
        {0, 0x450, 0x1, std::nullopt, 2},
        {1, 0x010, 0x1, 3u, 1},       // flash 1 numbers its child after flash 0's three
        {1, 0x200, 0x1, std::nullopt, 1},
        {2, 0x800, 0x2, 4u, 1},       // inside the long child, past the short one's start
        {2, 0x150, 0x1, 5u, 2},
        {2, 0x150, 0x3, 4u, 1},       // both hold it: the first of them
        {3, 0x000, 0x1, std::nullopt, 0},
    };
    for (const SELECT_CASE& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "flash " << c.flash << " address " << c.address << " mask " << c.op_mask);
        unsigned masked = 99;
        EXPECT_EQ(index.select(c.flash, c.address, c.op_mask, &masked), c.child);
        EXPECT_EQ(masked, c.masked);
    }
    // The nearest start above an address, within the length, of a child asking for the operation.
    EXPECT_EQ(index.next_data_offset(0, 0x100, 0x400, 0x2), 0x300u);
    EXPECT_EQ(index.next_data_offset(0, 0x100, 0x300, 0x2), 0u);
    EXPECT_EQ(index.next_data_offset(0, 0x100, 0x400, 0x1), 0u);
    EXPECT_EQ(index.next_data_offset(2, 0x080, 0x100, 0x1), 0x80u);
}

TEST(PgmeLoaderChildIndex, FollowsChangesOfTheChildren)
{
    PGM_CHAIN_ELEMENT element = element_of_three_flashes();
    PGME_LOADER_CHILD_INDEX index;
    index.build(element);
    unsigned masked = 0;
    EXPECT_EQ(index.select(0, 0x250, 0x1, &masked), std::nullopt);

    element.set_child_operation_mask(0x1, 1);
    EXPECT_FALSE(index.describes(element));
    index.build(element);
    EXPECT_EQ(index.select(0, 0x250, 0x1, &masked), 1u);

    // Taking the children to change them counts as a change, as does a copy of the element.
    element.children()[1].start_address = 0x600;
    EXPECT_FALSE(index.describes(element));
    index.build(element);
    EXPECT_EQ(index.select(0, 0x650, 0x1, &masked), 1u);
    const PGM_CHAIN_ELEMENT copy = element;
    EXPECT_FALSE(index.describes(copy));
}
