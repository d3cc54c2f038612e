// The active-serial algorithm through engage: a simulated serial flash on the cable's active-serial
// port, programming files for serial configuration devices, and the flash's contents after a run.
// The flash receives every file byte most significant bit first, so it holds the file bit-reversed.
#include "engage_fixture.h"

#include "platform/jtaglink/jtaglink_client.h"
#include "platform/sim/models/sim_serial_flash.h"

#include <algorithm>

namespace
{
// Program and verify in one run, so the programmer's own read-back of the flash is exercised as
// well as the test's comparison of the contents.
constexpr unsigned PROGRAM_VERIFY = PGM_OP_PROGRAM | PGM_OP_VERIFY;
// The devices' capacities in bytes: 0x200000 * 8 is 16 Mbit and 0x2000000 * 8 is 256 Mbit. The
// second is beyond the 16 MiB that a three-byte address can reach.
constexpr std::size_t KSC16_BYTES = 0x200000;
constexpr std::size_t KSC256_BYTES = 0x2000000;

// Mirrors the bit order of one byte: bit 0 goes to bit 7, bit 1 to bit 6 and so on, so 0x01
// becomes 0x80 and 0x16 becomes 0x68. 0xFF and 0x00 are their own mirror images, so blank and
// zeroed areas compare the same in either order.
std::uint8_t flipped(std::uint8_t byte)
{
    std::uint8_t out = 0;
    for (unsigned bit = 0; bit < 8; ++bit)
        if (byte & (1u << bit))
            out = static_cast<std::uint8_t>(out | (0x80u >> bit));
    return out;
}

// What the flash holds after programming the data of a device of `size` bytes.
std::vector<std::uint8_t> flash_image(const std::vector<std::uint8_t>& data, std::size_t size)
{
    // Bytes past the end of the data stay 0xFF, the erased state, so comparing the whole flash
    // with this image also shows that nothing was written behind the data.
    std::vector<std::uint8_t> image(size, 0xFF);
    // Data longer than the flash are cut at its size: with 2 MiB of data and a size of 1 MiB the
    // image is the first half alone, which is what the half-size flash test expects.
    std::transform(data.begin(), data.begin() + std::min(size, data.size()), image.begin(), flipped);
    return image;
}

// The progress callback of the stop test captures nothing, so it reaches the programmer through
// this pointer. It is null except in that test.
PGME_PROGRAMMER* s_stopping_programmer = nullptr;
} // namespace

// Fixture for runs against a simulated serial flash. A test calls install_flash() first, then
// one_device() to build the chain, then changes file_info() if it needs other sizes, and then
// engage(). Changes to the file information have to follow one_device(), which replaces the chain
// they belong to.
class ASC_TEST : public ENGAGE_TEST
{
protected:
    void TearDown() override
    {
        // The programmer belongs to the fixture object of one test, so the pointer must not
        // survive into the next test, where it would dangle.
        s_stopping_programmer = nullptr;
        ENGAGE_TEST::TearDown();
    }

    // A world of one cable with an active-serial port and the flash part behind it; no JTAG devices.
    SIM_SERIAL_FLASH& install_flash(const std::string& part, std::map<std::string, std::string> keys = {})
    {
        // Each call builds a fresh world and repoints m_world, m_flash and m_cable_id, so a loop
        // over cases starts every case with a new flash. The pointers and the cable reference are
        // taken before the moves; moving a unique_ptr leaves its object in place, so they stay
        // valid.
        auto world = std::make_unique<SIM_WORLD>();
        SIM_CABLE& cable = world->add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG | HWL_FEATURE_ACTIVE_SERIAL);
        // The part argument wins over a "flash" entry in keys. The map is passed by value, so the
        // caller's copy is unchanged.
        keys["flash"] = part;
        std::string error;
        std::unique_ptr<SIM_SERIAL_FLASH> flash = SIM_SERIAL_FLASH::create(keys, error);
        EXPECT_TRUE(flash) << error;
        m_flash = flash.get();
        cable.set_active_serial_target(std::move(flash));
        m_world = world.get();
        m_cable_id = cable.id();
        // The world has to be installed before set_hardware(), which looks the cable up by the id
        // that this world gave it.
        sim_install_world(std::move(world));
        EXPECT_TRUE(m_programmer->set_hardware(m_cable_id));
        return *m_flash;
    }

    // A POF for the serial device with the data as its image and the flash blocks given.
    std::string pof(const std::string& device, const std::vector<std::uint8_t>& data,
                    const std::vector<PGMTEST_PROGRAMMING_FILE::FLASH_BLOCK>& blocks = {})
    {
        PGMTEST_PROGRAMMING_FILE file;
        file.kind = PGMIO_CONTAINER_POF;
        file.device = device;
        file.config = data;
        file.flash_blocks = blocks;
        // The counter gives each file of a test its own name, flash1.pof, flash2.pof and so on, so
        // a later case does not overwrite an earlier one.
        const std::string path = m_dir.file("flash" + std::to_string(++m_pofs) + ".pof");
        EXPECT_TRUE(file.write(path));
        return path;
    }

    // A chain of the one serial device with its operations.
    PGM_CHAIN_ELEMENT& one_device(const std::string& device, unsigned ops, const std::string& file = "",
                                  PGM_PROGRAMMING_MODE mode = PGM_MODE_ACTIVE_SERIAL)
    {
        // The mode is stored in the chain file, while engage() takes the mode of the run
        // separately; a test of another mode has to name it in both places. The returned element
        // is at index 0, which the messages call device 1.
        PGMTEST_CDF cdf;
        cdf.mode = mode;
        cdf.add(device, ops, file);
        chain(cdf);
        return *m_chain.at(0);
    }

    // The device's programming-file information, which sizes every stage.
    PGMIO_PCF_FILE_INFO& file_info() { return m_chain.at(0)->get_pcf_info()->entries.at(0); }

    // Changes the operations on the chain already built, so a second engage() meets the flash as
    // the first run left it, for example a blank-check after programming.
    void set_ops(unsigned ops) { m_chain.at(0)->set_operation_mask(ops); }

    // Called after failed and cancelled runs as well as good ones: the cable must have its
    // active-serial pins back and the run must hold nothing open.
    void expect_released()
    {
        EXPECT_TRUE(m_world->cable(0).pins() & HWL_PIN_AS_TARGET) << "the pins stay with the cable";
        expect_nothing_held();
    }

    // Not owned: the flash belongs to the cable of the installed world, and the pointer is
    // replaced by the next install_flash(). A test that builds its flash by hand leaves this null.
    SIM_SERIAL_FLASH* m_flash = nullptr;
    unsigned m_pofs = 0;
};

// ---- Program, verify, identification ----

TEST_F(ASC_TEST, ProgramAndVerifyLeaveTheBitReversedFileOnTheFlashAndReleaseEverything)
{
    install_flash("KRNS16");
    // 100000 bytes are 390 pages of 256 bytes and 160 bytes more, so the last page is only partly
    // filled.
    const std::vector<std::uint8_t> data = pgmtest_pattern_bytes(100000, 3);  // not a whole number of pages
    one_device("ksc16", PROGRAM_VERIFY, pof("ksc16", data));

    EXPECT_TRUE(engage(PGM_MODE_ACTIVE_SERIAL));
    // Compares the whole 2 MiB, so the blank remainder after the 100000 bytes is checked too.
    EXPECT_EQ(m_flash->bytes(), flash_image(data, KSC16_BYTES));
    EXPECT_EQ(text_of(209018), "Device 1 silicon ID is 0x14");
    EXPECT_EQ(m_flash->command_count(0x9F), 0u) << "a known silicon ID needs no JEDEC read";
    // Exactly one of each: a stage that is skipped or run twice would show in these counts.
    for (const unsigned id : {209044u, 209024u, 209022u, 209011u})
        EXPECT_EQ(count(id), 1u) << id;
    EXPECT_EQ(s_progress.back(), 100u);
    EXPECT_EQ(m_flash->command_count(0xC7), 0u) << "sector mode is the default";
    expect_released();
    expect_clean_success();
}

TEST_F(ASC_TEST, TheNamedDeviceSizesTheRunLongerDataAreRefusedShorterPadded)
{
    // A file for ksc1 names 1 Mbit (128 KiB), the size of the KRNS1 the default world puts on the
    // header; longer data would never reach the flash, whatever flash answers.
    constexpr std::size_t KSC1_BYTES = 0x20000;
    struct CASE
    {
        const char* name;
        const char* flash;
        std::size_t bytes;
        bool raw;   // a raw image file instead of a POF
        bool accepted;
    };
    // 0x30000 is 196608 bytes against the 131072 of ksc1. The third case shows that the named
    // device decides and not the flash: the larger KRNS16 would have room, yet the file is
    // refused. The last case has 102400 bytes, which leaves 28672 blank ones up to the device's
    // end.
    const CASE cases[] = {
        {"POF of 192 KiB on the 128-KiB flash", "KRNS1", 0x30000, false, false},
        {"raw image of 192 KiB", "KRNS1", 0x30000, true, false},
        {"POF of 192 KiB on a larger flash", "KRNS16", 0x30000, false, false},
        {"POF of 100 KiB, padded with blank bytes", "KRNS1", 100 * 1024, false, true},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.name);
        SIM_SERIAL_FLASH& flash = install_flash(c.flash);
        // Filled with zeros because a new flash is blank: on 0xFF an erase would leave no trace,
        // so a refused run that had erased first would go unnoticed.
        flash.load(0, std::vector<std::uint8_t>(flash.size(), 0x00));
        const std::vector<std::uint8_t> data = pgmtest_pattern_bytes(c.bytes, 12);
        std::string file = m_dir.file("image.rpd");
        if (c.raw)
            ASSERT_TRUE(pgmtest_write_bytes(file, data));
        else
            file = pof("ksc1", data);
        one_device("ksc1", PROGRAM_VERIFY, file);

        EXPECT_EQ(engage(PGM_MODE_ACTIVE_SERIAL), c.accepted);
        if (c.accepted)
        {
            expect_clean_success();
            // Limited to the size of ksc1, the part of the flash that the run is responsible for.
            EXPECT_EQ(flash.bytes(0, KSC1_BYTES), flash_image(data, KSC1_BYTES))
                << "the data, then blank bytes to the device's end";
        }
        else
        {
            EXPECT_EQ(text_of(209081), "The data at device index 1 (196608 bytes) are larger than the device ksc1 "
                                       "they are made for (131072 bytes)");
            EXPECT_EQ(count(209011), 0u);
            EXPECT_EQ(flash.bytes(), std::vector<std::uint8_t>(flash.size(), 0x00))
                << "nothing erased or programmed";
        }
        expect_released();
    }
}

TEST_F(ASC_TEST, IdentificationRefusesFlashesThatCannotTakeTheFile)
{
    struct CASE
    {
        const char* name;
        const char* flash;
        const char* device;
        std::uint64_t bits;       // 0: the device's
        unsigned page_size;       // 0 refused
    };
    // Each case breaks one condition of the identification and leaves the others in order.
    // 0x1000004 bits are the 2 MiB of ksc16 plus 4 bits, so the division by 8 leaves a remainder.
    // The flash must not be too small for the file, nor of another class than the file's device.
    const CASE cases[] = {
        {"unknown flash", "UNKNOWN", "ksc16", 0, 256},
        {"file larger than the flash", "KRNS16", "ksc64", 0, 256},
        {"large flash, small file", "KRNQ256", "ksc16", 0, 256},
        {"bit count not whole bytes", "KRNS16", "ksc16", 0x1000004, 256},
        {"no page size", "KRNS16", "ksc16", 0, 0},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.name);
        install_flash(c.flash);
        one_device(c.device, PROGRAM_VERIFY, pof(c.device, pgmtest_pattern_bytes(4096, 5)));
        // Applied after one_device(), since the file information exists only once the chain is
        // built. 0 keeps the bit count that came with the file.
        if (c.bits)
            file_info().device_bit_count = c.bits;
        file_info().page_size = c.page_size;

        EXPECT_FALSE(engage(PGM_MODE_ACTIVE_SERIAL));
        EXPECT_EQ(count(209025), 1u);
        EXPECT_EQ(count(209012), 1u);
        EXPECT_EQ(m_flash->bytes(), std::vector<std::uint8_t>(m_flash->size(), 0xFF));
        expect_released();
    }
}

TEST_F(ASC_TEST, EverySectorTheDataReachesIsErasedFirstAPartialLastOneToo)
{
    // The device sizes: a partial last sector, and less than one sector.
    for (const std::uint64_t bytes : {std::uint64_t(0x100800), std::uint64_t(0x800)})
    {
        SCOPED_TRACE(bytes);
        SIM_SERIAL_FLASH& flash = install_flash("KRNS16");
        // Programming can only clear bits, so a sector that is not erased stays 0x00 and spoils
        // the comparison. With 64-KiB sectors 0x100800 bytes reach 16 whole sectors and 0x800
        // bytes of a 17th; rounding down would miss that one, and would erase nothing at all for
        // 0x800 bytes.
        flash.load(0, std::vector<std::uint8_t>(flash.size(), 0x00));
        const std::vector<std::uint8_t> data = pgmtest_pattern_bytes(bytes, 8);
        one_device("ksc16", PROGRAM_VERIFY, pof("ksc16", data));
        // Shortens the run from the 2 MiB of ksc16 to the bytes under test; without it each run
        // would cover the whole device and have no partial sector.
        file_info().device_bit_count = bytes * 8;

        EXPECT_TRUE(engage(PGM_MODE_ACTIVE_SERIAL));
        EXPECT_EQ(flash.bytes(0, bytes), flash_image(data, bytes));
    }
}

TEST_F(ASC_TEST, BlankCheckFailsOnAProgrammedFlashAndExamineReadsTheFileBack)
{
    install_flash("KRNS16");
    const std::vector<std::uint8_t> data = pgmtest_pattern_bytes(70000, 4);
    PGM_CHAIN_ELEMENT& element = one_device("ksc16", PGM_OP_PROGRAM, pof("ksc16", data));
    ASSERT_TRUE(engage(PGM_MODE_ACTIVE_SERIAL));

    // The flash still holds the 70000 bytes just programmed, which is what makes the blank-check
    // fail.
    set_ops(PGM_OP_BLANK_CHECK);
    EXPECT_FALSE(engage(PGM_MODE_ACTIVE_SERIAL));
    EXPECT_EQ(text_of(209026), "Blank-Check failed on device 1");
    expect_released();

    set_ops(PGM_OP_EXAMINE);
    EXPECT_TRUE(engage(PGM_MODE_ACTIVE_SERIAL));
    ASSERT_NE(element.get_bitfield(), nullptr);
    // Examine delivers the data in the file's bit order, so the expected bytes are not flipped
    // here. They are padded to the device's full size, since the result covers the whole device
    // and not just the file's data.
    std::vector<std::uint8_t> expected = data;
    expected.resize(KSC16_BYTES, 0xFF);
    EXPECT_EQ(pgmtest_as_vector(element.get_bitfield()->primary().bytes), expected);
    EXPECT_EQ(element.get_bitfield()->get_bit_count(), KSC16_BYTES * 8);
    EXPECT_EQ(count(209039), 1u);
}

TEST_F(ASC_TEST, AHalfSizeFlashTakesTheFirstHalfAndExaminesWithABlankSecondHalf)
{
    install_flash("KRNS16_HALF");
    const std::vector<std::uint8_t> data = pgmtest_pattern_bytes(KSC16_BYTES, 6);
    PGM_CHAIN_ELEMENT& element = one_device("ksc16", PROGRAM_VERIFY, pof("ksc16", data));

    EXPECT_TRUE(engage(PGM_MODE_ACTIVE_SERIAL));
    EXPECT_EQ(count(209074), 1u);
    // The simulated flash is 1 MiB, so this comparison covers all of it, and the second half of
    // the file is left out of the image.
    EXPECT_EQ(m_flash->bytes(), flash_image(data, KSC16_BYTES / 2));
    EXPECT_EQ(s_progress.back(), 100u);

    set_ops(PGM_OP_EXAMINE);
    EXPECT_TRUE(engage(PGM_MODE_ACTIVE_SERIAL));
    // The result keeps the size of ksc16, not that of the flash: 1 MiB read from the flash, then 1
    // MiB of 0xFF.
    std::vector<std::uint8_t> expected(data.begin(), data.begin() + KSC16_BYTES / 2);
    expected.resize(KSC16_BYTES, 0xFF);
    EXPECT_EQ(pgmtest_as_vector(element.get_bitfield()->primary().bytes), expected);
}

TEST_F(ASC_TEST, WithFlashBlocksOnlyTheirSectorsAndPagesAreTouched)
{
    // The image has data before the block too, which repeats the image's bytes; only the block's
    // sector is erased and only its pages are programmed and verified.
    SIM_SERIAL_FLASH& flash = install_flash("KRNS16");
    // Zeros make both kinds of stray access visible: an erase outside the block would turn them
    // into 0xFF, and inside the block's sector a missing erase would leave them.
    flash.load(0, std::vector<std::uint8_t>(flash.size(), 0x00));
    std::vector<std::uint8_t> data = pgmtest_pattern_bytes(0x30000, 9);
    // The block covers 0x20000 to 0x201FF, two pages of 256 bytes. The image is blank from there
    // on, so the rest of the erased sector has to compare as 0xFF.
    std::fill(data.begin() + 0x20200, data.end(), 0xFF);
    one_device("ksc16", PROGRAM_VERIFY,
               pof("ksc16", data, {{0x20000, "ksc16", std::vector<std::uint8_t>(data.begin() + 0x20000, data.begin() + 0x20200)}}));

    EXPECT_TRUE(engage(PGM_MODE_ACTIVE_SERIAL)) << ::testing::PrintToString(ids());
    const std::vector<std::uint8_t> memory = flash.bytes();
    EXPECT_TRUE(std::all_of(memory.begin(), memory.begin() + 0x20000, [](std::uint8_t b) { return b == 0; }))
        << "sectors outside the block are neither erased nor programmed";
    const std::vector<std::uint8_t> image = flash_image(data, 0x30000);
    EXPECT_TRUE(std::equal(memory.begin() + 0x20000, memory.begin() + 0x30000, image.begin() + 0x20000));
    // One 0xD8 command for the one 64-KiB sector from 0x20000 to 0x2FFFF.
    EXPECT_EQ(flash.command_count(0xD8), 1u);
}

TEST_F(ASC_TEST, WordProgrammingRestartsItsSequenceAfterEverySkippedWord)
{
    // A part that powers up protected: init unprotects it. Blank words and words outside the blocks
    // are skipped; an odd byte count pads the last word.
    SIM_SERIAL_FLASH& flash = install_flash("KRNS4_WORD");
    // 0x601 is 1537 bytes, an odd count, so the last word starts at 0x600 and has one byte of data
    // and one of padding.
    std::vector<std::uint8_t> data = pgmtest_pattern_bytes(0x601, 10);
    // A blank word in the middle of the first block: the word sequence has to stop before it and
    // start again at 0x42 with a new address.
    data[0x40] = data[0x41] = 0xFF;
    one_device("ksc16", PROGRAM_VERIFY,
               pof("ksc16", data,
                   {{0x000, "ksc16", std::vector<std::uint8_t>(data.begin(), data.begin() + 0x100)},
                    {0x400, "ksc16", std::vector<std::uint8_t>(data.begin() + 0x400, data.end())}}));
    // The run ends with the data, at 12296 bits, instead of at the end of ksc16.
    file_info().device_bit_count = data.size() * 8;

    EXPECT_TRUE(engage(PGM_MODE_ACTIVE_SERIAL)) << ::testing::PrintToString(ids());
    EXPECT_EQ(flash.status() & 0x1C, 0);
    EXPECT_EQ(flash.refused_writes(), 0u);
    std::vector<std::uint8_t> expected = flash_image(data, data.size());
    // The gap between the two blocks is skipped although the image has data there, so it stays
    // erased.
    std::fill(expected.begin() + 0x100, expected.begin() + 0x400, 0xFF);
    EXPECT_EQ(flash.bytes(0, expected.size()), expected);
    EXPECT_EQ(flash.command_count(0x02), 0u);
    expect_released();
}

TEST_F(ASC_TEST, AStopRequestCancelsTheRunAndReleasesTheFlash)
{
    install_flash("KRNS16");
    one_device("ksc16", PROGRAM_VERIFY, pof("ksc16", pgmtest_pattern_bytes(KSC16_BYTES, 2)));
    s_stopping_programmer = m_programmer.get();
    // The request is made only on a reading of exactly 50, so the test also relies on the progress
    // passing through that value. The run then ends itself at its next check of the stop flag.
    m_programmer->set_progress_func([](unsigned percent) {
        if (percent == 50 && s_stopping_programmer)
            s_stopping_programmer->set_user_stop(true);
    });

    EXPECT_FALSE(engage(PGM_MODE_ACTIVE_SERIAL));
    EXPECT_EQ(count(209028), 1u);
    EXPECT_EQ(count(209022), 0u) << "verify never starts";
    expect_released();
}

// ---- Registers, protection, four-byte mode ----

TEST_F(ASC_TEST, TheNonVolatileConfigurationRegisterIsSetFromTheModeWordOrTheSettings)
{
    struct CASE
    {
        const char* name;
        const char* flash;
        const char* device;
        unsigned mode_word;
        int reg_value_setting;   // PGM_KRNQ_REG_VALUE with the automatic setting overridden; 0: automatic
        std::uint16_t before;
        std::uint16_t after;      // high byte, low byte
        unsigned writes;
    };
    // Mode 7 and mode 13 give the top digit 0xC and 0xA while the dummy-clock field, from bit 9 of
    // the mode word, is 0; otherwise the field becomes that digit, so 7 | 2 << 9 gives 0x2FEF. The
    // lowest bit is 0 for four-byte addresses, hence 0xEE against 0xEF. The register value setting
    // holds the two bytes the other way round: 0xEFCF arrives as 0xCFEF.
    const CASE cases[] = {
        {"other mode: protocol bits only, address bit kept", "KRNQ128", "ksc128", 0, 0, 0xFFF3, 0xFFEF, 1},
        {"other mode, already right", "KRNQ128", "ksc128", 0, 0, 0x30EE, 0x30EE, 0},
        {"mode 7, three-byte", "KRNQ128", "ksc128", 7, 0, 0xFFFF, 0xCFEF, 1},
        {"mode 7 with dummy clocks", "KRNQ128", "ksc128", 7 | 2u << 9, 0, 0xFFFF, 0x2FEF, 1},
        {"mode 13, four-byte", "KRNQ256", "ksc256", 13, 0, 0xFFFF, 0xAFEE, 1},
        // The highest dummy-clock code on a four-byte flash: 0xEEFF.
        {"mode 13, four-byte, dummy code 15", "KRNQ256", "ksc256", 13 | 15u << 9, 0, 0xFFFF, 0xFFEE, 1},
        {"mode 7, already right", "KRNQ128", "ksc128", 7, 0, 0xCFEF, 0xCFEF, 0},
        {"register value setting", "KRNQ128", "ksc128", 7, 0xEFCF, 0xFFFF, 0xCFEF, 1},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Settings outlive a case, so an override made by one would otherwise decide the register
        // in the next.
        cfg_clear_all();
        if (c.reg_value_setting)
        {
            cfg_set_on("PGM_KRNQ_OVERWRITE_AUTO_SETTING", true);
            cfg_set_int_value("PGM_KRNQ_REG_VALUE", c.reg_value_setting);
        }
        SIM_SERIAL_FLASH& flash = install_flash(c.flash);
        flash.set_nv_config(c.before);
        // A blank-check needs no file and passes on a new flash, so the register is the only thing
        // the run can change.
        one_device(c.device, PGM_OP_BLANK_CHECK).set_asc_mode_info(c.mode_word);

        EXPECT_TRUE(engage(PGM_MODE_ACTIVE_SERIAL));
        EXPECT_EQ(flash.nv_config(), c.after);
        // A register that already holds the right value must not be written again, hence the cases
        // with 0 writes.
        EXPECT_EQ(flash.command_count(0xB1), c.writes);
    }
}

TEST_F(ASC_TEST, AFlashStuckInQuadProtocolIsBroughtBackAndProgrammed)
{
    SIM_SERIAL_FLASH& flash = install_flash("KRNQ128", {{"stuck_quad", "1"}});
    // Without this starting state the rest would pass on an ordinary flash and prove nothing.
    ASSERT_TRUE(flash.stuck_in_quad_protocol());
    const std::vector<std::uint8_t> data = pgmtest_pattern_bytes(5000, 12);
    one_device("ksc128", PROGRAM_VERIFY, pof("ksc128", data));

    EXPECT_TRUE(engage(PGM_MODE_ACTIVE_SERIAL));
    EXPECT_FALSE(flash.stuck_in_quad_protocol());
    EXPECT_EQ(flash.bytes(0, 5000), flash_image(data, 5000));
    EXPECT_GT(flash.command_count(0x70), 0u) << "a flag-status flash reads its flags after every write";
}

TEST_F(ASC_TEST, ProtectedSectorsAreRefusedUnlessTheUserSettingUnprotects)
{
    struct CASE
    {
        const char* name;
        const char* flash;
        const char* device;
        bool unprotect_setting;
        bool succeeds;
    };
    // The setting helps only a flash whose protection is in the status register alone: S25FL256S
    // is refused even with it on.
    const CASE cases[] = {
        {"protected", "KRNS16", "ksc16", false, false},
        {"protected, setting on", "KRNS16", "ksc16", true, true},
        {"configuration-register flash, setting on", "S25FL256S", "ksc256", true, false},
        {"four-byte flash protected", "KRNQ256", "ksc256", false, false},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.name);
        cfg_clear_all();
        if (c.unprotect_setting)
            cfg_set_user_ini_int_value(84, 1);
        // Both keys go to every part, so the cases differ only in the part, the device and the
        // setting. 0x1C are the same status bits that the word-programming test expects to be
        // cleared.
        SIM_SERIAL_FLASH& flash = install_flash(c.flash, {{"status", "0x1C"}, {"config", "0x82"}});
        one_device(c.device, PROGRAM_VERIFY, pof(c.device, pgmtest_pattern_bytes(3000, 1)));

        EXPECT_EQ(engage(PGM_MODE_ACTIVE_SERIAL), c.succeeds) << ::testing::PrintToString(ids()) << m_posted.back().text;
        EXPECT_EQ(count(209077), c.succeeds ? 0u : 1u);
        // The first byte tells whether programming took place: it stays 0xFF when the run is
        // refused.
        EXPECT_EQ(flash.byte(0) != 0xFF, c.succeeds);
        EXPECT_FALSE(flash.four_byte_mode()) << "four-byte mode is left after a failure too";
        expect_released();
    }
}

TEST_F(ASC_TEST, FourByteFlashesAreProgrammedInFourByteModeAndLeaveIt)
{
    struct CASE
    {
        const char* flash;
        std::uint8_t enter_opcode;
        unsigned enter_count;      // 0x17 is both entry and exit
        std::uint8_t exit_opcode;
    };
    const CASE cases[] = {{"KRNQ256", 0xB7, 1, 0xE9}, {"S25FL256S", 0x17, 2, 0x17}};
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.flash);
        cfg_clear_all();
        SIM_SERIAL_FLASH& flash = install_flash(c.flash);
        // 16 MiB and 4 KiB: the pattern at the end starts at 0x1000000, the first address that
        // does not fit in three bytes. Without four-byte mode it would wrap to 0 and the far end
        // would stay blank.
        std::vector<std::uint8_t> data(KSC256_BYTES / 2 + 0x1000, 0xFF);
        const std::vector<std::uint8_t> tail = pgmtest_pattern_bytes(0x1000, 13);
        std::copy(tail.begin(), tail.end(), data.end() - 0x1000);
        std::copy(tail.begin(), tail.begin() + 0x100, data.begin());
        one_device("ksc256", PROGRAM_VERIFY, pof("ksc256", data));

        EXPECT_TRUE(engage(PGM_MODE_ACTIVE_SERIAL));
        EXPECT_EQ(count(209018), 2u) << "identified at init and again at end";
        EXPECT_EQ(flash.command_count(c.enter_opcode), c.enter_count);
        // The same count serves for both opcodes: 0xB7 and 0xE9 come once each, while 0x17 enters
        // and leaves and is therefore counted twice under either name.
        EXPECT_EQ(flash.command_count(c.exit_opcode), c.enter_count);
        EXPECT_FALSE(flash.four_byte_mode());
        EXPECT_EQ(flash.bytes(), flash_image(data, KSC256_BYTES));
        if (std::string(c.flash) == "S25FL256S")
        {
            EXPECT_EQ(flash.config_register() & 0xC2, 0x82);
        }
    }
}

// ---- Bulk erase ----

TEST_F(ASC_TEST, BulkEraseWithoutSectorModePollsAHundredPassesOnAFlashThatStaysBusy)
{
    cfg_set_on("pgme_asc_sector_mode", false);
    SIM_SERIAL_FLASH& flash = install_flash("KRNS16", {{"stays_busy", "1"}});
    one_device("ksc16", PGM_OP_PROGRAM | PGM_OP_ERASE, pof("ksc16", pgmtest_pattern_bytes(1000, 1)));

    EXPECT_FALSE(engage(PGM_MODE_ACTIVE_SERIAL));
    EXPECT_EQ(flash.command_count(0xC7), 1u);
    // A hundred passes would report 0 to 99; without the 0 there are 99 values left, 1 to 99,
    // which are compared with the last 99 readings.
    std::vector<unsigned> expected(100);
    for (unsigned pass = 0; pass < 100; ++pass)
        expected[pass] = pass;
    expected.erase(expected.begin());  // 0 is already the reading when the passes start
    EXPECT_EQ(std::vector<unsigned>(s_progress.end() - 99, s_progress.end()), expected);
    EXPECT_EQ(count(209012), 1u);
    EXPECT_EQ(m_posted.size(), 5u) << "start, silicon ID, erase, failed, end: no client error";
    expect_released();
}

TEST_F(ASC_TEST, AFlagStatusFlashIsNeverBulkErased)
{
    cfg_set_on("pgme_asc_sector_mode", false);
    SIM_SERIAL_FLASH& flash = install_flash("KRNQ128");
    one_device("ksc128", PGM_OP_PROGRAM, pof("ksc128", pgmtest_pattern_bytes(1000, 1)));

    EXPECT_TRUE(engage(PGM_MODE_ACTIVE_SERIAL));
    EXPECT_EQ(flash.command_count(0xC7), 0u);
    // 256 sectors of 64 KiB are the 16 MiB of ksc128: the erase covers the named device, although
    // the file has only 1000 bytes of data.
    EXPECT_EQ(flash.command_count(0xD8), 256u);
}

// ---- Mode 1 ----

TEST_F(ASC_TEST, ModeOneProgramsAFourByteFlashInFourByteMode)
{
    SIM_SERIAL_FLASH& flash = install_flash("KRNQ256");
    std::vector<std::uint8_t> data(KSC256_BYTES, 0xFF);
    const std::vector<std::uint8_t> tail = pgmtest_pattern_bytes(0x800, 14);
    // 0x1800000 is 24 MiB, beyond three-byte addressing; cut to 24 bits it would land at 0x800000
    // and the comparison of the whole flash would fail.
    std::copy(tail.begin(), tail.end(), data.begin() + 0x1800000);
    one_device("ksc256", PROGRAM_VERIFY, pof("ksc256", data), PGM_MODE_JTAG_SOCKET);

    EXPECT_TRUE(engage(PGM_MODE_JTAG_SOCKET));
    EXPECT_EQ(flash.bytes(), flash_image(data, KSC256_BYTES));
    EXPECT_FALSE(flash.four_byte_mode());
    EXPECT_EQ(flash.command_count(0xB5), 0u) << "mode 1 leaves the registers alone";
    EXPECT_EQ(count(209011), 1u);
    expect_released();
}

TEST_F(ASC_TEST, ModeTwoLeavesTheActiveSerialFlashAlone)
{
    SIM_SERIAL_FLASH& flash = install_flash("KRNS16");
    one_device("ksc16", PGM_OP_PROGRAM, pof("ksc16", pgmtest_pattern_bytes(100, 1)), PGM_MODE_JTAG_SOCKET);

    // The run's mode differs from the one in the chain, and the failed run must not have sent the
    // flash a command on the way.
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(flash.command_count(0xAB), 0u);
}

// ---- Client errors ----

TEST_F(ASC_TEST, AClientErrorStopsTheRunWhereItHappensAndStillGivesThePinsBack)
{
    struct CASE
    {
        const char* name;
        const char* flash;
        unsigned ops;
        // Counted from 1 over the commands of the whole run, so a change in the order or number of
        // commands at init moves the failure to another stage and the cases have to be counted
        // again.
        unsigned failing_command;   // nth active-serial command
        PGM_PROGRAMMING_MODE mode = PGM_MODE_ACTIVE_SERIAL;
    };
    const CASE cases[] = {
        // write disable, silicon ID, write enable, then the status write that unprotects
        {"status write at init", "KRNS4_WORD", PGM_OP_PROGRAM, 4},
        // write disable, silicon ID, the one read of examine, then end's write disable
        {"identification at end", "KRNS16", PGM_OP_EXAMINE, 4},
        // write disable, silicon ID, then the read of a blank-check: its buffer is never compared
        {"read during blank-check", "KRNS16", PGM_OP_BLANK_CHECK, 3},
        // in mode 1 the JTAG sequence's close on failure gives the pins back
        {"mode 1: read during blank-check", "KRNS16", PGM_OP_BLANK_CHECK, 3, PGM_MODE_JTAG_SOCKET},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.name);
        SIM_SERIAL_FLASH& flash = install_flash(c.flash);
        one_device("ksc16", c.ops, pof("ksc16", pgmtest_pattern_bytes(2048, 1)), c.mode);
        // With 2048 bytes examine and blank-check need a single read, which the command numbers in
        // the table depend on.
        file_info().device_bit_count = 2048 * 8;
        m_world->inject_error("hwl_active_serial_command", c.failing_command, HWL_ERR_FAILED);

        EXPECT_FALSE(engage(c.mode));
        EXPECT_EQ(count(209012), 1u);
        EXPECT_EQ(count(209077), 0u) << "the run stops where the error happened";
        EXPECT_EQ(count(209026), 0u) << "the run stops where the error happened";
        EXPECT_EQ(flash.byte(0), 0xFF);
        expect_released();
    }
}

// ---- In-socket adapter (mode 1) ----

TEST_F(ASC_TEST, ModeOneOnAnAdapterCableChecksTheSocketFirst)
{
    // The serial configuration device sits in the configuration-device socket of an adapter cable.
    struct CASE
    {
        const char* name;
        unsigned long adapter_id;
        SIM_SOCKET_CONTENT content;
        bool ok;
        unsigned message;   // 0: the run's own summary only
    };
    const CASE cases[] = {
        {"device in the socket", 0x31, SIM_SOCKET_CONTENT::DEVICE, true, 0},
        {"empty socket", 0x31, SIM_SOCKET_CONTENT::EMPTY, false, 209050},
        {"unknown adapter", 0x77, SIM_SOCKET_CONTENT::DEVICE, false, 209047},
    };
    const std::vector<std::uint8_t> data = pgmtest_pattern_bytes(5000, 15);
    for (const CASE& c : cases)
    {
        // The adapter cable comes without a flash on its active-serial port, so one is made here
        // instead of by install_flash(). The reference to it is taken before the cable becomes its
        // owner.
        SIM_SOCKET_ADAPTER& socket =
            install_adapter_cable(HWL_FEATURE_JTAG | HWL_FEATURE_ACTIVE_SERIAL, c.adapter_id, c.content);
        std::string error;
        std::unique_ptr<SIM_SERIAL_FLASH> flash = SIM_SERIAL_FLASH::create({{"flash", "KRNS16"}}, error);
        SIM_SERIAL_FLASH& model = *flash;
        m_world->cable(0).set_active_serial_target(std::move(flash));
        one_device("ksc16", PGM_OP_PROGRAM, pof("ksc16", data), PGM_MODE_JTAG_SOCKET);
        // Messages posted before the run must not enter the count of the socket message below.
        m_posted.clear();

        EXPECT_EQ(engage(PGM_MODE_JTAG_SOCKET), c.ok) << c.name;
        // Comparing two bools also covers the refused cases, where the flash must not hold the
        // image, and keeps a failure from printing 2 MiB of bytes.
        EXPECT_EQ(model.bytes() == flash_image(data, KSC16_BYTES), c.ok) << c.name;
        EXPECT_TRUE(socket.enabled()) << c.name;
        if (c.message)
        {
            EXPECT_EQ(count(c.message), 1u) << c.name;
        }
        expect_released();
    }
}
