// Flash FPGAs programmed from a flash image by the Zeb 10 algorithm: two devices at once through
// the multi-device engine; the model's flash, ICB and check words after the run.
#include "frettle_fixture.h"

#include "support/pin_states.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

namespace
{
// Message numbers as count() and text_of() take them. A posted number is the only sign the tests
// have of why a run failed, because engage() itself returns just true or false.
constexpr unsigned IDCODE_ERROR = 209015;
constexpr unsigned SECURE_MODE = 22050;
} // namespace

// The two parts differ in flash size and their images in seed, so data sent to the wrong device,
// or cut at the other part's length, would show in the comparison.
TEST_F(FRETTLE_TEST, TwoDevicesProgramVerifyAndGetTheirCheckWordsAfterTheIcb)
{
    install({"zb10m08", "zb10m16"}, "flash_fpga");
    chain_of({"zb10m08", "zb10m16"});
    const auto first = image(0, 0x20000, PGM_OP_PROGRAM | PGM_OP_VERIFY, 1);
    const auto second = image(1, 0x30000, PGM_OP_PROGRAM | PGM_OP_VERIFY, 2);

    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    // One success message for the whole run, not one for each device.
    EXPECT_EQ(count(SUCCEEDED), 1u);
    expect_flash_equals(flash_fpga(0), first, k_m08);
    expect_flash_equals(flash_fpga(1), second, k_m16);
    for (std::size_t i = 0; i < 2; ++i)
    {
        SIM_FLASH_FPGA& device = flash_fpga(i);
        EXPECT_EQ(device.clears(), 1u) << "one DSM clear for the whole chip";
        EXPECT_FALSE(device.in_isp());
    }
    // Check words: at the start of the check-word area and right behind its width.
    EXPECT_EQ(flash_fpga(0).flash_word(0x8000 / 4), CHECK_WORD_IN_FLASH);
    // flash_word() takes a word index, so byte addresses are divided by four: 0x8008 / 4 = 0x2002.
    // The second check word lies 8 bytes behind the first in zb10m08 and 0x10 bytes behind it in
    // zb10m16.
    EXPECT_EQ(flash_fpga(0).flash_word(0x8008 / 4), CHECK_WORD_IN_FLASH);
    EXPECT_EQ(flash_fpga(1).flash_word(0x10000 / 4), CHECK_WORD_IN_FLASH);
    EXPECT_EQ(flash_fpga(1).flash_word(0x10010 / 4), CHECK_WORD_IN_FLASH);
    expect_nothing_held();
}

// The flash keeps the words of its part's array (to the end of its last sector) and of its key area;
// a word written anywhere else the address register reaches is lost, as past the end of a real
// array, so that the device never holds more than its saved state may.
TEST_F(FRETTLE_TEST, TheFlashKeepsItsArrayAndKeyAreaAndLosesAWordWrittenElsewhere)
{
    // No chain and no image here: the model is written to directly, and engage() is never called.
    install({"zb10m08", "zb10m16"}, "flash_fpga");
    // The bytes 1, 2, 3, 4 read back as one little-endian word, the first byte lowest.
    constexpr uint32_t WRITTEN = 0x04030201;
    constexpr uint32_t KEY = SIM_FLASH_FPGA::KEY_ADDRESS;
    // Each end is the first word index past the array: 0x20000 / 4 = 0x8000 for zb10m08 and
    // 0x30000 / 4 = 0xC000 for zb10m16.
    const std::pair<std::size_t, uint32_t> array_ends[] = {{0, 0x20000 / 4}, {1, 0x30000 / 4}};
    for (const auto& [i, end] : array_ends)
    {
        SIM_FLASH_FPGA& device = flash_fpga(i);
        // Word addresses on both sides of each border, with whether the word is kept: the last of
        // the array and the one behind it, the first and last of the key area and the one behind
        // it, and 0x7FFFFF, the highest address of 23 bits.
        const std::pair<uint32_t, bool> words[] = {
            {end - 1, true}, {end, false}, {KEY, true}, {KEY + SIM_FLASH_FPGA::KEY_WORDS - 1, true},
            {KEY + SIM_FLASH_FPGA::KEY_WORDS, false}, {(1u << 23) - 1, false},
        };
        for (const auto& [address, kept] : words)
        {
            // write_flash_bytes() takes a byte address. Even the highest word address times four,
            // 0x1FFFFFC, fits in 32 bits.
            device.write_flash_bytes(address * 4, {1, 2, 3, 4});
            EXPECT_EQ(device.flash_word(address), kept ? WRITTEN : 0xFFFFFFFFu) << i << " at 0x" << std::hex << address;
        }
        // Three of the six writes were kept, so a count of three shows that the lost words take up
        // no room in the saved state either.
        EXPECT_EQ(device.control_words().size(), 3u) << i;
    }
}

TEST_F(FRETTLE_TEST, WrongIdcodeStopsBeforeIspAndAnyFlashChange)
{
    // The second device installed is a zb10m08 while the chain names a zb10m16, so only device 2
    // has the wrong IDCODE.
    install({"zb10m08", "zb10m08"}, "flash_fpga");
    chain_of({"zb10m08", "zb10m16"});
    image(0, 0x20000, PGM_OP_PROGRAM, 3);
    image(1, 0x30000, PGM_OP_PROGRAM, 4);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(IDCODE_ERROR), 1u);
    // Device 1 matches its entry and is still left alone: one wrong part must stop the run for the
    // whole chain before anything is cleared or written.
    EXPECT_EQ(flash_fpga(0).words_written(), 0u);
    EXPECT_EQ(flash_fpga(1).clears(), 0u);
    EXPECT_FALSE(flash_fpga(0).in_isp());
    expect_nothing_held();
}

TEST_F(FRETTLE_TEST, DeviceFailingTheStatusBitIsDroppedAndTheRunFails)
{
    // The option makes the model refuse ISP. With a single device in the chain, dropping it leaves
    // nothing to program, so the run must fail.
    install({"zb10m08"}, "flash_fpga", "USB-Zapline [USB-0]", {{"isp_refused", "1"}});
    chain_of({"zb10m08"});
    image(0, 0x20000, PGM_OP_PROGRAM, 6);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(SECURE_MODE), 1u);
    // An erased word reads as all ones. A check word here would mark a device that was never
    // programmed as good.
    EXPECT_EQ(flash_fpga(0).flash_word(0x8000 / 4), 0xFFFFFFFFu) << "no check word after a failure";
    EXPECT_FALSE(flash_fpga(0).in_isp());
    expect_nothing_held();
}

TEST_F(FRETTLE_TEST, RealTimeIspOptionProgramsInBackgroundMode)
{
    install({"zb10m08"}, "flash_fpga");
    chain_of({"zb10m08"});
    const auto bytes = image(0, 0x20000, PGM_OP_PROGRAM, 8);
    // Set after image(), which fills the chain element, and before engage(), which reads the
    // option.
    m_chain[0]->set_option_byte(0x02);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    // Still true after the run while in_isp() is false, so it tells how ISP was entered, not
    // whether the device is in it now.
    EXPECT_TRUE(flash_fpga(0).background_isp());
    EXPECT_FALSE(flash_fpga(0).in_isp()) << "left with the background exit";
    expect_flash_equals(flash_fpga(0), bytes, k_m08);
}

TEST_F(FRETTLE_TEST, ExamineReadsTheFlashIntoAnImageByAddressWithItsMappingText)
{
    install({"zb10m08"}, "flash_fpga");
    chain_of({"zb10m08"});
    // Program and examine in one run, so the bytes read back can be compared both with the model's
    // flash and with the image that was programmed.
    const auto bytes = image(0, 0x20000, PGM_OP_PROGRAM | PGM_OP_EXAMINE, 9);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_FALSE(flash_fpga(0).in_isp());

    const PGMIO_BITFIELD* examined = m_chain[0]->get_bitfield();
    ASSERT_NE(examined, nullptr);
    // The element's bitfield has been replaced by the examined one. An image that comes from the
    // fixture is called "image", as the refused examine below relies on.
    EXPECT_EQ(examined->get_name(), "Programmer");
    const MEM_BYTES& data = examined->primary().bytes;
    ASSERT_EQ(data.size(), 0x20000u) << "every block at its flash address";
    EXPECT_EQ(examined->get_bit_count(), uint64_t(0x20000) * 8);
    // Area 0 is left out because the ICB is not read. The others are compared with the model's
    // flash and then with the source image, so an error made alike in programming and in reading
    // back is caught as well.
    for (std::size_t k = 1; k < 6; ++k)
    {
        const AREA& area = k_m08[k];
        EXPECT_EQ(std::vector<uint8_t>(data.begin() + area.start, data.begin() + area.start + area.size),
                  flash_fpga(0).flash_bytes(area.start, area.size))
            << "area at 0x" << std::hex << area.start;
        EXPECT_TRUE(std::equal(data.begin() + area.start, data.begin() + area.start + area.size,
                               bytes.begin() + area.start));
    }
    // The range takes in 0x8000, where programming puts a check word, so the examined image does
    // not carry that word.
    EXPECT_TRUE(std::all_of(data.begin(), data.begin() + 0x10000, [](uint8_t b) { return b == 0xFF; }))
        << "the ICB is not read and no backup is found";
    // Each entry gives a start as a byte address and a length in bits. CFM0 has 0x60000 bits,
    // which is 0xC000 bytes, so it runs from 0x14000 to the end of the flash at 0x20000; the ICB's
    // 0x4000 bits are the 0x800 bytes reported below as not held.
    EXPECT_EQ(examined->get_flash_mapping_text(), "bICB 00000000 00004000;mCFM0 00014000 00060000;tUFM 00010000 00020000;");
    // The image says which area it leaves erased, and why.
    ASSERT_TRUE(examined->area_not_held().has_value());
    EXPECT_EQ(examined->area_not_held()->name, "ICB");
    EXPECT_EQ(examined->area_not_held()->start, 0u);
    EXPECT_EQ(examined->area_not_held()->bytes, 0x800u);
    EXPECT_NE(examined->area_not_held()->reason.find("no backup"), std::string::npos);
    expect_nothing_held();
}

// Both devices ask for an examine and nothing else, so the refusal can only come from there being
// two of them. Both must still be taken out of ISP.
TEST_F(FRETTLE_TEST, ExamineOfTwoDevicesIsRefusedAndLeavesIsp)
{
    install({"zb10m08", "zb10m16"}, "flash_fpga");
    chain_of({"zb10m08", "zb10m16"});
    image(0, 0x20000, PGM_OP_EXAMINE, 10);
    image(1, 0x30000, PGM_OP_EXAMINE, 11);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(209057), 1u);
    EXPECT_EQ(m_chain[0]->get_bitfield()->get_name(), "image") << "the element keeps its image";
    EXPECT_FALSE(flash_fpga(0).in_isp());
    EXPECT_FALSE(flash_fpga(1).in_isp());
    expect_nothing_held();
}

TEST_F(FRETTLE_TEST, RefusedChipClearWarnsAboutUserModeOnlyInBackgroundMode)
{
    // The same refusal is provoked in both modes, with a new model each time, so the option byte
    // is the only difference between the two rounds.
    for (const bool background : {false, true})
    {
        SCOPED_TRACE(background ? "background" : "normal");
        install({"zb10m08"}, "flash_fpga", "USB-Zapline [USB-0]", {{"isp_refused", "1"}});
        chain_of({"zb10m08"});
        image(0, 0x20000, PGM_OP_PROGRAM, 12);
        if (background)
            m_chain[0]->set_option_byte(0x02);
        EXPECT_FALSE(engage(PGM_MODE_JTAG));
        // The warning is about user mode, so a normal run that fails in the same way must not post
        // it.
        EXPECT_EQ(count(16328), background ? 1u : 0u);
        EXPECT_EQ(flash_fpga(0).words_written(), 0u) << "nothing programmed after the failed clear";
        EXPECT_FALSE(flash_fpga(0).in_isp());
        expect_nothing_held();
    }
}

TEST_F(FRETTLE_TEST, ADeviceWithAnIspClampHoldsItsPinsAndReleasesThemAfterTheRun)
{
    // zb10m16: 36 cells with an ISP clamp, release cells 9 and 12 (pins 3 and 4); zb10m08: none.
    install({"zb10m16", "zb10m08"}, "flash_fpga");
    chain_of({"zb10m16", "zb10m08"});
    const auto first = image(0, 0x30000, PGM_OP_PROGRAM | PGM_OP_VERIFY, 11);
    const auto second = image(1, 0x20000, PGM_OP_PROGRAM, 12);
    // Pins not named in the file are held at the level sampled from them. IO35 is the last of the
    // 36 pins, so the far end of the scan vector is covered too.
    m_chain[0]->setup().ips_path = FIO_PATH(pgmtest_ips_file(m_dir.file("pins.ips"), "IO0 high\nIO1 low\nIO35 tri\n"));

    // The streamed text is built only when the expectation fails, and by then engage() has
    // returned, so it lists what the run posted.
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << [&] { std::string t; for (auto& r : m_posted) t += r.text + "\n"; return t; }();
    expect_flash_equals(flash_fpga(0), first, k_m16);
    expect_flash_equals(flash_fpga(1), second, k_m08);
    EXPECT_TRUE(flash_fpga(0).clamp_isp());
    EXPECT_FALSE(flash_fpga(1).clamp_isp());
    EXPECT_FALSE(flash_fpga(0).in_isp());
    EXPECT_EQ(flash_fpga(0).flash_word(0x10000 / 4), CHECK_WORD_IN_FLASH);

    // Sampled, held with both release cells low, then the second cell driven high 150 ms before both.
    const std::vector<SIM_BOUNDARY_SCAN::UPDATE_RECORD>& log = flash_fpga(0).boundary_scan().update_log();
    // Four updates: the sample, the held state, the second release cell high, then both release
    // cells high.
    ASSERT_EQ(log.size(), 4u);
    // A pin takes three bits of the vector, so pin 3 starts at bit 9 and pin 4 at bit 12, the
    // release cells named above. Both are cleared by hand after the vector is built, because the
    // held state needs them low whatever the pin's letter gives.
    SIM_BITS held = pgmtest_clamp_vector(36, {{0, 'H'}, {1, 'L'}, {35, 'Z'}, {3, 'L'}, {4, 'Z'}});
    held.set(3 * 4, false);   // the second release cell: not driven, low
    held.set(3 * 3, false);
    // Instruction and scanned bits of the three updates after the sample. Pin 4 goes high first
    // while pin 3 is still not driven; only the last update drives both.
    const std::pair<uint32_t, SIM_BITS> expected[] = {
        {0x055, held},
        {0x05F, pgmtest_clamp_vector(36, {{0, 'H'}, {1, 'L'}, {35, 'Z'}, {3, 'Z'}, {4, 'H'}})},
        {0x05F, pgmtest_clamp_vector(36, {{0, 'H'}, {1, 'L'}, {35, 'Z'}, {3, 'H'}, {4, 'H'}})},
    };
    // The index is shifted by one because log[0] is the sample. Only its instruction is checked,
    // not its bits.
    for (std::size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(log[i + 1].instruction, expected[i].first) << i;
        EXPECT_EQ(log[i + 1].bits, expected[i].second) << i;
    }
    EXPECT_EQ(log[0].instruction, 0x055u);
    // The log's times are in microseconds, so 150000 is the 150 ms between the two release steps.
    EXPECT_GE(log[3].time_us - log[2].time_us, 150000u);
    // The part without a clamp must see no boundary scan at all, although it shares the chain with
    // one that has it.
    EXPECT_TRUE(flash_fpga(1).boundary_scan().update_log().empty());
    expect_nothing_held();
}

TEST_F(FRETTLE_TEST, KeyModeClearsProgramsChecksTheKeyThenWritesTheKeyModeIcb)
{
    install({"zb10m08", "zb10m16"}, "flash_fpga");
    chain_of({"zb10m08", "zb10m16"});
    const PGMIO_FLASH_KEY_DATA first = key(0, 21);
    const PGMIO_FLASH_KEY_DATA second = key(1, 22);
    // Clears what earlier runs reported, so that the percentages found below come from this run.
    s_progress.clear();

    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << m_recorder.errors();
    for (std::size_t i = 0; i < 2; ++i)
    {
        const PGMIO_FLASH_KEY_DATA& data = i == 0 ? first : second;
        SIM_FLASH_FPGA& device = flash_fpga(i);
        EXPECT_EQ(device.clears(), 1u);
        EXPECT_EQ(device.key_words(), words_of(data.words.data(), data.words.size()));
        std::vector<uint32_t> icb;
        // The key-mode ICB is compared as the first 32 words of the flash, 128 bytes from address
        // 0.
        for (uint32_t w = 0; w < 32; ++w)
            icb.push_back(device.flash_word(w));
        EXPECT_EQ(icb, words_of(data.icb_words.data(), data.icb_words.size()));
        EXPECT_FALSE(device.in_isp());
        EXPECT_FALSE(device.clamp_isp()) << "key mode enters plain ISP";
    }
    // Each quarter must be reported at least once. Other values may come between, and the order is
    // not checked.
    for (unsigned percent : {25u, 50u, 75u, 100u})
        EXPECT_NE(std::find(s_progress.begin(), s_progress.end(), percent), s_progress.end()) << percent;
    expect_nothing_held();
}

TEST_F(FRETTLE_TEST, KeyReadBackDifferenceStopsBeforeTheIcbWords)
{
    // The fault makes the key read back differently from what was written. The ICB words come
    // after that check, so word 0 must still be erased.
    install({"zb10m08"}, "flash_fpga", "USB-Zapline [USB-0]", {{"key_read_fault", "1"}});
    chain_of({"zb10m08"});
    key(0, 23);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(flash_fpga(0).flash_word(0), 0xFFFFFFFFu) << "no key-mode ICB word";
    EXPECT_FALSE(flash_fpga(0).in_isp());
    expect_nothing_held();

    // A key file without key data fails with a message and nothing is cleared.
    install({"zb10m08"}, "flash_fpga");
    chain_of({"zb10m08"});
    key(0, 24);
    // key() has already set the element up for key mode; swapping in an empty bitfield afterwards
    // leaves that mode without its data.
    m_chain[0]->set_bitfield(new PGMIO_BITFIELD("empty"));
    // Without this, the search for the message below could find one left by the first, also
    // failing, run.
    m_posted.clear();
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_NE(text_of(209004).find("holds no key data"), std::string::npos);
    EXPECT_EQ(flash_fpga(0).clears(), 0u);
    EXPECT_FALSE(flash_fpga(0).in_isp());
}

// Every case programs the whole device with an old image, then asks for CFM0 alone from a new one.
// Afterwards the ICB and user flash tell which path was taken: old contents mean a partial update,
// new contents a full-chip one.
TEST_F(FRETTLE_TEST, APartialUpdateKeepsTheIcbOnlyWhenTheDevicesBackupMatchesTheFiles)
{
    constexpr unsigned FULL_CHIP = 16139;
    constexpr uint32_t CFM0 = 0x1C000;
    struct CASE
    {
        const char* what;
        bool device_backup_differs;
        bool file_backup_damaged;
        bool full_chip;
        // Has a default so that the cases that do not erase by page can leave it out.
        bool page_erase = false;
    };
    const CASE cases[] = {
        {"matching backup", false, false, false},
        {"matching backup, erased page by page", false, false, false, true},
        {"the device's backup differs", true, false, true},
        {"the file's backup is damaged", false, true, true},
    };
    // An intact backup ICB: data in the odd bytes, each even byte its complement.
    const auto put_backup = [](std::vector<uint8_t>& bytes, uint8_t seed) {
        for (unsigned j = 0; j < 8; ++j)
        {
            bytes[CFM0 + 2 * j + 1] = uint8_t(seed + j);
            bytes[CFM0 + 2 * j] = uint8_t(~(seed + j));
        }
    };
    for (const CASE& c : cases)
    {
        // Settings outlive a case, so the page-erase choice of the one before must be dropped
        // first.
        cfg_clear_all();
        cfg_set_on("PGME_ZEB10_USE_PAGE_ERASE", c.page_erase);
        install({"zb10m08"}, "flash_fpga");
        chain_of({"zb10m08"});
        std::vector<uint8_t> old_image = image(0, 0x20000, PGM_OP_PROGRAM, 41);
        put_backup(old_image, 0x30);
        // image() has already stored its bytes in the element, so the copy with the backup added
        // has to be put back there as well.
        m_chain[0]->get_writable_bitfield()->primary().bytes.assign(old_image.begin(), old_image.end());
        m_chain[0]->get_writable_bitfield()->set_icb_backup(true);
        ASSERT_TRUE(engage(PGM_MODE_JTAG)) << c.what;
        // Changes the data byte 0x30 of the first pair but not its complement, so the device's
        // backup no longer agrees with the file's.
        if (c.device_backup_differs)
            flash_fpga(0).write_flash_bytes(CFM0 + 1, {0x55});

        // Only CFM0 is asked for, through a flash child that covers it.
        chain_of({"zb10m08"});
        // An operation mask of 0: the element itself asks for nothing, and only the child below
        // does. The model is not installed again, so its flash still holds the old image.
        std::vector<uint8_t> new_image = image(0, 0x20000, 0, 42);
        // The same seed as in the old image, so the two backups agree although the data around
        // them differs.
        put_backup(new_image, 0x30);
        // Flips one bit in the even byte of the third pair: 0xCD becomes 0xCC and is no longer the
        // complement of 0x32.
        if (c.file_backup_damaged)
            new_image[CFM0 + 4] ^= 1;
        m_chain[0]->get_writable_bitfield()->primary().bytes.assign(new_image.begin(), new_image.end());
        m_chain[0]->get_writable_bitfield()->set_icb_backup(true);
        PGM_CHILD child;
        child.flash_map_type = 8;
        child.start_address = CFM0;
        // The length is in bits: 0x4000 bytes from 0x1C000 reach exactly to the end of the flash
        // at 0x20000.
        child.bitstream_bits = 0x4000 * 8;
        child.operation_mask = PGM_OP_PROGRAM;
        m_chain[0]->children().push_back(child);
        // The counter runs on from the first programming run, so only the difference belongs to
        // the update.
        const unsigned clears = flash_fpga(0).clears();
        m_posted.clear();

        EXPECT_TRUE(engage(PGM_MODE_JTAG)) << c.what << m_recorder.errors();
        EXPECT_EQ(count(FULL_CHIP), c.full_chip ? 1u : 0u) << c.what;
        EXPECT_EQ(flash_fpga(0).clears() - clears, c.full_chip ? 1u : 0u) << c.what;
        // CFM0 holds the new image in every case; only what lies outside it depends on the path
        // taken.
        const std::vector<uint8_t>& icb_and_ufm = c.full_chip ? new_image : old_image;
        for (const AREA& area : {k_m08[0], k_m08[1], k_m08[5]})
        {
            const std::vector<uint8_t>& expected = area.start == CFM0 ? new_image : icb_and_ufm;
            EXPECT_EQ(flash_fpga(0).flash_bytes(area.start, area.size),
                      std::vector<uint8_t>(expected.begin() + area.start, expected.begin() + area.start + area.size))
                << c.what << " area 0x" << std::hex << area.start;
        }
        // Counted since install, so this also shows that the first run erased no sector one by
        // one. A full-chip run uses the chip clear, and erasing by page does not count as a sector
        // erase.
        EXPECT_EQ(flash_fpga(0).sector_erases(), c.full_chip || c.page_erase ? 0u : 1u) << "CFM0 alone is erased";
        expect_nothing_held();
    }
}

TEST_F(FRETTLE_TEST, ExamineRebuildsTheIcbFromTheFirstBackupFoundAndMapsTheImageByIt)
{
    // A backup ICB: bits 0..7 the settings field, 8 the first image's check-word mark, 9..10 CFM_ADD,
    // 11 the dual-image mark, 12 a one-bit field; data in the odd bytes, complements in the even.
    const auto backup = [](unsigned cfm_add, bool dual) {
        // For backup(2, false) the second byte is 0x01 | 0x04 | 0x10 = 0x15, stored as the pair
        // 0xEA, 0x15; the dual image with CFM_ADD 3 gives 0x1F. The six bytes not named are zero,
        // so their pairs are 0xFF, 0x00.
        const uint8_t bits[8] = {0xA5, uint8_t(0x01 | cfm_add << 1 | (dual ? 0x08 : 0) | 0x10)};
        std::vector<uint8_t> bytes(16);
        for (unsigned j = 0; j < 8; ++j)
        {
            bytes[2 * j + 1] = bits[j];
            bytes[2 * j] = uint8_t(~bits[j]);
        }
        return bytes;
    };
    struct CASE
    {
        const char* what;
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> backups;   // at sector starts
        const char* text;
    };
    // In each text the user flash ends where the first image begins. With CFM_ADD 1 it has 0x60000
    // bits, 0xC000 bytes, from 0x10000 up to CFM0 at 0x1C000. The last case holds two backups that
    // disagree, and the text must follow the one in CFM0.
    const CASE cases[] = {
        {"CFM_ADD 0: CFM1 and CFM0", {{0x1C000, backup(0, false)}},
         "bICB 00000000 00004000;mCFM0 00018000 00040000;tUFM 00010000 00040000;"},
        {"CFM_ADD 1: CFM0 alone", {{0x1C000, backup(1, false)}},
         "bICB 00000000 00004000;mCFM0 0001C000 00020000;tUFM 00010000 00060000;"},
        {"backup in CFM1, CFM_ADD 2", {{0x18000, backup(2, false)}},
         "bICB 00000000 00004000;mCFM0 00014000 00060000;tUFM 00010000 00020000;"},
        {"dual image", {{0x1C000, backup(3, true)}},
         "bICB 00000000 00004000;mCFM0 0001C000 00020000;mCFM1 00014000 00040000;tUFM 00010000 00020000;"},
        {"CFM0 searched first", {{0x14000, backup(2, false)}, {0x1C000, backup(1, false)}},
         "bICB 00000000 00004000;mCFM0 0001C000 00020000;tUFM 00010000 00060000;"},
    };
    for (const CASE& c : cases)
    {
        install({"zb10m08"}, "flash_fpga");
        chain_of({"zb10m08"});
        image(0, 0x20000, PGM_OP_EXAMINE, 51);
        // Written straight into the model, since this run only examines and the image made above
        // is never programmed.
        for (const auto& [address, bytes] : c.backups)
            flash_fpga(0).write_flash_bytes(address, bytes);
        ASSERT_TRUE(engage(PGM_MODE_JTAG)) << c.what;
        const PGMIO_BITFIELD* examined = m_chain[0]->get_bitfield();
        ASSERT_EQ(examined->get_name(), "Programmer") << c.what;
        EXPECT_EQ(examined->get_flash_mapping_text(), c.text) << c.what;
        // The counterpart of the examine without a backup, where the ICB is named as the area not
        // held.
        EXPECT_FALSE(examined->area_not_held().has_value()) << c.what << ": the ICB was rebuilt";
        // c is a reference into the array, so comparing addresses picks out the first case, the
        // only one whose ICB bytes are worked out here.
        if (&c != &cases[0])
            continue;
        // The rebuilt ICB at the image's start, each 32-bit group from its top bit down: the settings
        // 0xA5 in byte 3, the check word (as the flash holds it) in word 1, and in byte 11 only the
        // one-bit field that the backup holds as 1 (CFM_ADD, dual mark and the copy-less field 5 cleared).
        std::vector<uint8_t> icb(0x800, 0xFF);
        icb[3] = 0xA5;
        std::memcpy(&icb[4], &CHECK_WORD_IN_FLASH, 4);
        icb[11] = 0x10;
        const MEM_BYTES& data = examined->primary().bytes;
        EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 0x800), icb);
    }
}

// The ICB and the check words are written last, after the sectors have been verified. A failure in
// one sector must therefore leave both erased, so that the device cannot pass for a programmed
// one.
TEST_F(FRETTLE_TEST, ASectorThatFailsVerifyLeavesTheIcbAndTheCheckWordsUnwritten)
{
    install({"zb10m08"}, "flash_fpga", "USB-Zapline [USB-0]", {{"fail_sector", "3"}});
    chain_of({"zb10m08"});
    image(0, 0x20000, PGM_OP_PROGRAM | PGM_OP_VERIFY, 61);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(209048), "Verify failure on device number 1");
    EXPECT_EQ(flash_fpga(0).flash_bytes(0, 0x800), std::vector<uint8_t>(0x800, 0xFF)) << "no ICB";
    EXPECT_EQ(flash_fpga(0).flash_word(0x8000 / 4), 0xFFFFFFFFu) << "no check word";
    EXPECT_FALSE(flash_fpga(0).in_isp());
    expect_nothing_held();
}

TEST_F(FRETTLE_TEST, KeyWordsAppearInNoMessageAndNoDebugLine)
{
    std::vector<std::string> lines;
    // The sink holds a reference to lines, so the earlier one has to be put back before this test
    // returns.
    const MSG_DEBUG_SINK previous =
        msg_set_debug_sink([&lines](const std::string&, int, const std::string& text) { lines.push_back(text); });
    const int previous_level = msg_get_debug_level();
    msg_set_debug_level(3);
    std::vector<PGMIO_FLASH_KEY_DATA> keys;
    // A run that programs the key, and one whose read-back differs (the failure path).
    for (const char* fault : {"0", "1"})
    {
        install({"zb10m08"}, "flash_fpga", "USB-Zapline [USB-0]", {{"key_read_fault", fault}});
        chain_of({"zb10m08"});
        // The argument gives seed 31 in the first round and 32 in the second, so each run has its
        // own key and both are searched for.
        keys.push_back(key(0, 31 + unsigned(keys.size())));
        // The result is ignored on purpose: one run succeeds and the other fails, and only the
        // text they produce matters.
        engage(PGM_MODE_JTAG);
    }
    // Restored before the first ASSERT, which returns from the test when it fails and would leave
    // the sink pointing at a destroyed vector.
    msg_set_debug_level(previous_level);
    msg_set_debug_sink(previous);

    // With no debug line captured, the search below would pass without having looked at anything.
    ASSERT_FALSE(lines.empty());
    for (const MSG_RECORD& record : m_posted)
        lines.push_back(record.text);
    for (const PGMIO_FLASH_KEY_DATA& key : keys)
        for (std::size_t i = 0; i + 4 <= key.words.size(); i += 4)
        {
            const uint8_t* b = key.words.data() + i;
            // Four spellings of eight hex digits, each with its terminating null.
            char forms[4][9];
            // Both byte orders in upper and lower case. The bytes 01 02 03 AB are searched for as
            // AB030201, ab030201, 010203AB and 010203ab.
            std::snprintf(forms[0], 9, "%02X%02X%02X%02X", b[3], b[2], b[1], b[0]);
            std::snprintf(forms[1], 9, "%02x%02x%02x%02x", b[3], b[2], b[1], b[0]);
            std::snprintf(forms[2], 9, "%02X%02X%02X%02X", b[0], b[1], b[2], b[3]);
            std::snprintf(forms[3], 9, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
            for (const std::string& line : lines)
                for (const char* form : forms)
                    EXPECT_EQ(line.find(form), std::string::npos) << line;
        }
}
