// Tests of pgmrun's commands, run in-process on the simulated default world, on the virtual clock and
// with no settings; the world is emptied afterwards. example() names a file the build wrote into
// the examples' folder.
#pragma once

#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/sim/sim_hardware_file.h"
#include "platform/sim/sim_world.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

class PGMTEST_DEFAULT_WORLD_TEST : public ::testing::Test
{
protected:
    void SetUp() override
    {
        gen_clock_set_virtual(true);
        cfg_clear_all();
        sim_install_world_text(sim_default_hardware_text());
    }
    void TearDown() override { sim_install_world(std::make_unique<SIM_WORLD>()); }

    static std::string example(const std::string& name) { return std::string(PGM_EXAMPLES_DIR) + "/" + name; }
};
