// A whole JTAG configuration run: engage configures a 64 Mbit SRAM FPGA in the middle of a
// three-device simulated chain (bitstream built from the element's data, shifted, checked by the
// device, started up). The programming file is read once, before the timed runs, when the chain
// description is read: reading and checking the file are measured by bench_pgmrun. Set against
// bench_engine_load_dr, the difference is what the run adds to the shift itself.
#include "pgm/pgme/pgme_engine.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/sim/models/sim_fpga.h"
#include "support/proglib_cdf_builder.h"
#include "support/proglib_files.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace
{
constexpr std::size_t IMAGE_BITS = std::size_t{64} << 20;

struct BENCH_RUN
{
    PGMTEST_TEMP_DIR dir;
    PGME_PROGRAMMER programmer;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> elements;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    SIM_SRAM_FPGA* fpga = nullptr;
    SIM_CHAIN* sim_chain = nullptr;

    BENCH_RUN()
    {
        gen_clock_set_virtual(true);
        msg_set_sink([](const MSG_RECORD&) {});
        auto world = std::make_unique<SIM_WORLD>();
        SIM_CABLE& cable = world->add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG);
        cable.chain().add(sim_create_device({"generic", "zb2c240", 0x020A10DD, 10, 0x059, {}}));
        fpga = dynamic_cast<SIM_SRAM_FPGA*>(&cable.chain().add(sim_create_device(
            {"sram_fpga", "ar5c10", 0x020B10DD, 10, 0x059, {{"config_bits", std::to_string(IMAGE_BITS)}}})));
        cable.chain().add(sim_create_device({"generic", "zb2c240", 0x020A10DD, 10, 0x059, {}}));
        const unsigned long id = cable.id();
        sim_chain = &cable.chain();
        sim_install_world(std::move(world));
        programmer.set_hardware(id);

        PGMTEST_PROGRAMMING_FILE design;
        design.device = "ar5c10";
        design.config =
            sim_fpga_configuration_image(pgmtest_pattern_bytes(IMAGE_BITS / 8 - SIM_FPGA_IMAGE_OVERHEAD, 5));
        design.write(dir.file("big.sof"));
        const std::string text = "PGMCDF 1\nmode JTAG\ndevice zb2c240 ops=0x0\ndevice ar5c10 ops=0x1 file=\"" +
                                 dir.file("big.sof") + "\"\ndevice zb2c240 ops=0x0\n";
        chain = pgmtest_read_chain(text, elements);
    }

    ~BENCH_RUN()
    {
        sim_install_world(std::make_unique<SIM_WORLD>());
        msg_set_sink({});
    }
};

void BM_EngageSramConfiguration(benchmark::State& state)
{
    BENCH_RUN run;
    const unsigned long long cycles_before = run.sim_chain->cycles();
    for (auto _ : state)
    {
        const bool ok = run.programmer.engage(PGM_MODE_JTAG, &run.chain, false, nullptr);
        if (!ok || !run.fpga->configuration().user_mode())
        {
            state.SkipWithError("the FPGA was not configured");
            break;
        }
    }
    state.counters["Mbit"] = benchmark::Counter(static_cast<double>(state.iterations()) * IMAGE_BITS / 1e6,
                                                  benchmark::Counter::kIsRate);
    // TCK cycles per payload bit: the protocol's overhead over the bitstream itself.
    state.counters["TCK/bit"] = static_cast<double>(run.sim_chain->cycles() - cycles_before) /
                                (static_cast<double>(state.iterations()) * IMAGE_BITS);
}
BENCHMARK(BM_EngageSramConfiguration)->Unit(benchmark::kMillisecond);
} // namespace
