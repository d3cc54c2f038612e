/*
 * Loads the package into Tcl interpreters and checks what a script then sees: the version, the
 * commands, their option errors and help, and what remains after an unload. The first tests enter
 * through Pgmtcl_Init, Pgmtcl_Unload or Tcl's own load. The fixture's tests import the commands
 * and evaluate scripts while no programming session is open, so a call whose options are accepted
 * gets as far as the session's own answer.
 */
#include "pgm/pgmtcl/pgmtcl_init.h"

#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/tclbind/corelib_tclbind.h"
#include "support/pgmtcl/tcl_test_interp.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// Tcl's info commands promises no order, so the list is sorted to compare with a fixed string.
const char* const COMMANDS = "lsort [info commands ::pellwin::pgmtcl::*]";
const char* const ALL_THREE =
    "::pellwin::pgmtcl::pgmtcl_end_pct ::pellwin::pgmtcl::pgmtcl_send_command ::pellwin::pgmtcl::pgmtcl_start_pct";

TEST(PgmtclInit, ProvidesThePackageInTheInterpreterItIsGiven)
{
    TCL_TEST_INTERP first;
    TCL_TEST_INTERP second;
    ASSERT_EQ(Pgmtcl_Init(first.get()), TCL_OK);
    // Both interpreters are set up before either is checked, so a second registration that took
    // the commands from the first would show.
    ASSERT_EQ(Pgmtcl_Init(second.get()), TCL_OK);
    for (TCL_TEST_INTERP* interp : {&first, &second}) {
        ASSERT_EQ(interp->eval("package present ::pellwin::pgmtcl"), TCL_OK) << interp->result();
        EXPECT_EQ(interp->result(), "1.0");
        interp->eval(COMMANDS);
        EXPECT_EQ(interp->result(), ALL_THREE);
    }
}

TEST(PgmtclInit, FailureToProvideIsReported)
{
    TCL_TEST_INTERP interp;
    // Tcl refuses to provide one package in two versions: with 2.0 already there, the 1.0 that
    // Pgmtcl_Init provides conflicts.
    interp.eval("package provide ::pellwin::pgmtcl 2.0");
    EXPECT_EQ(Pgmtcl_Init(interp.get()), TCL_ERROR);
    EXPECT_NE(interp.result().find("conflicting versions"), std::string::npos) << interp.result();
}

TEST(PgmtclInit, LinkedLibraryIsAStaticPackage)
{
    TCL_TEST_INTERP interp;
    // With an empty file name, load looks among the statically linked packages for the given
    // prefix and calls its Pgmtcl_Init.
    ASSERT_EQ(interp.eval("load {} Pgmtcl"), TCL_OK) << interp.result();
    interp.eval(COMMANDS);
    EXPECT_EQ(interp.result(), ALL_THREE);
}

TEST(PgmtclInit, UnloadTakesCommandsAndPackageAway)
{
    TCL_TEST_INTERP interp;
    ASSERT_EQ(Pgmtcl_Init(interp.get()), TCL_OK);
    EXPECT_EQ(Pgmtcl_Unload(interp.get(), 0), TCL_OK);
    interp.eval(COMMANDS);
    EXPECT_EQ(interp.result(), "");
    EXPECT_EQ(interp.eval("package present ::pellwin::pgmtcl"), TCL_ERROR);
    // The package can come back afterwards.
    EXPECT_EQ(Pgmtcl_Init(interp.get()), TCL_OK);
    interp.eval(COMMANDS);
    EXPECT_EQ(interp.result(), ALL_THREE);
}

TEST(PgmtclInit, RegistrationNeedsAnInterpreter)
{
    // The hook turns an internal error into an exception the test can catch. It is set for the
    // whole process, so it is taken off again at the end.
    msg_set_internal_error_hook([](const std::string& text, const char*, const char*, int) {
        throw std::runtime_error(text);
    });
    // Clears the current interpreter, so the outcome does not depend on what earlier tests set.
    xtcl_set_interpreter(nullptr);
    EXPECT_THROW(
        {
            try {
                // The inner try checks the message, then throws again so that EXPECT_THROW still
                // sees the exception.
                pgmtcl_pgmtcl_register_tcl();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "A Tcl interpreter must exist before registering ::pellwin::pgmtcl!");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(pgmtcl_pgmtcl_unregister_tcl(), std::runtime_error);
    msg_set_internal_error_hook(nullptr);
}

class PgmtclCommands : public ::testing::Test {
protected:
    // Importing the namespace lets the scripts use the short command names.
    void SetUp() override
    {
        ASSERT_EQ(Pgmtcl_Init(m_interp.get()), TCL_OK);
        m_interp.eval("namespace import ::pellwin::pgmtcl::*");
        m_interp.capture_stdout();
    }
    TCL_TEST_INTERP m_interp;
};

TEST_F(PgmtclCommands, OptionsAreResolvedBeforeTheSessionIsAsked)
{
    struct CALL {
        const char* script;
        int status;
        const char* result;
    };
    // An option may be shortened while it stays unique: -ca gives -cable and -cmd_c gives
    // -cmd_code, but -cmd begins both -cmd_code and -cmd_param and is refused as ambiguous. The
    // calls with well-formed options show the session's answer, the others the parser's.
    const CALL calls[] = {
        {"pgmtcl_start_pct -ca USB-1 -dev 2", TCL_ERROR, "Programming hardware cable not detected"},
        {"pgmtcl_send_command -cmd_c 0x10 -cmd_p {1 2}", TCL_ERROR, "Operation failed."},
        {"pgmtcl_end_pct", TCL_OK, ""},
        {"pgmtcl_send_command -cmd 0x10", TCL_ERROR,
         "Ambiguous option -cmd for pgmtcl_send_command: could be -cmd_code, -cmd_param"},
        {"pgmtcl_send_command -cable x -cmd_code 1", TCL_ERROR, "Unknown option -cable for pgmtcl_send_command."},
        {"pgmtcl_end_pct -device_index 1", TCL_ERROR, "Unknown option -device_index for pgmtcl_end_pct."},
        {"pgmtcl_start_pct -device_index 1", TCL_ERROR, "Missing required option -cable for pgmtcl_start_pct."},
        {"pgmtcl_start_pct -cable x -d one", TCL_ERROR,
         "Option -device_index of pgmtcl_start_pct takes an unsigned integer, not \"one\""},
    };
    for (const CALL& call : calls) {
        EXPECT_EQ(m_interp.eval(call.script), call.status) << call.script;
        // The result only has to begin with the expected text, so a longer message still passes.
        EXPECT_EQ(m_interp.result().rfind(call.result, 0), 0u) << call.script << " gave: " << m_interp.result();
    }
    // Errors come back as the command's result; none of these calls may print.
    EXPECT_EQ(m_interp.printed(), "");
}

TEST_F(PgmtclCommands, HelpOptionsPrintHelpAndSucceed)
{
    // Help comes before the check for required options: this call succeeds without -cable, which
    // is otherwise an error.
    EXPECT_EQ(m_interp.eval("pgmtcl_start_pct -h"), TCL_OK);
    EXPECT_EQ(m_interp.result(), "");
    // -h gives the options as -help does, not the usage line alone.
    EXPECT_EQ(m_interp.printed().rfind("Usage: pgmtcl_start_pct -cable <string> [-device_index <unsigned>]\nOptions:\n", 0),
              0u)
        << m_interp.printed();
    // Help options can be shortened too, and -hel is taken as -help.
    EXPECT_EQ(m_interp.eval("pgmtcl_send_command -hel"), TCL_OK);
    EXPECT_NE(m_interp.printed().find("  -cmd_param <string>  (optional)\n"), std::string::npos) << m_interp.printed();
    EXPECT_EQ(m_interp.eval("pgmtcl_end_pct -l"), TCL_OK);
    EXPECT_NE(m_interp.printed().find("Command: pgmtcl_end_pct (category pgmtcl)\n"), std::string::npos);
}

}  // namespace
