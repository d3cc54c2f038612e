/*
 * Checks the option tables of the three commands and the functions that read them. A resolver
 * turns a typed name into an identifier from 1 to 7, or into 0 when nothing fits and 8 when the
 * name is empty or null; pgmtcl_enum_to_name goes the other way and raises an internal error
 * outside 1 to 7. Further tests cover the record lists with their zero end record, the command
 * object shared between threads, and the help text printed by a live interpreter.
 */
#include "pgm/pgmtcl/pgmtcl_tcl_args_auto.h"

#include "pgm/pgmtcl/pgmtcl_init.h"
#include "platform/corelib/corelib_messages.h"
#include "support/pgmtcl/tcl_test_interp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct RESOLUTION {
    XTCL_NAME_TO_ENUM resolve;
    // Used only to label a failure; the resolver pointer is what selects the command.
    const char* command;
    const char* name;
    uint32_t expected;
};

const XTCL_NAME_TO_ENUM START = &pgmtcl_start_pct_name_to_enum;
const XTCL_NAME_TO_ENUM END = &pgmtcl_end_pct_name_to_enum;
const XTCL_NAME_TO_ENUM SEND = &pgmtcl_send_command_name_to_enum;

// A prefix counts only if it fits one option of that command: "c" gives 4 for start, but 0 for
// send, where cmd_code and cmd_param both begin with it, and "cmd_c" is long enough to give 5. An
// exact name wins over longer ones, so "h" gives 1 although "help" starts with it too, while "he"
// gives 2. Extra characters do not match: "cables" gives 0.
const RESOLUTION RESOLUTIONS[] = {
    {START, "start", "cable", 4},         {START, "start", "c", 4},
    {START, "start", "cabl", 4},          {START, "start", "d", 7},
    {START, "start", "device_inde", 7},   {START, "start", "device_index", 7},
    {START, "start", "cables", 0},        {START, "start", "cmd_code", 0},
    {SEND, "send", "cmd_code", 5},        {SEND, "send", "cmd_c", 5},
    {SEND, "send", "cmd_p", 6},           {SEND, "send", "cmd_para", 6},
    {SEND, "send", "cmd", 0},             {SEND, "send", "c", 0},
    {SEND, "send", "cmd_", 0},            {SEND, "send", "cable", 0},
    {END, "end", "device_index", 0},      {END, "end", "c", 0},
    {START, "start", "h", 1},             {END, "end", "h", 1},
    {SEND, "send", "he", 2},              {END, "end", "hel", 2},
    {START, "start", "help", 2},          {SEND, "send", "l", 3},
    {END, "end", "long_hel", 3},          {END, "end", "long_help", 3},
    {START, "start", "", 8},              {SEND, "send", nullptr, 8},
};

TEST(PgmtclOptionNames, ResolveFullAndAbbreviatedNamesPerCommand)
{
    for (const RESOLUTION& row : RESOLUTIONS) {
        const std::string typed = row.name ? row.name : "(null)";
        EXPECT_EQ(row.resolve(row.name), row.expected) << row.command << " " << typed;
        // What was typed is the start of the name of the option it resolved to.
        if (row.expected >= 1 && row.expected <= 7) {
            EXPECT_EQ(std::string(pgmtcl_enum_to_name(row.expected)).rfind(typed, 0), 0u) << typed;
        }
    }

    // Each option's full name resolves to it, and its identifier names it back.
    const RESOLUTION full_names[] = {{START, "start", "h", 1},         {START, "start", "help", 2},
                                     {START, "start", "long_help", 3}, {START, "start", "cable", 4},
                                     {SEND, "send", "cmd_code", 5},    {SEND, "send", "cmd_param", 6},
                                     {START, "start", "device_index", 7}};
    for (const RESOLUTION& row : full_names) {
        EXPECT_EQ(row.resolve(row.name), row.expected) << row.name;
        EXPECT_STREQ(pgmtcl_enum_to_name(row.expected), row.name);
    }
}

// Turns internal errors into exceptions, so a test can catch one and read its module, file and
// text. The hook is global, hence its removal in TearDown.
class PgmtclInternalErrors : public ::testing::Test {
protected:
    void SetUp() override
    {
        msg_set_internal_error_hook([](const std::string& text, const char* module, const char* file, int) {
            throw std::runtime_error(std::string(module) + " " + file + ": " + text);
        });
    }
    void TearDown() override { msg_set_internal_error_hook(nullptr); }
};

TEST_F(PgmtclInternalErrors, IllegalIdentifierOrMissingArgumentsObject)
{
    // 0 and 8 sit directly outside the legal range of 1 to 7, and 1000 lies far beyond it.
    for (uint32_t id : {0u, 8u, 1000u}) {
        try {
            pgmtcl_enum_to_name(id);
            ADD_FAILURE() << id;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "PGMTCL pgm/pgmtcl/pgmtcl_tcl_args_auto: The calling function has passed an "
                                       "illegal PGMTCL_AUTO_ARGUMENT_ENUM");
        }
    }
    bool help = false;
    // Holds the command name alone, so no option can be the cause of the error; the null arguments
    // object is.
    const char* argv[] = {"pgmtcl_end_pct"};
    EXPECT_THROW(pgmtcl_process_end_pct_arguments(nullptr, help, 1, argv), std::runtime_error);
}

TEST(PgmtclOptionTables, OptionListsInTheBindingsLayout)
{
    struct EXPECTED {
        const XTCL_OPTION_RECORD* list;
        std::vector<std::pair<uint32_t, uint32_t>> id_and_type;
        // Runs parallel to id_and_type: entry i says whether option i may be left out. In the
        // first list option 4 is required and option 7 is optional.
        std::vector<uint8_t> optional;
    };
    const EXPECTED lists[] = {
        {pgmtcl_start_pct_options, {{4, 1}, {7, 4}}, {0, 1}},
        {pgmtcl_end_pct_options, {}, {}},
        {pgmtcl_send_command_options, {{5, 1}, {6, 1}}, {0, 1}},
    };
    for (const EXPECTED& expected : lists) {
        size_t index = 0;
        for (; index < expected.id_and_type.size(); ++index) {
            const XTCL_OPTION_RECORD& record = expected.list[index];
            EXPECT_EQ(record.id, expected.id_and_type[index].first);
            EXPECT_EQ(record.type, expected.id_and_type[index].second);
            EXPECT_EQ(record.reserved, 0);
            EXPECT_EQ(record.optional, expected.optional[index]);
        }
        const XTCL_OPTION_RECORD zero{};
        // After the loop, index stands just past the last expected option, where the list must end
        // in a zeroed record. For the end command, which has no options, that is record 0.
        EXPECT_EQ(std::memcmp(&expected.list[index], &zero, sizeof(zero)), 0) << "missing end record";
    }
    EXPECT_STREQ(pgmtcl_command_definitions[PGMTCL_SEND_COMMAND].name, "pgmtcl_send_command");
    EXPECT_STREQ(pgmtcl_command_definitions[PGMTCL_START_PCT].category, "pgmtcl");
    // The callback table has one entry beyond the commands, and its null handler marks the end.
    EXPECT_EQ(pgmtcl_callbacks[PGMTCL_COMMAND_COUNT].handler, nullptr);
}

TEST(PgmtclOptionTables, CommandObjectIsBuiltOnceAcrossThreads)
{
    // Sized before the threads start, so the vector never reallocates and each thread writes its
    // own element without a lock.
    std::vector<const XTCL_CMD*> seen(8);
    std::vector<std::thread> threads;
    for (size_t index = 0; index < seen.size(); ++index) {
        // index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&seen, index] { seen[index] = pgmtcl_get_command(PGMTCL_SEND_COMMAND); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const XTCL_CMD* cmd : seen) {
        EXPECT_EQ(cmd, seen[0]);
    }
    EXPECT_STREQ(seen[0]->get_name(), "pgmtcl_send_command");
}

// Every help option of a command prints, under each of its options, a line that says what it means.
TEST(PgmtclOptionHelp, EveryHelpOptionExplainsEachOptionOfTheCommand)
{
    const std::pair<const char*, std::vector<std::string>> commands[] = {
        {"pgmtcl_start_pct", {"-cable", "-device_index"}},
        {"pgmtcl_send_command", {"-cmd_code", "-cmd_param"}},
    };
    TCL_TEST_INTERP interp;
    ASSERT_EQ(Pgmtcl_Init(interp.get()), TCL_OK);
    interp.capture_stdout();
    for (const auto& [command, options] : commands) {
        for (const char* help : {"-h", "-help", "-long_help"}) {
            // Captured output accumulates over all the commands, so the length beforehand marks
            // where this command's help begins.
            const std::size_t before = interp.printed().size();
            ASSERT_EQ(interp.eval(std::string("::pellwin::pgmtcl::") + command + " " + help), TCL_OK) << interp.result();
            const std::string text = interp.printed().substr(before);
            SCOPED_TRACE(std::string(command) + " " + help + ":\n" + text);
            for (const std::string& option : options) {
                // The leading newline and two spaces tie the match to an option's own line, and
                // the trailing space keeps a longer name from matching.
                const std::size_t line = text.find("\n  " + option + " ");
                ASSERT_NE(line, std::string::npos) << option;
                const std::size_t next = text.find("\n", line + 1);
                ASSERT_NE(next, std::string::npos) << option;
                // Seven characters are the newline and the six spaces that indent the explanation.
                EXPECT_EQ(text.compare(next, 7, "\n      "), 0) << option << " is not explained";
                // The distance includes the first newline: when another one follows, more than 20
                // means at least 20 characters on the line, 14 of them after the indent.
                EXPECT_GT(text.find_first_of("\n", next + 1) - next, 20u) << option << " is not explained";
            }
        }
    }
}

}  // namespace
