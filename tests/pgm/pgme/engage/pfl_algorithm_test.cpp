// The parallel flash loader against the simulated loader node and its CFI flashes: finding the
// loader, the grant handshake, CFI identification of each command set and bus width, the database
// and user-table match, and refusal of malformed query tables.
#include "engage_fixture.h"
#include "pfl_parts.h"

#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_pfl_algorithm.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_flash_devices.h"
#include "platform/sim/models/sim_pfl_node.h"
#include "support/sim_worlds.h"

namespace
{

// Drives the algorithm object directly instead of going through engage(). A test calls loader() to
// build the simulated device, the chain element and the algorithm, then identify(), and then reads
// the records the algorithm keeps. Tests that walk a table call TearDown() and SetUp() themselves,
// so both must work several times within one test.
class PflAlgorithmTest : public ENGAGE_TEST
{
protected:
    void SetUp() override
    {
        ENGAGE_TEST::SetUp();
        // The loader version, the information length and the default-values flag are read through
        // static calls, so they would otherwise carry over from the previous case.
        PGME_PFL_ALGORITHM::reset_process_state();
        PGM_USER_FLASH::set_table({});
    }
    void TearDown() override
    {
        // The pointer is null when loader() has not run since the last SetUp(), as in the first
        // round of a table test.
        if (m_algorithm)
            m_algorithm->end(0);
        // Users go before what they were built on: the algorithm was given the JTAG chain, the
        // JTAG chain was given the address of m_chain, and m_chain points into m_elements.
        m_algorithm.reset();
        m_jtag_chain.reset();
        m_chain.clear();
        m_elements.clear();
        // Message counts must start from zero for the next row of a table, since the tests compare
        // exact counts.
        m_posted.clear();
        PGM_USER_FLASH::set_table({});
        ENGAGE_TEST::TearDown();
    }

    // The FPGA ar5c10, configured, with a loader node of these options on its hub; one chain element
    // with a flash child per flash.
    SIM_PFL_NODE& loader(unsigned version, std::map<std::string, std::string> options, unsigned flashes = 1,
                         const std::string& density = "FLASH_128MBIT", bool with_node = true)
    {
        install({"ar5c10"});
        SIM_SRAM_FPGA& device = fpga(0);
        sim_configure_fpga(device);
        SIM_HUB_NODE_DESCRIPTION node;
        node.kind = "pfl";
        // Type 5 is what the search accepts as a loader. Type 6 puts a node on the hub that must
        // not be taken for one, which is how the not-found case is made.
        node.type = with_node ? 5 : 6;
        node.version = version;
        node.options = std::move(options);
        // Assigned after the options are copied, so the parameter wins over a "flashes" entry in
        // them.
        node.options["flashes"] = std::to_string(flashes);
        device.debug_hub()->add_node(sim_create_hub_node(node));
        auto element = std::make_unique<PGM_CHAIN_ELEMENT>(ZOZ_EZIICE_INDEX::lookup_device(std::string("ar5c10")));
        element->set_position(0);
        for (unsigned f = 0; f < flashes; ++f)
        {
            PGM_CHILD child;
            child.sec_device = ZOZ_EZIICE_INDEX::lookup_device(density);
            child.operation_mask = 1;
            child.flash_index = f;
            child.cfi = true;
            element->children().push_back(child);
        }
        // The raw pointer is taken before the move. Moving the unique_ptr leaves the element at
        // the same address, so the pointer stays valid as long as m_elements owns it.
        m_chain.push_back(element.get());
        m_elements.push_back(std::move(element));
        m_jtag_chain = std::make_unique<PGME_JTAG_CHAIN>(&m_chain, nullptr);
        m_algorithm = std::make_unique<PGME_PFL_ALGORITHM>(m_programmer.get(), m_jtag_chain.get(),
                                                           m_programmer->get_chain_id(), int(m_cable_id), false);
        return static_cast<SIM_PFL_NODE&>(device.debug_hub()->node(0));
    }

    // The loader found and its flashes identified; the elements hold no file to check against them.
    bool identify() { return m_algorithm->identify_flashes(0); }
    // Also usable after a failed identify(): the unknown-flash test reads the default values from
    // the record.
    const PGME_PFL_FLASH_RECORD& flash(unsigned f = 0) { return m_algorithm->flashes().at(f); }

    // Declared before the algorithm so that it is destroyed after it, should the members go
    // without TearDown() having reset them.
    std::unique_ptr<PGME_JTAG_CHAIN> m_jtag_chain;
    std::unique_ptr<PGME_PFL_ALGORITHM> m_algorithm;
};

// One simulated part behind one loader version, with the record that identification must produce.
// The density string goes to the chain child and density_mbit is checked in the record, so the two
// must agree within a row.
struct IDENTIFY_CASE
{
    unsigned part;
    unsigned version;
    const char* name;
    int command_set;
    uint32_t width;
    uint32_t density_mbit;
    uint32_t buffer_size;
    int mode;
    const char* density;
};

TEST_F(PflAlgorithmTest, InitIdentifiesEachKindOfFlash)
{
    const IDENTIFY_CASE cases[] = {
        {VK16_128, 3, "VK28F128", 1, 16, 128, 64, 2, "FLASH_128MBIT"},
        {AMD16_128, 5, "SP29GL128", 2, 16, 128, 64, 2, "FLASH_128MBIT"},
        {VK8_16, 6, "VK28F016B8", 1, 8, 16, 32, 2, "FLASH_16MBIT"},
        {VX32_64, 8, "VX28F640W32", 1, 32, 64, 64, 2, "FLASH_64MBIT"},
        {VK16_DUAL_512, 6, "VK28F512D", 1, 16, 512, 64, 2, "FLASH_512MBIT"},
        {K27_512, 8, "VK28F512K", 1, 16, 512, 1024, 2, "FLASH_512MBIT"},
    };
    for (const IDENTIFY_CASE& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The framework has already called SetUp() once, so each row first takes that world down.
        // The last row is cleaned up by the framework's own TearDown().
        TearDown();
        SetUp();
        loader(c.version, pfl_part(c.part), 1, c.density);
        ASSERT_TRUE(identify());
        EXPECT_EQ(c.name, flash().name);
        EXPECT_EQ(c.command_set, flash().command_set);
        EXPECT_EQ(c.width, flash().width);
        EXPECT_EQ(c.density_mbit, flash().density_mbit);
        EXPECT_EQ(c.buffer_size, flash().buffer_size);
        EXPECT_EQ(c.mode, flash().mode);
        EXPECT_EQ(c.version, PGME_PFL_ALGORITHM::ip_version());
        EXPECT_EQ(0u, count(18591));
    }
}

TEST_F(PflAlgorithmTest, DualDieMirrorsRegionsAndK27IsMarked)
{
    loader(6, pfl_part(VK16_DUAL_512), 1, "FLASH_512MBIT");
    ASSERT_TRUE(identify());
    EXPECT_TRUE(flash().dual_die);
    const PGME_PFL_CFI_INFO& info = m_algorithm->cfi_info(0);
    // One region is counted, and the copy for the second die is kept at index 4. 256 blocks of
    // 0x20000 bytes are 0x2000000 bytes, or 256 Mbit, which is one die; the two dies give the 512
    // Mbit checked below.
    EXPECT_EQ(1u, info.n_regions);
    EXPECT_EQ(256u, info.regions[4].blocks);
    EXPECT_EQ(0x20000u, info.regions[4].block_size);
    EXPECT_EQ(uint64_t(512) << 20, m_algorithm->flash_size_bits()[0]);
    EXPECT_FALSE(m_algorithm->k27_flash());
}

TEST_F(PflAlgorithmTest, TopBootAmdFlashReversesItsRegions)
{
    loader(5, pfl_part(AMD16_128_TOP));
    ASSERT_TRUE(identify());
    const PGME_PFL_CFI_INFO& info = m_algorithm->cfi_info(0);
    // An assertion, because the lines below index both regions. They must be in address order with
    // the small blocks last: 255 * 0x10000 + 8 * 0x2000 = 0x1000000 bytes, the full 128 Mbit.
    ASSERT_EQ(2u, info.n_regions);
    EXPECT_EQ(255u, info.regions[0].blocks);
    EXPECT_EQ(0x10000u, info.regions[0].block_size);
    EXPECT_EQ(8u, info.regions[1].blocks);
    EXPECT_EQ(0x2000u, info.regions[1].block_size);
}

TEST_F(PflAlgorithmTest, VirtualPairOfTwoX16FlashesIsOneX32Flash)
{
    loader(6, {{"part", std::to_string(VK16_256)}, {"pair", "1"}}, 1, "FLASH_512MBIT");
    ASSERT_TRUE(identify());
    EXPECT_TRUE(m_algorithm->virtual_x32());
    // The name remains that of a single chip while the size, buffer and block figures are those of
    // the pair: two chips of 256 Mbit give 512 Mbit.
    EXPECT_EQ("VK28F256", flash().name);
    EXPECT_EQ(uint64_t(512) << 20, m_algorithm->flash_size_bits()[0]);
    EXPECT_EQ(128u, flash().buffer_size);
    EXPECT_EQ(0x40000u, m_algorithm->cfi_info(0).regions[0].block_size);
}

TEST_F(PflAlgorithmTest, UserFlashTableWinsOverTheDatabase)
{
    // The identifiers must match what the simulated VK16_128 reports, or the entry would not be
    // chosen. The four times all differ, so the checks for 33 and 44 also prove that the buffer
    // times are used and not the word times.
    PGM_USER_FLASH_ENTRY entry;
    entry.name = "BOARD_FLASH";
    entry.manufacturer_id = 0x89;
    entry.device_id = 0x8918;
    entry.vokra_command_set = true;
    entry.typical_word_us = 11;
    entry.maximum_word_us = 22;
    entry.typical_buffer_us = 33;
    entry.maximum_buffer_us = 44;
    PGM_USER_FLASH::set_table({entry});
    loader(3, pfl_part(VK16_128));
    ASSERT_TRUE(identify());
    EXPECT_EQ("BOARD_FLASH", flash().name);
    EXPECT_EQ(33u, flash().typical_program_us);
    EXPECT_EQ(44u, flash().maximum_program_us);
}

TEST_F(PflAlgorithmTest, UnknownFlashGetsDefaultsAndIsNotRecognised)
{
    loader(3, pfl_part(VK16_UNKNOWN));
    EXPECT_FALSE(identify());
    EXPECT_EQ(1u, count(18591));
    // The record is filled in even though identify() returned false: word mode with 200 and 400
    // microseconds as typical and maximum times.
    EXPECT_EQ(PGME_PFL_ALGORITHM::MOD_WORD, flash().mode);
    EXPECT_EQ(200u, flash().typical_program_us);
    EXPECT_EQ(400u, flash().maximum_program_us);
    EXPECT_TRUE(PGME_PFL_ALGORITHM::default_values_used());
    EXPECT_EQ("Using default flash programming values", text_of(209006));
}

TEST_F(PflAlgorithmTest, SecondFlashUnknownStillInits)
{
    loader(6, {{"part0", std::to_string(VK16_128)}, {"part1", std::to_string(VK16_UNKNOWN)}}, 2);
    // One recognised flash is enough for success. The unknown one still counts in n_flash() and
    // still posts its message.
    EXPECT_TRUE(identify());
    EXPECT_EQ(2, m_algorithm->n_flash());
    EXPECT_EQ("VK28F128", flash(0).name);
    EXPECT_EQ(1u, count(18591));
}

TEST_F(PflAlgorithmTest, LoaderVersionsGiveTheirFlashCountAndInformationWidth)
{
    // The version 5 row has three flashes behind the loader but expects one, while versions 6 and
    // 8 report the real number. The information length changes from 23 to 32 between the same two
    // versions.
    struct
    {
        unsigned version;
        unsigned flashes;
        int expected;
        unsigned info_length;
    } cases[] = {{0, 1, 1, 23}, {3, 1, 1, 23}, {5, 3, 1, 23}, {6, 2, 2, 32}, {8, 3, 3, 32}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.version);
        TearDown();
        SetUp();
        loader(c.version, pfl_part(VK16_128), c.flashes);
        EXPECT_TRUE(identify());
        EXPECT_EQ(c.expected, m_algorithm->n_flash());
        EXPECT_EQ(c.info_length, PGME_PFL_ALGORITHM::info_length());
    }
}

TEST_F(PflAlgorithmTest, LoaderNotFoundAndGrantTimeOut)
{
    loader(3, pfl_part(VK16_128), 1, "FLASH_128MBIT", false);
    EXPECT_FALSE(identify());
    EXPECT_EQ(1u, count(209062));
    EXPECT_EQ("Flash Loader IP not loaded on device 1", text_of(209062));

    TearDown();
    SetUp();
    loader(3, {{"part", "0"}, {"grant", "0"}});
    // Read after loader() so that the time spent building the world is not counted. The wait has
    // to last at least 60 seconds, and the waiting text is repeated during it.
    const unsigned long long t0 = gen_clock_now_us();
    EXPECT_FALSE(identify());
    EXPECT_EQ(1u, count(209064));
    EXPECT_GE(gen_clock_now_us() - t0, 60000000ull);
    EXPECT_GT(count(209018), 100u);
}

TEST_F(PflAlgorithmTest, SlowGrantPostsTheWaitingText)
{
    loader(6, {{"part", "0"}, {"grant", "4"}});
    EXPECT_TRUE(identify());
    EXPECT_GE(count(209018), 1u);
    EXPECT_EQ(0u, count(209064));
}

struct BAD_TABLE
{
    const char* what;
    std::vector<std::pair<unsigned, uint8_t>> patches;   // CFI address, value
    unsigned message;
};

TEST_F(PflAlgorithmTest, MalformedQueryTablesAreRefused)
{
    // Each row damages one property of a table that is otherwise valid. Address 0x27 holds the
    // size as a power of two, so 29 means 2^29 bytes. Addresses 0x2D and 0x2E hold the block count
    // less one, low byte first: 0x0FFF means 4096 blocks, and 10 leaves just 11 blocks for a 16 MB
    // die.
    const BAD_TABLE cases[] = {
        {"region count beyond the table", {{0x2C, 9}}, 209025},
        {"no regions", {{0x2C, 0}}, 209025},
        {"implausible size", {{0x27, 60}}, 209025},
        {"regions short of the die", {{0x2D, 10}}, 209025},
        {"unknown command set", {{0x13, 0x07}}, 209025},
        // 4 Gbit in 4096 blocks of 128 KB: no density class holds it.
        {"no density class", {{0x27, 29}, {0x2D, 0xFF}, {0x2E, 0x0F}}, 18591},
    };
    for (const BAD_TABLE& c : cases)
    {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // The patches must go in between loader(), which creates the flash, and identify(), which
        // reads its table.
        SIM_PFL_NODE& node = loader(3, pfl_part(VK16_128));
        for (const auto& [index, value] : c.patches)
            node.flash(0).cfi()[index] = value;
        EXPECT_FALSE(identify());
        EXPECT_GE(count(c.message), 1u);
    }
}

TEST_F(PflAlgorithmTest, HubErrorsPostTheirMessages)
{
    loader(3, pfl_part(VK16_128));
    struct
    {
        int code;
        unsigned message;
    } cases[] = {{1, 209036}, {11, 209035}, {7, 209053}};
    for (const auto& c : cases)
    {
        m_posted.clear();
        m_algorithm->report_hub_error(c.code);
        EXPECT_EQ(1u, count(c.message)) << c.code;
    }
    // Code 0 stands for no error and must post nothing, so the list is emptied first to make the
    // check meaningful.
    m_posted.clear();
    m_algorithm->report_hub_error(0);
    EXPECT_TRUE(m_posted.empty());
}

TEST_F(PflAlgorithmTest, OverridesActOnlyInEnhancedMode)
{
    cfg_set_on("PGM_PFL_OVERWRITE_PARAM_WORD_NBUFFER", true);
    cfg_set_on("PGM_PFL_PARAM_WORD_NBUFFER", true);
    loader(3, pfl_part(VK16_128));
    ASSERT_TRUE(identify());
    EXPECT_EQ(PGME_PFL_ALGORITHM::MOD_BUFF, flash().mode);

    // The second half repeats the part and the settings and changes just the loader version from 3
    // to 5, so the different mode comes from the version.
    TearDown();
    SetUp();
    cfg_set_on("PGM_PFL_OVERWRITE_PARAM_WORD_NBUFFER", true);
    cfg_set_on("PGM_PFL_PARAM_WORD_NBUFFER", true);
    loader(5, pfl_part(VK16_128));
    ASSERT_TRUE(identify());
    EXPECT_EQ(PGME_PFL_ALGORITHM::MOD_WORD, flash().mode);
}

TEST_F(PflAlgorithmTest, EndLeavesTheFlashInReadModeAndFreesTheNode)
{
    SIM_PFL_NODE& node = loader(6, pfl_part(VK16_128));
    ASSERT_TRUE(identify());
    // TearDown() calls end(0) once more on the same algorithm, so a repeated end has to be
    // harmless.
    EXPECT_TRUE(m_algorithm->end(0));
    EXPECT_TRUE(node.flash(0).in_read_array_mode());
    expect_nothing_held();
}

} // namespace
