/*
 * Checks how a message literal of the form text/identifier becomes the text, the identifier and
 * the record a listener receives, and how control bytes in arguments are escaped on the way. Most
 * tests fill a message object and compare its text, while the delivery tests install a callback
 * first and then post, prompt or report. The sink, the prompt answerer, the internal error hook
 * and the debug sink are set through free functions and outlast the call that sets them, so tests
 * put null back when they are done.
 */
#include "platform/corelib/corelib_messages.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Collects a copy of each record posted during its lifetime. The sink's lambda holds this object's
// address, so the destructor must take the sink out before the vector goes away.
struct RECORDING_SINK
{
    std::vector<MSG_RECORD> records;
    RECORDING_SINK() { msg_set_sink([this](const MSG_RECORD& r) { records.push_back(r); }); }
    ~RECORDING_SINK() { msg_set_sink(nullptr); }
};

std::string fill(const char* literal, const std::vector<MSG_ARG>& args)
{
    MSG_E message;
    message.fill_args_list(literal, args);
    return message.get_text();
}

} // namespace

// Only the last slash separates text from identifier, so the one in KRNS/KRNQ stays in the text.
TEST(Messages, LiteralSplitsAtLastSlash)
{
    MSG_E message;
    message.fill_args("Device KRNS/KRNQ in use/EPGME_CHAIN_IN_USE");
    EXPECT_EQ(message.get_text(), "Device KRNS/KRNQ in use");
    EXPECT_EQ(message.get_identifier(), "EPGME_CHAIN_IN_USE");
    EXPECT_STREQ(message.get_msg_text_c_str(), "Device KRNS/KRNQ in use");
}

TEST(Messages, PlaceholdersByArgumentNumber)
{
    struct CASE
    {
        const char* literal;
        std::vector<MSG_ARG> args;
        const char* expected;
    };
    // The number in a placeholder picks the argument, whatever its place in the text: with {7,
    // "64"}, %2 gives 64 twice and %1 gives 7. The argument's own type wins over the d conversion,
    // so 4294967295u does not turn into -1 and "abc" prints as text. A number with no argument
    // leaves the placeholder as written.
    const CASE cases[] = {
        {"Device %1!d! ok/ID", {3}, "Device 3 ok"},
        {"Expected %2!s! but found %1!s!/ID", {"A", "B"}, "Expected B but found A"},
        {"%3!d!, %2!d!, %1!d!/ID", {1, 2, 3}, "3, 2, 1"},
        {"%2!s! Mb and %2!s! again, %1!d!/ID", {7, "64"}, "64 Mb and 64 again, 7"},
        {"IDCODE 0x%1!08X!/ID", {0x20b3dduL}, "IDCODE 0x0020B3DD"},
        {"Unsigned %1!d!/ID", {4294967295u}, "Unsigned 4294967295"},
        {"Negative %1!d!/ID", {-5}, "Negative -5"},
        {"Text as number %1!d!/ID", {"abc"}, "Text as number abc"},
        {"Missing %2!d!/ID", {1}, "Missing %2!d!"},
        {"100% done/ID", {}, "100% done"},
    };
    for (const CASE& c : cases)
        EXPECT_EQ(fill(c.literal, c.args), c.expected) << c.literal;
}

TEST(Messages, ControlBytesOfTextArgumentsAreShownEscaped)
{
    // An escape sequence that would retitle a terminal, a bell, a forged second line and DEL; the
    // literal's own text is the program's and stays as written.
    EXPECT_EQ(fill("Unknown device \"%1!s!\"/ID", {"\x1b]0;owned\x07"}), "Unknown device \"\\x1b]0;owned\\x07\"");
    // Escaping comes before the field width: the 9 raw characters grow to 18, which is over 12, so
    // no padding appears before the bar. Padding first would have added 3 spaces.
    EXPECT_EQ(fill("Name %1!-12s!|/ID", {"a\nInfo\tb\x7f"}), "Name a\\x0aInfo\\x09b\\x7f|");
    // The explicit length of 3 keeps the NUL inside the string; built from the bare literal, it
    // would end after the a.
    EXPECT_EQ(fill("Path %1!s!/ID", {std::string("a\0b", 3)}), "Path a\\x00b");
    EXPECT_EQ(fill("Plain %1!s!, 100%/ID", {"caf\xc3\xa9 ~"}), "Plain caf\xc3\xa9 ~, 100%");
    EXPECT_EQ(msg_escape_controls("\x01\x1f "), "\\x01\\x1f ");
}

TEST(Messages, C1ControlsAreEscapedAndValidCharactersStay)
{
    // Literals are split after \x9b because a hex escape takes every hex digit that follows, and
    // would swallow the 31 and the b.
    const std::pair<std::string, std::string> cases[] = {
        // CSI, encoded and as a raw byte: both start an escape sequence on some terminals.
        {"a\xc2\x9b" "31mb", "a\\xc2\\x9b" "31mb"},
        {"a\x9b" "31mb", "a\\x9b" "31mb"},
        {"\xc2\x80\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xc2\xa0"},   // U+00A0 is printable
        // Names in other scripts read as written, up to four bytes a character.
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x94\x91", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x94\x91"},
        // Broken sequences: a continuation byte 0x80-0x9F standing alone is escaped, others are left.
        {"\xe6\x97", "\xe6\\x97"},
        {"\xc0\x80", "\xc0\\x80"},   // overlong NUL
        {"\xed\xa0\x80", "\xed\xa0\\x80"},   // a surrogate
        {"\xff\xa0", "\xff\xa0"},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(msg_escape_controls(text), shown) << shown;
}

TEST(Messages, PostGoesToSinkAndNullMessagesDeliverNothing)
{
    RECORDING_SINK sink;
    MSG_I info;
    info.fill_args("Configuring device index %1!d!/IPGME_X", 1);
    info.set_id(209016);
    info.post();
    MSG_I_NULL suppressed;
    suppressed.post();
    MSG_W_NULL suppressed_warning;
    suppressed_warning.post();

    ASSERT_EQ(sink.records.size(), 1u);
    EXPECT_EQ(sink.records[0].type, MSG_INFO);
    EXPECT_EQ(sink.records[0].id, 209016u);
    EXPECT_EQ(sink.records[0].identifier, "IPGME_X");
    // The user's line carries the kind, the id and the text, but not the identifier.
    EXPECT_EQ(msg_format_for_user(sink.records[0]), "Info (209016): Configuring device index 1");
}

TEST(Messages, PromptIsDeliveredAndAnswered)
{
    RECORDING_SINK sink;
    msg_set_prompt_answerer([](const MSG_RECORD&) { return 1; });
    MSG_O question;
    question.fill_args("Continue?/OPGME_Q");
    EXPECT_EQ(question.prompt(), 1);
    msg_set_prompt_answerer(nullptr);
    EXPECT_EQ(question.prompt(), 0);
    // Both prompts reach the sink, including the one that had no answerer and returned 0.
    EXPECT_EQ(sink.records.size(), 2u);
}

TEST(Messages, SuppressionAndRegistration)
{
    MSG_INDEX& index = MSG_INDEX::get_default_index();
    index.set_suppressed(22588, true);
    EXPECT_TRUE(index.is_suppressed(22588));
    EXPECT_FALSE(index.is_suppressed(22589));
    // The default index is shared, so the suppression is lifted again here.
    index.set_suppressed(22588, false);
    EXPECT_FALSE(index.is_suppressed(22588));

    const unsigned ids[] = {1, 2, 3};
    const MSG_POST_TYPE kinds[] = {MSG_ERROR, MSG_INFO, MSG_WARNING};
    // Counts are compared with this starting value, since other registrations may already exist in
    // the process.
    std::size_t before = msg_registered_count();
    {
        // Ids and kinds pair up by position, so id 3 gets the third kind, MSG_WARNING. The
        // registrations end with the inner block.
        MSG_ID_REGISTRAR registrar(ids, kinds, 3);
        MSG_POST_TYPE kind;
        ASSERT_TRUE(msg_get_registered_kind(3, &kind));
        EXPECT_EQ(kind, MSG_WARNING);
        EXPECT_EQ(msg_registered_count(), before + 3);
    }
    EXPECT_FALSE(msg_get_registered_kind(3, nullptr));
    EXPECT_EQ(msg_registered_count(), before);
}

TEST(Messages, InternalErrorReachesTestHook)
{
    // Throwing from the hook carries control out of report, which without a hook ends the process,
    // as the death test below shows.
    msg_set_internal_error_hook([](const std::string& text, const char* module, const char*, int) {
        throw std::runtime_error(std::string(module) + ": " + text);
    });
    try {
        MSG_INTERNAL_ERROR::report("virtual function not defined", "PGME", "pgm/pgme/x.cpp", 12);
        FAIL() << "report returned";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "PGME: virtual function not defined");
    }
    msg_set_internal_error_hook(nullptr);
}

TEST(MessagesDeathTest, InternalErrorWithoutHookEndsWithExitCode2)
{
    // The exit happens in a child process, so the test program itself survives; the pattern is
    // matched against the child's stderr.
    EXPECT_EXIT(MSG_INTERNAL_ERROR::report("bad state", "PGME", "f.cpp", 1), testing::ExitedWithCode(2),
                "Internal Error: bad state");
}

TEST(Messages, DebugChannelHandsLinesToSink)
{
    std::vector<std::string> lines;
    msg_set_debug_sink([&](const std::string& module, int level, const std::string& text) {
        lines.push_back(module + "/" + std::to_string(level) + "/" + text);
    });
    msg_local_debug("PGME", 2, "%s", "Shifted 10 bits");
    // The sink refers to the local vector, so it is removed before that vector goes out of scope.
    msg_set_debug_sink(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "PGME/2/Shifted 10 bits");
}
