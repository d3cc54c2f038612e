#include "report_test_env.h"

#include "support/process_run.h"
#include "support/sdm_flash_samples.h"
#include "support/sdm_packet_stream_builder.h"
#include "support/sdm_rbf_samples.h"

namespace {

using PgmrunReport = REPORT_TEST;

TEST_F(PgmrunReport, PrintsAKeyFilesReport)
{
    const std::string path = write("owner.akf", report_key_file_bytes(report_sample_keychain()));
    const PGMTEST_PROCESS_RESULT run = pgmtest_run_process(PGMRUN_PATH, {"--report", path});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output,
              RULE + "General\n" + RULE + "Keychain permission: 0x00000006\nKeychain can be cancelled by ID: 7\n\n");
}

TEST_F(PgmrunReport, PrintsAnRbfReport)
{
    const std::string path = write("design.rbf", sdm_join(sdm_sample_bitstream(SDM_SAMPLE_TS1S40)));
    const PGMTEST_PROCESS_RESULT run = pgmtest_run_process(PGMRUN_PATH, {"--report", path});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output.rfind(RULE + "General\n" + RULE + "Device name: ts1s40\n", 0), 0u) << run.output;
    EXPECT_NE(run.output.find(RULE + "IO Section\n" + RULE + "Offset: 0x00002000\nSigned: False\n\n"),
              std::string::npos)
        << run.output;
}

TEST_F(PgmrunReport, PrintsAFlashImageReport)
{
    const std::string path = write("flash.rpd", sdm_sample_rsu_image());
    const PGMTEST_PROCESS_RESULT run = pgmtest_run_process(PGMRUN_PATH, {"--report", path});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output.rfind(RULE + "CMF Section 1\n" + RULE + "Offset: 0x00000000\n", 0), 0u) << run.output;
    EXPECT_NE(run.output.find(BANNER + "Application Image #0\n" + BANNER), std::string::npos) << run.output;
}

TEST_F(PgmrunReport, PrintsJicAndPofReports)
{
    const REPORT_BYTES image = sdm_join(sdm_sample_bitstream(SDM_SAMPLE_TS1S40));
    const std::pair<std::string, REPORT_BYTES> files[] = {
        {"flash.jic", packet_stream("JIC", {text_packet(1, "Tool"), flash_data_packet(28, image)})},
        {"flash.pof", packet_stream("POF", {text_packet(1, "Tool"), asc_mode_packet(7), flash_data_packet(17, image)})},
    };
    for (const auto& [name, bytes] : files) {
        const PGMTEST_PROCESS_RESULT run = pgmtest_run_process(PGMRUN_PATH, {"--report", write(name, bytes)});
        EXPECT_EQ(run.exit_code, 0) << name;
        const std::string header = name == "flash.jic" ? "JIC Header" : "POF Header";
        EXPECT_EQ(run.output.rfind(RULE + header + "\n" + RULE + "Creator: Tool\n", 0), 0u) << run.output;
        EXPECT_NE(run.output.find(RULE + "General\n" + RULE + "Device name: ts1s40\n"), std::string::npos) << run.output;
    }
}

TEST_F(PgmrunReport, RefusedAndMissingFilesFail)
{
    const std::string corrupted = write("cut.ccert", {0x43, 0x43});
    const PGMTEST_PROCESS_RESULT refused = pgmtest_run_process(PGMRUN_PATH, {"--report", corrupted});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.output.find("(22650): File " + corrupted + " is corrupted."), std::string::npos) << refused.output;

    const PGMTEST_PROCESS_RESULT missing = pgmtest_run_process(PGMRUN_PATH, {"--report", path_of("absent.akf")});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.output.find("does not exist"), std::string::npos) << missing.output;
}

} // namespace
