#include "platform/sim/sim_sparse_memory.h"
#include "platform/sim/sdm/sim_sdm_flash.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint8_t> read(const SIM_SPARSE_MEMORY& memory, uint64_t address, uint64_t n)
{
    std::vector<uint8_t> out(n);
    memory.read(address, out.data(), n);
    return out;
}

} // namespace

TEST(SimSparseMemory, WritesProgramsAndErasesAcrossPageEdges)
{
    SIM_SPARSE_MEMORY memory;
    EXPECT_EQ(read(memory, 0x1FFE, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));

    const std::vector<uint8_t> data{0x12, 0x34, 0x56, 0x78};
    memory.write(0x1FFE, data.data(), data.size());          // two bytes on each side of a page edge
    EXPECT_EQ(read(memory, 0x1FFD, 6), (std::vector<uint8_t>{0xFF, 0x12, 0x34, 0x56, 0x78, 0xFF}));
    EXPECT_EQ(memory.pages(), 2u);

    // Programming only clears bits.
    const std::vector<uint8_t> mask{0xF0, 0xFF, 0x0F, 0x00};
    memory.program(0x1FFE, mask.data(), mask.size());
    EXPECT_EQ(read(memory, 0x1FFE, 4), (std::vector<uint8_t>{0x10, 0x34, 0x06, 0x00}));

    // A partial erase keeps the page and the bytes outside; a whole-page erase frees it.
    memory.erase(0x1FFF, 2);
    EXPECT_EQ(read(memory, 0x1FFE, 4), (std::vector<uint8_t>{0x10, 0xFF, 0xFF, 0x00}));
    memory.erase(0x2000, SIM_SPARSE_MEMORY::PAGE);
    EXPECT_EQ(memory.get(0x2001), 0xFF);
    EXPECT_EQ(memory.pages(), 1u);

    // Writing erased bytes where nothing was written, or programming all-ones, takes no memory.
    memory.set(0x100000, 0xFF);
    const std::vector<uint8_t> ones(8192, 0xFF);
    memory.program(0x200000, ones.data(), ones.size());
    EXPECT_EQ(memory.pages(), 1u);
}

// The page written last is remembered: erasing or clearing it, or moving the memory, must not leave
// a write going to a page that is gone.
TEST(SimSparseMemory, APageErasedClearedOrMovedIsNotWrittenThroughAgain)
{
    SIM_SPARSE_MEMORY memory;
    const uint8_t zero = 0x00;
    memory.program(0x3000, &zero, 1);
    memory.erase(0x3000, SIM_SPARSE_MEMORY::PAGE);
    memory.program(0x3001, &zero, 1);
    EXPECT_EQ(read(memory, 0x3000, 2), (std::vector<uint8_t>{0xFF, 0x00}));
    EXPECT_EQ(memory.pages(), 1u);

    memory.clear();
    EXPECT_EQ(memory.get(0x3001), 0xFF);
    memory.set(0x3002, 0x12);
    EXPECT_EQ(read(memory, 0x3000, 3), (std::vector<uint8_t>{0xFF, 0xFF, 0x12}));

    SIM_SPARSE_MEMORY moved(std::move(memory));
    moved.set(0x3003, 0x34);
    memory.set(0x3004, 0x56);
    EXPECT_EQ(read(moved, 0x3002, 3), (std::vector<uint8_t>{0x12, 0x34, 0xFF}));
    EXPECT_EQ(read(memory, 0x3002, 3), (std::vector<uint8_t>{0xFF, 0xFF, 0x56}));
    memory = std::move(moved);
    EXPECT_EQ(read(memory, 0x3002, 3), (std::vector<uint8_t>{0x12, 0x34, 0xFF}));
}

TEST(SimSparseMemory, AQspiFlashHoldsOnlyWhatWasWrittenAndRefusesRangesPastItsEnd)
{
    SIM_SDM_QSPI_FLASH flash(0x0017BA20, uint64_t(1) << 30);   // 1 GiB costs nothing until written
    flash.load(0x3FFFFFFC, {1, 2, 3, 4});
    EXPECT_EQ(flash.bytes(0x3FFFFFFA, 6), (std::vector<uint8_t>{0xFF, 0xFF, 1, 2, 3, 4}));
    EXPECT_TRUE(flash.bytes(0x3FFFFFFC, 5).empty());
    const std::vector<uint8_t> zero{0};
    EXPECT_FALSE(flash.program(uint64_t(1) << 30, zero.data(), 1));
    EXPECT_TRUE(flash.erase(0x3FFFF000, 0x1000));
    EXPECT_EQ(flash.bytes(0x3FFFFFFC, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}
