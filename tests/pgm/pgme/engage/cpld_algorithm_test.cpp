// The KRN2 serial configuration device through engage: simulated KRN2 devices on the chain and
// what they hold after a run.
#include "engage_fixture.h"

#include "platform/jtaglink/jtaglink_client.h"
#include "pgm/pgme/pgme_cpld_algorithm.h"
#include "pgm/pgme/pgme_jtag.h"
#include "platform/sim/models/sim_krn2.h"

namespace
{
constexpr std::size_t KRN2_BYTES = SIM_KRN2_DEVICE::WORDS * 8;
// Byte 3 holds bits 24 to 31 of the word, so bit 30 is bit 6 of that byte, and 1 << 6 is 0x40.
constexpr std::uint8_t DONE_BIT = 0x40;   // bit 30 of word 0, in byte 3

SIM_DEVICE_DESCRIPTION krn2(std::map<std::string, std::string> options = {})
{
    return SIM_DEVICE_DESCRIPTION{"krn2", "KRN2", 0x0E0030DD, 10, 0x059, std::move(options)};
}

// Sets the done bit in the file's data, so a test can tell it from the cleared bit a finished run
// leaves in the device. bytes must be at least 4, because byte 3 is written without a check.
std::vector<std::uint8_t> image(unsigned seed, std::size_t bytes = KRN2_BYTES)
{
    std::vector<std::uint8_t> data = pgmtest_pattern_bytes(bytes, seed);
    data[3] |= DONE_BIT;
    return data;
}
} // namespace

class KRN2_TEST : public ENGAGE_TEST
{
protected:

    // The cast to a reference throws std::bad_cast when position i holds another model, such as
    // the generic device at index 1 in the first test.
    SIM_KRN2_DEVICE& device(std::size_t i) { return dynamic_cast<SIM_KRN2_DEVICE&>(m_world->cable(0).chain().device(i)); }

    std::vector<std::uint8_t> memory(std::size_t i)
    {
        // Two pointers select the range constructor, since a pointer cannot become a uint8_t
        // element; the result is a copy of the whole memory.
        return {device(i).memory().data(), device(i).memory().data() + device(i).memory().size()};
    }


};

TEST_F(KRN2_TEST, DevicesOfBothRevisionsAreErasedProgrammedVerifiedAndEnded)
{
    // The generic part between the two KRN2 devices gets operation mask 0, so the data of each
    // KRN2 has to pass a device that takes no part.
    install_devices({krn2({{"revision", "0"}}), SIM_DEVICE_DESCRIPTION{"generic", "ar5c10", 0x020B10DD, 10, 0x059, {}},
                   krn2()});
    // The seeds differ, so images that ended up in each other's device would show.
    const std::vector<std::uint8_t> first = image(1), second = image(2);
    PGMTEST_CDF cdf;
    cdf.add("KRN2", PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY, config_pof("KRN2", first))
        .add("ar5c10", 0)
        .add("KRN2", PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY, config_pof("KRN2", second));
    chain(cdf);
    m_chain[0]->setup().initiate_config = true;

    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    std::vector<std::uint8_t> expected = first;
    // The file has the done bit set and ending the device programs it to 0, so memory and file
    // agree in every bit but this one.
    expected[3] &= static_cast<std::uint8_t>(~DONE_BIT);
    EXPECT_EQ(memory(0), expected);
    expected = second;
    expected[3] &= static_cast<std::uint8_t>(~DONE_BIT);
    EXPECT_EQ(memory(2), expected);
    EXPECT_EQ(text_of(209044), "Erasing KRN2 configuration device(s)");
    EXPECT_EQ(text_of(209018), "Device 1 silicon ID is A9800");
    // One load for each block of 128 words, or 1024 bytes. Device 2 has the default revision,
    // which programs without address loads when it is alone, as the next test shows; here the
    // revision 0 device at index 0 shares the chain.
    EXPECT_EQ(device(2).address_loads(), SIM_KRN2_DEVICE::WORDS / 128)
        << "one rev C device makes every device take the address before every block";
    EXPECT_EQ(device(0).config_starts(), 1u);
    EXPECT_FALSE(device(0).in_programming_mode());
    expect_nothing_held();
}

TEST_F(KRN2_TEST, ReadStagesAndTheDoneBit)
{
    // The runs below share this device and depend on their order: program fills it, verify and
    // examine read what that left, and the blank check must fail because of it.
    install_devices({krn2()});
    const std::vector<std::uint8_t> data = image(3, 5000);   // shorter than the device
    PGMTEST_CDF cdf;
    cdf.add("KRN2", PGM_OP_PROGRAM, config_pof("KRN2", data));
    chain(cdf);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    // 5000 bytes are 625 words. The rest must read 0xFF, although no erase is asked for.
    std::vector<std::uint8_t> expected(KRN2_BYTES, 0xFF);
    std::copy(data.begin(), data.end(), expected.begin());
    expected[3] &= static_cast<std::uint8_t>(~DONE_BIT);
    EXPECT_EQ(memory(0), expected);
    EXPECT_EQ(device(0).address_loads(), 0u);

    // By now bit 30 is 1 in the file and 0 in the device, so verify has to accept this one
    // difference.
    m_chain[0]->set_operation_mask(PGM_OP_VERIFY);
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << "a device ended earlier carries its done bit cleared";

    m_chain[0]->set_operation_mask(PGM_OP_EXAMINE);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    std::vector<std::uint8_t> examined(KRN2_BYTES, 0xFF);
    std::copy(data.begin(), data.end(), examined.begin());
    EXPECT_EQ(pgmtest_as_vector(m_chain[0]->get_bitfield()->primary().bytes), examined) << "examine sets the done bit again";

    m_chain[0]->set_operation_mask(PGM_OP_BLANK_CHECK);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(209048), "Blank-Check failure on device number 1");
    expect_nothing_held();
}

TEST_F(KRN2_TEST, EraseFailsOnFailureBitsAndWrongSiliconIdsAreRefused)
{
    struct CASE
    {
        const char* name;
        std::map<std::string, std::string> options;
        unsigned message;   // 0: none of its own
    };
    // The busy case also needs a bounded status poll: an unlimited wait would hang the test
    // instead of returning false.
    const CASE cases[] = {
        {"failure bits", {{"fail_erase", "1"}}, 0},
        {"busy for ever", {{"stays_busy", "1"}}, 0},
        {"another silicon ID", {{"silicon_id", "0x41393900"}}, 209025},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.name);
        install_devices({krn2(c.options)});
        PGMTEST_CDF cdf;
        cdf.add("KRN2", PGM_OP_ERASE, config_pof("KRN2", image(4)));
        chain(cdf);
        EXPECT_FALSE(engage(PGM_MODE_JTAG));
        if (c.message != 0)
        {
            EXPECT_EQ(count(c.message), 1u);
        }
        expect_nothing_held();
    }
}

TEST_F(KRN2_TEST, AVerifyAfterProgrammingFindsWordsThatDidNotTake)
{
    install_devices({krn2({{"fail_program", "1"}})});
    PGMTEST_CDF cdf;
    cdf.add("KRN2", PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY, config_pof("KRN2", image(5, 4096)));
    chain(cdf);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(209048), "Verify failure on device number 1");
    EXPECT_EQ(count(209011), 0u);
    EXPECT_EQ(memory(0), std::vector<std::uint8_t>(KRN2_BYTES, 0xFF));
    EXPECT_EQ(device(0).config_starts(), 0u) << "a device that failed is not started";
    expect_nothing_held();
}

TEST_F(KRN2_TEST, TheProbeIsSilentWhenItsDeviceCannotBeOpened)
{
    for (bool quiet : {true, false})
    {
        install_devices({krn2()});
        PGMTEST_CDF cdf;
        cdf.add("KRN2", PGM_OP_PROGRAM, config_pof("KRN2", image(5)));
        chain(cdf);
        m_world->inject_error("hwl_open_device", 1, HWL_ERR_NO_DEVICE);
        PGME_JTAG_CHAIN shifter(m_chain);
        PGME_CPLD_ALGORITHM probe(m_programmer.get(), &shifter, m_programmer->get_chain_id(), quiet);
        // Drops what the set-up posted, so the check below sees the messages from init alone.
        m_posted.clear();
        EXPECT_FALSE(probe.init(DEFAULT_STATE));
        EXPECT_EQ(m_posted.empty(), quiet) << ::testing::PrintToString(ids());
        expect_nothing_held();
    }
}

// The waits pace the device and the flushes send what the client queued: a run in which one of
// them failed has not programmed, read or left the device as it says.
TEST_F(KRN2_TEST, AFailedWaitOrFlushFailsTheRun)
{
    // Written once and used by every run, so the call numbers taken from the clean run fit the
    // failing ones.
    const std::string file = config_pof("KRN2", image(6, 5000));
    const auto set_up = [&] {
        install_devices({krn2({{"revision", "0"}})});
        PGMTEST_CDF cdf;
        cdf.add("KRN2", PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY, file);
        chain(cdf);
        m_chain[0]->setup().initiate_config = true;
    };
    set_up();
    // Logging starts after set_up, so the log holds the calls of the engage. The error is injected
    // at the same point below, which keeps the numbers in step.
    m_world->set_call_log(true);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    const std::vector<std::string> log = m_world->call_log();

    // Which call of its operation a line of the log is: the first or the last of its kind.
    const auto nth = [&](const std::string& line, bool last) {
        const std::string operation = line.substr(0, line.find('('));
        // n counts the calls of the operation whatever their arguments, and found takes n where
        // the whole line matches. If the delays logged were 10, 500 and 500, hwl_delay(500) would
        // give 2 as the first and 3 as the last. A line that is not in the log gives 0.
        unsigned n = 0, found = 0;
        for (const std::string& entry : log)
            if (entry.rfind(operation + "(", 0) == 0 && (++n, entry == line) && (found == 0 || last))
                found = n;
        return std::make_pair(operation, found);
    };
    const std::pair<const char*, bool> calls[] = {
        {"hwl_delay(10)", false},    // the first status poll's wait (erase)
        {"hwl_delay(500)", false},   // the first word's programming time
        {"hwl_flush()", false},      // the erase command
        {"hwl_delay(100)", false},   // the first read address
        {"hwl_delay(500)", true},    // the done bit's programming time
        {"hwl_run_test_idle(256)", false},
        {"hwl_flush()", true},       // the ISP exit and start of configuration
        {"hwl_delay(1000)", true},
    };
    for (const auto& [line, last] : calls)
    {
        const auto [operation, n] = nth(line, last);
        SCOPED_TRACE(std::string(line) + (last ? " (last)" : " (first)"));
        // Call number 0 means the clean run never made this call, so there would be nothing to
        // fail.
        ASSERT_NE(n, 0u);
        set_up();
        m_world->inject_error(operation, n, HWL_ERR_FAILED);
        EXPECT_FALSE(engage(PGM_MODE_JTAG));
        EXPECT_EQ(count(209011), 0u);
        EXPECT_TRUE(std::any_of(m_posted.begin(), m_posted.end(), [](const MSG_RECORD& r) { return r.type == MSG_ERROR; }));
        expect_nothing_held();
    }
}
