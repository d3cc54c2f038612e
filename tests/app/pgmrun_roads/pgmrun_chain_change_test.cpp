// pgmrun runs in-process whose SDM configuration takes a TAP out of the chain in front of the SDM
// device: the run that removes it ends as it should (success, a failure of a later operation, or a
// stop) without freeing the removed element twice, and the board holds the new design. A design
// whose TAP no TAP can be is refused by the device.
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"

#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "platform/sim/sim_hardware_file.h"
#include "support/proglib_files.h"
#include "support/sdm_builders.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace
{
// The TAP the first design adds carries the IDCODE of ar5c10, so the device index names it.
constexpr std::uint32_t TAP_IDCODE = 0x020B10DD;
constexpr const char* REMOVED = "Removed ar5c10 from device index 1 after reconfiguration.";

class PGMRUN_CHAIN_CHANGE_TEST : public PGMTEST_ROAD_TEST<>
{
protected:
    void SetUp() override
    {
        PGMTEST_ROAD_TEST::SetUp();
        install_board();
        write_design("tap.sof", {.adds_tap = true, .tap_idcode = TAP_IDCODE, .tap_ir_length = 10});
        write_design("plain.sof", {});
    }
    void TearDown() override
    {
        gen_set_sim_state_folder("");
        msg_set_debug_sink({});
        PGMTEST_ROAD_TEST::TearDown();
    }

    // A board with the SDM device alone on the cable, with the device's further options.
    void install_board(const std::string& options = "")
    {
        m_world = &sim_install_world_text("cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n"
                                          "device sdm name=ts1s40 idcode=0x0341A0DD ir=10" + options + "\n");
    }

    void write_design(const std::string& name, const SDM_DESIGN_OPTIONS& options)
    {
        PGMTEST_PROGRAMMING_FILE file;
        file.kind = PGMIO_CONTAINER_SOF;
        file.device = "ts1s40";
        file.config = sdm_build_design(8192, options);
        ASSERT_TRUE(file.write(m_dir.file(name)));
    }

    // A chain description of the lines after its header.
    std::string cdf(const std::string& name, const std::string& devices)
    {
        std::ofstream(m_dir.file(name)) << "PGMCDF 1\nmode jtag\nvalue 0\n" << devices;
        return m_dir.file(name);
    }

    PGMTEST_PGMRUN_RESULT run(const std::vector<std::string>& args)
    {
        std::vector<std::string> all{"--sim-state", m_dir.file("state")};
        all.insert(all.end(), args.begin(), args.end());
        return pgmtest_pgmrun(all);
    }

    // The board after the first run: the TAP in front of the configured SDM device.
    void configure_the_design_with_a_tap()
    {
        const PGMTEST_PGMRUN_RESULT first =
            run({"engage", cdf("tap.cdf", "device ts1s40 ops=0x1 file=\"" + m_dir.file("tap.sof") + "\"\n")});
        ASSERT_EQ(first.exit_code, 0) << first.output << first.errors;
        ASSERT_EQ(chain().size(), 2u);
    }

    // The second run's description: the TAP, then the SDM device with the design without it.
    std::string without_the_tap(const std::string& more = "")
    {
        return cdf("plain.cdf", "device ar5c10 ops=0x0\ndevice ts1s40 ops=0x1 file=\"" + m_dir.file("plain.sof") +
                                    "\"" + more + "\n");
    }

    SIM_CHAIN& chain() { return m_world->cable(0).chain(); }
    // The TAP is gone and the SDM device runs the second design.
    void expect_the_new_design()
    {
        ASSERT_EQ(chain().size(), 1u);
        auto& sdm = dynamic_cast<SIM_SDM_DEVICE&>(chain().device(0));
        EXPECT_TRUE(sdm.state().conf_done());
    }

    SIM_WORLD* m_world = nullptr;
    PGMTEST_TEMP_DIR m_dir;
};

bool says(const PGMTEST_PGMRUN_RESULT& run, const std::string& text)
{
    return (run.output + run.errors).find(text) != std::string::npos;
}
} // namespace

TEST_F(PGMRUN_CHAIN_CHANGE_TEST, EngageAndProgramDeviceThatRemoveTheTapSucceed)
{
    for (const bool program_device : {false, true})
    {
        SCOPED_TRACE(program_device ? "program-device" : "engage");
        install_board();
        configure_the_design_with_a_tap();
        const PGMTEST_PGMRUN_RESULT second = program_device
                                                 ? run({"program-device", "2", m_dir.file("plain.sof")})
                                                 : run({"engage", without_the_tap()});
        EXPECT_EQ(second.exit_code, 0) << second.output << second.errors;
        EXPECT_TRUE(says(second, REMOVED)) << second.output;
        EXPECT_TRUE(says(second, "(209011)")) << second.output;
        EXPECT_FALSE(says(second, "Error (")) << second.output << second.errors;
        expect_the_new_design();
    }
}

TEST_F(PGMRUN_CHAIN_CHANGE_TEST, AFailureAfterTheRemovalFailsTheRun)
{
    configure_the_design_with_a_tap();
    // The device holds no PUF data, so the examine that follows the configuration fails.
    const PGMTEST_PGMRUN_RESULT second =
        run({"engage", without_the_tap(" fuse0=\"" + m_dir.file("read.puf") + "\" fuse_ops=0x8")});
    EXPECT_EQ(second.exit_code, 1) << second.output << second.errors;
    EXPECT_TRUE(says(second, REMOVED)) << second.output;
    EXPECT_TRUE(says(second, "returned no PUF data")) << second.output << second.errors;
    EXPECT_FALSE(says(second, "(209011)")) << second.output;
    expect_the_new_design();
}

TEST_F(PGMRUN_CHAIN_CHANGE_TEST, AStopAfterTheRemovalEndsTheRunCancelled)
{
    // With PUF data on the device the examine after the configuration would succeed.
    install_board(" puf=00112233445566778899");
    configure_the_design_with_a_tap();
    // Ctrl-C as the operation after the configuration starts.
    bool raised = false;
    msg_set_debug_sink([&raised](const std::string&, int, const std::string& text) {
        if (!raised && text.find("found unified algo") != std::string::npos &&
            text.find("engine_type = CONFIG") == std::string::npos)
        {
            raised = true;
            std::raise(SIGINT);
        }
    });
    const PGMTEST_PGMRUN_RESULT second =
        run({"engage", without_the_tap(" fuse0=\"" + m_dir.file("read.puf") + "\" fuse_ops=0x8")});
    EXPECT_TRUE(raised);
    EXPECT_EQ(second.exit_code, 1) << second.output << second.errors;
    EXPECT_TRUE(says(second, REMOVED)) << second.output;
    EXPECT_TRUE(says(second, "Operation stopped by the user")) << second.output << second.errors;
    EXPECT_FALSE(says(second, "(209011)")) << second.output;
    EXPECT_FALSE(std::filesystem::exists(m_dir.file("read.puf")));
    expect_the_new_design();
}

// A design whose TAP would have an instruction register of 2^32 - 1 bits: the device refuses it as
// it reads the word, its configuration failing at the word's byte offset (12) with the length as
// the details, and no TAP joins the chain.
TEST_F(PGMRUN_CHAIN_CHANGE_TEST, ADesignWhoseTapNoTapCanBeIsRefused)
{
    write_design("wide.sof", {.adds_tap = true, .tap_idcode = TAP_IDCODE, .tap_ir_length = 0xFFFFFFFF});
    const PGMTEST_PGMRUN_RESULT wide =
        run({"engage", cdf("wide.cdf", "device ts1s40 ops=0x1 file=\"" + m_dir.file("wide.sof") + "\"\n")});
    EXPECT_EQ(wide.exit_code, 1) << wide.output << wide.errors;
    EXPECT_TRUE(says(wide, "error location 0x0000000C, error details 0xFFFFFFFF")) << wide.output << wide.errors;
    EXPECT_EQ(chain().size(), 1u);
}

// A run whose design adds or removes the TAP in front of the SDM device: pgmrun's line says which
// numbering it gives the device (the chain description's or pgmrun cables'), and the other number.
TEST_F(PGMRUN_CHAIN_CHANGE_TEST, TheLineAfterAChainChangeSaysWhichNumberingItUses)
{
    configure_the_design_with_a_tap();
    const PGMTEST_PGMRUN_RESULT cables = run({"cables"});
    EXPECT_TRUE(says(cables, "2") && says(cables, "ts1s40")) << cables.output;
    const PGMTEST_PGMRUN_RESULT removed = run({"engage", without_the_tap()});
    EXPECT_EQ(removed.exit_code, 0) << removed.output << removed.errors;
    EXPECT_TRUE(says(removed, "pgmrun: device 1 (ts1s40; pgmrun cables' number, the chain description numbers it 2): "
                              "configured\n")) << removed.output;
    expect_the_new_design();

    install_board();
    const PGMTEST_PGMRUN_RESULT added =
        run({"engage", cdf("tap.cdf", "device ts1s40 ops=0x1 file=\"" + m_dir.file("tap.sof") + "\"\n")});
    EXPECT_TRUE(says(added, "pgmrun: device 1 (ts1s40; the chain description's number, pgmrun cables now numbers "
                            "it 2): configured\n")) << added.output;
    ASSERT_EQ(chain().size(), 2u);
    EXPECT_TRUE(dynamic_cast<SIM_SDM_DEVICE&>(chain().device(1)).state().conf_done());
}

// A run that takes the TAP out in front of one SDM device and adds one in front of the next: the
// line of each device gives the numbers of both numberings wherever they differ, as the chain the
// run leaves has them.
TEST_F(PGMRUN_CHAIN_CHANGE_TEST, ARunThatBothRemovesAndAddsTapsGivesBothNumberings)
{
    const std::string sdm = "device sdm name=ts1s40 idcode=0x0341A0DD ir=10\n";
    m_world = &sim_install_world_text("cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n" + sdm + sdm);
    const PGMTEST_PGMRUN_RESULT first = run({"engage", cdf("first.cdf", "device ts1s40 ops=0x1 file=\"" +
                                                                            m_dir.file("tap.sof") + "\"\ndevice ts1s40 ops=0x0\n")});
    ASSERT_EQ(first.exit_code, 0) << first.output << first.errors;
    ASSERT_EQ(chain().size(), 3u);

    const PGMTEST_PGMRUN_RESULT both = run(
        {"engage", cdf("both.cdf", "device ar5c10 ops=0x0\ndevice ts1s40 ops=0x1 file=\"" + m_dir.file("plain.sof") +
                                       "\"\ndevice ts1s40 ops=0x1 file=\"" + m_dir.file("tap.sof") + "\"\n")});
    EXPECT_EQ(both.exit_code, 0) << both.output << both.errors;
    // The chain the run leaves: the first SDM device, the TAP its neighbour's design added, the second.
    ASSERT_EQ(chain().size(), 3u);
    for (const std::size_t place : {0u, 2u})
        EXPECT_TRUE(dynamic_cast<SIM_SDM_DEVICE&>(chain().device(place)).state().conf_done()) << place;
    EXPECT_TRUE(says(both, "pgmrun: device 1 (ts1s40; pgmrun cables' number, the chain description numbers it 2): "
                           "configured\n")) << both.output;
    EXPECT_TRUE(says(both, "pgmrun: device 3 (ts1s40; the chain description's number, which pgmrun cables gives it too "
                           "after the run took TAPs out in front of it and added others): configured\n"))
        << both.output;
}
