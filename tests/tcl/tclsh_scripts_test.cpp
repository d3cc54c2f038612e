// Runs each Tcl script of this folder in a real tclsh. A script prints "FAIL:" lines for the checks
// that failed and exits with 1 when there were any.
#include "platform/corelib/corelib_fileio.h"
#include "support/process_run.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <string>

namespace {

PGMTEST_PROCESS_RESULT run_script(const std::string& script)
{
    // Appended in place: g++ 12 takes the temporaries of a chain of + for out-of-bounds copies.
    std::string path = PGM_TCL_SCRIPTS_DIR;
    path.append("/").append(script);
    return pgmtest_run_tclsh(PGM_TCLSH, PGM_SANITIZER_PRELOAD, {path, PGM_BUILD_DIR, PGM_CHAINSHELL_PATH, PGM_TCL_PROBE_PATH});
}

TEST(TclshScripts, PackageLoadsAndParsesItsOptions)
{
    const PGMTEST_PROCESS_RESULT run = run_script("package_test.tcl");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("checks passed"), std::string::npos) << run.output;
}

TEST(TclshScripts, PostedMessagesReachTheInterpreter)
{
    const PGMTEST_PROCESS_RESULT run = run_script("posting_test.tcl");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("checks passed"), std::string::npos) << run.output;
}

// The reason a command's changes cannot be kept is posted as the state's other faults are.
TEST(TclshScripts, ACommandWhoseChangesCannotBeKeptFailsWithTheStatesErrorCode)
{
    PGMTEST_TEMP_DIR folder;
    const PGMTEST_PROCESS_RESULT run =
        pgmtest_run_tclsh(PGM_TCLSH, PGM_SANITIZER_PRELOAD,
                          {std::string(PGM_TCL_SCRIPTS_DIR) + "/state_test.tcl", PGM_BUILD_DIR, PGM_CHAINSHELL_PATH,
                           folder.path()});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("checks passed"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Error (290002): Simulated state file " + folder.file("cable-1.state") +
                              ": it cannot be written: it is a folder"),
              std::string::npos)
        << run.output;
}

// A second process on a cable a session holds hears who holds it: a session refused on a cable
// another process holds says so the same way.
TEST(TclshScripts, ACableAnotherProcessHoldsRefusesTheSessionNamingTheHolder)
{
    PGMTEST_TEMP_DIR folder;
    FIO_PROCESS_LOCK other;
    std::string held;
    ASSERT_TRUE(other.try_take(folder.file("cable-1.state.lock"), "pgmrun (process 7)", &held)) << held;
    const PGMTEST_PROCESS_RESULT run =
        pgmtest_run_tclsh(PGM_TCLSH, PGM_SANITIZER_PRELOAD,
                          {std::string(PGM_TCL_SCRIPTS_DIR) + "/held_cable_test.tcl", PGM_BUILD_DIR,
                           PGM_CHAINSHELL_PATH, folder.path(), "pgmrun (process 7)"});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("checks passed"), std::string::npos) << run.output;
}

}  // namespace
