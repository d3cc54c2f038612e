// Tcl interpreters in several threads, each with a session on the one SDM device: the package takes
// one command at a time, so every command of every thread is answered as if it ran alone. CI runs
// this test under ThreadSanitizer too (preset tsan), which reports any access to the package's
// shared state outside its lock.
#include "support/session_world.h"

#include "pgm/pgmtcl/pgmtcl_init.h"
#include "pgm/pgmtcl/pgmtcl_mgr.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tcl.h>

#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int RACING_THREADS = 8;
constexpr int ROUNDS = 4;

// What one thread saw: the commands that were not answered as expected, with what came instead.
struct THREAD_REPORT {
    std::vector<std::string> faults;
    int answered = 0;
};

// Runs a command in the interpreter and compares its result with the one expected.
void expect_result(Tcl_Interp* interp, const std::string& command, const std::string& expected, THREAD_REPORT& report)
{
    const int status = Tcl_EvalEx(interp, command.c_str(), -1, TCL_EVAL_GLOBAL);
    const std::string result = Tcl_GetStringResult(interp);
    if (status != TCL_OK || result != expected) {
        report.faults.push_back(command + " -> " + result);
        return;
    }
    ++report.answered;
}

// One thread's life: its own interpreter with the package, a session on the SDM device, a few
// rounds of mailbox commands, the session ended and the interpreter deleted.
void run_session(const SIM_SDM_STATE& state, THREAD_REPORT& report)
{
    Tcl_Interp* interp = Tcl_CreateInterp();
    if (Pgmtcl_Init(interp) != TCL_OK) {
        report.faults.push_back(std::string("Pgmtcl_Init -> ") + Tcl_GetStringResult(interp));
    }
    const std::string start = fmt::format("::pellwin::pgmtcl::pgmtcl_start_pct -cable {{{}}} -device_index {}",
                                          SESSION_CABLE, SESSION_SDM_INDEX);
    const std::string idcode = "{COMMAND 00000010} {RESPONSE {00001000 0341A0DD}}";
    const std::string chip_id =
        fmt::format("{{COMMAND 00000012}} {{RESPONSE {{00002000 {:08X} {:08X}}}}}", state.chip_id[0], state.chip_id[1]);
    expect_result(interp, start, "", report);
    for (int round = 0; round < ROUNDS; ++round) {
        expect_result(interp, "::pellwin::pgmtcl::pgmtcl_send_command -cmd_code 0x10", idcode, report);
        expect_result(interp, "::pellwin::pgmtcl::pgmtcl_send_command -cmd_code 0x12", chip_id, report);
    }
    expect_result(interp, "::pellwin::pgmtcl::pgmtcl_end_pct", "", report);
    Tcl_DeleteInterp(interp);
    Tcl_FinalizeThread();
}

TEST(PgmtclThreads, SessionsInEightThreadsAreEachAnsweredCorrectly)
{
    SESSION_MESSAGES messages;
    SIM_SDM_DEVICE& sdm = session_install_world();
    Tcl_FindExecutable(nullptr);

    std::vector<THREAD_REPORT> reports(RACING_THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < RACING_THREADS; ++t) {
        threads.emplace_back(run_session, std::cref(sdm.state()), std::ref(reports[t]));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    for (int t = 0; t < RACING_THREADS; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(reports[t].faults, std::vector<std::string>{});
        EXPECT_EQ(reports[t].answered, 2 + 2 * ROUNDS);
    }
    // Every session went with its interpreter, and no engine is left running.
    EXPECT_EQ(PGMTCL_MGR::get_manager().get_programmer()->get_unified_custom_engine(), nullptr);
    EXPECT_EQ(messages.errors(), "");
}

}  // namespace
