// SDM devices in a JTAG run: configured through the algorithm library beside SRAM FPGAs, a chain that
// changes when the configured design adds a TAP, and the order of the SDM operations by mode.
#include "engage_fixture.h"

#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_jtag_sequence.h"
#include "pgm/pgme/pgme_unified_algorithm.h"
#include "platform/proglib/algo/pgmalgo.h"
#include "platform/proglib/algo/pgmalgo_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "support/report_signature_builder.h"
#include "support/sdm_builders.h"

namespace
{
constexpr unsigned ADDED = 20104;

// Filled by RECORDING_ALGORITHM and read by the tests. It sits at namespace scope because the
// creators handed to register_test_algorithm capture nothing, so the objects they make have no
// other way back to the fixture.
std::vector<PGMALGO_ENGINE_TYPE> g_types;

// Records the engine type of each run and succeeds without touching the device.
class RECORDING_ALGORITHM : public PGMALGO
{
public:
    explicit RECORDING_ALGORITHM(const PGMALGO_CREATE_ARGS& args) : PGMALGO(args) {}
    bool init() override
    {
        // Noted in init, so the list follows the order in which the sequence starts its
        // algorithms; execute and terminate only report success, so that no run is cut short by a
        // failure.
        g_types.push_back(get_create_args().engine_type);
        return true;
    }
    bool execute() override { return true; }
    bool terminate(bool) override { return true; }
};

class SDM_ENGAGE_TEST : public ENGAGE_TEST
{
protected:
    void TearDown() override
    {
        // The registrations are made through a static call and belong to no fixture object, so
        // they would still replace the real algorithms in the next test if they were not dropped
        // here.
        PGMALGO::clear_test_algorithms();
        ENGAGE_TEST::TearDown();
    }

    // Writes a configuration file for ts1s40 and returns its path. The options shape the design
    // inside it, such as its id, its number of regions or an extra TAP; by default it has whatever
    // SDM_DESIGN_OPTIONS starts with.
    std::string design(const SDM_DESIGN_OPTIONS& options = {})
    {
        PGMTEST_PROGRAMMING_FILE file;
        file.kind = PGMIO_CONTAINER_SOF;
        file.device = "ts1s40";
        file.config = sdm_build_design(8192, options);
        // The counter gives each design of a test its own file, so a later call does not overwrite
        // one that a chain description still names.
        const std::string path = m_dir.file("sdm" + std::to_string(++m_designs) + ".sof");
        EXPECT_TRUE(file.write(path));
        return path;
    }

    SIM_SDM_DEVICE& sdm(std::size_t position)
    {
        // The position counts from 0 in the chain as it stands now, so it moves when a TAP appears
        // in front. The cast is to a reference: a device of another kind throws std::bad_cast and
        // fails the test there.
        return dynamic_cast<SIM_SDM_DEVICE&>(m_world->cable(0).chain().device(position));
    }
    SIM_SRAM_FPGA& sram(std::size_t position)
    {
        return dynamic_cast<SIM_SRAM_FPGA&>(m_world->cable(0).chain().device(position));
    }

    // Every key the chain registers runs the recording algorithm.
    void record_runs()
    {
        // This algorithm object never runs; its init fills the operation keys that are read from
        // it below. Call record_runs after the children and the setup of the element are complete,
        // since a key that is missing at this point gets no recording algorithm.
        PGME_UNIFIED_ALGORITHM probe(m_programmer.get(), &m_chain, nullptr);
        ASSERT_TRUE(probe.init(DEFAULT_STATE));
        for (PGMALGO_ELEMENT* element : probe.pgmalgo_elements())
            for (const auto& [key, type] : element->operation_keys)
                PGMALGO::register_test_algorithm(
                    key, [](const PGMALGO_CREATE_ARGS& args) { return new RECORDING_ALGORITHM(args); });
        // Cleared last, so that the list holds only what the run after this call adds and a second
        // case does not see the types of the first.
        g_types.clear();
    }

private:
    unsigned m_designs = 0;

protected:
    // Protected, unlike m_designs, because a test body uses it directly: TEST_F derives a class
    // from the fixture, which can't reach private members.
    unsigned m_regions = 0;
};
} // namespace

TEST_F(SDM_ENGAGE_TEST, AnSdmFpgaAndAnSramFpgaConfigureInOneRun)
{
    install_kinds({{"ts1s40", "sdm"}, {"ar5c10", "sram_fpga"}});
    PGMTEST_CDF cdf;
    cdf.add("ts1s40", PGM_OP_PROGRAM, design()).add("ar5c10", PGM_OP_PROGRAM, sof("ar5c10", 1));
    chain(cdf);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    expect_clean_success();
    EXPECT_TRUE(sdm(0).state().conf_done());
    EXPECT_TRUE(sram(1).configuration().conf_done());
    // The SRAM algorithm claims only its own device.
    EXPECT_EQ(count(CONFIGURING), 1u);
    // Messages count devices from 1, so the FPGA that sram(1) reaches is device index 2 here.
    EXPECT_EQ(text_of(CONFIGURING), "Configuring device index 2");
    expect_nothing_held();
}

TEST_F(SDM_ENGAGE_TEST, AfterATapAppearsTheSramFpgaBehindStillConfigures)
{
    install_kinds({{"ts1s40", "sdm"}, {"ar5c10", "sram_fpga"}});
    PGMTEST_CDF cdf;
    // Configuring this design puts another TAP on the chain in the middle of the run, so the
    // position the second element had at the start no longer points at its device.
    cdf.add("ts1s40", PGM_OP_PROGRAM, design({.adds_tap = true, .tap_idcode = 0x0ABCD0DD, .tap_ir_length = 6}))
        .add("ar5c10", PGM_OP_PROGRAM, sof("ar5c10", 1));
    chain(cdf);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(ADDED), "Added UNKNOWN_0ABCD0DD at device index 1 after configuration succeeded.");
    // The new TAP comes first: it is at position 0, the SDM device moves from 0 to 1 and the SRAM
    // FPGA from 1 to 2, which the message for the latter shows as index 3.
    ASSERT_EQ(m_world->cable(0).chain().size(), 3u);
    EXPECT_TRUE(sdm(1).state().conf_done());
    EXPECT_TRUE(sram(2).configuration().conf_done());
    EXPECT_EQ(text_of(CONFIGURING), "Configuring device index 3");
}

TEST_F(SDM_ENGAGE_TEST, SdmOperationsRunInTheirOrderAndModeOneSkipsTheFlashAndReconfigurationOnes)
{
    struct CASE
    {
        PGM_PROGRAMMING_MODE mode;
        std::vector<PGMALGO_ENGINE_TYPE> types;
    };
    // Both cases ask for the same operations on the same element. Only the mode differs, so the
    // quad-SPI and partial reconfiguration types missing from the second list are the ones the
    // sequence left out by itself.
    const CASE cases[] = {
        {PGM_MODE_JTAG,
         {PGMALGO_ENGINE_CONFIG, PGMALGO_ENGINE_QSPI, PGMALGO_ENGINE_PR, PGMALGO_ENGINE_AKF,
          PGMALGO_ENGINE_VOLATILE_PROGRAM}},
        {PGM_MODE_JTAG_SOCKET, {PGMALGO_ENGINE_CONFIG, PGMALGO_ENGINE_AKF, PGMALGO_ENGINE_VOLATILE_PROGRAM}},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.mode);
        install_kinds({{"ts1s40", "sdm"}});
        PGMTEST_CDF cdf;
        cdf.add("ts1s40", PGM_OP_PROGRAM, design());
        chain(cdf);
        PGM_CHAIN_ELEMENT& element = *m_chain[0];
        // One request for each kind of SDM operation follows: this flash child, a region, a fuse
        // file and the volatile program, next to the design of the element. An operation left out
        // here would be absent from the recorded types in both modes.
        PGM_CHILD flash;
        flash.operation_mask = PGM_OP_PROGRAM;
        flash.sec_device = ZOZ_EZIICE_INDEX::lookup_device("ksc16");
        ASSERT_NE(flash.sec_device, nullptr);
        element.children().push_back(flash);
        element.setup().pr_path = FIO_PATH(m_dir.file("region.rbf"));
        element.setup().pr_operation_mask = PGM_OP_PROGRAM;
        element.setup().fuse_paths = {FIO_PATH(m_dir.file("keys.akf"))};
        element.setup().fuse_operation_mask = PGM_OP_PROGRAM;
        element.setup().volatile_program = true;
        // Pattern bytes will do for the region, because the recording algorithm takes the place of
        // the one that would send them to the device.
        ASSERT_TRUE(pgmtest_write_bytes(m_dir.file("region.rbf"), pgmtest_pattern_bytes(64, 1)));
        report_write_file(m_dir.file("keys.akf"), report_key_file_bytes(report_sample_keychain()));
        record_runs();
        // The sequence itself, past the chain check (which keeps SDM devices out of mode 1).
        m_programmer->set_device_chain(&m_chain);
        auto jtag_chain = std::make_unique<PGME_JTAG_CHAIN>(m_chain);
        // The types are compared in order, so this checks the sequence of the operations as well
        // as which of them ran.
        PGME_JTAG_SEQUENCE(*m_programmer, c.mode, m_chain, jtag_chain, false, nullptr).run();
        EXPECT_EQ(g_types, c.types);
        EXPECT_FALSE(sdm(0).state().conf_done());  // the recording algorithm touches nothing
    }
}

TEST_F(SDM_ENGAGE_TEST, APartialReconfigurationChangesOnlyItsRegion)
{
    constexpr uint32_t BASE = 0x5A17;
    install_kinds({{"ts1s40", "sdm"}});
    // A reference, so each check below sees the device as the latest run left it. It stays good
    // because install_kinds is called once, and all the runs work on the same simulated device.
    const SIM_SDM_STATE& state = sdm(0).state();
    // The element asks only for the region: its stream, written as a raw bitstream file.
    const auto reconfigure = [&](uint32_t base, uint32_t region, const std::vector<uint8_t>& persona) {
        // Each call writes a new file, so no run can pick up the stream of an earlier one.
        const std::string path = m_dir.file("region" + std::to_string(++m_regions) + ".rbf");
        EXPECT_TRUE(pgmtest_write_bytes(path, sdm_build_partial(base, region, persona)));
        PGMTEST_CDF cdf;
        // No operation and no file for the element itself: the base design is not configured
        // again, and the region is the whole request.
        cdf.add("ts1s40", 0);
        PGM_CHAIN_ELEMENT& element = *chain(cdf).front();
        element.setup().pr_path = FIO_PATH(path);
        element.setup().pr_operation_mask = PGM_OP_PROGRAM;
        return engage(PGM_MODE_JTAG);
    };
    // Without a base the refusal comes at command 0x006, while the mismatches further down are
    // reported at 0x008.
    const std::string refused = "Mailbox command 0x006 failed with error code 0x107 (No base design is configured "
                                "for a partial reconfiguration)";

    // Nothing runs yet: the SDM refuses the region, and the user reads why.
    EXPECT_FALSE(reconfigure(BASE, 1, {1, 2, 3}));
    EXPECT_EQ(text_of(291001), refused);
    EXPECT_TRUE(state.regions.empty());
    EXPECT_FALSE(state.conf_done());

    // The base design with two regions; then region 1, then region 0.
    PGMTEST_CDF base;
    base.add("ts1s40", PGM_OP_PROGRAM, design({.design_id = BASE, .regions = 2}));
    chain(base);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    // A copy, not a reference, as it has to keep the bytes from before the regions are changed.
    const std::vector<uint8_t> base_design = state.configured_design;
    // Region 1 goes first and region 0 second, with different contents and lengths, so a run that
    // cleared or overwrote the other region would show in the map below.
    ASSERT_TRUE(reconfigure(BASE, 1, {0x11, 0x12, 0x13})) << ::testing::PrintToString(ids());
    expect_clean_success();
    ASSERT_TRUE(reconfigure(BASE, 0, {0x21, 0x22})) << ::testing::PrintToString(ids());
    EXPECT_EQ(state.regions, (std::map<uint32_t, std::vector<uint8_t>>{{0, {0x21, 0x22}}, {1, {0x11, 0x12, 0x13}}}));
    EXPECT_EQ(state.configured_design, base_design) << "the base design is untouched";
    // Still 1 after two partial runs: only the run with the base design counted as a
    // configuration.
    EXPECT_EQ(state.configurations, 1u);
    EXPECT_TRUE(state.conf_done());

    // A stream compiled against another base, or for a region the design lacks, is refused; the
    // design and its regions run on.
    const struct
    {
        uint32_t base, region;
        const char* error;
    } refusals[] = {
        {BASE + 1, 1, "0x108 (Partial bitstream does not match the configured base design)"},
        {BASE, 2, "0x109 (The configured base design has no such reconfigurable region)"},
    };
    // Each stream is wrong in one way only. The first names base 0x5A18 instead of 0x5A17 but a
    // region that exists; the second names the right base but region 2, where a design with two
    // regions has 0 and 1.
    for (const auto& r : refusals)
    {
        SCOPED_TRACE(r.error);
        EXPECT_FALSE(reconfigure(r.base, r.region, {0x31}));
        EXPECT_EQ(text_of(291001), std::string("Mailbox command 0x008 failed with error code ") + r.error);
        EXPECT_EQ(count(209011), 0u);
        // Region 1 keeps the bytes of the earlier successful run, so nothing of the refused 0x31
        // has reached it.
        EXPECT_EQ(state.regions.at(1), (std::vector<uint8_t>{0x11, 0x12, 0x13}));
        EXPECT_EQ(state.configured_design, base_design);
        EXPECT_TRUE(state.conf_done());
    }
    expect_nothing_held();
}

TEST_F(SDM_ENGAGE_TEST, AnotherDeviceWhereTheSdmDeviceIsDescribedIsNamedByItsIdcode)
{
    install_kinds({{"ar5c10", "sram_fpga"}});
    PGMTEST_CDF cdf;
    // The description says ts1s40 while the cable carries an ar5c10, so the ID code read from the
    // chain can't match the expected one.
    cdf.add("ts1s40", PGM_OP_PROGRAM, design());
    chain(cdf);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(209015), 1u) << ::testing::PrintToString(ids());
    EXPECT_EQ(text_of(209015), "Can't configure device. Expected JTAG ID code 0x0341A0DD for device 1, but found JTAG "
                               "ID code 0x020B10DD. Make sure the location of the target device on the circuit board "
                               "matches the device's location in the device chain in the Chain Description File (.cdf).");
    EXPECT_EQ(count(291002), 0u);
    EXPECT_FALSE(sram(0).configuration().conf_done());
    expect_nothing_held();
}

TEST_F(SDM_ENGAGE_TEST, ModeOneRefusesAnSdmDeviceBeforeAnythingRuns)
{
    // SDM families are configured over JTAG only: the in-socket mode has no place for them, even
    // when nothing is asked of the device.
    for (unsigned ops : {unsigned(PGM_OP_PROGRAM), 0u})
    {
        SCOPED_TRACE(ops);
        install_kinds({{"ts1s40", "sdm"}, {"ar5c10", "sram_fpga"}});
        PGMTEST_CDF cdf;
        cdf.add("ts1s40", ops, ops ? design() : "").add("ar5c10", PGM_OP_PROGRAM, sof("ar5c10", 1));
        chain(cdf);
        EXPECT_FALSE(engage(PGM_MODE_JTAG_SOCKET));
        EXPECT_FALSE(sdm(0).state().conf_done());
        // The SRAM FPGA is asked to program and has its file, yet it stays unconfigured: the
        // refusal covers the whole chain and not just the SDM element.
        EXPECT_FALSE(sram(1).configuration().conf_done());
        // A configuration that was tried and failed could also leave conf_done false; the count
        // shows that none took place.
        EXPECT_EQ(sdm(0).state().configurations, 0u);
    }
}
