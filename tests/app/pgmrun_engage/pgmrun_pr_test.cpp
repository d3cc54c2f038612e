// pgmrun engage with partial reconfiguration: one chain description configures the FPGA of a
// hardware description file and then reconfigures a region through the PR IP on its debug hub
// (the region's bitstream named relative to the description).
#include "platform/sim/models/sim_fpga.h"
#include "support/pr_bitstream_builder.h"
#include "support/process_run.h"
#include "support/proglib_files.h"
#include "support/text_search.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// ASSERT_TRUE needs a function that returns void, and on failure it leaves only this helper: the
// failure is recorded and the calling test goes on with its next statement. The text is written
// byte for byte, so each fixture has to carry its own line ends.
void write_fixture_file(const std::string& path, const std::string& text)
{
    ASSERT_TRUE(pgmtest_write_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end())));
}

TEST(PgmrunPartialReconfiguration, ConfiguresTheDeviceAndThenARegion)
{
    PGMTEST_TEMP_DIR dir;
    write_fixture_file(dir.file("board.hw"), "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n"
                                             "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
                                             "node pr_ip type=113 version=2 regions=2\n");
    PGMTEST_PROGRAMMING_FILE design;
    design.device = "ar5c10";
    // The pattern is shortened by SIM_FPGA_IMAGE_OVERHEAD so that the bytes the image builder adds
    // have room within 512.
    design.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 5));
    ASSERT_TRUE(design.write(dir.file("design.sof")));
    PGMTEST_PR_FRAME region;
    // The region number has to be one the node in board.hw offers; that node is declared with
    // regions=2.
    region.region = 1;
    region.persona = pgmtest_pr_persona(6, 400);
    ASSERT_TRUE(pgmtest_write_bytes(dir.file("region.rbf"), pgmtest_pr_bytes(pgmtest_pr_frame(region))));
    write_fixture_file(dir.file("board.cdf"), "PGMCDF 1\nmode jtag\nvalue 0\n"
                                              "device ar5c10 ops=1 file=\"" + dir.file("design.sof") +
                                                  "\" pr_file=\"region.rbf\" pr_ops=1\n");

    // Going through env sets PGM_SIM_HARDWARE for the child process only, so this test's own
    // environment stays as it was and the other test can name a different board.hw.
    const PGMTEST_PROCESS_RESULT result =
        pgmtest_run_process("env", {"PGM_SIM_HARDWARE=" + dir.file("board.hw"), PGMRUN_PATH, "engage", dir.file("board.cdf")});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    // Exit code 0 alone would not show that both stages ran, so the configuration message and the
    // reconfiguration messages are each looked for.
    EXPECT_TRUE(contains(result.output, "Configuration succeeded -- 1 device(s) configured")) << result.output;
    EXPECT_TRUE(contains(result.output, "Performing Partial Reconfiguration at device index 1")) << result.output;
    EXPECT_TRUE(contains(result.output, "Successfully performed Partial Reconfiguration operation at device index 1"))
        << result.output;
}

TEST(PgmrunPartialReconfiguration, AChainOfAnotherLengthIsNamedBeforeThePrIpIsLookedFor)
{
    PGMTEST_TEMP_DIR dir;
    // Both devices carry the name and idcode that the description uses, so position 1 matches and
    // the chain's length is the only difference: one device described, two on the cable.
    write_fixture_file(dir.file("board.hw"), "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n"
                                             "device generic name=ar5c10 idcode=0x020B10DD ir=10\n"
                                             "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
                                             "node pr_ip type=113 version=2 regions=2\n");
    PGMTEST_PR_FRAME region;
    region.persona = pgmtest_pr_persona(7, 100);
    // The region file is a complete frame built the same way as in the passing test, which leaves
    // the chain as the reason for the refusal.
    ASSERT_TRUE(pgmtest_write_bytes(dir.file("region.rbf"), pgmtest_pr_bytes(pgmtest_pr_frame(region))));
    // The description forgets the first device and asks only for a region.
    write_fixture_file(dir.file("board.cdf"), "PGMCDF 1\nmode jtag\nvalue 0\n"
                                              "device ar5c10 ops=0 pr_file=\"region.rbf\" pr_ops=1\n");

    const PGMTEST_PROCESS_RESULT result =
        pgmtest_run_process("env", {"PGM_SIM_HARDWARE=" + dir.file("board.hw"), PGMRUN_PATH, "engage", dir.file("board.cdf")});
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_TRUE(contains(result.output, "Error (209031): Device chain in Chain Description File does not match "
                                        "physical device chain -- expected 1 device(s) but found 2 device(s)."))
        << result.output;
    // Position 1 agrees on both sides, so the first position to report is 2, where the cable has a
    // device and the description has run out.
    EXPECT_TRUE(contains(result.output, "pgmrun: position 2: the cable's chain has ar5c10, the chain description nothing"))
        << result.output;
    EXPECT_FALSE(contains(result.output, "12896")) << result.output;
    // The description does ask for a region with pr_ops=1, so this message would appear if the
    // mismatch let the run reach that step.
    EXPECT_FALSE(contains(result.output, "Performing Partial Reconfiguration")) << result.output;
    // The chain is compared before the run: no algorithm starts, so none reports the run.
    EXPECT_FALSE(contains(result.output, "(209012)")) << result.output;
    EXPECT_FALSE(contains(result.output, "24306")) << result.output;
}
} // namespace
