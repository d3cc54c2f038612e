// The key-storage FPGA and the fixed test clock as a hardware description file names them.
#include "platform/sim/models/sim_key_fpga.h"
#include "platform/sim/sim_hardware_file.h"

#include <gtest/gtest.h>

TEST(SimKeyFpga, DescriptionNamesKeyDevicesAndCablesWithoutAFixedClock)
{
    // The first cable switches the fixed clock off and the second leaves the key out, so the
    // default is tested beside it.
    const char* text = "cable \"Old [USB-1]\" pid=0x6001 fixed_tck=0\n"
                       "device key_fpga name=br1k10 idcode=0x02D110DD ir=10 status=0x08\n"
                       "cable \"New [USB-2]\" pid=0x6001\n"
                       "device key_fpga name=tm6k50 idcode=0x02D550DD ir=10\n";
    SIM_HARDWARE_FILE_ERROR error;
    std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(text, error);
    ASSERT_TRUE(world) << error.line << ": " << error.message;

    // The two device names must lead to different key kinds, 0 here and 5 for the device on the
    // second cable.
    auto& fuse_kind = dynamic_cast<SIM_KEY_FPGA&>(world->cable(0).chain().device(0));
    EXPECT_EQ(fuse_kind.key_kind(), 0);
    EXPECT_EQ(fuse_kind.status_bits(), 0x08u);
    EXPECT_EQ(dynamic_cast<SIM_KEY_FPGA&>(world->cable(1).chain().device(0)).key_kind(), 5);

    SIM_CABLE& old_cable = world->cable(0);
    // Without a fixed clock both parameters are refused and the chain stays at 24 MHz.
    EXPECT_FALSE(old_cable.set_parameter("Set_TCK_Frequency_KHz", 6000));
    EXPECT_FALSE(old_cable.set_parameter("Set_TCK_Frequency_Control", 1));
    EXPECT_EQ(old_cable.chain().tck_hz(), 24000000ul);
    SIM_CABLE& new_cable = world->cable(1);
    // The frequency is given in kHz, so 6000 becomes 6000000 Hz once the control parameter is 1.
    // Setting the control back to 0 restores 24 MHz.
    EXPECT_TRUE(new_cable.set_parameter("Set_TCK_Frequency_KHz", 6000));
    EXPECT_TRUE(new_cable.set_parameter("Set_TCK_Frequency_Control", 1));
    EXPECT_EQ(new_cable.chain().tck_hz(), 6000000ul);
    EXPECT_TRUE(new_cable.set_parameter("Set_TCK_Frequency_Control", 0));
    EXPECT_EQ(new_cable.chain().tck_hz(), 24000000ul);

    const std::string written = sim_write_hardware_text(*world);
    std::unique_ptr<SIM_WORLD> again = sim_parse_hardware_text(written, error);
    ASSERT_TRUE(again) << error.message << "\n" << written;
    // Both the explicit setting and the default have to survive being written and read again.
    EXPECT_FALSE(again->cable(0).fixed_tck_supported());
    EXPECT_TRUE(again->cable(1).fixed_tck_supported());

    // On a cable without a fixed clock the frequency key is rejected as unknown, with its name in
    // the message.
    EXPECT_FALSE(sim_parse_hardware_text("cable \"a\" fixed_tck=0 Set_TCK_Frequency_KHz=10\n", error));
    EXPECT_NE(error.message.find("has no parameter Set_TCK_Frequency_KHz"), std::string::npos) << error.message;
}
