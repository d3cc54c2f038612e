// A Tcl session writing the SDM's quad-SPI flash in 1 KB commands, with the devices' state kept in a
// folder and without: what the saves cost.
#include "pgm/pgmtcl/pgmtcl_init.h"
#include "platform/corelib/corelib_general.h"
#include "platform/sim/sim_state.h"
#include "platform/sim/sim_world.h"
#include "support/pgmtcl/tcl_test_interp.h"
#include "support/proglib_files.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t WRITE_BYTES = 1024;

struct SESSION_RUN
{
    double seconds = 0;
    unsigned long long bytes_saved = 0;  // written to the state folder by the writes' saves
    unsigned long long median_save = 0;  // by one write's save (the state written whole now and then aside)
    bool ok = true;
};

// A Tcl session on the default world's SDM that writes megabytes of its first quad-SPI flash in
// 1 KB QSPI_WRITE commands; the state kept in folder ("": none). The session's start is not timed.
SESSION_RUN write_session(const std::string& folder, std::size_t megabytes)
{
    gen_clock_set_virtual(true);
    gen_set_sim_state_folder(folder);
    sim_install_world(nullptr);
    SESSION_RUN run;
    {
        TCL_TEST_INTERP interp;
        Pgmtcl_Init(interp.get());
        const auto send = [&](unsigned code, const std::string& params) {
            return interp.eval(fmt::format("::pellwin::pgmtcl::pgmtcl_send_command -cmd_code {:#x} -cmd_param {{{}}}",
                                           code, params)) == TCL_OK;
        };
        run.ok = interp.eval("::pellwin::pgmtcl::pgmtcl_start_pct -cable {USB-Zapline [USB-0]} -device_index 3") ==
                     TCL_OK &&
                 send(0x032, "") && send(0x034, "0");
        std::string words;
        for (std::size_t i = 0; i < WRITE_BYTES / 4; ++i)
            words += fmt::format(" {:#x}", 0x5A000000u + i);
        const unsigned long long before = sim_state_bytes_written();
        const auto start = std::chrono::steady_clock::now();
        std::vector<unsigned long long> saves;
        saves.reserve((megabytes << 20) / WRITE_BYTES);
        for (std::size_t n = 0; run.ok && n < (megabytes << 20) / WRITE_BYTES; ++n) {
            const unsigned long long written = sim_state_bytes_written();
            run.ok = send(0x039, fmt::format("{:#x} {}", n * WRITE_BYTES, WRITE_BYTES / 4) + words);
            saves.push_back(sim_state_bytes_written() - written);
        }
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.bytes_saved = sim_state_bytes_written() - before;
        std::nth_element(saves.begin(), saves.begin() + std::ptrdiff_t(saves.size() / 2), saves.end());
        run.median_save = saves.empty() ? 0 : saves[saves.size() / 2];
        interp.destroy();
    }
    sim_install_world(std::make_unique<SIM_WORLD>());
    gen_set_sim_state_folder("");
    return run;
}

} // namespace

// 1 MB without the state, 1 MB and 2 MB with it, in turn in each iteration. Goals: 2 MB at most 2.2
// times 1 MB; 1 MB at most 3 times the run without the state and 0.5 s; the bytes a command's save
// writes at most the 1 KB it changed and SAVE_OVERHEAD (counted, so the machine's load does not move
// them). The bytes of the whole state, written when the journal has grown to the state's size and
// at the session's end, are shown averaged over the commands.
constexpr double SAVE_OVERHEAD = 256;
static void BM_TclQspiWritesWithState(benchmark::State& state)
{
    double plain = 0, one = 0, two = 0;
    unsigned long long saved = 0, median_save = 0;
    for (auto _ : state) {
        PGMTEST_TEMP_DIR one_folder, two_folder;
        const SESSION_RUN without = write_session("", 1);
        const SESSION_RUN with_one = write_session(one_folder.path(), 1);
        const SESSION_RUN with_two = write_session(two_folder.path(), 2);
        if (!without.ok || !with_one.ok || !with_two.ok) {
            state.SkipWithError("a write failed");
            return;
        }
        plain += without.seconds;
        one += with_one.seconds;
        two += with_two.seconds;
        saved = with_one.bytes_saved;
        median_save = with_one.median_save;
    }
    const double runs = double(state.iterations());
    plain /= runs;
    one /= runs;
    two /= runs;
    const double commands = double((std::size_t(1) << 20) / WRITE_BYTES);
    state.counters["plain_1MB_s"] = plain;
    state.counters["state_1MB_s"] = one;
    state.counters["state_2MB_s"] = two;
    state.counters["ratio_2MB_1MB"] = two / one;
    state.counters["budget_1MB_s"] = 3 * plain + 0.5;
    state.counters["saved_bytes_per_command"] = double(median_save);
    state.counters["saved_bytes_with_folds_per_command"] = double(saved) / commands;
    state.counters["changed_bytes_per_command"] = double(WRITE_BYTES);
    state.counters["within"] =
        two <= 2.2 * one && one <= 3 * plain + 0.5 && double(median_save) <= WRITE_BYTES + SAVE_OVERHEAD ? 1 : 0;
}
BENCHMARK(BM_TclQspiWritesWithState)->Iterations(3)->Unit(benchmark::kMillisecond);
