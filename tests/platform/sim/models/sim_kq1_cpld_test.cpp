// The product-term CPLD model as a hardware description file names it.
#include "platform/sim/models/sim_kq1_cpld.h"
#include "platform/sim/sim_hardware_file.h"

#include <gtest/gtest.h>

TEST(SIM_KQ1_CPLD_TEST, HardwareFileNamesTheModelAndItsTimingCodes)
{
    SIM_HARDWARE_FILE_ERROR error;
    const std::string cable = "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x401\n";
    auto world = sim_parse_hardware_text(
        cable + "device kq1_cpld name=kq1b128 idcode=0x01701B29 ir=10 tprogram=31 terase=7 vpp=1\n", error);
    ASSERT_NE(world, nullptr) << error.message;
    auto* cpld = dynamic_cast<SIM_KQ1_CPLD*>(&world->cable(0).chain().device(0));
    ASSERT_NE(cpld, nullptr);
    EXPECT_EQ(cpld->n_rows(), 20u);
    EXPECT_EQ(cpld->image_bits(), 16u * 80 + 3);
    // Data rows start erased; the signature row holds the part's bytes.
    EXPECT_TRUE(cpld->row(2).all(true));
    EXPECT_FALSE(cpld->row(19).all(true));

    EXPECT_EQ(sim_parse_hardware_text(cable + "device kq1_cpld name=kq1b128 idcode=0x01701B29 ir=10 tprogram=32\n", error),
              nullptr);
}
