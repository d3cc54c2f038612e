// pgmrun engage on the simulated default world: the FPGA configured from a chain description, a
// corrupt design refused, and the exit statuses.
#include "platform/sim/models/sim_fpga.h"
#include "support/proglib_cdf_builder.h"
#include "support/process_run.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using RESULT = PGMTEST_PROCESS_RESULT;

// Runs pgmrun on the default world with the arguments (each quoted for the shell).
RESULT run_pgmrun(const std::vector<std::string>& args)
{
    return pgmtest_run_on_default_world(PGMRUN_PATH, args);
}

// A chain description of the default world with a design for its FPGA.
std::string default_world_description(const PGMTEST_TEMP_DIR& dir, bool corrupt)
{
    PGMTEST_PROGRAMMING_FILE design;
    design.device = "ar5c10";
    design.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 3));
    if (corrupt)
        design.config[100] ^= 0x04;
    EXPECT_TRUE(design.write(dir.file("design.sof")));
    PGMTEST_CDF cdf;
    cdf.add("ar5c10", 0x1, dir.file("design.sof")).add("zb2c240", 0).add("ts1s40", 0);
    EXPECT_TRUE(cdf.write(dir.file("board.cdf")));
    return dir.file("board.cdf");
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}
} // namespace

TEST(PgmrunEngage, ConfiguresTheDefaultWorldsFpga)
{
    PGMTEST_TEMP_DIR dir;
    const RESULT result = run_pgmrun({"engage", default_world_description(dir, false)});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_TRUE(contains(result.output, "(209060)")) << result.output;
    EXPECT_TRUE(contains(result.output, "Configuring device index 1")) << result.output;
    EXPECT_TRUE(contains(result.output, "Configuration succeeded -- 1 device(s) configured")) << result.output;
    EXPECT_TRUE(contains(result.output, "Progress: 100%")) << result.output;
    EXPECT_TRUE(contains(result.output, "(209061)")) << result.output;
}

TEST(PgmrunEngage, FailedRunAndBadCommandLinesHaveTheirExitStatus)
{
    PGMTEST_TEMP_DIR dir;
    const RESULT failed = run_pgmrun({"engage", default_world_description(dir, true)});
    EXPECT_EQ(failed.exit_code, 1) << failed.output;
    EXPECT_TRUE(contains(failed.output, "(209014)")) << failed.output;
    EXPECT_TRUE(contains(failed.output, "(209012)")) << failed.output;

    EXPECT_EQ(run_pgmrun({"engage"}).exit_code, 2);
    EXPECT_EQ(run_pgmrun({"engage", "board.cdf", "--mode", "serial"}).exit_code, 2);
    const RESULT no_cable = run_pgmrun({"engage", default_world_description(dir, false), "--cable", "NoSuchCable"});
    EXPECT_EQ(no_cable.exit_code, 1) << no_cable.output;
    EXPECT_TRUE(contains(no_cable.output, "(209030)")) << no_cable.output;
}
