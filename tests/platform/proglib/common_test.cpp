/*
 * Checks the static helpers of DER_URARIV against literal results: little-endian readers, number
 * and hex text conversion, a bitwise-addressed CRC-32 and whole-file loading. The tests share no
 * state and can run in any order. Helpers that return a raw array pass it to the caller, so the
 * tests hold it in a unique_ptr of array type, and a null pointer means failure.
 */
#include "platform/proglib/proglib_common.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <memory>

TEST(DerUrariv, LittleEndianReadersAndTags)
{
    const unsigned char bytes[] = {0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 'A', 'B', 0, 'C'};
    // The reads start one byte in, so a reader that began too early would pick up the 0xFF.
    EXPECT_EQ(DER_URARIV::get_word(bytes + 1), 0x0201u);
    EXPECT_EQ(DER_URARIV::get_dword(bytes + 1), 0x04030201u);
    EXPECT_EQ(DER_URARIV::get_qword(bytes + 1), 0x0807060504030201ull);
    // The length is only an upper limit: with 4 the text ends at the zero and drops the 'C', with
    // 1 it ends before any zero is seen.
    EXPECT_EQ(DER_URARIV::get_null_termination_string(bytes + 9, 4), "AB");
    EXPECT_EQ(DER_URARIV::get_null_termination_string(bytes + 9, 1), "A");
    EXPECT_EQ(DER_URARIV::reverse_byte(0x01), 0x80);
    EXPECT_EQ(DER_URARIV::reverse_byte(0xC2), 0x43);
    EXPECT_TRUE(DER_URARIV::compare_strings("dcio", {"HPS", "DCIO"}, false));
    EXPECT_FALSE(DER_URARIV::compare_strings("dcio", {"HPS", "DCIO"}, true));
}

TEST(DerUrariv, HexTexts)
{
    const unsigned char bytes[] = {0x0A, 0xBC, 0x01};
    EXPECT_EQ(DER_URARIV::convert_byte_array_to_hex_string(bytes, 3, true, true), "0A BC 01");
    EXPECT_EQ(DER_URARIV::convert_byte_array_to_hex_string(bytes, 3, false, false), "0abc01");
    // The standard form prints the last byte first, as one little-endian number.
    EXPECT_EQ(DER_URARIV::convert_byte_array_to_standard_hex_string(bytes, 3, true, false), "0x01BC0A");
    EXPECT_EQ(DER_URARIV::convert_dword_to_hex_string(0x2A, 8, true), "0000002A");
    // The width pads but never cuts: five digits stay five at width 4.
    EXPECT_EQ(DER_URARIV::convert_dword_to_hex_string(0x12345, 4, false), "12345");
}

TEST(DerUrariv, NumbersFromText)
{
    struct CASE
    {
        const char* text;
        bool hex_only;
        bool valid;
        std::uint32_t value;
    };
    const CASE cases[] = {
        {"42", false, true, 42},          {"0x1F", false, true, 0x1F},    {"1F", true, true, 0x1F},
        {"1F", false, false, 0},          {"", false, false, 0},          {"12 ", false, false, 0},
        {"4294967295", false, true, 0xFFFFFFFF}, {"4294967296", false, false, 0}, {"-1", false, false, 0},
    };
    for (const CASE& c : cases)
    {
        // Starts as the opposite of the expected result, so a call that leaves it unwritten fails.
        bool valid = !c.valid;
        EXPECT_EQ(DER_URARIV::convert_string_to_dword(c.text, c.hex_only, &valid, nullptr, false), c.value) << c.text;
        EXPECT_EQ(valid, c.valid) << c.text;
    }
    bool valid = false;
    std::uint32_t high = 0;
    // With somewhere to put the high half, a value over 32 bits is valid; without it, 4294967296
    // was refused above.
    EXPECT_EQ(DER_URARIV::convert_string_to_dword("0x123456789", false, &valid, &high, false), 0x23456789u);
    EXPECT_TRUE(valid);
    EXPECT_EQ(high, 1u);

    unsigned count = 0;
    std::unique_ptr<std::uint32_t[]> words(DER_URARIV::convert_string_to_dword_array("1, 0x10;3  4", &count, &valid));
    ASSERT_TRUE(valid);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(words[1], 16u);
    // One bad token rejects the whole list.
    EXPECT_EQ(DER_URARIV::convert_string_to_dword_array("1 two", &count, &valid), nullptr);
    EXPECT_FALSE(valid);
    EXPECT_EQ(DER_URARIV::convert_string_to_dword_array(" , ", &count, &valid), nullptr);
}

// The MSB-first CRC-32 with initial value 0xFFFFFFFF and no final inversion: the check value of
// "123456789", whole bytes and bit by bit from an odd start alike.
TEST(DerUrariv, MsbFirstCrc32)
{
    const unsigned char text[] = "123456789";
    // Start and length count bits: 72 is nine bytes.
    EXPECT_EQ(DER_URARIV::msb_calculate_crc32(text, 0, 72, 0xFFFFFFFF, 0x04C11DB7, true), 0x0376E6E7u);
    unsigned char shifted[11] = {};
    for (int i = 0; i < 9; ++i)
    {
        // Moves the text three bits along: '1' (0x31) leaves 0x06 here and 0x20 in the next byte.
        shifted[i] |= static_cast<unsigned char>(text[i] >> 3);
        shifted[i + 1] |= static_cast<unsigned char>(text[i] << 5);
    }
    EXPECT_EQ(DER_URARIV::msb_calculate_crc32(shifted, 3, 72, 0xFFFFFFFF, 0x04C11DB7, true), 0x0376E6E7u);
    unsigned char reversed[9];
    for (int i = 0; i < 9; ++i)
        reversed[i] = DER_URARIV::reverse_byte(text[i]);
    // With false, each byte is taken lowest bit first, so mirrored bytes give the same bit stream.
    EXPECT_EQ(DER_URARIV::msb_calculate_crc32(reversed, 0, 72, 0xFFFFFFFF, 0x04C11DB7, false), 0x0376E6E7u);
}

TEST(DerUrariv, WholeFileLoading)
{
    PGMTEST_TEMP_DIR dir;
    pgmtest_write_bytes(dir.file("a.bin"), {1, 2, 3});
    pgmtest_write_bytes(dir.file("empty.bin"), {});
    std::size_t size = 99;
    std::unique_ptr<unsigned char[]> data(DER_URARIV::pgm_open_input_bin_file(dir.file("a.bin"), size));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(data[2], 3);
    std::unique_ptr<unsigned char[]> empty(DER_URARIV::pgm_open_input_bin_file(dir.file("empty.bin"), size));
    // An empty file still gives a non-null array, which tells it from a missing one.
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(DER_URARIV::pgm_open_input_bin_file(dir.file("missing.bin"), size), nullptr);
    EXPECT_EQ(size, 0u);
}
