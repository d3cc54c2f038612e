// Flash FPGAs configured from a SOF by the SRAM algorithm: the configuration flash's control block
// is prepared once, through the ISP instructions, before the bitstream goes in; the two-pass option
// bit and the element's halt-on-chip-CC flag.
#include "engage_fixture.h"

#include "platform/jtaglink/jtaglink_client.h"
#include "platform/sim/models/sim_flash_fpga.h"

namespace
{

class FLASH_FPGA_TEST : public ENGAGE_TEST
{
protected:
    SIM_FLASH_FPGA& flash_fpga(std::size_t i)
    {
        return dynamic_cast<SIM_FLASH_FPGA&>(m_world->cable(0).chain().device(i));
    }

    bool engage_with_status(unsigned long& status)
    {
        m_posted.clear();
        status = 0xF0;
        return m_programmer->engage(PGM_MODE_JTAG, &m_chain, false, &status);
    }
};
} // namespace

TEST_F(FLASH_FPGA_TEST, SofConfiguresAfterTheControlBlockIsWrittenOnce)
{
    install({"zb10m08"}, "flash_fpga");
    PGMTEST_CDF cdf;
    cdf.add("zb10m08", PGM_OP_PROGRAM, sof("zb10m08", 31));
    chain(cdf);

    unsigned long status = 0;
    EXPECT_TRUE(engage_with_status(status));
    EXPECT_EQ(count(SUCCEEDED), 1u);
    EXPECT_EQ(status & 1u, 1u) << "the flash had to be prepared";
    SIM_FLASH_FPGA& device = flash_fpga(0);
    EXPECT_EQ(device.clears(), 1u);
    EXPECT_EQ(device.words_written(), 4u);
    // The control block of a 64-bit flash with 0x2000 words: markers around the settings word.
    const std::map<uint32_t, uint32_t> expected = {
        {0x1FFD, 0x3C5A96E1}, {14, 0x00000C21}, {0x2000, 0x3C5A96E1}, {0x2002, 0x3C5A96E1}};
    EXPECT_EQ(device.control_words(), expected);
    EXPECT_TRUE(device.configuration().conf_done());
    EXPECT_TRUE(device.configuration().user_mode());
    expect_nothing_held();

    // Prepared now: the next run only configures.
    EXPECT_TRUE(engage_with_status(status));
    EXPECT_EQ(status & 1u, 0u);
    EXPECT_EQ(device.words_written(), 4u);
    EXPECT_EQ(device.configuration().configurations(), 2u);
}

TEST_F(FLASH_FPGA_TEST, FlashOfAnotherDeviceFailsBeforeTheBitstream)
{
    install({"zb10m08"}, "flash_fpga", "USB-Zapline [USB-0]", {{"flash_id", "0x031830DD"}});
    PGMTEST_CDF cdf;
    cdf.add("zb10m08", PGM_OP_PROGRAM, sof("zb10m08", 32));
    chain(cdf);
    unsigned long status = 0;
    EXPECT_FALSE(engage_with_status(status));
    EXPECT_EQ(count(SUCCEEDED), 0u);
    EXPECT_EQ(flash_fpga(0).words_written(), 0u);
    EXPECT_FALSE(flash_fpga(0).configuration().conf_done());
    expect_nothing_held();
}

TEST_F(FLASH_FPGA_TEST, HaltOnChipCcFlagLowersTheClockDuringConfiguration)
{
    SIM_CABLE& cable = install({"zb10m08"}, "flash_fpga", "USB-Zapline [USB-0]", {{"flash_ready", "1"}});
    cable.set_parameter("JtagClock", 24000000);
    PGMTEST_CDF cdf;
    cdf.add("zb10m08", PGM_OP_PROGRAM, sof("zb10m08", 33));
    chain(cdf);
    m_chain[0]->set_halt_on_chip_cc(true);
    static std::vector<unsigned long> clocks;
    clocks.clear();
    static SIM_CABLE* s_cable = &cable;
    m_programmer->set_progress_func([](unsigned) {
        unsigned long clock = 0;
        s_cable->get_parameter("JtagClock", clock);
        clocks.push_back(clock);
    });
    unsigned long status = 0;
    EXPECT_TRUE(engage_with_status(status));
    EXPECT_NE(std::find(clocks.begin(), clocks.end(), 20000000ul), clocks.end());
    unsigned long clock = 0;
    cable.get_parameter("JtagClock", clock);
    EXPECT_EQ(clock, 24000000ul);
}

TEST_F(ENGAGE_TEST, ColumnBitsOptionIsSetOnlyWhileTheSecondPassShifts)
{
    install({"cw7a50"});
    PGMTEST_CDF cdf;
    cdf.add("cw7a50", PGM_OP_PROGRAM, sof("cw7a50", 34));
    chain(cdf);
    // What the option bit was whenever the shift reported progress, pass by pass.
    static PGM_CHAIN_ELEMENT* s_element = m_chain[0];
    static std::vector<bool> seen;
    seen.clear();
    m_programmer->set_progress_func(
        [](unsigned) { seen.push_back(s_element->get_option_bit(NPCF_OB_DATA_DISABLE_COL_BITS_UPDATED)); });
    EXPECT_TRUE(engage(PGM_MODE_JTAG, true));
    // The first pass reports with the bit clear, the second with it set.
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(seen.front());
    EXPECT_TRUE(seen.back());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_FALSE(m_chain[0]->get_option_bit(NPCF_OB_DATA_DISABLE_COL_BITS_UPDATED)) << "left set after the run";
}
