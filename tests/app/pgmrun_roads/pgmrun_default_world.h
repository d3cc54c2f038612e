// The fixtures of the tests of pgmrun's commands, run in-process on the simulated world: on the
// virtual clock and with no settings, the world emptied and the settings cleared afterwards
// (SIM_RUN_TEST). example() names a file the build wrote into the examples' folder.
#pragma once

#include "platform/sim/sim_hardware_file.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <string>

// BASE is ::testing::Test, or ::testing::TestWithParam<ROW> for a table of cases; the test installs
// the world it runs on.
template <typename BASE = ::testing::Test>
class PGMTEST_ROAD_TEST : public SIM_RUN_TEST<BASE>
{
protected:
    static std::string example(const std::string& name) { return std::string(PGM_EXAMPLES_DIR) + "/" + name; }
};

// The same on the embedded default world, installed for each test.
class PGMTEST_DEFAULT_WORLD_TEST : public PGMTEST_ROAD_TEST<>
{
protected:
    void SetUp() override
    {
        PGMTEST_ROAD_TEST::SetUp();
        sim_install_world_text(sim_default_hardware_text());
    }
};
