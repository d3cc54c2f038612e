// A whole active-serial run: engage erases, programs and verifies a 16 Mbit serial configuration
// flash on the cable's active-serial port from a full programming file (file read, data
// bit-reversed, one command per 256-byte page, status polls, 2048-byte read-back).
#include "pgm/pgme/pgme_engine.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/sim/models/sim_serial_flash.h"
#include "support/proglib_cdf_builder.h"
#include "support/proglib_files.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace
{
// Times an active-serial run against a simulated flash, from the call to engage until it returns.
// BENCH_RUN first builds a world with one cable and the flash, writes a programming file and reads
// a chain description that names it. The benchmark then engages that same chain in every
// iteration, so set-up stays outside the timed loop. The clock and the message sink are
// process-wide, and the sink is put back at the end.
constexpr std::size_t FLASH_BYTES = 0x200000;

struct BENCH_RUN
{
    PGMTEST_TEMP_DIR dir;
    PGME_PROGRAMMER programmer;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> elements;
    std::vector<PGM_CHAIN_ELEMENT*> chain;

    BENCH_RUN()
    {
        // With the virtual clock the devices' waits take no real time, so the figure shows the
        // cost of the code, not of the flash.
        gen_clock_set_virtual(true);
        msg_set_sink([](const MSG_RECORD&) {});
        auto world = std::make_unique<SIM_WORLD>();
        SIM_CABLE& cable = world->add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG | HWL_FEATURE_ACTIVE_SERIAL);
        std::string error;
        cable.set_active_serial_target(SIM_SERIAL_FLASH::create({{"flash", "KRNS16"}}, error));
        // The id is read while the world is still owned here; the programmer finds the cable by it
        // once the world is installed.
        const unsigned long id = cable.id();
        sim_install_world(std::move(world));
        programmer.set_hardware(id);

        PGMTEST_PROGRAMMING_FILE image;
        image.kind = PGMIO_CONTAINER_POF;
        image.device = "ksc16";
        image.config = pgmtest_pattern_bytes(FLASH_BYTES, 5);
        image.write(dir.file("image.pof"));
        const std::string text = "PGMCDF 1\nmode AS\ndevice ksc16 ops=0x3 file=\"" + dir.file("image.pof") + "\"\n";
        chain = pgmtest_read_chain(text, elements);
    }

    ~BENCH_RUN()
    {
        // This runs before the members are destroyed, so the simulated cable goes first, then the
        // chain, the programmer and the folder with the image.
        sim_install_world(std::make_unique<SIM_WORLD>());
        msg_set_sink({});
    }
};

void BM_EngageActiveSerialProgramVerify(benchmark::State& state)
{
    BENCH_RUN run;
    for (auto _ : state)
    {
        if (!run.programmer.engage(PGM_MODE_ACTIVE_SERIAL, &run.chain, false, nullptr))
        {
            state.SkipWithError("the flash was not programmed");
            break;
        }
    }
    // Each iteration adds 0x200000 * 8 / 1e6 = 16.78 Mbit, and kIsRate divides the sum by the
    // measured time.
    state.counters["Mbit"] = benchmark::Counter(static_cast<double>(state.iterations()) * FLASH_BYTES * 8 / 1e6,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EngageActiveSerialProgramVerify)->Unit(benchmark::kMillisecond);
} // namespace
