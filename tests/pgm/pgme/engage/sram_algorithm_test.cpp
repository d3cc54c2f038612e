// The JTAG SRAM configuration algorithm inside engage runs: passes, a failing shift, a device
// without its status-register description, and the shift's progress bookkeeping.
#include "engage_fixture.h"

#include "pgm/pgme/pgme_sram_algorithm.h"

#include <algorithm>

namespace
{

// The 1-based number of the client's data-register scan of `bits` bits in a call log.
unsigned scan_number(const std::vector<std::string>& log, unsigned bits)
{
    unsigned n = 0;
    for (const std::string& line : log)
        if (line.rfind("hwl_access_dr(", 0) == 0)
        {
            ++n;
            if (line == "hwl_access_dr(" + std::to_string(bits) + " bits)")
                return n;
        }
    return 0;
}
} // namespace

TEST_F(ENGAGE_TEST, TwoPassFamilyConfiguresTwiceWhenAsked)
{
    for (const bool two_pass : {true, false})
    {
        install({"cw7a50"});
        PGMTEST_CDF cdf;
        cdf.add("cw7a50", PGM_OP_PROGRAM, sof("cw7a50", 20));
        chain(cdf);
        EXPECT_TRUE(engage(PGM_MODE_JTAG, two_pass));
        const unsigned passes = two_pass ? 2 : 1;
        EXPECT_EQ(count(CONFIGURING), passes);
        EXPECT_EQ(text_of(CONFIGURING), "Configuring device index 1");
        EXPECT_EQ(text_of(CONFIGURED), "Configuration succeeded -- 1 device(s) configured");
        EXPECT_EQ(fpga(0).configuration().configurations(), passes);
        EXPECT_TRUE(fpga(0).configuration().user_mode());
        expect_nothing_held();
    }
}

TEST_F(ENGAGE_TEST, OnePassFamilyIgnoresTheTwoPassRequest)
{
    install({"ar5c10"});
    PGMTEST_CDF cdf;
    cdf.add("ar5c10", PGM_OP_PROGRAM, sof("ar5c10", 21));
    chain(cdf);
    EXPECT_TRUE(engage(PGM_MODE_JTAG, true));
    EXPECT_EQ(count(CONFIGURING), 1u);
}

TEST_F(ENGAGE_TEST, FailedBitstreamScanFailsTheDeviceEvenWithoutTheConfDoneCheck)
{
    // 4096 bits of image and 32 extra clocks go out in one scan; find its place among the scans.
    const auto prepare = [this] {
        install({"ar5c10"});
        PGMTEST_CDF cdf;
        cdf.add("ar5c10", PGM_OP_PROGRAM, sof("ar5c10", 22));
        chain(cdf);
    };
    prepare();
    m_world->set_call_log(true);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    const unsigned nth = scan_number(m_world->call_log(), 4128);
    ASSERT_NE(nth, 0u);

    for (const bool check_skipped : {false, true})
    {
        cfg_set_on("use_clkusr_during_programming", check_skipped);
        prepare();
        m_world->inject_error("hwl_access_dr", nth, HWL_ERR_NOT_RESPONDING);
        EXPECT_FALSE(engage(PGM_MODE_JTAG)) << check_skipped;
        EXPECT_EQ(count(CONFIGURED), 0u) << check_skipped;
        EXPECT_EQ(count(FAILED), 1u) << check_skipped;
        EXPECT_FALSE(fpga(0).configuration().conf_done());
        expect_nothing_held();
    }
}

TEST_F(ENGAGE_TEST, DeviceWithoutStatusDescriptionFailsWithConfDoneMessage)
{
    install({"ar5c10"});
    PGMTEST_CDF cdf;
    cdf.add("ar5c10", PGM_OP_PROGRAM, sof("ar5c10", 23));
    chain(cdf)[0]->get_pcf_info()->entries.clear();
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(CONF_DONE_LOW).rfind("CONF_DONE pin failed to go high in device 1.", 0), 0u);
    EXPECT_EQ(count(FAILED), 1u);
    expect_nothing_held();
}

TEST(SRAM_SHIFT_PROGRESS, EachReportCountsTheBitsSinceThePreviousOne)
{
    // Every client call counts from 0 again: a count below the last one is a new call's count.
    struct CASE
    {
        unsigned long before;
        unsigned long now;
        std::uint32_t delta;
    };
    const CASE cases[] = {{4000, 5000, 1000}, {4000, 1000, 1000}, {0, 65536, 65536}, {4000, 4000, 0}};
    for (const CASE& c : cases)
    {
        PGME_JTAG_SRAM_ALGORITHM::shift_progress_callback(nullptr, c.before);
        PGME_JTAG_SRAM_ALGORITHM::shift_progress_callback(nullptr, c.now);
        EXPECT_EQ(PGME_JTAG_SRAM_ALGORITHM::s_shift_delta, c.delta) << c.before << " then " << c.now;
        EXPECT_EQ(PGME_JTAG_SRAM_ALGORITHM::s_last_shift_count, c.now);
    }
}

TEST_F(ENGAGE_TEST, JtagOnlyFamilyIsPaddedToItsPositionsByteBoundary)
{
    // The image is 8192 bits, then 32 extra clocks; padding in front of it (and behind it) makes
    // the device's byte boundary fall where its position and the extra clocks put it.
    struct CASE
    {
        int extra_cycles;
        unsigned scan_bits;
    };
    const CASE cases[] = {{2, 8192 + 32 + 3}, {5, 8192 + 32}};
    for (const CASE& c : cases)
    {
        cfg_set_int_value("PGME_JTAG_PGM_EXTRA_TCK_CYCLES", c.extra_cycles);
        install({"ar5c10", "ar5c10", "ar5c10", "ls3e20"});
        PGMTEST_CDF cdf;
        cdf.add("ar5c10", 0).add("ar5c10", 0).add("ar5c10", 0).add("ls3e20", PGM_OP_PROGRAM, sof("ls3e20", 24));
        chain(cdf);
        m_world->set_call_log(true);
        EXPECT_TRUE(engage(PGM_MODE_JTAG)) << c.extra_cycles;
        EXPECT_NE(scan_number(m_world->call_log(), c.scan_bits), 0u) << c.extra_cycles;
        EXPECT_TRUE(fpga(3).configuration().user_mode()) << c.extra_cycles;
    }
}

TEST_F(ENGAGE_TEST, OldNetworkCableShiftsAHugeBitstreamOnlyWithinItsLimit)
{
    // Above 100663296 bits an old network cable needs a known shift limit; the bitstream then goes
    // out in scans of that many bits. A second-generation cable is not limited.
    constexpr std::size_t BYTES = 100663296 / 8 + 1024;
    const std::string image_bits = std::to_string(BYTES * 8);
    constexpr unsigned long NONE = 0;
    struct CASE
    {
        const char* cable;
        unsigned long max_shift_len;
        bool configured;
        unsigned scan_bits;  // a scan the shift must have made
    };
    const CASE cases[] = {
        {"EthernetZapline [ETH-0]", NONE, false, 0},
        {"EthernetZapline [ETH-0]", 8388620, true, 8388608},
        {"EthernetZaplineII [ETH-0]", NONE, true, BYTES * 8 + 32},
    };
    const std::string design = sof("ar5c10", 25, false, BYTES);
    for (const CASE& c : cases)
    {
        SIM_CABLE& cable = install({"ar5c10"}, "sram_fpga", c.cable, {{"config_bits", image_bits}});
        if (c.max_shift_len != NONE)
            cable.set_parameter("MaxShiftLen", c.max_shift_len);
        PGMTEST_CDF cdf;
        cdf.add("ar5c10", PGM_OP_PROGRAM, design);
        chain(cdf);
        m_world->set_call_log(true);
        EXPECT_EQ(engage(PGM_MODE_JTAG), c.configured) << c.cable << " " << c.max_shift_len;
        EXPECT_EQ(fpga(0).configuration().conf_done(), c.configured) << c.cable << " " << c.max_shift_len;
        if (c.configured)
        {
            EXPECT_NE(scan_number(m_world->call_log(), c.scan_bits), 0u) << c.cable << " " << c.max_shift_len;
        }
        else
        {
            EXPECT_EQ(text_of(209073), "The firmware of the connected EthernetZapline download cable does not support "
                                       "configuration of the ar5c10 device at position 1.  Upgrade the EthernetZapline "
                                       "firmware to the latest available version to configure this device.");
        }
        expect_nothing_held();
    }
}

TEST_F(ENGAGE_TEST, OscillatorIsBypassedDuringConfigurationAndRestoredEvenAfterAFailedStartUp)
{
    // The family's devices have their internal oscillator bypassed before configuration; the end
    // stage restores it, also when its start-up step fails.
    const auto prepare = [this] {
        install({"cw7a50"});
        PGMTEST_CDF cdf;
        cdf.add("cw7a50", PGM_OP_PROGRAM, sof("cw7a50", 26));
        chain(cdf);
        m_world->set_call_log(true);
    };
    prepare();
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(fpga(0).oscillator_bypasses(), 1u);
    EXPECT_FALSE(fpga(0).oscillator_bypassed());
    const std::vector<std::string>& log = m_world->call_log();
    // The end stage's start-up wait is the run's last wait of the family's 1000 start-up clocks.
    unsigned waits = 0;
    unsigned startup = 0;
    for (const std::string& line : log)
        if (line.rfind("hwl_run_test_idle(", 0) == 0)
        {
            ++waits;
            if (line == "hwl_run_test_idle(1000)")
                startup = waits;
        }
    ASSERT_NE(startup, 0u);

    prepare();
    m_world->inject_error("hwl_run_test_idle", startup, HWL_ERR_NOT_RESPONDING);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(CONFIGURED), 0u);
    EXPECT_EQ(count(FAILED), 1u);
    EXPECT_EQ(fpga(0).oscillator_bypasses(), 1u);
    EXPECT_FALSE(fpga(0).oscillator_bypassed());
    expect_nothing_held();
}
