// Flash CPLDs programmed in system by engage: chains of parts of different sizes, the model's
// configuration and user flash after each stage, the done and security bits, identification,
// older silicon, background programming and the stringent margin verify of automotive parts.
#include "engage_fixture.h"

#include "platform/sim/models/sim_zebii_cpld.h"
#include "support/pin_states.h"

namespace
{
constexpr unsigned DISPLAY_IDCODE = 209017;
constexpr unsigned KRN_HUB = 11504;
constexpr unsigned VERIFY_ON_DEVICE = 209022;

// What the expectations need to know of a part. Sizes are in 16-bit words; the done and security
// bits are positions in the configuration flash, counted from the lowest bit of its first byte.
struct PART
{
    const char* name;
    unsigned cfm_words;
    unsigned ufm_words;
    unsigned done_bit;
    unsigned security_bits[2];
};
// Sizes and bit positions as the device database gives them.
constexpr PART ZB2C240{"zb2c240", 1000, 512, 21, {2, 50}};
constexpr PART ZB5C64{"zb5c64", 480, 256, 37, {3, 17}};
constexpr PART ZB5C210{"zb5c210", 1400, 512, 37, {3, 17}};

// Joins byte pairs, low byte first, into the words the model stores: 0x34, 0x12 becomes 0x1234. An
// odd last byte would be dropped.
std::vector<std::uint16_t> words_of(const std::vector<std::uint8_t>& bytes)
{
    std::vector<std::uint16_t> words(bytes.size() / 2);
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return words;
}

// Bits count from the lowest of each byte: position 21 is mask 0x20 in byte 2. The position must
// lie inside the vector, as nothing here checks it.
void set_bit(std::vector<std::uint8_t>& bytes, unsigned position, bool value)
{
    const auto bit = static_cast<std::uint8_t>(1u << (position % 8));
    bytes[position / 8] = static_cast<std::uint8_t>(value ? bytes[position / 8] | bit : bytes[position / 8] & ~bit);
}

// pof() makes the file that a run programs and hands back its bytes; expect_flash() later derives
// from those bytes what the model must hold.
class ZEBII_TEST : public ENGAGE_TEST
{
protected:
    // The bytes as they stand in the file, with done and security bits still 1, not as the device
    // holds them once these bits are programmed.
    struct IMAGE
    {
        std::vector<std::uint8_t> cfm;
        std::vector<std::uint8_t> ufm;
        std::string path;
    };

    // A POF for the part; its done and security bits are set, as a programming file carries them.
    IMAGE pof(const PART& part, unsigned seed, bool automotive = false)
    {
        IMAGE image;
        image.cfm = pgmtest_pattern_bytes(part.cfm_words * 2, seed);
        // Another seed than for the configuration, so that swapping the two flashes would be
        // noticed.
        image.ufm = pgmtest_pattern_bytes(part.ufm_words * 2, seed + 100);
        // A set bit is an unprogrammed one. The run has to program these bits itself, at the end,
        // and must not take them from the file.
        for (unsigned position : {part.done_bit, part.security_bits[0], part.security_bits[1]})
            set_bit(image.cfm, position, true);
        PGMTEST_PROGRAMMING_FILE file;
        file.kind = PGMIO_CONTAINER_POF;
        file.device = part.name;
        file.config = image.cfm;
        file.user_flash = image.ufm;
        file.automotive = automotive;
        // The name holds part and seed, so two images in one test do not overwrite each other.
        image.path = m_dir.file(std::string(part.name) + std::to_string(seed) + ".pof");
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(file.write(image.path));
        return image;
    }

    // i is the position in the chain. The cast to a reference throws if the device there is
    // another model, so a wrong install ends the test at once.
    SIM_ZEBII_CPLD& cpld(std::size_t i) { return dynamic_cast<SIM_ZEBII_CPLD&>(m_world->cable(0).chain().device(i)); }

    // The model's CFM equals the image but for the done bit, which `done` says is programmed.
    void expect_flash(std::size_t i, const PART& part, const IMAGE& image, bool done, bool secured = false)
    {
        std::vector<std::uint8_t> expected = image.cfm;
        // Programming clears a bit, hence the negation: a done device has 0 here.
        set_bit(expected, part.done_bit, !done);
        // The security bits are put in place for both outcomes, so a run that did not ask for them
        // is also checked for having left them at 1.
        for (unsigned position : part.security_bits)
            set_bit(expected, position, !secured);
        EXPECT_EQ(cpld(i).cfm(), words_of(expected)) << part.name;
        EXPECT_EQ(cpld(i).ufm(), words_of(image.ufm)) << part.name;
        EXPECT_EQ(cpld(i).done(), done);
        EXPECT_EQ(cpld(i).secured(), secured);
    }
};
} // namespace

TEST_F(ZEBII_TEST, TwoPartsOfDifferentSizesRoundTrip)
{
    // The smaller part comes first, so the lengths of one device cannot be used for the other
    // unnoticed.
    install({"zb5c64", "zb2c240"}, "zebii_cpld");
    const IMAGE small = pof(ZB5C64, 1);
    const IMAGE large = pof(ZB2C240, 2);
    PGMTEST_CDF cdf;
    cdf.add("zb5c64", PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY, small.path)
        .add("zb2c240", PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY, large.path);
    chain(cdf);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(DISPLAY_IDCODE), 2u);
    EXPECT_EQ(count(DISPLAY_SIID), 2u);
    // Two such messages were posted, and the text looked at is that of device 1.
    EXPECT_EQ(text_of(DISPLAY_SIID), "Device 1 silicon ID is ZB5C64AA-1");
    expect_flash(0, ZB5C64, small, true);
    expect_flash(1, ZB2C240, large, true);
    EXPECT_FALSE(cpld(0).in_isp());
    expect_nothing_held();

    // A later run verifies with the done bit programmed, blank-check fails, and examine reads back.
    PGMTEST_CDF verify;
    // The files still carry the done bit as 1 while the devices now hold 0, so a plain comparison
    // with the file would fail at that bit.
    verify.add("zb5c64", PGM_OP_VERIFY, small.path).add("zb2c240", PGM_OP_VERIFY, large.path);
    chain(verify);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));

    PGMTEST_CDF blank;
    // Device 2 stays in the chain with no operation, so the failure is due to device 1 alone.
    blank.add("zb5c64", PGM_OP_BLANK_CHECK).add("zb2c240", 0);
    chain(blank);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(FAILED_FOR_DEVICE), "Blank-Check failure on device number 1");
    expect_nothing_held();

    PGMTEST_CDF examine;
    examine.add("zb5c64", PGM_OP_EXAMINE).add("zb2c240", PGM_OP_EXAMINE);
    std::vector<PGM_CHAIN_ELEMENT*>& examined = chain(examine);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    for (std::size_t i = 0; i < 2; ++i)
    {
        const IMAGE& image = i == 0 ? small : large;
        ASSERT_NE(examined[i]->get_bitfield(), nullptr);
        // The device's done bit is 0 by now, yet the result must equal the file's bytes, where it
        // is 1. The examined image therefore has to give the bit as a programming file carries it.
        EXPECT_EQ(pgmtest_as_vector(examined[i]->get_bitfield()->primary().bytes), image.cfm) << i;
        EXPECT_EQ(pgmtest_as_vector(examined[i]->get_bitfield()->user_flash().bytes), image.ufm) << i;
    }
}

TEST_F(ZEBII_TEST, SecureProgramsBothSecurityBitsAndEndChecksThem)
{
    install({"zb2c240"}, "zebii_cpld");
    const IMAGE image = pof(ZB2C240, 3);
    PGMTEST_CDF cdf;
    // No erase is asked for, yet each of the three sectors is erased once below: programming
    // brings its own erase.
    cdf.add("zb2c240", PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_SECURE, image.path);
    chain(cdf);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    expect_flash(0, ZB2C240, image, true, true);
    EXPECT_EQ(cpld(0).erases(0), 1u);
    EXPECT_EQ(cpld(0).erases(1), 1u);
    EXPECT_EQ(cpld(0).erases(2), 1u);
}

TEST_F(ZEBII_TEST, VerifyOnlyRunLeavesTheDoneBitUnwritten)
{
    install({"zb2c240"}, "zebii_cpld");
    const IMAGE image = pof(ZB2C240, 4);
    PGMTEST_CDF program;
    program.add("zb2c240", PGM_OP_PROGRAM, image.path);
    chain(program);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    // Unprogram the done bit: a verify of a device programmed elsewhere expects it programmed.
    cpld(0).cfm()[ZB2C240.done_bit / 16] |= 1u << (ZB2C240.done_bit % 16);
    // Bit 21 has just been set again in the model, as bit 5 of word 1. All other bits still match
    // the file, so only the done bit can make this verify fail.
    PGMTEST_CDF verify;
    verify.add("zb2c240", PGM_OP_VERIFY, image.path);
    chain(verify);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(FAILED_FOR_DEVICE), "Verify failure on device number 1");
    // A verify must report the missing done bit, not program it.
    EXPECT_FALSE(cpld(0).done());
}

TEST_F(ZEBII_TEST, IdentificationRefusals)
{
    // A device whose hub answers as a configuration device, and one whose silicon ID matches no entry.
    install({"zb2c240"}, "zebii_cpld", "USB-Zapline [USB-0]", {{"krne", "1"}});
    const IMAGE image = pof(ZB2C240, 5);
    PGMTEST_CDF cdf;
    cdf.add("zb2c240", PGM_OP_PROGRAM, image.path);
    chain(cdf);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(KRN_HUB), "Device 1 is detected as KRN device instead of ZEB II/ZEB V.");
    // One word stands for the whole configuration flash: still erased means that the run stopped
    // before programming.
    EXPECT_EQ(cpld(0).cfm()[10], 0xFFFF);
    expect_nothing_held();

    // With this setting off, the same device and the same file are accepted and the hub message is
    // not posted.
    cfg_set_on("PGM_PREVENT_HLD_OSKIN_ON_HLD", false);
    chain(cdf);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(KRN_HUB), 0u);

    // The setting is still off here, so this refusal comes from the silicon ID alone.
    install({"zb2c240"}, "zebii_cpld", "USB-Zapline [USB-0]", {{"silicon", "7"}});
    chain(cdf);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(SIID_ERROR), 1u);
    EXPECT_TRUE(cpld(0).done() == false && cpld(0).cfm()[10] == 0xFFFF);
    expect_nothing_held();
}

TEST_F(ZEBII_TEST, OlderSiliconTakesTenPassesPerUserFlashSector)
{
    install({"zb5c210"}, "zebii_cpld", "USB-Zapline [USB-0]", {{"silicon", "1"}});
    const IMAGE image = pof(ZB5C210, 6);
    PGMTEST_CDF cdf;
    cdf.add("zb5c210", PGM_OP_PROGRAM | PGM_OP_VERIFY, image.path);
    // Older silicon is refused unless the element may take it.
    chain(cdf);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    // A known but older silicon is refused without the message for an ID that matches no entry.
    EXPECT_EQ(count(SIID_ERROR), 0u);

    // Clears every bit of the user flash. Programming only clears bits, so the image can come out
    // right only if both sectors are really erased first.
    std::fill(cpld(0).ufm().begin(), cpld(0).ufm().end(), 0);
    // chain() builds the elements anew and returns them, so the permission has to be set after it
    // and before engage().
    chain(cdf)[0]->set_older_silicon_data(true);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(DISPLAY_SIID), "Device 1 silicon ID is ZB5C210A-0");
    // The counts run from install, so they also show that the refused run erased nothing.
    EXPECT_EQ(cpld(0).erases(1), 1u);
    EXPECT_EQ(cpld(0).erases(2), 1u);
    expect_flash(0, ZB5C210, image, true);
}

TEST_F(ZEBII_TEST, BackgroundProgrammingUsesItsOwnEntry)
{
    cfg_set_on("zebii_background_programming", true);
    install({"zb2c240"}, "zebii_cpld");
    const IMAGE image = pof(ZB2C240, 7);
    PGMTEST_CDF cdf;
    cdf.add("zb2c240", PGM_OP_PROGRAM | PGM_OP_VERIFY, image.path);
    chain(cdf);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    // Tells how ISP was entered and stays true after the exit, while in_isp() on the next line is
    // false again.
    EXPECT_TRUE(cpld(0).background());
    EXPECT_FALSE(cpld(0).in_isp());
    expect_flash(0, ZB2C240, image, true);
}

TEST_F(ZEBII_TEST, StringentVerifyReadsAutomotivePartsAtBothMargins)
{
    cfg_set_on("pgme_zebii_es_stringent_verify", true);
    install({"zb5c64", "zb2c240"}, "zebii_cpld");
    // The third argument marks the file as automotive.
    const IMAGE small = pof(ZB5C64, 8, true);
    const IMAGE large = pof(ZB2C240, 9, true);
    PGMTEST_CDF cdf;
    cdf.add("zb5c64", PGM_OP_PROGRAM | PGM_OP_VERIFY, small.path).add("zb2c240", PGM_OP_PROGRAM | PGM_OP_VERIFY, large.path);
    chain(cdf);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    // Collected in the order posted: both margins of one device, high before low, before the next
    // device begins.
    std::vector<std::string> announced;
    for (const MSG_RECORD& record : m_posted)
        if (record.id == VERIFY_ON_DEVICE)
            announced.push_back(record.text);
    // Comparing whole vectors also rules out additional announcements. The parentheses keep the
    // macro from splitting the list at its commas.
    EXPECT_EQ(announced, (std::vector<std::string>{"Performing high-margin verification on device 1",
                                                   "Performing low-margin verification on device 1",
                                                   "Performing high-margin verification on device 2",
                                                   "Performing low-margin verification on device 2"}));
    expect_flash(0, ZB5C64, small, true);
    expect_flash(1, ZB2C240, large, true);
}

TEST_F(ZEBII_TEST, MarginVerifyFailureErasesTheProgrammedParts)
{
    cfg_set_on("pgme_zebii_es_stringent_verify", true);
    // Word 700 lies within the part's 1000 configuration words.
    install({"zb2c240"}, "zebii_cpld", "USB-Zapline [USB-0]", {{"weak_word", "700"}});
    const IMAGE image = pof(ZB2C240, 10, true);
    PGMTEST_CDF cdf;
    cdf.add("zb2c240", PGM_OP_PROGRAM | PGM_OP_VERIFY, image.path);
    chain(cdf);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(FAILED_FOR_DEVICE), "Verify failure on device number 1");
    // A part that fails at a margin must not stay behind programmed: its whole configuration flash
    // is erased again, done bit included.
    EXPECT_EQ(cpld(0).cfm(), std::vector<std::uint16_t>(ZB2C240.cfm_words, 0xFFFF));
    EXPECT_FALSE(cpld(0).done());
    expect_nothing_held();
}

TEST_F(ZEBII_TEST, EraseAndBlankCheckEachPartOverItsOwnFlash)
{
    // The small part's user flash ends before the large one's; past it lies its silicon ID.
    install({"zb5c64", "zb2c240"}, "zebii_cpld");
    cpld(0).cfm()[100] = 0;
    // Word 400 is inside the large part's 512 words but past the 256 of the small one, so an erase
    // or blank check cut to the smaller length would miss it.
    cpld(1).ufm()[400] = 0;
    PGMTEST_CDF cdf;
    cdf.add("zb5c64", PGM_OP_ERASE | PGM_OP_BLANK_CHECK).add("zb2c240", PGM_OP_ERASE | PGM_OP_BLANK_CHECK);
    chain(cdf);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(cpld(0).cfm(), std::vector<std::uint16_t>(ZB5C64.cfm_words, 0xFFFF));
    EXPECT_EQ(cpld(1).ufm(), std::vector<std::uint16_t>(ZB2C240.ufm_words, 0xFFFF));
    EXPECT_EQ(count(FAILED_FOR_DEVICE), 0u);
}

TEST_F(ZEBII_TEST, UnusableConstantsFailInitWithTheSiliconIdMessage)
{
    struct CASE
    {
        const char* what;
        // A plain function pointer is enough, because the lambdas below capture nothing.
        void (*spoil)(PGMIO_ZEBII_CONSTANTS&);
    };
    // Each case breaks one rule for the constants. 8208 bits are one 16-bit word above 8192; a
    // done bit of 64 is the first position past four 16-bit words; the total of n_siid * 72 does
    // divide evenly, but into entries of 72 bits.
    const CASE cases[] = {
        {"no silicon IDs", [](PGMIO_ZEBII_CONSTANTS& c) { c.n_siid = 0; }},
        {"entries of 72 bits", [](PGMIO_ZEBII_CONSTANTS& c) { c.n_total_siid_bits = static_cast<std::uint16_t>(c.n_siid * 72); }},
        {"bits that do not divide", [](PGMIO_ZEBII_CONSTANTS& c) { c.n_total_siid_bits += 1; }},
        {"done bit past the boot words", [](PGMIO_ZEBII_CONSTANTS& c) { c.done_bit = 64; }},
        {"user flash above 8192 bits", [](PGMIO_ZEBII_CONSTANTS& c) { c.unvm_bit_count = 8208; }},
    };
    for (const CASE& c : cases)
    {
        install({"zb2c240"}, "zebii_cpld");
        const IMAGE image = pof(ZB2C240, 11);
        PGMTEST_CDF cdf;
        cdf.add("zb2c240", PGM_OP_PROGRAM, image.path);
        PGMIO_PCF_FILE_INFO& entry = chain(cdf)[0]->get_pcf_info()->entries.front();
        // The entry shares its constants through a pointer, so a copy is spoiled and swapped in,
        // and the original keeps its values.
        auto spoiled = std::make_shared<PGMIO_ZEBII_CONSTANTS>(*entry.zebii);
        c.spoil(*spoiled);
        entry.zebii = spoiled;
        EXPECT_FALSE(engage(PGM_MODE_JTAG)) << c.what;
        EXPECT_EQ(count(SIID_ERROR), 1u) << c.what;
        // Init has to fail before the flash is touched, so the word is still erased.
        EXPECT_EQ(cpld(0).cfm()[10], 0xFFFF) << c.what;
        expect_nothing_held();
    }
}

TEST_F(ZEBII_TEST, DoneBitThatDoesNotReadBackErasesThePartsAndFailsEnd)
{
    install({"zb2c240"}, "zebii_cpld", "USB-Zapline [USB-0]", {{"done_stuck", "1"}});
    const IMAGE image = pof(ZB2C240, 12);
    PGMTEST_CDF cdf;
    cdf.add("zb2c240", PGM_OP_PROGRAM | PGM_OP_VERIFY, image.path);
    chain(cdf);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(FAILED_FOR_DEVICE), "Verify failure on device number 1");
    EXPECT_EQ(cpld(0).cfm(), std::vector<std::uint16_t>(ZB2C240.cfm_words, 0xFFFF));
    // One erase before programming and a second after the done bit failed to read back.
    EXPECT_EQ(cpld(0).erases(0), 2u);
    EXPECT_FALSE(cpld(0).in_isp());
    expect_nothing_held();
}

TEST_F(ZEBII_TEST, PartsWithoutAnIspClampHaveAllOnesPreloaded)
{
    struct CASE
    {
        const char* what;
        const char* setting;        // switched on (background) or off (workaround)
        bool on;
        std::size_t zb2c240_bits;   // preloaded into the part without a clamp
    };
    // 3 * 40 is three bits for each of 40 boundary-scan cells. The other two cases expect no
    // preload at all, one because of background programming and one because the workaround is
    // switched off.
    const CASE cases[] = {
        {"foreground", nullptr, false, 3 * 40},
        {"background programming", "zebii_background_programming", true, 0},
        {"workaround off", "PGM_ENABLE_ZEB2_IO_SAG_WORKAROUND", false, 0},
    };
    for (const CASE& c : cases)
    {
        cfg_clear_all();
        // A null setting leaves the defaults in force, which is what the foreground case tests.
        if (c.setting)
            cfg_set_on(c.setting, c.on);
        install({"zb5c64", "zb2c240"}, "zebii_cpld");
        const IMAGE small = pof(ZB5C64, 13);
        const IMAGE large = pof(ZB2C240, 14);
        PGMTEST_CDF cdf;
        cdf.add("zb5c64", PGM_OP_PROGRAM, small.path).add("zb2c240", PGM_OP_PROGRAM, large.path);
        chain(cdf);
        ASSERT_TRUE(engage(PGM_MODE_JTAG)) << c.what;
        // The size is what tells the cases apart, because an empty vector also passes the all-ones
        // check that follows.
        EXPECT_EQ(cpld(1).preloaded().size(), c.zb2c240_bits) << c.what;
        EXPECT_TRUE(cpld(1).preloaded().all(true)) << c.what;
        // The part with an ISP clamp is never preloaded.
        EXPECT_TRUE(cpld(0).preloaded().empty()) << c.what;
    }
}

TEST_F(ZEBII_TEST, PartsWithAnIspClampHoldTheirPinsAtThePinStatesFile)
{
    struct CASE
    {
        const char* what;
        const char* ips_lines;     // null: no file
        bool background;
        bool ok;
    };
    // The first file mixes letter case and has a comment line, both of which must be accepted. The
    // malformed one names IO0 twice.
    const CASE cases[] = {
        {"file", "IO0 high\nio1 LOW\n# a comment\nIO2 tri\nIO3 sample\n", false, true},
        {"no file: every pin at its sampled level", nullptr, false, true},
        {"background programming: no preset", "IO0 high\n", true, true},
        {"malformed file", "IO0 high\nIO0 low\n", false, false},
    };
    for (const CASE& c : cases)
    {
        cfg_clear_all();
        cfg_set_on("zebii_background_programming", c.background);
        install({"zb5c64", "zb2c240"}, "zebii_cpld");
        const IMAGE small = pof(ZB5C64, 21);
        const IMAGE large = pof(ZB2C240, 22);
        PGMTEST_CDF cdf;
        cdf.add("zb5c64", PGM_OP_PROGRAM | 0x40, small.path).add("zb2c240", PGM_OP_PROGRAM | 0x40, large.path);
        chain(cdf);
        // Null lines mean that the element gets no pin states file.
        pgmtest_use_ips_file(*m_chain[0], m_dir.file("pins.ips"), c.ips_lines);
        m_posted.clear();
        EXPECT_EQ(engage(PGM_MODE_JTAG), c.ok) << c.what;
        const SIM_BOUNDARY_SCAN& scan = cpld(0).boundary_scan();
        if (!c.ok)
        {
            // Refused before ISP entry: the line is named and nothing is written.
            EXPECT_NE(text_of(213012).find("line 3"), std::string::npos) << text_of(213012);
            // Not even the sample was scanned, so the file is read before the pins are touched.
            EXPECT_TRUE(scan.update_log().empty());
            EXPECT_EQ(cpld(0).erases(0), 0u);
            EXPECT_FALSE(cpld(0).in_isp());
            continue;
        }
        expect_flash(0, ZB5C64, small, true);
        if (c.background)
        {
            // In background programming the pins are left alone, even though a pin states file was
            // given.
            EXPECT_TRUE(scan.update_log().empty()) << c.what;
            continue;
        }
        // The named pins at their state, the others held at their sampled level.
        // Two scans: the sample, then the preset.
        ASSERT_EQ(scan.update_log().size(), 2u) << c.what;
        // Without a file the map is empty, and every one of the 24 pins is expected at its sampled
        // level, the same as for IO3, which the file sets to sample by name.
        const std::map<unsigned, char> states = c.ips_lines ? std::map<unsigned, char>{{0, 'H'}, {1, 'L'}, {2, 'Z'}, {3, 'S'}}
                                                            : std::map<unsigned, char>{};
        EXPECT_EQ(scan.preloaded(), pgmtest_clamp_vector(24, states)) << c.what;
        // The part without a clamp keeps its all-ones preload.
        EXPECT_TRUE(cpld(1).preloaded().all(true)) << c.what;
    }
}
