// Runs each Tcl script of this folder in a real tclsh. A script prints "FAIL:" lines for the checks
// that failed and exits with 1 when there were any.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

struct RUN {
    int exit_code = -1;
    std::string output;
};

std::string quoted(const std::string& text) { return "'" + text + "'"; }

RUN run_script(const std::string& script)
{
    const std::string command = quoted(PGM_TCLSH) + " " + quoted(std::string(PGM_TCL_SCRIPTS_DIR) + "/" + script) +
                                " " + quoted(PGM_BUILD_DIR) + " " + quoted(PGM_CHAINSHELL_PATH) + " " +
                                quoted(PGM_TCL_PROBE_PATH) + " 2>&1";
    RUN run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return run;
    }
    std::array<char, 4096> buffer;
    size_t count = 0;
    while ((count = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        run.output.append(buffer.data(), count);
    }
    const int status = pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(TclshScripts, PackageLoadsAndParsesItsOptions)
{
    const RUN run = run_script("package_test.tcl");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("checks passed"), std::string::npos) << run.output;
}

TEST(TclshScripts, PostedMessagesReachTheInterpreter)
{
    const RUN run = run_script("posting_test.tcl");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("checks passed"), std::string::npos) << run.output;
}

}  // namespace
