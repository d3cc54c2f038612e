// pgmrun as a new user meets it: help and usage errors of every command, inputs that are not what
// they should be (folders, devices, FIFOs, links to them, malformed hardware description files),
// and the chain listing a chain description is written from. Nothing a user types may abort it.
#include "support/process_run.h"
#include "support/sdm_bitstream_builder.h"
#include "support/sdm_rbf_samples.h"
#include "support/proglib_files.h"
#include "support/text_search.h"

#include <gtest/gtest.h>

#include <fstream>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using RESULT = PGMTEST_PROCESS_RESULT;

RESULT run_pgmrun(const std::vector<std::string>& args, const std::string& hardware = "")
{
    return pgmtest_run_on_world(PGMRUN_PATH, hardware, args, true);
}

void write_text(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}
} // namespace

TEST(PgmrunCli, EveryCommandAnswersHelpAndNamesWhatAUsageErrorLacks)
{
    struct CASE
    {
        std::vector<std::string> args;
        int exit_code;
        const char* text;  // on stdout for exit 0, else on stderr with nothing on stdout
    };
    const CASE cases[] = {
        {{"--help"}, 0, "Exit status: 0 success, 1 failure, 2 bad command line"},
        {{"-h"}, 0, "pgmrun cables"},
        {{"cables", "-h"}, 0, "usage: pgmrun cables"},
        {{"cdf", "--help"}, 0, "usage: pgmrun cdf FILE"},
        {{"program-device", "--help"}, 0, "program the device at INDEX (1 is the first from TDI, as cables lists them)"},
        {{"engage", "board.cdf", "-h"}, 0, "usage: pgmrun engage CHAIN-DESCRIPTION"},
        {{"--report", "--help"}, 0, "usage: pgmrun --report FILE"},
        {{"--cable", "USB", "--help"}, 0, "pgmrun --cable NAME"},
        {{}, 2, "usage:\n  pgmrun cables"},
        {{"cdf"}, 2, "cdf needs a FILE"},
        {{"cdf", "a.cdf", "b.cdf"}, 2, "unexpected argument \"b.cdf\""},
        {{"engage"}, 2, "engage needs a CHAIN-DESCRIPTION"},
        {{"engage", "board.cdf", "--cable"}, 2, "--cable needs a NAME"},
        {{"engage", "board.cdf", "--mode"}, 2, "--mode needs a MODE"},
        {{"engage", "board.cdf", "--mode", "serial"}, 2, "unknown mode \"serial\""},
        {{"engage", "board.cdf", "--colour", "red"}, 2, "unknown option \"--colour\""},
        {{"engage", "board.cdf", "--cable="}, 2, "--cable needs a NAME"},
        {{"--cable"}, 2, "--cable needs a NAME"},
        {{"cables", "extra"}, 2, "unexpected argument \"extra\""},
        {{"--report"}, 2, "--report needs a FILE"},
        {{"frobnicate"}, 2, "unknown command \"frobnicate\"\nusage:"},
        {{"engag"}, 2, "unknown command \"engag\"; did you mean \"engage\"?"},
        {{"cabels", "--cable", "USB"}, 2, "pgmrun engage CHAIN-DESCRIPTION"},
        // A help word before a command asks for that command's help.
        {{"--help", "engage"}, 0, "usage: pgmrun engage CHAIN-DESCRIPTION"},
        {{"-h", "cdf"}, 0, "usage: pgmrun cdf FILE"},
        {{"--help", "engag"}, 2, "unknown command \"engag\"; did you mean \"engage\"?"},
        {{"--help", "--cable"}, 0, "usage: pgmrun --cable NAME"},
        {{"--help", ""}, 2, "unknown command \"\""},
        // A first word that is no command and no option of the default command is refused with the
        // option it likely means, and no command's usage; so is a mistyped option of a command.
        {{"--cabel", "USB"}, 2, "pgmrun: unknown option \"--cabel\"; did you mean \"--cable\"? (pgmrun --help lists the commands)\n"},
        {{"--sim-stat", "/tmp", "cables"}, 2, "pgmrun: unknown option \"--sim-stat\"; did you mean \"--sim-state\"? (pgmrun --help lists the commands)\n"},
        {{"--verbose"}, 2, "pgmrun: unknown option \"--verbose\" (pgmrun --help lists the commands)\n"},
        {{"engage", "board.cdf", "--cabel", "USB"}, 2, "unknown option \"--cabel\"; did you mean \"--cable\"?\nusage: pgmrun engage"},
        // A command a word begins names it.
        {{"program"}, 2, "unknown command \"program\"; did you mean \"program-device\"?"},
        {{"--cable", "NoSuchCable"}, 1, "no cable named \"NoSuchCable\"\nThe cables are:\n  1) USB-Zapline [USB-0]"},
    };
    for (const CASE& c : cases)
    {
        const RESULT result = run_pgmrun(c.args);
        const std::string where = "pgmrun " + (c.args.empty() ? "" : c.args[0]) + " ...\n" + result.output + result.errors;
        EXPECT_EQ(result.exit_code, c.exit_code) << where;
        if (c.exit_code == 0)
        {
            EXPECT_TRUE(contains(result.output, c.text)) << where;
        }
        else
        {
            EXPECT_TRUE(contains(result.errors, c.text)) << where;
            EXPECT_EQ(result.output, "") << where;
            // An unknown option is told alone, in one line.
            if (!c.args.empty() && c.args[0].rfind("--", 0) == 0 && contains(c.text, "unknown option"))
            {
                EXPECT_EQ(result.errors, c.text) << where;
            }
        }
    }
}

TEST(PgmrunCli, InputsThatAreNoRegularFileFailWithAMessage)
{
    PGMTEST_TEMP_DIR dir;
    ASSERT_EQ(mkdir(dir.file("folder.cdf").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("folder.akf").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("folder.sof").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo.cdf").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", dir.file("zero.cdf").c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", dir.file("zero.akf").c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", dir.file("zero.sof").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo.ccert").c_str(), 0600), 0);
    write_text(dir.file("zero_design.cdf"), "PGMCDF 1\ndevice ar5c10 ops=0x1 file=\"zero.sof\"\n");
    static const char nul_line[] = "PGMCDF 1\ndevice ar5c10 ops=0x1 file=\"a.sof\0/etc/passwd\"\n";
    write_text(dir.file("nul.cdf"), std::string(nul_line, sizeof nul_line - 1));

    struct CASE
    {
        std::vector<std::string> args;
        std::string message;
    };
    const CASE cases[] = {
        {{"cdf", dir.file("folder.cdf")}, "Can't read chain description " },
        {{"engage", dir.file("folder.cdf")}, "it is a folder"},
        {{"cdf", dir.file("fifo.cdf")}, "it is a pipe or socket, not a regular file"},
        {{"engage", dir.file("zero.cdf")}, "it is a device, not a regular file"},
        {{"cdf", "/dev/zero"}, "it is a device, not a regular file"},
        {{"cdf", dir.file("missing.cdf")}, "No such file or directory"},
        {{"cdf", dir.file("zero_design.cdf")}, "zero.sof: it is a device, not a regular file"},
        {{"cdf", dir.file("nul.cdf")}, "line 2: the line holds a NUL byte"},
        {{"--report", dir.file("zero.akf")}, "it is a device, not a regular file"},
        {{"--report", dir.file("folder.akf")}, "it is a folder"},
        {{"--report", dir.file("fifo.ccert")}, "is corrupted"},
        {{"--report", dir.file("fifo.ccert")},
         "pgmrun: no report on " + dir.file("fifo.ccert") + ": it is a pipe or socket, not a regular file\n"},
        // The reader's reason completes the numbered sentence: it begins with a capital.
        {{"--report", dir.file("folder.sof")}, "is corrupted. The file cannot be read: it is a folder.\n"},
        // A name's control bytes are escaped on pgmrun's own line too.
        {{"--report", dir.file("tab\tname.sof")}, "no report on " + dir.file("tab\\x09name.sof") + ": it does"},
    };
    for (const CASE& c : cases)
    {
        const RESULT result = run_pgmrun(c.args);
        const std::string where = c.args[0] + " " + c.args[1] + "\n" + result.output + result.errors;
        EXPECT_EQ(result.exit_code, 1) << where;
        EXPECT_TRUE(contains(result.errors, c.message)) << where;
    }
}

// Every kind of report refuses at once what no report may read, and pgmrun's line says why in the
// same words for each kind, whatever the kind's own message. A report that waited on a FIFO would
// hang: the time limit ends it and the test fails.
TEST(PgmrunCli, EveryReportKindRefusesWhatItMayNotReadAndSaysWhy)
{
    PGMTEST_TEMP_DIR dir;
    using MAKE = bool (*)(const std::string& path);
    struct INPUT
    {
        const char* what;
        MAKE make;
        const char* reason;
    };
    const INPUT inputs[] = {
        {"fifo", [](const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; },
         "it is a pipe or socket, not a regular file"},
        {"folder", [](const std::string& path) { return mkdir(path.c_str(), 0700) == 0; }, "it is a folder"},
        {"device", [](const std::string& path) { return symlink("/dev/zero", path.c_str()) == 0; },
         "it is a device, not a regular file"},
        // One byte over 1 GiB, sparse: nothing of it is written or read.
        {"large",
         [](const std::string& path) {
             std::ofstream{path};
             return truncate(path.c_str(), (1LL << 30) + 1) == 0;
         },
         "it is larger than 1073741824 bytes"},
    };
    for (const char* kind : {"sof", "pmsf", "rbf", "rpd", "jic", "pof", "ccert", "akf"})
        for (const INPUT& input : inputs)
        {
            const std::string path = dir.file(std::string(input.what) + "." + kind);
            ASSERT_TRUE(input.make(path)) << path;
            const RESULT result = pgmtest_run_on_world(PGMRUN_PATH, "", {"--report", path}, true, 20);
            const std::string where = path + "\n" + result.output + result.errors;
            ASSERT_FALSE(result.timed_out) << where;
            EXPECT_EQ(result.exit_code, 1) << where;
            EXPECT_TRUE(contains(result.errors, "pgmrun: no report on " + path + ": " + input.reason + "\n")) << where;
            EXPECT_EQ(result.output, "") << where;
        }
}

// A file no report takes up: the message says whether it is missing or of a kind no report reads.
TEST(PgmrunCli, AFileWithNoReportSaysWhetherItIsMissingOrOfNoKindWithAReport)
{
    PGMTEST_TEMP_DIR dir;
    write_text(dir.file("notes.txt"), "text\n");
    write_text(dir.file("notes"), "text\n");
    const std::pair<std::string, const char*> cases[] = {
        {dir.file("missing.pof"), "it does not exist"},
        {dir.file("notes.txt"), "no report reads a .txt file"},
        {dir.file("notes"), "its name has no extension to tell its kind"},
    };
    for (const auto& [path, reason] : cases)
    {
        const RESULT result = run_pgmrun({"--report", path});
        EXPECT_EQ(result.exit_code, 1) << path;
        EXPECT_EQ(result.errors, "pgmrun: no report on " + path + ": " + reason + "\n");
        EXPECT_EQ(result.output, "");
    }
}

TEST(PgmrunCli, MalformedHardwareDescriptionFilesNameTheLine)
{
    PGMTEST_TEMP_DIR dir;
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    const std::string cable = "cable \"Lab\" features=0x1\n";
    std::string too_long = cable;
    for (int i = 0; i < 65; ++i)
        too_long += "device generic name=d idcode=0x020B10DD ir=10\n";
    struct CASE
    {
        const char* name;
        std::string text;
        const char* message;
    };
    const CASE cases[] = {
        {"typo.txt", cable + "device generic nmae=x ir=8\n", "line 2: unknown key 'nmae' for a generic device"},
        {"chip_select.txt", cable + "device sdm name=s idcode=0x0341A0DD qspi7_size=1\n", "line 2: unknown key 'qspi7_size'"},
        {"huge.txt", cable + "device sdm name=s idcode=0x0341A0DD qspi0_size=0xFFFFFFFFFFFF\n",
         "line 2: qspi0_size 0xFFFFFFFFFFFF is larger than 0x10000000"},
        {"wrap.txt", cable + "device generic ir=0x10000000000000020\n", "line 2: '0x10000000000000020' is not a number for ir"},
        {"sign.txt", cable + "device generic ir=+8\n", "line 2: '+8' is not a number for ir"},
        {"even.txt", cable + "device generic name=x idcode=0x020B10DC ir=10\n", "line 2: idcode 0x020B10DC has bit 0 clear"},
        {"long.txt", too_long, "line 66: a chain holds at most 64 devices"},
        {"twice.txt", cable + "device generic name=d ir=8 ir=10\n", "line 2: key 'ir' is given twice"},
        {"features.txt", "cable \"Lab\" features=0x1 features=0x3\n", "line 1: key 'features' is given twice"},
        // Values a model would otherwise bend into something else, or a device no run could reach.
        {"key_bits.txt", cable + "device key_fpga name=ls3e20 idcode=0x02C120DD ir=10 key_bits=128\n",
         "line 2: key_bits=128: the key register of ls3e20 holds 256 bits"},
        {"no_key_bits.txt", cable + "device key_fpga name=mykey idcode=0x12345679 ir=10 key_bits=0\n",
         "line 2: key_bits=0: a key register holds at least one bit"},
        {"pfl_part.txt", cable + "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\nnode pfl type=5 version=6 part=99\n",
         "line 3: part=99: the loader's flash parts are 0 to 10"},
        {"loopback.txt", cable + "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\nnode loopback type=5 length=0\n",
         "line 3: length=0: the loop-back register holds 1 to 65535 bits"},
        {"active_serial.txt", cable + "active_serial flash=KRNS16\n",
         "line 2: active_serial: the cable has no active-serial feature (0x8 in its features)"},
        {"same_name.txt", cable + "device generic name=d ir=8\n" + cable, "line 3: cable name 'Lab' is used twice"},
        // A line that would retitle the terminal is shown with its control bytes escaped.
        {"title.txt", cable + "\x1b]0;owned\x07\n", "line 2: unknown statement '\\x1b]0;owned\\x07'"},
        {"empty.txt", "", ": the file is empty"},
        {"comments.txt", "# nothing yet\n\n", ": the file describes no cable"},
        {"folder", "", ": the file cannot be read: it is a folder"},
        // The reading stops at a NUL byte, which its line refuses after the lines before it are read.
        {"nul.txt", cable + std::string("device generic name=d\0 ir=8\n", 28), "line 2: the line holds a NUL byte"},
        // A gibibyte (sparse: the zeros take no disk) is refused unread, by its size.
        {"large.txt", cable, ": it is 1073741824 bytes, more than a hardware description holds (16777216: "},
    };
    for (const CASE& c : cases)
    {
        if (std::string(c.name) != "folder")
            write_text(dir.file(c.name), c.text);
        if (std::string(c.name) == "large.txt")
            std::filesystem::resize_file(dir.file(c.name), std::uintmax_t(1) << 30);
        const RESULT result = run_pgmrun({"cables"}, dir.file(c.name));
        EXPECT_EQ(result.exit_code, 1) << c.name << "\n" << result.errors;
        EXPECT_TRUE(contains(result.errors, "Hardware description file " + dir.file(c.name)))
            << c.name << "\n" << result.errors;
        EXPECT_TRUE(contains(result.errors, c.message)) << c.name << "\n" << result.errors;
    }
}

TEST(PgmrunCli, CablesListsWhatAChainDescriptionNeeds)
{
    PGMTEST_TEMP_DIR dir;
    // ir=010 is ten (numbers are decimal or 0x hexadecimal, never octal).
    write_text(dir.file("board.txt"), "cable \"Lab [USB-1]\" features=0x3\n"
                                      "device ps_fpga name=ar5c10 idcode=0x020B10DD ir=010\n"
                                      "device generic name=NOID ir=8\n"
                                      "device generic name=mystery idcode=0x12345679 ir=7\n"
                                      "device dummy name=DAP idcode=0x4BA00477 ir=4 idcode_instruction=0xE\n"
                                      "cable \"Serial [USB-2]\" features=0x2\n"
                                      "device ps_fpga name=ar5c10 idcode=0x020B10DD ir=10\n");
    const RESULT result = run_pgmrun({"cables"}, dir.file("board.txt"));
    EXPECT_EQ(result.exit_code, 0) << result.errors;
    EXPECT_EQ(result.output, "1) Lab [USB-1] (features 0x3: JTAG, passive serial)\n"
                             "  index  device            IDCODE      IR\n"
                             "  1      ar5c10            0x020B10DD  10\n"
                             "  2      unknown           none        unknown  (no IDCODE: program-device measures "
                             "its length, 8 bits; a chain description gives it as ir=8)\n"
                             "  3      unknown           0x12345679  7\n"
                             "  -      unknown           0x4BA00477  4  (hidden by the JTAG server: a chain "
                             "description gives it as device PGM_DUMMY_PART ir=4 ops=0x0)\n"
                             "  Passive-serial port (a chain description of mode PS numbers its devices so):\n"
                             "  1      ar5c10\n"
                             "2) Serial [USB-2] (features 0x2: passive serial)\n"
                             "  No JTAG chain: the cable has no JTAG feature\n"
                             "  Passive-serial port (a chain description of mode PS numbers its devices so):\n"
                             "  1      ar5c10\n");
}

// The program names neither Tcl nor any of our libraries (it carries their code), and a report still
// comes. Where the toolchain links it as one static file it names no shared object and no loader.
TEST(PgmrunCli, TheProgramNeedsNeitherTclNorOurLibraries)
{
    const RESULT linked = pgmtest_run_process("readelf", {"--wide", "--program-headers", "--dynamic", PGMRUN_PATH});
    ASSERT_EQ(linked.exit_code, 0) << linked.errors;
    if (PGMRUN_LINKED_STATIC) {
        EXPECT_FALSE(contains(linked.output, "(NEEDED)")) << linked.output;
        EXPECT_FALSE(contains(linked.output, "INTERP")) << linked.output;
    } else {
        ASSERT_TRUE(contains(linked.output, "[libstdc++")) << linked.output;
    }
    for (const char* library : {"libtcl", "libchainshell", "libchainengine", "libpgmplatform", "libpgmtclreport",
                                "libpgmtcloptions"})
        EXPECT_FALSE(contains(linked.output, library)) << library << "\n" << linked.output;

    PGMTEST_TEMP_DIR dir;
    const REPORT_BYTES design = sdm_join(sdm_sample_bitstream(SDM_SAMPLE_TS1S40));
    write_text(dir.file("design.rbf"), std::string(design.begin(), design.end()));
    const RESULT report = run_pgmrun({"--report", dir.file("design.rbf")});
    EXPECT_EQ(report.exit_code, 0) << report.output << report.errors;
    EXPECT_TRUE(contains(report.output, "ts1s40")) << report.output;
}
