// Instructions per second of the byte-code player on a simulated two-device chain: an arithmetic
// loop (no JTAG statement), a loop of 32-bit data-register scans that the JTAG buffer batches, and
// the same scans with capture, each of which reaches the cable.
#include "support/jbc_assembler.h"
#include "support/jbi_rig.h"
#include "support/sim_worlds.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{
constexpr int LOOPS = 20000;

// A FOR loop over I = 1 .. LOOPS around body; the instructions one run executes.
struct LOOP_PROGRAM
{
    std::vector<unsigned char> file;
    double instructions;
};

LOOP_PROGRAM loop_program(const std::string& declarations, const std::string& body, int body_instructions)
{
    const std::string listing = "FORMAT 1\nSCALAR I\n" + declarations +
                                "  PSHL 1\n  POPV I\n  PSHL top\n  PSHL " + std::to_string(LOOPS) +
                                "\n  PSHL 1\ntop:\n" + body + "  NEXT I\n";
    return {pgmtest_jbc::assemble(listing), 5.0 + double(LOOPS) * (body_instructions + 1)};
}

void play(benchmark::State& state, const LOOP_PROGRAM& program)
{
    PGMTEST_JBI_RIG rig({sim_spec("generic", "near", 0x020B10DD, 10), sim_spec("generic", "far", 0x020A10DD, 8)});
    const char* const init[] = {nullptr};
    int exit_code = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(PGME_JBI_PLAYER::execute(rig.buffer(), program.file.data(), program.file.size(), "RUN",
                                                          init, &exit_code, nullptr));
    state.counters["instructions/s"] =
        benchmark::Counter(program.instructions * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_JbiArithmeticLoop(benchmark::State& state)
{
    static const LOOP_PROGRAM program = loop_program("SCALAR A\n",
                                                     "  PSHV A\n  PSHL 3\n  MULT\n  PSHL 7\n  ADD\n"
                                                     "  PSHL 1000003\n  MOD\n  POPV A\n",
                                                     8);
    play(state, program);
}

// Every scan writes the far device's 32-bit USER register with the loop counter.
const char* const SELECT_FAR_USER = "  PSHL 10\n  IPO\n  PSHL 1\n  DPO\n  PSHL 8\n  PSHL 0x0E\n  ISS\n";

void BM_JbiScanLoop(benchmark::State& state)
{
    static const LOOP_PROGRAM program = loop_program(SELECT_FAR_USER, "  PSHL 32\n  PSHV I\n  DSS\n", 3);
    play(state, program);
}

void BM_JbiScanCaptureLoop(benchmark::State& state)
{
    static const LOOP_PROGRAM program =
        loop_program(SELECT_FAR_USER, "  PSHL 32\n  PSHV I\n  DSSC\n  POPT\n", 4);
    play(state, program);
}
} // namespace

BENCHMARK(BM_JbiArithmeticLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JbiScanLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JbiScanCaptureLoop)->Unit(benchmark::kMillisecond);
