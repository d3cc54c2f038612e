// A run stopped by another thread while it shifts a bitstream: the user's thread sets the stop flag
// while the engine's thread is inside the run (it waits in its progress function until the flag is
// set, so the stop always lands mid-run). Built under ThreadSanitizer too.
#include "pgm/pgme/pgme_engine.h"
#include "platform/corelib/corelib_general.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/sim/models/sim_fpga.h"
#include "support/message_recorder.h"
#include "support/pgme_programmer_access.h"
#include "support/proglib_cdf_builder.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

constexpr std::size_t IMAGE_BITS = std::size_t{4} << 20;

// The meeting point of the engine's progress function and the user's thread.
struct STOP_POINT
{
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool stopped = false;
};
STOP_POINT* g_stop_point = nullptr;

// Once the run is under way, hands over to the user's thread and waits until it has asked to stop.
void progress_until_stopped(unsigned percent)
{
    if (percent == 0 || !g_stop_point)
        return;
    std::unique_lock lock(g_stop_point->mutex);
    g_stop_point->reached = true;
    g_stop_point->changed.notify_all();
    g_stop_point->changed.wait(lock, [] { return g_stop_point->stopped; });
}

TEST(PgmeProgrammerStop, RunStoppedFromAnotherThreadEndsCancelledWithTheDeviceUnconfigured)
{
    gen_clock_set_virtual(true);
    PGMTEST_TEMP_DIR dir;
    auto world = std::make_unique<SIM_WORLD>();
    SIM_CABLE& cable = world->add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG);
    auto& fpga = dynamic_cast<SIM_SRAM_FPGA&>(cable.chain().add(sim_create_device(
        {"sram_fpga", "ar5c10", 0x020B10DD, 10, 0x059, {{"config_bits", std::to_string(IMAGE_BITS)}}})));
    const unsigned long id = cable.id();
    sim_install_world(std::move(world));

    PGMTEST_PROGRAMMING_FILE design;
    design.device = "ar5c10";
    design.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(IMAGE_BITS / 8 - SIM_FPGA_IMAGE_OVERHEAD, 5));
    ASSERT_TRUE(design.write(dir.file("design.sof")));
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> elements;
    std::vector<PGM_CHAIN_ELEMENT*> chain = pgmtest_read_chain(
        "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x1 file=\"" + dir.file("design.sof") + "\"\n", elements);

    PGME_PROGRAMMER programmer;
    ASSERT_TRUE(programmer.set_hardware(id));
    PGME_PROGRAMMER_TEST_ACCESS::set_last_percent(0);
    programmer.set_progress_func(&progress_until_stopped);
    STOP_POINT point;
    g_stop_point = &point;
    std::thread user([&] {
        std::unique_lock lock(point.mutex);
        point.changed.wait(lock, [&] { return point.reached; });
        programmer.set_user_stop(true);
        point.stopped = true;
        point.changed.notify_all();
    });

    PGMTEST_MESSAGE_RECORDER messages;
    const bool ok = programmer.engage(PGM_MODE_JTAG, &chain, false, nullptr);
    user.join();
    g_stop_point = nullptr;

    EXPECT_FALSE(ok);
    const std::vector<unsigned> ids = messages.ids();
    EXPECT_NE(std::find(ids.begin(), ids.end(), 209028u), ids.end()) << "the run is reported as cancelled";
    EXPECT_FALSE(fpga.configuration().user_mode());
    programmer.set_user_stop(false);
    sim_install_world(std::make_unique<SIM_WORLD>());
}

} // namespace
