#include "support/proglib_cdf_builder.h"
#include "support/process_run.h"
#include "support/proglib_files.h"

#include "platform/corelib/corelib_fileio.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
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
    cdf.add("ar5c10", 1, dir.file("top.sof"), "U1").add("PGM_DUMMY_PART", 0);
    ASSERT_TRUE(cdf.write(dir.file("board.cdf")));

    const RESULT result = run_pgmrun({"cdf", dir.file("board.cdf")});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("mode JTAG, 1 device(s) and 1 PGM_DUMMY_PART line(s)"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("    1  ar5c10           ops=0x1 (program)  display=\"U1\"  file=" +
                                 dir.file("top.sof") + " (" +
                                 std::to_string(FIO_FILE_SYSTEM::file_size(dir.file("top.sof"))) + " bytes)"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("    -  PGM_DUMMY_PART   ops=0x0  (a TAP"), std::string::npos) << result.output;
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
    EXPECT_NE(result.output.find("file=" + dir.file("top.sof") + " ("), std::string::npos) << result.output;
}

// A name or text of the file that holds an escape sequence (here one that would retitle the
// terminal) reaches the terminal escaped, in the listing and in a refusal alike.
TEST(PgmrunCdf, ControlBytesOfTheFileAreShownEscaped)
{
    PGMTEST_TEMP_DIR dir;
    const std::string title = "\x1b]0;owned\x07";
    ASSERT_TRUE(PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ar5c10", 16).write(dir.file("top.sof")));
    const std::string listed = "PGMCDF 1\ndevice \"BOARD" + title + "\" ir=8 ops=0x0 display=\"U1" + title +
                               "\"\ndevice ar5c10 ops=0x1 file=\"" + dir.file("top.sof") + "\"\n";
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

// A description engage refuses before its run is refused by cdf with engage's own lines, on stderr,
// and nothing listed: a line without its file, byte code beside another line or asked to examine, a
// KQ2 erase without its program, an operation the mode does not offer, work no stage would do.
TEST(PgmrunCdf, RefusesWhatEngageRefusesBeforeItsRun)
{
    PGMTEST_TEMP_DIR dir;
    ASSERT_TRUE(PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ar5c10", 16).write(dir.file("top.sof")));
    ASSERT_TRUE(PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_POF, "kq2b64", 64).write(dir.file("kq2.pof")));
    ASSERT_TRUE(pgmtest_write_bytes(dir.file("board.jbc"), pgmtest_pattern_bytes(64, 5)));
    const char* lines[] = {
        "device ar5c10 ops=0x1\n",
        "device ar5c10 ops=0x1 file=\"top.sof\"\ndevice MULTIPLE ops=0x1 file=\"board.jbc\"\n",
        "device MULTIPLE ops=0x8 file=\"board.jbc\"\n",
        "device kq2b64 ops=0x80 file=\"kq2.pof\"\n",
        "device ar5c10 ops=0x3 file=\"top.sof\"\n",
        "device ar5c10 ops=0x0 pr_ops=0x1\n",
    };
    for (const char* line : lines)
    {
        SCOPED_TRACE(line);
        const std::string text = std::string("PGMCDF 1\nmode JTAG\n") + line;
        ASSERT_TRUE(pgmtest_write_bytes(dir.file("board.cdf"), std::vector<std::uint8_t>(text.begin(), text.end())));
        const RESULT listed = pgmtest_run_process_apart(PGMRUN_PATH, {"cdf", dir.file("board.cdf")});
        const RESULT run = pgmtest_run_process_apart(PGMRUN_PATH, {"engage", dir.file("board.cdf")});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.output, "") << "engage refuses it before its run";
        EXPECT_EQ(run.errors.rfind("pgmrun: position ", 0), 0u) << run.errors;
        EXPECT_EQ(listed.exit_code, 1);
        EXPECT_EQ(listed.errors, run.errors);
        EXPECT_EQ(listed.output, "");
    }
}

// A device without an IDCODE is listed with the IR length its line gives, which the chain knows it by.
TEST(PgmrunCdf, ADeviceWithoutAnIdcodeIsListedWithItsIrLength)
{
    PGMTEST_TEMP_DIR dir;
    ASSERT_TRUE(PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ar5c10", 16).write(dir.file("top.sof")));
    const std::string text = "PGMCDF 1\nmode JTAG\ndevice NOID ir=8 ops=0x0\ndevice ar5c10 ir=10 ops=0x1 file=\"" +
                             dir.file("top.sof") + "\"\n";
    ASSERT_TRUE(pgmtest_write_bytes(dir.file("board.cdf"), std::vector<std::uint8_t>(text.begin(), text.end())));
    const RESULT listed = run_pgmrun({"cdf", dir.file("board.cdf")});
    EXPECT_EQ(listed.exit_code, 0) << listed.output;
    EXPECT_NE(listed.output.find("    1  NOID             ops=0x0  ir=8\n"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("    2  ar5c10           ops=0x1"), std::string::npos) << listed.output;
}

// A line that names one child of a loader FPGA's file gives the other child nothing: the device's
// own operation configures the FPGA and is not the flash's.
TEST(PgmrunCdf, AChildTheLineLeavesOutTakesNoOperation)
{
    PGMTEST_TEMP_DIR dir;
    PGMTEST_PROGRAMMING_FILE file = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_POF, "ar5c10", 64);
    file.flash_blocks = {{0, "FLASH_16MBIT", std::vector<std::uint8_t>(256, 0x11)},
                         {0x1000, "FLASH_16MBIT", std::vector<std::uint8_t>(256, 0x22)}};
    ASSERT_TRUE(file.write(dir.file("B.pof")));
    const std::string named = "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x1 child0=0x2 file=\"B.pof\"\n";
    const std::string unnamed = "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x1 file=\"B.pof\"\n";
    ASSERT_TRUE(pgmtest_write_bytes(dir.file("named.cdf"), std::vector<std::uint8_t>(named.begin(), named.end())));
    ASSERT_TRUE(pgmtest_write_bytes(dir.file("unnamed.cdf"), std::vector<std::uint8_t>(unnamed.begin(), unnamed.end())));

    const RESULT listed = run_pgmrun({"cdf", dir.file("named.cdf")});
    ASSERT_EQ(listed.exit_code, 0) << listed.output;
    EXPECT_NE(listed.output.find("child0=0x2 (verify)\n"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("child1=0x0\n"), std::string::npos) << listed.output;

    const RESULT every = run_pgmrun({"cdf", dir.file("unnamed.cdf")});
    ASSERT_EQ(every.exit_code, 0) << every.output;
    EXPECT_NE(every.output.find("child0=0x1 (program)\n"), std::string::npos) << every.output;
    EXPECT_NE(every.output.find("child1=0x1 (program)\n"), std::string::npos) << every.output;
}

namespace
{
// The listing's lines of each position: its own line and the lines under it, up to the next.
std::map<unsigned, std::string> lines_by_position(const std::string& listing)
{
    std::map<unsigned, std::string> blocks;
    unsigned position = 0;
    std::size_t at = listing.find('\n') + 1;   // past the title
    while (at < listing.size())
    {
        const std::size_t end = std::min(listing.find('\n', at), listing.size());
        const std::string line = listing.substr(at, end - at);
        if (unsigned number = 0; std::sscanf(line.c_str(), " %u ", &number) == 1)
            position = number;
        blocks[position] += line + "\n";
        at = end + 1;
    }
    return blocks;
}

struct LISTED
{
    unsigned position;
    std::vector<std::string> texts;   // each stands in the position's lines
};

struct EXAMPLE_LISTING
{
    const char* description;
    std::vector<LISTED> expected;
};
}

// What the README says each example run does stands in its listing, at its position and child:
// the operations of the device, of its flash children and PR region, and the key and loader the
// run uses, with each file's size on disk.
TEST(PgmrunCdf, ListsEveryOperationTheReadmesExamplesRun)
{
    const std::vector<EXAMPLE_LISTING> examples = {
        {"default_world.cdf",
         {{1, {"ops=0x1 (program)", "pr_ops=0x1 (program)  pr_file=", "region.rbf ("}},
          {3, {"ops=0x1 (program)", "sdm_design.sof ("}},
          {5, {"ops=0x3 (program, verify)"}},
          {6, {"ops=0x3 (program, verify)"}},
          {9, {"ops=0x1 (program)", "volatile_key=1"}},
          {10, {"ops=0x1 (program)", "child0=0x3 (program, verify)"}}}},
        {"sdm_flash.cdf", {{3, {"ops=0x0", "child0=0x3 (program, verify)", "sdm_flash.pof ("}}}},
        {"serial_flash_verify.cdf", {{10, {"child0=0xA (verify, examine)"}}}},
        {"flash_loaders.cdf",
         {{10, {"child0=0x3 (program, verify)", "serial_flash.pof"}},
          {11, {"child0=0x3 (program, verify)", "cfi_flash.pof"}},
          {12, {"child0=0x3 (program, verify)", "nand_flash.pof"}}}},
        {"qspi_loader.cdf", {{1, {"ops=0x1 (program)", "child0=0x3 (program, verify)", "loader=qpfl"}}}},
        {"every_device.cdf",
         {{7, {"ops=0x83 (program, verify, erase)"}}, {8, {"ops=0x83 (program, verify, erase)"}},
          {12, {"child0=0x3 (program, verify)", "nand_flash.pof"}}}},
    };
    for (const EXAMPLE_LISTING& example : examples)
    {
        SCOPED_TRACE(example.description);
        const RESULT result = run_pgmrun({"cdf", std::string(PGM_EXAMPLES_DIR) + "/" + example.description});
        ASSERT_EQ(result.exit_code, 0) << result.output;
        EXPECT_EQ(result.output.find("(0 bits)"), std::string::npos) << result.output;
        std::map<unsigned, std::string> blocks = lines_by_position(result.output);
        for (const LISTED& listed : example.expected)
            for (const std::string& text : listed.texts)
                EXPECT_NE(blocks[listed.position].find(text), std::string::npos)
                    << "position " << listed.position << " lacks \"" << text << "\":\n" << result.output;
    }
}

// Past position 9 the index column keeps its width, so the names stand in one column.
TEST(PgmrunCdf, TheIndexColumnStaysAlignedPastNine)
{
    const RESULT result = run_pgmrun({"cdf", std::string(PGM_EXAMPLES_DIR) + "/every_device.cdf"});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const std::size_t ninth = result.output.find("ls3e20");
    const std::size_t tenth = result.output.find("ar5c10", ninth);
    ASSERT_NE(tenth, std::string::npos) << result.output;
    EXPECT_EQ(ninth - result.output.rfind('\n', ninth), tenth - result.output.rfind('\n', tenth)) << result.output;
}
