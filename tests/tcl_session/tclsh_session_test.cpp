// Runs the session script in a real tclsh: a Tcl user selects a cable and an SDM device of a
// simulated world and exchanges mailbox commands with it. The script prints a "FAIL:" line for each
// check that failed and exits with 1 when there were any.
#include "support/process_run.h"

#include <gtest/gtest.h>

namespace {

TEST(TclshSession, ScriptTalksToTheSdmOfASimulatedDevice)
{
    const PGMTEST_PROCESS_RESULT run =
        pgmtest_run_tclsh(PGM_TCLSH, PGM_SANITIZER_PRELOAD, {PGM_TCL_SESSION_SCRIPT, PGM_BUILD_DIR, PGM_CHAINSHELL_PATH});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("checks passed"), std::string::npos) << run.output;
}

}  // namespace
