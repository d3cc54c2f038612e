// Ctrl-C as engage handles it (pgmrun_stop.h), in-process on the virtual clock: a signal that comes
// while the flash CPLD of the default world is being programmed stops the run at its next word; the
// run leaves ISP, gives the chain back and ends as cancelled. A second signal ends the process.
#include "app/pgmrun_stop.h"

#include "pgm/pgme/pgme_engine.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/sim/models/sim_zebii_cpld.h"
#include "platform/sim/sim_hardware_file.h"
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "support/sim_worlds.h"
#include "app/pgmrun_commands.h"
#include "platform/sim/sim_state.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace
{
constexpr unsigned PROGRAMMING_ID = 209023;
constexpr unsigned CANCELLED_ID = 209028;
constexpr unsigned SUCCEEDED_ID = 209011;
constexpr std::size_t ZEBII_CPLD_POSITION = 1;

using PgmrunStop = PGMTEST_DEFAULT_WORLD_TEST;
} // namespace

TEST_F(PgmrunStop, SignalDuringTheRunEndsItCancelledAfterItsCleanUp)
{
    SIM_WORLD& world = sim_world();
    PGME_PROGRAMMER programmer;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    unsigned long value = 0;
    const bool read = programmer.read_cdf(FIO_PATH(example("flash_cpld.cdf")), mode, chain, value, nullptr, true);
    const std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> owned(chain.begin(), chain.end());
    ASSERT_TRUE(read);
    ASSERT_TRUE(programmer.set_hardware(world.cable(0).id()));
    std::vector<unsigned> posted;
    const MSG_SINK previous = msg_set_sink([&posted](const MSG_RECORD& record) {
        posted.push_back(record.id);
        if (record.id == PROGRAMMING_ID)
            std::raise(SIGINT);   // as a user's Ctrl-C while the device is being programmed
    });
    bool ok = true;
    {
        const PGMRUN_STOP_ON_SIGNALS stop(programmer);
        ok = programmer.engage(mode, &chain, false, nullptr);
    }
    msg_set_sink(previous);

    EXPECT_FALSE(ok);
    EXPECT_NE(std::find(posted.begin(), posted.end(), CANCELLED_ID), posted.end());
    EXPECT_EQ(std::find(posted.begin(), posted.end(), SUCCEEDED_ID), posted.end());
    const auto& cpld = dynamic_cast<const SIM_ZEBII_CPLD&>(world.cable(0).chain().device(ZEBII_CPLD_POSITION));
    EXPECT_FALSE(cpld.in_isp());
    EXPECT_FALSE(cpld.done()) << "the program stage ran to its end";
    HWL_CHAIN* cable_chain = programmer.get_chain_id();
    ASSERT_EQ(hwl_lock_chain(cable_chain, 0), HWL_OK) << "the run left the chain locked";
    hwl_unlock_chain(cable_chain);
    // The handlers are the process's own again: SIGINT is back to its default.
    struct sigaction now{};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(PgmrunStopDeathTest, SecondSignalEndsTheProcessAtOnce)
{
    EXPECT_EXIT(
        {
            PGME_PROGRAMMER programmer;
            const PGMRUN_STOP_ON_SIGNALS stop(programmer);
            std::raise(SIGINT);
            if (!programmer.get_user_stop())
                std::_Exit(3);
            std::raise(SIGTERM);
            std::_Exit(4);
        },
        ::testing::ExitedWithCode(128 + SIGTERM), "stopping the run after its clean-up");
}

namespace
{
using PgmrunStopAtExitDeathTest = PGMTEST_DEFAULT_WORLD_TEST;

void stop_as_the_exit_begins() { std::raise(SIGTERM); }
} // namespace

// A stop signal as the process ends, while its exit folds the simulated state's journal into the
// state file, is held as one during a run: the process ends with its own status, and the folder
// holds the state file alone, whole.
TEST_F(PgmrunStopAtExitDeathTest, AStopSignalAsTheProcessEndsIsHeldThroughTheFold)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    PGMTEST_TEMP_DIR state;
    EXPECT_EXIT(
        {
            gen_set_sim_state_folder(state.path());
            sim_install_world(nullptr);
            // The first run writes the state whole, the second a record of its journal (run as main
            // runs them: the death test takes what they print).
            for (const char* description : {"flash_cpld.cdf", "blinky.cdf"})
                if (pgmrun_run({"engage", example(description)}) != 0)
                    std::_Exit(3);
            if (!std::filesystem::exists(state.file("cable-1.journal")))
                std::_Exit(4);
            // As main does once the command is done.
            pgmrun_hold_stop_signals_through_the_exit();
            // Registered last, so run first as the exit begins: the fold of the journal follows.
            std::atexit(stop_as_the_exit_begins);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "stopping the run");
    EXPECT_FALSE(std::filesystem::exists(state.file("cable-1.journal"))) << "the journal was not folded";
    std::ifstream in(state.file("cable-1.state"), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string fault;
    EXPECT_TRUE(sim_state_restore(sim_world().cable(0), text, fault)) << fault;
}
