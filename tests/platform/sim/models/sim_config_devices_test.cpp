// The simulated configuration devices named in a hardware description file: the enhanced parts of
// both kinds and KRN2, with their keys.
#include "platform/sim/models/sim_krn2.h"
#include "platform/sim/models/sim_oskin.h"
#include "platform/sim/sim_hardware_file.h"

#include <gtest/gtest.h>

// Devices take their chain index from the order of their lines, so 0, 1 and 2 below are the oskin,
// oskin_cpld and krn2 lines.
TEST(SimConfigDevices, HardwareFileNamesEachKindWithItsKeys)
{
    const char* text = "cable \"USB-Zapline [USB-0]\" pid=0x6001\n"
                       "device oskin name=kce1 idcode=0x0100A0DD ir=10 size=0x40000 silicon_id=0x00A2\n"
                       "device oskin_cpld name=kce1h idcode=0x020A40DD ir=10 hub_b=0x03806E01 stays_busy=1\n"
                       "device krn2 name=KRN2 idcode=0x0E0030DD ir=10 revision=0\n";
    SIM_HARDWARE_FILE_ERROR error;
    std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(text, error);
    ASSERT_TRUE(world) << error.line << ": " << error.message;
    SIM_CHAIN& chain = world->cable(0).chain();
    // A pointer cast gives null for a device of another class, so a wrong kind fails the assertion
    // instead of throwing.
    auto* classic = dynamic_cast<SIM_OSKIN_DEVICE*>(&chain.device(0));
    ASSERT_NE(classic, nullptr);
    EXPECT_EQ(classic->logic().memory().size(), 0x40000u);
    EXPECT_TRUE(classic->logic().memory().is_blank());
    ASSERT_NE(dynamic_cast<SIM_OSKIN_CPLD_DEVICE*>(&chain.device(1)), nullptr);
    EXPECT_EQ(chain.device(1).description().idcode_instruction, 0x006u) << "the flash CPLD's own IDCODE instruction";
    auto* krn2 = dynamic_cast<SIM_KRN2_DEVICE*>(&chain.device(2));
    ASSERT_NE(krn2, nullptr);
    EXPECT_EQ(krn2->memory().size(), SIM_KRN2_DEVICE::WORDS * 8);

    // Shows only that the written description is accepted again; the values in it are not compared
    // here.
    std::unique_ptr<SIM_WORLD> again = sim_parse_hardware_text(sim_write_hardware_text(*world), error);
    EXPECT_TRUE(again) << error.message;

    for (const char* refused : {"device krn2 name=KRN2 idcode=0x0E0030DD ir=10 hub_a=1\n",
                                "device oskin name=kce1 idcode=0x0100A0DD ir=10 size=0x400000\n"})
    {
        EXPECT_FALSE(sim_parse_hardware_text(std::string("cable \"a\"\n") + refused, error)) << refused;
        EXPECT_EQ(error.line, 2) << refused;
    }
}
