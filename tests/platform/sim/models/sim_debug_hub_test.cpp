// The simulated debug hub as a hardware description file names it: nodes on a device's hub, the
// description written back, and the faults a node line can have.
#include "platform/debughub/debughub_api.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/sim_hardware_file.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

namespace {

// The node lines follow the device whose hub they join, and their order gives the node index. The
// first leaves out the manufacturer and the second leaves out the instruction length, so both
// forms are exercised.
const char* const k_hub_world =
    "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n"
    "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10 hub_version=2\n"
    "node loopback type=5 version=3 instance=0 ir=6\n"
    "node loopback manufacturer=0x6E type=12 version=1 instance=2 length=100\n";

TEST(SimDebugHubFile, HubAndNodesRoundTripThroughTheDescription)
{
    SIM_HARDWARE_FILE_ERROR error;
    std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(k_hub_world, error);
    ASSERT_TRUE(world) << error.message;
    SIM_DEBUG_HUB* hub = world->cable(0).chain().device(0).debug_hub();
    ASSERT_NE(nullptr, hub);
    EXPECT_EQ(2u, hub->version());
    ASSERT_EQ(2u, hub->node_count());
    EXPECT_EQ(6u, hub->node(0).ir_length());
    // Refers to data inside world, which therefore has to outlive the checks below.
    const SIM_HUB_NODE_DESCRIPTION& second = hub->node(1).description();
    EXPECT_EQ(110u, second.manufacturer);
    EXPECT_EQ(12u, second.type);
    EXPECT_EQ(2u, second.instance);

    const std::string written = sim_write_hardware_text(*world);
    std::unique_ptr<SIM_WORLD> again = sim_parse_hardware_text(written, error);
    ASSERT_TRUE(again) << error.message << "\n" << written;
    // The second writing is compared with the first, not with the input text, because the writer
    // may order or format keys differently. Equal hub records then show that the nodes themselves
    // survived, not just the wording.
    EXPECT_EQ(written, sim_write_hardware_text(*again));
    EXPECT_EQ(hub->records(), again->cable(0).chain().device(0).debug_hub()->records());
}

TEST(SimDebugHubFile, NodeLinesNeedAHubAndAKnownKind)
{
    const std::string cable = "cable \"C\" pid=1\n";
    struct CASE
    {
        std::string text;
        int line;
    } cases[] = {
        {cable + "node loopback type=5\n", 2},
        {cable + "device generic name=g idcode=0x1 ir=4 idcode_instruction=0x6\nnode loopback\n", 3},
        {cable + "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\nnode teapot\n", 3},
        {cable + "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\nnode loopback type=256\n", 3},
        {cable + "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\nnode loopback type=x\n", 3},
    };
    for (const CASE& c : cases) {
        SIM_HARDWARE_FILE_ERROR error;
        EXPECT_FALSE(sim_parse_hardware_text(c.text, error)) << c.text;
        EXPECT_EQ(c.line, error.line) << c.text;
    }
}

class SimDebugHubTest : public SIM_WORLD_TEST
{
};

TEST_F(SimDebugHubTest, HubOfADescribedDeviceAnswersTheClientOnceConfigured)
{
    SIM_HARDWARE_FILE_ERROR error;
    std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(k_hub_world, error);
    ASSERT_TRUE(world);
    // The reference is taken before the world is handed over. Moving the unique_ptr transfers
    // ownership without relocating the devices, so it can still be used to configure the FPGA. The
    // static_cast is unchecked and relies on the sram_fpga line in the description.
    auto& fpga = static_cast<SIM_SRAM_FPGA&>(world->cable(0).chain().device(0));
    sim_install_world(std::move(world));
    // The FPGA is configured before the client is asked for devices, since the hub is expected to
    // answer only from then on.
    sim_configure_fpga(fpga);

    unsigned count = 0;
    const char* const* names = nullptr;
    ASSERT_EQ(DHUB_OK, dhub_get_device("USB-Zapline [USB-0]", &count, &names));
    DHUB_HUB hub = 0;
    ASSERT_EQ(DHUB_OK, dhub_hub_open("USB-Zapline [USB-0]", names[0], &hub));
    // count is reused: it held the number of devices and now takes the number of nodes.
    ASSERT_EQ(DHUB_OK, dhub_hub_get_number_of_nodes(hub, &count));
    EXPECT_EQ(2u, count);
    DHUB_NODE_INFO info{};
    // Index 1 is the second node line, which gives type 12 and version 1.
    ASSERT_EQ(DHUB_OK, dhub_hub_get_node_info(hub, 1, &info));
    EXPECT_EQ(12u, info.node_type);
    EXPECT_EQ(1u, info.version);
    EXPECT_EQ(DHUB_OK, dhub_hub_close(hub));
}

} // namespace
