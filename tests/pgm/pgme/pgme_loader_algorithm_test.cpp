// The loaders' check before an erase: a block the run erases must hold no byte of a flash block the
// run keeps. The answer (the lowest such erase block, and the kept child whose bytes it holds, the
// first listed where several meet it there) is held to the plain comparison of every kept child with
// every erased one, over shapes of children and every choice of which of them are erased.
#include "pgm/pgme/pgme_loader_algorithm.h"

#include "platform/proglib/proglib_chain_element.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace
{
constexpr unsigned ERASE_CHECK_PROGRAM = 0x1, ERASE_CHECK_VERIFY = 0x2, ERASE_CHECK_ERASE = 0x80;
constexpr unsigned ERASE_CHECK_ERASING = ERASE_CHECK_PROGRAM | ERASE_CHECK_ERASE;

struct ERASE_CHECK_CHILD
{
    std::uint32_t start;
    std::uint64_t bytes;
    unsigned flash = 0;
    PGM_POF_BLOCK kind = PGM_POF_BLOCK_FLASH;
};

// The children, those whose bit is set in `erased` asking for a program (so erased), the others
// for a verify.
PGM_CHAIN_ELEMENT erase_check_element(const std::vector<ERASE_CHECK_CHILD>& children, unsigned erased)
{
    PGM_CHAIN_ELEMENT element;
    for (std::size_t c = 0; c < children.size(); ++c)
    {
        PGM_CHILD child;
        child.kind = children[c].kind;
        child.start_address = children[c].start;
        child.bitstream_bits = children[c].bytes * 8;
        child.flash_index = children[c].flash;
        child.operation_mask = (erased >> c & 1) != 0 ? ERASE_CHECK_PROGRAM : ERASE_CHECK_VERIFY;
        element.children().push_back(child);
    }
    return element;
}

// The plain answer: every kept child of flash 0 against every erased one.
std::optional<PGME_SHARED_ERASE_BLOCK> pairwise_shared_block(const PGM_CHAIN_ELEMENT& element,
                                                             const PGME_ERASE_BLOCK_OF& block_of)
{
    struct RUN
    {
        unsigned child;
        bool erased;
        std::uint64_t first, end;
    };
    std::vector<RUN> runs;
    const std::vector<PGM_CHILD>& children = element.children();
    for (unsigned c = 0; c < children.size(); ++c)
    {
        const PGM_CHILD& child = children[c];
        if (child.kind != PGM_POF_BLOCK_FLASH || child.flash_index != 0 || child.bitstream_bits == 0)
            continue;
        const std::uint64_t last = child.start_address + (child.bitstream_bits + 7) / 8 - 1;
        runs.push_back({c, (child.operation_mask & ERASE_CHECK_ERASING) != 0, block_of(child.start_address).first,
                        block_of(last).second});
    }
    std::optional<PGME_SHARED_ERASE_BLOCK> lowest;
    for (const RUN& kept : runs)
        for (const RUN& erased : runs)
        {
            if (kept.erased || !erased.erased || kept.first >= erased.end || erased.first >= kept.end)
                continue;
            const std::uint64_t block = std::max(kept.first, erased.first);
            if (!lowest || block < lowest->block_start)
                lowest = PGME_SHARED_ERASE_BLOCK{block, kept.child};
        }
    return lowest;
}

// Eight boot blocks of 8 KiB, then blocks of 64 KiB.
std::pair<std::uint64_t, std::uint64_t> boot_blocks(std::uint64_t address)
{
    constexpr std::uint64_t BOOT = 0x2000, BOOT_END = 8 * BOOT, MAIN = 0x10000;
    if (address < BOOT_END)
        return {address / BOOT * BOOT, address / BOOT * BOOT + BOOT};
    const std::uint64_t start = BOOT_END + (address - BOOT_END) / MAIN * MAIN;
    return {start, start + MAIN};
}

struct ERASE_BLOCK_LAYOUT
{
    const char* name;
    PGME_ERASE_BLOCK_OF block_of;
};
std::vector<ERASE_BLOCK_LAYOUT> erase_block_layouts()
{
    return {{"4 KiB blocks", pgme_uniform_erase_blocks(0x1000)},
            {"boot blocks", &boot_blocks},
            {"the whole flash", [](std::uint64_t) { return std::make_pair(std::uint64_t(0), ~std::uint64_t(0)); }}};
}

void expect_the_pairwise_answer(const PGM_CHAIN_ELEMENT& element, const ERASE_BLOCK_LAYOUT& layout)
{
    const std::optional<PGME_SHARED_ERASE_BLOCK> found =
        pgme_find_shared_erase_block(element, 0, ERASE_CHECK_ERASING, layout.block_of);
    const std::optional<PGME_SHARED_ERASE_BLOCK> expected = pairwise_shared_block(element, layout.block_of);
    ASSERT_EQ(found.has_value(), expected.has_value()) << layout.name;
    if (expected)
    {
        EXPECT_EQ(found->block_start, expected->block_start) << layout.name;
        EXPECT_EQ(found->child, expected->child) << layout.name;
    }
}
} // namespace

TEST(PgmeLoaderEraseCheck, FindsWhatComparingEveryPairFindsForEveryChoiceOfErasedChildren)
{
    struct SHAPE
    {
        const char* name;
        std::vector<ERASE_CHECK_CHILD> children;
    };
    const SHAPE shapes[] = {
        {"no children", {}},
        {"one block", {{0x1800, 0x100}}},
        {"blocks inside one sector", {{0x0000, 0x40}, {0x0400, 0x40}, {0x0C00, 0x400}}},
        {"blocks sharing a sector at either end",
         {{0x0000, 0x1800}, {0x1800, 0x1000}, {0x2C00, 0x800}, {0x3400, 0x10}}},
        {"unaligned starts", {{0x0123, 0x10}, {0x0FFF, 1}, {0x1001, 0x2FFF}, {0x4FFF, 2}, {0x6000, 0x1000}}},
        {"a long block with short ones inside and beside it, listed from the top down",
         {{0x30000, 0x100}, {0x12000, 0x200}, {0x4000, 0x20000}, {0x2000, 0x2001}, {0x0000, 0x10}}},
        {"blocks that start in one sector, listed from the top down",
         {{0x5800, 0x10}, {0x5400, 0x10}, {0x5000, 0x10}, {0x4FF0, 0x20}}},
        // Only flash 0's blocks with bytes take part: a block of another flash, of the device's own
        // flash or without bytes shares no erase block with flash 0's.
        {"blocks of other flashes, kinds and no bytes among them",
         {{0x0000, 0x100}, {0x0200, 0x100, 1}, {0x0400, 0x100, 0, PGM_POF_BLOCK_UFM}, {0x0600, 0}, {0x8000, 0x100}}},
    };
    for (const SHAPE& shape : shapes)
        for (unsigned erased = 0; erased < 1u << shape.children.size(); ++erased)
        {
            SCOPED_TRACE(std::string(shape.name) + ", erased children 0x" + std::to_string(erased));
            const PGM_CHAIN_ELEMENT element = erase_check_element(shape.children, erased);
            for (const ERASE_BLOCK_LAYOUT& layout : erase_block_layouts())
                expect_the_pairwise_answer(element, layout);
        }
}

TEST(PgmeLoaderEraseCheck, FindsWhatComparingEveryPairFindsOnSeededShapes)
{
    std::mt19937 random(107);
    for (int shape = 0; shape < 400; ++shape)
    {
        std::vector<ERASE_CHECK_CHILD> children(1 + random() % 12);
        for (ERASE_CHECK_CHILD& child : children)
            child = {std::uint32_t(random() % 0x40000), 1 + random() % (random() % 4 == 0 ? 0x20000 : 0x800)};
        const unsigned erased = unsigned(random()) & ((1u << children.size()) - 1);
        SCOPED_TRACE("shape " + std::to_string(shape));
        const PGM_CHAIN_ELEMENT element = erase_check_element(children, erased);
        for (const ERASE_BLOCK_LAYOUT& layout : erase_block_layouts())
            expect_the_pairwise_answer(element, layout);
    }
}

// What the answer means, beside the comparison: the lowest shared block, and the first kept child
// listed that meets an erased one there.
TEST(PgmeLoaderEraseCheck, NamesTheLowestSharedBlockAndTheFirstKeptChildThere)
{
    const PGME_ERASE_BLOCK_OF sectors = pgme_uniform_erase_blocks(0x1000);
    // Children 0 and 2 kept, 1 erased: it shares sector 0x1000 with child 0 and 0x2000 with child 2.
    const PGM_CHAIN_ELEMENT apart = erase_check_element({{0x0000, 0x1800}, {0x1800, 0x1000}, {0x2C00, 0x800}}, 0b010);
    std::optional<PGME_SHARED_ERASE_BLOCK> shared = pgme_find_shared_erase_block(apart, 0, ERASE_CHECK_ERASING, sectors);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->block_start, 0x1000u);
    EXPECT_EQ(shared->child, 0u);
    // Every child erased, or none: nothing is shared.
    EXPECT_FALSE(pgme_find_shared_erase_block(erase_check_element({{0x0000, 0x1800}, {0x1800, 0x1000}}, 0b11), 0,
                                              ERASE_CHECK_ERASING, sectors));
    EXPECT_FALSE(pgme_find_shared_erase_block(erase_check_element({{0x0000, 0x1800}, {0x1800, 0x1000}}, 0b00), 0,
                                              ERASE_CHECK_ERASING, sectors));
    // Two kept children listed from the top down meet the erased one in the same sector: the first
    // listed is named.
    const PGM_CHAIN_ELEMENT tie = erase_check_element({{0x5800, 0x10}, {0x5400, 0x10}, {0x5000, 0x10}}, 0b100);
    shared = pgme_find_shared_erase_block(tie, 0, ERASE_CHECK_ERASING, sectors);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->block_start, 0x5000u);
    EXPECT_EQ(shared->child, 0u);
}
