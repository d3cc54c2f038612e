// The engage driver on simulated chains: the JTAG road with the SRAM configuration algorithm, the
// passive-serial road, and the refusals before anything runs.
#include "engage_fixture.h"

#include "platform/jtaglink/jtaglink_client.h"

namespace
{
constexpr unsigned CANCELLED = 209028;
constexpr unsigned NO_HARDWARE = 209030;
constexpr unsigned MULTIPLE_FILES = 209055;

// Each run posts its start message first and its end message last.
void expect_framed(const std::vector<unsigned>& ids)
{
    // An ASSERT in a helper leaves only the helper, not the test; here it keeps front() and back()
    // off an empty list.
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids.front(), START);
    EXPECT_EQ(ids.back(), END);
}
} // namespace

TEST_F(ENGAGE_TEST, JtagConfiguresOneAndThenTwoFpgas)
{
    install({"ar5c10"});
    PGMTEST_CDF one;
    one.add("ar5c10", PGM_OP_PROGRAM, sof("ar5c10", 1));
    chain(one);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    expect_framed(ids());
    EXPECT_EQ(count(CONFIGURING), 1u);
    // Messages number devices from 1, while fpga() counts from 0.
    EXPECT_EQ(text_of(CONFIGURING), "Configuring device index 1");
    EXPECT_EQ(text_of(CONFIGURED), "Configuration succeeded -- 1 device(s) configured");
    EXPECT_EQ(count(SUCCEEDED), 1u);
    EXPECT_TRUE(fpga(0).configuration().conf_done());
    EXPECT_TRUE(fpga(0).configuration().user_mode());
    ASSERT_FALSE(s_progress.empty());
    EXPECT_EQ(s_progress.back(), 100u);
    // Progress may repeat a value within a run but never fall.
    EXPECT_TRUE(std::is_sorted(s_progress.begin(), s_progress.end()));
    expect_nothing_held();

    install({"ar5c10", "cw7a50"});
    PGMTEST_CDF two;
    two.add("ar5c10", PGM_OP_PROGRAM, sof("ar5c10", 2)).add("cw7a50", PGM_OP_PROGRAM, sof("cw7a50", 3));
    chain(two);
    // engage keeps old progress, so without this the 100 left by the first run could satisfy the
    // check below.
    s_progress.clear();
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    expect_framed(ids());
    // The start of configuration is announced per device, the success once per run with the number
    // of devices.
    EXPECT_EQ(count(CONFIGURING), 2u);
    EXPECT_EQ(text_of(CONFIGURED), "Configuration succeeded -- 2 device(s) configured");
    EXPECT_EQ(count(SUCCEEDED), 1u);
    for (std::size_t i = 0; i < 2; ++i)
    {
        EXPECT_TRUE(fpga(i).configuration().conf_done()) << i;
        EXPECT_TRUE(fpga(i).configuration().user_mode()) << i;
    }
    EXPECT_EQ(s_progress.back(), 100u);
    expect_nothing_held();
}

TEST_F(ENGAGE_TEST, DeviceNotAskedToProgramIsLeftAlone)
{
    install({"ar5c10", "ar5c10"});
    PGMTEST_CDF cdf;
    // An operation mask of 0 asks nothing of the first device, yet it still takes its place in the
    // chain, so the message below speaks of index 2.
    cdf.add("ar5c10", 0).add("ar5c10", PGM_OP_PROGRAM, sof("ar5c10", 4));
    chain(cdf);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(CONFIGURING), "Configuring device index 2");
    EXPECT_FALSE(fpga(0).configuration().conf_done());
    EXPECT_TRUE(fpga(1).configuration().conf_done());
}

TEST_F(ENGAGE_TEST, CorruptSecondFileFailsThatDevice)
{
    install({"ar5c10", "ar5c10"});
    PGMTEST_CDF cdf;
    cdf.add("ar5c10", PGM_OP_PROGRAM, sof("ar5c10", 5)).add("ar5c10", PGM_OP_PROGRAM, sof("ar5c10", 6, true));
    chain(cdf);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    expect_framed(ids());
    EXPECT_EQ(count(CONF_DONE_LOW), 1u);
    // rfind from position 0 that returns 0 is a prefix test; the rest of the text is left open.
    EXPECT_EQ(text_of(CONF_DONE_LOW).rfind("CONF_DONE pin failed to go high in device 2.", 0), 0u);
    EXPECT_EQ(count(FAILED), 1u);
    EXPECT_EQ(count(CONFIGURED), 0u);
    // The device before the bad one keeps its configuration although the run as a whole fails.
    EXPECT_TRUE(fpga(0).configuration().conf_done());
    EXPECT_FALSE(fpga(1).configuration().conf_done());
    expect_nothing_held();
}

TEST_F(ENGAGE_TEST, FileShorterThanTheDeviceLeavesConfDoneLow)
{
    install({"cw7a50"});
    PGMTEST_CDF cdf;
    // The image is well formed for its 1024 bytes; only its length disagrees with the device,
    // which goes on waiting for data.
    cdf.add("cw7a50", PGM_OP_PROGRAM, sof("cw7a50", 7, false, 1024));
    chain(cdf);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(CONF_DONE_LOW), 1u);
    EXPECT_FALSE(fpga(0).configuration().conf_done());
}

TEST_F(ENGAGE_TEST, StopRequestDuringTheShiftCancels)
{
    // A long bitstream, so the client reports progress many times during the shift.
    constexpr std::size_t BYTES = 1u << 18;
    SIM_CABLE& cable = install({});
    // The device is described by hand to set its size: BYTES is 262144, so config_bits is 2097152,
    // the same length as the file written below.
    SIM_DEVICE_DESCRIPTION description{"sram_fpga", "ar5c10", 0x020B10DD, 10, 0x059, {{"config_bits", std::to_string(BYTES * 8)}}};
    cable.chain().add(sim_create_device(description));
    PGMTEST_CDF cdf;
    cdf.add("ar5c10", PGM_OP_PROGRAM, sof("ar5c10", 8, false, BYTES));
    chain(cdf);

    // A static needs no capture, so the callback can reach the programmer without one. It is
    // assigned anew on each execution of the test.
    static PGME_PROGRAMMER* s_programmer;
    s_programmer = m_programmer.get();
    // This replaces the callback set in SetUp, so it has to record the percentages itself.
    m_programmer->set_progress_func([](unsigned percent) {
        s_progress.push_back(percent);
        if (percent >= 50)
            s_programmer->set_user_stop(true);
    });
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    expect_framed(ids());
    EXPECT_EQ(count(CANCELLED), 1u);
    // A cancelled run posts its own message in place of the failure message, though engage returns
    // false for both.
    EXPECT_EQ(count(FAILED), 0u);
    EXPECT_EQ(count(CONFIGURED), 0u);
    expect_nothing_held();
}

TEST_F(ENGAGE_TEST, RefusalsBeforeAnythingRuns)
{
    install({"ar5c10", "ar5c10"});
    const std::string design = sof("ar5c10", 9);
    const std::string stapl = "NOTE \"CREATOR\" \"test\";\n";   // a STAPL text
    ASSERT_TRUE(pgmtest_write_bytes(m_dir.file("player.jam"), std::vector<std::uint8_t>(stapl.begin(), stapl.end())));

    struct CASE
    {
        const char* what;
        // False leaves the programmer without a cable, although the world still has one.
        bool cable;
        std::vector<PGMTEST_CDF::DEVICE> devices;
        unsigned expected;
    };
    const CASE cases[] = {
        {"no cable", false, {{"ar5c10", PGM_OP_PROGRAM, design, ""}}, NO_HARDWARE},
        {"a JAM file beside a SOF file", true,
         {{"ar5c10", PGM_OP_PROGRAM, m_dir.file("player.jam"), ""}, {"ar5c10", PGM_OP_PROGRAM, design, ""}},
         MULTIPLE_FILES},
        {"an empty chain", true, {}, NOT_SUPPORTED},
    };
    for (const CASE& c : cases)
    {
        // The programmer from install already has its cable, so each case starts with a new one
        // that has none. The world stays the same, which lets expect_nothing_held work even in the
        // case without a cable.
        m_programmer = std::make_unique<PGME_PROGRAMMER>();
        if (c.cable)
        {
            ASSERT_TRUE(m_programmer->set_hardware(m_cable_id));
        }
        PGMTEST_CDF cdf;
        cdf.devices = c.devices;
        chain(cdf);
        EXPECT_FALSE(engage(PGM_MODE_JTAG)) << c.what;
        // A refused run is framed by the start and end messages too.
        expect_framed(ids());
        EXPECT_EQ(count(c.expected), 1u) << c.what;
        EXPECT_EQ(count(CONFIGURING), 0u) << c.what;
        EXPECT_EQ(count(SUCCEEDED), 0u) << c.what;
        expect_nothing_held();
    }
    EXPECT_EQ(text_of(NO_HARDWARE), "(not posted)");  // only the last run's messages are kept
}

TEST_F(ENGAGE_TEST, ProgrammingDoneCallbackSeesTheWorkingChain)
{
    install({"ar5c10"});
    PGMTEST_CDF cdf;
    // The description has two elements but the world only one device: the dummy entry stands for
    // nothing on the simulated chain.
    cdf.add("PGM_DUMMY_PART", 0).add("ar5c10", PGM_OP_PROGRAM, sof("ar5c10", 10));
    chain(cdf);
    // Static so that the captureless callback can fill it, and cleared because it outlives the
    // test.
    static std::vector<PGM_CHAIN_ELEMENT*> s_seen;
    s_seen.clear();
    m_programmer->set_programming_done_device_chain_callback(
        [](std::vector<PGM_CHAIN_ELEMENT*> chain) { s_seen = chain; });
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    ASSERT_EQ(s_seen.size(), 1u);
    // The working chain leaves the dummy out and points to the fixture's own elements, not to
    // copies. The FPGA, second in the description, therefore gets position 0.
    EXPECT_EQ(s_seen[0], m_chain[1]);
    EXPECT_EQ(m_chain[1]->get_position(), 0u);
}

// ---- Passive serial ----

TEST_F(ENGAGE_TEST, PassiveSerialConfiguresTwoDevices)
{
    install({"ar5c10", "cw7a50"}, "ps_fpga");
    PGMTEST_CDF cdf;
    cdf.mode = PGM_MODE_PASSIVE_SERIAL;
    cdf.add("ar5c10", PGM_OP_PROGRAM, sof("ar5c10", 11)).add("cw7a50", PGM_OP_PROGRAM, sof("cw7a50", 12));
    chain(cdf);
    EXPECT_TRUE(engage(PGM_MODE_PASSIVE_SERIAL));
    // The whole list is compared: unlike the JTAG road, this one posts neither a message per
    // device nor 209011.
    EXPECT_EQ(ids(), (std::vector<unsigned>{START, CONFIGURED, END}));
    EXPECT_EQ(text_of(CONFIGURED), "Configuration succeeded -- 2 device(s) configured");
    EXPECT_TRUE(fpga(0).configuration().conf_done());
    EXPECT_TRUE(fpga(1).configuration().conf_done());
    EXPECT_EQ(s_progress.back(), 100u);
    expect_nothing_held();
}

TEST_F(ENGAGE_TEST, PassiveSerialDownloadRefused)
{
    // Bitstreams of 2048 and 4096 bits; the cable refuses the data after a number of bits, or the
    // second device finds its image corrupt once it has all of it.
    struct CASE
    {
        // Counted in bits over the whole chain. 0 refuses from the start, which the run reports as
        // a failed reset, and SIZE_MAX is never reached, so only the corrupt image can fail that
        // case.
        std::size_t refused_after;
        bool corrupt_second;
        std::vector<unsigned> expected;
        const char* first_text;
    };
    const CASE cases[] = {
        {2500, false, {START, 209010, 209056, CONFIGURATION_FAILED, END},
         "Device did not accept configuration data (after 2500 bits sent)"},
        {0, false, {START, 209009, CONFIGURATION_FAILED, END}, "Unable to reset device before configuration"},
        {SIZE_MAX, true, {START, 209013, CONFIGURATION_FAILED, END}, "CONF_DONE pin failed to go high"},
    };
    for (const CASE& c : cases)
    {
        // A new world for each case, so neither the refusal limit nor the devices' state carries
        // over.
        SIM_CABLE& cable = install({});
        for (const std::size_t bits : {2048u, 4096u})
            cable.chain().add(sim_create_device(SIM_DEVICE_DESCRIPTION{
                "ps_fpga", "ar5c10", 0x020B10DD, 10, 0x059, {{"config_bits", std::to_string(bits)}}}));
        cable.fail_passive_serial_after(c.refused_after);
        PGMTEST_CDF cdf;
        // 256 and 512 bytes are the 2048 and 4096 bits of the two devices. A refusal after 2500
        // bits therefore falls 452 bits into the second device's data, and the run names device 2.
        cdf.add("ar5c10", PGM_OP_PROGRAM, sof("ar5c10", 13, false, 256))
            .add("ar5c10", PGM_OP_PROGRAM, sof("ar5c10", 14, c.corrupt_second, 512));
        chain(cdf);
        EXPECT_FALSE(engage(PGM_MODE_PASSIVE_SERIAL)) << c.refused_after;
        EXPECT_EQ(ids(), c.expected) << c.refused_after;
        // The message right after the start message gives the reason.
        EXPECT_EQ(m_posted.at(1).text, c.first_text);
        if (c.refused_after == 2500)
        {
            EXPECT_EQ(text_of(209056), "Device number 2 failed to configure in passive serial chain");
        }
        expect_nothing_held();
    }
}

TEST_F(ENGAGE_TEST, PassiveSerialLockErrorIsNotReadAsARefusedDownload)
{
    // Code 1 from the chain lock is a client error like any other, not "the devices refused".
    install({"ar5c10"}, "ps_fpga");
    PGMTEST_CDF cdf;
    cdf.add("ar5c10", PGM_OP_PROGRAM, sof("ar5c10", 15));
    chain(cdf);
    // Injected after the world is installed and the chain read, so that it meets the lock the run
    // itself asks for.
    m_world->inject_error("hwl_lock_chain", 1, HWL_ERR_FAILED);
    EXPECT_FALSE(engage(PGM_MODE_PASSIVE_SERIAL));
    EXPECT_EQ(ids(), (std::vector<unsigned>{START, 209053, CONFIGURATION_FAILED, END}));
    EXPECT_EQ(text_of(209053), "Unexpected error in JTAG server -- error code 1");
    EXPECT_FALSE(fpga(0).configuration().conf_done());
    // This check takes the chain lock itself, so it also needs the injected error to be used up by
    // the run.
    expect_nothing_held();
}

TEST_F(ENGAGE_TEST, PassiveSerialChainInUse)
{
    install({"ar5c10"}, "ps_fpga");
    PGMTEST_CDF cdf;
    cdf.add("ar5c10", PGM_OP_PROGRAM, sof("ar5c10", 16));
    chain(cdf);
    // A second session on the same cable holds the chain lock for the whole run, so the programmer
    // cannot get it.
    HWL_HARDWARE other{};
    ASSERT_EQ(hwl_find_hardware(m_cable_id, &other, 0), 0);
    ASSERT_EQ(hwl_lock_chain(other.chain, 0), 0);
    EXPECT_FALSE(engage(PGM_MODE_PASSIVE_SERIAL));
    // Released as soon as the run is over, so the lock does not stay behind when the test ends.
    hwl_unlock_chain(other.chain);
    EXPECT_EQ(ids(), (std::vector<unsigned>{START, 209035, CONFIGURATION_FAILED, END}));
    EXPECT_FALSE(fpga(0).configuration().conf_done());
}

TEST_F(ENGAGE_TEST, RunThatNoAlgorithmClaimsFailsEvenAfterASuccessfulRun)
{
    // The programmer must not carry "device supported" over from the run before.
    install({"ar5c10"});
    PGMTEST_CDF programmed;
    programmed.add("ar5c10", PGM_OP_PROGRAM, sof("ar5c10", 17));
    chain(programmed);
    // The success is the premise of the test, hence ASSERT: without it there would be no earlier
    // result to carry over.
    ASSERT_TRUE(engage(PGM_MODE_JTAG));

    // Mode 3 on a chain it cannot serve (here, none).
    m_chain.clear();
    EXPECT_FALSE(engage(PGM_MODE_ACTIVE_SERIAL));
    EXPECT_EQ(count(NOT_SUPPORTED), 1u);
    // engage clears the messages first, so a 209011 here could not come from the successful run.
    EXPECT_EQ(count(SUCCEEDED), 0u);

    // Reading the same description again makes new elements; the SOF file is still in the
    // temporary directory.
    chain(programmed);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    PGMTEST_CDF untouched;
    // Here the chain has a device but no operation is asked of it, the second way for a run to end
    // up with no algorithm.
    untouched.add("ar5c10", 0);
    chain(untouched);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(NOT_SUPPORTED), 1u);
    EXPECT_EQ(count(SUCCEEDED), 0u);
    expect_nothing_held();
}
