// The older algorithm of the enhanced configuration devices, chosen by PGME_REVERT_OSKIN_ALGO:
// classic parts opened one by one and shifted through the run's chain shifter.
#include "engage_fixture.h"

#include "platform/jtaglink/jtaglink_client.h"
#include "platform/sim/models/sim_oskin.h"

namespace
{
constexpr std::size_t OSKIN_DEVICE_BYTES = 131072;
// This byte lies inside the second pattern copy of oskin_image (0x10000 to 0x12FFF). Its bit 0x20
// is the one a programming run is expected to clear.
constexpr std::size_t OSKIN_DONE_BYTE = 0x10001;

SIM_DEVICE_DESCRIPTION classic(std::map<std::string, std::string> options = {})
{
    return SIM_DEVICE_DESCRIPTION{"oskin", "kce1", 0x0100A0DD, 10, 0x059, std::move(options)};
}

// The image is 0xFF throughout except for the same 0x3000 pattern bytes at 0x2000 and at 0x10000,
// so it has both written and blank stretches.
std::vector<std::uint8_t> oskin_image(unsigned seed)
{
    std::vector<std::uint8_t> data(OSKIN_DEVICE_BYTES, 0xFF);
    const std::vector<std::uint8_t> pattern = pgmtest_pattern_bytes(0x3000, seed);
    std::copy(pattern.begin(), pattern.end(), data.begin() + 0x2000);
    std::copy(pattern.begin(), pattern.end(), data.begin() + 0x10000);
    // This has to follow the copies, since the second one overwrites the byte. With the bit known
    // to be 1 in the file, a 0 in the device shows that the run cleared it, whatever the seed.
    data[OSKIN_DONE_BYTE] |= 0x20;
    return data;
}
} // namespace

class OSKIN_TEST : public ENGAGE_TEST
{
protected:
    void SetUp() override
    {
        ENGAGE_TEST::SetUp();
        cfg_set_on("PGME_REVERT_OSKIN_ALGO", true);
    }


    // The index is the position on the chain of cable 0, counted from zero. The reference cast
    // throws std::bad_cast for another kind of device, such as the FPGA at position 1 of the first
    // test.
    SIM_OSKIN_LOGIC& logic(std::size_t i)
    {
        return dynamic_cast<SIM_OSKIN_DEVICE&>(m_world->cable(0).chain().device(i)).logic();
    }

    std::vector<std::uint8_t> memory(std::size_t i)
    {
        return {logic(i).memory().data(), logic(i).memory().data() + logic(i).memory().size()};
    }


};

TEST_F(OSKIN_TEST, AChainOfClassicPartsIsProgrammedVerifiedEndedAndExaminedOnEitherCable)
{
    for (const char* cable : {"USB-Zapline [USB-0]", "Parallel [LPT1]"})
    {
        SCOPED_TRACE(cable);
        install_devices({classic(), SIM_DEVICE_DESCRIPTION{"generic", "ar5c10", 0x020B10DD, 10, 0x059, {}}, classic()},
                      cable);
        const std::vector<std::uint8_t> first = oskin_image(1), second = oskin_image(2);
        PGMTEST_CDF cdf;
        cdf.add("kce1", PGM_OP_PROGRAM | PGM_OP_VERIFY, config_pof("kce1", first)).add("ar5c10", 0).add("kce1", PGM_OP_PROGRAM | PGM_OP_VERIFY,
                                                                                        config_pof("kce1", second));
        chain(cdf);
        ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
        std::vector<std::uint8_t> expected = first;
        // 0xDF is the complement of 0x20, so the expected memory differs from the file in that one
        // bit.
        expected[OSKIN_DONE_BYTE] &= 0xDF;
        EXPECT_EQ(memory(0), expected);
        expected = second;
        expected[OSKIN_DONE_BYTE] &= 0xDF;
        EXPECT_EQ(memory(2), expected);
        EXPECT_EQ(text_of(209044), "Erasing KRN4/8/16 configuration device(s)");
        EXPECT_EQ(text_of(209018), "Device 1 silicon ID is 0xA01");
        EXPECT_EQ(logic(0).lost_words(), 0u);

        // The second run reuses the chain and the programmed memories. The verify at position 0
        // must pass although the device holds bit 0x20 as 0 and the file has it as 1.
        m_chain[2]->set_operation_mask(PGM_OP_EXAMINE);
        m_chain[0]->set_operation_mask(PGM_OP_VERIFY);
        ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
        // The comparison is with the image and not with the memory: the bitfield has to show bit
        // 0x20 as 1 even though the device holds it as 0.
        EXPECT_EQ(pgmtest_as_vector(m_chain[2]->get_bitfield()->primary().bytes), second);
        expect_nothing_held();
    }
}

TEST_F(OSKIN_TEST, IspEntryComparesBothCapturedBits)
{
    // The older algorithm refuses a captured 0b11; the default algorithm reads only bit 1.
    install_devices({classic({{"isp_capture", "3"}})});
    PGMTEST_CDF cdf;
    cdf.add("kce1", PGM_OP_PROGRAM, config_pof("kce1", oskin_image(3)));
    chain(cdf);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(209012), 2u) << "the refused entry, then the run";
    expect_nothing_held();

    cfg_set_on("PGME_REVERT_OSKIN_ALGO", false);
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
}

TEST_F(OSKIN_TEST, BlankCheckReadsEveryPageAndEraseFailuresFailTheRun)
{
    install_devices({classic()});
    PGMTEST_CDF cdf;
    cdf.add("kce1", PGM_OP_ERASE | PGM_OP_BLANK_CHECK, config_pof("kce1", oskin_image(4)));
    chain(cdf);
    // These are the last two bytes of the device (0x20000 - 2), far above the end of the pattern
    // at 0x13000, so a check that stopped after the data would miss them.
    logic(0).memory().write(0x1FFFE, std::vector<std::uint8_t>{0x00, 0x00}.data(), 2);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    EXPECT_TRUE(logic(0).memory().is_blank());

    // With the erase taken out of the mask, the bytes dirtied again below stay dirty and the run
    // has to fail.
    m_chain[0]->set_operation_mask(PGM_OP_BLANK_CHECK);
    logic(0).memory().write(0x1FFFE, std::vector<std::uint8_t>{0x00, 0x00}.data(), 2);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(209048), "Blank-Check failure on device number 1");

    install_devices({classic({{"fail_erase", "1"}})});
    m_chain[0]->set_operation_mask(PGM_OP_ERASE);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    expect_nothing_held();
}

TEST_F(OSKIN_TEST, AVerifyNamesTheDeviceWhoseDataDiffer)
{
    install_devices({classic()});
    PGMTEST_CDF cdf;
    cdf.add("kce1", PGM_OP_VERIFY, config_pof("kce1", oskin_image(5)));
    chain(cdf);
    std::vector<std::uint8_t> held = oskin_image(5);
    held[OSKIN_DONE_BYTE] &= static_cast<std::uint8_t>(~0x20);   // the end step cleared it
    // One flipped bit inside the first pattern copy. The cleared bit 0x20 is not what fails the
    // verify, as the first test passes one in that state.
    held[0x2345] ^= 0x10;
    logic(0).memory().write(0, held.data(), held.size());

    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(209048), "Verify failure on device number 1");
    EXPECT_EQ(count(209011), 0u);
    EXPECT_EQ(memory(0), held) << "a verify changes nothing";
    expect_nothing_held();
}
