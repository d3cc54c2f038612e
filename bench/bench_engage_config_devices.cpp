// Whole JTAG runs on configuration devices: engage erases, programs and verifies a 1 Mbit enhanced
// configuration device (every page written: one word scan per word, page reads as one raw sequence
// of 2048 captures) and a KRN2 device (one 64-bit scan per word, 128-word block reads).
#include "pgm/pgme/pgme_engine.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/sim/sim_world.h"
#include "support/proglib_cdf_builder.h"
#include "support/proglib_files.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace
{
// Times JTAG runs on two simulated configuration devices that share one fixture and one loop. A
// PART describes the device to simulate and the size of its image; BENCH_RUN turns it into a
// world, a programming file and a chain description, and run() engages that chain until the
// benchmark has enough iterations. Both benchmarks differ only in the PART they pass, so a further
// device needs just another PART and a registration.
struct PART
{
    const char* kind;
    const char* name;
    std::uint32_t idcode;
    std::size_t bytes;
};

constexpr PART ENHANCED{"oskin", "kce1", 0x0100A0DD, 131072};
// The size is counted in 64-bit words of 8 bytes: 26496 words are 211968 bytes, or 207 blocks of
// 128 words.
constexpr PART KRN2{"krn2", "KRN2", 0x0E0030DD, 26496 * 8};

struct BENCH_RUN
{
    PGMTEST_TEMP_DIR dir;
    PGME_PROGRAMMER programmer;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> elements;
    std::vector<PGM_CHAIN_ELEMENT*> chain;

    explicit BENCH_RUN(const PART& part)
    {
        gen_clock_set_virtual(true);
        msg_set_sink([](const MSG_RECORD&) {});
        auto world = std::make_unique<SIM_WORLD>();
        SIM_CABLE& cable = world->add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG);
        // The same part name goes to the simulated device, the programming file and the chain
        // description, so the three agree on the device.
        cable.chain().add(sim_create_device({part.kind, part.name, part.idcode, 10, 0x059, {}}));
        const unsigned long id = cable.id();
        sim_install_world(std::move(world));
        programmer.set_hardware(id);

        PGMTEST_PROGRAMMING_FILE image;
        image.kind = PGMIO_CONTAINER_POF;
        image.device = part.name;
        image.config = pgmtest_pattern_bytes(part.bytes, 5);
        image.write(dir.file("image.pof"));
        const std::string text = std::string("PGMCDF 1\nmode JTAG\ndevice ") + part.name + " ops=0x83 file=\"" +
                                 dir.file("image.pof") + "\"\n";
        // The chain holds plain pointers to the elements that the vector owns, so both must live
        // as long as the programmer uses them.
        chain = pgmtest_read_chain(text, elements);
    }

    ~BENCH_RUN()
    {
        // An empty world replaces this one, so the next benchmark does not find its cable.
        sim_install_world(std::make_unique<SIM_WORLD>());
        msg_set_sink({});
    }
};

void run(benchmark::State& state, const PART& part)
{
    // Built before the loop, so writing and reading the files is not timed.
    BENCH_RUN bench(part);
    for (auto _ : state)
    {
        if (!bench.programmer.engage(PGM_MODE_JTAG, &bench.chain, false, nullptr))
        {
            state.SkipWithError("the device was not programmed");
            break;
        }
    }
    // The rate follows the part's size: one iteration counts 1.05 Mbit for ENHANCED and 1.70 Mbit
    // for KRN2.
    state.counters["Mbit"] = benchmark::Counter(static_cast<double>(state.iterations()) * part.bytes * 8 / 1e6,
                                                  benchmark::Counter::kIsRate);
}

void BM_EngageEnhancedConfigurationDevice(benchmark::State& state)
{
    run(state, ENHANCED);
}
BENCHMARK(BM_EngageEnhancedConfigurationDevice)->Unit(benchmark::kMillisecond);

void BM_EngageKrn2(benchmark::State& state)
{
    run(state, KRN2);
}
BENCHMARK(BM_EngageKrn2)->Unit(benchmark::kMillisecond);
} // namespace
