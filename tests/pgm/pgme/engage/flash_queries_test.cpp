// The programmer's flash queries outside a run: generic quad-SPI names, the serial flash named
// through its loader's silicon ID, the flash behind an SDM and its status through the simulated
// SDM, the flash-loader IP on a device's debug hub, and every query without a cable.
#include "sfl_fixture.h"

#include "platform/proglib/proglib_device_index.h"
#include "platform/sim/models/sim_debug_hub.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "support/sim_worlds.h"

namespace
{
constexpr unsigned UNEXPECTED_ERROR = 209053;
constexpr std::uint8_t PART_DATABASE_FLAG = 0x20;

TEST(FLASH_QUERIES, GenericQuadSpiNamesOfPartNamesAndDensities)
{
    struct CASE
    {
        const char* name;
        const char* generic;
    };
    const CASE names[] = {
        {"MT25QU01G", "QSPI1GB"},     {"MT25QL512", "QSPI512MB"},   {"MT25QU01G*2", "QSPI2GB"},
        {"2*MT25QU01G", "QSPI1GB"},   {"KRNQ256", "QSPI256MB"},     {"KRNQ1024", "QSPI1GB"},
        {"KRNQL512", "QSPI512MB"},    {"KRNQ64", "KRNQ64"},         {"KRNQ4A", "KRNQ4A"},
        {"S25FL512S", "QSPI512MB"},   {"S25FL064L", "S25FL064L"},   {"MX66U2G45G", "QSPI2GB"},
        {"KRNQ256*3", "QSPI768MB"},   {"KRNQ256*2", "QSPI512MB"},   {"KRNQ128A", "KRNQ128A"},
        {"S25FL064", "S25FL064"},     {"KRNS64", "KRNS64"},         {"KRNS16", "KRNS16"},
        {"", ""},                     {"KRNQ256*9", "KRNQ256*9"},
        // A count outside 1..3 leaves the name as it is.
        {"KRNQ256*4", "KRNQ256*4"},   {"KRNQ256*0", "KRNQ256*0"},
        // 4194304 Gbit is 2^32 Mbit: counted in 32 bits it would come to 0.
        {"KRNQ4194304G", "QSPI4194304GB"},
    };
    for (const CASE& c : names)
        EXPECT_EQ(c.generic, PGME_PROGRAMMER::get_generic_qspi_name(c.name)) << c.name;

    struct DENSITY
    {
        unsigned long bytes;
        const char* generic;
    };
    const DENSITY densities[] = {
        {67108864, "QSPI512"}, {134217728, "QSPI01G"}, {268435456, "QSPI02G"}, {0, "QSPI0"},
        {33554432, "QSPI256"}, {1ul << 40, "QSPI08192G"},
    };
    for (const DENSITY& d : densities)
        EXPECT_EQ(d.generic, PGME_PROGRAMMER::get_generic_qspi_name_from_density(d.bytes)) << d.bytes;
}

TEST_F(SFL_TEST, LegacyDetectionNamesTheFlashBySiliconIdByte)
{
    // The loader's silicon-ID byte names the flash; only a quad-SPI name becomes generic.
    struct CASE
    {
        const char* flash;
        const char* name;
    };
    const CASE cases[] = {{"KRNS16", "KRNS16"}, {"KRNS64", "KRNS64"}, {"KRNS128", "KRNS128"}, {"KRNQ256", "QSPI256MB"},
                          {"KRNQ512", "QSPI512MB"}};
    cfg_set_on("pgme_sfl_legacy_auto_detect_flow", true);
    for (const CASE& c : cases) {
        m_elements.clear();
        install_loader({{"flash", c.flash}});
        EXPECT_EQ(c.name, m_programmer->get_jic_device_name_from_id(m_chain, 0)) << c.flash;
        EXPECT_FALSE(m_chain[0]->get_flag_byte() & PART_DATABASE_FLAG) << c.flash;
        expect_nothing_held();
    }
}

class SDM_QUERY_TEST : public ENGAGE_TEST
{
protected:
    // One SDM device with the model options; the chain of its element.
    SIM_SDM_STATE& install_sdm(const std::map<std::string, std::string>& options)
    {
        install_kinds({{"ts1s40", "sdm"}}, "USB-Zapline [USB-0]", options);
        PGMTEST_CDF cdf;
        cdf.add("ts1s40", 0, "");
        chain(cdf);
        return dynamic_cast<SIM_SDM_DEVICE&>(m_world->cable(0).chain().device(0)).state();
    }
    bool part_database_flag() const { return m_chain[0]->get_flag_byte() & PART_DATABASE_FLAG; }
};

TEST_F(SDM_QUERY_TEST, QuadSpiNameFromThePartDatabaseTheLegacyTableOrTheSize)
{
    struct CASE
    {
        const char* id;
        const char* size;
        const char* name;
        bool database;
    };
    const CASE cases[] = {
        {"0x1920EF", "33554432", "ZQ25Q256", true},     // the part database knows it
        {"0x19BB20", "33554432", "QSPI256MB", false},   // MT25QU256 in the legacy table
        // Two legacy records match: N25Q128 defers to a later match, MT25QL128 has the last word.
        {"0x18BA20", "16777216", "QSPI128MB", false},
        {"0x19EEEE", "33554432", "QSPI256", false},     // unknown: named from its size
        {"0x17EEEE", "8388608", "QSPI64", false},
    };
    for (const CASE& c : cases) {
        SIM_SDM_STATE& sdm = install_sdm({{"qspi0_id", c.id}, {"qspi0_size", c.size}});
        m_chain[0]->set_flag(PART_DATABASE_FLAG, !c.database);
        EXPECT_EQ(c.name, m_programmer->get_sdm_qspi_flash_name(m_chain, 0)) << c.id;
        EXPECT_EQ(c.database, part_database_flag()) << c.id;
        EXPECT_FALSE(sdm.qspi_open) << "the flash is closed again";
        EXPECT_TRUE(m_programmer->check_sdm_trampoline(m_chain, 0)) << c.id;
        EXPECT_TRUE(m_posted.empty());
        expect_nothing_held();
    }
}

TEST_F(SDM_QUERY_TEST, QuadSpiNameIsEmptyWithoutAFlash)
{
    install_sdm({{"qspi1_size", "8388608"}});   // nothing on chip select 0
    EXPECT_EQ("", m_programmer->get_sdm_qspi_flash_name(m_chain, 0));
    EXPECT_FALSE(m_programmer->check_sdm_trampoline(m_chain, 0));
    expect_nothing_held();
}

TEST_F(SDM_QUERY_TEST, SdmmcNameFromItsSizeInSixtyFourBits)
{
    // 8 GiB: the size's high word is 2.
    install_sdm({{"sdmmc_capacity", "0x200000000"}});
    m_chain[0]->set_flag(PART_DATABASE_FLAG, false);
    EXPECT_EQ("EMMC_8GB", m_programmer->get_sdm_sdmmc_flash_name(m_chain, 0));
    EXPECT_FALSE(part_database_flag()) << "the SD/MMC query leaves the flag alone";
    // 4 GiB, a size no card of the database has.
    install_sdm({{"sdmmc_capacity", "0x100000000"}});
    EXPECT_EQ("", m_programmer->get_sdm_sdmmc_flash_name(m_chain, 0));
    expect_nothing_held();
}

TEST_F(SDM_QUERY_TEST, StatusCheckFollowsTheConfigurationState)
{
    SIM_SDM_STATE& sdm = install_sdm({});
    EXPECT_TRUE(m_programmer->check_sdm_status(m_chain, 0));
    sdm.config_state = SIM_SDM_CONFIG_STATE::FAILED;
    EXPECT_FALSE(m_programmer->check_sdm_status(m_chain, 0));
    expect_nothing_held();
}

TEST_F(SDM_QUERY_TEST, EveryQueryWithoutACableOrPastTheChainIsEmpty)
{
    install_sdm({});
    for (PGME_PROGRAMMER* programmer : {new PGME_PROGRAMMER, m_programmer.get()}) {
        const bool cable = programmer == m_programmer.get();
        const unsigned index = cable ? 5 : 0;
        EXPECT_EQ("", programmer->get_sdm_qspi_flash_name(m_chain, index));
        EXPECT_EQ("", programmer->get_sdm_sdmmc_flash_name(m_chain, index));
        EXPECT_FALSE(programmer->check_sdm_status(m_chain, index));
        EXPECT_FALSE(programmer->check_sdm_trampoline(m_chain, index));
        EXPECT_EQ("", programmer->get_jic_device_name_from_id(m_chain, index));
        EXPECT_EQ("", programmer->get_npfl_device_name(m_chain, index));
        EXPECT_EQ("", programmer->get_qpfl_device_name(m_chain, int(index)));
        EXPECT_EQ("", programmer->get_cfi_name(m_chain, index));
        EXPECT_EQ(0u, programmer->get_n_cfi_flash(m_chain, index));
        if (!cable)
            delete programmer;
    }
    expect_nothing_held();
}

class JIC_IP_TEST : public ENGAGE_TEST
{
protected:
    // A configured ar5c10 whose hub carries nodes of these (manufacturer, type); its element.
    PGM_CHAIN_ELEMENT& fpga_with_nodes(const std::vector<std::pair<unsigned, unsigned>>& nodes)
    {
        install({"ar5c10"});
        sim_configure_fpga(fpga(0));
        for (const auto& [manufacturer, type] : nodes) {
            SIM_HUB_NODE_DESCRIPTION node;
            node.kind = "loopback";
            node.manufacturer = manufacturer;
            node.type = type;
            EXPECT_TRUE(fpga(0).debug_hub()->add_node(sim_create_hub_node(node)));
        }
        m_element = std::make_unique<PGM_CHAIN_ELEMENT>(ZOZ_EZIICE_INDEX::lookup_device(std::string("ar5c10")));
        return *m_element;
    }
    PGM_JIC_ID check(PGM_CHAIN_ELEMENT& element, const char* hardware = "USB-Zapline [USB-0]")
    {
        return m_programmer->check_for_jic_ip(&element, hardware, &m_count, &m_names);
    }

    std::unique_ptr<PGM_CHAIN_ELEMENT> m_element;
    unsigned long m_count = 0;
    const char* const* m_names = nullptr;
};

TEST_F(JIC_IP_TEST, FirstLoaderNodeOnTheHubGivesItsType)
{
    struct CASE
    {
        std::vector<std::pair<unsigned, unsigned>> nodes;
        bool old_node_ids;
        PGM_JIC_ID type;
    };
    const CASE cases[] = {
        {{}, false, 0},
        {{{110, 4}}, false, 4},
        {{{110, 0}, {110, 3}, {110, 12}, {110, 5}}, false, 12},
        // Another maker's node in front of a loader does not hide it.
        {{{32, 5}, {110, 11}}, false, 11},
        {{{32, 5}}, false, 0},
        // Older loader node types count only with their setting; other node types never.
        {{{110, 6}}, false, 0},
        {{{110, 6}}, true, 6},
        {{{110, 7}, {110, 5}}, false, 5},
        {{{110, 3}}, false, 0},
    };
    for (const CASE& c : cases) {
        PGM_CHAIN_ELEMENT& element = fpga_with_nodes(c.nodes);
        cfg_set_on("pgm_enable_old_pfl_node_id", c.old_node_ids);
        EXPECT_EQ(c.type, check(element)) << c.nodes.size() << " nodes, first type "
                                          << (c.nodes.empty() ? 0 : c.nodes[0].second);
        EXPECT_EQ(1u, m_count) << "the hub's device list is kept";
        ASSERT_NE(nullptr, m_names);
        EXPECT_EQ(c.type, check(element)) << "from the kept list";
        EXPECT_TRUE(m_posted.empty());
        expect_nothing_held();
    }
}

TEST_F(JIC_IP_TEST, DeviceWithoutAHubGivesNothingSilently)
{
    PGM_CHAIN_ELEMENT& element = fpga_with_nodes({{110, 4}});
    install({"ar5c10"});   // the same device, not configured: no hub answers
    EXPECT_EQ(0u, check(element));
    EXPECT_TRUE(m_posted.empty());
    EXPECT_EQ(1u, m_count);
    expect_nothing_held();
}

TEST_F(JIC_IP_TEST, HubErrorsPostTheirCodeAndClearTheKeptList)
{
    PGM_CHAIN_ELEMENT& element = fpga_with_nodes({{110, 4}});
    ASSERT_EQ(4u, check(element));

    EXPECT_EQ(0u, check(element, "No such cable"));
    EXPECT_EQ(1u, count(UNEXPECTED_ERROR));
    EXPECT_EQ("Unexpected error in JTAG server -- error code 1", text_of(UNEXPECTED_ERROR));
    EXPECT_EQ(0u, m_count);
    EXPECT_EQ(nullptr, m_names);

    // A position the cable's chain does not have.
    m_posted.clear();
    element.set_position(3);
    EXPECT_EQ(0u, check(element));
    EXPECT_EQ(1u, count(UNEXPECTED_ERROR));
    EXPECT_EQ(nullptr, m_names);

    // The JTAG client refuses the hub's first scan.
    m_posted.clear();
    element.set_position(0);
    m_world->inject_error("hwl_access_ir", 1, HWL_ERR_NOT_LOCKED);
    EXPECT_EQ(0u, check(element));
    EXPECT_EQ(1u, count(UNEXPECTED_ERROR));
    EXPECT_EQ(0u, m_count);
    expect_nothing_held();
}
} // namespace
