// Runs the session script in a real tclsh: a Tcl user selects a cable and an SDM device of a
// simulated world and exchanges mailbox commands with it. The script prints a "FAIL:" line for each
// check that failed and exits with 1 when there were any.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

std::string quoted(const std::string& text) { return "'" + text + "'"; }

TEST(TclshSession, ScriptTalksToTheSdmOfASimulatedDevice)
{
    const std::string command = quoted(PGM_TCLSH) + " " + quoted(PGM_TCL_SESSION_SCRIPT) + " " +
                                quoted(PGM_BUILD_DIR) + " " + quoted(PGM_CHAINSHELL_PATH) + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 4096> buffer;
    size_t count = 0;
    while ((count = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), count);
    }
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("checks passed"), std::string::npos) << output;
}

}  // namespace
