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
constexpr unsigned CONFIGURING = 209016;
constexpr unsigned ADDED = 20104;

std::vector<PGMALGO_ENGINE_TYPE> g_types;

// Records the engine type of each run and succeeds without touching the device.
class RECORDING_ALGORITHM : public PGMALGO
{
public:
    explicit RECORDING_ALGORITHM(const PGMALGO_CREATE_ARGS& args) : PGMALGO(args) {}
    bool init() override
    {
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
        PGMALGO::clear_test_algorithms();
        ENGAGE_TEST::TearDown();
    }

    std::string design(const SDM_DESIGN_OPTIONS& options = {})
    {
        PGMTEST_PROGRAMMING_FILE file;
        file.kind = PGMIO_CONTAINER_SOF;
        file.device = "ts1s40";
        file.config = sdm_build_design(8192, options);
        const std::string path = m_dir.file("sdm" + std::to_string(++m_designs) + ".sof");
        EXPECT_TRUE(file.write(path));
        return path;
    }

    SIM_SDM_DEVICE& sdm(std::size_t position)
    {
        return dynamic_cast<SIM_SDM_DEVICE&>(m_world->cable(0).chain().device(position));
    }
    SIM_SRAM_FPGA& sram(std::size_t position)
    {
        return dynamic_cast<SIM_SRAM_FPGA&>(m_world->cable(0).chain().device(position));
    }

    // Every key the chain registers runs the recording algorithm.
    void record_runs()
    {
        PGME_UNIFIED_ALGORITHM probe(m_programmer.get(), &m_chain, nullptr);
        ASSERT_TRUE(probe.init(DEFAULT_STATE));
        for (PGMALGO_ELEMENT* element : probe.pgmalgo_elements())
            for (const auto& [key, type] : element->operation_keys)
                PGMALGO::register_test_algorithm(
                    key, [](const PGMALGO_CREATE_ARGS& args) { return new RECORDING_ALGORITHM(args); });
        g_types.clear();
    }

private:
    unsigned m_designs = 0;
};
} // namespace

TEST_F(SDM_ENGAGE_TEST, AnSdmFpgaAndAnSramFpgaConfigureInOneRun)
{
    install_kinds({{"ts1s40", "sdm"}, {"ar5c10", "sram_fpga"}});
    PGMTEST_CDF cdf;
    cdf.add("ts1s40", PGM_OP_PROGRAM, design()).add("ar5c10", PGM_OP_PROGRAM, sof("ar5c10", 1));
    chain(cdf);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(sdm(0).state().conf_done());
    EXPECT_TRUE(sram(1).configuration().conf_done());
    // The SRAM algorithm claims only its own device.
    EXPECT_EQ(count(CONFIGURING), 1u);
    EXPECT_EQ(text_of(CONFIGURING), "Configuring device index 2");
    expect_nothing_held();
}

TEST_F(SDM_ENGAGE_TEST, AfterATapAppearsTheSramFpgaBehindStillConfigures)
{
    install_kinds({{"ts1s40", "sdm"}, {"ar5c10", "sram_fpga"}});
    PGMTEST_CDF cdf;
    cdf.add("ts1s40", PGM_OP_PROGRAM, design({.adds_tap = true, .tap_idcode = 0x0ABCD0DD, .tap_ir_length = 6}))
        .add("ar5c10", PGM_OP_PROGRAM, sof("ar5c10", 1));
    chain(cdf);
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(ADDED), "Added UNKNOWN_0ABCD0DD at device index 1 after configuration succeeded.");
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
        ASSERT_TRUE(pgmtest_write_bytes(m_dir.file("region.rbf"), pgmtest_pattern_bytes(64, 1)));
        report_write_file(m_dir.file("keys.akf"), report_key_file_bytes(report_sample_keychain()));
        record_runs();
        // The sequence itself, past the chain check (which keeps SDM devices out of mode 1).
        m_programmer->set_device_chain(&m_chain);
        auto jtag_chain = std::make_unique<PGME_JTAG_CHAIN>(m_chain);
        PGME_JTAG_SEQUENCE(*m_programmer, c.mode, m_chain, jtag_chain, false, nullptr).run();
        EXPECT_EQ(g_types, c.types);
        EXPECT_FALSE(sdm(0).state().conf_done());  // the recording algorithm touches nothing
    }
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
        EXPECT_FALSE(sram(1).configuration().conf_done());
        EXPECT_EQ(sdm(0).state().configurations, 0u);
    }
}
