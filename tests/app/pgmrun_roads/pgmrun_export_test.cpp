// pgmrun export, in-process: the README's chain description of the default world written as a STAPL
// program and an SVF file with the options of the SVF writer, and what the writers cannot express
// refused by name with nothing written; outputs written only as private new or regular files.
#include "platform/proglib/proglib_container.h"
#include "platform/sim/sim_hardware_file.h"
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "platform/sim/models/sim_fpga.h"
#include "support/proglib_files.h"
#include "support/text_search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace
{
std::string example(const std::string& name)
{
    return std::string(PGM_EXAMPLES_DIR) + "/" + name;
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The default world's JTAG chain as its simulated devices answer: name, IDCODE and IR length.
struct TAP
{
    std::string name;
    std::uint32_t idcode;
    unsigned ir_length;
};
std::vector<TAP> default_chain()
{
    SIM_HARDWARE_FILE_ERROR error;
    const std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(sim_default_hardware_text(), error);
    std::vector<TAP> taps;
    SIM_CHAIN& chain = world->cable(0).chain();
    for (std::size_t d = 0; d < chain.size(); ++d)
        taps.push_back({chain.device(d).name(), chain.device(d).idcode(), chain.device(d).ir_length()});
    return taps;
}
using PGMRUN_EXPORT_ROAD_TEST = PGMTEST_ROAD_TEST<>;
} // namespace

TEST(PgmrunExport, JamProgramChecksTheIdcodeAndConfiguresTheFirstFpga)
{
    PGMTEST_TEMP_DIR dir;
    const PGMTEST_PGMRUN_RESULT result = pgmtest_pgmrun({"export", example("blinky.cdf"), "--jam", dir.file("b.jam")});
    ASSERT_EQ(result.exit_code, 0) << result.errors;
    EXPECT_EQ(result.output, "Wrote the JAM file " + dir.file("b.jam") + "\n");
    const std::string jam = read_text(dir.file("b.jam"));

    // Only the first FPGA takes an operation: its IDCODE is checked as the device answers it.
    const std::vector<TAP> chain = default_chain();
    ASSERT_EQ(chain.size(), 12u);
    char id[16];
    std::snprintf(id, sizeof id, "%08X", chain[0].idcode);
    EXPECT_TRUE(contains(jam, "NOTE \"DEVICE_1\" \"" + chain[0].name + "\";")) << jam;
    EXPECT_TRUE(contains(jam, std::string("BOOLEAN EXPECTED_ID_1[32] = $") + id + ";")) << jam;
    EXPECT_FALSE(contains(jam, "DEVICE_2")) << "devices standing by are only padding";
    // Device 1 is nearest TDI: the eleven after it are shifted first, as BYPASS padding.
    unsigned after_first = 0;
    for (std::size_t d = 1; d < chain.size(); ++d)
        after_first += chain[d].ir_length;
    EXPECT_TRUE(contains(jam, "\tPREIR " + std::to_string(after_first) + ", $")) << jam;
    EXPECT_TRUE(contains(jam, "\tPOSTIR 0;\n\tPREDR 11, $0;\n\tPOSTDR 0;\n")) << jam;

    PGMIO_CONTAINER_READER sof;
    ASSERT_TRUE(sof.read_file(example("blinky.sof")));
    PGMIO_SECTION_BITS config;
    ASSERT_TRUE(PGMIO_CONTAINER_READER::decode_bits(*sof.find(PGMIO_TAG_CONFIG_DATA), &config));
    const std::string bits = std::to_string(config.n_bits);
    EXPECT_TRUE(contains(jam, "ACTION CONFIGURE = DO_CONFIGURE;"));
    EXPECT_TRUE(contains(jam, "BOOLEAN CONFIG_DATA_1[" + bits + "] = $"));
    EXPECT_TRUE(contains(jam, "DRSCAN " + bits + ", CONFIG_DATA_1[" + std::to_string(config.n_bits - 1) + "..0];"));
    EXPECT_FALSE(contains(jam, "CONFIG_DATA_2")) << "only the first FPGA takes an operation";
}

TEST(PgmrunExport, SvfFileTakesTheWritersOptions)
{
    PGMTEST_TEMP_DIR dir;
    struct CASE
    {
        std::vector<std::string> options;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const CASE cases[] = {
        {{}, {"FREQUENCY 1.00E+07 HZ;", "SDR 32 TDI (00000000) TDO (020B10DD) MASK (0FFFFFFF);", "RUNTEST 16 TCK;"},
         {"SEC;"}},
        {{"--no-tdo-compare", "--idle-clocks", "0", "--settle-ms", "5"},
         {"FREQUENCY 1.00E+07 HZ;", "SDR 32 TDI (00000000);", "RUNTEST 5.00E-03 SEC;"},
         {"TDO (", "TCK;"}},
    };
    for (const CASE& c : cases)
    {
        std::vector<std::string> args = {"export", example("blinky.cdf"), "--svf", dir.file("b.svf")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const PGMTEST_PGMRUN_RESULT result = pgmtest_pgmrun(args);
        ASSERT_EQ(result.exit_code, 0) << result.errors;
        const std::string svf = read_text(dir.file("b.svf"));
        EXPECT_EQ(svf.rfind("! Written by pgmrun export from " + example("blinky.cdf") + "\n", 0), 0u);
        for (const std::string& text : c.present)
            EXPECT_TRUE(contains(svf, text)) << text;
        for (const std::string& text : c.absent)
            EXPECT_FALSE(contains(svf, text)) << text;
    }
}

TEST(PgmrunExport, WhatTheWritersCannotExpressIsRefusedByName)
{
    PGMTEST_TEMP_DIR dir;
    const PGMTEST_PGMRUN_RESULT chain =
        pgmtest_pgmrun({"export", example("default_world.cdf"), "--svf", dir.file("x.svf"), "--jam", dir.file("x.jam")});
    EXPECT_EQ(chain.exit_code, 1);
    for (const char* refused : {
             "position 1 (ar5c10): pr_ops 0x1 (program) cannot be written",
             "position 3 (ts1s40): ops 0x1 (program) cannot be written",   // an SDM device: through its mailbox
             "position 5 (kq1b64): ops 0x1 (program), 0x2 (verify) cannot be written",
             "position 6 (kq2b64): ops 0x1 (program), 0x2 (verify) cannot be written",
             "position 9 (ls3e20): ops 0x1 (program) cannot be written",   // a key file, no configuration
             "position 10 (ar5c10): child0 0x1 (program), 0x2 (verify) cannot be written",
         })
        EXPECT_TRUE(contains(chain.errors, refused)) << refused << "\n" << chain.errors;
    EXPECT_FALSE(contains(chain.errors, "position 2 ")) << "stands by";
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.svf")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.jam")));

    const PGMTEST_PGMRUN_RESULT serial = pgmtest_pgmrun({"export", example("default_world_ps.cdf"), "--jam", dir.file("x.jam")});
    EXPECT_EQ(serial.exit_code, 1);
    EXPECT_TRUE(contains(serial.errors, "is a chain description of mode PS; SVF and JAM files drive a JTAG chain")) << serial.errors;

    for (const std::vector<std::string>& line : {
             std::vector<std::string>{"export", example("blinky.cdf")},
             std::vector<std::string>{"export", example("blinky.cdf"), "--svf", dir.file("x.svf"), "--idle-clocks", "many"},
             std::vector<std::string>{"export", example("blinky.cdf"), "--jam", dir.file("x.jam"), "--no-tdo-compare"},
             std::vector<std::string>{"export", example("blinky.cdf"), "--svf=" + dir.file("x.svf"), "--no-tdo-compare=1"},
         })
        EXPECT_EQ(pgmtest_pgmrun(line).exit_code, 2) << line.back();
}

TEST(PgmrunExport, OutputsArePrivateNewFilesAndNeverWrittenThroughALink)
{
    PGMTEST_TEMP_DIR dir;
    std::ofstream(dir.file("victim.txt")) << "keep";
    std::filesystem::create_symlink(dir.file("victim.txt"), dir.file("planted.svf"));
    std::filesystem::create_symlink(dir.file("created_through.txt"), dir.file("dangling.jam"));
    const std::pair<std::string, std::string> planted[] = {{"--svf", "planted.svf"}, {"--jam", "dangling.jam"}};
    for (const auto& [option, name] : planted)
    {
        const PGMTEST_PGMRUN_RESULT result = pgmtest_pgmrun({"export", example("blinky.cdf"), option, dir.file(name)});
        EXPECT_EQ(result.exit_code, 1) << name;
        EXPECT_TRUE(contains(result.errors, option + " " + dir.file(name) + " cannot be written: it is a symbolic link")) << result.errors;
        EXPECT_TRUE(std::filesystem::is_symlink(dir.file(name)));
    }
    EXPECT_EQ(read_text(dir.file("victim.txt")), "keep");
    EXPECT_FALSE(std::filesystem::exists(dir.file("created_through.txt")));

    // One name for both outputs, or for an output and the description read, would lose one of them.
    const std::vector<std::string> twice[] = {
        {"--svf", dir.file("same"), "--jam", dir.file("./same")},
        {"--jam", example("blinky.cdf")},
    };
    for (const std::vector<std::string>& options : twice)
    {
        std::vector<std::string> args = {"export", example("blinky.cdf")};
        args.insert(args.end(), options.begin(), options.end());
        const PGMTEST_PGMRUN_RESULT result = pgmtest_pgmrun(args);
        EXPECT_EQ(result.exit_code, 2) << options.back();
        EXPECT_TRUE(contains(result.errors, "is named twice")) << result.errors;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("same")));

    // A name in another script reads as written; a control byte in it cannot drive the terminal.
    const std::string name = dir.file("caf\xc3\xa9\x1b[2J.svf");
    const mode_t umask_before = umask(0);
    const PGMTEST_PGMRUN_RESULT written = pgmtest_pgmrun({"export", example("blinky.cdf"), "--svf", name});
    umask(umask_before);
    ASSERT_EQ(written.exit_code, 0) << written.errors;
    EXPECT_EQ(written.output, "Wrote the SVF file " + dir.file("caf\xc3\xa9\\x1b[2J.svf") + "\n");
    struct stat status {};
    ASSERT_EQ(lstat(name.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// An output that is a file the description names, by its own name, another one, a symbolic or a
// hard link, would destroy it: refused by name before anything is written, the file unchanged.
TEST(PgmrunExport, AnOutputThatIsAFileTheDescriptionNamesIsRefusedAndTheFileKept)
{
    PGMTEST_TEMP_DIR dir;
    std::filesystem::copy_file(example("blinky.sof"), dir.file("f.sof"));
    std::filesystem::copy_file(example("blinky.sof"), dir.file("helper.sof"));
    std::ofstream(dir.file("c.cdf")) << "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x1 file=\"f.sof\" helper=\""
                                     << dir.file("helper.sof") << "\"\n";
    std::filesystem::create_symlink(dir.file("f.sof"), dir.file("link.svf"));
    std::filesystem::create_hard_link(dir.file("f.sof"), dir.file("hard.jam"));
    std::filesystem::create_hard_link(dir.file("c.cdf"), dir.file("c_hard.jam"));
    const std::string design = read_text(dir.file("f.sof"));
    const std::string description = read_text(dir.file("c.cdf"));
    ASSERT_FALSE(design.empty());

    struct CASE
    {
        std::string option, output;
        std::string overwritten;   // as the refusal names it
    };
    const CASE cases[] = {
        {"--svf", dir.file("f.sof"), "file=\"" + dir.file("f.sof") + "\" of position 1 (ar5c10)"},
        {"--jam", dir.path() + "/./f.sof", "file=\"" + dir.file("f.sof") + "\" of position 1 (ar5c10)"},
        {"--svf", dir.file("link.svf"), "file=\"" + dir.file("f.sof") + "\" of position 1 (ar5c10)"},
        {"--jam", dir.file("hard.jam"), "file=\"" + dir.file("f.sof") + "\" of position 1 (ar5c10)"},
        {"--svf", dir.file("helper.sof"), "helper=\"" + dir.file("helper.sof") + "\" of position 1 (ar5c10)"},
        {"--jam", dir.file("c_hard.jam"), "the chain description " + dir.file("c.cdf")},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.output);
        const PGMTEST_PGMRUN_RESULT result =
            pgmtest_pgmrun({"export", dir.file("c.cdf"), c.option, c.output, c.option == "--svf" ? "--jam" : "--svf",
                            dir.file("other")});
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_TRUE(contains(result.errors, "pgmrun: " + c.option + " " + c.output + " is ")) << result.errors;
        EXPECT_TRUE(contains(result.errors, c.overwritten)) << result.errors;
        EXPECT_EQ(result.output, "");
        EXPECT_FALSE(std::filesystem::exists(dir.file("other"))) << "the other output was written";
    }
    EXPECT_EQ(read_text(dir.file("f.sof")), design);
    EXPECT_EQ(read_text(dir.file("helper.sof")), design);
    EXPECT_EQ(read_text(dir.file("c.cdf")), description);

    // An output of its own beside the same files is written.
    const PGMTEST_PGMRUN_RESULT written = pgmtest_pgmrun({"export", dir.file("c.cdf"), "--svf", dir.file("c.svf")});
    EXPECT_EQ(written.exit_code, 0) << written.errors;
}

// A board with a TAP the JTAG server hides, of a length other than the dummy part's ten bits: the
// line pgmrun cables suggests for it gives its length; engage runs the description that carries
// that line, and the SVF file of the same description scans the simulated chain whole: each
// instruction scan (HIR, SIR and TIR) as long as the chain's instruction registers together, each
// data scan (HDR, SDR and TDR) through every TAP.
TEST_F(PGMRUN_EXPORT_ROAD_TEST, AnSvfFileScansTheWholeChainPastAHiddenTapOfTheGivenLength)
{
    SIM_WORLD& world = sim_install_world_text("cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n"
                                              "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
                                              "device dummy name=DAP idcode=0x4BA00477 ir=4 idcode_instruction=0xE\n"
                                              "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n");
    SIM_CHAIN& chain = world.cable(0).chain();
    unsigned chain_ir_bits = 0;
    for (std::size_t d = 0; d < chain.size(); ++d)
        chain_ir_bits += chain.device(d).ir_length();

    const std::string listed = pgmtest_pgmrun({"cables"}).output;
    const std::size_t line_at = listed.find("device PGM_DUMMY_PART ir=");
    ASSERT_NE(line_at, std::string::npos) << listed;
    const std::string hidden_line = listed.substr(line_at, listed.find(')', line_at) - line_at);
    EXPECT_EQ(hidden_line, "device PGM_DUMMY_PART ir=4 ops=0x0");
    PGMTEST_TEMP_DIR dir;
    const std::string fpga_line = "device ar5c10 ops=0x1 file=\"" + example("blinky.sof") + "\"\n";
    std::ofstream(dir.file("board.cdf")) << "PGMCDF 1\nmode JTAG\n" << fpga_line << hidden_line << "\n" << fpga_line;

    const PGMTEST_PGMRUN_RESULT engaged = pgmtest_pgmrun({"engage", dir.file("board.cdf")});
    EXPECT_EQ(engaged.exit_code, 0) << engaged.output << engaged.errors;
    for (std::size_t place : {0, 2})
        EXPECT_TRUE(dynamic_cast<SIM_SRAM_FPGA&>(chain.device(place)).configuration().conf_done()) << place;

    const PGMTEST_PGMRUN_RESULT exported = pgmtest_pgmrun({"export", dir.file("board.cdf"), "--svf", dir.file("b.svf")});
    ASSERT_EQ(exported.exit_code, 0) << exported.errors;
    std::istringstream lines(read_text(dir.file("b.svf")));
    unsigned long header = 0, trailer = 0, header_dr = 0, trailer_dr = 0, instruction_scans = 0, data_scans = 0;
    for (std::string line; std::getline(lines, line);)
    {
        std::istringstream words(line);
        std::string command;
        unsigned long bits = 0;
        if (!(words >> command >> bits))
            continue;
        if (command == "HIR" || command == "TIR" || command == "HDR" || command == "TDR")
            (command == "HIR" ? header : command == "TIR" ? trailer : command == "HDR" ? header_dr : trailer_dr) = bits;
        else if (command == "SIR")
        {
            EXPECT_EQ(header + bits + trailer, chain_ir_bits) << line;
            ++instruction_scans;
        }
        else if (command == "SDR")
        {
            EXPECT_EQ(header_dr + trailer_dr + 1, chain.size()) << line;
            ++data_scans;
        }
    }
    // Each FPGA: its IDCODE read, then its configuration.
    EXPECT_GE(instruction_scans, 4u);
    EXPECT_GE(data_scans, 4u);
}
