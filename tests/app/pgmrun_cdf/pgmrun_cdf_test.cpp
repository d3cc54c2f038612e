#include "support/proglib_cdf_builder.h"
#include "support/process_run.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using RESULT = PGMTEST_PROCESS_RESULT;

// Runs pgmrun with the arguments (each quoted for the shell) and collects its output.
RESULT run_pgmrun(const std::vector<std::string>& args)
{
    return pgmtest_run_process(PGMRUN_PATH, args);
}
}

TEST(PgmrunCdf, ReportsTheChainItRead)
{
    PGMTEST_TEMP_DIR dir;
    PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ar5c10", 16).write(dir.file("top.sof"));
    PGMTEST_CDF cdf;
    cdf.add("ar5c10", 3, dir.file("top.sof"), "U1").add("PGM_DUMMY_PART", 0);
    ASSERT_TRUE(cdf.write(dir.file("board.cdf")));

    const RESULT result = run_pgmrun({"cdf", dir.file("board.cdf")});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("mode JTAG, 2 device(s)"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("1  ar5c10           ops=0x3  display=\"U1\"  file=" + dir.file("top.sof") + " (128 bits)"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("2  PGM_DUMMY_PART   ops=0x0"), std::string::npos) << result.output;
}

TEST(PgmrunCdf, RefusedDescriptionFailsWithItsMessage)
{
    PGMTEST_TEMP_DIR dir;
    PGMTEST_CDF cdf;
    cdf.add("ar5c10", 1, dir.file("missing.sof"));
    ASSERT_TRUE(cdf.write(dir.file("bad.cdf")));
    const RESULT result = run_pgmrun({"cdf", dir.file("bad.cdf")});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.output.find("missing.sof"), std::string::npos) << result.output;
    EXPECT_EQ(run_pgmrun({"cdf"}).exit_code, 2);
}

TEST(PgmrunCdf, RelativeFilesAreFoundBesideTheDescription)
{
    PGMTEST_TEMP_DIR dir;
    PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ar5c10", 16).write(dir.file("top.sof"));
    PGMTEST_CDF cdf;
    cdf.add("ar5c10", 1, "top.sof");
    ASSERT_TRUE(cdf.write(dir.file("board.cdf")));
    // pgmrun runs in the test's own folder, not in the description's.
    const RESULT result = run_pgmrun({"cdf", dir.file("board.cdf")});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("file=" + dir.file("top.sof") + " (128 bits)"), std::string::npos) << result.output;
}

// A name or text of the file that holds an escape sequence (here one that would retitle the
// terminal) reaches the terminal escaped, in the listing and in a refusal alike.
TEST(PgmrunCdf, ControlBytesOfTheFileAreShownEscaped)
{
    PGMTEST_TEMP_DIR dir;
    const std::string title = "\x1b]0;owned\x07";
    const std::string listed = "PGMCDF 1\ndevice \"BOARD" + title + "\" ir=8 ops=0x0 display=\"U1" + title + "\"\n";
    const std::string refused = "PGMCDF 1\ndevice \"ar5c10" + title + "\" ops=0x1\n";
    ASSERT_TRUE(pgmtest_write_bytes(dir.file("listed.cdf"), std::vector<std::uint8_t>(listed.begin(), listed.end())));
    ASSERT_TRUE(pgmtest_write_bytes(dir.file("refused.cdf"), std::vector<std::uint8_t>(refused.begin(), refused.end())));

    const RESULT list = run_pgmrun({"cdf", dir.file("listed.cdf")});
    EXPECT_EQ(list.exit_code, 0) << list.output;
    EXPECT_NE(list.output.find("BOARD\\x1b]0;owned\\x07"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("display=\"U1\\x1b]0;owned\\x07\""), std::string::npos) << list.output;
    const RESULT refusal = run_pgmrun({"cdf", dir.file("refused.cdf")});
    EXPECT_EQ(refusal.exit_code, 1);
    EXPECT_NE(refusal.output.find("unknown device \"ar5c10\\x1b]0;owned\\x07\""), std::string::npos) << refusal.output;
    for (const RESULT* result : {&list, &refusal})
        EXPECT_EQ(result->output.find('\x1b'), std::string::npos) << "a raw escape byte reached the terminal";
}
