// Data shifted through the engine's chain shifter: 64 Mbit loaded into the middle device of a
// three-device simulated chain, whose data port discards what it receives. The same load straight
// through the JTAG client gives the cable's own cost, so the difference is the engine's.
#include "pgm/pgme/pgme_algorithm.h"
#include "pgm/pgme/pgme_jtag.h"
#include "platform/corelib/corelib_general.h"
#include "platform/proglib/proglib_bit_array.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/sim/sim_world.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{
constexpr std::size_t LOAD_BITS = std::size_t{64} << 20;
constexpr uint32_t CODE_DATA_PORT = 0x002;
constexpr unsigned IR_LENGTH = 10;

// A TAP whose data port takes bitstreams of any length and drops them.
class DISCARDING_TAP : public SIM_TAP_DEVICE
{
public:
    explicit DISCARDING_TAP(const SIM_DEVICE_DESCRIPTION& device) : SIM_TAP_DEVICE(device)
    {
        add_register(CODE_DATA_PORT, std::make_unique<SIM_STREAM_REGISTER>(SIM_STREAM_REGISTER::SINK{}));
    }
};

// One cable, three devices; the middle one opened with its data port selected.
struct BENCH_CHAIN
{
    HWL_HARDWARE hardware{};
    HWL_OPEN* device = nullptr;
    std::vector<unsigned char> data = std::vector<unsigned char>(LOAD_BITS / 8);

    BENCH_CHAIN()
    {
        gen_clock_set_virtual(true);
        auto world = std::make_unique<SIM_WORLD>();
        SIM_CABLE& cable = world->add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG);
        for (uint32_t idcode : {0x020B10DDu, 0x020B20DDu, 0x020B30DDu})
        {
            SIM_DEVICE_DESCRIPTION device;
            device.kind = "bench";
            device.name = "bench";
            device.idcode = idcode;
            device.ir_length = IR_LENGTH;
            cable.chain().add(std::make_unique<DISCARDING_TAP>(device));
        }
        const unsigned long id = cable.id();
        sim_install_world(std::move(world));
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<unsigned char>(i * 131 + 7);

        const HWL_CLAIM claim{HWL_CLAIM_EXCLUSIVE, CODE_DATA_PORT};
        if (hwl_find_hardware(id, &hardware, 0) != 0 || hwl_lock_chain(hardware.chain, 0) != 0)
            return;
        unsigned long count = 0;
        hwl_read_device_chain(hardware.chain, &count, nullptr, true);
        hwl_open_device(hardware.chain, 1, &device, &claim, 1, "bench");
        hwl_unlock_chain(hardware.chain);
        hwl_access_ir(device, CODE_DATA_PORT, nullptr, 0);
    }

    ~BENCH_CHAIN()
    {
        hwl_close_device(device);
        sim_install_world(std::make_unique<SIM_WORLD>());
    }
};

void report_rate(benchmark::State& state)
{
    state.counters["Mbit"] = benchmark::Counter(static_cast<double>(state.iterations()) * LOAD_BITS / 1e6,
                                                  benchmark::Counter::kIsRate);
}

// The engine's single-device load, in pieces of chunk_bits (0: one piece).
void BM_EngineLoadDr(benchmark::State& state)
{
    BENCH_CHAIN bench;
    const std::vector<PGM_CHAIN_ELEMENT*> chain;
    PGME_JTAG_CHAIN shifter(chain);
    const auto chunk_bits = static_cast<unsigned>(state.range(0));
    for (auto _ : state)
        if (!shifter.load_dr(LOAD_BITS, bench.data.data(), 0, bench.device, 0, chunk_bits))
            state.SkipWithError("load_dr failed");
    report_rate(state);
}
BENCHMARK(BM_EngineLoadDr)->Arg(0)->Arg(1 << 20)->Arg(1 << 15)->Unit(benchmark::kMillisecond);

// The first load on a fresh world and chain (nothing warmed up), set against the steady state above.
void BM_EngineLoadDrFirstCall(benchmark::State& state)
{
    const std::vector<PGM_CHAIN_ELEMENT*> chain;
    for (auto _ : state)
    {
        state.PauseTiming();
        {
            BENCH_CHAIN bench;
            PGME_JTAG_CHAIN shifter(chain);
            state.ResumeTiming();
            if (!shifter.load_dr(LOAD_BITS, bench.data.data(), 0, bench.device, 0, 0))
                state.SkipWithError("load_dr failed");
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    report_rate(state);
}
BENCHMARK(BM_EngineLoadDrFirstCall)->Unit(benchmark::kMillisecond)->Iterations(10);

// The multi-device form with the middle position active: one scan of the whole array.
void BM_EngineLoadDrVector(benchmark::State& state)
{
    BENCH_CHAIN bench;
    PGM_CHAIN_ELEMENT first, middle, last;
    std::vector<PGM_CHAIN_ELEMENT*> chain = {&first, &middle, &last};
    for (unsigned i = 0; i < chain.size(); ++i)
        chain[i]->set_position(i);
    PGME_ALG_OP_MASK mask[3];
    mask[1].set_active();
    PGME_JTAG_CHAIN shifter(chain);
    shifter.set_mask(mask);
    PGM_BIT_ARRAY data;
    data.init_array(bench.data.data(), LOAD_BITS);
    PGM_BIT_ARRAY unused;
    HWL_OPEN* handles[] = {bench.device};
    for (auto _ : state)
        if (!shifter.load_dr({&unused, &data, &unused}, 0, handles, 0))
            state.SkipWithError("load_dr failed");
    report_rate(state);
}
BENCHMARK(BM_EngineLoadDrVector)->Unit(benchmark::kMillisecond);

// The same data straight through the client, one call per piece: the cable's own cost.
void BM_ClientLoadDr(benchmark::State& state)
{
    BENCH_CHAIN bench;
    const auto chunk_bits = static_cast<unsigned>(state.range(0));
    const unsigned piece = chunk_bits == 0 ? unsigned(LOAD_BITS) : chunk_bits;
    for (auto _ : state)
        for (std::size_t start = 0; start < LOAD_BITS; start += piece)
        {
            unsigned flags = start != 0 ? unsigned{HWL_ACCESS_CONTINUES} : 0u;
            if (start + piece < LOAD_BITS)
                flags |= HWL_ACCESS_MORE_FOLLOWS;
            hwl_access_dr(bench.device, piece, flags, 0, piece, bench.data.data() + start / 8, 0, 0, nullptr);
        }
    report_rate(state);
}
BENCHMARK(BM_ClientLoadDr)->Arg(0)->Arg(1 << 20)->Arg(1 << 15)->Unit(benchmark::kMillisecond);
} // namespace
