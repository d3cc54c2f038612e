// The flash CPLD model as a hardware description file names it.
#include "platform/sim/models/sim_zebii_cpld.h"
#include "platform/sim/sim_hardware_file.h"

#include <gtest/gtest.h>

TEST(SIM_ZEBII_CPLD_TEST, HardwareFileNamesTheModelAndItsKeys)
{
    SIM_HARDWARE_FILE_ERROR error;
    const std::string cable = "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n";
    auto world = sim_parse_hardware_text(
        cable + "device zebii_cpld name=zb5c210 idcode=0x020A60DD ir=10 silicon=1 krne=1 weak_word=5\n", error);
    ASSERT_NE(world, nullptr) << error.message;
    auto* cpld = dynamic_cast<SIM_ZEBII_CPLD*>(&world->cable(0).chain().device(0));
    ASSERT_NE(cpld, nullptr);
    // Comes from silicon=1 on the device line.
    EXPECT_TRUE(cpld->older_silicon());
    // The line has no key for a memory size, so the 1400 and 512 entries have to follow from the
    // part it describes.
    EXPECT_EQ(cpld->cfm().size(), 1400u);
    EXPECT_EQ(cpld->ufm().size(), 512u);

    // krne=1 was accepted above. A value of 2 refuses the whole description, and the parser
    // returns null instead of a world with a default in its place.
    EXPECT_EQ(sim_parse_hardware_text(cable + "device zebii_cpld name=zb2c240 idcode=0x020A10DD ir=10 krne=2\n", error),
              nullptr);
}
