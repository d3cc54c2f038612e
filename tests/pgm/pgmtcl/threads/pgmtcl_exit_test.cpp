// The process ends (exit) while interpreters in eight threads send commands to the default world's
// SDM device, as a Tcl script with the thread extension does: the process exits cleanly every time,
// and the devices' state folder holds one whole state file, which the next process loads. CI runs
// this test under AddressSanitizer and ThreadSanitizer too.
#include "pgm/pgmtcl/pgmtcl_init.h"
#include "platform/corelib/corelib_general.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "platform/sim/sim_hardware_file.h"
#include "platform/sim/sim_state.h"
#include "support/proglib_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tcl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

namespace {

constexpr int THREADS = 8;
constexpr int RUNS = 20;
constexpr auto TIME_BEFORE_EXIT = std::chrono::milliseconds(100);
// A slow build (a sanitizer's) may take long to start the sessions; a child that never gets a key
// written in this time fails with its own exit code.
constexpr auto LONGEST_WAIT_FOR_A_KEY = std::chrono::seconds(120);
constexpr int NO_KEY_WRITTEN = 3;
constexpr const char* CABLE = "USB-Zapline [USB-0]";
constexpr unsigned SDM_POSITION = 3;  // the default world's SDM device, counted from 1
constexpr unsigned WRAPPED_KEY_WRITE = 0x70A;

// Thread t writes the wrapped key of four bytes t, t, t, t (one little-endian word).
uint32_t key_word(unsigned thread) { return thread * 0x01010101u; }

// Keys the child's threads have written (answered commands).
std::atomic<unsigned> keys_written{0};

// One thread's interpreter: a session on the SDM device, then a wrapped key written and read back
// over and over, until the process ends.
void send_commands(unsigned thread)
{
    Tcl_Interp* interp = Tcl_CreateInterp();
    Pgmtcl_Init(interp);
    const std::string start =
        fmt::format("::pellwin::pgmtcl::pgmtcl_start_pct -cable {{{}}} -device_index {}", CABLE, SDM_POSITION);
    const std::string write = fmt::format("::pellwin::pgmtcl::pgmtcl_send_command -cmd_code {:#x} -cmd_param {{4 {:#x}}}",
                                          WRAPPED_KEY_WRITE, key_word(thread));
    const std::string read = fmt::format("::pellwin::pgmtcl::pgmtcl_send_command -cmd_code {:#x}", WRAPPED_KEY_WRITE + 1);
    Tcl_EvalEx(interp, start.c_str(), -1, TCL_EVAL_GLOBAL);
    for (;;) {
        if (Tcl_EvalEx(interp, write.c_str(), -1, TCL_EVAL_GLOBAL) == TCL_OK) {
            ++keys_written;
        }
        Tcl_EvalEx(interp, read.c_str(), -1, TCL_EVAL_GLOBAL);
    }
}

[[noreturn]] void exit_while_threads_send_commands(const std::string& state_folder)
{
    gen_set_sim_state_folder(state_folder);
    gen_clock_set_virtual(true);
    Tcl_FindExecutable(nullptr);
    for (unsigned t = 1; t <= THREADS; ++t) {
        std::thread(send_commands, t).detach();
    }
    // The exit comes 100 ms after the first key is written, while the threads are busy.
    const auto give_up = std::chrono::steady_clock::now() + LONGEST_WAIT_FOR_A_KEY;
    while (keys_written == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            std::exit(NO_KEY_WRITTEN);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(TIME_BEFORE_EXIT);
    std::exit(0);
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The state a run left: the folder's files apart from the locks, and the SDM device's wrapped key as
// a fresh default world restores it from the first cable's file.
struct LEFT_STATE {
    std::set<std::string> files;
    bool restored = false;
    std::string fault;
    std::vector<uint8_t> wrapped_key;
};

LEFT_STATE left_state(const std::string& folder)
{
    LEFT_STATE left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".lock") {
            left.files.insert(name);
        }
    }
    SIM_HARDWARE_FILE_ERROR error;
    const std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(sim_default_hardware_text(), error);
    SIM_CABLE& cable = world->cable(0);
    left.restored = sim_state_restore(cable, read_text(folder + "/cable-1.state"), left.fault);
    for (std::size_t d = 0; d < cable.chain().size(); ++d) {
        if (auto* sdm = dynamic_cast<SIM_SDM_DEVICE*>(&cable.chain().device(d))) {
            left.wrapped_key = sdm->state().wrapped_key;
        }
    }
    return left;
}

TEST(PgmtclExit, ExitWhileEightThreadsSendCommandsLeavesOneWholeStateFile)
{
    // Each run is a child forked from this single thread, so the state folder is the same for all.
    GTEST_FLAG_SET(death_test_style, "fast");
    PGMTEST_TEMP_DIR state;

    std::set<std::vector<uint8_t>> written;
    for (unsigned t = 1; t <= THREADS; ++t) {
        written.insert(std::vector<uint8_t>(4, uint8_t(t)));
    }
    for (int run = 0; run < RUNS; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        EXPECT_EXIT(exit_while_threads_send_commands(state.path()), ::testing::ExitedWithCode(0), "");
        const LEFT_STATE left = left_state(state.path());
        EXPECT_EQ(left.files, std::set<std::string>{"cable-1.state"});
        EXPECT_TRUE(left.restored) << left.fault;
        EXPECT_EQ(written.count(left.wrapped_key), 1u) << "a key one of the threads wrote";
    }
}

}  // namespace
