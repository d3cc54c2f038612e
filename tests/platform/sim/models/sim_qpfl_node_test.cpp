// The quad-SPI loader node as a hardware description file names it.
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_qpfl_node.h"
#include "platform/sim/sim_hardware_file.h"

#include <gtest/gtest.h>

#include <string>

TEST(SimQpflNodeFile, NodeLineGivesItsFlashes)
{
    const std::string text = "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n"
                             "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
                             "node qpfl type=11 count=2 mbit=256 multi_io=1\n";
    SIM_HARDWARE_FILE_ERROR error;
    std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(text, error);
    ASSERT_TRUE(world) << error.message;
    SIM_DEBUG_HUB* hub = world->cable(0).chain().device(0).debug_hub();
    ASSERT_NE(nullptr, hub);
    auto* node = dynamic_cast<SIM_QPFL_NODE*>(&hub->node(0));
    ASSERT_NE(nullptr, node);
    ASSERT_EQ(2u, node->flash_count());
    EXPECT_STREQ("N25Q256", node->flash(1).part().name);
    EXPECT_EQ(11u, node->description().type);

    SIM_HARDWARE_FILE_ERROR too_many;
    EXPECT_FALSE(sim_parse_hardware_text(text + "node qpfl count=32\n", too_many));
}
