// pgmrun engage --save, in-process on the virtual clock: where and how the files go (mode 0600, a
// free name instead of overwriting, no link followed), and the command lines and runs that save
// nothing.
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/sim/sim_hardware_file.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "support/proglib_files.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace
{
class PGMRUN_SAVE_TEST : public ::testing::Test
{
protected:
    void SetUp() override
    {
        gen_clock_set_virtual(true);
        cfg_clear_all();
        sim_install_world_text(sim_default_hardware_text());
    }
    void TearDown() override { sim_install_world(std::make_unique<SIM_WORLD>()); }

    static std::string example(const std::string& name) { return std::string(PGM_EXAMPLES_DIR) + "/" + name; }

    PGMTEST_PGMRUN_RESULT examine(const std::string& folder, const char* cable = "usb-q")
    {
        return pgmtest_pgmrun({"engage", example("qspi_examine.cdf"), "--cable", cable, "--save", folder});
    }

    PGMTEST_TEMP_DIR m_dir;
};

unsigned mode_of(const std::string& path)
{
    struct stat status{};
    lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}
} // namespace

TEST_F(PGMRUN_SAVE_TEST, FilesArePrivateNewAndNamedByIndexAndDisplayName)
{
    const std::string first = m_dir.file("1_AR5C10.pof");
    const PGMTEST_PGMRUN_RESULT once = examine(m_dir.path());
    ASSERT_EQ(once.exit_code, 0) << once.output << once.errors;
    EXPECT_EQ(pgmtest_saved_path(once.output), first);
    EXPECT_NE(once.output.find("Saved the examined data of device 1 (ar5c10) in " + first + "\n"), std::string::npos);
    EXPECT_EQ(mode_of(first), 0600u);

    // A link planted where the next save would go is neither followed nor replaced.
    std::ofstream(m_dir.file("elsewhere")) << "keep";
    std::filesystem::create_symlink(m_dir.file("elsewhere"), m_dir.file("1_AR5C10_2.pof"));
    const PGMTEST_PGMRUN_RESULT again = examine(m_dir.path());
    ASSERT_EQ(again.exit_code, 0) << again.errors;
    EXPECT_EQ(pgmtest_saved_path(again.output), m_dir.file("1_AR5C10_3.pof"));
    std::ifstream kept(m_dir.file("elsewhere"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
    EXPECT_TRUE(std::filesystem::is_symlink(m_dir.file("1_AR5C10_2.pof")));
    EXPECT_EQ(std::filesystem::file_size(first), std::filesystem::file_size(m_dir.file("1_AR5C10_3.pof")));
}

TEST_F(PGMRUN_SAVE_TEST, NothingIsSavedWithoutAFolderAnExamineOrASuccessfulRun)
{
    const PGMTEST_PGMRUN_RESULT no_folder = examine(m_dir.file("missing"));
    EXPECT_EQ(no_folder.exit_code, 1);
    EXPECT_NE(no_folder.errors.find("--save needs an existing folder"), std::string::npos) << no_folder.errors;
    EXPECT_EQ(no_folder.output.find("(209060)"), std::string::npos) << "refused before the run";

    const PGMTEST_PGMRUN_RESULT no_examine =
        pgmtest_pgmrun({"engage", example("qspi_loader.cdf"), "--cable", "usb-q", "--save", m_dir.path()});
    EXPECT_EQ(no_examine.exit_code, 1);
    EXPECT_NE(no_examine.errors.find("the chain description examines no device"), std::string::npos);
    EXPECT_EQ(no_examine.output.find("(209060)"), std::string::npos);

    // On the main cable the first FPGA has no quad-SPI loader: the run fails and saves nothing.
    const PGMTEST_PGMRUN_RESULT failed = examine(m_dir.path(), "usb-zap");
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_NE(failed.errors.find("the run did not succeed; no examined data is saved"), std::string::npos) << failed.errors;
    EXPECT_TRUE(std::filesystem::is_empty(m_dir.path()));
}
