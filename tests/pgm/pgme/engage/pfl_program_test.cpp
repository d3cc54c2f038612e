// The parallel flash loader through engage (mode 2): erase and program by each path (classic word
// and buffer, both command sets, the K27 area, the FIFO state machine), retries, size checks,
// blank-check and verify (read-back and loader CRC), examine, and the flash-name queries. Each test
// checks what the simulated flash holds afterwards.
#include "engage_fixture.h"
#include "pfl_parts.h"

#include "pgm/pgme/pgme_pfl_algorithm.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_flash_devices.h"
#include "platform/sim/models/sim_pfl_node.h"
#include "support/sim_worlds.h"

namespace
{

// One piece of an image: its bytes, the flash address of the first one, and the index of the flash
// behind the loader. Tests use the same object to build the file and to check the flash
// afterwards.
struct BLOCK
{
    uint32_t start;
    std::vector<uint8_t> data;
    unsigned flash = 0;
};

// The progress callback of the stop test captures nothing and reaches the programmer through this
// pointer. It is null outside that test.
PGME_PROGRAMMER* g_pfl_stopping = nullptr;

// Runs the loader through engage() on a whole simulated chain. A test calls world() for the
// devices, then element() once per device in chain order, optionally load() to fill a flash
// beforehand, then engage(), and finally compares the model's contents with expect_holds(). The
// operation masks used here are 0x1 for erase and program, 0x2 for verify, 0x4 for blank-check and
// 0x8 for examine.
class PflProgramTest : public ENGAGE_TEST
{
protected:
    void SetUp() override
    {
        ENGAGE_TEST::SetUp();
        PGME_PFL_ALGORITHM::reset_process_state();
    }

    // A fresh world, programmer and chain for the next case of a table.
    void restart()
    {
        // References obtained from node() or fpga() belong to the old world and must be fetched
        // again after this. Settings for a case also have to be made after it, because SetUp()
        // runs again.
        TearDown();
        SetUp();
        // The chain holds raw pointers into m_elements, so it is emptied first.
        m_chain.clear();
        m_elements.clear();
    }

    // Configured FPGAs ar5c10, one per node description, each with a loader node on its hub.
    void world(const std::vector<std::map<std::string, std::string>>& nodes, unsigned version)
    {
        // The number of node descriptions decides the length of the chain, and description i ends
        // up on device i.
        std::vector<std::string> parts(nodes.size(), "ar5c10");
        install(parts);
        for (std::size_t i = 0; i < nodes.size(); ++i)
        {
            sim_configure_fpga(fpga(i));
            SIM_HUB_NODE_DESCRIPTION node;
            node.kind = "pfl";
            node.type = 5;
            node.version = version;
            node.options = nodes[i];
            fpga(i).debug_hub()->add_node(sim_create_hub_node(node));
        }
    }
    SIM_PFL_NODE& node(std::size_t device = 0)
    {
        // The cast is unchecked. It relies on world() having added the loader as the first node on
        // the hub of that device.
        return static_cast<SIM_PFL_NODE&>(fpga(device).debug_hub()->node(0));
    }

    // The element of one device whose flash blocks hold these data, each asking for `ops`.
    void element(const std::vector<BLOCK>& blocks, unsigned ops, const std::string& density = "FLASH_128MBIT")
    {
        auto made = std::make_unique<PGM_CHAIN_ELEMENT>(ZOZ_EZIICE_INDEX::lookup_device(std::string("ar5c10")));
        // The position is the number of elements made so far, so the order of the calls is the
        // order of the devices.
        made->set_position(unsigned(m_chain.size()));
        auto* bitfield = new PGMIO_BITFIELD("flash image");
        for (const BLOCK& block : blocks)
        {
            PGM_CHILD child;
            child.sec_device = ZOZ_EZIICE_INDEX::lookup_device(density);
            child.operation_mask = ops;
            child.start_address = block.start;
            // Widened before the multiplication so that the bit count is computed in 64 bits. The
            // section block below takes the same number, and the malformed-image test breaks
            // exactly this value.
            child.bitstream_bits = uint64_t(block.data.size()) * 8;
            child.flash_index = block.flash;
            made->children().push_back(child);
            // A child and a section block are added together in each round, so index i means the
            // same piece in both lists.
            PGMIO_SEC_BLOCK sec;
            sec.device_name = density;
            sec.start_address = block.start;
            sec.data.bytes.assign(block.data.begin(), block.data.end());
            sec.data.n_bits = child.bitstream_bits;
            bitfield->sec_blocks().push_back(sec);
        }
        made->set_bitfield(bitfield);
        m_chain.push_back(made.get());
        m_elements.push_back(std::move(made));
    }

    // Whether the flash holds the block's bytes, and erased bytes from `blank_from` to `blank_to`.
    void expect_holds(SIM_CFI_FLASH& flash, const BLOCK& block, uint64_t blank_from, uint64_t blank_to)
    {
        // Reports the first wrong byte and returns, since a failed run could otherwise produce a
        // failure for each of many thousand bytes. The blank range is looked at only when the data
        // are right, and blank_to itself is not included.
        for (std::size_t i = 0; i < block.data.size(); ++i)
            if (flash.byte(block.start + i) != block.data[i])
            {
                ADD_FAILURE() << "byte 0x" << std::hex << block.start + i;
                return;
            }
        for (uint64_t a = blank_from; a < blank_to; ++a)
            if (flash.byte(a) != 0xFF)
            {
                ADD_FAILURE() << "not erased at 0x" << std::hex << a;
                return;
            }
    }
    void load(SIM_CFI_FLASH& flash, const BLOCK& block)
    {
        // Writes the model directly, without an erase or a programming command, so a verify or
        // examine run starts from known contents.
        for (std::size_t i = 0; i < block.data.size(); ++i)
            flash.set_byte(block.start + i, block.data[i]);
    }
    std::string text_with(unsigned id) const
    {
        // Gives the first text posted under the id, or an empty string if there was none. When one
        // id is posted with several texts, a test has to search m_posted itself.
        for (const MSG_RECORD& record : m_posted)
            if (record.id == id)
                return record.text;
        return "";
    }
};

// An image that ends inside a block and inside a buffer.
BLOCK pfl_image(uint32_t start = 0, std::size_t size = 0x30122, unsigned seed = 3)
{
    // With the default size and blocks of 0x20000 bytes, the image fills one block and reaches
    // 0x10122 bytes into the next. Images of 0x180 bytes or fewer keep the plain pattern, without
    // the gap of 0xFF made below.
    BLOCK block{start, pgmtest_pattern_bytes(size, seed)};
    // Bytes of 0xFF inside the image are skipped by the trim but must still read back.
    if (size > 0x180)
        std::fill(block.data.begin() + 0x100, block.data.begin() + 0x180, 0xFF);
    return block;
}

// The label is more than a trace text: a name that starts with "fifo" tells the test to expect use
// of the state machine. A setting is turned on by "1" and off by another value.
struct PATH_CASE
{
    const char* what;
    unsigned part;
    unsigned version;
    std::map<std::string, std::string> settings;
    const char* density;
};

TEST_F(PflProgramTest, EngageErasesAndProgramsByEachPath)
{
    const PATH_CASE cases[] = {
        {"vokra buffered", VK16_128, 3, {}, "FLASH_128MBIT"},
        {"vokra word", VK16_128, 3, {{"PGM_FLASH_USE_WORD_PGM_MODE", "1"}}, "FLASH_128MBIT"},
        {"amd buffered", AMD16_128, 3, {}, "FLASH_128MBIT"},
        {"amd word", AMD16_128, 3, {{"PGM_FLASH_USE_WORD_PGM_MODE", "1"}}, "FLASH_128MBIT"},
        {"x8", VK8_16, 3, {}, "FLASH_16MBIT"},
        {"k27 area", K27_512, 6, {}, "FLASH_512MBIT"},
        {"fifo 5 amd", AMD16_128, 5, {}, "FLASH_128MBIT"},
        {"fifo 7 vokra", VK16_128, 7, {}, "FLASH_128MBIT"},
        {"fifo 8 word", AMD16_128, 8, {{"PGM_FLASH_USE_WORD_PGM_MODE", "1"}}, "FLASH_128MBIT"},
        {"fifo k27", K27_512, 8, {{"PGME_PFL_K27_AREA_PROGRAMMING", "0"}}, "FLASH_512MBIT"},
    };
    for (const PATH_CASE& c : cases)
    {
        SCOPED_TRACE(c.what);
        restart();
        for (const auto& [key, value] : c.settings)
            cfg_set_on(key, value == "1");
        world({pfl_part(c.part)}, c.version);
        // Loaders before version 8 run their state machine only behind a cable of 10 MHz or less.
        if (c.version < 8)
            m_world->cable(0).set_parameter("JtagClock", 6000000);
        // Old contents that the erase must clear.
        node().flash(0).set_byte(0x30200, 0x12);
        const BLOCK block = pfl_image();
        element({block}, 0x1, c.density);
        EXPECT_TRUE(engage(PGM_MODE_JTAG));
        // The blank range runs from 0x30122 to 0x30522 and so includes 0x30200, where the old byte
        // was put. That address is in a block the image uses but beyond its end, so programming
        // alone would leave the 0x12 there.
        expect_holds(node().flash(0), block, block.data.size(), block.data.size() + 0x400);
        EXPECT_TRUE(node().flash(0).in_read_array_mode());
        const bool fifo = std::string(c.what).rfind("fifo", 0) == 0;
        // The sum covers both word and buffer programming through the FIFO. The classic rows must
        // leave both counters at zero, which proves that the intended path was taken and not just
        // that the data arrived.
        EXPECT_EQ(fifo, node().fifo_words() + node().fifo_buffers() > 0);
    }
}

TEST_F(PflProgramTest, ImagePartStartingInsideABlockIsProgrammedFromThere)
{
    world({pfl_part(VK16_128)}, 3);
    const BLOCK block = pfl_image(0x20100, 0x1000);
    element({block}, 0x1);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    // The image starts 0x100 bytes into the block at 0x20000. The bytes below the start must read
    // as erased, so the data were neither moved to the block boundary nor padded with something
    // else.
    expect_holds(node().flash(0), block, 0x20000, 0x20100);
    // Other texts may be posted under the same id, and text_with() would return the first of them.
    // The lambda therefore looks for the one that mentions alignment.
    EXPECT_EQ("Programming status: block at address 0x00020100 is not aligned on flash block boundary",
              text_with(209005).empty() ? "" : [&] {
                  for (const MSG_RECORD& r : m_posted)
                      if (r.id == 209005 && r.text.find("not aligned") != std::string::npos)
                          return r.text;
                  return std::string();
              }());
}

TEST_F(PflProgramTest, ProgramStatusErrorsAreRetriedWithLongerPulses)
{
    world({pfl_part(VK16_128)}, 3);
    const BLOCK block = pfl_image(0, 0x800);
    element({block}, 0x1);
    // A single failed program operation has to be absorbed by a retry, with the data complete at
    // the end.
    node().flash(0).fail_programs(1);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    expect_holds(node().flash(0), block, 0x800, 0x900);

    // Far more failures than the retries can use up, so the same chain now has to fail with the
    // message for the device.
    node().flash(0).fail_programs(1000);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ("Program failure on device number 1", text_with(209048));
}

TEST_F(PflProgramTest, BlockEraseFailingTwiceFailsTheRun)
{
    world({pfl_part(AMD16_128)}, 3);
    element({pfl_image(0, 0x800)}, 0x1);
    // Two failures use up the attempts for the block. The device number in the text counts from
    // one, so position 0 is device 1.
    node().flash(0).fail_erases(2);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ("Erase failure on device number 1", text_with(209048));
}

TEST_F(PflProgramTest, FifoReprogramsAfterOverflowAndGivesUpAfterTheRetryLimit)
{
    // Each buffer keeps the flash busy for a while: without a wait the FIFO overflows, the block is
    // erased and written again with the typical delay.
    world({{{"part", std::to_string(VK16_128)}, {"fifo_clocks", "20000"}}}, 8);
    const BLOCK block = pfl_image(0, 0x400);
    element({block}, 0x1);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    expect_holds(node().flash(0), block, 0x400, 0x500);
    // One erase belongs to the erase stage and at least one more precedes the rewriting. The exact
    // number is left open, as it depends on how often the FIFO overflows.
    EXPECT_GE(node().flash(0).erases(), 2u);

    // A program error (DONE with ERROR) is reprogrammed too.
    restart();
    world({pfl_part(VK16_128)}, 8);
    element({block}, 0x1);
    node().flash(0).fail_programs(1);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    expect_holds(node().flash(0), block, 0x400, 0x500);
    // Here the count is exact: the erase stage and one erase before the single rewrite. The image
    // of 0x400 bytes lies in one block, so one pass costs one erase.
    EXPECT_EQ(2u, node().flash(0).erases());

    restart();
    // The flash stays busy so long for each buffer that the added delay cannot help, and the retry
    // limit has to end the run.
    world({{{"part", std::to_string(VK16_128)}, {"fifo_clocks", "100000000"}}}, 8);
    element({pfl_image(0, 0x400)}, 0x1);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    // The erase stage, then PGM_PFL_FIFOSM_N_RETRY (2) erases before the second and third writing.
    EXPECT_EQ(1u + 2u, node().flash(0).erases());
}

// The node options set what the simulated loader and flash can hold, and the density is the class
// claimed by the file. The text must be the first one posted under the message id.
struct SIZE_CASE
{
    const char* what;
    std::map<std::string, std::string> node;
    const char* density;
    unsigned message;
    const char* text;
};

TEST_F(PflProgramTest, SizeChecksOfImageLoaderAndFlash)
{
    // The part is 16 bits wide, so the reach of the loader follows from address_bits: 22 bits give
    // 2^22 words, or 64 Mbit, 21 bits give 32 Mbit and 24 bits give 256 Mbit. In the second row
    // the loader therefore reaches far enough and the 128 Mbit flash itself is the limit.
    const SIZE_CASE cases[] = {
        {"image for a larger flash than the loader reaches", {{"part", "0"}, {"address_bits", "22"}}, "FLASH_128MBIT",
         209069, "The attached Programmer Object File, CFI_128Mb, is larger than the size selected in the PFL IP, CFI_64Mb"},
        {"image for a larger flash", {{"part", "0"}, {"address_bits", "24"}}, "FLASH_256MBIT", 209068,
         "The attached Programmer Object File, CFI_256Mb, is larger than the CFI Flash device, CFI_128Mb"},
        {"flash larger than the loader reaches", {{"part", "0"}, {"address_bits", "21"}}, "FLASH_32MBIT", 209070,
         "The attached CFI Flash device, CFI_128Mb, is larger than the size selected in the PFL IP, CFI_32Mb -- 2. The "
         "higher-order address lines are assumed to be driven low during PFL IP operation."},
        {"image for a smaller flash", {{"part", "0"}}, "FLASH_64MBIT", 209078,
         "The Programmer Object File assigned to device 1 (CFI_128Mb) is for a smaller capacity device (CFI_64Mb)."},
    };
    for (const SIZE_CASE& c : cases)
    {
        SCOPED_TRACE(c.what);
        restart();
        world({c.node}, 3);
        element({pfl_image(0, 0x400)}, 0x1, c.density);
        // The result is deliberately left unchecked; these cases settle which message appears and
        // not whether the run goes on.
        engage(PGM_MODE_JTAG);
        EXPECT_EQ(c.text, text_with(c.message));
    }
}

TEST_F(PflProgramTest, MalformedImageFailsTheStage)
{
    world({pfl_part(VK16_128)}, 3);
    element({pfl_image(0, 0x400)}, 0x1);
    // 8189 bits are 1023 bytes and 5 bits. Only the child is changed, so its count also no longer
    // agrees with that of the section block.
    m_chain[0]->children()[0].bitstream_bits = 0x400 * 8 - 3;   // not whole bytes
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(1u, count(209048));
}

TEST_F(PflProgramTest, TwoFlashesBehindOneLoader)
{
    // Part 0 uses command set 1 and part 1 uses command set 2, so the loader serves two kinds of
    // flash in one run.
    world({{{"part0", "0"}, {"part1", "1"}, {"flashes", "2"}}}, 6);
    const BLOCK first = pfl_image(0, 0x1000, 1);
    BLOCK second = pfl_image(0, 0x800, 2);
    // Both images start at address 0, so the flash index is the only thing that keeps them apart.
    second.flash = 1;
    element({first, second}, 0x3);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    expect_holds(node().flash(0), first, 0x1000, 0x1100);
    expect_holds(node().flash(1), second, 0x800, 0x900);
}

TEST_F(PflProgramTest, SecondOfThreeDevicesFailsAndTheThirdIsNotTouched)
{
    // The devices are handled in chain order. The first must be complete, the unknown flash of the
    // second fails the run, and the third must show neither data nor an erase.
    world({pfl_part(VK16_128), pfl_part(VK16_UNKNOWN), pfl_part(VK16_128)}, 3);
    const BLOCK block = pfl_image(0, 0x400);
    element({block}, 0x1);
    element({block}, 0x1);
    element({block}, 0x1);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    expect_holds(node(0).flash(0), block, 0x400, 0x401);
    EXPECT_EQ(0xFF, node(2).flash(0).byte(0));
    EXPECT_EQ(0u, node(2).flash(0).erases());
}

TEST_F(PflProgramTest, StopRequestEndsTheRun)
{
    world({pfl_part(VK16_128)}, 3);
    // The image covers two blocks of 0x20000 bytes, which leaves work to be done after the first
    // progress report.
    element({pfl_image(0, 0x40000)}, 0x1);
    g_pfl_stopping = m_programmer.get();
    m_programmer->set_progress_func([](unsigned percent) {
        // Waiting for a percentage above zero makes the stop arrive during the work and not before
        // it has begun.
        if (percent > 0 && g_pfl_stopping)
            g_pfl_stopping->set_user_stop(true);
    });
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(1u, count(209028));
    // Reset so that the pointer does not outlive the programmer of this test.
    g_pfl_stopping = nullptr;
}

// ---- Blank-check, verify and examine ----------------------------------------------------------------

TEST_F(PflProgramTest, VerifyByReadBackAndByLoaderCrc)
{
    for (const bool crc : {false, true})
    {
        SCOPED_TRACE(crc ? "crc" : "read-back");
        restart();
        // User setting 83 chooses the CRC method here and in the blank-check test. It is made
        // after restart() and before the run that reads it.
        if (crc)
            cfg_set_user_ini_int_value(83, 1);
        world({pfl_part(VK16_128)}, 6);
        const BLOCK block = pfl_image(0, 0x5123);
        element({block}, 0x2);
        load(node().flash(0), block);
        EXPECT_TRUE(engage(PGM_MODE_JTAG));
        EXPECT_EQ(0u, count(209048));
        EXPECT_EQ(crc ? "Performing CRC verification on device(s)" : "Performing verification on device(s)",
                  text_with(209021));

        // The complement differs from the expected byte in any case, whatever the pattern holds
        // there. The chain is unchanged, so the second run repeats the verify on the damaged
        // flash.
        node().flash(0).set_byte(0x4123, uint8_t(~block.data[0x4123]));
        EXPECT_FALSE(engage(PGM_MODE_JTAG));
        // Read-back can name the wrong byte. The CRC covers pieces of 0x800 bytes, so it can name
        // only the piece: 0x4123 lies in the one from 0x4000 up to, but not including, 0x4800.
        EXPECT_EQ(crc ? "Verify (Block 0x00004000-0x00004800) failure on device number 1"
                      : "Verify (address 0x00004123)  failure on device number 1",
                  text_with(209048));
    }
}

TEST_F(PflProgramTest, CrcByUserSetting97OnlyOnCapableLoaders)
{
    cfg_set_user_ini_int_value(97, 0x100);
    world({pfl_part(VK16_128)}, 6);
    const BLOCK block = pfl_image(0, 0x2000);
    element({block}, 0x2);
    load(node().flash(0), block);
    node().flash(0).set_byte(0x1900, uint8_t(~block.data[0x1900]));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    // 0x1900 divided by 0x800 is 3 and a remainder, so the piece starts at 3 * 0x800 = 0x1800. The
    // wording with a block range also proves that the CRC method was used.
    EXPECT_EQ("Verify (Block 0x00001800-0x00002000) failure on device number 1", text_with(209048));

    // A loader before version 6 verifies by read-back whatever the settings say.
    restart();
    cfg_set_user_ini_int_value(97, 0x100);
    world({pfl_part(VK16_128)}, 5);
    element({block}, 0x2);
    load(node().flash(0), block);
    node().flash(0).set_byte(0x1900, uint8_t(~block.data[0x1900]));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ("Verify (address 0x00001900)  failure on device number 1", text_with(209048));
}

TEST_F(PflProgramTest, BlankCheckByBothMethods)
{
    for (const bool crc : {false, true})
    {
        SCOPED_TRACE(crc ? "crc" : "read-back");
        restart();
        if (crc)
            cfg_set_user_ini_int_value(83, 1);
        world({pfl_part(VK16_128)}, 6);
        // The image is never loaded into the flash. For a blank-check it gives just the range to
        // examine, so the first run passes although the file's bytes are not 0xFF.
        element({pfl_image(0, 0x3000)}, 0x4);
        EXPECT_TRUE(engage(PGM_MODE_JTAG));
        // One cleared bit in the last 0x800 bytes of the range, so a check that ended early would
        // not see it.
        node().flash(0).set_byte(0x2801, 0x7F);
        EXPECT_FALSE(engage(PGM_MODE_JTAG));
        EXPECT_EQ(crc ? "Blank-Check (Block 0x00002800-0x00003000) failure on device number 1"
                      : "Blank-Check (address 0x00002801)  failure on device number 1",
                  text_with(209048));
    }
}

TEST_F(PflProgramTest, ProgramThenVerifyTwoFlashesOfDifferentSizes)
{
    // Both flashes are the same part; it is the images that differ in length. 0x1234 is not a
    // multiple of 0x800, so the second one ends with a short piece of 0x234 bytes.
    world({{{"part0", "0"}, {"part1", "0"}, {"flashes", "2"}}}, 6);
    const BLOCK first = pfl_image(0, 0x6000, 1);
    BLOCK second = pfl_image(0, 0x1234, 2);
    second.flash = 1;
    element({first, second}, 0x3);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(0u, count(209048));
}

TEST_F(PflProgramTest, DualDieFlashVerifiedAcrossTheDieBoundary)
{
    world({pfl_part(7)}, 6);
    // 256 Mbit per die: the image runs from the lower die into the upper one.
    const uint32_t die = 0x2000000;
    // The image puts 0x2000 bytes on each side of the boundary, from 0x1FFE000 up to 0x2002000, so
    // commands have to go to both dies within one block of the file.
    const BLOCK block = pfl_image(die - 0x2000, 0x4000);
    element({block}, 0x3, "FLASH_512MBIT");
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    expect_holds(node().flash(0), block, die + 0x2000, die + 0x2100);
    EXPECT_EQ(0u, count(209048));
}

TEST_F(PflProgramTest, ExamineHandsTheFlashToTheElement)
{
    world({pfl_part(VK16_128)}, 6);
    const BLOCK block = pfl_image(0x10000, 0x2345);
    element({block}, 0x8);
    load(node().flash(0), block);
    // Data outside the file's block, in the chunks before and after it, are examined too.
    load(node().flash(0), pfl_image(0xC000, 0x4000, 4));
    // The flash now has data at 0xC000 to 0xFFFF, 0x10000 to 0x12344 and 0x14000 to 0x16FFF. The
    // stretch between the last two stays erased and must come back as 0xFF.
    load(node().flash(0), pfl_image(0x14000, 0x3000, 5));
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    PGM_CHAIN_ELEMENT* e = m_chain[0];
    EXPECT_TRUE(e->holds_examined_data());
    const uint8_t* data = e->get_bitfield()->get_sec_base_address(0);
    ASSERT_NE(nullptr, data);
    // The examined section is the whole flash of 16 MB and not the 0x2345 bytes of the file. Its
    // start address moves from 0x10000 to 0 accordingly, so an index into the data equals a flash
    // address.
    EXPECT_EQ(uint64_t(16) << 20, e->get_bitfield()->get_sec_bit_count(0) / 8);
    EXPECT_EQ(0u, e->get_child_start_addr(0));
    // Every byte at its own address: the erased flash as it is, the data inside and outside the block.
    for (uint32_t a = 0; a < 0x20000; ++a)
        ASSERT_EQ(node().flash(0).byte(a), data[a]) << std::hex << a;
    EXPECT_TRUE(e->children()[0].cfi);
}

// ---- Name queries ----------------------------------------------------------------------------------

TEST_F(PflProgramTest, FlashNameQueries)
{
    world({pfl_part(VK16_128)}, 6);
    element({pfl_image(0, 0x100)}, 0x1);
    // The queries are made without engage(), straight after the chain is built, and identify the
    // flash themselves.
    EXPECT_EQ(1u, m_programmer->get_n_cfi_flash(m_chain, 0));
    EXPECT_EQ("CFI_128Mb", m_programmer->get_cfi_name(m_chain, 0));

    restart();
    world({{{"part", std::to_string(VK16_256)}, {"pair", "1"}}}, 6);
    element({pfl_image(0, 0x100)}, 0x1);
    // A pair of x16 chips is named as two of the single density, unlike the 512 Mbit class it
    // forms together.
    EXPECT_EQ("2*CFI_256Mb", m_programmer->get_cfi_name(m_chain, 0));

    restart();
    world({{{"part0", "0"}, {"part1", "6"}, {"flashes", "2"}}}, 6);
    element({pfl_image(0, 0x100)}, 0x1);
    EXPECT_EQ(2u, m_programmer->get_n_cfi_flash(m_chain, 0));
    std::vector<std::string> names;
    m_programmer->get_cfi_name_list(&names, m_chain, 0, 2);
    // The outer parentheses are needed because the macro would otherwise split its arguments at
    // the comma inside the braces.
    EXPECT_EQ((std::vector<std::string>{"CFI_128Mb", "CFI_256Mb"}), names);
    names.clear();
    // Asking for three names where the loader has two flashes must give no names at all, not the
    // two that exist. The list is cleared before so that the earlier result cannot hide this.
    m_programmer->get_cfi_name_list(&names, m_chain, 0, 3);
    EXPECT_TRUE(names.empty());
}

TEST_F(PflProgramTest, NameQueriesAtASecondPositionLeaveNoChildAskingForWork)
{
    // Two loaders with different flashes: each query answers for the position it is asked about,
    // and the element it looked at keeps no child marked for the caller's next run.
    world({{{"part", std::to_string(VK16_256)}, {"pair", "1"}}, {{"part0", "0"}, {"part1", "6"}, {"flashes", "2"}}}, 6);
    element({pfl_image(0, 0x100)}, 0x1);
    element({pfl_image(0, 0x100)}, 0x1);
    const auto masks_of = [&](std::size_t position) {
        std::vector<unsigned> masks;
        for (unsigned c = 0; c < m_chain[position]->children().size(); ++c)
            masks.push_back(m_chain[position]->get_child_operation_mask(c));
        return masks;
    };
    const auto expect_queried = [&](std::size_t position) {
        SCOPED_TRACE(position);
        const std::vector<unsigned> masks = masks_of(position);
        // Checked first because an element without children would give two empty lists, and the
        // comparison below would pass without having tested anything.
        EXPECT_FALSE(masks.empty());
        EXPECT_EQ(std::vector<unsigned>(masks.size(), 0u), masks);
    };

    // The second position is asked before the first, so an answer taken from position 0 by mistake
    // would show as 1 instead of 2.
    EXPECT_EQ(2u, m_programmer->get_n_cfi_flash(m_chain, 1));
    std::vector<std::string> names;
    m_programmer->get_cfi_name_list(&names, m_chain, 1, 2);
    EXPECT_EQ((std::vector<std::string>{"CFI_128Mb", "CFI_256Mb"}), names);
    expect_queried(1);
    EXPECT_EQ(std::vector<unsigned>{0x1u}, masks_of(0)) << "the other position is not touched";

    EXPECT_EQ(1u, m_programmer->get_n_cfi_flash(m_chain, 0));
    EXPECT_EQ("2*CFI_256Mb", m_programmer->get_cfi_name(m_chain, 0));
    expect_queried(0);
    // Identifying the flashes must not alter them: neither loader's first flash has seen a program
    // or erase operation.
    EXPECT_EQ(0u, node(0).flash(0).programs() + node(1).flash(0).programs());
    EXPECT_EQ(0u, node(0).flash(0).erases() + node(1).flash(0).erases());
}

} // namespace

namespace
{
TEST_F(PflProgramTest, WaitingTextNamesTheWaitingDevice)
{
    // Only the second loader delays its grant. As text_with() returns the first text under the id,
    // the check also fails if device 1 had posted a waiting text before.
    world({pfl_part(VK16_128), {{"part", "0"}, {"grant", "3"}}}, 6);
    element({pfl_image(0, 0x100)}, 0x1);
    element({pfl_image(0, 0x100)}, 0x1);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ("Device 2 silicon ID is not ready - waiting for pfl_flash_access_granted to be asserted",
              text_with(209018));
}
} // namespace

namespace
{
TEST_F(PflProgramTest, K27FlashVerifiesByReadBackWhateverTheSettings)
{
    // Both user settings that select the CRC method in the tests above are made, and version 8 is
    // beyond the version 6 that those tests run it on. The part is therefore what decides here.
    cfg_set_user_ini_int_value(83, 1);
    cfg_set_user_ini_int_value(97, 0x100);
    world({pfl_part(K27_512)}, 8);
    const BLOCK block = pfl_image(0, 0x3000);
    element({block}, 0x2, "FLASH_512MBIT");
    load(node().flash(0), block);
    node().flash(0).set_byte(0x2345, uint8_t(~block.data[0x2345]));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    // The single address in the text shows the read-back method, since the CRC method would have
    // named a range of 0x800 bytes.
    EXPECT_EQ("Verify (address 0x00002345)  failure on device number 1", text_with(209048));
}
} // namespace
