// Flash behind SDM devices in a JTAG run: quad-SPI images on one flash or split over chip selects,
// SD/MMC partitions and the internal configuration flash, programmed and read back through engage,
// with the simulated SDM's memories checked; and the inputs the run refuses.
#include "engage_fixture.h"

#include "pgm/pgme/pgme_unified_algorithm.h"
#include "platform/proglib/algo/pgmalgo.h"
#include "platform/proglib/algo/pgmalgo_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/sim/sdm/sim_sdm_device.h"

#include <algorithm>

namespace
{
constexpr unsigned EXAMINE_OF_SEVERAL_FLASHES = 23956;
constexpr unsigned CHIP_SELECT_OPTION = 24059;
constexpr unsigned ISP_CLAMP = 24208;
constexpr unsigned INVALID_INPUT_FILE = 22502;
constexpr unsigned MAILBOX_ERROR = 291001;
// 131072 bytes. The two-flash part ZQ25Q001_X2 holds twice that, 262144, and the tests below rely
// on these sizes for their splits and limits.
constexpr std::size_t FLASH_BYTES = 128 * 1024;   // ksc1 and ZQ25Q001: 1 Mbit
constexpr unsigned OPS_PROGRAM_VERIFY = PGM_OP_PROGRAM | PGM_OP_VERIFY;

// Flash images travel with the bits of each byte reversed (the device receives the most significant
// bit first).
std::vector<std::uint8_t> bit_reversed(std::vector<std::uint8_t> bytes)
{
    // The vector is taken by value, so the caller's image stays in file order. Bit i moves to bit
    // 7 - i: 0x80 becomes 0x01. Applying it twice gives the input back, so the same function turns
    // file bytes into flash bytes and flash bytes into file bytes.
    for (std::uint8_t& b : bytes)
    {
        std::uint8_t r = 0;
        for (int i = 0; i < 8; ++i)
            r = static_cast<std::uint8_t>(r | ((b >> i) & 1) << (7 - i));
        b = r;
    }
    return bytes;
}

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& bytes, std::size_t first, std::size_t n)
{
    // The range is not checked: first + n must not go past the end of the vector.
    return {bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.begin() + static_cast<std::ptrdiff_t>(first + n)};
}

class SDM_FLASH_ENGAGE_TEST : public ENGAGE_TEST
{
protected:
    void TearDown() override
    {
        PGMALGO::clear_test_algorithms();
        ENGAGE_TEST::TearDown();
    }

    // One SDM device of the part on the cable, with the model options.
    void install_sdm(const std::string& part, const std::map<std::string, std::string>& options)
    {
        // The options describe the memories of the model. An entry like qspi2_size puts a flash of
        // that many bytes on chip select 2, and a chip select without an entry is one the tests
        // treat as empty. Each call starts from a new device, which loops rely on to drop the
        // contents of the previous case.
        install_kinds({{part, "sdm"}}, "USB-Zapline [USB-0]", options);
    }
    // Looks the device up on each call, so it gives the state of the device installed last. Don't
    // keep the reference across another install_sdm.
    SIM_SDM_STATE& sdm() { return dynamic_cast<SIM_SDM_DEVICE&>(m_world->cable(0).chain().device(0)).state(); }

    // A POF for the device with flash blocks (and configuration data when given) and header values.
    std::string pof(const std::string& device, const std::vector<PGMTEST_PROGRAMMING_FILE::FLASH_BLOCK>& blocks,
                    const std::vector<std::uint8_t>& config = {}, int chip_select_mask = -1)
    {
        PGMTEST_PROGRAMMING_FILE file;
        file.kind = PGMIO_CONTAINER_POF;
        file.device = device;
        file.config = config;
        file.flash_blocks = blocks;
        // A negative mask leaves the value out of the file altogether. Zero is written, since a
        // file that names no chip select at all is one of the refused inputs.
        if (chip_select_mask >= 0)
            file.named_int("qspi_chip_select_mask", chip_select_mask);
        const std::string path = m_dir.file("flash" + std::to_string(++m_files) + ".pof");
        EXPECT_TRUE(file.write(path));
        return path;
    }

    // The chain of one element for the file, with the element's and its first child's masks.
    PGM_CHAIN_ELEMENT& element(const std::string& part, const std::string& file, unsigned ops, unsigned child_ops)
    {
        PGMTEST_CDF cdf;
        cdf.add(part, ops, file);
        chain(cdf);
        PGM_CHAIN_ELEMENT& e = *m_chain[0];
        // The mask goes to every flash child, not just the first: a file with two SD/MMC
        // partitions has both programmed or both examined.
        for (unsigned i = 0; i < e.get_n_children(PGM_POF_BLOCK_FLASH); ++i)
            e.set_child_operation_mask(child_ops, i);
        return e;
    }

private:
    unsigned m_files = 0;
};
} // namespace

TEST_F(SDM_FLASH_ENGAGE_TEST, QspiImageOnOneFlashIsProgrammedVerifiedAndReadBack)
{
    install_sdm("ts1s40", {{"qspi0_size", std::to_string(FLASH_BYTES)}});
    // 100000 bytes on a flash of 131072, so 31072 bytes at the end must still read 0xFF after the
    // run.
    const std::vector<std::uint8_t> image = pgmtest_pattern_bytes(100000, 3);
    element("ts1s40", pof("ts1s40", {{0, "ksc1", image}}), 0, OPS_PROGRAM_VERIFY);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    expect_clean_success();
    const std::vector<std::uint8_t>& flash = sdm().qspi[0]->bytes();
    EXPECT_EQ(slice(flash, 0, image.size()), bit_reversed(image));
    // The rest of the blank flash, which the file does not cover, stays erased.
    EXPECT_TRUE(std::all_of(flash.begin() + image.size(), flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_FALSE(sdm().qspi_open);

    // Examine puts what the flash holds into the element, in the file's byte order.
    const std::vector<std::uint8_t> held = pgmtest_pattern_bytes(FLASH_BYTES, 9);
    // Full-size contents with another seed: if examine handed back the bytes of the file, or
    // stopped at its 100000 bytes, the comparison with held would fail. They are loaded reversed
    // so that the reversal on reading gives held again.
    sdm().qspi[0]->load(0, bit_reversed(held));
    PGM_CHAIN_ELEMENT& examined = element("ts1s40", pof("ts1s40", {{0, "ksc1", image}}), 0, PGM_OP_EXAMINE);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    expect_clean_success();
    ASSERT_NE(examined.get_bitfield(), nullptr);
    EXPECT_TRUE(examined.holds_examined_data());
    EXPECT_EQ(pgmtest_as_vector(examined.get_bitfield()->sec_blocks()[0].data.bytes), held);
}

TEST_F(SDM_FLASH_ENGAGE_TEST, QspiImageSplitOverChipSelectsZeroAndTwo)
{
    install_sdm("ts1s40", {{"qspi0_size", std::to_string(FLASH_BYTES)}, {"qspi2_size", std::to_string(FLASH_BYTES)}});
    const std::vector<std::uint8_t> image = pgmtest_pattern_bytes(2 * FLASH_BYTES, 5);
    // Mask 0b101 names chip selects 0 and 2. The 262144 bytes are divided in image order: the
    // first 131072 go to chip select 0 and the rest to chip select 2, with the unused number 1
    // skipped.
    element("ts1s40", pof("ts1s40", {{0, "ZQ25Q001_X2", image}}, {}, 0b101), 0, OPS_PROGRAM_VERIFY);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(sdm().qspi[0]->bytes(), bit_reversed(slice(image, 0, FLASH_BYTES)));
    EXPECT_EQ(sdm().qspi[2]->bytes(), bit_reversed(slice(image, FLASH_BYTES, FLASH_BYTES)));
}

// A block that covers part of the split image changes only its own bytes: the flashes keep what
// they held around it, and a flash it does not reach is not touched.
TEST_F(SDM_FLASH_ENGAGE_TEST, QspiBlockSplitOverChipSelectsKeepsTheBytesItDoesNotCover)
{
    struct CASE
    {
        const char* what;
        std::uint32_t start;
        std::size_t length;
    };
    // The first block starts at 130072, so 1000 bytes end the first flash and 2000 begin the
    // second. The second block lies at 4112, off a 4096-byte boundary, and is far shorter than
    // that. The third starts 0x2000 bytes into the second flash and leaves the first alone.
    const CASE cases[] = {
        {"across the two flashes", FLASH_BYTES - 1000, 3000},
        {"short, unaligned, in the first", 0x1010, 100},
        {"in the second alone", FLASH_BYTES + 0x2000, 5000},
    };
    for (const CASE& c : cases)
    {
        install_sdm("ts1s40", {{"qspi0_size", std::to_string(FLASH_BYTES)}, {"qspi2_size", std::to_string(FLASH_BYTES)}});
        // This holds the expected contents of both flashes one after the other, as the flashes
        // themselves store them. It is loaded without reversal, and so only the block from the
        // file is reversed before it is laid over these bytes.
        std::vector<std::uint8_t> both = pgmtest_pattern_bytes(2 * FLASH_BYTES, 21);
        sdm().qspi[0]->load(0, slice(both, 0, FLASH_BYTES));
        sdm().qspi[2]->load(0, slice(both, FLASH_BYTES, FLASH_BYTES));
        const std::vector<std::uint8_t> block = pgmtest_pattern_bytes(c.length, 22);
        element("ts1s40", pof("ts1s40", {{c.start, "ZQ25Q001_X2", block}}, {}, 0b101), 0, OPS_PROGRAM_VERIFY);
        ASSERT_TRUE(engage(PGM_MODE_JTAG)) << c.what << m_recorder.errors();
        expect_clean_success();
        const std::vector<std::uint8_t> reversed = bit_reversed(block);
        // The start address counts through both flashes, so one copy into the joined bytes is
        // enough, and the slices below divide the result between the chip selects.
        std::copy(reversed.begin(), reversed.end(), both.begin() + static_cast<std::ptrdiff_t>(c.start));
        EXPECT_EQ(sdm().qspi[0]->bytes(), slice(both, 0, FLASH_BYTES)) << c.what;
        EXPECT_EQ(sdm().qspi[2]->bytes(), slice(both, FLASH_BYTES, FLASH_BYTES)) << c.what;
    }
}

// The flashes are asked for before any is erased: a chip select of the mask without a flash leaves
// the one that has a flash as it was, and the message names the chip select and the device.
TEST_F(SDM_FLASH_ENGAGE_TEST, ChipSelectWithoutAFlashIsFoundBeforeAnythingIsErased)
{
    install_sdm("ts1s40", {{"qspi0_size", std::to_string(FLASH_BYTES)}, {"qspi2_size", std::to_string(FLASH_BYTES)}});
    const std::vector<std::uint8_t> held = pgmtest_pattern_bytes(FLASH_BYTES, 12);
    // Pattern bytes rather than a blank flash, because an erase of a blank flash would leave no
    // trace for the check at the end.
    sdm().qspi[0]->load(0, held);
    const std::vector<std::uint8_t> image = pgmtest_pattern_bytes(2 * FLASH_BYTES, 13);
    // Mask 0b011 names chip selects 0 and 1, but the flashes sit on 0 and 2. Chip select 0
    // answers, so a run that erased each flash as soon as it was found would already have lost its
    // contents when number 1 fails.
    element("ts1s40", pof("ts1s40", {{0, "ZQ25Q001_X2", image}}, {}, 0b011), 0, OPS_PROGRAM_VERIFY);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(MAILBOX_ERROR), 1u) << m_recorder.errors();
    EXPECT_EQ(text_of(MAILBOX_ERROR), "Mailbox command 0x034 failed with error code 0x102 (No flash on the selected "
                                      "chip select 1 of device 1 (ts1s40))");
    EXPECT_EQ(sdm().qspi[0]->bytes(), held);
    EXPECT_FALSE(sdm().qspi_open);
}

TEST_F(SDM_FLASH_ENGAGE_TEST, FlashInputsTheRunRefuses)
{
    struct CASE
    {
        const char* what;
        const char* flash;
        int chip_select_mask;
        unsigned child_ops;
        int chip_select_option;
        unsigned message;
    };
    // An option of -1 asks for no particular chip select. Three chip selects can't share the
    // 262144 bytes of ZQ25Q001_X2 evenly and the file counts as corrupted; one or four would
    // divide the size, but they don't match the two flashes of the part and get the message that
    // names the mask.
    const CASE cases[] = {
        {"examine of several flashes", "ZQ25Q001_X2", 0b101, PGM_OP_EXAMINE, -1, EXAMINE_OF_SEVERAL_FLASHES},
        {"chip select of several flashes", "ZQ25Q001_X2", 0b101, PGM_OP_PROGRAM, 2, CHIP_SELECT_OPTION},
        {"flash count that does not divide the size", "ZQ25Q001_X2", 0b111, PGM_OP_PROGRAM, -1, CORRUPTED_FILE},
        {"no chip select", "ZQ25Q001_X2", 0, PGM_OP_PROGRAM, -1, CORRUPTED_FILE},
        {"one chip select for two flashes", "ZQ25Q001_X2", 0b1, PGM_OP_PROGRAM, -1, INVALID_INPUT_FILE},
        {"four chip selects for two flashes", "ZQ25Q001_X2", 0b1111, PGM_OP_PROGRAM | PGM_OP_VERIFY, -1,
         INVALID_INPUT_FILE},
        {"legacy flash name without PCF data", "KRNS1", -1, PGM_OP_PROGRAM, -1, CORRUPTED_FILE},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.what);
        install_sdm("ts1s40", {{"qspi0_size", std::to_string(FLASH_BYTES)}, {"qspi2_size", std::to_string(FLASH_BYTES)}});
        // The path is kept because the messages quote it. A mask of -1 leaves the header value out
        // of the file, as the last case needs.
        const std::string file = pof("ts1s40", {{0, c.flash, pgmtest_pattern_bytes(4096, 1)}}, {}, c.chip_select_mask);
        element("ts1s40", file, 0, c.child_ops).setup().chip_select = c.chip_select_option;
        EXPECT_FALSE(engage(PGM_MODE_JTAG));
        EXPECT_EQ(count(c.message), 1u);
        if (c.message == CORRUPTED_FILE)
        {
            EXPECT_EQ(text_of(CORRUPTED_FILE), "File " + file + " is corrupted.");
        }
        // Of the two cases with this message only the mask 0b1 has its full text compared; for
        // 0b1111 the count above has to do.
        if (c.message == INVALID_INPUT_FILE && c.chip_select_mask == 0b1)
        {
            EXPECT_EQ(text_of(INVALID_INPUT_FILE),
                      "Invalid .pof input file '" + file +
                          "'. Its chip-select mask 0x1 names 1 chip select, but the quad-SPI flash ZQ25Q001_X2 behind "
                          "device 1 (ts1s40) is 2 flashes, one on each chip select.");
        }
        // Refused before the run began: the device was not even configured.
        EXPECT_FALSE(sdm().conf_done());
        // Nothing reached the flashes.
        for (unsigned cs : {0u, 2u}) {
            // Chip selects 0 and 2 are the only ones this device was given a flash on, so these
            // two cover all that could have been written.
            const std::vector<std::uint8_t> bytes = sdm().qspi[cs]->bytes();
            EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; }));
        }
    }
}

TEST_F(SDM_FLASH_ENGAGE_TEST, SdmmcPartitionsGoToTheirAddressesAndComeBackAsBlocks)
{
    install_sdm("ts1s40", {});
    const std::vector<std::uint8_t> first = pgmtest_pattern_bytes(3000, 7);
    const std::vector<std::uint8_t> second = pgmtest_pattern_bytes(5000, 8);
    // Two partitions well apart: the first ends at 7096, far below 0x40000. They become two
    // children, and element gives both the same mask.
    const std::string file = pof("ts1s40", {{0x1000, "sdmmc", first}, {0x40000, "sdmmc", second}});
    element("ts1s40", file, 0, OPS_PROGRAM_VERIFY);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    const auto card = [this](std::uint64_t first_byte, std::size_t n) {
        std::vector<std::uint8_t> bytes(n);
        sdm().sdmmc.read(first_byte, bytes.data(), n);
        return bytes;
    };
    EXPECT_EQ(card(0x1000, first.size()), bit_reversed(first));
    EXPECT_EQ(card(0x40000, second.size()), bit_reversed(second));
    // The byte just before the first partition still reads 0, so the write did not begin below its
    // address.
    EXPECT_EQ(sdm().sdmmc.get(0xFFF), 0);

    // Examine: each partition comes back at its address, in the file's byte order.
    const std::vector<std::uint8_t> changed(3000, 0x80);
    sdm().sdmmc.write(0x1000, changed.data(), changed.size());
    PGM_CHAIN_ELEMENT& examined = element("ts1s40", file, 0, PGM_OP_EXAMINE);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    const std::vector<PGMIO_SEC_BLOCK>& blocks = examined.get_bitfield()->sec_blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].start_address, 0x1000u);
    EXPECT_EQ(pgmtest_as_vector(blocks[0].data.bytes), std::vector<std::uint8_t>(3000, 0x01));
    EXPECT_EQ(blocks[1].start_address, 0x40000u);
    EXPECT_EQ(pgmtest_as_vector(blocks[1].data.bytes), second);
    EXPECT_EQ(examined.get_child_start_addr(1), 0x40000u);
}

TEST_F(SDM_FLASH_ENGAGE_TEST, InternalConfigurationFlashIsProgrammedAndExamined)
{
    install_sdm("ts1e02", {});
    const std::vector<std::uint8_t> config = pgmtest_pattern_bytes(10000, 4);
    // The image is configuration data and not a flash block, so the operation is set on the
    // element itself and the mask for children is 0.
    element("ts1e02", pof("ts1e02", {}, config), PGM_OP_PROGRAM, 0);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    const std::vector<std::uint8_t>& flash = sdm().internal_flash;
    EXPECT_EQ(slice(flash, 0, config.size()), config);   // plain, not reversed
    // The rest of the internal flash reads 0 after programming, unlike the quad-SPI flash, where
    // the bytes past the image stay 0xFF.
    EXPECT_TRUE(std::all_of(flash.begin() + config.size(), flash.end(), [](std::uint8_t b) { return b == 0; }));

    // As long as the whole internal flash, so the examine has to return all of it and not just the
    // 10000 bytes the file holds.
    const std::vector<std::uint8_t> held = pgmtest_pattern_bytes(flash.size(), 11);
    sdm().internal_flash = held;
    PGM_CHAIN_ELEMENT& examined = element("ts1e02", pof("ts1e02", {}, config), PGM_OP_EXAMINE, 0);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    const PGMIO_BITFIELD* read = examined.get_bitfield();
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->get_name(), "Programmer");
    EXPECT_EQ(pgmtest_as_vector(read->primary().bytes), held);
    EXPECT_EQ(read->get_flash_mapping_text(), "b6 00000000 00008000;b1 00001000 00038000;b2 00008000 00040000;");
}

TEST_F(SDM_FLASH_ENGAGE_TEST, IspClampWithoutProgramIsRefused)
{
    install_sdm("ts1e02", {});
    PGM_CHAIN_ELEMENT& e = element("ts1e02", pof("ts1e02", {}, pgmtest_pattern_bytes(1000, 2)), 0, 0);
    PGM_CHILD partition;
    // The element has no operation of its own at this point, and this request on the child is what
    // the run refuses. The second half of the test keeps the child and changes nothing but the
    // mask of the element.
    partition.operation_mask = 0x40;
    partition.flash_map_type = 1;
    e.children().push_back(partition);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(ISP_CLAMP), 1u);
    EXPECT_TRUE(std::all_of(sdm().internal_flash.begin(), sdm().internal_flash.end(), [](std::uint8_t b) { return b == 0xFF; }));

    // With program the clamp is accepted and the image written.
    e.set_operation_mask(PGM_OP_PROGRAM);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    // The refusal of the first run is not in this count: the messages looked at are those of the
    // latest engage.
    EXPECT_EQ(count(ISP_CLAMP), 0u);
    EXPECT_EQ(slice(sdm().internal_flash, 0, 1000), pgmtest_pattern_bytes(1000, 2));
}

TEST_F(SDM_FLASH_ENGAGE_TEST, GenericFlashCopiesPlainAndAsksToInitiateConfiguration)
{
    install_sdm("ts1s40", {{"qspi0_size", std::to_string(FLASH_BYTES)}});
    const std::vector<std::uint8_t> image = pgmtest_pattern_bytes(FLASH_BYTES, 6);
    PGM_CHAIN_ELEMENT& e = element("ts1s40", pof("ts1s40", {{0, "ksc1", image}}), 0, 0);
    // Asks for a configuration start after the program; the flag and the recorded update at the
    // end of the test both come from this request.
    e.setup().initiate_config = true;
    m_programmer->set_device_chain(&m_chain);
    PGME_UNIFIED_ALGORITHM algo(m_programmer.get(), &m_chain, m_programmer->get_chain_id());
    // The algorithm is driven by hand here instead of through engage. Its init has to come first,
    // as it builds the elements whose keys are extended below.
    ASSERT_TRUE(algo.init(DEFAULT_STATE));
    // The generic flash path serves devices without an SDM; its run is the library's quad-SPI
    // algorithm, here on the SDM's own flash.
    auto& keys = algo.pgmalgo_elements()[0]->operation_keys;
    // Adds the keys for the generic flash engine to the ones init produced. They select the work
    // that program is asked to do for this engine type, so an empty set would leave the call below
    // with nothing to prove.
    PGMALGO::gen_operation_keys(PGM_OP_PROGRAM,
                                "GENERIC:" + PGMALGO_STRING::get_engine_type_name(PGMALGO_ENGINE_GENERIC_FLASH) + ":",
                                PGMALGO_ENGINE_GENERIC_FLASH, &keys);
    ASSERT_FALSE(keys.empty());
    ASSERT_TRUE(algo.program(PGMALGO_ENGINE_GENERIC_FLASH, nullptr, DEFAULT_STATE));
    // Compared without bit_reversed, in contrast to the SDM quad-SPI tests above: this path stores
    // the bytes in the order of the file.
    EXPECT_EQ(sdm().qspi[0]->bytes(), image);
    EXPECT_NE(algo.pgmalgo_elements()[0]->get_flags() & PGMALGO_FLAG_INITIATE_CONFIG, 0u);
    // The device was asked to configure from the flash it was given.
    EXPECT_EQ(sdm().rsu.updates, std::vector<std::uint64_t>{0});
}

TEST_F(SDM_FLASH_ENGAGE_TEST, ProgramAndVerifyUseTheFileEvenWhenTheRunAlsoExamines)
{
    const std::vector<std::uint8_t> image = pgmtest_pattern_bytes(FLASH_BYTES, 21);
    const std::vector<std::uint8_t> blank(FLASH_BYTES, 0xFF);
    const std::vector<std::uint8_t> other = pgmtest_pattern_bytes(FLASH_BYTES, 22);
    struct CASE
    {
        unsigned child_ops;
        // Points at one of the three vectors above, which outlive the loop. Comparing the pointer
        // with &blank is also how the trace text tells the cases apart.
        const std::vector<std::uint8_t>* held;   // what the flash holds before, in the file's byte order
        bool succeeds;
    };
    // Verify has to compare with the file: had the examine replaced the data of the file first,
    // the verify would compare the flash with itself and the first two cases would succeed. In the
    // last two, programming examined data would write the old contents back instead of the image.
    const CASE cases[] = {
        {PGM_OP_VERIFY | PGM_OP_EXAMINE, &blank, false},
        {PGM_OP_VERIFY | PGM_OP_EXAMINE, &other, false},
        {PGM_OP_VERIFY | PGM_OP_EXAMINE, &image, true},
        {PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_EXAMINE, &blank, true},
        {PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_EXAMINE, &other, true},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "ops 0x" << std::hex << c.child_ops << (c.held == &blank ? " blank" : ""));
        install_sdm("ts1s40", {{"qspi0_size", std::to_string(FLASH_BYTES)}});
        sdm().qspi[0]->load(0, bit_reversed(*c.held));
        PGM_CHAIN_ELEMENT& e = element("ts1s40", pof("ts1s40", {{0, "ksc1", image}}), 0, c.child_ops);
        EXPECT_EQ(engage(PGM_MODE_JTAG), c.succeeds) << m_recorder.errors();
        // The failing cases ask for no program, so their flash must be as it was. In the
        // succeeding ones it ends up with the image, which the third case already held.
        EXPECT_EQ(sdm().qspi[0]->bytes(), bit_reversed(c.succeeds ? image : *c.held));
        if (!c.succeeds)
            continue;
        // The examine read the flash as the run found it.
        ASSERT_TRUE(e.holds_examined_data());
        // Expected is the content from before the run even when the image was programmed, so the
        // examine must read the flash ahead of the erase and the write.
        EXPECT_EQ(pgmtest_as_vector(e.get_bitfield()->sec_blocks()[0].data.bytes), *c.held);
    }
}

TEST_F(SDM_FLASH_ENGAGE_TEST, DataAStoreCannotHoldAreRefusedBeforeAnythingIsWritten)
{
    // 1048576 bytes, the end of the simulated card. The partition that starts 4096 bytes before it
    // and is 8192 long passes it by 4096.
    constexpr std::size_t CARD_BYTES = 1024 * 1024;
    using BLOCKS = std::vector<PGMTEST_PROGRAMMING_FILE::FLASH_BLOCK>;
    struct CASE
    {
        const char* what;
        const char* part;
        BLOCKS blocks;
        std::size_t config_bytes;
        unsigned ops;
        unsigned child_ops;
        unsigned message;
        std::string text;   // of 209081; empty: not looked at
    };
    const std::string data_at = "The data at device index 1 (";
    // The size in the message is the end of the block, start plus length: 0x7FF00000 + 4096 gives
    // 2146439168, and 126976 + 8192 gives 135168. In the last case the first partition ends at
    // 7096 and the second starts at 6144, so they share 952 bytes, which makes the file corrupted
    // and not too large.
    const CASE cases[] = {
        {"quad-SPI image longer than the flash", "ts1s40", BLOCKS{{0, "ksc1", pgmtest_pattern_bytes(FLASH_BYTES + 4096, 1)}},
         0, 0, OPS_PROGRAM_VERIFY, 209081,
         data_at + "135168 bytes) are larger than the device ksc1 they are made for (131072 bytes)"},
        {"quad-SPI block past the end of the flash", "ts1s40", BLOCKS{{0x7FF00000, "ksc1", pgmtest_pattern_bytes(4096, 2)}},
         0, 0, PGM_OP_VERIFY, 209081,
         data_at + "2146439168 bytes) are larger than the device ksc1 they are made for (131072 bytes)"},
        // An erase and a blank-check take the block's bytes: they must lie on the flash too.
        {"quad-SPI block past the end of the flash, erased", "ts1s40",
         BLOCKS{{FLASH_BYTES - 4096, "ksc1", pgmtest_pattern_bytes(8192, 2)}}, 0, 0, PGM_OP_ERASE, 209081,
         data_at + "135168 bytes) are larger than the device ksc1 they are made for (131072 bytes)"},
        {"quad-SPI block past the end of the flash, blank-checked", "ts1s40",
         BLOCKS{{FLASH_BYTES - 4096, "ksc1", pgmtest_pattern_bytes(8192, 2)}}, 0, 0, PGM_OP_BLANK_CHECK, 209081,
         data_at + "135168 bytes) are larger than the device ksc1 they are made for (131072 bytes)"},
        {"internal flash image longer than the flash", "ts1e02", {}, 100000, PGM_OP_PROGRAM, 0, 209081, ""},
        {"SD/MMC partition past the end of the card", "ts1s40",
         BLOCKS{{0x1000, "sdmmc", pgmtest_pattern_bytes(3000, 3)}, {CARD_BYTES - 4096, "sdmmc", pgmtest_pattern_bytes(8192, 4)}},
         0, 0, OPS_PROGRAM_VERIFY, 209081, ""},
        {"SD/MMC partitions on the same bytes", "ts1s40",
         BLOCKS{{0x1000, "sdmmc", pgmtest_pattern_bytes(3000, 5)}, {0x1800, "sdmmc", pgmtest_pattern_bytes(3000, 6)}},
         0, 0, PGM_OP_PROGRAM, CORRUPTED_FILE, ""},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The flash on chip select 0 is given to ts1e02 as well, since the checks after the run
        // look at it in every case.
        install_sdm(c.part, {{"qspi0_size", std::to_string(FLASH_BYTES)}});
        // With config_bytes 0 the pattern is empty and the file carries flash blocks only; the
        // internal flash case is the reverse, with 100000 bytes of configuration and no blocks.
        const std::string file = pof(c.part, c.blocks, pgmtest_pattern_bytes(c.config_bytes, 7));
        element(c.part, file, c.ops, c.child_ops);
        EXPECT_FALSE(engage(PGM_MODE_JTAG));
        EXPECT_EQ(count(c.message), 1u) << m_recorder.errors();
        if (!c.text.empty())
        {
            EXPECT_EQ(text_of(209081), c.text);
        }
        const std::vector<std::uint8_t>& flash = sdm().qspi[0]->bytes();
        EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
        // No page at all, so in the cases with two partitions the first one, which would fit by
        // itself, was not written before the second was found wrong.
        EXPECT_EQ(sdm().sdmmc.pages(), 0u);
        EXPECT_TRUE(std::all_of(sdm().internal_flash.begin(), sdm().internal_flash.end(),
                                [](std::uint8_t b) { return b == 0xFF; }));
        // Refused before the run began: the device was not even configured.
        EXPECT_FALSE(sdm().conf_done());
    }
}
