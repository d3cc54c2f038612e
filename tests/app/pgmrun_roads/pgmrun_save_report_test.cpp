// The report on the files pgmrun engage --save writes (runs in-process on the virtual clock, the
// report through the package's POF report): the saved examine of an SDM device's flash keeps the
// configuration scheme of the file it was examined with, and the saved flash behind a loader is
// reported with its header and its block named.
#include "pgm/pgmtcl/pgmtcl_file_parser_pof.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/sim/sim_hardware_file.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "support/proglib_files.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <fstream>

namespace
{
const std::string BANNER = std::string(50, '#') + "\n";

std::string example(const std::string& name) { return std::string(PGM_EXAMPLES_DIR) + "/" + name; }

// The report's text; empty when it fails.
std::string report_on(const std::string& path)
{
    PGMTCL_FILE_PARSER_POF report{FIO_PATH(path), nullptr};
    std::string text;
    EXPECT_TRUE(report.get_file_info(text)) << path;
    return text;
}

// The titles of the report's sections, in order.
std::vector<std::string> titles_of(const std::string& text)
{
    std::vector<std::string> titles;
    for (std::size_t at = text.find(BANNER); at != std::string::npos; at = text.find(BANNER, at + 1))
    {
        const std::size_t title = at + BANNER.size();
        titles.push_back(text.substr(title, text.find('\n', title) - title));
        at = text.find(BANNER, title);
    }
    return titles;
}

class PGMRUN_SAVE_REPORT_TEST : public ::testing::Test
{
protected:
    void SetUp() override
    {
        gen_clock_set_virtual(true);
        cfg_clear_all();
        sim_install_world_text(sim_default_hardware_text());
    }
    void TearDown() override { sim_install_world(std::make_unique<SIM_WORLD>()); }

    // Examines with the description and saves into the test's folder; the saved file's path.
    std::string examine_and_save(const std::string& cdf, const char* cable)
    {
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"engage", cdf, "--cable", cable, "--save", m_dir.path()});
        EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
        return pgmtest_saved_path(run.output);
    }

    PGMTEST_TEMP_DIR m_dir;
};
} // namespace

TEST_F(PGMRUN_SAVE_REPORT_TEST, SavedSdmFlashKeepsTheFilesConfigurationScheme)
{
    // The example run programs ts1s40's quad-SPI flash from a file whose scheme is 13, Active
    // Serial x4; the examine reads the flash back with that file.
    const PGMTEST_PGMRUN_RESULT program = pgmtest_pgmrun({"engage", example("sdm_flash.cdf")});
    ASSERT_EQ(program.exit_code, 0) << program.output << program.errors;
    const std::vector<std::string> parts = sim_default_world_parts();
    auto description = [&](const std::string& name, const std::string& masks) {
        std::ofstream out(m_dir.file(name));
        out << "PGMCDF 1\nmode JTAG\n";
        for (std::size_t p = 0; p < parts.size(); ++p)
            out << "device " << parts[p] << " "
                << (p == 2 ? masks + " file=\"" + example("sdm_flash.pof") + "\"" : std::string("ops=0x0")) << "\n";
        return m_dir.file(name);
    };
    const std::string saved = examine_and_save(description("examine.cdf", "ops=0x0 child0=0x8"), "usb-zap");
    ASSERT_FALSE(saved.empty());

    // The flash read back holds the example's image, and the header names the file's scheme.
    const std::string report = report_on(saved);
    EXPECT_NE(report.find("\nConfig scheme: Active Serial x4\nCRC: 0x"), std::string::npos) << report;
    EXPECT_EQ(titles_of(report),
              (std::vector<std::string>{"Upgraded CMF", "DCMF", "DCIO", "Factory Image", "Application Image"}));
}

TEST_F(PGMRUN_SAVE_REPORT_TEST, SavedFlashBehindALoaderIsReportedWithItsBlockNamed)
{
    const std::string saved = examine_and_save(example("qspi_examine.cdf"), "usb-q");
    ASSERT_FALSE(saved.empty());
    const std::string report = report_on(saved);
    EXPECT_EQ(report.rfind(std::string(50, '=') + "\nPOF Header\n", 0), 0u) << report;
    EXPECT_EQ(titles_of(report), std::vector<std::string>{"Flash block 0 holds no SDM flash image."});
}
