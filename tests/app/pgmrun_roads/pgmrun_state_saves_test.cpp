// pgmrun runs in-process with the devices' state kept in a folder (--sim-state): a run that writes a
// device saves its cable's state once, at its end, however many exchanges and locks it made; a run
// that only reads saves nothing; what was saved is what a world built again from the folder (the
// next process) holds. A hang-up ends the run through its clean-up, as Ctrl-C does.
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"

#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/sim/models/sim_zebii_cpld.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "platform/sim/sim_state.h"
#include "platform/sim/sim_world.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace
{
class PGMRUN_STATE_SAVES_TEST : public PGMTEST_ROAD_TEST<>
{
protected:
    // The default world's devices used here, by chain position.
    static constexpr std::size_t FLASH_CPLD = 1;
    static constexpr std::size_t SDM = 2;
    static constexpr std::uint64_t SDM_FLASH_LOOKED_AT = 64 * 1024;

    void SetUp() override
    {
        PGMTEST_ROAD_TEST::SetUp();
        gen_set_sim_state_folder(m_dir.path());
        next_process();
    }
    void TearDown() override
    {
        msg_set_debug_sink({});
        PGMTEST_ROAD_TEST::TearDown();
        gen_set_sim_state_folder("");
    }

    // The default world built again from the state folder, as the next process builds it.
    static void next_process() { sim_install_world(nullptr); }

    // The saves a run made, and its result.
    unsigned long saves_of(const std::vector<std::string>& args, PGMTEST_PGMRUN_RESULT& run)
    {
        const unsigned long before = sim_state_files_written();
        run = pgmtest_pgmrun(args);
        return sim_state_files_written() - before;
    }

    static SIM_TAP_DEVICE& device(std::size_t position) { return sim_world().cable(0).chain().device(position); }
    static const SIM_ZEBII_CPLD& cpld() { return dynamic_cast<const SIM_ZEBII_CPLD&>(device(FLASH_CPLD)); }
    static std::vector<std::uint8_t> sdm_flash()
    {
        return dynamic_cast<SIM_SDM_DEVICE&>(device(SDM)).state().qspi[0]->bytes(0, SDM_FLASH_LOOKED_AT);
    }

    PGMTEST_TEMP_DIR m_dir;
};

bool printed(const PGMTEST_PGMRUN_RESULT& run, const std::string& text)
{
    return run.output.find(text) != std::string::npos || run.errors.find(text) != std::string::npos;
}

} // namespace

TEST_F(PGMRUN_STATE_SAVES_TEST, AFlashCpldRunSavesOnceAndAVerifyAfterItSavesNothing)
{
    PGMTEST_PGMRUN_RESULT run;
    EXPECT_EQ(saves_of({"engage", example("flash_cpld.cdf")}, run), 1u) << run.output << run.errors;
    EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
    ASSERT_TRUE(cpld().done());

    next_process();
    EXPECT_TRUE(cpld().done()) << "the next process finds the CPLD programmed";
    // The same description, verifying only.
    std::ifstream in(example("flash_cpld.cdf"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string program = "ops=0x3 file=\"flash_cpld.pof\"";
    text.replace(text.find(program), program.size(), "ops=0x2 file=\"" + example("flash_cpld.pof") + "\"");
    std::ofstream(m_dir.file("verify.cdf")) << text;
    EXPECT_EQ(saves_of({"engage", m_dir.file("verify.cdf")}, run), 0u) << run.output << run.errors;
    EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
}

TEST_F(PGMRUN_STATE_SAVES_TEST, TheSdmFlashExampleSavesOnceWhatTheNextProcessFinds)
{
    PGMTEST_PGMRUN_RESULT run;
    EXPECT_EQ(saves_of({"engage", example("sdm_flash.cdf")}, run), 1u) << run.output << run.errors;
    EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
    const std::vector<std::uint8_t> written = sdm_flash();
    ASSERT_NE(std::count(written.begin(), written.end(), 0xFF), std::ptrdiff_t(written.size()));

    next_process();
    EXPECT_EQ(sdm_flash(), written);
}

// SIGHUP (a closed terminal) is a stop like SIGTERM and Ctrl-C: on its first arrival during the run
// the run ends cancelled after its clean-up, instead of the process ending at once.
TEST_F(PGMRUN_STATE_SAVES_TEST, AHangUpStopsTheRunThroughItsCleanUp)
{
    // As the engine looks at the chain's debug hubs, before it programs the CPLD.
    bool raised = false;
    msg_set_debug_sink([&raised](const std::string&, int, const std::string& text) {
        if (!raised && text.rfind("DHUB", 0) == 0) {
            raised = true;
            std::raise(SIGHUP);
        }
    });
    const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"engage", example("flash_cpld.cdf")});
    EXPECT_TRUE(raised);
    EXPECT_EQ(run.exit_code, 1) << run.output << run.errors;
    EXPECT_TRUE(printed(run, "(209028)")) << run.output << run.errors;
    EXPECT_FALSE(printed(run, "(209011)")) << run.output << run.errors;
    EXPECT_FALSE(cpld().in_isp()) << "the clean-up took the CPLD out of ISP";
    struct sigaction now{};
    sigaction(SIGHUP, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}
