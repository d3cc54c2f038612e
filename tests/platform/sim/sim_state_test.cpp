// A cable's state as a text and back: what was written to the devices comes back in a fresh world
// built from the same description, a state without power keeps only the non-volatile part, and a
// state that does not fit the world (another device, another size) or is damaged is refused with
// the device named and nothing restored.
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_krn2.h"
#include "platform/sim/sim_hardware_file.h"
#include "platform/sim/sim_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{
const char* const BOARD = "cable \"Lab [USB-1]\" features=0x1\n"
                          "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
                          "device krn2 name=KRN2 idcode=0x0E0030DD ir=10\n";

std::unique_ptr<SIM_WORLD> board(const std::string& text = BOARD)
{
    SIM_HARDWARE_FILE_ERROR error;
    std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(text, error);
    EXPECT_TRUE(world) << error.message;
    return world;
}

SIM_KRN2_DEVICE& krn2(SIM_WORLD& world) { return dynamic_cast<SIM_KRN2_DEVICE&>(world.cable(0).chain().device(1)); }
SIM_SRAM_FPGA& fpga(SIM_WORLD& world) { return dynamic_cast<SIM_SRAM_FPGA&>(world.cable(0).chain().device(0)); }

// A board whose KRN2 holds a few programmed bytes and whose FPGA is configured.
std::unique_ptr<SIM_WORLD> used_board()
{
    std::unique_ptr<SIM_WORLD> world = board();
    const unsigned char bytes[] = {0x12, 0x34, 0x56};
    EXPECT_TRUE(krn2(*world).memory().program(1000, bytes, sizeof bytes));
    SIM_FPGA_CONFIGURATION& configuration = fpga(*world).configuration();
    configuration.begin();
    const std::vector<std::uint8_t> image = sim_fpga_configuration_image(
        std::vector<std::uint8_t>(configuration.image_bits() / 8 - SIM_FPGA_IMAGE_OVERHEAD, 0xA5));
    configuration.take(SIM_BITS::from_bytes(image.data(), image.size() * 8));
    return world;
}
} // namespace

TEST(SimState, WhatWasWrittenComesBackAndAPowerCycleKeepsOnlyTheFlash)
{
    std::unique_ptr<SIM_WORLD> used = used_board();
    ASSERT_TRUE(fpga(*used).configuration().conf_done());
    for (const bool powered : {true, false})
    {
        const std::string text = sim_state_text(used->cable(0), powered);
        // Sparse: one run of the flash, not its 200 KB.
        EXPECT_LT(text.size(), 4000u) << text;
        std::unique_ptr<SIM_WORLD> fresh = board();
        std::string fault;
        ASSERT_TRUE(sim_state_restore(fresh->cable(0), text, fault)) << fault;
        unsigned char back[3] = {};
        krn2(*fresh).memory().read(1000, back, 3);
        EXPECT_EQ(back[0], 0x12);
        EXPECT_EQ(back[2], 0x56);
        EXPECT_TRUE(krn2(*fresh).memory().is_blank(0, 1000));
        EXPECT_EQ(fpga(*fresh).configuration().conf_done(), powered);
    }
}

TEST(SimState, AStateThatDoesNotFitOrIsDamagedIsRefusedWhole)
{
    std::unique_ptr<SIM_WORLD> used = used_board();
    const std::string text = sim_state_text(used->cable(0), true);
    struct CASE
    {
        std::string world;
        std::string state;
        const char* fault;
    };
    std::string damaged = text;
    damaged[text.find("memory") + 2] = 'X';
    const CASE cases[] = {
        {"cable \"Lab [USB-1]\" features=0x1\ndevice sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
         "device generic name=KRN2 idcode=0x0E0030DD ir=10\n",
         text, "device 1 (KRN2): the state holds KRN2 (krn2) at this position"},
        {"cable \"Lab [USB-1]\" features=0x1\ndevice sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n",
         text, "device 1 is KRN2 (krn2) in the state, the hardware description has none"},
        {"cable \"Other [USB-2]\" features=0x1\n", text, "it was saved for cable \"Lab [USB-1]\""},
        {BOARD, damaged, "it is damaged"},
        {BOARD, text.substr(0, text.size() / 2), "cut short"},
    };
    for (const CASE& c : cases)
    {
        std::unique_ptr<SIM_WORLD> world = board(c.world);
        std::string fault;
        EXPECT_FALSE(sim_state_restore(world->cable(0), c.state, fault)) << c.fault;
        EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
        if (world->cable(0).chain().size() == 2)
        {
            EXPECT_FALSE(fpga(*world).configuration().conf_done()) << c.fault;
        }
    }
}
