#include "platform/proglib/proglib_bit_array.h"
#include "platform/proglib/proglib_bit_vector.h"
#include "platform/proglib/proglib_bits.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace
{
bool bit_of(const std::vector<std::uint8_t>& bytes, std::size_t p)
{
    return (bytes[p / 8] >> (p % 8)) & 1u;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(rng());
    return bytes;
}
}

// Unaligned copies of every length class (short, word, many words) against a bit-by-bit reference.
TEST(PgmBitArray, CopyBitsMatchesBitByBitReference)
{
    const auto src_bytes = random_bytes(64, 1);
    PGM_BIT_ARRAY source;
    source.init_array(src_bytes.data(), 500);
    for (std::size_t dst_start : {0u, 3u, 8u, 13u})
        for (std::size_t src_start : {0u, 5u, 16u, 71u})
            for (std::size_t count : {1u, 7u, 64u, 65u, 300u})
            {
                PGM_BIT_ARRAY target(420);
                target.fill(true);
                ASSERT_TRUE(target.copy_bits(dst_start, source, src_start, count));
                for (std::size_t p = 0; p < 420; ++p)
                {
                    const bool expected = (p >= dst_start && p < dst_start + count)
                                              ? bit_of(src_bytes, src_start + p - dst_start)
                                              : true;
                    ASSERT_EQ(target.get_bit(p), expected) << dst_start << " " << src_start << " " << count << " @" << p;
                }
            }
}

// Every start within a byte and every width, with the field ending on the buffer's last byte (the
// store must touch nothing past it), against a bit-by-bit reference; the other bits are kept.
TEST(PgmBits, StoreWritesOnlyItsFieldAtAnyOffsetAndWidth)
{
    const auto background = random_bytes(10, 7);
    const std::uint64_t value = 0xA5C3'96F0'0F69'3C5Aull;
    for (unsigned shift = 0; shift < 8; ++shift)
        for (unsigned n = 1; n <= 64; ++n)
        {
            const std::size_t n_bytes = (shift + n + 7) / 8;
            std::vector<std::uint8_t> bytes(background.begin(), background.begin() + std::ptrdiff_t(n_bytes));
            pgm_bits_store(bytes.data(), shift, value, n);
            for (std::size_t p = 0; p < n_bytes * 8; ++p)
            {
                const bool in_field = p >= shift && p < shift + n;
                const bool expected = in_field ? (value >> (p - shift)) & 1u : bit_of(background, p);
                ASSERT_EQ(bit_of(bytes, p), expected) << shift << " " << n << " @" << p;
            }
            EXPECT_EQ(pgm_bits_load(bytes.data(), shift, n), n == 64 ? value : value & ((std::uint64_t{1} << n) - 1));
        }
}

TEST(PgmBitArray, CopyOutsideTheArrayIsRefused)
{
    PGM_BIT_ARRAY a(16), b(16);
    EXPECT_FALSE(a.copy_bits(10, b, 0, 7));
    EXPECT_FALSE(a.copy_bits(0, b, 12, 5));
    EXPECT_TRUE(a.copy_bits(0, b, 0, 16));
}

TEST(PgmBitArray, DwordAccessResizeAndHex)
{
    PGM_BIT_ARRAY a(10, 0x3FF);
    EXPECT_EQ(a.get_data_in_dword(0, 10), 0x3FFu);
    EXPECT_EQ(a.get_data_in_dword(8, 32), 0x3u);   // clipped at the end
    a.resize(4);
    a.resize(12);
    EXPECT_EQ(a.get_data_in_dword(0, 12), 0xFu);   // dropped bits do not come back
    a.set_data_in_dword(4, 8, 0xA5);
    EXPECT_EQ(a.to_hex(), "A5F");
    PGM_BIT_ARRAY b(12, 0xA5F);
    EXPECT_EQ(a, b);
    b.set_bit(11, false);
    EXPECT_FALSE(a == b);
}

TEST(PgmioBitVector, AppendAtBitOffsetsAndKeepSlackClear)
{
    const auto first = random_bytes(3, 2);
    const auto second = random_bytes(40, 3);
    PGMIO_BIT_VECTOR v(first.data(), 19);
    v.append(second.data(), 301);
    ASSERT_EQ(v.get_bit_size(), 320u);
    for (std::size_t p = 0; p < 320; ++p)
        ASSERT_EQ((v.get_base_address()[p / 8] >> (p % 8)) & 1u, p < 19 ? bit_of(first, p) : bit_of(second, p - 19));
    // The 32 bits past the data are there and zero.
    EXPECT_EQ(v.get_word(10), 0u);
    EXPECT_EQ(v.get_base_address()[40] | v.get_base_address()[43], 0);
    v.resize(5);
    EXPECT_EQ(v.get_base_address()[1], 0);
}

// A view reads its owner's bytes in place and keeps them alive; a change makes it a copy of its own
// (with the zero slack of an owned vector) and leaves the owner's bytes alone.
TEST(PgmioBitVector, ViewSharesItsBytesUntilChanged)
{
    const auto owner = std::make_shared<std::vector<std::uint8_t>>(random_bytes(8, 5));
    const std::vector<std::uint8_t> original = *owner;
    PGMIO_BIT_VECTOR view(std::shared_ptr<const std::uint8_t>(owner, owner->data()), 61);
    const std::uint8_t* bytes = owner->data();
    const PGMIO_BIT_VECTOR& reader = view;
    EXPECT_TRUE(view.is_view());
    EXPECT_EQ(owner.use_count(), 2);
    EXPECT_EQ(reader.get_base_address(), bytes);
    const std::uint32_t second_word = original[4] | original[5] << 8 | original[6] << 16 | (original[7] & 0x1F) << 24;
    EXPECT_EQ(view.get_word(1), second_word);
    EXPECT_EQ(view, PGMIO_BIT_VECTOR(original.data(), 61));

    view.get_base_address()[0] ^= 0xFF;
    EXPECT_FALSE(view.is_view());
    EXPECT_EQ(owner.use_count(), 1);
    EXPECT_EQ(bytes[0], original[0]);
    EXPECT_EQ(reader.get_base_address()[0], std::uint8_t(~original[0]));
    EXPECT_EQ(reader.get_base_address()[7] >> 5, 0);   // the bits past the data are cleared once owned
    view.append(original.data(), 3);
    EXPECT_EQ(view.get_bit_size(), 64u);
}

TEST(PgmioBitVector, ReverseBitCopyReversesEachGroup)
{
    const std::uint8_t src[] = {0x01, 0x80, 0xF0, 0x0F};   // words 0x8001 and 0x0FF0
    std::uint8_t dst[4] = {};
    PGMIO_BIT_VECTOR::reverse_bit_copy(dst, 0, src, 0, 16);
    PGMIO_BIT_VECTOR::reverse_bit_copy(dst, 16, src, 16, 16);
    EXPECT_EQ(dst[0], 0x01);
    EXPECT_EQ(dst[1], 0x80);
    EXPECT_EQ(dst[2], 0xF0);
    EXPECT_EQ(dst[3], 0x0F);
    const std::uint8_t one[] = {0x01, 0x00};
    std::uint8_t out[2] = {};
    PGMIO_BIT_VECTOR::reverse_bit_copy(out, 0, one, 0, 16);
    EXPECT_EQ(out[1], 0x80);
    // Long runs go through the 64-bit path: reversing twice gives the original back.
    const auto data = random_bytes(50, 4);
    std::vector<std::uint8_t> once(50), twice(50);
    PGMIO_BIT_VECTOR::reverse_bit_copy(once.data(), 3, data.data(), 0, 390);
    PGMIO_BIT_VECTOR::reverse_bit_copy(twice.data(), 0, once.data(), 3, 390);
    for (std::size_t p = 0; p < 390; ++p)
        ASSERT_EQ(bit_of(twice, p), bit_of(data, p));
    EXPECT_EQ(bit_of(once, 3), bit_of(data, 389));
}
