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
    // Checked before the hub is dereferenced for its node on the next line.
    ASSERT_NE(nullptr, hub);
    // The pointer form of the cast turns a wrong node type into a failed assertion instead of an
    // exception.
    auto* node = dynamic_cast<SIM_QPFL_NODE*>(&hub->node(0));
    ASSERT_NE(nullptr, node);
    ASSERT_EQ(2u, node->flash_count());
    // count=2 gives two flashes of the same line's settings, and mbit=256 picks the N25Q256 for
    // the second one too.
    EXPECT_STREQ("N25Q256", node->flash(1).part().name);
    EXPECT_EQ(11u, node->description().type);

    SIM_HARDWARE_FILE_ERROR too_many;
    // A count of 32 is refused while the same board with a count of 2 parses.
    EXPECT_FALSE(sim_parse_hardware_text(text + "node qpfl count=32\n", too_many));
}

TEST(SimQpflNodeFile, JedecBytesNameTheFlash)
{
    const std::string device = "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n"
                               "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n";
    struct CASE
    {
        const char* jedec;
        const char* part;  // nullptr: the line is refused
    };
    // The accepted values are three or five comma-separated bytes, each of two hex digits in
    // either case and without a prefix. Refusals come in two kinds: well-formed bytes that name no
    // part, such as 20,BA,99, and malformed lists, such as four bytes, an empty field, a single
    // digit or a trailing comma.
    const CASE cases[] = {
        {"C2,20,18", "MX25L12835"},
        {"ef,40,13", "W25Q40"},
        // Three bytes take the first part that answers them; the fifth byte tells the layouts apart.
        {"01,20,18", "S25FL128S"},
        {"01,20,18,4D,00", "S25FL128S_256K"},
        {"20,BA,99", nullptr},
        {"FF,FF,FF", nullptr},  // parts without an identification are not named so
        {"20,BA", nullptr},
        {"20,BA,19,00", nullptr},
        {"20,,19", nullptr},
        {"0x20,BA,19", nullptr},
        {"20,BA,9", nullptr},
        {"20BA19", nullptr},
        {"20,BA,19,", nullptr},
    };
    for (const CASE& c : cases)
    {
        // All cases share the assertions below, so the trace is what tells which value failed.
        SCOPED_TRACE(c.jedec);
        SIM_HARDWARE_FILE_ERROR error;
        std::unique_ptr<SIM_WORLD> world =
            sim_parse_hardware_text(device + "node qpfl type=11 jedec=" + c.jedec + "\n", error);
        if (!c.part)
        {
            EXPECT_FALSE(world);
            // The message has to mention the key, which shows that the line was refused for its
            // jedec value and not for something else.
            EXPECT_NE(error.message.find("jedec"), std::string::npos) << error.message;
            // There is no world to inspect after a refusal; the lines below would dereference
            // null.
            continue;
        }
        // A failure here ends the whole test, so the remaining cases do not run.
        ASSERT_TRUE(world) << error.message;
        auto& node = dynamic_cast<SIM_QPFL_NODE&>(world->cable(0).chain().device(0).debug_hub()->node(0));
        EXPECT_STREQ(c.part, node.flash(0).part().name);
        // The description written back names the same flash.
        std::unique_ptr<SIM_WORLD> again = sim_parse_hardware_text(sim_write_hardware_text(*world), error);
        ASSERT_TRUE(again) << error.message;
        // Comparing part names rather than texts leaves the writer free to describe the flash with
        // other keys.
        EXPECT_STREQ(c.part, dynamic_cast<SIM_QPFL_NODE&>(again->cable(0).chain().device(0).debug_hub()->node(0))
                                 .flash(0)
                                 .part()
                                 .name);
    }

    // mbit and jedec are two ways of choosing the part, and a line that gives both is refused.
    SIM_HARDWARE_FILE_ERROR both;
    EXPECT_FALSE(sim_parse_hardware_text(device + "node qpfl type=11 mbit=256 jedec=20,BA,19\n", both));
}
