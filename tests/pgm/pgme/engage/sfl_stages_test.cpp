// The serial flash loader's stages through engage: protection, erase, program and read-back, with
// the flashes' memory checked.
#include "sfl_fixture.h"

#include <numeric>

namespace
{
std::uint8_t reversed(std::uint8_t byte)
{
    // Bit i of the input lands in bit 7 - i of the result, so 0x12 (0001 0010) becomes 0x48 (0100
    // 1000). Applying it twice gives the byte back, which is why the same function serves for
    // image to flash and for flash to image.
    std::uint8_t out = 0;
    // Shifts bind tighter than & and |, so the test reads bit i of the byte and the assignment ORs
    // in 0x80 moved right by i.
    for (unsigned i = 0; i < 8; ++i)
        if (byte >> i & 1)
            out = std::uint8_t(out | 0x80u >> i);
    return out;
}

// An image of `n` bytes with data in every page but the second (blank), ending in a partial page.
std::vector<std::uint8_t> sample_image(std::size_t n)
{
    // Needs n of at least 512, since the blanking below writes offsets 256 to 511 whatever n is.
    // With n = 512 the image is one page of data and one blank page.
    std::vector<std::uint8_t> data(n);
    // The step of 7 is odd, so the pattern takes all 256 byte values and repeats every 256 bytes:
    // pages with data are alike, and each holds a single 0xFF, at offset 36. A full page outside
    // the second is therefore not mistaken for a blank one.
    for (std::size_t i = 0; i < n; ++i)
        data[i] = std::uint8_t(i * 7 + 3);
    // 0xFF is the erased state of a flash, so a loader may skip this page and the flash still
    // matches the image.
    std::fill(data.begin() + 256, data.begin() + 512, 0xFF);
    return data;
}

// The flash holds the image, each byte as the loader shifted it (bit 0 first on the wire).
void expect_flash_holds(const SIM_SERIAL_FLASH& flash, const std::vector<std::uint8_t>& data, std::size_t at = 0)
{
    // Mismatches are counted and reported once; an expectation per byte would print thousands of
    // failures for a misplaced image.
    std::size_t wrong = 0;
    // `at` is the flash address of data[0], so a slice cut from a larger image can be checked
    // where it belongs. Bytes outside the slice are not looked at.
    for (std::size_t i = 0; i < data.size(); ++i)
        wrong += flash.byte(std::uint32_t(at + i)) != reversed(data[i]);
    EXPECT_EQ(0u, wrong) << "bytes that differ from the image";
}

// The mask has no erase bit, yet runs with it do erase: the tests fill the flash with zeros or
// count erase commands and expect the old contents gone.
constexpr unsigned PROGRAM_AND_VERIFY = PGM_OP_PROGRAM | PGM_OP_VERIFY;
} // namespace

// A typical test installs a simulated loader with its flash, gives the element an image and an
// operation mask, lets engage run the stages, and then looks at the flash's memory and its command
// counters. Tests that need to step in between two stages call the algorithm's stages themselves.
class SFL_STAGES_TEST : public SFL_TEST
{
protected:
    // The chain of a description that configures the FPGA (ops=0x1) and works on its flash
    // (child0=0x3) from one POF: configuration data and a flash block naming `flash_device`.
    void read_loader_description(const char* flash_device, const std::vector<std::uint8_t>& image)
    {
        PGMTEST_PROGRAMMING_FILE file;
        file.kind = PGMIO_CONTAINER_POF;
        file.device = "ar5c10";
        // The pattern is shortened by the image's overhead, so that pattern and overhead together
        // come to 512 bytes.
        file.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 3));
        file.flash_blocks.push_back({0, flash_device, image});
        // A failed ASSERT returns from this helper only; the calling test carries on with its next
        // statement. The file has to exist before the description that names it is read.
        ASSERT_TRUE(file.write(m_dir.file("image.pof")));
        // Elements of an earlier set-up are dropped first, so that the chain comes from the
        // description alone.
        m_elements.clear();
        m_chain = pgmtest_read_chain("PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x1 child0=0x3 file=\"" +
                                         m_dir.file("image.pof") + "\"\n",
                                     m_elements);
        ASSERT_EQ(1u, m_chain.size());
    }

    void TearDown() override
    {
        // This runs even when an ASSERT has left a test early, so a setting from this list does
        // not leak into the next test. A test that switches on a setting not named here has to put
        // it back itself.
        for (const char* name : {"PGM_SFL_POLL_STATUS", "perform_asc_sector_erase", "perform_enhanced_asc_bulk_erase",
                                 "PGM_ENHANCED_SFL_SWITCH_VERSION", "PGME_SFL_FACTORY_OPTION_ONLY",
                                 "PGME_ALLOW_ALL_SMALLER_FILE"})
            cfg_remove_value(name);
        // The settings go first, then the base fixture takes down its own state.
        SFL_TEST::TearDown();
    }
};

// The same image goes through both loader generations with either way of waiting. Memory contents
// show that the result is right, and the command counters show how it was reached.
TEST_F(SFL_STAGES_TEST, ProgramAndVerifyLeaveTheImageInTheFlash)
{
    struct CASE
    {
        const char* name;
        unsigned version;
        std::map<std::string, std::string> options;
        bool poll;
    };
    const CASE cases[] = {
        {"legacy loader, fixed wait", 0, {{"flash", "KRNS16"}}, false},
        {"legacy loader, status poll", 0, {{"flash", "KRNS16"}}, true},
        {"enhanced loader, fixed wait", 1, {{"flash", "KRNS16"}}, false},
        {"enhanced loader, status poll", 1, {{"flash", "KRNS16"}}, true},
    };
    const std::vector<std::uint8_t> data = sample_image(1300);
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        m_elements.clear();
        // Set in every pass, not just for the polling cases, because the previous case may have
        // left it on.
        cfg_set_on("PGM_SFL_POLL_STATUS", c.poll);
        SIM_SFL_NODE* node = install_loader(c.options, c.version);
        set_image(data, "ksc1", PROGRAM_AND_VERIFY);
        // The first 4096 bytes start as zeros. Programming a flash can clear bits but not set
        // them, so the image can appear only if an erase really took place before the pages were
        // written.
        node->flash(0)->load(0, std::vector<std::uint8_t>(4096, 0x00));
        ASSERT_TRUE(engage(PGM_MODE_JTAG));
        expect_clean_success();
        const SIM_SERIAL_FLASH& flash = *node->flash(0);
        expect_flash_holds(flash, data);
        // 1300 bytes are five full pages and 20 bytes of a sixth, so address 1300 is the first one
        // past the data in that last page. It held 0x00 before the run.
        EXPECT_EQ(0xFF, flash.byte(1300)) << "the partial last page is padded";
        EXPECT_EQ(1u, flash.command_count(0xC7)) << "bulk erase first";
        // Pages 0 to 5 less the blank page 1 leave five page programs.
        EXPECT_EQ(5u, flash.command_count(0x02)) << "six pages, the blank one skipped";
        // Both sides are bools. The limit of ten leaves room for a few status reads outside the
        // page waits, which do not depend on the setting.
        EXPECT_EQ(c.poll, flash.command_count(0x05) > 10) << "status reads after every page only when polling";
        EXPECT_EQ(text_of(209021), c.version == 0 ? "Performing verification on device(s)"
                                                  : "Performing standard verification on device(s)");
        expect_chain_free();
    }
}

// Blank check, verify and examine run in turn on one flash whose bytes the test sets directly. No
// program stage takes part, so a wrong result can come only from the read-back.
TEST_F(SFL_STAGES_TEST, ReadBackStagesCheckAndKeepWhatTheFlashHolds)
{
    for (const unsigned version : {0u, 1u}) {
        SCOPED_TRACE(version);
        m_elements.clear();
        const std::vector<std::uint8_t> data = sample_image(700);
        SIM_SFL_NODE* node = install_loader({{"flash", "KRNS16"}}, version);
        SIM_SERIAL_FLASH& flash = *node->flash(0);

        set_image(data, "ksc1", PGM_OP_BLANK_CHECK);
        EXPECT_TRUE(engage(PGM_MODE_JTAG)) << "an erased flash is blank";
        // Address 699 holds the last byte of the 700-byte image, and 0x7F differs from blank in a
        // single bit. A check that stopped at the last full page, at 512, would miss it.
        flash.set_byte(699, 0x7F);
        EXPECT_FALSE(engage(PGM_MODE_JTAG));
        EXPECT_EQ(text_of(209026), "Blank-Check failed on device 1");

        // The image is put in place behind the loader's back, already in the flash's bit order.
        for (std::size_t i = 0; i < data.size(); ++i)
            flash.set_byte(std::uint32_t(i), reversed(data[i]));
        set_image(data, "ksc1", PGM_OP_VERIFY);
        EXPECT_TRUE(engage(PGM_MODE_JTAG));
        // One bit in the last, partial page is flipped. Image byte 600 is 0x6B, stored as 0xD6;
        // the flip makes it 0xC6, which reads back as 0x63.
        flash.set_byte(600, std::uint8_t(flash.byte(600) ^ 0x10));
        EXPECT_FALSE(engage(PGM_MODE_JTAG));
        EXPECT_EQ(text_of(209027), "Verification failed for device number 1");

        // The element starts from zeros, so whatever data it holds afterwards was read from the
        // flash.
        set_image(std::vector<std::uint8_t>(700, 0), "ksc1", PGM_OP_EXAMINE);
        ASSERT_TRUE(engage(PGM_MODE_JTAG));
        std::vector<std::uint8_t> expected = data;
        // The flipped byte is still there, and examine has to report what the flash holds, not
        // what the verify expected. It is turned back to image order, since examine delivers its
        // data that way.
        expected[600] = reversed(flash.byte(600));
        const PGMIO_BITFIELD* examined = m_elements.back()->get_bitfield();
        ASSERT_EQ(0x20000u * 8, examined->get_sec_bit_count(0)) << "the whole of the device the image names";
        // Compares the 700 bytes of the image; the rest of the 128-KiB section is covered by the
        // size check alone.
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), examined->get_sec_base_address(0)));
        EXPECT_TRUE(m_elements.back()->get_sfl_ip_present());
        EXPECT_EQ(0u, flash.command_count(0x02)) << "read-back writes nothing";
    }
}

// Two runs on the same flash: the first is refused, and because it changed nothing the flash is
// still protected when the second run starts with user setting 84 on.
TEST_F(SFL_STAGES_TEST, ProtectedFlashIsRefusedOrUnprotectedBeforeErase)
{
    for (const unsigned version : {0u, 1u}) {
        SCOPED_TRACE(version);
        m_elements.clear();
        SIM_SFL_NODE* node = install_loader({{"flash", "KRNS16"}}, version);
        SIM_SERIAL_FLASH& flash = *node->flash(0);
        set_image(sample_image(600), "ksc1", PROGRAM_AND_VERIFY);
        // The protect bits looked at here are status bits 2 to 4, mask 0x1C. 0x0C sets two of
        // them, which reads as level 3 (0x0C >> 2).
        flash.set_status(0x0C);
        EXPECT_FALSE(engage(PGM_MODE_JTAG));
        EXPECT_EQ(1u, count(209077));
        // The counts are unsigned, so a sum of zero means that neither command was sent.
        EXPECT_EQ(0u, flash.command_count(0xC7) + flash.command_count(0x02)) << "nothing erased or programmed";
        expect_chain_free();

        cfg_set_user_ini_int_value(84, 1);
        EXPECT_TRUE(engage(PGM_MODE_JTAG));
        // Switched off right after the run, ahead of the checks. Left on, it would let the next
        // version's first run through, which has to be refused.
        cfg_set_user_ini_int_value(84, 0);
        EXPECT_EQ(0x00, flash.status() & 0x1C) << "the status register was written";
        // The contents are checked as well, because a cleared status alone would not prove that
        // the erase and the page programs were accepted.
        expect_flash_holds(flash, sample_image(600));
    }
}

TEST_F(SFL_STAGES_TEST, LegacySectorEraseCoversTheDeviceTheImageNames)
{
    // A ksc1 image names 128 KiB, two 64-KiB sectors, however few bytes of data it holds.
    cfg_set_on("perform_asc_sector_erase", true);
    for (const unsigned version : {0u, 1u}) {
        SCOPED_TRACE(version);
        m_elements.clear();
        SIM_SFL_NODE* node = install_loader({{"flash", "KRNS16"}}, version);
        SIM_SERIAL_FLASH& flash = *node->flash(0);
        // Zeros everywhere make an erased sector stand out from one that was left alone.
        flash.load(0, std::vector<std::uint8_t>(flash.size(), 0x00));
        set_image(std::vector<std::uint8_t>(300, 0x5A), "ksc1", PGM_OP_ERASE);
        ASSERT_TRUE(engage(PGM_MODE_JTAG));
        // The 300 bytes of data lie in the first sector, so the second erase comes from the size
        // of the named device.
        EXPECT_EQ(2u, flash.command_count(0xD8));
        // 0x1FFFF is the last byte of the second sector and 0x20000, checked next, the first byte
        // of the third: the two sides of the device's end.
        EXPECT_EQ(0xFF, flash.byte(std::uint32_t(2 * 0x10000 - 1)));
        EXPECT_EQ(0x00, flash.byte(std::uint32_t(2 * 0x10000))) << "nothing past the device's sectors";
    }
}

// Three erase runs on one flash, each choosing its sectors by another rule. The command counter is
// not reset between them, so the expected totals add up: 4, then 516, then 517.
TEST_F(SFL_STAGES_TEST, SpeedModeLoaderErasesOnlyTheSectorsTheImageFills)
{
    cfg_set_on("PGME_ALLOW_ALL_SMALLER_FILE", true);
    SIM_SFL_NODE* node = install_loader({{"flash", "KRNQ256"}}, 3);
    SIM_SERIAL_FLASH& flash = *node->flash(0);
    flash.load(0, std::vector<std::uint8_t>(flash.size(), 0x00));
    // The image ends 0x100 bytes into the sector at 0x1030000. Everything starts blank, and the
    // four bytes set below decide which sectors count as filled.
    std::vector<std::uint8_t> data(0x1030000 + 0x100, 0xFF);
    data[0x100] = 0x12;                 // sector 0
    data[3 * 0x10000 + 5] = 0x34;       // sector 3
    data[0x1000000 + 0x20000] = 0x56;   // past 16 MB: a four-byte address
    data.back() = 0x78;                 // the partial last sector
    set_image(data, "ksc256", PGM_OP_ERASE);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(4u, flash.command_count(0xD8));
    // The last byte of each sector is read, to show that the erase covers it whole. For 0x1030000
    // that is 0x103FFFF, well past the end of the image.
    for (const std::size_t sector : {0x0u, 0x30000u, 0x1020000u, 0x1030000u})
        EXPECT_EQ(0xFF, flash.byte(std::uint32_t(sector + 0xFFFF))) << std::hex << sector;
    // 0x10000 and 0x20000 lie between two filled sectors, and 0x1000000 is the first sector beyond
    // 16 MB. None of them holds data in the image.
    for (const std::size_t sector : {0x10000u, 0x20000u, 0x1000000u})
        EXPECT_EQ(0x00, flash.byte(std::uint32_t(sector))) << "blank in the image: left alone " << std::hex << sector;

    // Forcing drops the choice by content: 32 MiB in sectors of 64 KiB are 0x200 erases, sent even
    // for sectors that are blank by now.
    m_elements.back()->set_force_erase(true);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(4u + 0x200u, flash.command_count(0xD8)) << "forced: every sector of the device the image names";

    // The force flag is still set on the element, so this run also shows that the factory setting
    // limits a forced erase.
    cfg_set_on("PGME_SFL_FACTORY_OPTION_ONLY", true);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(4u + 0x200u + 1u, flash.command_count(0xD8)) << "factory only: the first sector";
}

// Protection as the parts' data sheets give it, the areas written out here from their tables: a
// speed-mode run programs and verifies a block of data outside the area the protect bits name, and
// the flash holds it with every other byte as it was; a block inside the area is refused with 209077
// before anything is erased or programmed.
TEST_F(SFL_STAGES_TEST, SpeedModeProgramsOutsideTheProtectedAreaAndRefusesInside)
{
    struct CASE
    {
        const char* name;
        const char* flash;
        const char* device;
        // Bits 2 to 4 give the level, so 0x14 is level 5 and 0x24 is level 1 with bit 5 set. On
        // the KRNQ128, bit 6 adds 8: 0x60 is level 8 with bit 5 set.
        std::uint8_t status;
        std::uint32_t data_at; // where a block of 256 bytes lies; the image ends with it
        bool passes;
    };
    // The areas of every level are the flash model's own test; these runs show the loader's check
    // and the flash agree on a few (a run on a 16 MB part costs a second under the sanitizers).
    const CASE cases[] = {
        // KRNS16, 32 sectors of 64 KB: level 5 the upper half, level 6 every sector.
        {"upper half, data at the bottom", "KRNS16", "ksc16", 0x14, 0x0, true},
        {"upper half, data in its first sector", "KRNS16", "ksc16", 0x14, 0x100000, false},
        {"level 6, every sector", "KRNS16", "ksc16", 0x18, 0x0, false},
        // S25FL064, 128 sectors: status bit 5 puts the area at the bottom; level 1 the lower 64th.
        {"lower 64th, data in sector 1", "S25FL064", "ksc64", 0x24, 0x1FF00, false},
        // KRNQ128, 256 sectors, four protect bits (the fourth in status bit 6): level 8 half the
        // flash, level 1 one sector; bit 5 puts the area at the bottom.
        {"lower half, data at the bottom", "KRNQ128", "ksc128", 0x60, 0x0, false},
        {"sector 0, data in sector 1", "KRNQ128", "ksc128", 0x24, 0x10000, true},
        {"every sector, user setting 84 unprotects", "KRNS16", "ksc16", 0x1C, 0x0, true},
    };
    cfg_set_on("PGME_ALLOW_ALL_SMALLER_FILE", true);
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.flash) + ", " + c.name);
        m_elements.clear();
        // The case's name decides this: a name containing "84" switches the user setting on.
        // Renaming a case can therefore change what it runs.
        const bool unprotect = std::string(c.name).find("84") != std::string::npos;
        cfg_set_user_ini_int_value(84, unprotect ? 1 : 0);
        SIM_SFL_NODE* node = install_loader({{"flash", c.flash}}, 3);
        SIM_SERIAL_FLASH& flash = *node->flash(0);
        flash.set_config_register(0x82);
        // Set after the loader is installed, since the status belongs to the simulated flash that
        // the installation provides.
        flash.set_status(c.status);
        // The flash holds a pattern up to the sector after the block's; the image is blank up to the
        // block.
        const std::uint32_t sector = flash.part().sector_bytes, first = c.data_at / sector * sector;
        // For the block at 0x1FF00 this gives 0x30000 bytes, so a neighbour sector on either side
        // holds data that a misplaced erase would destroy. The size of the flash caps the length.
        // The seeds 7 and 9 keep the old contents and the new block apart.
        const std::vector<std::uint8_t> held =
            pgmtest_pattern_bytes(std::min<std::size_t>(flash.size(), first + 2 * sector), 7);
        flash.load(0, held);
        std::vector<std::uint8_t> data(c.data_at, 0xFF);
        const std::vector<std::uint8_t> block = pgmtest_pattern_bytes(256, 9);
        data.insert(data.end(), block.begin(), block.end());
        set_image(data, c.device, PROGRAM_AND_VERIFY);

        // A refused run has to make engage return false as well as report its message.
        EXPECT_EQ(c.passes, engage(PGM_MODE_JTAG));
        EXPECT_EQ(c.passes ? 0u : 1u, count(209077));
        std::vector<std::uint8_t> expected = held;
        if (c.passes) {
            expect_clean_success();
            // The sector the block lies in was erased and holds the block alone.
            std::fill(expected.begin() + first, expected.begin() + first + sector, 0xFF);
            for (std::size_t i = 0; i < block.size(); ++i)
                expected[c.data_at + i] = reversed(block[i]);
        } else {
            EXPECT_EQ(0u, flash.command_count(0xD8) + flash.command_count(0xC7) + flash.command_count(0x02))
                << "nothing erased or programmed";
        }
        // One comparison serves both outcomes: after a refusal `expected` is still the unchanged
        // `held`.
        EXPECT_TRUE(flash.bytes(0, expected.size()) == expected) << "the flash holds what the run reports";
        if (unprotect) {
            EXPECT_EQ(0x00, flash.status() & 0x1C);
        }
    }
    cfg_set_user_ini_int_value(84, 0);
}

// Covers the version 2 loader with bulk erase and page program instead of its sector-wise stages.
TEST_F(SFL_STAGES_TEST, SpeedModeLoaderBulkEraseOnRequestAndPageProgramOnSwitch)
{
    cfg_set_on("perform_enhanced_asc_bulk_erase", true);
    cfg_set_on("PGM_ENHANCED_SFL_SWITCH_VERSION", true);
    SIM_SFL_NODE* node = install_loader({{"flash", "KRNS16"}}, 2);
    const std::vector<std::uint8_t> data = sample_image(1024);
    // Taking the verify bit out leaves PGM_OP_PROGRAM. The run does not compare the flash itself,
    // so the check below is what shows the data arrived.
    set_image(data, "ksc16", PROGRAM_AND_VERIFY & ~PGM_OP_VERIFY);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(1u, node->flash(0)->command_count(0xC7));
    expect_flash_holds(*node->flash(0), data);
}

// Page programs here cannot reach past 16 MB, so an image with data up there must be refused as a
// whole, not be cut or wrapped.
TEST_F(SFL_STAGES_TEST, PageProgramRefusesAFourByteFlashBeforeAnyCommand)
{
    cfg_set_on("PGM_ENHANCED_SFL_SWITCH_VERSION", true);
    cfg_set_on("PGME_ALLOW_ALL_SMALLER_FILE", true);
    SIM_SFL_NODE* node = install_loader({{"flash", "KRNQ256"}}, 3);
    std::vector<std::uint8_t> data(0x1000000 + 256, 0xFF);
    // The one byte that is not blank lies at 0x10000FF. Cut to three address bytes that is
    // 0x0000FF, the address 255 examined at the end.
    data.back() = 0x00;
    set_image(data, "ksc256", PGM_OP_PROGRAM);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(209080), "Can't perform operation on KRNS256 with current SFL IP version for device 1");
    EXPECT_EQ(0u, node->flash(0)->command_count(0x02));
    EXPECT_EQ(0xFF, node->flash(0)->byte(255)) << "nothing wrapped onto the flash's start";
}

// The stages are called one by one because the stop flag has to go up after the erase and before
// the program stage, a point that a call of engage does not offer.
TEST_F(SFL_STAGES_TEST, StopRequestEndsTheProgramStageAndReleasesTheChain)
{
    for (const unsigned version : {0u, 1u, 2u}) {
        SCOPED_TRACE(version);
        m_sfl.reset();
        m_elements.clear();
        SIM_SFL_NODE* node = install_loader({{"flash", "KRNS16"}}, version);
        set_image(sample_image(2048), "ksc16", PGM_OP_PROGRAM);
        // The order is init, erase, program, end. The first two must succeed, or the zero expected
        // from program would prove nothing about the stop request.
        ASSERT_TRUE(algorithm().init(DEFAULT_STATE));
        ASSERT_TRUE(algorithm().erase(DEFAULT_STATE));
        *m_programmer->get_user_stop_ptr() = true;
        // Zero is the stage's failure result. With no page command counted either, the flag was
        // seen before the first page was sent.
        EXPECT_EQ(0u, algorithm().program(DEFAULT_STATE));
        *m_programmer->get_user_stop_ptr() = false;
        EXPECT_EQ(0u, node->flash(0)->command_count(0x02));
        // end is called even though program failed; the chain is checked for being free only after
        // it.
        algorithm().end();
        expect_chain_free();
    }
}

// The 64-MiB image spans two flashes of 32 MiB, so image address 0x2000000 is address 0 of the
// second one.
TEST_F(SFL_STAGES_TEST, SecondFlashOfACascadeIsErasedWhereTheImagePutsIt)
{
    SIM_SFL_NODE* node = install_loader({{"flash", "KRNQ256"}, {"chip_selects", "2"}, {"flashes", "2"}}, 3);
    for (unsigned cs = 0; cs < 2; ++cs)
        node->flash(cs)->load(0, std::vector<std::uint8_t>(node->flash(cs)->size(), 0x00));
    std::vector<std::uint8_t> data(0x4000000, 0xFF);
    // 0x2000100 less the first flash's 0x2000000 is 0x100, in sector 0 of flash 1. A loader that
    // lost track of the chip select would erase sector 0 of flash 0 instead.
    data[0x2000000 + 0x100] = 0x12;  // flash 1, sector 0
    set_image(data, sfl_test::cascade_device(), PGM_OP_ERASE);
    // The count is set on the element that set_image has just filled, so it has to come after that
    // call.
    m_elements.back()->set_asc_cascaded_count(2);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(0u, node->flash(0)->command_count(0xD8)) << "flash 0 page 0 intact";
    EXPECT_EQ(0x00, node->flash(0)->byte(0));
    EXPECT_EQ(1u, node->flash(1)->command_count(0xD8));
    EXPECT_EQ(0xFF, node->flash(1)->byte(0xFFFF));
    EXPECT_EQ(0, node->selected_chip_select()) << "chip select 0 again for the later stages";

    // Second run on the same flashes. Bulk erase does not go by the image's contents: flash 0 is
    // erased too, although its half of the image is blank.
    cfg_set_on("perform_enhanced_asc_bulk_erase", true);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    for (unsigned cs = 0; cs < 2; ++cs) {
        EXPECT_EQ(1u, node->flash(cs)->command_count(0xC7)) << "bulk erase reaches flash " << cs;
        EXPECT_EQ(0xFF, node->flash(cs)->byte(0x1000));
    }
}

// ---- Speed mode (loader versions 2 and 3) ----

TEST_F(SFL_STAGES_TEST, SpeedModeProgramAndVerifyLeaveTheImageInTheFlash)
{
    struct CASE
    {
        const char* name;
        unsigned version;
        const char* flash;
        const char* setting;  // switched on for the case
        int crc_setting;      // user setting 83
        // A null pointer means that no such trace may appear at all.
        const char* pushed;   // the trace of the read-back's first page or CRC block, once
    };
    const char* const BYTES_PUSHED = "Push verify operation at devive 1";
    const CASE cases[] = {
        {"version 2, sector program, byte verify", 2, "KRNS16", nullptr, 0, BYTES_PUSHED},
        {"version 2, polling", 2, "KRNS16", "PGM_ENHANCED_SFL_POLL_STATUS", 0, BYTES_PUSHED},
        {"version 2, bulk erase and page program, CRC verify", 2, "KRNS16", "perform_enhanced_asc_bulk_erase", 1,
         "Push CRC verifying operation at devive 1"},
        {"version 3, four-byte flash, CRC verify by flash", 3, "KRNQ256", nullptr, 1, nullptr},
        {"version 3, polling with the flag status", 3, "KRNQ256", "PGM_ENHANCED_SFL_POLL_STATUS", 0, BYTES_PUSHED},
    };
    // Images for a device of 256 KiB: a byte read-back goes over its 1024 pages, not a whole part.
    const ZOZ_EZIICE* device = pgmtest_serial_flash_device(0x40000 * 8);
    cfg_set_on("PGME_ALLOW_ALL_SMALLER_FILE", true);
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        m_elements.clear();
        if (c.setting)
            cfg_set_on(c.setting, true);
        cfg_set_user_ini_int_value(83, c.crc_setting);
        SIM_SFL_NODE* node = install_loader({{"flash", c.flash}}, c.version);
        // The length is 0x30000 + 1300, so the data reach 1300 bytes into the fourth 64-KiB sector
        // and end in a partial page.
        std::vector<std::uint8_t> data = sample_image(0x30000 + 1300);
        // Sector 1 becomes wholly blank, while sectors 0, 2 and 3 keep some data. Skipping has to
        // work for whole sectors and also for blank pages inside a sector that is used.
        std::fill(data.begin() + 0x1000, data.begin() + 0x2F000, 0xFF);  // blank sectors in between
        set_image(data, device, PROGRAM_AND_VERIFY);
        std::vector<std::string> pushes;
        // The filter keeps the push traces and drops all other debug text. Its text must match the
        // trace letter for letter, spelling included.
        msg_set_debug_sink([&pushes](const std::string&, int, const std::string& text) {
            if (text.find(" operation at devive ") != std::string::npos)
                pushes.push_back(text);
        });
        ASSERT_TRUE(engage(PGM_MODE_JTAG));
        // The sink refers to `pushes`, a local of this pass, so it is taken out before the vector
        // goes away.
        msg_set_debug_sink({});
        // Comparing whole vectors also checks the number: one trace for the entire read-back, not
        // one per page.
        EXPECT_EQ(pushes, c.pushed ? std::vector<std::string>{c.pushed} : std::vector<std::string>{});
        expect_clean_success();
        expect_flash_holds(*node->flash(0), data);
        EXPECT_EQ(0xFF, node->flash(0)->byte(std::uint32_t(data.size()))) << "the partial last page is padded";
        EXPECT_EQ(text_of(209021), c.crc_setting ? "Performing CRC verification on device(s)"
                                                 : "Performing standard verification on device(s)");
        expect_chain_free();
        // Flag-status flashes end each sector-program frame with a flag-status read.
        EXPECT_EQ(c.version == 3, node->flash(0)->command_count(0x70) > 0);
        // Removed at once, because the next case may count on the default.
        if (c.setting)
            cfg_remove_value(c.setting);
    }
    cfg_set_user_ini_int_value(83, 0);
}

// 600 full pages and 100 bytes make 601 pages, the last one partial. Both ways of comparing, bytes
// and CRCs, have to notice one wrong byte near or at that end.
TEST_F(SFL_STAGES_TEST, SpeedModeReadBackFindsAByteInTheLastPartialBlock)
{
    const std::vector<std::uint8_t> data = sample_image(600 * 256 + 100);
    for (const int crc : {0, 1}) {
        SCOPED_TRACE(crc);
        m_elements.clear();
        cfg_set_user_ini_int_value(83, crc);
        SIM_SFL_NODE* node = install_loader({{"flash", "KRNS16"}}, 2);
        SIM_SERIAL_FLASH& flash = *node->flash(0);
        set_image(data, "ksc16", PGM_OP_BLANK_CHECK);
        EXPECT_TRUE(engage(PGM_MODE_JTAG));
        // Address 151040 starts page 590 of pages 0 to 600.
        flash.set_byte(590 * 256, 0x00);  // in a page the image fills, in the trailing block
        EXPECT_FALSE(engage(PGM_MODE_JTAG));
        EXPECT_EQ(1u, count(209026));

        for (std::size_t i = 0; i < data.size(); ++i)
            flash.set_byte(std::uint32_t(i), reversed(data[i]));
        set_image(data, "ksc16", PGM_OP_VERIFY);
        EXPECT_TRUE(engage(PGM_MODE_JTAG));
        const std::uint32_t last = std::uint32_t(data.size() - 1);  // the last byte of the partial last page
        // Flips the lowest bit of the very last byte in the flash, so a comparison that covers
        // full pages only would pass.
        flash.set_byte(last, std::uint8_t(flash.byte(last) ^ 0x01));
        EXPECT_FALSE(engage(PGM_MODE_JTAG));
        EXPECT_EQ(text_of(209027), "Verification failed for device number 1");

        set_image(std::vector<std::uint8_t>(data.size(), 0), "ksc16", PGM_OP_EXAMINE);
        ASSERT_TRUE(engage(PGM_MODE_JTAG)) << "examine reads bytes whatever the setting";
        std::vector<std::uint8_t> expected = data;
        // Bit 0 in the flash is bit 7 in the image, so the 0x01 flipped above shows up as 0x80 in
        // the examined data.
        expected.back() ^= 0x80;
        const PGMIO_BITFIELD* examined = m_elements.back()->get_bitfield();
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), examined->get_sec_base_address(0)));
    }
    cfg_set_user_ini_int_value(83, 0);
}

// Runs the two-flash cascade with either erase and program method, and with a different read-back
// for each. The data sit where address handling changes: at the start, across the flash boundary
// and above 16 MB of the second flash.
TEST_F(SFL_STAGES_TEST, SpeedModeCascadeEachFlashHoldsItsPart)
{
    for (const bool bulk : {false, true}) {
        SCOPED_TRACE(bulk ? "bulk erase and page program" : "sector erase and program");
        m_elements.clear();
        cfg_set_on("perform_enhanced_asc_bulk_erase", bulk);
        cfg_set_user_ini_int_value(97, bulk ? 0 : 0x100);  // bytes read across the boundary, or CRCs by flash
        SIM_SFL_NODE* node = install_loader({{"flash", "KRNQ256"}, {"chip_selects", "2"}, {"flashes", "2"}}, 3);
        std::vector<std::uint8_t> data(0x4000000, 0xFF);
        const std::vector<std::uint8_t> head = sample_image(1024);
        std::copy(head.begin(), head.end(), data.begin());
        // The head's four pages are split in half: its data page and its blank page end flash 0,
        // and its last two pages, both with data, start flash 1.
        std::copy(head.begin(), head.end(), data.begin() + 0x2000000 - 512);  // across the boundary
        std::copy(head.begin(), head.end(), data.begin() + 0x3000000);        // past 16 MB of flash 1
        set_image(data, sfl_test::cascade_device(), PROGRAM_AND_VERIFY);
        m_elements.back()->set_asc_cascaded_count(2);
        ASSERT_TRUE(engage(PGM_MODE_JTAG));
        const std::vector<std::uint8_t> first(data.begin(), data.begin() + 0x2000000);
        const std::vector<std::uint8_t> second(data.begin() + 0x2000000, data.end());
        // Windows of 4096 bytes around the data are compared, not both 32-MiB flashes in full.
        // Blank bytes next to the data are part of each window, so stray writes close by are found
        // too.
        expect_flash_holds(*node->flash(0), std::vector<std::uint8_t>(first.begin(), first.begin() + 4096));
        expect_flash_holds(*node->flash(0), std::vector<std::uint8_t>(first.end() - 4096, first.end()), 0x2000000 - 4096);
        expect_flash_holds(*node->flash(1), std::vector<std::uint8_t>(second.begin(), second.begin() + 4096));
        // Image address 0x3000000 less 0x2000000 is address 0x1000000 on flash 1, the first one
        // that three address bytes cannot hold.
        expect_flash_holds(*node->flash(1), std::vector<std::uint8_t>(second.begin() + 0x1000000, second.begin() + 0x1001000),
                           0x1000000);
        // The chip select has to be back at 0 after a run that used both flashes.
        EXPECT_EQ(0, node->selected_chip_select());
        EXPECT_EQ(text_of(209021), bulk ? "Performing standard verification on device(s)"
                                        : "Performing CRC verification on device(s)");
    }
    cfg_set_user_ini_int_value(97, 0);
}

TEST_F(SFL_STAGES_TEST, CascadeAfterABulkEraseIsVerifiedByCrcsOverTheWholeRange)
{
    // Two 128-Mbit flashes take a 256-Mbit image. The loader reads through one chip select at a
    // time, so the CRC stream follows the image onto the second flash, its addresses from 0 there.
    cfg_set_on("perform_enhanced_asc_bulk_erase", true);
    cfg_set_user_ini_int_value(83, 1);
    // Each flash holds 0x1000000 bytes, so the boundary falls in the middle of the 0x2000000-byte
    // image.
    SIM_SFL_NODE* node = install_loader({{"flash", "KRNQ128"}, {"chip_selects", "2"}, {"flashes", "2"}}, 2);
    std::vector<std::uint8_t> data(0x2000000, 0xFF);
    const std::vector<std::uint8_t> head = sample_image(1024);
    std::copy(head.begin(), head.end(), data.begin());
    std::copy(head.begin(), head.end(), data.begin() + 0x1000000 - 512);  // across the boundary
    set_image(data, "ksc256", PROGRAM_AND_VERIFY);
    m_elements.back()->set_asc_cascaded_count(2);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    expect_clean_success();
    EXPECT_EQ(text_of(209021), "Performing CRC verification on device(s)");
    expect_flash_holds(*node->flash(0), head);
    // The first half of the head ends flash 0, from 0xFFFE00 on; the second half, checked next,
    // begins at address 0 of flash 1.
    expect_flash_holds(*node->flash(0), std::vector<std::uint8_t>(head.begin(), head.begin() + 512), 0x1000000 - 512);
    expect_flash_holds(*node->flash(1), std::vector<std::uint8_t>(head.begin() + 512, head.end()));

    // The second flash's pages are compared, not the first flash's again.
    node->flash(1)->set_byte(0x10, std::uint8_t(node->flash(1)->byte(0x10) ^ 0x01));
    // Only the operation changes, the image stays. A run that programmed as well would erase the
    // altered byte and write it again, and the verify would pass.
    m_elements.back()->children()[0].operation_mask = PGM_OP_VERIFY;
    // The pattern repeats every 256 bytes, so page 0 of both flashes was programmed with the same
    // bytes. In that page the flipped bit is what tells the second flash from the first.
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(209027), "Verification failed for device number 1");
    cfg_set_user_ini_int_value(83, 0);
}

// Two bytes go with each 0xAD command, so the number of commands gives the length of a run, and
// the number of write disables gives how many runs there were.
TEST_F(SFL_STAGES_TEST, WordProgramFlashIsProgrammedInAutoIncrementRuns)
{
    struct CASE
    {
        const char* name;
        std::vector<std::size_t> areas;
        unsigned words;  // 0xAD commands
    };
    // One area of 0x300 bytes takes 384 words. With two areas the run goes over the entire image,
    // 0x20000 bytes or 65536 words, including the blank stretches between and around them.
    const CASE cases[] = {
        {"one area: one run over its pages", {0x8000}, 0x300 / 2},
        {"two areas: one run from the start of the image", {0x8000, 0x18000}, 0x20000 / 2},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        m_elements.clear();
        SIM_SFL_NODE* node = install_loader({{"flash", "KRNS4_WORD"}}, 2);
        SIM_SERIAL_FLASH& flash = *node->flash(0);
        flash.set_status(0x00);
        std::vector<std::uint8_t> data(0x20000, 0xFF);
        std::vector<std::uint8_t> area = sample_image(0x300);
        // sample_image leaves its second page blank, which would break up the area; filling it
        // makes all three pages hold data.
        std::fill(area.begin() + 256, area.begin() + 512, 0x5A);  // no blank page inside an area
        for (const std::size_t at : c.areas)
            std::copy(area.begin(), area.end(), data.begin() + std::ptrdiff_t(at));
        set_image(data, "ksc1", PROGRAM_AND_VERIFY);  // a 4-Mbit flash takes an image for 1 Mbit
        ASSERT_TRUE(engage(PGM_MODE_JTAG));
        // The full image is compared, so the blank stretches that a run passes over have to read
        // 0xFF as well.
        expect_flash_holds(flash, data);
        EXPECT_EQ(1u, flash.command_count(0x04)) << "the run ends with write disable";
        EXPECT_EQ(c.words, flash.command_count(0xAD));
    }
}

// The run succeeds with message 209074 instead of being refused, and the upper half of the image
// is dropped.
TEST_F(SFL_STAGES_TEST, HalfSizeFlashTakesTheFirstHalfOfASixteenMegabitImage)
{
    SIM_SFL_NODE* node = install_loader({{"flash", "KRNS16_HALF"}}, 2);
    std::vector<std::uint8_t> data(0x200000, 0xFF);
    const std::vector<std::uint8_t> area = sample_image(1024);
    std::copy(area.begin(), area.end(), data.begin());
    // Zeros make a wrap visible: address 0x100000 would come out as 0 on the smaller flash and
    // clear the bits of the image just written there.
    std::fill_n(data.begin() + 0x100000, 1024, 0x00);  // the half that is left out
    set_image(data, "ksc16", PROGRAM_AND_VERIFY);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(1u, count(209074));
    expect_flash_holds(*node->flash(0), area);  // nothing of the second half wrapped onto the first
}

// Each element of the chain has its own image, of different size and for a different device. The
// loops over both loaders must not mix up their data or run the shorter image on for as long as
// the other one.
TEST_F(SFL_STAGES_TEST, TwoLoadersOnOneChainEachProgramTheirOwnImage)
{
    struct CASE
    {
        const char* name;
        unsigned version;
        bool bulk;
    };
    const CASE cases[] = {
        {"legacy: both in one streamed shift", 0, false},
        {"enhanced: one device after the other", 1, false},
        {"speed mode, page program: the smaller device's image drops out", 2, true},
        {"speed mode, sector program", 2, false},
    };
    // The first image names a 1-Mbit device, the second a 16-Mbit one with data past 1 Mbit.
    const std::vector<std::uint8_t> shorter = sample_image(1300);
    std::vector<std::uint8_t> longer = sample_image(0x20000 + 2600);
    // Reversing the order makes the two images differ at the same addresses, so swapped data would
    // be found. It also moves the blank stretch to offset 133160, 40 bytes into a page; it then
    // straddles two pages, and the longer image has no blank page left to skip.
    std::reverse(longer.begin(), longer.end());
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        m_elements.clear();
        cfg_set_on("perform_enhanced_asc_bulk_erase", c.bulk);
        const std::vector<SIM_SFL_NODE*> nodes = install_two_loaders(c.version);
        // Both images are set before the single engage call, which serves the two devices in one
        // run.
        set_image(shorter, "ksc1", PROGRAM_AND_VERIFY, m_chain[0]);
        set_image(longer, "ksc16", PROGRAM_AND_VERIFY, m_chain[1]);
        ASSERT_TRUE(engage(PGM_MODE_JTAG));
        expect_flash_holds(*nodes[0]->flash(0), shorter);
        expect_flash_holds(*nodes[1]->flash(0), longer);
        // The shorter image ends in the page from 1280 to 1535. The longer one still has data at
        // 1536, which would show here if the first loader were sent more pages.
        EXPECT_EQ(0xFF, nodes[0]->flash(0)->byte(1536)) << "nothing past the shorter image's last page";
    }
}

TEST_F(SFL_STAGES_TEST, FactoryOptionOnlyProgramsTheFirstSectorOnly)
{
    cfg_set_on("PGME_SFL_FACTORY_OPTION_ONLY", true);
    SIM_SFL_NODE* node = install_loader({{"flash", "KRNS16"}}, 2);
    // Three sectors full of data, so neither the single erase nor the untouched second sector can
    // be put down to blank pages being skipped.
    std::vector<std::uint8_t> data(3 * 0x10000, 0x3C);
    set_image(data, "ksc16", PGM_OP_PROGRAM);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    const SIM_SERIAL_FLASH& flash = *node->flash(0);
    EXPECT_EQ(1u, flash.command_count(0xD8));
    expect_flash_holds(flash, std::vector<std::uint8_t>(0x10000, 0x3C));
    EXPECT_EQ(0xFF, flash.byte(0x10000)) << "the later pages send nothing";
}

// A flash that stays busy must end the page wait with a failure, and the chain has to be released
// afterwards all the same.
TEST_F(SFL_STAGES_TEST, StatusPollThatNeverEndsFailsThePageProgramAfterItsLimit)
{
    cfg_set_on("PGM_SFL_POLL_STATUS", true);
    for (const unsigned version : {0u, 1u}) {
        SCOPED_TRACE(version);
        m_sfl.reset();
        m_elements.clear();
        SIM_SFL_NODE* node = install_loader({{"flash", "KRNS16"}}, version);
        set_image(sample_image(512), "ksc16", PGM_OP_PROGRAM);
        ASSERT_TRUE(algorithm().init(DEFAULT_STATE));
        ASSERT_TRUE(algorithm().erase(DEFAULT_STATE));
        // The flash is made busy after the erase stage has finished, so it is the program stage
        // that meets the endless wait.
        node->flash(0)->set_stays_busy(true);
        node->flash(0)->set_busy_reads(1000000);
        const unsigned long long started = gen_clock_now_us();
        EXPECT_EQ(0u, algorithm().program(DEFAULT_STATE));
        // The clock counts microseconds: the stage goes on polling for more than one second before
        // it gives up.
        EXPECT_GT(gen_clock_now_us() - started, 1000000u);
        EXPECT_EQ(1u, node->flash(0)->command_count(0x02)) << "the first page, then no more";
        algorithm().end();
        expect_chain_free();
    }
}

// One engage call does two jobs in a fixed order, since the loader that writes the flash exists
// only once the FPGA is configured.
TEST_F(SFL_STAGES_TEST, ChainDescriptionConfiguresTheLoaderAndProgramsTheFlashThroughIt)
{
    // The FPGA starts unconfigured: the file's configuration data brings up the loader, whose
    // flash then takes the file's flash image.
    SIM_SFL_NODE* node = install_loader({{"flash", "KRNS16"}}, 1, 4, false, false);
    read_loader_description("ksc16", sample_image(1300));
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    expect_flash_holds(*node->flash(0), sample_image(1300));
    EXPECT_EQ(text_of(209021), "Performing standard verification on device(s)");
}

TEST_F(SFL_STAGES_TEST, TheNamedDeviceSizesTheRunLongerDataAreRefusedShorterPadded)
{
    // The device the image names decides identification and the sizes: a 16-Mbit image is too big
    // for a 1-Mbit flash whatever data it holds; data longer than the device would never reach the
    // flash; shorter data are the device's data padded with blank bytes.
    struct CASE
    {
        const char* name;
        const char* flash;
        unsigned version;
        const char* device;
        std::size_t bytes;
        // The number of the message a refused case must report, used both to choose the checks and
        // as the argument of count.
        unsigned refusal;  // 0: programmed and verified
    };
    const CASE cases[] = {
        {"ksc16 image of 32 KiB on a 1-Mbit flash", "KRNS1", 1, "ksc16", 0x8000, 209025},
        {"ksc1 image of 192 KiB", "KRNS16", 1, "ksc1", 0x30000, 209081},
        {"ksc1 image of 192 KiB, speed-mode loader", "KRNS16", 2, "ksc1", 0x30000, 209081},
        {"ksc256 image of 64 KiB on a 256-Mbit flash", "KRNQ256", 3, "ksc256", 0x10000, 0},
        {"ksc1 image of 100 KiB on a 16-Mbit flash", "KRNS16", 1, "ksc1", 100 * 1024, 0},
    };
    cfg_set_user_ini_int_value(83, 1);  // a speed-mode loader compares the pages with data only
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        m_elements.clear();
        SIM_SFL_NODE* node = install_loader({{"flash", c.flash}}, c.version);
        SIM_SERIAL_FLASH& flash = *node->flash(0);
        // Zeros serve both outcomes: a refused run must leave them as they are, and a successful
        // one has to erase them before the image can appear. The length is capped because the
        // 1-Mbit flash has 0x20000 bytes, fewer than the 0x40000 asked for.
        const std::vector<std::uint8_t> old(std::min<std::size_t>(0x40000, flash.size()), 0x00);
        flash.load(0, old);
        const std::vector<std::uint8_t> data = sample_image(c.bytes);
        set_image(data, c.device, PROGRAM_AND_VERIFY);
        EXPECT_EQ(c.refusal == 0, engage(PGM_MODE_JTAG));
        if (c.refusal == 0) {
            expect_clean_success();
            expect_flash_holds(flash, data);
        } else {
            EXPECT_EQ(1u, count(c.refusal));
            EXPECT_EQ(0u, count(209011));
            EXPECT_EQ(0u, flash.command_count(0x02) + flash.command_count(0xC7) + flash.command_count(0xD8))
                << "nothing erased or programmed";
            EXPECT_EQ(flash.bytes(0, old.size()), old);
        }
        // 0x30000 is 196608 bytes against 131072 for the ksc1. Both speed-mode and enhanced cases
        // with this refusal have to give the same text.
        if (c.refusal == 209081) {
            EXPECT_EQ(text_of(209081), "The data at device index 1 (196608 bytes) are larger than the device ksc1 "
                                       "they are made for (131072 bytes)");
        }
        expect_chain_free();
    }
    cfg_set_user_ini_int_value(83, 0);
}

// The flash block names the FPGA's own device, which is known but is no serial flash.
TEST_F(SFL_STAGES_TEST, FlashBlockNamingADeviceThatIsNoFlashIsRefusedBeforeAnythingRuns)
{
    // The FPGA's own configuration would run first: it does not, and neither does the loader.
    SIM_SFL_NODE* node = install_loader({{"flash", "KRNS16"}}, 1, 4, false, false);
    read_loader_description("ar5c10", sample_image(1300));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(20647), "Cannot recognize the flash device ar5c10 that is attached to the device index 1. If "
                              "this is a custom-defined flash device, ensure that you have set the correct custom "
                              "database directory.");
    EXPECT_EQ(0u, count(209011));
    // The FPGA started unconfigured, so conf_done would be true if its half of the description had
    // run before the flash block was looked at.
    EXPECT_FALSE(fpga(0).configuration().conf_done()) << "nothing ran";
    EXPECT_EQ(0u, node->flash(0)->command_count(0x02));
    expect_nothing_held();
}
