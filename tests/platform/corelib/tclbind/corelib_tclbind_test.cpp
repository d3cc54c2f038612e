/*
 * Checks a Tcl command-binding layer by registering a small package of test commands and running
 * scripts against it. Fixed tables give the option names, option records and callbacks; the
 * fixture registers them with a new interpreter before each test. A script's words then pass
 * through the argument parser into a command, whose result or error text the test reads back from
 * the interpreter. The remaining tests cover exceptions leaving a command, namespace export,
 * verbatim message text and the lifetime of the current interpreter.
 */
#include "platform/corelib/tclbind/corelib_tclbind.h"

#include "platform/corelib/corelib_messages.h"
#include "support/pgmtcl/tcl_test_interp.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// A small package of test commands, built from tables the way a package's generated code does.
enum TEST_OPTION : uint32_t { COUNT = 4, LABEL = 5, LIMIT = 6 };
// Indexed by option id, so the order must follow TEST_OPTION: COUNT is 4 and entry 4 is "count".
// Ids 1 to 3 are the help options, and entry 0 stays empty because 0 means no match.
const char* const TEST_NAMES[] = {"", "h", "help", "long_help", "count", "label", "limit"};

// The id must be below 7, the length of the table.
const char* test_enum_to_name(uint32_t id) { return TEST_NAMES[id]; }
uint32_t test_name_to_enum(const char* name)
{
    // Starting at 1 keeps an empty name from matching entry 0. The bound has to grow with
    // TEST_NAMES.
    for (uint32_t id = 1; id < 7; ++id) {
        if (std::string(name) == TEST_NAMES[id]) {
            return id;
        }
    }
    return 0;
}

// The definition below takes this table as a bare pointer with no length, so the empty last record
// marks its end.
const XTCL_OPTION_RECORD TEST_OPTIONS[] = {
    {COUNT, XTCL_ARG_UINT, 0, 1, {}}, {LABEL, XTCL_ARG_STRING, 0, 1, {}}, {LIMIT, XTCL_ARG_UINT, 0, 1, {}}, {}};
const XTCL_CMD_DEFINITION TEST_DEFINITION = {
    "test", "echo_args", &test_enum_to_name, &test_name_to_enum, nullptr, nullptr, TEST_OPTIONS, nullptr, nullptr,
    nullptr};

// Echoes the parsed count and label as its result.
int echo_args(ClientData, Tcl_Interp* interp, int argc, const char* argv[])
{
    // Built on the first call and reused afterwards, while the parsed arguments are new for each
    // call.
    static const XTCL_CMD command(TEST_DEFINITION);
    XTCL_ARGS args(interp);
    bool help = false;
    const int status = args.process_tcl_command_arguments(&command, help, argc, argv);
    // A help request returns here with the parser's status, before any echo replaces the result.
    if (status != TCL_OK || help) {
        return status;
    }
    uint32_t count = 0;
    std::string label = "-";
    // Keeps an absent option apart from a zero: "-count 0" echoes "0 -", no option echoes "none
    // -".
    const bool has_count = args.get_uint_arg_option(COUNT, count);
    args.get_one_arg_option(LABEL, label);
    const std::string text = (has_count ? std::to_string(count) : "none") + " " + label;
    Tcl_SetObjResult(interp, Tcl_NewStringObj(text.c_str(), -1));
    return TCL_OK;
}

int raise_internal_error(ClientData, Tcl_Interp*, int, const char*[])
{
    MSG_INTERNAL_ERROR::report("table row missing", "TEST", "test_file", 1);
}

// An int is not a std::exception, so only a catch-all handler can stop it.
int throw_unknown(ClientData, Tcl_Interp*, int, const char*[]) { throw 42; }

int report_loading(ClientData, Tcl_Interp* interp, int, const char*[])
{
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(xtcl_is_dynamically_loading()));
    return TCL_OK;
}

const XTCL_CALLBACK TEST_CALLBACKS[] = {{&echo_args, "echo_args", nullptr},
                                        {&raise_internal_error, "raise_internal_error", nullptr},
                                        {&throw_unknown, "throw_unknown", nullptr},
                                        {&report_loading, "report_loading", nullptr},
                                        {nullptr, nullptr, nullptr}};

class TclBind : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The setup calls take no interpreter, so the current one must be set first; callbacks are
        // registered between begin and end.
        xtcl_set_interpreter(m_interp.get());
        xtcl_begin_package_setup("::bindtest", "1.0", nullptr, nullptr, false);
        xtcl_register_callbacks(TEST_CALLBACKS);
        ASSERT_EQ(xtcl_end_package_setup(), TCL_OK);
    }
    // The hook would otherwise outlast the test that set it.
    void TearDown() override { msg_set_internal_error_hook(nullptr); }

    TCL_TEST_INTERP m_interp;
};

TEST_F(TclBind, ParsesOptionValues)
{
    struct CALL {
        const char* script;
        int status;
        const char* result;
    };
    // 4294967295 is the largest 32-bit value, so the next number must be refused. A word after
    // -label is its value even when it looks like an option.
    const CALL calls[] = {
        {"::bindtest::echo_args", TCL_OK, "none -"},
        {"::bindtest::echo_args -count 12 -label {a b}", TCL_OK, "12 a b"},
        {"::bindtest::echo_args -label -count", TCL_OK, "none -count"},
        {"::bindtest::echo_args -count 0x1F", TCL_OK, "31 -"},
        {"::bindtest::echo_args -count 4294967295", TCL_OK, "4294967295 -"},
        {"::bindtest::echo_args -count 4294967296", TCL_ERROR,
         "Option -count of echo_args takes an unsigned integer, not \"4294967296\""},
        {"::bindtest::echo_args -count -1", TCL_ERROR, "Option -count of echo_args takes an unsigned integer, not \"-1\""},
        {"::bindtest::echo_args -count {}", TCL_ERROR, "Option -count of echo_args takes an unsigned integer, not \"\""},
        {"::bindtest::echo_args -count", TCL_ERROR, "Option -count of echo_args needs a value"},
        {"::bindtest::echo_args -count 1 -count 2", TCL_ERROR, "Option -count of echo_args is given more than once"},
        {"::bindtest::echo_args 5", TCL_ERROR, "Unexpected argument \"5\" for echo_args."},
        {"::bindtest::echo_args -", TCL_ERROR, "Unknown option - for echo_args."},
        {"::bindtest::echo_args -l 1", TCL_ERROR, "Ambiguous option -l for echo_args: could be -long_help, -label, -limit"},
    };
    // The calls share one interpreter, so a refused call must not disturb the next.
    for (const CALL& call : calls) {
        EXPECT_EQ(m_interp.eval(call.script), call.status) << call.script;
        // rfind at position 0 is a prefix test, so an expected text may omit the message's tail.
        EXPECT_EQ(m_interp.result().rfind(call.result, 0), 0u) << call.script << " gave: " << m_interp.result();
    }
}

TEST_F(TclBind, ExceptionsInCommandsBecomeTclErrors)
{
    msg_set_internal_error_hook([](const std::string& text, const char* module, const char*, int) {
        throw std::runtime_error(std::string(module) + ": " + text);
    });
    // The script's own catch takes the error, hence TCL_OK here.
    EXPECT_EQ(m_interp.eval("catch {::bindtest::raise_internal_error} message; set message"), TCL_OK);
    EXPECT_EQ(m_interp.result(), "TEST: table row missing");
    EXPECT_EQ(m_interp.eval("::bindtest::throw_unknown"), TCL_ERROR);
    EXPECT_EQ(m_interp.result(), "Internal error in command throw_unknown");
}

TEST_F(TclBind, CommandsAreExportedFromTheNamespace)
{
    // A wildcard import brings in only exported commands, so the unqualified call depends on the
    // export.
    ASSERT_EQ(m_interp.eval("namespace import ::bindtest::*; echo_args -count 3"), TCL_OK) << m_interp.result();
    EXPECT_EQ(m_interp.result(), "3 -");
}

TEST_F(TclBind, DynamicLoadingMeansTclIsOnTheStack)
{
    EXPECT_FALSE(xtcl_is_dynamically_loading());
    ASSERT_EQ(m_interp.eval("::bindtest::report_loading"), TCL_OK);
    EXPECT_EQ(m_interp.result(), "1");
}

TEST_F(TclBind, ErrorsAndPrintsTakeTextVerbatim)
{
    m_interp.capture_stdout();
    // The percent sign arrives as an argument; a second formatting pass would take %d for a
    // conversion.
    EXPECT_EQ(xtcl_error_msg_impl(m_interp.get(), "%s", "100%d done"), TCL_ERROR);
    EXPECT_EQ(m_interp.result(), "100%d done");
    xtcl_print_msg_impl(m_interp.get(), "%s", "50%s");
    EXPECT_EQ(m_interp.printed(), "50%s\n");
}

TEST(TclBindInterpreter, DeletedInterpreterStopsBeingCurrent)
{
    TCL_TEST_INTERP interp;
    xtcl_set_interpreter(interp.get());
    EXPECT_EQ(xtcl_get_interpreter(), interp.get());
    // Deleted while still current, so a stale pointer would show in the next check.
    interp.destroy();
    EXPECT_EQ(xtcl_get_interpreter(), nullptr);
}

}  // namespace
