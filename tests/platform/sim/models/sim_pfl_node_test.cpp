// The parallel flash loader node as a hardware description file names it, and its CFI flashes.
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_pfl_node.h"
#include "platform/sim/sim_hardware_file.h"

#include <gtest/gtest.h>

namespace {

TEST(SimPflNodeFile, LoaderWithTwoFlashesRoundTripsThroughTheDescription)
{
    const char* text = "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n"
                       "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
                       "node pfl type=5 version=6 flashes=2 part0=1 part1=6 option_address=0x10000 fifo_clocks=100\n";
    SIM_HARDWARE_FILE_ERROR error;
    std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(text, error);
    ASSERT_TRUE(world) << error.message;
    // The cast is unchecked, so the pfl line has to stay the first node on device 0.
    auto& node = static_cast<SIM_PFL_NODE&>(world->cable(0).chain().device(0).debug_hub()->node(0));
    ASSERT_EQ(2u, node.flash_count());
    EXPECT_STREQ("AMD16_128", node.flash(0).part().name);
    EXPECT_STREQ("VK16_256", node.flash(1).part().name);
    // 32 << 20 is 33,554,432 bytes, or 256 Mbit, which agrees with the 256 in the part's name.
    EXPECT_EQ(uint64_t(32) << 20, node.flash(1).size_bytes());
    EXPECT_EQ(32u, node.info_length());

    // The second description is compared with the first one written, not with the input text, so
    // the writer may order or format keys differently as long as its own output is stable.
    const std::string written = sim_write_hardware_text(*world);
    std::unique_ptr<SIM_WORLD> again = sim_parse_hardware_text(written, error);
    ASSERT_TRUE(again) << error.message << "\n" << written;
    EXPECT_EQ(written, sim_write_hardware_text(*again));

    SIM_HARDWARE_FILE_ERROR bad;
    EXPECT_FALSE(sim_parse_hardware_text(std::string(text) + "node pfl type=5 flashes=17\n", bad));
    EXPECT_EQ(4, bad.line);
}

TEST(SimCfiFlash, ProgramsOnlyClearBitsAndEraseRestoresTheBlock)
{
    SIM_CFI_FLASH flash(*sim_cfi_part(0));
    // 0x40 announces a word program, the next write carries the data, and 0xFF returns the flash
    // to array reads so that read() sees the cell.
    flash.write(0x100, 0x40);
    flash.write(0x100, 0x1234);
    flash.write(0x100, 0xFF);
    EXPECT_EQ(0x1234u, flash.read(0x100));
    flash.write(0x100, 0x40);
    flash.write(0x100, 0xFFFF);   // no bit goes back to 1
    flash.write(0x100, 0xFF);
    EXPECT_EQ(0x1234u, flash.read(0x100));
    // Erase takes two writes, 0x20 and then 0xD0 to confirm.
    flash.write(0x100, 0x20);
    flash.write(0x100, 0xD0);
    flash.write(0x100, 0xFF);
    EXPECT_EQ(0xFFFFu, flash.read(0x100));
    EXPECT_EQ(1u, flash.erases());
}

} // namespace
