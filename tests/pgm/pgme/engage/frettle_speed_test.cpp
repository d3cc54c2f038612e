// Speed mode of the Zeb 10 algorithm: each flash FPGA is configured with its speed-mode design by a
// private run, and its sectors go through the design's flash-programming node; the ICB and check
// words over JTAG in background ISP. The model's flash after the run, and the node's view of it.
#include "frettle_fixture.h"

#include "pgm/pgme/pgme_frettle_algorithm.h"
#include "platform/devdb/devdb_parts.h"
#include "platform/sim/models/sim_flash_isp_node.h"

#include <filesystem>

namespace
{
constexpr unsigned FULL_CHIP = 16139;
constexpr unsigned PROCESSING_ERROR = 209004;
constexpr uint32_t CFM0 = 0x1C000;
// Node operation masks.
constexpr unsigned NODE_ERASE = 1, NODE_PROGRAM_VERIFY = 4 | 8;

class FRETTLE_SPEED_TEST : public FRETTLE_TEST
{
protected:
    void SetUp() override
    {
        FRETTLE_TEST::SetUp();
        cfg_set_settings_folder(m_dir.path());
    }

    // The speed-mode image of a part where the engine looks for it: a configuration file whose
    // design carries the flash-programming node.
    void speed_image(const std::string& part, bool marked = true)
    {
        std::size_t n_bytes = 0;
        for (const DEV_PART_RECORD& row : devdb_get_part_records())
            if (part == row.name)
                n_bytes = std::size_t(row.config_bits / 8);
        PGMTEST_PROGRAMMING_FILE file;
        file.kind = PGMIO_CONTAINER_SOF;
        file.device = part;
        if (marked)
            file.named_flag("SPEEDMODE_IMAGE", true);
        file.config = sim_fpga_configuration_image(
            SIM_FLASH_FPGA::speed_design_payload(pgmtest_pattern_bytes(n_bytes - SIM_FPGA_IMAGE_OVERHEAD, 77)));
        std::filesystem::create_directories(m_dir.path() + "/speedmode");
        ASSERT_TRUE(file.write(m_dir.path() + "/speedmode/" + part + ".sof"));
    }

    // Puts a flash-programming node with the options on device i's hub (the design's node).
    SIM_FLASH_ISP_NODE& node(std::size_t i, const std::map<std::string, std::string>& options = {})
    {
        SIM_HUB_NODE_DESCRIPTION description;
        description.kind = "flash_isp";
        description.type = SIM_FLASH_ISP_NODE::TYPE;
        description.options = options;
        SIM_DEBUG_HUB& hub = *flash_fpga(i).debug_hub();
        EXPECT_TRUE(hub.add_node(sim_create_hub_node(description)));
        return dynamic_cast<SIM_FLASH_ISP_NODE&>(hub.node(hub.node_count() - 1));
    }

    // A CFM0-only update: the element asks nothing itself, a flash child covering CFM0 asks to program.
    void cfm0_only(std::size_t i)
    {
        PGM_CHILD child;
        child.flash_map_type = 8;
        child.start_address = CFM0;
        child.bitstream_bits = 0x4000 * 8;
        child.operation_mask = PGM_OP_PROGRAM;
        m_chain[i]->children().push_back(child);
    }

    static std::vector<uint8_t> erased(uint32_t size) { return std::vector<uint8_t>(size, 0xFF); }
};
} // namespace

TEST_F(FRETTLE_SPEED_TEST, SectorsGoThroughTheNodeAndTheFlashEqualsTheImage)
{
    install({"zb10m08", "zb10m08"}, "flash_fpga");
    chain_of({"zb10m08", "zb10m08"});
    speed_image("zb10m08");
    SIM_FLASH_ISP_NODE& first_node = node(0);
    SIM_FLASH_ISP_NODE& second_node = node(1, {{"memories", "4"}, {"depth", "6"}});
    // The first image ends 4 KB short of the device: the rest of CFM0 is programmed erased.
    std::vector<uint8_t> first = image(0, 0x1F000, PGM_OP_PROGRAM | PGM_OP_VERIFY, 1);
    first.resize(0x20000, 0xFF);
    const auto second = image(1, 0x20000, PGM_OP_PROGRAM, 2);

    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << m_recorder.errors();
    EXPECT_EQ(count(SUCCEEDED), 1u) << "the private configuration runs are steps of the run, which succeeds once";
    expect_flash_equals(flash_fpga(0), first, k_m08);
    expect_flash_equals(flash_fpga(1), second, k_m08);
    // The ICB was written over JTAG in background ISP after a whole-chip clear; the check words follow it.
    EXPECT_EQ(flash_fpga(0).flash_word(0x8000 / 4), CHECK_WORD_IN_FLASH);
    EXPECT_EQ(flash_fpga(1).flash_word(0x8008 / 4), CHECK_WORD_IN_FLASH);
    for (std::size_t i = 0; i < 2; ++i)
    {
        SIM_FLASH_FPGA& device = flash_fpga(i);
        EXPECT_EQ(device.configuration().configurations(), 1u) << "one private configuration run";
        EXPECT_FALSE(device.in_isp());
        EXPECT_FALSE(device.speed_design_running()) << "the closing cycle reloads the device";
        EXPECT_EQ(device.sector_erases(), 0u) << "no JTAG sector stage";
    }
    // The chip was cleared, so no sector needs the node's erase; every sector is programmed and verified.
    EXPECT_EQ(first_node.operations(), std::vector<unsigned>(5, NODE_PROGRAM_VERIFY));
    EXPECT_EQ(second_node.operations(), std::vector<unsigned>(5, NODE_PROGRAM_VERIFY));
    EXPECT_EQ(second_node.transfers(), (0x2000 * 2 + 0x4000 * 3) / 4 / 64u);
    EXPECT_GT(first_node.wait_steps(), 0u) << "transfers outlast the host's idle clocks";
    EXPECT_LE(*std::max_element(s_progress.begin(), s_progress.end()), 100u);
    EXPECT_GT(std::count_if(s_progress.begin(), s_progress.end(), [](unsigned p) { return p > 0 && p < 100; }), 3);
    expect_nothing_held();
}

TEST_F(FRETTLE_SPEED_TEST, AProgramBlockThatFailsIsRetriedWithEraseAdded)
{
    install({"zb10m08"}, "flash_fpga");
    chain_of({"zb10m08"});
    speed_image("zb10m08");
    SIM_FLASH_ISP_NODE& isp = node(0, {{"fail_block", "5"}, {"fail_times", "1"}});
    const auto bytes = image(0, 0x20000, PGM_OP_PROGRAM, 3);

    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << m_recorder.errors();
    const std::vector<unsigned> expected = {NODE_PROGRAM_VERIFY, NODE_PROGRAM_VERIFY, NODE_PROGRAM_VERIFY, NODE_PROGRAM_VERIFY,
                                            NODE_PROGRAM_VERIFY, NODE_ERASE | NODE_PROGRAM_VERIFY};
    EXPECT_EQ(isp.operations(), expected);
    expect_flash_equals(flash_fpga(0), bytes, k_m08);
}

TEST_F(FRETTLE_SPEED_TEST, FailuresAfterANewIcbEndWithTheChipCleared)
{
    struct CASE
    {
        const char* what;
        std::map<std::string, std::string> node_options;
        unsigned cfm0_operations;  // on the failing sector
        unsigned wait_steps;
    };
    const CASE cases[] = {
        {"a sector failing three times", {{"fail_block", "5"}, {"fail_times", "3"}}, 3, 0},
        {"a node that stays busy", {{"never_done", "1"}}, 0, 3 * 100},
    };
    for (const CASE& c : cases)
    {
        install({"zb10m08"}, "flash_fpga");
        chain_of({"zb10m08"});
        speed_image("zb10m08");
        SIM_FLASH_ISP_NODE& isp = node(0, c.node_options);
        image(0, 0x20000, PGM_OP_PROGRAM, 4);
        m_posted.clear();

        EXPECT_FALSE(engage(PGM_MODE_JTAG)) << c.what;
        SIM_FLASH_FPGA& device = flash_fpga(0);
        if (c.wait_steps)
        {
            EXPECT_EQ(isp.operations().size(), 3u) << c.what << ": three attempts of the first sector";
            EXPECT_EQ(isp.wait_steps(), c.wait_steps) << c.what;
        }
        else
            EXPECT_EQ(isp.operations().size(), 4u + c.cfm0_operations) << c.what;
        // The closing cycle cleared the chip: neither the new ICB nor its check words remain.
        EXPECT_EQ(device.flash_bytes(0, 0x800), erased(0x800)) << c.what;
        EXPECT_EQ(device.flash_word(0x8000 / 4), 0xFFFFFFFFu) << c.what;
        EXPECT_EQ(device.flash_bytes(CFM0, 0x4000), erased(0x4000)) << c.what;
        EXPECT_FALSE(device.in_isp()) << c.what;
        EXPECT_FALSE(device.speed_design_running()) << c.what;
        expect_nothing_held();
    }
}

TEST_F(FRETTLE_SPEED_TEST, AConfigurationRunThatClearedTheFlashTurnsAPartialUpdateIntoAWholeChip)
{
    struct CASE
    {
        const char* what;
        bool flash_ready;  // the private run finds the flash prepared and clears nothing
        bool whole_chip;
    };
    const CASE cases[] = {
        {"prepared flash", true, false},
        {"flash cleared by the configuration run", false, true},
    };
    for (const CASE& c : cases)
    {
        install({"zb10m08"}, "flash_fpga", "USB-Zapline [USB-0]", {{"flash_ready", c.flash_ready ? "1" : "0"}});
        speed_image("zb10m08");
        SIM_FLASH_ISP_NODE& isp = node(0);
        const std::vector<uint8_t> old_ufm = pgmtest_pattern_bytes(0x4000, 5);
        flash_fpga(0).write_flash_bytes(0x10000, old_ufm);
        // The device holds the ICB backup the new image carries, so the update may keep its ICB.
        chain_of({"zb10m08"});
        std::vector<uint8_t> bytes = image(0, 0x20000, 0, 6);
        for (unsigned j = 0; j < 8; ++j)
        {
            bytes[CFM0 + 2 * j + 1] = uint8_t(0x40 + j);
            bytes[CFM0 + 2 * j] = uint8_t(~(0x40 + j));
        }
        m_chain[0]->get_writable_bitfield()->primary().bytes.assign(bytes.begin(), bytes.end());
        m_chain[0]->get_writable_bitfield()->set_icb_backup(true);
        flash_fpga(0).write_flash_bytes(CFM0, std::vector<uint8_t>(bytes.begin() + CFM0, bytes.begin() + CFM0 + 16));
        cfm0_only(0);
        m_posted.clear();

        EXPECT_TRUE(engage(PGM_MODE_JTAG)) << c.what << m_recorder.errors();
        EXPECT_EQ(count(FULL_CHIP), c.whole_chip ? 1u : 0u) << c.what;
        SIM_FLASH_FPGA& device = flash_fpga(0);
        EXPECT_EQ(device.flash_bytes(CFM0, 0x4000), std::vector<uint8_t>(bytes.begin() + CFM0, bytes.end())) << c.what;
        const std::vector<uint8_t> ufm = device.flash_bytes(0x10000, 0x4000);
        if (c.whole_chip)
        {
            expect_flash_equals(device, bytes, k_m08);
            EXPECT_EQ(isp.operations(), std::vector<unsigned>(5, NODE_PROGRAM_VERIFY)) << c.what;
        }
        else
        {
            EXPECT_EQ(ufm, old_ufm) << c.what << ": the user flash is left alone";
            // Only CFM0, erased by the node itself as the chip was not cleared.
            EXPECT_EQ(isp.operations(), std::vector<unsigned>{NODE_ERASE | NODE_PROGRAM_VERIFY}) << c.what;
        }
    }
}

TEST_F(FRETTLE_SPEED_TEST, AnImageThatIsNoSpeedModeDesignFailsTheRunAndEveryDeviceLeavesIsp)
{
    install({"zb10m08", "zb10m08"}, "flash_fpga");
    chain_of({"zb10m08", "zb10m08"});
    speed_image("zb10m08", false);  // a plain design: the private run would program it into the flash
    image(0, 0x20000, PGM_OP_PROGRAM, 9);
    image(1, 0x20000, PGM_OP_PROGRAM, 10);

    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(PROCESSING_ERROR), 1u);
    for (std::size_t i = 0; i < 2; ++i)
    {
        EXPECT_FALSE(flash_fpga(i).in_isp()) << i;
        EXPECT_EQ(flash_fpga(i).words_written(), 0u) << i;
        EXPECT_EQ(flash_fpga(i).clears(), 0u) << i;
    }
    expect_nothing_held();
}

TEST_F(FRETTLE_SPEED_TEST, ANodeWhoseGeometryDoesNotFitTheSectorsFailsTheDeviceWithAMessage)
{
    const std::map<std::string, std::string> geometries[] = {
        {{"memories", "0"}},
        {{"depth", "21"}},
        {{"depth", "12"}},  // 4096 words: more than a user-flash sector
        {{"depth", "255"}},
    };
    for (const auto& options : geometries)
    {
        const std::string what = options.begin()->first + "=" + options.begin()->second;
        install({"zb10m08"}, "flash_fpga");
        chain_of({"zb10m08"});
        speed_image("zb10m08");
        SIM_FLASH_ISP_NODE& isp = node(0, options);
        image(0, 0x20000, PGM_OP_PROGRAM, 7);
        m_posted.clear();

        EXPECT_FALSE(engage(PGM_MODE_JTAG)) << what;
        EXPECT_EQ(count(PROCESSING_ERROR), 1u) << what;
        EXPECT_TRUE(isp.operations().empty()) << what;
        EXPECT_EQ(flash_fpga(0).flash_bytes(0, 0x800), erased(0x800)) << what << ": the new ICB was cleared";
        expect_nothing_held();
    }
}

TEST_F(FRETTLE_SPEED_TEST, WithoutSpeedModeTheJtagStagesProgramTheSectors)
{
    struct CASE
    {
        const char* what;
        const char* part;
        unsigned ops;
        unsigned option_byte;
        bool setting_on;
        uint32_t image_bytes;   // the part's whole flash
    };
    const CASE cases[] = {
        {"setting off", "zb10m08", PGM_OP_PROGRAM, 0, false, 0x20000},
        {"examine", "zb10m08", PGM_OP_PROGRAM | PGM_OP_EXAMINE, 0, true, 0x20000},
        {"real-time ISP", "zb10m08", PGM_OP_PROGRAM, 0x02, true, 0x20000},
        {"I/O clamp", "zb10m16", PGM_OP_PROGRAM, 0, true, 0x30000},
        {"erase only", "zb10m08", PGM_OP_ERASE, 0, true, 0x20000},
    };
    for (const CASE& c : cases)
    {
        cfg_clear_all();
        cfg_set_settings_folder(m_dir.path());
        cfg_set_on("PGM_ZEB10_POF_SPEEDMODE", c.setting_on);
        install({c.part}, "flash_fpga");
        chain_of({c.part});
        speed_image(c.part);
        image(0, c.image_bytes, c.ops, 8);
        m_chain[0]->set_option_byte(c.option_byte);

        EXPECT_TRUE(engage(PGM_MODE_JTAG)) << c.what << m_recorder.errors();
        EXPECT_EQ(flash_fpga(0).configuration().configurations(), 0u) << c.what << ": no speed-mode design";
        EXPECT_GT(flash_fpga(0).words_written() + flash_fpga(0).clears(), 0u) << c.what << ": JTAG stages ran";
    }
    // The key-programming object never takes speed mode.
    install({"zb10m08"}, "flash_fpga");
    chain_of({"zb10m08"});
    speed_image("zb10m08");
    PGME_FRETTLE_ALGORITHM keys(m_programmer.get(), &m_chain, m_programmer->get_chain_id(), int(m_cable_id), true);
    EXPECT_FALSE(keys.check_speedmode());
}
