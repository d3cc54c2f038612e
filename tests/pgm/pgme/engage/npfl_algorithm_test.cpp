// The NAND loader's initialisation against the simulated loader node and its NAND flash: finding
// the node, the grant handshake, identification and geometry, the reserved block area, the device's
// own ECC, the refusals, the release and the name query.
#include "engage_fixture.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_npfl_algorithm.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/debughub/debughub_api.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/sim/models/sim_npfl_node.h"
#include "support/sim_worlds.h"

namespace
{
constexpr unsigned WAITING = 209018;
constexpr unsigned ACCESS_TIME_OUT = 209064;

class NpflAlgorithmTest : public ENGAGE_TEST
{
protected:
    // Tests also call this between cases, so it has to cope with an algorithm that was not created
    // or is already gone. The order follows the pointers: the algorithm uses m_jtag_chain, which
    // was given the address of m_chain, and m_chain holds raw pointers to the objects in
    // m_elements. end() comes first, while that whole structure and the simulated cable still
    // exist.
    void TearDown() override
    {
        if (m_algorithm)
            m_algorithm->end(0);
        m_algorithm.reset();
        m_jtag_chain.reset();
        m_chain.clear();
        m_elements.clear();
        m_posted.clear();
        // These settings outlive the fixture, so a test that changed them would otherwise
        // influence the next one. A case that needs one must set it after TearDown().
        cfg_set_user_ini_int_value(85, 0);
        cfg_set_on("pgm_enable_old_pfl_node_id", false);
        ENGAGE_TEST::TearDown();
    }

    // FPGAs ar5c10, the last one configured with a NAND loader node of these options on its hub (of
    // the given manufacturer and type); one chain element per FPGA, the last with a NAND child.
    SIM_NPFL_NODE& loader(std::map<std::string, std::string> options, unsigned type = 12, unsigned manufacturer = 110,
                          unsigned devices = 1)
    {
        // The FPGAs of one call share a chain, and the last one, at index devices - 1, gets the
        // node. With two devices the loader therefore sits at position 1 and position 0 has none.
        install(std::vector<std::string>(devices, "ar5c10"));
        SIM_SRAM_FPGA& device = fpga(devices - 1);
        sim_configure_fpga(device);
        SIM_HUB_NODE_DESCRIPTION node;
        node.kind = "npfl";
        node.type = type;
        node.manufacturer = manufacturer;
        node.version = 2;
        node.options = std::move(options);
        device.debug_hub()->add_node(sim_create_hub_node(node));
        for (unsigned position = 0; position < devices; ++position) {
            auto element = std::make_unique<PGM_CHAIN_ELEMENT>(ZOZ_EZIICE_INDEX::lookup_device(std::string("ar5c10")));
            element->set_position(position);
            m_chain.push_back(element.get());
            m_elements.push_back(std::move(element));
        }
        PGM_CHAIN_ELEMENT& element = *m_chain.back();
        element.set_loader_marks(PGM_LOADER_MARK_NPFL_2);
        PGM_CHILD child;
        child.sec_device = ZOZ_EZIICE_INDEX::lookup_device(std::string("FLASH_1024MBIT"));
        // A mask of 1 leaves the child asking for work, which lets a name query test see whether
        // the mask is cleared.
        child.operation_mask = 1;
        child.display_name = "NAND_1Gb";
        element.children().push_back(child);
        m_jtag_chain = std::make_unique<PGME_JTAG_CHAIN>(&m_chain, nullptr);
        m_algorithm = std::make_unique<PGME_NPFL_ALGORITHM>(m_programmer.get(), m_jtag_chain.get(),
                                                            m_programmer->get_chain_id(), int(m_cable_id));
        return static_cast<SIM_NPFL_NODE&>(device.debug_hub()->node(0));
    }

    bool init() { return m_algorithm->init(0); }
    std::vector<std::string> texts_of(unsigned id) const
    {
        std::vector<std::string> texts;
        for (const MSG_RECORD& record : m_posted)
            if (record.id == id)
                texts.push_back(record.text);
        return texts;
    }

    std::unique_ptr<PGME_JTAG_CHAIN> m_jtag_chain;
    // Declared after m_jtag_chain and so destroyed before it, as it is given a raw pointer to that
    // chain.
    std::unique_ptr<PGME_NPFL_ALGORITHM> m_algorithm;
};
} // namespace

TEST_F(NpflAlgorithmTest, InitIdentifiesThePartAndItsReservedArea)
{
    // page_words is the data part of a page and single_page the page with its spare bytes: 2048 +
    // 64 = 2112, or 512 + 16 = 528. Both block limits are inclusive.
    struct CASE
    {
        const char* part;
        const char* rba;
        uint64_t mbit;
        bool small_page;
        uint32_t page_words;
        uint32_t single_page;
        uint32_t first_block, last_block;
    };
    // rba counts units of 128 KB whatever the block size, so 8 is 1 MB and, with 16 KB blocks,
    // block 64. In the last row 2 % of 64 MB is 1.28 MB, or 10.24 blocks, rounded up to 11: blocks
    // 0 to 10.
    const CASE cases[] = {
        // 1 Gbit: 2 % is 20.48 blocks of 128 KB, so 21 from 2 MB.
        {"VN01GL08", "16", 1024, false, 2048, 2112, 16, 36},
        // 128 Mbit of 16 KB blocks: 2 % rounded up to 384 KB, 24 blocks from 1 MB.
        {"VN128S08", "8", 128, true, 512, 528, 64, 87},
        {"VN512L08", "0", 512, false, 2048, 2112, 0, 10},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.part);
        TearDown();
        SetUp();
        SIM_NPFL_NODE& node = loader({{"part", c.part}, {"rba", c.rba}});
        ASSERT_TRUE(init());
        EXPECT_TRUE(m_algorithm->node_found());
        ASSERT_NE(m_algorithm->part(), nullptr);
        EXPECT_STREQ(m_algorithm->part()->name, c.part);
        EXPECT_EQ(m_algorithm->nand_size_bits(), c.mbit << 20);
        EXPECT_EQ(m_algorithm->small_page(), c.small_page);
        EXPECT_EQ(m_algorithm->page_words(), c.page_words);
        EXPECT_EQ(m_algorithm->single_page_size(), c.single_page);
        EXPECT_EQ(m_algorithm->rba().first_block, c.first_block);
        EXPECT_EQ(m_algorithm->rba().last_block, c.last_block);
        // loader() set the marks to NPFL_2 alone, so the NPFL_1 found here was added by init().
        EXPECT_NE(m_chain[0]->get_loader_marks() & PGM_LOADER_MARK_NPFL_1, 0);
        EXPECT_EQ(PGME_NPFL_ALGORITHM::settings().loader_version, 2u);
        // The shift by 17 turns units of 128 KB into bytes: 16 gives 0x00200000.
        EXPECT_EQ(texts_of(JBI_MESSAGE).at(0),
                  "Programming status: Reserved block start address (in byte addressing) specified in the PFL IP is " +
                      safe_format("0x%08X", uint32_t(std::stoul(c.rba)) << 17));
        // Initialisation programs nothing.
        EXPECT_EQ(node.flash().programs(), 0u);
    }
}

TEST_F(NpflAlgorithmTest, LargePageFeatureBytesFollowTheEccSetting)
{
    for (const bool ecc : {false, true}) {
        SCOPED_TRACE(ecc);
        TearDown();
        SetUp();
        // Set after TearDown(), which resets it to 0, and before init(), which writes the feature
        // bytes and chooses the read wait.
        cfg_set_user_ini_int_value(85, ecc ? 1 : 0);
        SIM_NPFL_NODE& node = loader({{"part", "VN01GL08"}});
        ASSERT_TRUE(init());
        EXPECT_EQ(node.flash().feature_address(), 0x90);
        // With the setting on, bit 3 of the first byte is expected and the other three bytes stay
        // 0. The wait for a page read goes up with it, from 25 to 70 microseconds.
        EXPECT_EQ(node.flash().features(), (std::array<uint8_t, 4>{uint8_t(ecc ? 0x08 : 0x00), 0, 0, 0}));
        EXPECT_EQ(PGME_NPFL_ALGORITHM::settings().ecc_enabled, ecc);
        EXPECT_EQ(PGME_NPFL_ALGORITHM::settings().page_read_wait_us, ecc ? 70u : 25u);
    }
}

TEST_F(NpflAlgorithmTest, WhichNodesAreLoaders)
{
    struct CASE
    {
        const char* what;
        unsigned type;
        unsigned manufacturer;
        bool old_ids;
        bool found;
    };
    // Type 7 counts once the setting is on, while manufacturer 111 is refused even then: the
    // setting widens the accepted types, not the manufacturers.
    const CASE cases[] = {
        {"type 12", 12, 110, false, true},
        {"type 7 without the setting", 7, 110, false, false},
        {"type 7 with the setting", 7, 110, true, true},
        {"another manufacturer", 12, 111, true, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        cfg_set_on("pgm_enable_old_pfl_node_id", c.old_ids);
        loader({{"part", "VN128S08"}}, c.type, c.manufacturer);
        EXPECT_EQ(init(), c.found);
        EXPECT_EQ(m_algorithm->node_found(), c.found);
    }
}

// Each refusal says why in the run's own output, not on the debug channel only.
TEST_F(NpflAlgorithmTest, RefusalsFailInit)
{
    struct CASE
    {
        const char* what;
        std::map<std::string, std::string> options;
        int64_t file_start;
        unsigned message;
        const char* text;   // the message's text ("": not checked)
    };
    // In the last row the file puts the reserved area at 0x100000 while the node reports 16 * 128
    // KB = 0x200000. The part itself is one that init() accepts, so the disagreement is what fails
    // it.
    const CASE cases[] = {
        {"16-bit bus", {{"part", "VN01GL16"}}, -1, FAILED_FOR_DEVICE,
         "The NAND flash VN01GL16 is on a 16-bit bus, which the NAND loader does not serve -- failure on device "
         "number 1"},
        {"small page, 16-bit bus", {{"part", "VN128S16"}}, -1, FAILED_FOR_DEVICE,
         "The NAND flash VN128S16 is on a 16-bit bus, which the NAND loader does not serve -- failure on device "
         "number 1"},
        // 127 units of 128 KB: from 0xFE0000, 2 % of the 16 MB flash (328 KB) would pass its end.
        {"reserved area past the end", {{"part", "VN128S08"}, {"rba", "127"}}, -1, FAILED_FOR_DEVICE,
         "The NAND loader's reserved block area from 0x00FE0000 does not lie inside the NAND flash VN128S08 "
         "(16777216 bytes) -- failure on device number 1"},
        {"reserved start differs from the file", {{"part", "VN128S08"}, {"rba", "16"}}, 0x100000, JBI_MESSAGE, ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        loader(c.options);
        m_chain[0]->set_nrb_info(c.file_start);
        EXPECT_FALSE(init());
        EXPECT_GE(count(c.message), 1u);
        if (*c.text != 0) {
            EXPECT_EQ(text_of(c.message), c.text);
        }
        EXPECT_EQ(count(NOT_SUPPORTED), 0u);
    }
    // Reads the messages of the last case, which remain because no TearDown() follows the loop.
    // The mismatch row therefore has to stay at the end of the table.
    EXPECT_EQ(texts_of(JBI_MESSAGE).back(), "Programming status: Reserved block start address mismatch - operation aborted");
}

TEST_F(NpflAlgorithmTest, MatchingReservedStartPasses)
{
    loader({{"part", "VN128S08"}, {"rba", "16"}});
    m_chain[0]->set_nrb_info(0x200000);
    EXPECT_TRUE(init());
    EXPECT_EQ(texts_of(JBI_MESSAGE).size(), 2u);
}

TEST_F(NpflAlgorithmTest, LoaderThatNeverGrantsTimesOut)
{
    loader({{"part", "VN128S08"}, {"grant", "0"}});
    const unsigned long long t0 = gen_clock_now_us();
    EXPECT_FALSE(init());
    EXPECT_EQ(count(ACCESS_TIME_OUT), 1u);
    // The wait must last at least 60000000 microseconds, or 60 seconds. The waiting text repeats
    // meanwhile, more than 100 times, whereas the time-out is posted once at the end.
    EXPECT_GE(gen_clock_now_us() - t0, 60000000ull);
    EXPECT_GT(count(WAITING), 100u);
    EXPECT_EQ(text_of(WAITING), "Device 1 silicon ID is not ready - waiting for pfl_flash_access_granted to be asserted");
}

TEST_F(NpflAlgorithmTest, EndReleasesTheNodeAndTheHub)
{
    loader({{"part", "VN128S08"}});
    ASSERT_TRUE(init());
    // m_algorithm is kept until the last line of the test, so it is end() and not the destructor
    // that has to give the node up.
    EXPECT_TRUE(m_algorithm->end(0));
    // Another session can take the node now.
    unsigned count = 0;
    const char* const* names = nullptr;
    const char* hardware = nullptr;
    ASSERT_EQ(dhub_get_hardware_name(int(m_cable_id), &hardware), DHUB_OK);
    ASSERT_EQ(dhub_get_device(hardware, &count, &names), DHUB_OK);
    DHUB_HUB hub = 0;
    DHUB_NODE node = 0;
    ASSERT_EQ(dhub_hub_open(hardware, names[0], &hub), DHUB_OK);
    ASSERT_EQ(dhub_node_open(hub, 0, &node), DHUB_OK);
    EXPECT_EQ(dhub_node_lock_manual(node, 0), DHUB_OK);
    dhub_node_unlock(node);
    dhub_node_close(node);
    dhub_hub_close(hub);
    m_algorithm.reset();
}

TEST_F(NpflAlgorithmTest, NameQuery)
{
    loader({{"part", "VN128S08"}});
    EXPECT_EQ(m_algorithm->get_npfl_device_name(0), "NAND_128Mb");

    TearDown();
    SetUp();
    loader({{"part", "VN01GL08"}});
    EXPECT_EQ(m_algorithm->get_npfl_device_name(0), "NAND_1Gb");

    TearDown();
    SetUp();
    loader({{"part", "VN128S08"}}, 6);
    // Type 6 is no loader, so the name comes back empty and the NPFL_2 mark that loader() had set
    // is taken away.
    EXPECT_EQ(m_algorithm->get_npfl_device_name(0), "");
    EXPECT_EQ(m_chain[0]->get_loader_marks() & PGM_LOADER_MARK_NPFL_2, 0);
}

TEST_F(NpflAlgorithmTest, ReplacementSearchSkipsAFactoryBadReservedBlock)
{
    // Reserved blocks 64 to 87; block 64 carries the factory marker on page 1 only.
    SIM_NPFL_NODE& node = loader({{"part", "VN128S08"}, {"rba", "8"}});
    ASSERT_TRUE(init());
    // Page 0 carries no marker, so a check that read just the first page would take block 64 as
    // good.
    node.flash().mark_factory_bad(64, 1);
    EXPECT_FALSE(m_algorithm->is_block_good(64));
    EXPECT_TRUE(m_algorithm->is_block_good(65));

    uint32_t cursor = 0, replacement = 0;
    unsigned erased = 0;
    ASSERT_TRUE(m_algorithm->find_replacement_block(&cursor, &replacement, {}, &erased, 5));
    EXPECT_EQ(replacement, 65u);
    EXPECT_EQ(erased, 1u);
    // An erase would wipe the factory marker, so block 64 must be passed over untouched. Block 65
    // is erased before it is handed out.
    EXPECT_EQ(node.flash().erases(64), 0u);
    EXPECT_EQ(node.flash().erases(65), 1u);

    // A failing erase moves on to the next block; the last block stays for the table.
    node.flash().fail_erase(66);
    const std::vector<uint32_t> used = {65};
    ASSERT_TRUE(m_algorithm->find_replacement_block(&cursor, &replacement, used, &erased, 6));
    EXPECT_EQ(replacement, 67u);
    // Blocks 68 to 85 have not been handed out, yet the search fails: it goes on above the block
    // in use instead of filling gaps. That leaves 87, which is kept for the table.
    const std::vector<uint32_t> up_to_the_table = {86};
    EXPECT_FALSE(m_algorithm->find_replacement_block(&cursor, &replacement, up_to_the_table, &erased, 7));
    EXPECT_EQ(node.flash().erases(87), 0u);
}

TEST_F(NpflAlgorithmTest, CommandsInOneModeLoadTheNodeInstructionOnce)
{
    SIM_NPFL_NODE& node = loader({{"part", "VN128S08"}});
    ASSERT_TRUE(init());
    // 0x60 (command), three row bytes (address), 0xD0 and 0x70 (command: no new load), status (data out).
    const unsigned long before = node.instruction_loads();
    EXPECT_TRUE(m_algorithm->erase_block(100));
    // Counted from after init(), which talks to the node as well. A load is due when the mode
    // changes: if 0x70 did not share the load of 0xD0, the count would be 5.
    EXPECT_EQ(node.instruction_loads() - before, 4u);
    EXPECT_EQ(node.flash().erases(100), 1u);
}

namespace
{
// A table page: A1 00, two entries 5 -> 64 and 7 -> 65.
const std::vector<uint8_t> k_two_entries = {0xA1, 0x00, 0x00, 0x02, 0x00, 0x05, 0x00, 0x40, 0x00, 0x07, 0x00, 0x41};

// Writes straight into the model's page memory without going through the loader, so the table is
// there even though no program command ran. The bytes must fit in the page, and what follows them
// stays as it was.
void put(SIM_NAND_FLASH& flash, uint32_t block, uint32_t page, const std::vector<uint8_t>& bytes)
{
    std::copy(bytes.begin(), bytes.end(), flash.page(block, page).begin());
}
} // namespace

TEST_F(NpflAlgorithmTest, FindsTheTableInTheReservedArea)
{
    struct CASE
    {
        const char* what;
        void (*setup)(SIM_NAND_FLASH&);
        bool found;
        uint32_t block;
    };
    // Reserved blocks 64 to 87.
    const CASE cases[] = {
        {"page 0 of the last block", [](SIM_NAND_FLASH& f) { put(f, 87, 0, k_two_entries); }, true, 87},
        {"page 16 when page 0 is unreadable",
         [](SIM_NAND_FLASH& f) {
             put(f, 87, 0, k_two_entries);
             put(f, 87, 16, k_two_entries);
             // Flips bit 0 of byte 0 on reading, so the header byte 0xA1 arrives as 0xA0 and page
             // 0 no longer counts as a table. The copy in page 16 has to serve.
             f.flip_on_read(87, 0, 0, 0);
         },
         true, 87},
        {"a lower block", [](SIM_NAND_FLASH& f) { put(f, 80, 0, k_two_entries); }, true, 80},
        {"header A1 02 is none", [](SIM_NAND_FLASH& f) { put(f, 87, 0, {0xA1, 0x02, 0x00, 0x00}); }, false, 0},
        {"more entries than the area has blocks", [](SIM_NAND_FLASH& f) { put(f, 87, 0, {0xA1, 0x00, 0x00, 24}); }, false,
         87},
        {"nothing", [](SIM_NAND_FLASH&) {}, false, 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        SIM_NPFL_NODE& node = loader({{"part", "VN128S08"}, {"rba", "8"}});
        ASSERT_TRUE(init());
        c.setup(node.flash());
        EXPECT_EQ(m_algorithm->find_bad_block_table(), c.found);
        // The block is compared in the failing cases too. A count of 24 is already refused for
        // this area of 24 blocks, and the block stays at 87, where the header was seen, while a
        // wrong header or an empty area gives 0.
        EXPECT_EQ(m_algorithm->bbt_block(), c.block);
        if (c.found) {
            ASSERT_EQ(m_algorithm->bbt_entries().size(), 2u);
            // Numbers take two bytes, high byte first: 00 05 00 40 is bad block 5 with replacement
            // 0x40 = 64.
            EXPECT_EQ(m_algorithm->bbt_entries()[0].bad, 5u);
            EXPECT_EQ(m_algorithm->bbt_entries()[0].replacement, 64u);
            EXPECT_EQ(m_algorithm->bbt_entries()[1].bad, 7u);
            EXPECT_EQ(m_algorithm->bbt_entries()[1].replacement, 65u);
        } else {
            EXPECT_TRUE(m_algorithm->bbt_entries().empty());
        }
    }
}

// A page of the search that cannot be read (a failed call, not a bad header) may hold the table: the
// copy in page 16 stands in for page 0, else the search ends unsure instead of finding "no table"
// (which would forget the blocks that went bad in earlier runs).
TEST_F(NpflAlgorithmTest, TableSearchThatCannotReadAPageEndsUnsure)
{
    const struct
    {
        const char* what;
        bool copy_in_page_16;
        bool found;
    } cases[] = {
        {"page 0 unread, the copy in page 16 read", true, true},
        {"page 0 unread, no copy", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        SIM_NPFL_NODE& node = loader({{"part", "VN128S08"}, {"rba", "8"}});
        ASSERT_TRUE(init());
        // The table is present in both cases, so a result of false does not mean that there is
        // none; bbt_unreadable() tells the caller the difference.
        put(node.flash(), 87, 0, k_two_entries);
        if (c.copy_in_page_16)
            put(node.flash(), 87, 16, k_two_entries);
        // The first flush sends the status read of page 0's set-up.
        m_world->inject_error("hwl_flush", 1, HWL_ERR_FAILED);
        EXPECT_EQ(m_algorithm->find_bad_block_table(), c.found);
        EXPECT_EQ(m_algorithm->bbt_unreadable(), !c.found);
        EXPECT_EQ(m_algorithm->bbt_entries().size(), c.found ? 2u : 0u);
    }
}

TEST_F(NpflAlgorithmTest, TableIsWrittenSortedAndOneBlockDownWhenAWriteFails)
{
    SIM_NPFL_NODE& node = loader({{"part", "VN128S08"}, {"rba", "8"}});
    ASSERT_TRUE(init());
    node.flash().fail_program(87);
    m_algorithm->set_bbt_entries({{9, 66}, {3, 64}, {5, 65}});
    ASSERT_TRUE(m_algorithm->write_bad_block_table(true));
    // The second byte, 01, comes from the argument true and returns as bbt_flag(). The entries are
    // sorted by bad block and keep their replacements. Four header bytes and three entries of four
    // make 16; the 17th byte, 0xFF, shows that nothing follows them.
    const std::vector<uint8_t> expected = {0xA1, 0x01, 0x00, 0x03, 0x00, 0x03, 0x00, 0x40,
                                           0x00, 0x05, 0x00, 0x41, 0x00, 0x09, 0x00, 0x42, 0xFF};
    for (const uint32_t page : {0u, 16u}) {
        const std::vector<uint8_t>& bytes = node.flash().page(86, page);
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(expected.size())), expected);
    }
    // The failed block is left erased; the table reads back from the lower one.
    EXPECT_GE(node.flash().erases(87), 1u);
    // Had part of a table stayed in block 87, a later search could take it for the current one.
    EXPECT_EQ(node.flash().page(87, 0), std::vector<uint8_t>(528, 0xFF));
    EXPECT_TRUE(m_algorithm->find_bad_block_table());
    EXPECT_EQ(m_algorithm->bbt_block(), 86u);
    EXPECT_TRUE(m_algorithm->bbt_flag());
}

TEST_F(NpflAlgorithmTest, TableWriteStopsAboveTheReplacementsInUse)
{
    SIM_NPFL_NODE& node = loader({{"part", "VN128S08"}, {"rba", "8"}});
    ASSERT_TRUE(init());
    node.flash().fail_program(87);
    node.flash().fail_program(86);
    // With 87 and 86 failing, 85 would be next, but it stands in for bad block 5. Erasing it would
    // destroy that block's data, so the write gives up instead.
    m_algorithm->set_bbt_entries({{3, 64}, {5, 85}});
    EXPECT_FALSE(m_algorithm->write_bad_block_table(false));
    EXPECT_EQ(node.flash().erases(85), 0u);
}

TEST_F(NpflAlgorithmTest, SmallPageTableCarriesItsEcc)
{
    cfg_set_user_ini_int_value(85, 1);
    SIM_NPFL_NODE& node = loader({{"part", "VN128S08"}, {"rba", "8"}});
    ASSERT_TRUE(init());
    m_algorithm->set_bbt_entries({{5, 64}});
    ASSERT_TRUE(m_algorithm->write_bad_block_table(false));
    // The code of chunk 0 sits in spare bytes 2..4; a flipped bit of the table is corrected on reading.
    const std::vector<uint8_t>& page = node.flash().page(87, 0);
    EXPECT_EQ(page[512], 0xFF);
    EXPECT_EQ(page[513], 0xFF);
    // The data part ends at byte 511, so bytes 514 to 516 are spare bytes 2..4. Anything other
    // than three 0xFF there shows that a code was written.
    EXPECT_NE(std::vector<uint8_t>(page.begin() + 514, page.begin() + 517), std::vector<uint8_t>(3, 0xFF));
    // Byte 5 is the low byte of the first bad block number. Flipping its bit 2 turns 5 into 1, so
    // reading back 5 shows that the correction took place.
    node.flash().flip_on_read(87, 0, 5, 2);
    EXPECT_TRUE(m_algorithm->find_bad_block_table());
    ASSERT_EQ(m_algorithm->bbt_entries().size(), 1u);
    EXPECT_EQ(m_algorithm->bbt_entries()[0].bad, 5u);
}

TEST_F(NpflAlgorithmTest, ProgrammerNameQuery)
{
    loader({{"part", "VN128S08"}});
    // Drops the test's own algorithm first, as the programmer's query has to reach the same node
    // by itself.
    m_algorithm.reset();
    EXPECT_EQ(m_programmer->get_npfl_device_name(m_chain, 0), "NAND_128Mb");
}

TEST_F(NpflAlgorithmTest, NameQueryAtASecondPositionLeavesNoChildAskingForWork)
{
    // The query gives the element it asks about one child of its own (child 0, whatever the
    // position) and must clear that child's mask again: a child left marked would be programmed by
    // the caller's next run.
    SIM_NPFL_NODE& node = loader({{"part", "VN128S08"}}, 12, 110, 2);
    m_algorithm.reset();
    EXPECT_EQ(m_programmer->get_npfl_device_name(m_chain, 1), "NAND_128Mb");
    // loader() had already given element 1 a child with mask 1. After the query there is still one
    // child, its mask is 0, and element 0 has received none.
    ASSERT_EQ(m_chain[1]->children().size(), 1u);
    EXPECT_EQ(m_chain[1]->get_child_operation_mask(0), 0u);
    EXPECT_TRUE(m_chain[0]->children().empty());
    EXPECT_EQ(node.flash().programs(), 0u);
}

TEST_F(NpflAlgorithmTest, WriteProtectedFlashFailsEveryStatusWait)
{
    SIM_NPFL_NODE& node = loader({{"part", "VN128S08"}});
    ASSERT_TRUE(init());
    node.flash().set_write_protected(true);
    EXPECT_FALSE(m_algorithm->erase_block(3));
    EXPECT_EQ(texts_of(JBI_MESSAGE).back(), "Programming status: Device is write-protected");
    EXPECT_EQ(node.flash().erases(3), 0u);
}
