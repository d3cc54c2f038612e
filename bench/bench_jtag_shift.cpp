// Raw data-register shift throughput through the JTAG client on a simulated 3-device chain: the
// middle device's register takes every bit (written, and read back in the second case), the others
// pad in BYPASS. A real cable moves at most about 30 Mbit/s.
#include "platform/corelib/corelib_general.h"
#include "platform/jtaglink/jtaglink_client.h"
#include "support/sim_worlds.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

struct SHIFT_BENCH
{
    HWL_OPEN* handle = nullptr;
    std::vector<unsigned char> tdi, tdo;

    explicit SHIFT_BENCH(unsigned bits) : tdi((bits + 7) / 8), tdo((bits + 7) / 8)
    {
        gen_clock_set_virtual(true);
        auto world = std::make_unique<SIM_WORLD>();
        sim_add_three_device_cable(*world);
        sim_install_world(std::move(world));
        HWL_HARDWARE cable{};
        hwl_find_hardware(1ul, &cable, 0);
        hwl_open_device(cable.chain, 1, &handle, nullptr, 0, "bench");
        hwl_lock(handle, 0, HWL_PACK_SINGLE);
        hwl_access_ir(handle, 0x0E, nullptr, 0);
        for (std::size_t i = 0; i < tdi.size(); ++i)
            tdi[i] = static_cast<unsigned char>(i * 131 + 7);
    }
};

void report(benchmark::State& state, unsigned bits)
{
    state.counters["Mbit/s"] =
        benchmark::Counter(double(bits) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

void BM_ShiftDrWrite(benchmark::State& state)
{
    unsigned bits = unsigned(state.range(0));
    SHIFT_BENCH bench(bits);
    for (auto _ : state)
        benchmark::DoNotOptimize(hwl_access_dr(bench.handle, bits, 0, 0, bits, bench.tdi.data(), 0, 0, nullptr));
    report(state, bits);
}

void BM_ShiftDrWriteRead(benchmark::State& state)
{
    unsigned bits = unsigned(state.range(0));
    SHIFT_BENCH bench(bits);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            hwl_access_dr(bench.handle, bits, 0, 0, bits, bench.tdi.data(), 0, bits, bench.tdo.data()));
    report(state, bits);
}

BENCHMARK(BM_ShiftDrWrite)->Arg(32)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_ShiftDrWriteRead)->Arg(32)->Arg(4096)->Arg(1 << 20);

} // namespace
