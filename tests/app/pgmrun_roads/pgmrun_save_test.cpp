// pgmrun engage --save, in-process on the virtual clock: where and how the files go (mode 0600, a
// free name instead of overwriting, no link followed), the command lines and runs that save
// nothing, and what the package's POF report says of a saved file.
#include "pgm/pgmtcl/pgmtcl_file_parser_pof.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/sim/sim_hardware_file.h"
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "support/proglib_files.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
class PGMRUN_SAVE_TEST : public PGMTEST_DEFAULT_WORLD_TEST
{
protected:
    PGMTEST_PGMRUN_RESULT examine(const std::string& folder, const char* cable = "usb-q")
    {
        return pgmtest_pgmrun({"engage", example("qspi_examine.cdf"), "--cable", cable, "--save", folder});
    }

    PGMTEST_TEMP_DIR m_dir;
};

// The POF report on a saved file, and the titles of its sections in order.
std::string report_on(const std::string& path)
{
    PGMTCL_FILE_PARSER_POF report{FIO_PATH(path), nullptr};
    std::string text;
    EXPECT_TRUE(report.get_file_info(text)) << path;
    return text;
}

std::vector<std::string> titles_of(const std::string& text)
{
    const std::string banner = std::string(50, '#') + "\n";
    std::vector<std::string> titles;
    for (std::size_t at = text.find(banner); at != std::string::npos; at = text.find(banner, at + 1))
    {
        const std::size_t title = at + banner.size();
        titles.push_back(text.substr(title, text.find('\n', title) - title));
        at = text.find(banner, title);
    }
    return titles;
}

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
    // A folder it cannot write in is refused before the run, as export refuses its outputs.
    PGMTEST_TEMP_DIR places;
    std::ofstream(places.file("plain")) << "x";
    ASSERT_EQ(mkdir(places.file("read_only").c_str(), 0555), 0);
    const struct
    {
        std::string folder;
        const char* fault;
    } folders[] = {
        {places.file("missing"), "does not exist"},
        {places.file("plain"), "is not a folder"},
        // Root writes in any folder its mode closes, and in none of /proc (the reason differs).
        {::geteuid() == 0 ? "" : places.file("read_only"), "may not be written (Permission denied)"},
        {"/proc", "may not be written ("},
    };
    for (const auto& f : folders)
    {
        if (f.folder.empty())
            continue;
        const PGMTEST_PGMRUN_RESULT refused = examine(f.folder);
        EXPECT_EQ(refused.exit_code, 1) << f.folder;
        EXPECT_NE(refused.errors.find("pgmrun: --save needs a folder it may write in; \"" + f.folder + "\" " + f.fault),
                  std::string::npos)
            << refused.errors;
        EXPECT_EQ(refused.output.find("(209060)"), std::string::npos) << "refused before the run";
    }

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

TEST_F(PGMRUN_SAVE_TEST, AFlashCpldExaminedWithoutAFileIsSavedWithoutAGradeAndTheLineSaysSo)
{
    constexpr const char* NO_GRADE =
        " (no automotive grade: the examine had no programming file to take the part's grade from)\n";
    const std::vector<std::string> parts = sim_default_world_parts();
    for (const std::string file : {"", "flash_cpld_automotive.pof"})
    {
        SCOPED_TRACE(file.empty() ? "no file" : file);
        std::ofstream description(m_dir.file("examine.cdf"));
        description << "PGMCDF 1\nmode JTAG\n";
        for (std::size_t p = 0; p < parts.size(); ++p)
            description << "device " << parts[p] << " "
                        << (p != 1             ? std::string("ops=0x0")
                            : file.empty()     ? std::string("ops=0x8")
                                               : "ops=0x8 file=\"" + example(file) + "\"")
                        << "\n";
        description.close();
        const PGMTEST_PGMRUN_RESULT examined = pgmtest_pgmrun({"engage", m_dir.file("examine.cdf"), "--save", m_dir.path()});
        ASSERT_EQ(examined.exit_code, 0) << examined.output << examined.errors;
        const std::string saved = pgmtest_saved_path(examined.output);
        EXPECT_EQ(examined.output.find(saved + NO_GRADE) != std::string::npos, file.empty()) << examined.output;
        PGMIO_CONTAINER_READER reader;
        ASSERT_TRUE(reader.read_file(saved)) << reader.get_error();
        EXPECT_EQ(reader.find(PGMIO_TAG_GRADE) != nullptr, !file.empty());
    }
}

TEST_F(PGMRUN_SAVE_TEST, SavedSdmFlashKeepsTheFilesConfigurationScheme)
{
    // The example run programs ts1s40's quad-SPI flash from a file whose scheme is 13, Active
    // Serial x4; the examine reads the flash back with that file.
    const PGMTEST_PGMRUN_RESULT program = pgmtest_pgmrun({"engage", example("sdm_flash.cdf")});
    ASSERT_EQ(program.exit_code, 0) << program.output << program.errors;
    const std::vector<std::string> parts = sim_default_world_parts();
    std::ofstream description(m_dir.file("examine.cdf"));
    description << "PGMCDF 1\nmode JTAG\n";
    for (std::size_t p = 0; p < parts.size(); ++p)
        description << "device " << parts[p] << " "
                    << (p == 2 ? "ops=0x0 child0=0x8 file=\"" + example("sdm_flash.pof") + "\"" : std::string("ops=0x0"))
                    << "\n";
    description.close();
    const PGMTEST_PGMRUN_RESULT examined =
        pgmtest_pgmrun({"engage", m_dir.file("examine.cdf"), "--cable", "usb-zap", "--save", m_dir.path()});
    ASSERT_EQ(examined.exit_code, 0) << examined.output << examined.errors;

    // The flash read back holds the example's image, and the header names the file's scheme.
    const std::string report = report_on(pgmtest_saved_path(examined.output));
    EXPECT_NE(report.find("\nConfig scheme: Active Serial x4\nCRC: 0x"), std::string::npos) << report;
    EXPECT_EQ(titles_of(report),
              (std::vector<std::string>{"Upgraded CMF", "DCMF", "DCIO", "Factory Image", "Application Image"}));
}

TEST_F(PGMRUN_SAVE_TEST, SavedFlashBehindALoaderIsReportedWithItsBlockNamed)
{
    const PGMTEST_PGMRUN_RESULT examined = examine(m_dir.path());
    ASSERT_EQ(examined.exit_code, 0) << examined.output << examined.errors;
    const std::string report = report_on(pgmtest_saved_path(examined.output));
    EXPECT_EQ(report.rfind(std::string(50, '=') + "\nPOF Header\n", 0), 0u) << report;
    EXPECT_EQ(titles_of(report), std::vector<std::string>{"Flash block 0 holds no SDM flash image."});
}
