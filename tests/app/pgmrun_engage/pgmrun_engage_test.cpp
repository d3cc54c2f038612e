// pgmrun engage on simulated worlds: the FPGA configured from a chain description, a corrupt
// design refused, the exit statuses, the mode, the cable's features, the passive-serial port, and
// what the program says when a chain description does not suit the chain or the mode.
#include "platform/proglib/proglib_ekp_file.h"
#include "platform/sim/models/sim_flash_fpga.h"
#include "platform/sim/models/sim_fpga.h"
#include "support/jbc_assembler.h"
#include "support/proglib_cdf_builder.h"
#include "support/process_run.h"
#include "support/proglib_files.h"
#include "support/sim_worlds.h"
#include "support/text_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using RESULT = PGMTEST_PROCESS_RESULT;

// Runs pgmrun on the default world with the arguments (each quoted for the shell).
RESULT run_pgmrun(const std::vector<std::string>& args)
{
    return pgmtest_run_on_world(PGMRUN_PATH, "", args);
}

// Runs pgmrun on the world of a hardware description, standard error apart.
RESULT run_on(const std::string& hardware, const std::vector<std::string>& args)
{
    return pgmtest_run_on_world(PGMRUN_PATH, hardware, args, true);
}

void write_text(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A design for the simulated ar5c10 (a 512-byte configuration image).
void write_design(const std::string& path, bool corrupt, unsigned seed = 3)
{
    PGMTEST_PROGRAMMING_FILE design;
    design.device = "ar5c10";
    design.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, seed));
    if (corrupt)
        design.config[100] ^= 0x04;
    EXPECT_TRUE(design.write(path));
}

// A design for the simulated ar5c10 whose flash block (of n_bytes) names the flash behind its loader.
void write_loader_image(const std::string& path, const char* flash, std::size_t n_bytes)
{
    PGMTEST_PROGRAMMING_FILE image;
    image.kind = PGMIO_CONTAINER_POF;
    image.device = "ar5c10";
    image.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 3));
    image.flash_blocks.push_back({0, flash, pgmtest_pattern_bytes(n_bytes, 9)});
    EXPECT_TRUE(image.write(path));
}

// The default world's devices after its first FPGA, standing by: one description line each.
std::string standby_after_first_fpga()
{
    const std::vector<std::string> parts = sim_default_world_parts();
    std::string lines;
    for (std::size_t p = 1; p < parts.size(); ++p)
        lines += "device " + parts[p] + " ops=0\n";
    return lines;
}

// A chain description of the default world with a design for its first FPGA.
std::string default_world_description(const PGMTEST_TEMP_DIR& dir, bool corrupt)
{
    write_design(dir.file("design.sof"), corrupt);
    PGMTEST_CDF cdf;
    const std::vector<std::string> parts = sim_default_world_parts();
    cdf.add("ar5c10", 0x1, dir.file("design.sof"));
    for (std::size_t p = 1; p < parts.size(); ++p)
        cdf.add(parts[p], 0);
    EXPECT_TRUE(cdf.write(dir.file("board.cdf")));
    return dir.file("board.cdf");
}

std::string read_file_text(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A POF for the device holding the data as its configuration data.
void write_pof(const std::string& path, const std::string& device, const std::vector<std::uint8_t>& data)
{
    PGMTEST_PROGRAMMING_FILE file;
    file.kind = PGMIO_CONTAINER_POF;
    file.device = device;
    file.config = data;
    EXPECT_TRUE(file.write(path));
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

// What pgmrun writes on a terminal: run on a pseudo-terminal of the default world.
std::string run_on_terminal(const std::vector<std::string>& args)
{
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0)
    {
        unsetenv("PGM_SIM_HARDWARE");
        std::vector<char*> argv{const_cast<char*>(PGMRUN_PATH)};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(PGMRUN_PATH, argv.data());
        _exit(127);
    }
    std::string output;
    char buffer[4096];
    for (ssize_t got; child > 0 && (got = read(terminal, buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(got));
    if (terminal >= 0)
        close(terminal);
    int status = 0;
    if (child > 0)
        waitpid(child, &status, 0);
    return output;
}

// A run fills the bar once per stage, so a bar names its stage and device.
TEST(PgmrunEngage, TheTerminalBarNamesItsStage)
{
    PGMTEST_TEMP_DIR dir;
    const std::string output = run_on_terminal({"engage", default_world_description(dir, false)});
    EXPECT_TRUE(contains(output, "] 100% configuring device 1")) << output;
    EXPECT_TRUE(contains(output, "(209061)")) << output;
}

// Every bar of the default world's main run names its stage and the device it is of, those whose
// stage no message names too (the SDM device's configuration and the KQ2 device's byte-code pass,
// which the engine says what they do).
TEST(PgmrunEngage, EveryTerminalBarNamesItsStageAndDevice)
{
    std::string output = run_on_terminal({"engage", std::string(PGM_EXAMPLES_DIR) + "/default_world.cdf"});
    std::replace(output.begin(), output.end(), '\r', '\n');
    std::istringstream lines(output);
    std::vector<std::string> labels;
    for (std::string line; std::getline(lines, line);)
    {
        const std::size_t bar_end = line.find("%");
        if (line.rfind("[", 0) != 0 || bar_end == std::string::npos)
            continue;
        const std::string label = line.substr(bar_end + 1, line.find("\033[K") - bar_end - 1);
        EXPECT_NE(label.find("ing device "), std::string::npos) << line;
        labels.push_back(label);
    }
    for (const char* device : {"configuring device 3 (ts1s40)", "programming and verifying device 6 (kq2b64)",
                               "configuring device 1 (ar5c10)", "programming device 10 (ar5c10)",
                               "programming device 9 (ls3e20)", "reconfiguring device 1 (ar5c10)"})
        EXPECT_TRUE(std::any_of(labels.begin(), labels.end(),
                                [&](const std::string& label) { return contains(label, device); }))
            << device << "\n" << output;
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
    // An unknown cable lists the cables there are and stops before the run.
    const RESULT no_cable = run_pgmrun({"engage", default_world_description(dir, false), "--cable", "NoSuchCable"});
    EXPECT_EQ(no_cable.exit_code, 1) << no_cable.output;
    EXPECT_TRUE(contains(no_cable.output, "no cable named \"NoSuchCable\"\nThe cables are:\n  1) USB-Zapline [USB-0]"))
        << no_cable.output;
    EXPECT_FALSE(contains(no_cable.output, "(209060)")) << no_cable.output;
}

// A failed run's numbered messages do not all name a device: pgmrun's own line does. One device at
// work is named for certain, with the stage it was in; of several, the one the error names.
TEST(PgmrunEngage, AFailedRunNamesTheDeviceItFailedOn)
{
    PGMTEST_TEMP_DIR dir;
    const RESULT alone = run_pgmrun({"engage", default_world_description(dir, true)});
    EXPECT_EQ(alone.exit_code, 1) << alone.output;
    EXPECT_TRUE(contains(alone.output, "pgmrun: device 1 (ar5c10) failed while configuring\n")) << alone.output;

    write_design(dir.file("design.sof"), false);
    write_pof(dir.file("cpld.pof"), "kq1b64", pgmtest_pattern_bytes(400, 5));
    PGMTEST_CDF cdf;
    const std::vector<std::string> parts = sim_default_world_parts();
    for (std::size_t p = 0; p < parts.size(); ++p)
        if (p == 0)
            cdf.add(parts[p], 0x1, dir.file("design.sof"));
        else if (parts[p] == "kq1b64")
            cdf.add(parts[p], 0x2, dir.file("cpld.pof"));   // a verify of a blank CPLD fails
        else
            cdf.add(parts[p], 0);
    ASSERT_TRUE(cdf.write(dir.file("two.cdf")));
    const RESULT among = run_pgmrun({"engage", dir.file("two.cdf")});
    EXPECT_EQ(among.exit_code, 1) << among.output;
    EXPECT_TRUE(contains(among.output, "pgmrun: device 5 (kq1b64) failed while verifying\n")) << among.output;
    EXPECT_TRUE(contains(among.output, "(209012)")) << among.output;
}

TEST(PgmrunEngage, TheDescriptionsModeIsTheDefaultAndTheOptionOverridesIt)
{
    PGMTEST_TEMP_DIR dir;
    write_design(dir.file("design.sof"), false);
    struct CASE
    {
        const char* mode_line;
        std::vector<std::string> options;
        const char* used;
    };
    const CASE cases[] = {
        {"mode PS", {}, "passive-serial mode"},
        {"mode ps", {}, "passive-serial mode"},
        {"mode JTAG", {"--mode", "ps"}, "passive-serial mode"},
        {"mode PS", {"--mode", "JTAG"}, "JTAG mode"},
        {"mode PS", {"--mode=jtag"}, "JTAG mode"},
        {"", {}, "JTAG mode"},
    };
    write_text(dir.file("board.txt"), "cable \"Lab [USB-1]\" features=0x3\ndevice ps_fpga name=ar5c10 idcode=0x020B10DD ir=10\n");
    for (const CASE& c : cases)
    {
        // A relative file is found beside the description, wherever pgmrun runs.
        write_text(dir.file("board.cdf"),
                   std::string("PGMCDF 1\n") + c.mode_line + "\ndevice ar5c10 ops=0x1 file=\"design.sof\"\n");
        std::vector<std::string> args = {"engage", dir.file("board.cdf")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RESULT result = run_on(dir.file("board.txt"), args);
        const std::string where = std::string(c.mode_line) + "\n" + result.output + result.errors;
        EXPECT_EQ(result.exit_code, 0) << where;
        EXPECT_TRUE(contains(result.output, std::string("Using cable Lab [USB-1], ") + c.used)) << where;
        EXPECT_TRUE(contains(result.output, "Configuration succeeded -- 1 device(s) configured")) << where;
    }
}

TEST(PgmrunEngage, ACableRefusesWhatItsFeaturesDoNotOffer)
{
    PGMTEST_TEMP_DIR dir;
    write_design(dir.file("design.sof"), false);
    write_text(dir.file("board.cdf"), "PGMCDF 1\ndevice ar5c10 ops=0x1 file=\"design.sof\"\n");
    write_text(dir.file("ps_only.txt"), "cable \"PS-Only [USB-2]\" features=0x2\ndevice ps_fpga name=ar5c10 idcode=0x020B10DD ir=10\n");
    write_text(dir.file("jtag_only.txt"), "cable \"JTAG-Only [USB-3]\" features=0x1\ndevice ps_fpga name=ar5c10 idcode=0x020B10DD ir=10\n");
    struct CASE
    {
        const char* world;
        const char* mode;
        const char* message;
    };
    const CASE cases[] = {
        {"ps_only.txt", "jtag", "cable PS-Only [USB-2] has no JTAG feature (its features: passive serial)"},
        {"jtag_only.txt", "ps", "cable JTAG-Only [USB-3] has no passive serial feature (its features: JTAG)"},
        {"jtag_only.txt", "as", "cable JTAG-Only [USB-3] has no active serial feature"},
    };
    for (const CASE& c : cases)
    {
        const RESULT result = run_on(dir.file(c.world), {"engage", dir.file("board.cdf"), "--mode", c.mode});
        EXPECT_EQ(result.exit_code, 1) << c.world << " " << c.mode << "\n" << result.output << result.errors;
        EXPECT_TRUE(contains(result.errors, c.message)) << result.errors;
    }
    // The cable that has the feature runs the same description.
    EXPECT_EQ(run_on(dir.file("ps_only.txt"), {"engage", dir.file("board.cdf"), "--mode", "ps"}).exit_code, 0);
}

// The passive-serial port as a board wires it: CONF_DONE shared by the devices on the port, each
// passing the data on once configured. Device images: 512 bytes each.
TEST(PgmrunEngage, PassiveSerialPortShowsWhatTheEngineCanObserve)
{
    PGMTEST_TEMP_DIR dir;
    write_design(dir.file("a.sof"), false, 3);
    write_design(dir.file("b.sof"), false, 4);
    write_design(dir.file("bad.sof"), true, 4);
    const std::string cable = "cable \"Lab [USB-1]\" features=0x3\n";
    const std::string fpga = "device ps_fpga name=ar5c10 idcode=0x020B10DD ir=10\n";
    write_text(dir.file("one.txt"), cable + fpga);
    write_text(dir.file("two.txt"), cable + fpga + fpga);
    struct CASE
    {
        const char* world;
        std::vector<const char*> files;
        int exit_code;
        std::vector<const char*> messages;
    };
    const CASE cases[] = {
        {"two.txt", {"a.sof", "b.sof"}, 0, {"Configuration succeeded -- 2 device(s) configured"}},
        // The second device waits for data that never come: CONF_DONE stays low.
        {"two.txt", {"a.sof"}, 1, {"(209013): CONF_DONE pin failed to go high", "(209008)"}},
        // A device refuses its image at its last bit; the last device's refusal ends the download.
        {"two.txt", {"bad.sof", "b.sof"}, 1, {"Device did not accept configuration data (after 4096 bits sent)", "(209008)"}},
        {"two.txt", {"a.sof", "bad.sof"}, 1, {"(209013): CONF_DONE pin failed to go high", "(209008)"}},
        // A missing last device: CONF_DONE goes high with its image still to send, and the cable stops.
        {"one.txt", {"a.sof", "b.sof"}, 1,
         {"Device did not accept configuration data (after 4096 bits sent)",
          "Device number 2 failed to configure in passive serial chain", "(209008)"}},
    };
    for (const CASE& c : cases)
    {
        std::string text = "PGMCDF 1\nmode PS\n";
        for (const char* file : c.files)
            text += std::string("device ar5c10 ops=0x1 file=\"") + file + "\"\n";
        write_text(dir.file("board.cdf"), text);
        const RESULT result = run_on(dir.file(c.world), {"engage", dir.file("board.cdf")});
        const std::string where = std::string(c.world) + " " + std::to_string(c.files.size()) + " file(s)\n" +
                                  result.output + result.errors;
        EXPECT_EQ(result.exit_code, c.exit_code) << where;
        for (const char* message : c.messages)
            EXPECT_TRUE(contains(result.output + result.errors, message)) << message << "\n" << where;
    }
}

TEST(PgmrunEngage, ARefusedChainNamesThePositionAndTheOperation)
{
    PGMTEST_TEMP_DIR dir;
    write_design(dir.file("design.sof"), false);
    const std::string standby = standby_after_first_fpga();
    const std::string one_too_many =
        "pgmrun: position " + std::to_string(sim_default_world_parts().size() + 1) +
        ": the cable's chain has nothing, the chain description zb2c240";
    const struct
    {
        std::string devices;
        std::string message;
    } cases[] = {
        {"device ar5c10 ops=0x3 file=\"design.sof\"\n" + standby,
         "pgmrun: position 1 (ar5c10): operation 0x2 (verify) does not suit the JTAG mode; the device takes 0x1 (program)"},
        {"device ar5c10 ops=0x1 file=\"design.sof\"\ndevice zb2c240 ops=0\n",
         "pgmrun: position 3: the cable's chain has ts1s40, the chain description nothing"},
        {"device ar5c10 ops=0x1 file=\"design.sof\"\n" + standby + "device zb2c240 ops=0\n", one_too_many},
    };
    for (const auto& c : cases)
    {
        write_text(dir.file("board.cdf"), "PGMCDF 1\n" + c.devices);
        const RESULT result = run_on("", {"engage", dir.file("board.cdf")});
        EXPECT_EQ(result.exit_code, 1) << c.devices << result.output << result.errors;
        EXPECT_TRUE(contains(result.errors, c.message)) << c.devices << result.errors;
    }
}

// CPLDs read back only in a run of their own: an examine asked for together with other operations
// is refused before the device is touched, and pgmrun says so whether or not the device's table of
// operations lists the examine.
TEST(PgmrunEngage, AnExamineWithOtherOperationsIsRefusedAsRunningAlone)
{
    PGMTEST_TEMP_DIR dir;
    const struct
    {
        const char* model;
        const char* name;
        const char* idcode;
    } devices[] = {{"kq1_cpld", "kq1b64", "0x01700B65"}, {"kq2_cpld", "kq2b64", "0x01710B65"}};
    for (const auto& device : devices)
    {
        write_text(dir.file("board.hw"), std::string("cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\ndevice ") +
                                             device.model + " name=" + device.name + " idcode=" + device.idcode +
                                             " ir=10\n");
        write_pof(dir.file("pterm.pof"), device.name, pgmtest_pattern_bytes(1024, 7));
        for (const unsigned mask : {0x9u, 0xBu, 0xCu})
        {
            PGMTEST_CDF cdf;
            cdf.add(device.name, mask, dir.file("pterm.pof"));
            ASSERT_TRUE(cdf.write(dir.file("board.cdf")));
            const RESULT result = run_on(dir.file("board.hw"), {"engage", dir.file("board.cdf")});
            const std::string where = std::string(device.name) + " ops=" + std::to_string(mask) + "\n" + result.errors;
            EXPECT_EQ(result.exit_code, 1) << where;
            EXPECT_TRUE(contains(result.errors, std::string("pgmrun: position 1 (") + device.name +
                                                    "): operation 0x8 (examine) runs alone on this device in the "
                                                    "JTAG mode; ask for it in a chain description of its own"))
                << where;
            EXPECT_FALSE(contains(result.errors, "does not suit")) << where;
            EXPECT_FALSE(contains(result.output, "(209011)")) << where;
        }
    }
}

TEST(PgmrunEngage, ADeviceWithoutIdcodeIsDescribedByItsIrLength)
{
    PGMTEST_TEMP_DIR dir;
    write_design(dir.file("design.sof"), false);
    write_text(dir.file("board.txt"), "cable \"Lab [USB-1]\" features=0x1\n"
                                      "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
                                      "device generic name=NOID ir=8\n"
                                      "device dummy name=DAP idcode=0x4BA00477 ir=4 idcode_instruction=0xE\n");
    write_text(dir.file("board.cdf"), "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x1 file=\"design.sof\"\n"
                                      "device BOARD_CPLD ir=8 ops=0\ndevice PGM_DUMMY_PART ops=0\n");
    const RESULT result = run_on(dir.file("board.txt"), {"engage", dir.file("board.cdf")});
    EXPECT_EQ(result.exit_code, 0) << result.output << result.errors;
    EXPECT_TRUE(contains(result.output, "Configuration succeeded -- 1 device(s) configured")) << result.output;

    // Without the IR length the device cannot be named at all.
    write_text(dir.file("bare.cdf"), "PGMCDF 1\ndevice BOARD_CPLD ops=0\n");
    const RESULT bare = run_on(dir.file("board.txt"), {"cdf", dir.file("bare.cdf")});
    EXPECT_EQ(bare.exit_code, 1);
    EXPECT_TRUE(contains(bare.errors, "unknown device \"BOARD_CPLD\"")) << bare.errors;
}

// A KRN1 run in its socket: a failed verify is explained by what failed, and a run that succeeds
// prints no error.
TEST(PgmrunEngage, AKrn1RunInItsSocketSaysOnlyWhatHappened)
{
    PGMTEST_TEMP_DIR dir;
    write_text(dir.file("socket.txt"), "cable \"Socket [USB-1]\" features=0x5\nadapter id=0x31\n"
                                       "socket_device krn1 name=krn1c4\n");
    write_pof(dir.file("krn1.pof"), "krn1c4", pgmtest_pattern_bytes(512, 6));

    write_text(dir.file("verify.cdf"), "PGMCDF 1\nmode JTAG_SOCKET\ndevice krn1c4 ops=0x2 file=\"krn1.pof\"\n");
    const RESULT failed = run_on(dir.file("socket.txt"), {"engage", dir.file("verify.cdf")});
    EXPECT_EQ(failed.exit_code, 1) << failed.output << failed.errors;
    EXPECT_TRUE(contains(failed.errors, "(209027)")) << failed.errors;
    EXPECT_FALSE(contains(failed.errors, "(209031)")) << failed.errors;
    EXPECT_FALSE(contains(failed.errors, "the cable's chain has")) << failed.errors;

    write_text(dir.file("program.cdf"), "PGMCDF 1\nmode JTAG_SOCKET\ndevice krn1c4 ops=0x3 file=\"krn1.pof\"\n");
    const RESULT programmed = run_on(dir.file("socket.txt"), {"engage", dir.file("program.cdf")});
    EXPECT_EQ(programmed.exit_code, 0) << programmed.output << programmed.errors;
    EXPECT_EQ(programmed.errors, "");
    EXPECT_EQ(occurrences(programmed.output, "(209011)"), 1u) << programmed.output;
}

// pgmrun reads the user's settings file where the README says, before the engine asks for a setting.
TEST(PgmrunEngage, SettingsComeFromTheSettingsFile)
{
    PGMTEST_TEMP_DIR dir;
    write_text(dir.file("board.txt"), "cable \"Lab [USB-1]\" features=0x1\ndevice generic name=NOID ir=8\n");
    write_text(dir.file("board.cdf"), "PGMCDF 1\ndevice BOARD_CPLD ir=8 ops=0x4\n");
    write_text(dir.file("pgm_settings.ini"), "# a device of no family may be used\nPGME_ALLOW_INVALID_FAMILY=on\n");
    struct CASE
    {
        std::string settings_folder;
        const char* message;
    };
    const CASE cases[] = {
        {dir.file("none"), "position 1 (BOARD_CPLD): operation 0x4 (blank-check) does not suit the JTAG mode: the "
                           "device takes no operation in it"},
        {dir.path(), "position 1 (BOARD_CPLD): operation 0x4 (blank-check) does not suit the JTAG mode; the device "
                     "takes no operation (ops=0x0)"},
    };
    for (const CASE& c : cases)
    {
        const RESULT result = pgmtest_run_process_apart(
            "env", {"PGM_SIM_HARDWARE=" + dir.file("board.txt"), "PGM_SETTINGS_DIR=" + c.settings_folder, PGMRUN_PATH,
                    "engage", dir.file("board.cdf")});
        EXPECT_EQ(result.exit_code, 1) << result.output << result.errors;
        EXPECT_TRUE(contains(result.errors, c.message)) << c.settings_folder << "\n" << result.errors;
    }
}

// A settings file's wrong word is told with its line, and the device does what the setting's true
// value makes it do: the stringent verify of an automotive-grade flash CPLD adds the margin reads,
// which the board's weak cell fails, only when the setting is on.
TEST(PgmrunEngage, AWrongSettingIsToldAndTheDeviceWorksAsTheSettingsTrueValueSays)
{
    PGMTEST_TEMP_DIR dir;
    write_text(dir.file("board.txt"), "cable \"Lab [USB-1]\" features=0x1\n"
                                      "device zebii_cpld name=zb2c240 idcode=0x020A10DD ir=10 weak_word=5\n");
    PGMTEST_PROGRAMMING_FILE design;
    design.kind = PGMIO_CONTAINER_POF;
    design.device = "zb2c240";
    design.config = pgmtest_pattern_bytes(2000, 5);
    std::fill(design.config.begin(), design.config.begin() + 8, 0xFF);  // done and security bits erased
    design.user_flash = pgmtest_pattern_bytes(1024, 6);
    design.automotive = true;
    ASSERT_TRUE(design.write(dir.file("automotive.pof")));
    write_text(dir.file("board.cdf"), "PGMCDF 1\ndevice zb2c240 ops=0x3 file=\"automotive.pof\"\n");
    struct CASE
    {
        const char* settings;
        const char* warning;  // after "line N: ", "" for none
        bool margin_reads;
    };
    const CASE cases[] = {
        {"pgme_zebii_es_stringent_verify=1", "", true},
        {"pgme_zebii_es_stringent_verify=True", "", true},
        {"pgme_zebii_es_stringent_verify=enabled",
         "line 1: pgme_zebii_es_stringent_verify takes on or off, not enabled; the line is ignored and its default, off, "
         "applies",
         false},
        {"PGME_ZEBII_ES_STRINGENT_VERIFY=1",
         "line 1: no setting is named PGME_ZEBII_ES_STRINGENT_VERIFY (the nearest is pgme_zebii_es_stringent_verify); "
         "the line has no effect",
         false},
        {"pgme_zebii_es_stringent_verfy=1",
         "line 1: no setting is named pgme_zebii_es_stringent_verfy (the nearest is pgme_zebii_es_stringent_verify); "
         "the line has no effect",
         false},
        {"user.-1=1\npgme_zebii_es_stringent_verify=on",
         "line 1: no setting is named user.-1 (the nearest is user.83); the line has no effect", true},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.settings);
        write_text(dir.file("pgm_settings.ini"), std::string(c.settings) + "\n");
        const RESULT result = pgmtest_run_process_apart(
            "env", {"PGM_SIM_HARDWARE=" + dir.file("board.txt"), "PGM_SETTINGS_DIR=" + dir.path(), PGMRUN_PATH, "engage",
                    dir.file("board.cdf")});
        const std::string warning = "Warning (289001): Settings file " + dir.file("pgm_settings.ini") + ": ";
        if (*c.warning)
        {
            EXPECT_TRUE(contains(result.errors, warning + c.warning + "\n")) << result.errors;
        }
        EXPECT_EQ(occurrences(result.errors, warning), *c.warning ? 1u : 0u) << result.errors;
        EXPECT_EQ(contains(result.output, "Performing high-margin verification"), c.margin_reads) << result.output;
        // The weak cell reads right at the normal level: only the margin reads fail it.
        EXPECT_EQ(result.exit_code, c.margin_reads ? 1 : 0) << result.output << result.errors;
        EXPECT_EQ(contains(result.output, "(209011)"), !c.margin_reads) << result.output;
    }
}

TEST(PgmrunEngage, ProgramsTheActiveSerialFlashOfAHardwareFile)
{
    PGMTEST_TEMP_DIR dir;
    ASSERT_TRUE(pgmtest_write_bytes(dir.file("board.hw"), [] {
        const std::string text = "cable \"USB-Zapline [USB-0]\" features=0x9\nactive_serial flash=KRNS16\n";
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }()));
    PGMTEST_PROGRAMMING_FILE image;
    image.kind = PGMIO_CONTAINER_POF;
    image.device = "ksc16";
    image.config = pgmtest_pattern_bytes(3000, 5);
    ASSERT_TRUE(image.write(dir.file("image.pof")));
    PGMTEST_CDF cdf;
    cdf.mode = PGM_MODE_ACTIVE_SERIAL;
    cdf.add("ksc16", 0x3, dir.file("image.pof"));
    ASSERT_TRUE(cdf.write(dir.file("flash.cdf")));

    const RESULT result = pgmtest_run_process(
        "env", {"PGM_SIM_HARDWARE=" + dir.file("board.hw"), PGMRUN_PATH, "engage", dir.file("flash.cdf"), "--mode", "as"});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_TRUE(contains(result.output, "Device 1 silicon ID is 0x14")) << result.output;
    EXPECT_TRUE(contains(result.output, "(209011)")) << result.output;
}

TEST(PgmrunEngage, ConfiguresAFlashFpgaOfAHardwareDescriptionFile)
{
    // A flash FPGA whose configuration flash is not yet prepared, with a debug hub and a node.
    PGMTEST_TEMP_DIR dir;
    const std::string hardware = "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n"
                                 "device flash_fpga name=zb10m08 idcode=0x031820DD ir=10\n"
                                 "node loopback type=5 version=3\n";
    ASSERT_TRUE(pgmtest_write_bytes(dir.file("board.hw"), std::vector<std::uint8_t>(hardware.begin(), hardware.end())));
    PGMTEST_PROGRAMMING_FILE design;
    design.device = "zb10m08";
    design.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(32768 / 8 - SIM_FPGA_IMAGE_OVERHEAD, 4));
    ASSERT_TRUE(design.write(dir.file("design.sof")));
    PGMTEST_CDF cdf;
    cdf.add("zb10m08", 0x1, dir.file("design.sof"));
    ASSERT_TRUE(cdf.write(dir.file("board.cdf")));

    const RESULT result =
        pgmtest_run_process("env", {"PGM_SIM_HARDWARE=" + dir.file("board.hw"), PGMRUN_PATH, "engage", dir.file("board.cdf")});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_TRUE(contains(result.output, "Configuration succeeded -- 1 device(s) configured")) << result.output;
}

TEST(PgmrunEngage, ProgramsAFlashFpgaThroughTheNodeOfItsSpeedModeDesign)
{
    // The node of the hardware file fails its first programming of CFM0; the run retries with erase.
    PGMTEST_TEMP_DIR dir;
    const std::string hardware = "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n"
                                 "device flash_fpga name=zb10m08 idcode=0x031820DD ir=10\n"
                                 "node flash_isp type=24 memories=2 depth=8 fail_block=5 fail_times=1\n";
    ASSERT_TRUE(pgmtest_write_bytes(dir.file("board.hw"), std::vector<std::uint8_t>(hardware.begin(), hardware.end())));
    std::filesystem::create_directories(dir.file("speedmode"));
    PGMTEST_PROGRAMMING_FILE speed_design;
    speed_design.device = "zb10m08";
    speed_design.named_flag("SPEEDMODE_IMAGE", true);
    speed_design.config = sim_fpga_configuration_image(
        SIM_FLASH_FPGA::speed_design_payload(pgmtest_pattern_bytes(32768 / 8 - SIM_FPGA_IMAGE_OVERHEAD, 4)));
    ASSERT_TRUE(speed_design.write(dir.file("speedmode/zb10m08.sof")));
    PGMTEST_PROGRAMMING_FILE image;
    image.kind = PGMIO_CONTAINER_POF;
    image.device = "zb10m08";
    image.config = pgmtest_pattern_bytes(0x20000, 6);
    ASSERT_TRUE(image.write(dir.file("flash.pof")));
    PGMTEST_CDF cdf;
    cdf.add("zb10m08", 0x3, dir.file("flash.pof"));
    ASSERT_TRUE(cdf.write(dir.file("board.cdf")));

    const RESULT result = pgmtest_run_process_apart(
        "env", {"PGM_SIM_HARDWARE=" + dir.file("board.hw"), "PGM_SETTINGS_DIR=" + dir.path(), "PGM_DEBUG_LEVEL=2",
                PGMRUN_PATH, "engage", dir.file("board.cdf")});
    EXPECT_EQ(result.exit_code, 0) << result.output << result.errors;
    EXPECT_TRUE(contains(result.errors, "VQ IP: Device 1: Block 5 operation e1 b0 p1 v1 - retry 1")) << result.errors;
}

TEST(PgmrunEngage, PlaysAByteCodeFile)
{
    PGMTEST_TEMP_DIR dir;
    const std::vector<unsigned char> program = pgmtest_jbc::assemble(R"(
ACTION PROGRAM MAIN
PROCEDURE MAIN
  PSTR "hello from byte code"
  PRNT
)");
    std::ofstream(dir.file("board.jbc"), std::ios::binary)
        .write(reinterpret_cast<const char*>(program.data()), static_cast<std::streamsize>(program.size()));
    PGMTEST_CDF cdf;
    cdf.add("MULTIPLE", 0x1, dir.file("board.jbc"));
    ASSERT_TRUE(cdf.write(dir.file("board.cdf")));
    const RESULT result = run_pgmrun({"engage", dir.file("board.cdf")});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_TRUE(contains(result.output, "Programming status: hello from byte code")) << result.output;
    EXPECT_TRUE(contains(result.output, "(209011)")) << result.output;
}

TEST(PgmrunEngage, ProgramsAFlashCpldAndAProductTermCpldNamedByTheHardwareFile)
{
    PGMTEST_TEMP_DIR dir;
    write_text(dir.file("board.hw"), "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n"
                                     "device zebii_cpld name=zb2c240 idcode=0x020A10DD ir=10\n"
                                     "device kq1_cpld name=kq1b64 idcode=0x01700B65 ir=10\n");
    // The flash CPLD's first four words keep their done and security bits erased, as a file has them.
    PGMTEST_PROGRAMMING_FILE flash_cpld;
    flash_cpld.kind = PGMIO_CONTAINER_POF;
    flash_cpld.device = "zb2c240";
    flash_cpld.config = pgmtest_pattern_bytes(2000, 5);
    std::fill(flash_cpld.config.begin(), flash_cpld.config.begin() + 8, 0xFF);
    flash_cpld.user_flash = pgmtest_pattern_bytes(1024, 6);
    ASSERT_TRUE(flash_cpld.write(dir.file("flash.pof")));
    PGMTEST_PROGRAMMING_FILE product_term;
    product_term.kind = PGMIO_CONTAINER_POF;
    product_term.device = "kq1b64";
    product_term.config = pgmtest_pattern_bytes(4508 / 8, 7);   // within kq1b64's 4508 row bits
    ASSERT_TRUE(product_term.write(dir.file("pterm.pof")));
    PGMTEST_CDF cdf;
    cdf.add("zb2c240", 0x3, dir.file("flash.pof")).add("kq1b64", 0x3, dir.file("pterm.pof"));
    ASSERT_TRUE(cdf.write(dir.file("board.cdf")));

    const RESULT result = run_on(dir.file("board.hw"), {"engage", dir.file("board.cdf")});
    EXPECT_EQ(result.exit_code, 0) << result.output << result.errors;
    EXPECT_TRUE(contains(result.output, "Device 1 silicon ID is ZB2C240A-36")) << result.output;
    EXPECT_TRUE(contains(result.output, "Device 2 silicon ID is KQ1B64   (2)")) << result.output;
}

// A key FPGA of a hardware description file takes a key programming file; a cable without the
// fixed test clock is refused for a non-volatile key.
TEST(PgmrunEngage, ProgramsTheDesignSecurityKeyOfAHardwareFile)
{
    PGMTEST_TEMP_DIR dir;
    PGMIO_KEY_DATA key;
    key.key.bytes = pgmtest_pattern_bytes(32, 4);
    key.key.n_bits = 256;
    key.tck_freq_hz = 6000000;
    key.device_type = 0x80;
    ASSERT_TRUE(pgmtest_write_bytes(dir.file("design.ekp"), pgmio_write_ekp(key)));
    write_text(dir.file("board.cdf"), "PGMCDF 1\nmode JTAG\ndevice ls3e20 ops=0x1 file=\"design.ekp\"\n");
    const std::string device = "device key_fpga name=ls3e20 idcode=0x02C120DD ir=10\n";
    write_text(dir.file("board.txt"), "cable \"Lab [USB-1]\" features=0x1\n" + device);
    const RESULT result = run_on(dir.file("board.txt"), {"engage", dir.file("board.cdf")});
    EXPECT_EQ(result.exit_code, 0) << result.output << result.errors;
    EXPECT_TRUE(contains(result.output, "Programming the LS3E20 device at position 1 for exclusive-secure")) << result.output;

    write_text(dir.file("old.txt"), "cable \"Old [USB-1]\" features=0x1 fixed_tck=0\n" + device);
    const RESULT refused = run_on(dir.file("old.txt"), {"engage", dir.file("board.cdf")});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(contains(refused.output, "Current hardware doesn't support security key programming")) << refused.output;
}

namespace
{
// A world of a KQ2 CPLD on a plain JTAG chain (board.hw) and a file for it (pterm.pof).
void write_kq2_board(const PGMTEST_TEMP_DIR& dir)
{
    write_text(dir.file("board.hw"), "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n"
                                     "device kq2_cpld name=kq2b64 idcode=0x01710B65 ir=10\n");
    write_pof(dir.file("pterm.pof"), "kq2b64", pgmtest_pattern_bytes(1024, 7));
}
} // namespace

// A KQ2 CPLD on a plain JTAG chain: programmed and verified by byte code the engine writes and plays.
TEST(PgmrunEngage, ProgramsAKq2CpldOverJtagByByteCode)
{
    PGMTEST_TEMP_DIR dir;
    write_kq2_board(dir);
    PGMTEST_CDF cdf;
    cdf.add("kq2b64", 0x3, dir.file("pterm.pof"));   // program and verify
    ASSERT_TRUE(cdf.write(dir.file("board.cdf")));

    const RESULT result = run_on(dir.file("board.hw"), {"engage", dir.file("board.cdf"), "--mode", "jtag"});
    EXPECT_EQ(result.exit_code, 0) << result.output << result.errors;
    // The byte-code pass is part of the run: the run's one success message comes at its end.
    EXPECT_EQ(occurrences(result.output, "(209011)"), 1u) << result.output;
    EXPECT_TRUE(contains(result.output, "Successfully performed operation(s)\nInfo (209061)")) << result.output;
    EXPECT_EQ(result.errors, "");
}

// The serial flash loader from the command line: the file configures the FPGA with its loader, whose
// flash then takes the file's flash image and is verified.
TEST(PgmrunEngage, ProgramsASerialFlashThroughTheLoaderNode)
{
    PGMTEST_TEMP_DIR dir;
    write_text(dir.file("board.txt"), "cable \"Lab [USB-1]\" features=0x1\n"
                                      "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
                                      "node sfl type=4 version=1 flash=KRNS16\n");
    write_loader_image(dir.file("image.pof"), "ksc16", 1000);
    write_text(dir.file("board.cdf"), "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x1 child0=0x3 file=\"image.pof\"\n");
    // Its own settings folder: user setting 97 of a settings file elsewhere could ask for detection only.
    const RESULT result = pgmtest_run_process_apart(
        "env", {"PGM_SIM_HARDWARE=" + dir.file("board.txt"), "PGM_SETTINGS_DIR=" + dir.path(), PGMRUN_PATH, "engage",
                dir.file("board.cdf")});
    EXPECT_EQ(result.exit_code, 0) << result.output << result.errors;
    EXPECT_TRUE(contains(result.output, "Start Serial Flash Loader programming")) << result.output;
    EXPECT_TRUE(contains(result.output, "(209023)")) << result.output;
    EXPECT_TRUE(contains(result.output, "Performing standard verification on device(s)")) << result.output;
    EXPECT_FALSE(contains(result.output, "Error")) << result.output;
}

// Ctrl-C in the middle of a run on the real clock: the quad-SPI loader's flashes take pages of a
// large image (a page row waits 5 ms) when the signal comes; the loader stops at the next page, the
// run closes the loader's node and ends as cancelled, with its end message. The image's header flag
// marks it for the quad-SPI loader. The image takes seconds to program, so that the signal still
// comes in time on a loaded machine; the stop keeps the test short.
TEST(PgmrunEngage, InterruptStopsTheRunAfterItsCleanUp)
{
    PGMTEST_TEMP_DIR dir;
    PGMTEST_PROGRAMMING_FILE image;
    image.kind = PGMIO_CONTAINER_POF;
    image.device = "ar5c10";
    image.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 3));
    image.flash_blocks.push_back({0, "FLASH_128MBIT", pgmtest_pattern_bytes(8 * 1024 * 1024, 4)});
    image.named_flag("quad_spi_loader", true);
    ASSERT_TRUE(image.write(dir.file("image.pof")));
    write_text(dir.file("board.cdf"), "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x1 child0=0x3 file=\"image.pof\"\n");

    const RESULT result =
        pgmtest_run_and_signal(PGMRUN_PATH, {"engage", dir.file("board.cdf"), "--cable", "usb-q"}, "(209024)", SIGINT);
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_TRUE(contains(result.output, "pgmrun: stopping the run after its clean-up")) << result.output;
    EXPECT_TRUE(contains(result.output, "Info (209028): Operation canceled")) << result.output;
    EXPECT_TRUE(contains(result.output, "(209061)")) << result.output;
    EXPECT_FALSE(contains(result.output, "Error")) << result.output;
    EXPECT_FALSE(contains(result.output, "(209022)")) << "verify after the stop\n" << result.output;
}

// Descriptions the run could not carry out as asked are refused before it starts, each with a line
// that names what is wrong.
TEST(PgmrunEngage, DescriptionsThatCannotBeCarriedOutAreRefusedBeforeTheRun)
{
    PGMTEST_TEMP_DIR dir;
    write_loader_image(dir.file("image.pof"), "ksc1", 100);
    write_design(dir.file("design.sof"), false);
    const std::string others = standby_after_first_fpga();
    struct CASE
    {
        std::string first_line;
        std::string message;
    };
    const CASE cases[] = {
        {"device ar5c10 ops=0x0", "board.cdf asks for no operation: every device's ops= (and its childN=, pr_ops= "
                                  "and fuse_ops=) is 0x0"},
        {"device ar5c10 ops=0x1 ops=0x0 file=\"design.sof\"", "board.cdf line 3: key ops is given twice"},
        {"device ar5c10 ops=0x1 child99=0x3 file=\"image.pof\"",
         "board.cdf line 3: child99=0x3: image.pof holds one flash block (child0)"},
        {"device ar5c10 ops=0x1 child0=0x100 file=\"image.pof\"",
         "board.cdf line 3: child0=0x100: bits 0x100 are no operation (the operation bits are 0x1 to 0x80)"},
        {"device ar5c10 ops=0x1 file=\"de\\qsign.sof\"",
         "board.cdf line 3: unknown escape \\q in the quoted value of file (\\\", \\\\ and \\n are known)"},
        {"device ar5c10 ops=0x1 file=\"design.sof\" pr_file=\"region.rbf\" pr_ops=0x1",
         "board.cdf line 3: pr_file=\"" + dir.file("region.rbf") + "\" cannot be read: No such file or directory"},
    };
    for (const CASE& c : cases)
    {
        write_text(dir.file("board.cdf"), "PGMCDF 1\nmode JTAG\n" + c.first_line + "\n" + others);
        const RESULT result = pgmtest_run_on_world(PGMRUN_PATH, "", {"engage", dir.file("board.cdf")}, true);
        EXPECT_EQ(result.exit_code, 1) << c.first_line << "\n" << result.output << result.errors;
        EXPECT_TRUE(contains(result.errors, c.message)) << c.first_line << "\n" << result.errors;
        EXPECT_FALSE(contains(result.output + result.errors, "(209060)")) << "the run started";
        EXPECT_FALSE(contains(result.output + result.errors, "(24306)")) << result.errors;
    }
}

// A temporary folder (TMPDIR) that is not there is named when the run needs one, and the run fails
// with one failure message.
TEST(PgmrunEngage, AMissingTemporaryFolderIsNamed)
{
    PGMTEST_TEMP_DIR dir;
    write_kq2_board(dir);
    write_text(dir.file("board.cdf"), "PGMCDF 1\nmode JTAG\ndevice kq2b64 ops=0x3 file=\"pterm.pof\"\n");

    const std::string missing = dir.file("no_such_folder");
    const RESULT result = pgmtest_run_process_apart(
        "env", {"TMPDIR=" + missing, "PGM_SIM_HARDWARE=" + dir.file("board.hw"), PGMRUN_PATH, "engage",
                dir.file("board.cdf")});
    EXPECT_EQ(result.exit_code, 1) << result.output << result.errors;
    EXPECT_TRUE(contains(result.errors, "Can't write file " + missing +
                                            ": no temporary folder can be made in it: No such file or directory"))
        << result.errors;
    const std::string all = result.output + result.errors;
    EXPECT_EQ(all.find("(209012)"), all.rfind("(209012)")) << all;
}

// An examine's output file is written only as a new or regular file: a link, a FIFO or a device in its
// place is refused with the reason, before anything is opened (a FIFO would hold the run for good); a
// regular file is replaced, so another hard link to it keeps what it held.
TEST(PgmrunEngage, AnOutputFileIsWrittenOnlyAsANewOrRegularFile)
{
    struct CASE
    {
        const char* what;
        void (*plant)(const std::string& name, const std::string& victim);
        const char* refusal;   // null: written
    };
    const CASE cases[] = {
        {"link", [](const std::string& name, const std::string& victim) { ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0); },
         "it is a symbolic link, and no output file is written through one"},
        {"FIFO", [](const std::string& name, const std::string&) { ASSERT_EQ(mkfifo(name.c_str(), 0600), 0); },
         "it is a pipe or socket, not a regular file"},
        {"hard link", [](const std::string& name, const std::string& victim) { ASSERT_EQ(link(victim.c_str(), name.c_str()), 0); },
         nullptr},
    };
    const std::vector<std::string> parts = sim_default_world_parts();
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.what);
        PGMTEST_TEMP_DIR dir;
        write_text(dir.file("victim.txt"), "keep\n");
        c.plant(dir.file("info.txt"), dir.file("victim.txt"));
        std::string lines;
        for (const std::string& part : parts)
            lines += part == "ts1s40" ? "device ts1s40 ops=0x0 fuse_ops=0x8 read_device_info=1 fuse0=\"" +
                                            dir.file("info.txt") + "\"\n"
                                      : "device " + part + " ops=0\n";
        write_text(dir.file("board.cdf"), "PGMCDF 1\nmode JTAG\n" + lines);

        const RESULT result = run_pgmrun({"engage", dir.file("board.cdf")});
        EXPECT_EQ(result.exit_code, c.refusal ? 1 : 0) << result.output;
        if (c.refusal)
            EXPECT_TRUE(contains(result.output, "Can't write file " + dir.file("info.txt") + ": " + c.refusal))
                << result.output;
        else
            EXPECT_EQ(read_file_text(dir.file("info.txt")).rfind("PGMDEVINFO 1\n", 0), 0u);
        EXPECT_EQ(read_file_text(dir.file("victim.txt")), "keep\n");
    }
}
