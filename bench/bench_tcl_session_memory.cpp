// A Tcl session that polls the default world's SDM for its chip ID, a million times: its memory must
// not grow with the commands it sends, with the devices' state kept in a folder or without.
#include "pgm/pgmtcl/pgmtcl_init.h"
#include "platform/corelib/corelib_general.h"
#include "platform/sim/sim_world.h"
#include "support/pgmtcl/tcl_test_interp.h"
#include "support/process_memory.h"
#include "support/proglib_files.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

namespace {

constexpr unsigned long FIRST_COMMANDS = 10'000;
constexpr unsigned long ALL_COMMANDS = 1'000'000;
constexpr double KB = 1024;

// The process's peak resident memory in KB.
long peak_kb() { return pgmtest_status_kb("VmHWM"); }

// Starts the peak over from the memory resident now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct PEAKS
{
    long first_kb = -1;  // after FIRST_COMMANDS
    long all_kb = -1;    // after ALL_COMMANDS
};

// A session that sends GET_CHIPID ALL_COMMANDS times on a new world, the state kept in folder ("":
// none); the peaks after the first commands and after all of them.
PEAKS chip_id_session(const std::string& folder)
{
    gen_clock_set_virtual(true);
    gen_set_sim_state_folder(folder);
    sim_install_world(nullptr);
    PEAKS peaks;
    {
        TCL_TEST_INTERP interp;
        Pgmtcl_Init(interp.get());
        bool ok = interp.eval("::pellwin::pgmtcl::pgmtcl_start_pct -cable {USB-Zapline [USB-0]} -device_index 3") == TCL_OK;
        reset_peak();
        for (unsigned long n = 1; ok && n <= ALL_COMMANDS; ++n) {
            ok = interp.eval("::pellwin::pgmtcl::pgmtcl_send_command -cmd_code 0x12") == TCL_OK;
            if (n == FIRST_COMMANDS)
                peaks.first_kb = peak_kb();
        }
        if (ok)
            peaks.all_kb = peak_kb();
        interp.destroy();
    }
    sim_install_world(std::make_unique<SIM_WORLD>());
    gen_set_sim_state_folder("");
    return peaks;
}

} // namespace

// Goal (within): the peak after a million commands at most 1 MB above the peak after ten thousand,
// in both sessions.
static void BM_TclSessionMemoryOverAMillionCommands(benchmark::State& state)
{
    PEAKS plain, kept;
    for (auto _ : state) {
        PGMTEST_TEMP_DIR folder;
        plain = chip_id_session("");
        kept = chip_id_session(folder.path());
    }
    if (plain.all_kb < 0 || kept.all_kb < 0) {
        state.SkipWithError("a command failed");
        return;
    }
    const double plain_growth = double(plain.all_kb - plain.first_kb) / KB;
    const double kept_growth = double(kept.all_kb - kept.first_kb) / KB;
    state.counters["peak_10k_MB"] = double(plain.first_kb) / KB;
    state.counters["peak_1M_MB"] = double(plain.all_kb) / KB;
    state.counters["growth_MB"] = plain_growth;
    state.counters["growth_with_state_MB"] = kept_growth;
    state.counters["within"] = plain_growth <= 1 && kept_growth <= 1 ? 1 : 0;
}
BENCHMARK(BM_TclSessionMemoryOverAMillionCommands)->Iterations(1)->Unit(benchmark::kSecond);
