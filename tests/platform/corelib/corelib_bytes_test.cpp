#include "platform/corelib/corelib_bytes.h"

#include <gtest/gtest.h>

namespace
{
std::vector<std::uint8_t> as_vector(const MEM_BYTES& bytes)
{
    return {bytes.begin(), bytes.end()};
}
} // namespace

// Fills give every byte they make the value asked for and keep the bytes that were there, also
// when the value is one of the buffer's own bytes and the buffer moves as it grows.
TEST(MemBytes, FillsSetTheNewBytesAndKeepTheOld)
{
    MEM_BYTES bytes(5, 0xAB);
    EXPECT_EQ(as_vector(bytes), std::vector<std::uint8_t>(5, 0xAB));
    bytes.resize(8, 0x11);
    EXPECT_EQ(as_vector(bytes), (std::vector<std::uint8_t>{0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0x11, 0x11, 0x11}));
    bytes.shrink_to_fit();
    bytes.resize(4096, bytes[6]);
    EXPECT_EQ(bytes[7], 0x11);
    EXPECT_EQ(bytes[4095], 0x11);
    EXPECT_EQ(bytes[0], 0xAB);
    bytes.assign(3, bytes[0]);
    EXPECT_EQ(as_vector(bytes), std::vector<std::uint8_t>(3, 0xAB));
    bytes.assign(0, 0xFF);
    EXPECT_TRUE(bytes.empty());
    const MEM_BYTES none(0, 0xFF);
    EXPECT_TRUE(none.empty());
}

TEST(MemBytes, ACopyHoldsTheSameBytesApart)
{
    MEM_BYTES original(300, 0x5A);
    original[299] = 0x01;
    MEM_BYTES copy = original;
    EXPECT_EQ(as_vector(copy), as_vector(original));
    copy[0] = 0x00;
    EXPECT_EQ(original[0], 0x5A);
    MEM_BYTES assigned(2, 0);
    assigned = original;
    EXPECT_EQ(as_vector(assigned), as_vector(original));
}
