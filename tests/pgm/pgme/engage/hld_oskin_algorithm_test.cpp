// The enhanced configuration devices through engage: simulated classic and flash-CPLD-based parts
// on one chain, programming files for them, and what the parts hold after a run.
#include "engage_fixture.h"

#include "platform/jtaglink/jtaglink_client.h"
#include "platform/sim/models/sim_oskin.h"

#include <algorithm>

namespace
{
// In bytes; the part is organised in 16-bit words, so this is 0x10000 words. Block addresses and
// the done word are given in words, while memory offsets in these tests are bytes.
constexpr std::size_t DEVICE_BYTES = 131072;
// Words are stored low byte first: word 0x8000 starts at byte 0x10000, so bits 8 to 15 sit at
// 0x10001.
constexpr std::size_t DONE_BYTE = 0x10001;   // high byte of word 0x8000
// Bit 13 of the word is bit 5 of its high byte, hence 0x20.
constexpr std::uint8_t HLD_DONE_BIT = 0x20;      // bit 13 of the word
constexpr unsigned ERASE_PROGRAM_VERIFY = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;

// Anything but "oskin" gets the flash-CPLD-based name and IDCODE. A test that needs another
// mixture, as the unknown IDCODE case does, overrides the fields afterwards.
SIM_DEVICE_DESCRIPTION oskin_part(const std::string& kind, std::map<std::string, std::string> options = {})
{
    SIM_DEVICE_DESCRIPTION description;
    description.kind = kind;
    description.name = kind == "oskin" ? "kce1" : "kce1h";
    description.idcode = kind == "oskin" ? 0x0100A0DD : 0x020A40DD;
    description.ir_length = 10;
    description.options = std::move(options);
    return description;
}

// A device of another family between the configuration devices.
SIM_DEVICE_DESCRIPTION bypass_part()
{
    return SIM_DEVICE_DESCRIPTION{"generic", "ar5c10", 0x020B10DD, 10, 0x059, {}};
}

// Data with written pages in the boot area and above it, the done bit set at word 0x8000, and
// blank pages between them.
std::vector<std::uint8_t> hld_image(unsigned seed, std::size_t bytes = DEVICE_BYTES)
{
    std::vector<std::uint8_t> data(bytes, 0xFF);
    const std::vector<std::uint8_t> pattern = pgmtest_pattern_bytes(0x3000, seed);
    std::copy(pattern.begin(), pattern.end(), data.begin() + 0x1000);
    if (bytes > 0x14000)
        std::copy(pattern.begin(), pattern.end(), data.begin() + 0x10000);
    // At full size this byte comes from the pattern and may have the bit clear. Forcing it on
    // means that clearing it at the end of a run is a visible change. Images that stop before the
    // byte are left alone.
    if (bytes > DONE_BYTE)
        data[DONE_BYTE] |= HLD_DONE_BIT;
    return data;
}

// What a device holds after programming the data and ending: the done bit cleared.
std::vector<std::uint8_t> programmed(std::vector<std::uint8_t> data)
{
    data.resize(DEVICE_BYTES, 0xFF);
    data[DONE_BYTE] &= static_cast<std::uint8_t>(~HLD_DONE_BIT);
    return data;
}

std::vector<std::uint8_t> memory_of(const SIM_OSKIN_LOGIC& logic)
{
    return {logic.memory().data(), logic.memory().data() + logic.memory().size()};
}
} // namespace

class HLD_OSKIN_TEST : public ENGAGE_TEST
{
protected:

    // The index is the position on the chain, counting devices of other families, so a part behind
    // one bypass device is logic(1). The pointer cast yields null for the CPLD-based kind and
    // falls through; the reference cast then throws std::bad_cast if the device is neither kind.
    SIM_OSKIN_LOGIC& logic(std::size_t i)
    {
        SIM_TAP_DEVICE& device = m_world->cable(0).chain().device(i);
        if (auto* classic = dynamic_cast<SIM_OSKIN_DEVICE*>(&device))
            return classic->logic();
        return dynamic_cast<SIM_OSKIN_CPLD_DEVICE&>(device).logic();
    }


};

// ---- Both kinds on one chain ----

TEST_F(HLD_OSKIN_TEST, BothKindsAreErasedProgrammedVerifiedAndEndedPassByPass)
{
    install_devices({oskin_part("oskin"), bypass_part(), oskin_part("oskin_cpld")});
    const std::vector<std::uint8_t> classic = hld_image(1), cpld = hld_image(2);
    PGMTEST_CDF cdf;
    cdf.add("kce1", ERASE_PROGRAM_VERIFY, config_pof("kce1", classic)).add("ar5c10", 0).add("kce1h", ERASE_PROGRAM_VERIFY,
                                                                                         config_pof("kce1h", cpld));
    chain(cdf);
    // The image is 0xFF at 0x1F000, so the comparison below can match only if these zeros were
    // erased.
    logic(0).memory().write(0x1F000, std::vector<std::uint8_t>(16, 0x00).data(), 16);   // old data to erase

    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    EXPECT_EQ(memory_of(logic(0)), programmed(classic));
    const std::vector<std::uint8_t> held = memory_of(logic(2)), expected = programmed(cpld);
    // Comparing through std::mismatch reports one offset instead of printing two 128 KB vectors.
    // It needs the expected vector to be at least as long as the held one, which the padding in
    // programmed() ensures.
    const auto differs = std::mismatch(held.begin(), held.end(), expected.begin());
    EXPECT_EQ(differs.first, held.end()) << "first difference at 0x" << std::hex << (differs.first - held.begin());
    EXPECT_EQ(text_of(209017), "Device 1 contains JTAG ID code 0x0100A0DD");
    // One message for each configuration device; the bypassed part in the middle adds none.
    EXPECT_EQ(count(209017), 2u);
    EXPECT_EQ(text_of(209018), "Device 1 silicon ID is 0xA01");
    // Word addresses: four blocks of 0x2000 words up to 0x8000, then two of 0x4000, which together
    // cover the 0x10000 words of the part.
    EXPECT_EQ(logic(0).erased_blocks(), (std::vector<uint32_t>{0x0000, 0x2000, 0x4000, 0x6000, 0x8000, 0xC000}));
    EXPECT_EQ(logic(2).erased_blocks(), logic(0).erased_blocks()) << "the flash-CPLD-based part erases after its pre-step";
    EXPECT_EQ(logic(0).lost_words(), 0u);
    EXPECT_FALSE(logic(0).in_isp());
    EXPECT_FALSE(logic(2).in_isp());
    EXPECT_EQ(logic(0).config_starts(), 0u) << "no element asks for the configuration to start";
    expect_nothing_held();
}

TEST_F(HLD_OSKIN_TEST, LaterRunsVerifyTheDoneBitClearedAndExamineGivesTheFileBack)
{
    install_devices({bypass_part(), oskin_part("oskin")});
    const std::vector<std::uint8_t> data = hld_image(3);
    PGMTEST_CDF cdf;
    // This first run only programs. The runs after it use the same simulated device and change
    // just the element's operation mask, so their order matters.
    cdf.add("ar5c10", 0).add("kce1", PGM_OP_PROGRAM, config_pof("kce1", data));
    chain(cdf);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));

    m_chain[1]->set_operation_mask(PGM_OP_VERIFY);
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << "a device programmed earlier carries its done bit cleared";
    EXPECT_EQ(text_of(209021), "Performing verification on device(s)");

    m_chain[1]->set_operation_mask(PGM_OP_EXAMINE);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    // After an examine the element's bitfield is the image read back from the device, under the
    // name "Programmer", and no longer the file's.
    const PGMIO_BITFIELD* examined = m_chain[1]->get_bitfield();
    ASSERT_NE(examined, nullptr);
    EXPECT_EQ(examined->get_name(), "Programmer");
    EXPECT_EQ(pgmtest_as_vector(examined->primary().bytes), data) << "the done bit is set again in the examined image";

    m_chain[1]->set_operation_mask(PGM_OP_BLANK_CHECK);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    // Messages number devices from one, so m_chain[1] is device 2.
    EXPECT_EQ(text_of(209048), "Blank-Check failure on device number 2");
}

TEST_F(HLD_OSKIN_TEST, AnOtherCableProgramsWordByWordWithStatusPolls)
{
    install_devices({oskin_part("oskin")}, "Parallel [LPT1]");
    const std::vector<std::uint8_t> data = hld_image(4);
    PGMTEST_CDF cdf;
    cdf.add("kce1", PGM_OP_PROGRAM | PGM_OP_VERIFY, config_pof("kce1", data));
    chain(cdf);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(memory_of(logic(0)), programmed(data));
    // Alone on the chain, a scan's length is the register's: status polls read 23 bits after an
    // erase, 16 after a word.
    EXPECT_EQ(logic(0).last_scan_bits(SIM_OSKIN_LOGIC::ERASE), 23u);
    EXPECT_EQ(logic(0).last_scan_bits(SIM_OSKIN_LOGIC::PROGRAM), 16u);

    // A word whose poll reads a failure status fails the page.
    install_devices({oskin_part("oskin", {{"fail_program", "1"}})}, "Parallel [LPT1]");
    // The chain loaded above is used again, still asking for program and verify, so the missing
    // verify message comes from the program failure and not from the mask.
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(209021), 0u) << "no verify after a failed program stage";
    expect_nothing_held();
}

// ---- Short files ----

TEST_F(HLD_OSKIN_TEST, AFileShorterThanTheDeviceIsPaddedAndComparedOnlyWithinItsData)
{
    install_devices({oskin_part("oskin")});
    // 0x12345 is odd, so the last word, 0x91A2, is only half covered by the file.
    const std::vector<std::uint8_t> data = hld_image(5, 0x12345);   // holds word 0x8000, ends inside a page
    PGMTEST_CDF cdf;
    cdf.add("kce1", PGM_OP_PROGRAM | PGM_OP_VERIFY, config_pof("kce1", data));
    chain(cdf);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    EXPECT_EQ(memory_of(logic(0)), programmed(data));

    // Words past the file are not the file's to compare.
    logic(0).memory().write(0x1F000, std::vector<std::uint8_t>(16, 0x00).data(), 16);
    // With a verify-only mask nothing is rewritten, so the zeros put at 0x1F000, beyond the file's
    // end at 0x12345, are still there when the compare runs.
    m_chain[0]->set_operation_mask(PGM_OP_VERIFY);
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    // Byte 0x1000 is where the pattern of hld_image() begins, well inside the file.
    logic(0).memory().write(0x1000, std::vector<std::uint8_t>(16, 0x00).data(), 16);
    EXPECT_FALSE(engage(PGM_MODE_JTAG)) << "words within the file are";
    EXPECT_EQ(text_of(209048), "Verify failure on device number 1");
}

TEST_F(HLD_OSKIN_TEST, AFileThatDoesNotReachTheDoneWordFailsTheEnd)
{
    install_devices({oskin_part("oskin")});
    PGMTEST_CDF cdf;
    // 0x8000 is a byte count here: the file covers words 0 to 0x3FFF and stops short of word
    // 0x8000. The failure is reported as a program failure although the end of the run causes it.
    cdf.add("kce1", PGM_OP_PROGRAM, config_pof("kce1", hld_image(6, 0x8000)));
    chain(cdf);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(209048), "Program failure on device number 1");
    expect_nothing_held();
}

// ---- Start: classification, file kind, silicon IDs ----

TEST_F(HLD_OSKIN_TEST, StartRefusesWhatItCannotRecognise)
{
    struct CASE
    {
        const char* name;
        SIM_DEVICE_DESCRIPTION part;
        const char* device;          // the file's device
        unsigned message;
        // Null where only the number of messages is checked and not the wording.
        const char* text;
    };
    // Starting from the classic part keeps its name and instruction length, so the chain matches
    // the file in all but the IDCODE found.
    SIM_DEVICE_DESCRIPTION stranger = oskin_part("oskin");
    stranger.kind = "generic";
    stranger.idcode = 0x01234567;
    stranger.idcode_instruction = 0x006;
    const CASE cases[] = {
        {"another IDCODE", stranger, "kce1", 209015,
         "Can't configure device. Expected JTAG ID code 0x0100A0DD for device 1, but found JTAG ID code 0x01234567. "
         "Make sure the location of the target device on the circuit board matches the device's location in the "
         "device chain in the Chain Description File (.cdf)."},
        {"one wrong hub word", oskin_part("oskin_cpld", {{"hub_b", "0x03806E01"}}), "kce1h", 11708,
         "Can't recognize DHUB node for device 1"},
        {"unknown silicon ID", oskin_part("oskin", {{"silicon_id", "0x1234"}}), "kce1", 209025, nullptr},
        {"a flash-CPLD-based file on a classic part", oskin_part("oskin"), "kce1h", 209025, nullptr},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.name);
        install_devices({c.part});
        PGMTEST_CDF cdf;
        // The same name selects the chain element and the device of the file, so the last case
        // puts a kce1h element on a kce1 part.
        cdf.add(c.device, PGM_OP_PROGRAM, config_pof(c.device, hld_image(7)));
        chain(cdf);
        EXPECT_FALSE(engage(PGM_MODE_JTAG));
        EXPECT_EQ(count(c.message), 1u) << ::testing::PrintToString(ids());
        if (c.text)
        {
            EXPECT_EQ(text_of(c.message), c.text);
        }
        EXPECT_EQ(count(209024) + count(209023), 0u) << "no stage runs";
        expect_nothing_held();
    }
}

TEST_F(HLD_OSKIN_TEST, FileKindSettingsAndSiliconIdText)
{
    // A classic file on a flash-CPLD-based part passes unless the setting forbids it.
    install_devices({oskin_part("oskin_cpld", {{"silicon_id", "0x00A2"}})});
    PGMTEST_CDF cdf;
    cdf.add("kce1", PGM_OP_PROGRAM | PGM_OP_VERIFY, config_pof("kce1", hld_image(8)));
    chain(cdf);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    // The ID is printed without leading zeros: 0x00A2 reads as 0xA2.
    EXPECT_EQ(text_of(209018), "Device 1 silicon ID is 0xA2");

    cfg_set_on("PGM_ALLOW_OSKIN_POF_IN_KRNE", false);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(209025), 1u);
    // The run before this one did post the silicon ID, so zero holds only because counts cover the
    // latest run.
    EXPECT_EQ(count(209018), 0u) << "refused before any silicon ID is read";
}

// ---- Erase ----

TEST_F(HLD_OSKIN_TEST, EraseRecyclesIspOnlyBelowTheBootAreaLimitOfABlankBootArea)
{
    struct CASE
    {
        const char* name;
        const char* silicon_id;
        bool blank_boot_area;
        // Every run enters twice, for the silicon ID and for the erase. Four recycles agree with
        // the four blocks below word 0x8000, two with the blocks below word 0x4000.
        unsigned isp_entries;    // silicon-ID read, erase entry, recycles
    };
    const CASE cases[] = {
        {"blank boot area", "0x0A01", true, 2 + 4},
        {"smaller boot area", "0x00A2", true, 2 + 2},
        {"written boot area", "0x0A01", false, 2},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.name);
        install_devices({oskin_part("oskin", {{"silicon_id", c.silicon_id}})});
        std::vector<std::uint8_t> data(DEVICE_BYTES, 0xFF);
        // One byte decides the case: 0x18000 is word 0xC000, in the last block and above the boot
        // area, while 0x100 is word 0x80, in the first block.
        data[c.blank_boot_area ? 0x18000 : 0x100] = 0x00;
        PGMTEST_CDF cdf;
        cdf.add("kce1", PGM_OP_ERASE, config_pof("kce1", data));
        chain(cdf);
        ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
        EXPECT_EQ(logic(0).isp_entries(), c.isp_entries);
        // The recycles change only how the erase is carried out; all six blocks are erased in each
        // case.
        EXPECT_EQ(logic(0).erased_blocks().size(), 6u);
        EXPECT_EQ(text_of(209044), "Erasing KRN(4|8|16)/KRNE(4|8|16) configuration device(s)");
    }
}

TEST_F(HLD_OSKIN_TEST, EraseBlocksErasesOnlyBlocksWithDataAndEraseFailuresFailTheRun)
{
    install_devices({oskin_part("oskin")});
    std::vector<std::uint8_t> data(DEVICE_BYTES, 0xFF);
    data[0x9000] = 0x12;   // block 2
    PGMTEST_CDF cdf;
    cdf.add("kce1", PGM_OP_ERASE, config_pof("kce1", data));
    chain(cdf);
    cfg_set_on("erase_blocks", true);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    // Byte 0x9000 is word 0x4800, which lies in the block from 0x4000 to 0x5FFF; the five blocks
    // that are blank in the file are left alone.
    EXPECT_EQ(logic(0).erased_blocks(), (std::vector<uint32_t>{0x4000}));

    // Each fault gets a fresh device but the same chain, so the erase of the block holding data is
    // what fails.
    for (const char* fault : {"stays_busy", "fail_erase"})
    {
        SCOPED_TRACE(fault);
        install_devices({oskin_part("oskin", {{fault, "1"}})});
        EXPECT_FALSE(engage(PGM_MODE_JTAG));
        EXPECT_EQ(count(209048), 0u) << "a failed poll posts nothing of its own";
        expect_nothing_held();
    }
}

// ---- End ----

TEST_F(HLD_OSKIN_TEST, ConfigurationStartsOnlyWhenTheElementAsksForIt)
{
    for (bool asks : {false, true})
    {
        install_devices({oskin_part("oskin")});
        PGMTEST_CDF cdf;
        cdf.add("kce1", PGM_OP_PROGRAM, config_pof("kce1", hld_image(9)));
        chain(cdf);
        // The flag belongs to the chain element, so it can be set only after chain() has built the
        // element and must be in place before the run.
        m_chain[0]->setup().initiate_config = asks;
        ASSERT_TRUE(engage(PGM_MODE_JTAG));
        EXPECT_EQ(logic(0).config_starts(), asks ? 1u : 0u);
    }
}

TEST_F(HLD_OSKIN_TEST, SkippingTheBottomBootAreaProgramsFromWord0x8000)
{
    install_devices({oskin_part("oskin")});
    const std::vector<std::uint8_t> data = hld_image(10);
    PGMTEST_CDF cdf;
    cdf.add("kce1", PGM_OP_PROGRAM, config_pof("kce1", data));
    chain(cdf);
    cfg_set_on("oskin_skip_bottom_boot_during_program", true);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    std::vector<std::uint8_t> expected = programmed(data);
    // Word 0x8000 is byte 0x10000, so the lower half stays blank and the pattern at 0x1000 never
    // arrives. The done word is the first one programmed, so its bit is still cleared at the end.
    std::fill(expected.begin(), expected.begin() + 0x10000, 0xFF);
    EXPECT_EQ(memory_of(logic(0)), expected);
}
