/*
 * Checks how a programmer selects a cable by its identifier, reads the cable's record and clock
 * settings, and passes a one-letter parameter down to it. The fixture installs a simulated world
 * with one cable before each test; set_hardware looks the identifier up there, and the chain it
 * yields is what the static clock queries and the parameter call work on.
 */
#include "pgm/pgme/pgme_engine.h"

#include "platform/sim/sim_world.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace {

// One simulated cable, identifier 7, with a 6 MHz JTAG clock.
class PgmeCable : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The world must be complete before it is handed over. Moving the unique_ptr does not move
        // the world itself, so the cable pointer taken here still points at the installed cable.
        auto world = std::make_unique<SIM_WORLD>();
        cable = &world->add_cable("USB-Zapline [USB-0]", 0x6001, 0xB, 7);
        cable->set_parameter("JtagClock", 6000000);
        sim_install_world(std::move(world));
    }

    SIM_CABLE* cable = nullptr;
};

TEST_F(PgmeCable, KnownCableIsSelectedWithItsRecord)
{
    PGME_PROGRAMMER programmer;
    ASSERT_TRUE(programmer.set_hardware(7));
    EXPECT_TRUE(programmer.request_hardware());
    ASSERT_NE(programmer.get_chain_id(), nullptr);
    EXPECT_STREQ(programmer.get_hwl_hardware_name(), "USB-Zapline [USB-0]");
    EXPECT_EQ(programmer.get_hwl_pid(), 0x6001ul);
    EXPECT_EQ(programmer.get_hwl_feautures(), 0xBul);

    HWL_CHAIN* chain = programmer.get_chain_id();
    EXPECT_EQ(PGME_PROGRAMMER::get_jtagclk(chain), 6000000ul);
    EXPECT_FALSE(PGME_PROGRAMMER::is_jtagclk_auto_adjust_enabled(chain));
    // Changed after the selection: the query has to see the cable's present value through the same
    // chain.
    cable->set_parameter("JtagClockAutoAdjust", 1);
    EXPECT_TRUE(PGME_PROGRAMMER::is_jtagclk_auto_adjust_enabled(chain));
}

TEST_F(PgmeCable, UnknownCableLeavesNoCable)
{
    PGME_PROGRAMMER programmer;
    ASSERT_TRUE(programmer.set_hardware(7));
    EXPECT_FALSE(programmer.set_hardware(99)); // a failed selection also drops the earlier cable
    EXPECT_EQ(programmer.get_chain_id(), nullptr);
    EXPECT_EQ(programmer.get_hwl_hardware_name(), nullptr);
    EXPECT_EQ(programmer.get_hwl_pid(), 0ul);
    EXPECT_EQ(programmer.get_hwl_feautures(), 0ul);
    EXPECT_FALSE(programmer.request_hardware());
    // Clock queries on no chain fail quietly.
    EXPECT_EQ(PGME_PROGRAMMER::get_jtagclk(nullptr), 0ul);
    EXPECT_FALSE(PGME_PROGRAMMER::is_jtagclk_auto_adjust_enabled(nullptr));
}

TEST_F(PgmeCable, LetterParameterReachesTheCable)
{
    PGME_PROGRAMMER programmer;
    ASSERT_TRUE(programmer.set_hardware(7));
    EXPECT_EQ(pgme_set_letter_parameter(programmer.get_chain_id(), 'F', 0), 0);
    ASSERT_FALSE(cable->parameter_writes().empty());
    // Only the last write is compared; the letter arrives as a one-character name.
    EXPECT_EQ(cable->parameter_writes().back(), (std::pair<std::string, unsigned long>("F", 0)));
    EXPECT_NE(pgme_set_letter_parameter(nullptr, 'F', 0), 0);
}

} // namespace
