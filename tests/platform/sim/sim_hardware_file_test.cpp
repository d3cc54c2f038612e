/*
 * Feeds text descriptions of cables and their device chains to the parser and checks the SIM_WORLD
 * that comes back, or the line and message when none does. A parsed world is also written out and
 * parsed again, which ties the writer to the parser. The process-wide loader is driven through the
 * PGM_SIM_HARDWARE environment variable, with a recorder catching what it posts. Two models
 * registered at namespace scope are in place before the tests run, so they also shape the built-in
 * world that the loader falls back to.
 */
#include "platform/sim/sim_hardware_file.h"

#include "platform/corelib/corelib_messages.h"
#include "platform/jtaglink/jtaglink_client.h"
#include "support/message_recorder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

// Mixes the forms the parser must accept: whole-line and trailing remarks, a blank line, quoted
// names holding spaces, hexadecimal and decimal numbers, and keys left out.
const char* const k_description =
    "# two cables\n"
    "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0xB JtagClock=6000000 MaxShiftLen=4096\n"
    "device generic name=ar5c10 idcode=0x020B10DD ir=10 ps_bits=4096   # configured passively\n"
    "device generic name=\"no id\" ir=8\n"
    "device dummy name=DAP idcode=0x4BA00477 ir=4 idcode_instruction=0xE known=1\n"
    "\n"
    "cable \"EthernetZapline [10.0.0.7]\" id=7 pid=0x6020\n"
    "device generic name=zb2c240 idcode=0x020A10DD ir=10 idcode_instruction=0x3F9 user_length=64\n";

TEST(SimHardwareFile, DescriptionRoundTripsIntoTheSameWorld)
{
    SIM_HARDWARE_FILE_ERROR error;
    std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(k_description, error);
    ASSERT_TRUE(world) << error.line << ": " << error.message;
    ASSERT_EQ(2u, world->cable_count());
    SIM_CABLE& first = world->cable(0);
    EXPECT_EQ("USB-Zapline [USB-0]", first.name());
    // The first cable states no id and gets 1, while the second keeps the 7 it states.
    EXPECT_EQ(1ul, first.id());
    EXPECT_EQ(0x6001ul, first.pid());
    EXPECT_EQ(0xBul, first.features());
    EXPECT_EQ(6000000ul, first.chain().tck_hz());
    ASSERT_EQ(3u, first.chain().size());
    EXPECT_EQ("no id", first.chain().device(1).name());
    // A device described without an idcode reads as 0 here, yet still takes its place in the
    // chain.
    EXPECT_EQ(0u, first.chain().device(1).idcode());
    EXPECT_EQ(8u, first.chain().device(1).ir_length());
    EXPECT_EQ("dummy", first.chain().device(2).description().kind);
    // The kind is plain generic; ps_bits is what sets this device apart from its neighbours, and
    // the pointer cast gives null if another class was built.
    EXPECT_NE(nullptr, dynamic_cast<SIM_PASSIVE_SERIAL_TARGET*>(&first.chain().device(0)));
    EXPECT_EQ(7ul, world->cable(1).id());
    EXPECT_EQ(0x3F9u, world->cable(1).chain().device(0).description().idcode_instruction);
    // Options come back as the text that was written, hence "64" and not a number.
    EXPECT_EQ("64", world->cable(1).chain().device(0).option("user_length"));

    // The second writing is compared with the first, not with k_description, whose remarks and
    // spacing need not survive.
    std::string written = sim_write_hardware_text(*world);
    std::unique_ptr<SIM_WORLD> again = sim_parse_hardware_text(written, error);
    ASSERT_TRUE(again) << error.line << ": " << error.message << "\n" << written;
    EXPECT_EQ(written, sim_write_hardware_text(*again));
}

TEST(SimHardwareFile, MalformedDescriptionsNameTheLineAndTheFault)
{
    struct CASE
    {
        const char* text;
        int line;
        const char* fault;
    };
    // Some faults need a close look. The leading comma in ", sram_fpga" makes the match fall in
    // the list of kinds, since the echoed 'sram_fpgaa' follows a quote mark. 0x1FFFFFFFF needs 33
    // bits. With ir=6 the largest instruction is 0x3F, so the 0x59 used when none is stated cannot
    // fit.
    const CASE cases[] = {
        {"device generic name=a idcode=0x020B10DD\n", 1, "before any cable"},
        {"cable \"a\"\nwire x\n", 2, "unknown statement 'wire'"},
        {"cable \"a\n", 1, "quote is not closed"},
        {"cable pid=1\n", 1, "needs a name"},
        {"cable \"a\" pid=12z\n", 1, "'12z' is not a number for pid"},
        {"cable \"a\"\ndevice fpga9000 name=x\n", 2, "unknown device kind 'fpga9000' (the kinds: "},
        {"cable \"a\"\ndevice sram_fpgaa name=x\n", 2, ", sram_fpga"},
        {"cable \"a\"\ndevice generic ir=40\n", 2, "ir must be 2 to 32"},
        {"cable \"a\"\ndevice generic name=NOID ir=1\n", 2, "ir must be 2 to 32, found 1"},
        {"cable \"a\"\ndevice generic idcode=0x1FFFFFFFF\n", 2, "does not fit in 32 bits"},
        {"cable \"a\"\ndevice generic idcode=0x020B10DC\n", 2, "idcode 0x020B10DC has bit 0 clear"},
        {"cable \"a\"\ndevice generic stray\n", 2, "expected key=value"},
        {"cable \"a\" id=3\ncable \"b\" id=3\n", 2, "used twice"},
        {"cable \"a\"\ndevice generic idcode=0x020B10DD ir=6\n", 2, "idcode_instruction 0x59 does not fit in ir=6"},
        {"cable \"a\"\ndevice kq1_cpld name=kq1 ir=10\n", 2, "device kind 'kq1_cpld' cannot be built"},
    };
    for (const CASE& c : cases) {
        SIM_HARDWARE_FILE_ERROR error;
        EXPECT_FALSE(sim_parse_hardware_text(c.text, error)) << c.text;
        EXPECT_EQ(c.line, error.line) << c.text;
        // The fault is searched for as a part of the message, so wording around it may change
        // freely.
        EXPECT_NE(std::string::npos, error.message.find(c.fault)) << c.text << " gave " << error.message;
    }
}

TEST(SimHardwareFile, ProcessWorldComesFromTheNamedFileOrIsRefusedWithAMessage)
{
    PGMTEST_MESSAGE_RECORDER messages;
    // A reference to the recorder's own list, so the later size checks see messages posted after
    // this point.
    const std::vector<MSG_RECORD>& posted = messages.records;
    std::string path = ::testing::TempDir() + "/sim_hardware_test.txt";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // loader opens it.
    std::ofstream(path) << "cable \"Lab\" pid=0x6001\ndevice generic name=x ir=0\n";
    ::setenv("PGM_SIM_HARDWARE", path.c_str(), 1);
    // A refused file still gives a world, one without cables, so callers get no null pointer here.
    std::unique_ptr<SIM_WORLD> refused = sim_load_process_world();
    EXPECT_EQ(0u, refused->cable_count());
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ(MSG_ERROR, posted[0].type);
    EXPECT_NE(std::string::npos, posted[0].text.find(path + ", line 2: ir must be 2 to 32")) << posted[0].text;

    std::ofstream(path) << "cable \"Lab\" pid=0x6001\ndevice generic name=x idcode=0x020B10DD ir=10\n";
    std::unique_ptr<SIM_WORLD> world = sim_load_process_world();
    ASSERT_EQ(1u, world->cable_count());
    EXPECT_EQ("Lab", world->cable(0).name());

    ::unsetenv("PGM_SIM_HARDWARE");
    std::unique_ptr<SIM_WORLD> fallback = sim_load_process_world();
    ASSERT_GE(fallback->cable_count(), 1u);
    EXPECT_EQ("USB-Zapline [USB-0]", fallback->cable(0).name());
    ASSERT_GE(fallback->cable(0).chain().size(), 3u);
    EXPECT_EQ("ar5c10", fallback->cable(0).chain().device(0).name());
    // Still the one message from the refused file: neither the good file nor the fallback posted
    // another.
    EXPECT_EQ(1u, posted.size());
    std::remove(path.c_str());
}

// Model kinds that bring their own device to the default world.
const SIM_MODEL_REGISTRAR s_replacing("test_flash_fpga", sim_make_model<SIM_TAP_DEVICE>,
                                      "name=zb2c240 idcode=0x020A10DD ir=10");
// A name new to the built-in world goes to the end of the chain, whereas zb2c240 above takes the
// place between ar5c10 and ts1s40.
const SIM_MODEL_REGISTRAR s_joining("test_extra", sim_make_model<SIM_TAP_DEVICE>, "name=extra idcode=0x0E0010DD ir=10");

TEST(SimHardwareFile, RegisteredModelsTakeTheirPlaceInTheDefaultWorld)
{
    SIM_HARDWARE_FILE_ERROR error;
    std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(sim_default_hardware_text(), error);
    ASSERT_TRUE(world) << error.message;
    SIM_CHAIN& chain = world->cable(0).chain();
    // Covers the three fixed positions and a separate last one, and keeps size() - 1 from wrapping
    // round on an empty chain.
    ASSERT_GE(chain.size(), 4u);
    EXPECT_EQ("ar5c10", chain.device(0).name());
    EXPECT_EQ("test_flash_fpga", chain.device(1).description().kind);
    EXPECT_EQ("zb2c240", chain.device(1).name());
    EXPECT_EQ("ts1s40", chain.device(2).name());
    EXPECT_EQ("test_extra", chain.device(chain.size() - 1).description().kind) << "after the world's own devices";
    EXPECT_EQ("extra", chain.device(chain.size() - 1).name());
}

} // namespace
