// The NAND loader through engage (mode 2): erase, program, verify, blank-check and examine over the
// simulated NAND flash, with factory-bad blocks, blocks that fail their erase or program, the
// bad-block table in the reserved area and the software ECC of small-page parts. Each test reads
// the flash back the way the table says (bad blocks to their replacements) and compares with the
// image.
#include "engage_fixture.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_npfl_algorithm.h"
#include "platform/proglib/proglib_bitfield.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/sim/models/sim_npfl_node.h"
#include "support/sim_worlds.h"

#include <algorithm>
#include <map>

namespace
{
constexpr unsigned OP_PROGRAM = 0x01, OP_VERIFY = 0x02, OP_BLANK_CHECK = 0x04, OP_EXAMINE = 0x08, OP_ERASE = 0x80;

// VN128S08: 16 KB blocks of 32 pages of 512 bytes (spare 16, marker column 6). rba=8 puts the
// reserved area at 1 MB: blocks 64 to 87.
constexpr uint32_t SMALL_BLOCK = 16384, SMALL_PAGE = 512;
constexpr uint32_t RBA_FIRST = 64, RBA_LAST = 87;

struct TABLE
{
    bool found = false;
    uint32_t block = 0;
    uint8_t flag = 0;
    std::map<uint32_t, uint32_t> entries; // bad -> replacement
};

PGME_PROGRAMMER* g_npfl_stopping = nullptr;
bool g_erase_done = false;

class NpflProgramTest : public ENGAGE_TEST
{
protected:
    void TearDown() override
    {
        cfg_set_user_ini_int_value(85, 0);
        cfg_set_on("PGME_NPFL_FULL_CHIP_ERASE", false);
        cfg_set_on("PGME_NPFL_DISABLE_VERIFY_WITH_HEADER", true);
        ENGAGE_TEST::TearDown();
    }
    void restart()
    {
        TearDown();
        SetUp();
        m_chain.clear();
        m_elements.clear();
    }

    // Configured FPGAs ar5c10, each with a NAND loader node of the part on its hub.
    void world(const std::string& part = "VN128S08", const std::string& rba = "8", std::size_t devices = 1)
    {
        install(std::vector<std::string>(devices, "ar5c10"));
        for (std::size_t i = 0; i < devices; ++i) {
            sim_configure_fpga(fpga(i));
            SIM_HUB_NODE_DESCRIPTION node;
            node.kind = "npfl";
            node.type = 12;
            node.manufacturer = 110;
            node.version = 1;
            node.options = {{"part", part}, {"rba", rba}};
            fpga(i).debug_hub()->add_node(sim_create_hub_node(node));
        }
    }
    SIM_NAND_FLASH& flash(std::size_t device = 0)
    {
        return static_cast<SIM_NPFL_NODE&>(fpga(device).debug_hub()->node(0)).flash();
    }
    SIM_NPFL_NODE& node(std::size_t device = 0) { return static_cast<SIM_NPFL_NODE&>(fpga(device).debug_hub()->node(0)); }

    // An element whose NAND child holds the data from `start`, asking for `ops`.
    PGM_CHAIN_ELEMENT& element(const std::vector<uint8_t>& data, unsigned ops, uint32_t start = 0,
                               const char* density = "FLASH_128MBIT")
    {
        auto made = std::make_unique<PGM_CHAIN_ELEMENT>(ZOZ_EZIICE_INDEX::lookup_device(std::string("ar5c10")));
        made->set_position(unsigned(m_chain.size()));
        made->set_loader_marks(PGM_LOADER_MARK_NPFL_2);
        PGM_CHILD child;
        child.sec_device = ZOZ_EZIICE_INDEX::lookup_device(std::string(density));
        child.operation_mask = ops;
        child.start_address = start;
        child.bitstream_bits = uint64_t(data.size()) * 8;
        child.display_name = "NAND_128Mb";
        made->children().push_back(child);
        auto* bitfield = new PGMIO_BITFIELD("nand image");
        PGMIO_SEC_BLOCK sec;
        sec.device_name = density;
        sec.start_address = start;
        sec.data.bytes.assign(data.begin(), data.end());
        sec.data.n_bits = child.bitstream_bits;
        bitfield->sec_blocks().push_back(sec);
        made->set_bitfield(bitfield);
        m_chain.push_back(made.get());
        m_elements.push_back(std::move(made));
        return *m_chain.back();
    }

    // One more child of the last element: its data from `start`, asking for `ops`.
    void add_child(const std::vector<uint8_t>& data, unsigned ops, uint32_t start)
    {
        PGM_CHAIN_ELEMENT& last = *m_chain.back();
        PGM_CHILD child = last.children().front();
        child.operation_mask = ops;
        child.start_address = start;
        child.bitstream_bits = uint64_t(data.size()) * 8;
        last.children().push_back(child);
        PGMIO_SEC_BLOCK sec = last.get_bitfield()->sec_blocks().front();
        sec.start_address = start;
        sec.data.bytes.assign(data.begin(), data.end());
        sec.data.n_bits = child.bitstream_bits;
        last.get_writable_bitfield()->sec_blocks().push_back(sec);
    }

    // The element of the next run, in place of the last one's.
    PGM_CHAIN_ELEMENT& next_element(const std::vector<uint8_t>& data, unsigned ops)
    {
        m_chain.clear();
        m_elements.clear();
        return element(data, ops);
    }

    // The table as the flash holds it: the highest reserved block whose page 0 or 16 begins A1 00
    // or A1 01; count and entries big-endian.
    TABLE table(SIM_NAND_FLASH& nand, uint32_t first = RBA_FIRST, uint32_t last = RBA_LAST)
    {
        TABLE t;
        for (int64_t b = last; b >= first && !t.found; --b)
            for (const uint32_t p : {0u, 16u}) {
                const std::vector<uint8_t>& page = nand.page(uint32_t(b), p);
                if (page[0] != 0xA1 || page[1] > 1)
                    continue;
                t.found = true;
                t.block = uint32_t(b);
                t.flag = page[1];
                const unsigned n = unsigned(page[2] << 8 | page[3]);
                for (unsigned i = 0; i < n; ++i)
                    t.entries[uint32_t(page[4 + 4 * i] << 8 | page[5 + 4 * i])] =
                        uint32_t(page[6 + 4 * i] << 8 | page[7 + 4 * i]);
                break;
            }
        return t;
    }

    // The bytes from `start` read through the table (reserved blocks hold no data and are skipped).
    std::vector<uint8_t> read_through_table(SIM_NAND_FLASH& nand, uint32_t start, std::size_t size,
                                            uint32_t first = RBA_FIRST, uint32_t last = RBA_LAST)
    {
        const TABLE t = table(nand, first, last);
        const uint32_t block_bytes = nand.page_bytes() * nand.part().pages_per_block;
        std::vector<uint8_t> bytes;
        for (uint64_t a = start; bytes.size() < size; ++a) {
            uint32_t block = uint32_t(a / block_bytes);
            if (block >= first && block <= last) {
                a += block_bytes - 1;
                continue;
            }
            if (t.entries.count(block) != 0)
                block = t.entries.at(block);
            const uint32_t in_block = uint32_t(a % block_bytes);
            bytes.push_back(nand.page(block, in_block / nand.page_bytes())[in_block % nand.page_bytes()]);
        }
        return bytes;
    }

    std::vector<std::string> status_texts() const
    {
        std::vector<std::string> texts;
        for (const MSG_RECORD& record : m_posted)
            if (record.id == JBI_MESSAGE)
                texts.push_back(record.text);
        return texts;
    }
    bool posted(const std::string& text) const
    {
        const std::vector<std::string> texts = status_texts();
        return std::find(texts.begin(), texts.end(), "Programming status: " + text) != texts.end();
    }
};

// 2.5 blocks of data with an erased stretch in the middle.
std::vector<uint8_t> npfl_image(std::size_t size = SMALL_BLOCK * 5 / 2, unsigned seed = 5)
{
    std::vector<uint8_t> data = pgmtest_pattern_bytes(size, seed);
    std::fill(data.begin() + 2 * SMALL_PAGE, data.begin() + 4 * SMALL_PAGE, 0xFF);
    return data;
}
} // namespace

TEST_F(NpflProgramTest, ProgramsAndVerifiesWithAndWithoutEcc)
{
    struct CASE
    {
        const char* part;
        const char* rba;
        bool ecc;
        std::size_t size;
        uint32_t first, last; // reserved blocks
    };
    const CASE cases[] = {
        {"VN128S08", "8", false, SMALL_BLOCK * 5 / 2, RBA_FIRST, RBA_LAST},
        {"VN128S08", "8", true, SMALL_BLOCK * 5 / 2, RBA_FIRST, RBA_LAST},
        // 128 KB blocks of 64 pages of 2 KB; the reserved area from 2 MB is blocks 16 to 36.
        {"VN01GL08", "16", true, 0x20000 + 0x1000, 16, 36},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.part) + (c.ecc ? " ecc" : ""));
        restart();
        cfg_set_user_ini_int_value(85, c.ecc ? 1 : 0);
        world(c.part, c.rba);
        // Old contents the erase must clear.
        flash().page(0, 3)[7] = 0x00;
        const std::vector<uint8_t> data = npfl_image(c.size);
        element(data, OP_PROGRAM | OP_VERIFY);
        EXPECT_TRUE(engage(PGM_MODE_JTAG));
        expect_clean_success();
        EXPECT_EQ(read_through_table(flash(), 0, data.size(), c.first, c.last), data);
        // The whole child was programmed: the table (no entries, flag set) sits in the last block.
        const TABLE t = table(flash(), c.first, c.last);
        EXPECT_TRUE(t.found);
        EXPECT_EQ(t.block, c.last);
        EXPECT_EQ(t.flag, 1);
        EXPECT_TRUE(t.entries.empty());
        EXPECT_TRUE(posted("Programming NAND flash device at device chain position 1"));
        if (c.ecc && std::string(c.part) == "VN128S08") {
            // An empty page of a touched block still carries the code of an erased page.
            const std::vector<uint8_t>& empty = flash().page(0, 2);
            const std::vector<uint8_t> spare(empty.begin() + SMALL_PAGE, empty.end());
            EXPECT_EQ(spare, (std::vector<uint8_t>{0xFF, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF}));
        } else if (std::string(c.part) == "VN128S08") {
            EXPECT_EQ(flash().page(0, 2), std::vector<uint8_t>(SMALL_PAGE + 16, 0xFF));
        }
    }
}

TEST_F(NpflProgramTest, BadAndFailingBlocksLandInReplacementsAndTheTableFollows)
{
    world();
    flash().mark_factory_bad(1, 1);
    flash().fail_erase(3);
    flash().fail_program(2);
    const std::vector<uint8_t> data = npfl_image(SMALL_BLOCK * 4 + 100);
    element(data, OP_PROGRAM | OP_VERIFY);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    TABLE t = table(flash());
    ASSERT_TRUE(t.found);
    // Erase replaced the bad and the failing-erase block, program the block that failed.
    EXPECT_EQ(t.entries, (std::map<uint32_t, uint32_t>{{1, 64}, {2, 66}, {3, 65}}));
    EXPECT_EQ(read_through_table(flash(), 0, data.size()), data);
    EXPECT_EQ(flash().erases(1), 0u);
    EXPECT_TRUE(posted("Erasing the replaced block address 64 to replace the bad block address 1"));

    // The next run reads the table again and works through the replacements only.
    const unsigned erased_2 = flash().erases(2);
    const std::vector<uint8_t> next = npfl_image(SMALL_BLOCK * 4 + 100, 9);
    next_element(next, OP_PROGRAM | OP_VERIFY);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(table(flash()).entries, t.entries);
    EXPECT_EQ(read_through_table(flash(), 0, next.size()), next);
    EXPECT_EQ(flash().erases(2), erased_2);
    EXPECT_TRUE(posted("Programming NAND flash replaced block address 66 to replace bad block address 2"));
}

TEST_F(NpflProgramTest, ReplacementThatFailsMovesTheDataOn)
{
    world();
    const std::vector<uint8_t> data = npfl_image(SMALL_BLOCK * 2);
    element(data, OP_PROGRAM | OP_VERIFY);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    // Block 1 now fails, and so does the first replacement it gets.
    flash().fail_program(1);
    flash().fail_program(64);
    next_element(data, OP_PROGRAM | OP_VERIFY);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(table(flash()).entries, (std::map<uint32_t, uint32_t>{{1, 65}}));
    EXPECT_EQ(read_through_table(flash(), 0, data.size()), data);
}

TEST_F(NpflProgramTest, TwoCollectedDevicesEachGetTheirImage)
{
    world("VN128S08", "8", 2);
    flash(1).mark_factory_bad(0, 0);
    const std::vector<uint8_t> first = npfl_image(SMALL_BLOCK + 10, 1);
    const std::vector<uint8_t> second = npfl_image(SMALL_BLOCK + 10, 2);
    element(first, OP_PROGRAM | OP_VERIFY);
    element(second, OP_PROGRAM | OP_VERIFY);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(read_through_table(flash(0), 0, first.size()), first);
    EXPECT_EQ(read_through_table(flash(1), 0, second.size()), second);
    EXPECT_EQ(table(flash(1)).entries, (std::map<uint32_t, uint32_t>{{0, 64}}));
}

TEST_F(NpflProgramTest, EccCorrectsOneFlippedBitAndGivesUpOnTwo)
{
    cfg_set_user_ini_int_value(85, 1);
    world();
    const std::vector<uint8_t> data = npfl_image(SMALL_BLOCK);
    element(data, OP_PROGRAM);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));

    flash().flip_on_read(0, 5, 130, 3);
    next_element(data, OP_VERIFY);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));

    // A second bit in the same chunk: three reads of the page, then the verify fails.
    flash().flip_on_read(0, 5, 140, 0);
    next_element(data, OP_VERIFY);
    const unsigned long before = node().words_read();
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_GE(node().words_read() - before, 6 * (SMALL_PAGE + 16));
}

TEST_F(NpflProgramTest, EccOfAChildStartingInsideAPageCoversThePageAsTheFlashHoldsIt)
{
    // Each 128-byte chunk's code sits in the spare area (chunk 0 at byte 2, then 6, 9, 12); it must be
    // the code of the chunk as the flash holds it, also before the child's first byte.
    constexpr std::size_t CODE_AT[] = {2, 6, 9, 12};
    struct CASE
    {
        const char* what;
        uint32_t start;
    };
    const CASE cases[] = {{"half a page", SMALL_PAGE / 2}, {"a column", 100}, {"a column of the second half", 300}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        cfg_set_user_ini_int_value(85, 1);
        world();
        const std::vector<uint8_t> data = pgmtest_pattern_bytes(3 * SMALL_PAGE, 9);
        element(data, OP_PROGRAM | OP_VERIFY, c.start);
        EXPECT_TRUE(engage(PGM_MODE_JTAG));
        expect_clean_success();
        EXPECT_EQ(read_through_table(flash(), c.start, data.size()), data);
        for (uint32_t page = 0; page < 4; ++page) {
            const std::vector<uint8_t>& held = flash().page(0, page);
            for (std::size_t chunk = 0; chunk < 4; ++chunk) {
                const auto bytes = std::span<const uint8_t>(held).subspan(chunk * 128).first<128>();
                const npfl::ECC_TRIPLE code = npfl::compute_ecc(bytes);
                const std::vector<uint8_t> stored(held.begin() + SMALL_PAGE + CODE_AT[chunk],
                                                  held.begin() + SMALL_PAGE + CODE_AT[chunk] + 3);
                EXPECT_EQ(std::vector<uint8_t>(code.begin(), code.end()), stored) << "page " << page << " chunk " << chunk;
            }
        }
        m_chain.clear();
        m_elements.clear();
        element(data, OP_VERIFY, c.start);
        EXPECT_TRUE(engage(PGM_MODE_JTAG)) << "a later verify reads every page through its code";
    }
}

TEST_F(NpflProgramTest, ChildrenSharingABlockAreErasedOnceAndEachPageIsWrittenOnce)
{
    // Two short children in page 0 (the second in its second half) and one in page 16 of block 0,
    // whose erase fails: the block is replaced once and the replacement receives all three, each page
    // in one program with the codes of its whole data.
    constexpr std::size_t CODE_AT[] = {2, 6, 9, 12};
    cfg_set_user_ini_int_value(85, 1);
    world();
    flash().fail_erase(0);
    const std::vector<uint8_t> a = pgmtest_pattern_bytes(100, 1), b = pgmtest_pattern_bytes(100, 2),
                               c = pgmtest_pattern_bytes(100, 3);
    element(a, OP_PROGRAM | OP_VERIFY, 0x10);
    add_child(b, OP_PROGRAM | OP_VERIFY, 0x100);
    add_child(c, OP_PROGRAM | OP_VERIFY, SMALL_BLOCK / 2 + 0x10);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    expect_clean_success();
    const TABLE t = table(flash());
    EXPECT_EQ(t.entries, (std::map<uint32_t, uint32_t>{{0, 64}}));
    EXPECT_EQ(flash().page(t.block, 0)[3], 1) << "the table lists block 0 once";
    EXPECT_EQ(flash().erases(65), 0u);

    std::vector<uint8_t> page0(SMALL_PAGE, 0xFF), page16(SMALL_PAGE, 0xFF);
    std::copy(a.begin(), a.end(), page0.begin() + 0x10);
    std::copy(b.begin(), b.end(), page0.begin() + 0x100);
    std::copy(c.begin(), c.end(), page16.begin() + 0x10);
    for (const auto& [page, wanted] : {std::pair{0u, page0}, std::pair{16u, page16}}) {
        const std::vector<uint8_t>& held = flash().page(64, page);
        EXPECT_TRUE(std::equal(wanted.begin(), wanted.end(), held.begin())) << "page " << page;
        for (std::size_t chunk = 0; chunk < 4; ++chunk) {
            const npfl::ECC_TRIPLE code = npfl::compute_ecc(std::span<const uint8_t>(wanted).subspan(chunk * 128).first<128>());
            EXPECT_TRUE(std::equal(code.begin(), code.end(), held.begin() + SMALL_PAGE + CODE_AT[chunk]))
                << "page " << page << " chunk " << chunk;
        }
    }
    EXPECT_EQ(flash().page(64, 1), std::vector<uint8_t>(SMALL_PAGE + 16, 0xFF)) << "a page no child covers";
}

TEST_F(NpflProgramTest, BlankCheckFindsAProgrammedByte)
{
    world();
    element(std::vector<uint8_t>(SMALL_BLOCK * 2, 0x00), OP_BLANK_CHECK);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));

    flash().page(1, 2)[5] = 0xFE;
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(FAILED_FOR_DEVICE),
              safe_format("Blank-Check (address 0x%08X) failure on device number 1", SMALL_BLOCK + 2 * SMALL_PAGE + 5));

    // Once block 1 is replaced, its own pages no longer count: the check reads its replacement.
    flash().mark_factory_bad(1, 0);
    next_element(std::vector<uint8_t>(SMALL_BLOCK * 2, 0x00), OP_ERASE | OP_BLANK_CHECK);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(table(flash()).entries, (std::map<uint32_t, uint32_t>{{1, 64}}));
    EXPECT_EQ(flash().page(1, 2)[5], 0xFE);
}

TEST_F(NpflProgramTest, EveryStageAskedForHasItsTimingLineAlsoAfterAFailure)
{
    world();
    const std::vector<uint8_t> data = npfl_image(SMALL_BLOCK);
    element(data, OP_PROGRAM);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    // The blank-check of the programmed flash fails; the verify asked for is skipped, its line kept.
    std::vector<std::string> lines;
    const MSG_DEBUG_SINK previous =
        msg_set_debug_sink([&lines](const std::string&, int, const std::string& text) { lines.push_back(text); });
    next_element(data, OP_BLANK_CHECK | OP_VERIFY);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    msg_set_debug_sink(previous);
    std::vector<std::string> timing;
    for (const std::string& line : lines)
        if (line.rfind("NPFL ", 0) == 0 && line.find(" time") != std::string::npos)
            timing.push_back(line.substr(0, line.find(':')));
    EXPECT_EQ(timing, (std::vector<std::string>{"NPFL initialization time    ", "NPFL flash blank check time ",
                                                "NPFL flash verification time", "NPFL release time           ",
                                                "NPFL overall operation time "}));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "NPFL flash verification time: 0.000 sec"), lines.end());
}

TEST_F(NpflProgramTest, VerifyReportsTheFirstDifference)
{
    world();
    const std::vector<uint8_t> data = npfl_image(SMALL_BLOCK);
    element(data, OP_PROGRAM);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    flash().page(0, 7)[9] = uint8_t(~data[7 * SMALL_PAGE + 9]);
    next_element(data, OP_VERIFY);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(FAILED_FOR_DEVICE),
              safe_format("Verify (address 0x%08X) failure on device number 1", 7 * SMALL_PAGE + 9));
}

TEST_F(NpflProgramTest, ExamineReadsThroughTheTableWithAndWithoutHeaders)
{
    for (const bool header : {false, true}) {
        SCOPED_TRACE(header ? "header" : "word by word");
        restart();
        cfg_set_on("PGME_NPFL_DISABLE_VERIFY_WITH_HEADER", !header);
        world();
        flash().mark_factory_bad(1, 0);
        // One block of data, two erased.
        std::vector<uint8_t> data = npfl_image(SMALL_BLOCK);
        data.resize(SMALL_BLOCK * 3, 0xFF);
        // Uniform groups of zeros and of ones, and a group that is neither.
        std::fill(data.begin() + 6 * SMALL_PAGE, data.begin() + 7 * SMALL_PAGE, 0x00);
        std::fill(data.begin() + 8 * SMALL_PAGE, data.begin() + 8 * SMALL_PAGE + 64, 0x00);
        element(data, OP_PROGRAM);
        ASSERT_TRUE(engage(PGM_MODE_JTAG));

        PGM_CHAIN_ELEMENT& examined = next_element(std::vector<uint8_t>(SMALL_BLOCK * 3, 0x00), OP_EXAMINE);
        const unsigned long before = node().words_read();
        EXPECT_TRUE(engage(PGM_MODE_JTAG));
        const PGMIO_BITFIELD* bits = examined.get_bitfield();
        ASSERT_NE(bits, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(bits->get_sec_base_address(0), bits->get_sec_base_address(0) + data.size()), data);
        EXPECT_EQ(examined.get_nand_info().rba_start, RBA_FIRST * SMALL_BLOCK);
        EXPECT_EQ(examined.get_nand_info().last_byte, (128u << 17) - 1);
        EXPECT_NE(examined.get_loader_marks() & PGM_LOADER_MARK_NPFL_2, 0);
        // The erased pages of the header run cost no page words.
        const unsigned long words = node().words_read() - before;
        if (header)
            EXPECT_LT(words, 3u * 32 * (SMALL_PAGE + 16) / 2);
        else
            EXPECT_GE(words, 3u * 32 * (SMALL_PAGE + 16));
    }
}

TEST_F(NpflProgramTest, FullChipEraseClearsTheReservedAreaAndTheNextRunStillPlacesTheData)
{
    world();
    flash().mark_factory_bad(2, 0);
    const std::vector<uint8_t> data = npfl_image(SMALL_BLOCK * 3);
    element(data, OP_PROGRAM);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    ASSERT_TRUE(table(flash()).found);

    cfg_set_on("PGME_NPFL_FULL_CHIP_ERASE", true);
    next_element(std::vector<uint8_t>(SMALL_BLOCK * 128, 0xFF), OP_ERASE);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_FALSE(table(flash()).found);
    EXPECT_GE(flash().erases(RBA_LAST), 2u);
    EXPECT_EQ(flash().page(64, 0), std::vector<uint8_t>(SMALL_PAGE + 16, 0xFF));

    cfg_set_on("PGME_NPFL_FULL_CHIP_ERASE", false);
    next_element(data, OP_PROGRAM | OP_VERIFY);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(table(flash()).entries, (std::map<uint32_t, uint32_t>{{2, 64}}));
    EXPECT_EQ(read_through_table(flash(), 0, data.size()), data);
}

TEST_F(NpflProgramTest, ExhaustedReservedAreaFails)
{
    // A table already full (its replacements crowded into one block) and one more bad block: the
    // total exceeds the area and the erase fails with its message before anything is merged.
    world();
    std::vector<uint8_t>& page = flash().page(RBA_LAST, 0);
    const unsigned n = RBA_LAST - RBA_FIRST;
    page[0] = 0xA1;
    page[1] = 0x00;
    page[2] = 0;
    page[3] = uint8_t(n);
    for (unsigned i = 0; i < n; ++i) {
        page[4 + 4 * i] = 0;
        page[5 + 4 * i] = uint8_t(200 + i);
        page[6 + 4 * i] = 0;
        page[7 + 4 * i] = uint8_t(RBA_FIRST);
    }
    const std::vector<uint8_t> before = page;
    flash().mark_factory_bad(0, 1);
    element(npfl_image(SMALL_BLOCK), OP_PROGRAM);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted(safe_format("Total bad block (%d blocks) exceed the size of reserved block area (%d blocks)",
                                   n + 1, n)));
    EXPECT_EQ(flash().page(RBA_LAST, 0), before);

    // Without a table, bad blocks use the area up to the block kept for the table; the erase then
    // fails and says why.
    restart();
    world();
    for (uint32_t b = 0; b < n + 1; ++b)
        flash().mark_factory_bad(b, 0);
    element(npfl_image(SMALL_BLOCK * (n + 1)), OP_PROGRAM);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted(safe_format("Total bad block (%d blocks) exceed the size of reserved block area (%d blocks)",
                                   n + 1, n)));
    EXPECT_EQ(flash().erases(RBA_LAST), 0u);
    EXPECT_FALSE(table(flash()).found);
}

TEST_F(NpflProgramTest, ImageWithoutANandChildFailsAndLeavesTheFlashAlone)
{
    // The data are placed by the child named for the NAND flash; a file whose flash child is named
    // otherwise has nothing to program by, and the run must not report an untouched flash as done.
    world();
    element(npfl_image(SMALL_BLOCK), OP_PROGRAM | OP_VERIFY).children()[0].display_name = "FLASH_128MBIT";
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(209011), 0u);
    EXPECT_TRUE(std::any_of(m_posted.begin(), m_posted.end(), [](const MSG_RECORD& r) {
        return r.id == 20647 && r.type == MSG_ERROR &&
               r.text.find("flash device FLASH_128MBIT that is attached to the device index 1") != std::string::npos;
    }));
    EXPECT_EQ(flash().programs(), 0u);
    EXPECT_EQ(flash().erases(0), 0u);
    EXPECT_FALSE(table(flash()).found);
}

TEST_F(NpflProgramTest, ImagesTheFlashCannotHoldWholeAreRefusedBeforeAnythingIsErased)
{
    // VN128S08: 16 MB in 1024 blocks of 16 KB, the reserved area at 1 MB (blocks 64 to 87).
    struct CASE
    {
        const char* name;
        uint32_t start;
        std::size_t size;
        std::size_t data_from, data_to; // the image's data bytes (the rest erased)
        int bits_short;                 // bits missing from the last byte
        unsigned message;
        std::string text;
    };
    const CASE cases[] = {
        {"moved to end 1976 bytes past the flash", 0xFFFC00, 3000, 0, 2999, 0, 209082,
         "The attached Programmer Object File, ending at byte address 0x010007B7, is larger than the NAND Flash "
         "device, NAND_128Mb (16777216 bytes), at device 1"},
        {"not whole bytes", 0, SMALL_BLOCK, 0, SMALL_BLOCK - 1, 3, FAILED_FOR_DEVICE,
         "Programming data does not match the flash device description -- failure on device number 1"},
        {"data in the reserved area", 0, (RBA_FIRST + 1) * SMALL_BLOCK, RBA_FIRST * SMALL_BLOCK - 0x20,
         RBA_FIRST * SMALL_BLOCK + 0x123, 0, 209083,
         "The attached Programmer Object File holds data at byte addresses 0x00100000 to 0x00100123, inside the "
         "reserved block area of the NAND Flash device at device 1, which starts at 0x00100000. The reserved block area "
         "is never programmed from a file."},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        world();
        std::vector<uint8_t> data(c.size, 0xFF);
        std::fill(data.begin() + std::ptrdiff_t(c.data_from), data.begin() + std::ptrdiff_t(c.data_to + 1), 0x5A);
        PGM_CHAIN_ELEMENT& made = element(data, OP_ERASE | OP_PROGRAM | OP_VERIFY, c.start);
        made.children()[0].bitstream_bits -= unsigned(c.bits_short);
        EXPECT_FALSE(engage(PGM_MODE_JTAG));
        EXPECT_EQ(text_of(c.message), c.text);
        EXPECT_EQ(count(209011), 0u);
        EXPECT_EQ(flash().programs(), 0u);
        for (const uint32_t block : {0u, 63u, RBA_FIRST, RBA_LAST, 1023u})
            EXPECT_EQ(flash().erases(block), 0u) << block;
    }
}

TEST_F(NpflProgramTest, FullChipImageWithAnErasedReservedAreaIsProgrammedAroundIt)
{
    // A file made of the whole flash (1024 blocks): the reserved area holds only erased bytes, so
    // the image is taken; the data on both sides of the area and in the last block land in place.
    world();
    std::vector<uint8_t> data(SMALL_BLOCK * 1024, 0xFF);
    const std::vector<uint8_t> before = npfl_image(SMALL_BLOCK, 3);
    const std::vector<uint8_t> after = npfl_image(SMALL_BLOCK, 4);
    for (const uint32_t block : {RBA_FIRST - 1, 1023u})
        std::copy(before.begin(), before.end(), data.begin() + block * SMALL_BLOCK);
    std::copy(after.begin(), after.end(), data.begin() + (RBA_LAST + 1) * SMALL_BLOCK);
    element(data, OP_PROGRAM);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    expect_clean_success();
    EXPECT_EQ(read_through_table(flash(), (RBA_FIRST - 1) * SMALL_BLOCK, before.size()), before);
    EXPECT_EQ(read_through_table(flash(), (RBA_LAST + 1) * SMALL_BLOCK, after.size()), after);
    EXPECT_EQ(read_through_table(flash(), 1023 * SMALL_BLOCK, before.size()), before);
    EXPECT_TRUE(table(flash()).found);
}

TEST_F(NpflProgramTest, StopLeavesTheTableInTheFlashAsItWas)
{
    world();
    flash().mark_factory_bad(1, 0);
    const std::vector<uint8_t> data = npfl_image(SMALL_BLOCK * 3);
    element(data, OP_PROGRAM);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    const std::vector<uint8_t> table_page = flash().page(RBA_LAST, 0);

    // A block that fails now would change the table, but the user stops during programming.
    flash().fail_program(2);
    next_element(data, OP_PROGRAM);
    g_npfl_stopping = m_programmer.get();
    g_erase_done = false;
    m_programmer->set_progress_func([](unsigned percent) {
        if (percent == 100)
            g_erase_done = true;
        else if (g_erase_done && percent > 0 && g_npfl_stopping)
            g_npfl_stopping->set_user_stop(true);
    });
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    g_npfl_stopping = nullptr;
    EXPECT_EQ(flash().page(RBA_LAST, 0), table_page);
}

TEST_F(NpflProgramTest, ChainDescriptionWithANandImage)
{
    // The image file states the reserved area it was made for (1 MB, the loader's rba=8).
    world();
    PGMTEST_PROGRAMMING_FILE pof = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_POF, "ar5c10", 0);
    pof.config.clear();
    const std::vector<uint8_t> data = npfl_image(SMALL_BLOCK + 300);
    pof.flash_blocks.push_back({0, "FLASH_128MBIT", data});
    pof.named_int("nand_reserved_block_start", 0x100000);
    ASSERT_TRUE(pof.write(m_dir.file("nand.pof")));
    // The FPGA keeps its configuration; only the flash child asks for work (as "child0=0x3" would).
    PGMTEST_CDF cdf;
    cdf.add("ar5c10", 0, m_dir.file("nand.pof"));
    chain(cdf)[0]->set_child_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY, 0);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(read_through_table(flash(), 0, data.size()), data);

    // Made for another reserved area: refused before anything is touched.
    pof.named_values.clear();
    pof.named_int("nand_reserved_block_start", 0x200000);
    ASSERT_TRUE(pof.write(m_dir.file("other.pof")));
    PGMTEST_CDF other;
    other.add("ar5c10", 0, m_dir.file("other.pof"));
    m_chain.clear();
    m_elements.clear();
    chain(other)[0]->set_child_operation_mask(PGM_OP_PROGRAM, 0);
    const unsigned erased = flash().erases(0);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("Reserved block start address mismatch - operation aborted"));
    EXPECT_EQ(flash().erases(0), erased);
}

TEST_F(NpflProgramTest, PageHeaderCountsAGroupUniformOnlyWhenEveryUnitAgrees)
{
    // A 2 KB page holds four units of 512 words; group 0 is all ones in unit 0 but all zeros in
    // unit 1, group 1 all zeros in every unit, group 2 all ones except one word of unit 3.
    cfg_set_on("PGME_NPFL_DISABLE_VERIFY_WITH_HEADER", false);
    world("VN01GL08", "16");
    std::vector<uint8_t> data = pgmtest_pattern_bytes(2048, 7);
    for (unsigned unit = 0; unit < 4; ++unit) {
        std::fill_n(data.begin() + unit * 512, 32, unit == 1 ? 0x00 : 0xFF);
        std::fill_n(data.begin() + unit * 512 + 32, 32, 0x00);
        std::fill_n(data.begin() + unit * 512 + 64, 32, 0xFF);
    }
    data[3 * 512 + 70] = 0x7F;
    element(data, OP_PROGRAM);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));

    PGM_CHAIN_ELEMENT& examined = next_element(std::vector<uint8_t>(2048, 0x00), OP_EXAMINE);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    const PGMIO_BITFIELD* bits = examined.get_bitfield();
    ASSERT_NE(bits, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(bits->get_sec_base_address(0), bits->get_sec_base_address(0) + data.size()), data);
}
