/*
 * Pins down the text safe_format gives for matching, missing, mistyped and malformed input:
 * printf's result, or a report that starts with an ERROR line and lists the format and the
 * arguments, but no exception. safe_format_try does the same work with a bool result and the
 * caller's string as output. The last test is separate and checks the buffer from
 * allocate_zeroed_buffer.
 */
#include "h/pgm_safe_format.h"
#include "h/pgm_zeroed_buffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

TEST(SafeFormat, FormatsLikePrintf)
{
    EXPECT_EQ(safe_format("QSPI_SET_CS = %u", 2u), "QSPI_SET_CS = 2");
    EXPECT_EQ(safe_format("0x%08x", 0x1F00), "0x00001f00");
    // The width 8 is a minimum, so a value of ten hex digits is printed whole.
    EXPECT_EQ(safe_format("Sub-Partition Table0 address = 0x%08llx", 0x12345678ABull),
              "Sub-Partition Table0 address = 0x12345678ab");
    EXPECT_EQ(safe_format("Read CMF Pointer Block%d content at address 0x%08x", 1, 0x2000u),
              "Read CMF Pointer Block1 content at address 0x00002000");
    EXPECT_EQ(safe_format("%s", std::string("text")), "text");
    EXPECT_EQ(safe_format("no conversions"), "no conversions");
}

TEST(SafeFormat, MissingArgumentGivesTheMismatchReport)
{
    EXPECT_EQ(safe_format("%d and %d", 5),
              "ERROR: args not compatible with format string\n"
              "format: %d and %d\n"
              "arg[0]: 5\n");
}

TEST(SafeFormat, WrongTypesAreReportedArgumentByArgument)
{
    const char* null_text = nullptr;
    // %d of a text fails in printf; the report shows every argument, and the null text, which has
    // no default presentation, as "(unprintable)".
    EXPECT_EQ(safe_format("%d %s", "abc", null_text),
              "ERROR: args not compatible with format string\n"
              "format: %d %s\n"
              "arg[0]: abc\n"
              "arg[1]: (unprintable)\n");
}

TEST(SafeFormat, HostileFormatsNeverThrow)
{
    // One int is too little or wrong for each format: "%*d" uses the 3 as its width and then has
    // no value, and "%5$d" asks for a fifth argument.
    for (const char* format : {"%n", "%", "%*d", "%5$d", "%f", "%.*s"}) {
        std::string text;
        EXPECT_NO_THROW(text = safe_format(format, 3)) << format;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(text.rfind("ERROR: args not compatible with format string\n", 0), 0u) << format;
    }
    EXPECT_EQ(safe_format(nullptr), "");
}

TEST(SafeFormat, TryLeavesUnprintableOnFailure)
{
    std::string text = "old";
    // A failure replaces the old text, so a caller that ignores the result does not show a stale
    // one.
    EXPECT_FALSE(safe_format_try(text, "%d", fmt::make_printf_args("x")));
    EXPECT_EQ(text, "(unprintable)");
    EXPECT_TRUE(safe_format_try(text, "%d", fmt::make_printf_args(7)));
    EXPECT_EQ(text, "7");
}

TEST(ZeroedBuffer, EveryByteIsZeroAndEmptyIsValid)
{
    std::unique_ptr<unsigned char[]> buffer(allocate_zeroed_buffer(4096));
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(buffer[i], 0) << i;
    // The caller owns even an empty buffer and releases it with delete[].
    std::unique_ptr<unsigned char[]> empty(allocate_zeroed_buffer(0));
    EXPECT_NE(empty.get(), nullptr);
}

} // namespace
