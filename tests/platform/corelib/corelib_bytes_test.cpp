#include "platform/corelib/corelib_bytes.h"

#include <gtest/gtest.h>

#include <iterator>
#include <list>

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

// Bytes taken from a range hold its bytes in order, whether the range lies in order (a vector, an
// array, the buffer's own bytes) or not (a list).
TEST(MemBytes, BytesTakenFromARangeHoldItsBytesInOrder)
{
    const std::vector<std::uint8_t> vector{1, 2, 3, 4, 5};
    const std::uint8_t array[] = {9, 8, 7};
    const std::list<std::uint8_t> list{6, 5, 4, 3};

    EXPECT_EQ(as_vector(MEM_BYTES(vector.begin(), vector.end())), vector);
    EXPECT_EQ(as_vector(MEM_BYTES(std::begin(array), std::end(array))), (std::vector<std::uint8_t>{9, 8, 7}));
    EXPECT_EQ(as_vector(MEM_BYTES(list.begin(), list.end())), (std::vector<std::uint8_t>{6, 5, 4, 3}));

    MEM_BYTES bytes(100, 0xEE);
    bytes.assign(vector.begin() + 1, vector.end());
    EXPECT_EQ(as_vector(bytes), (std::vector<std::uint8_t>{2, 3, 4, 5}));
    bytes.assign(list.begin(), list.end());
    EXPECT_EQ(as_vector(bytes), (std::vector<std::uint8_t>{6, 5, 4, 3}));
    bytes.assign({7, 7});
    EXPECT_EQ(as_vector(bytes), (std::vector<std::uint8_t>{7, 7}));
    bytes.assign(vector.begin(), vector.begin());
    EXPECT_TRUE(bytes.empty());

    bytes.assign(vector.begin(), vector.end());
    bytes.assign(bytes.begin() + 2, bytes.end());
    EXPECT_EQ(as_vector(bytes), (std::vector<std::uint8_t>{3, 4, 5})) << "its own last bytes";
}
