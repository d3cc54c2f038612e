// What pgmrun engage says when a run cannot do what it was asked: a description run on a cable
// whose chain is another gets the chain mismatch and where the two part, before any device is
// touched; a failure the engine's messages give no reason for ends in pgmrun's line naming the
// device and, where the run shows it, the stage or the reason. A passive-serial run with more devices
// than the port holds stops where CONF_DONE went high and names the first device left without its
// image.
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "platform/sim/models/sim_fpga.h"
#include "support/proglib_files.h"
#include "support/text_search.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

namespace
{
using PGMRUN_FAILURE_LINES_TEST = PGMTEST_DEFAULT_WORLD_TEST;

constexpr std::size_t QSPI_CABLE = 3;   // the default world's "USB-QSPI [USB-3]", one ar5c10

const SIM_SRAM_FPGA& qspi_cable_fpga()
{
    return dynamic_cast<const SIM_SRAM_FPGA&>(sim_world().cable(QSPI_CABLE).chain().device(0));
}
} // namespace

// The default world's descriptions on the quad-SPI cable: each algorithm that would meet the wrong
// chain first made its own sense of it (a STAPL file's JTAG ID, a mailbox error code); compared
// before the run, every one gets the count and the first position where the chains part. Runs on
// the chain they describe, a byte-code file's among them, go on as before.
TEST_F(PGMRUN_FAILURE_LINES_TEST, ADescriptionOfAnotherChainIsRefusedBeforeAnyDeviceIsTouched)
{
    const char* const twelve_found_one =
        "Error (209031): Device chain in Chain Description File does not match physical device chain -- expected 12 "
        "device(s) but found 1 device(s).";
    const char* const second_missing =
        "pgmrun: position 2: the cable's chain has nothing, the chain description zb2c240 (pgmrun cables lists the chain)";
    struct CASE
    {
        const char* description;
        const char* cable;
        int exit_code;
        std::vector<std::string> lines;
        std::size_t errors = 1;   // numbered errors: the mismatch alone
    };
    const CASE cases[] = {
        {"default_world.cdf", "usb-q", 1, {twelve_found_one, second_missing}},
        {"sdm_flash.cdf", "usb-q", 1, {twelve_found_one, second_missing}},
        // A socket description names no chain: the cable without a socket is refused by its kind.
        {"kq2_socket.cdf", "usb-q", 1,
         {"pgmrun: cable USB-QSPI [USB-3] has no socket adapter feature (its features: JTAG), which the JTAG (socket "
          "adapter) mode needs; the cables that have it: Socket-Config [USB-1], Socket-KQ2 [USB-2]"},
         0},
        {"kq2_socket.cdf", "usb-q --mode jtag", 1,
         {"Error (209015): Can't configure device. Expected JTAG ID code 0x01710B65 for device 1, but found JTAG ID "
          "code 0x020B10DD.",
          "pgmrun: position 1: the cable's chain has ar5c10, the chain description kq2b64"}},
        {"blinky.cdf", "usb-zap", 0, {"Info (209011)"}},
        {"byte_code.cdf", "usb-zap", 0, {}},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(std::string(c.description) + " on " + c.cable);
        sim_install_world_text(sim_default_hardware_text());
        std::vector<std::string> args = {"engage", example(c.description), "--cable"};
        std::istringstream options(c.cable);
        for (std::string word; options >> word;)
            args.push_back(word);
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun(args);
        const std::string said = run.output + run.errors;
        EXPECT_EQ(run.exit_code, c.exit_code) << said;
        for (const std::string& line : c.lines)
            EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
        if (c.exit_code == 0)
            continue;
        // The mismatch is the whole answer: no algorithm ran, so no summary and no other error.
        EXPECT_EQ(occurrences(said, "Error ("), c.errors) << said;
        EXPECT_FALSE(qspi_cable_fpga().configuration().conf_done());
        EXPECT_FALSE(qspi_cable_fpga().configuration().user_mode());
    }
}

// On a board with a device without an IDCODE, the chains are compared as the engine compares them:
// the ID-less position described by its IR length fits, and the line names where they really part
// (an ID-less position that the description gives an IDCODE among them).
TEST_F(PGMRUN_FAILURE_LINES_TEST, AMismatchBesideADeviceWithoutIdcodeIsNamedWhereItIs)
{
    const std::string board = "cable \"Lab [USB-1]\" features=0x1\n"
                              "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
                              "device generic name=NOID ir=8\n"
                              "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n";
    const std::string first = "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x0\n";
    const std::string blinky = " file=\"" + example("blinky.sof") + "\"\n";
    struct CASE
    {
        std::string devices;
        std::string message;
        std::string line;
    };
    const CASE cases[] = {
        {"device NOID ir=8 ops=0x0\ndevice zb2c240 ops=0x3 file=\"" + example("flash_cpld.pof") + "\"\n",
         "Error (209015): Can't configure device. Expected JTAG ID code 0x020A10DD for device 3",
         "pgmrun: position 3: the cable's chain has ar5c10, the chain description zb2c240 (pgmrun cables lists the chain)\n"},
        {"device NOID ir=8 ops=0x0\ndevice ar5c10 ops=0x1" + blinky + "device kq1b64 ops=0x0\n",
         "Error (209031)", "pgmrun: position 4: the cable's chain has nothing, the chain description kq1b64"},
        {"device ar5c10 ops=0x1" + blinky + "device ar5c10 ops=0x0\n",
         "Error (209015): Can't configure device. Expected JTAG ID code 0x020B10DD for device 2",
         "pgmrun: position 2: the cable's chain has a device without an IDCODE, the chain description ar5c10"},
    };
    PGMTEST_TEMP_DIR dir;
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.devices);
        SIM_WORLD& world = sim_install_world_text(board);
        std::ofstream(dir.file("board.cdf"), std::ios::trunc) << first << c.devices;
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"engage", dir.file("board.cdf")});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
        EXPECT_NE(run.errors.find(c.line), std::string::npos) << run.errors;
        EXPECT_EQ(occurrences(run.errors, "pgmrun: position"), 1u) << run.errors;
        const auto& last = dynamic_cast<const SIM_SRAM_FPGA&>(world.cable(0).chain().device(2));
        EXPECT_EQ(last.configuration().configurations(), 0u) << "refused before any device is touched";
    }
}

// Failures whose numbered messages end in 209012 with no reason, or give the reason in the
// engine's words only: pgmrun's one line names the device, the stage it failed in and what it
// may be. A stage that ended (the configuration succeeded) is not the one that failed.
TEST_F(PGMRUN_FAILURE_LINES_TEST, AFailureWithoutAReasonEndsInALineNamingTheDeviceAndTheCause)
{
    const std::string lab = "cable \"Lab [USB-1]\" features=0x1\n";
    const std::string fpga = "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n";
    const std::string kce1 = "device oskin name=kce1 idcode=0x0100A0DD ir=10\n";
    const std::string socket = "cable \"Socket-Config [USB-1]\" features=0x5\nadapter id=0x31";
    const std::string krn1 = "\nsocket_device krn1 name=krn1c4";
    const auto file = [](const char* name) { return " file=\"" + example(name) + "\""; };
    struct CASE
    {
        const char* what;
        std::string hardware;
        std::string devices;   // the description's device lines
        std::string line;      // pgmrun's line, whole
    };
    const std::vector<CASE> cases = {
        {"CFI flash, loader FPGA not configured", lab + fpga + "node pfl type=5 version=6 part=0",
         "mode JTAG\ndevice ar5c10 ops=0x0 child0=0x3" + file("cfi_flash.pof"),
         "pgmrun: flash loader IP not loaded on device 1 (ar5c10): it is not configured with a loader design"},
        {"NAND flash second on the chain, loader FPGA not configured",
         lab + kce1 + fpga + "node npfl type=12 part=VN128S08 rba=8",
         "mode JTAG\ndevice kce1 ops=0x0\ndevice ar5c10 ops=0x0 child0=0x3" + file("nand_flash.pof"),
         "pgmrun: flash loader IP not loaded on device 2 (ar5c10): it is not configured with a loader design"},
        {"NAND flash, configured with a design without its loader", lab + fpga,
         "mode JTAG\ndevice ar5c10 ops=0x1 child0=0x3" + file("nand_flash.pof"),
         "pgmrun: flash loader IP not loaded on device 1 (ar5c10): it is not configured with a loader design"},
        {"serial flash, configured with a design without its loader (209062)", lab + fpga,
         "mode JTAG\ndevice ar5c10 ops=0x1 child0=0x3" + file("serial_flash.pof"), "pgmrun: device 1 (ar5c10) failed"},
        {"NAND write protection", lab + fpga + "node npfl type=12 part=VN128S08 rba=8 write_protect=1",
         "mode JTAG\ndevice ar5c10 ops=0x1 child0=0x3" + file("nand_flash.pof"),
         "pgmrun: device 1 (ar5c10) failed while erasing"},
        {"kce1 whose program fails", lab + "device oskin name=kce1 idcode=0x0100A0DD ir=10 fail_program=1",
         "mode JTAG\ndevice kce1 ops=0x83" + file("enhanced_config.pof"), "pgmrun: device 1 (kce1) failed while programming"},
        {"KRN2 that stays busy", lab + "device krn2 name=KRN2 idcode=0x0E0030DD ir=10 stays_busy=1",
         "mode JTAG\ndevice KRN2 ops=0x83" + file("serial_config.pof"), "pgmrun: device 1 (KRN2) failed while erasing"},
        {"KRN1 whose program fails", socket + krn1 + " fail_program=1",
         "mode JTAG_SOCKET\ndevice krn1c4 ops=0x3" + file("krn1.pof"),
         "pgmrun: device 1 (krn1c4) failed while programming"},
        {"several devices in the socket (209058)", socket + " socket=several" + krn1,
         "mode JTAG_SOCKET\ndevice krn1c4 ops=0x3" + file("krn1.pof"),
         "pgmrun: device 1 (krn1c4) failed: a pin in the socket has no continuity: a device turned round, several "
         "devices or a bent pin"},
    };
    PGMTEST_TEMP_DIR dir;
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.what);
        sim_install_world_text(c.hardware + "\n");
        std::ofstream(dir.file("board.cdf")) << "PGMCDF 1\n" + c.devices + "\n";
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"engage", dir.file("board.cdf")});
        EXPECT_EQ(run.exit_code, 1) << run.output << run.errors;
        EXPECT_NE(run.errors.find("Error (209012): Operation failed\n" + c.line + "\n"), std::string::npos)
            << run.errors;
        EXPECT_EQ(occurrences(run.errors, "pgmrun: "), 1u) << run.errors;
    }
}

// A device that fails after the FPGA before it took its design, and before the start-up of the
// configured devices (KRN2, whose algorithm runs before that start-up): the FPGA holds the design
// without running it, and pgmrun says so before its last line, which names the device that failed.
// One that fails after the start-up (kce1), or a run whose FPGA took no design, says nothing of it.
TEST_F(PGMRUN_FAILURE_LINES_TEST, AnFpgaLeftWithoutItsStartUpIsNamed)
{
    const std::string lab = "cable \"Lab [USB-1]\" features=0x1\ndevice sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n";
    const std::string design = " file=\"" + example("blinky.sof") + "\"";
    const std::string krn2 = "device krn2 name=KRN2 idcode=0x0E0030DD ir=10 fail_program=1";
    const std::string krn2_line = "device KRN2 ops=0x3 file=\"" + example("serial_config.pof") + "\"";
    struct CASE
    {
        const char* what;
        std::string device;    // the second device's hardware line
        std::string fpga_ops;  // the FPGA's line after its name
        std::string line;      // the second device's description line
        bool loaded, started;  // the FPGA holds the design (CONF_DONE high), runs it (user mode)
        const char* failure;   // how pgmrun's last line begins
    };
    const CASE cases[] = {
        {"KRN2 whose program fails", krn2, "ops=0x1" + design, krn2_line, true, false, "pgmrun: device 2 (KRN2) failed"},
        {"kce1 whose program fails after the start-up", "device oskin name=kce1 idcode=0x0100A0DD ir=10 fail_program=1",
         "ops=0x1" + design, "device kce1 ops=0x83 file=\"" + example("enhanced_config.pof") + "\"", true, true,
         "pgmrun: device 2 (kce1) failed"},
        {"KRN2 whose program fails beside an FPGA asked nothing", krn2, "ops=0x0", krn2_line, false, false,
         "pgmrun: device 2 (KRN2) failed"},
    };
    PGMTEST_TEMP_DIR dir;
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.what);
        sim_install_world_text(lab + c.device + "\n");
        std::ofstream(dir.file("board.cdf")) << "PGMCDF 1\nmode JTAG\ndevice ar5c10 " + c.fpga_ops + "\n" + c.line + "\n";
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"engage", dir.file("board.cdf")});
        EXPECT_EQ(run.exit_code, 1) << run.output << run.errors;
        const auto& fpga = dynamic_cast<const SIM_SRAM_FPGA&>(sim_world().cable(0).chain().device(0));
        const bool loaded = fpga.configuration().conf_done(), started = fpga.configuration().user_mode();
        EXPECT_EQ(loaded, c.loaded);
        EXPECT_EQ(started, c.started);
        const std::string not_started = "pgmrun: device 1 (ar5c10) holds its new design but was not started: the run "
                                        "stopped before the start-up of the devices it configured\n";
        EXPECT_EQ(run.errors.find(not_started) != std::string::npos, loaded && !started) << run.errors;
        // The last line names the device that failed (its verb is the failure line's own business).
        const std::size_t last = run.errors.rfind('\n', run.errors.size() - 2) + 1;
        EXPECT_EQ(run.errors.compare(last, std::strlen(c.failure), c.failure), 0) << run.errors;
    }
}

// A socket-adapter cable has no JTAG chain: a JTAG description of anything but the device its
// socket takes is refused before the run, naming the cable and what it takes (the algorithms blamed
// a JEDEC STAPL file, an operation or the JTAG server). The socket's device alone runs there in the
// JTAG mode as before.
TEST_F(PGMRUN_FAILURE_LINES_TEST, AChainDescriptionOnASocketAdapterCableIsRefusedNamingTheCable)
{
    const std::string config = "pgmrun: cable Socket-Config [USB-1] is a socket adapter with no JTAG chain: it takes "
                               "the device in its socket (krn1c4) alone, in mode jtag_socket; the chain description ";
    const std::string kq2 = "pgmrun: cable Socket-KQ2 [USB-2] is a socket adapter with no JTAG chain: it takes the "
                            "device in its socket (kq2b64) alone, in mode jtag_socket; the chain description ";
    struct CASE
    {
        std::vector<std::string> args;
        std::string line;
    };
    const CASE cases[] = {
        {{"default_world.cdf", "--cable", "socket-c"}, config + "describes 12 devices"},
        {{"flash_cpld.cdf", "--cable", "socket-c"}, config + "describes 12 devices"},
        {{"flash_cpld.cdf", "--cable", "socket-k"}, kq2 + "describes 12 devices"},
        {{"sdm_flash.cdf", "--cable", "socket-k"}, kq2 + "describes 12 devices"},
        {{"krn1_socket.cdf", "--cable", "socket-k", "--mode", "jtag"}, kq2 + "describes krn1c4"},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.line);
        std::vector<std::string> args = {"engage", example(c.args[0])};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun(args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.errors, c.line + "\n");
        EXPECT_EQ(run.output, "");
    }
    const PGMTEST_PGMRUN_RESULT in_socket =
        pgmtest_pgmrun({"engage", example("krn1_socket.cdf"), "--cable", "socket-c", "--mode", "jtag"});
    EXPECT_EQ(in_socket.exit_code, 0) << in_socket.output << in_socket.errors;
    EXPECT_EQ(occurrences(in_socket.output, "Info (209011)"), 1u) << in_socket.output;
}

// The passive-serial port with one or two FPGAs: a description with as many devices as the port
// configures each with its own image; one with more devices than the port stops where CONF_DONE went
// high, says how many bits went and which device was left without its image, and fails.
TEST_F(PGMRUN_FAILURE_LINES_TEST, APassiveSerialRunStopsWhereConfDoneWentHigh)
{
    constexpr std::size_t image_bytes = 512;   // the ps_fpga's configuration image
    const std::string ps_fpga = "device ps_fpga name=ar5c10 idcode=0x020B10DD ir=10\n";
    struct CASE
    {
        std::size_t port;        // FPGAs the port holds
        std::size_t described;   // devices the description names, each with a design of its own
    };
    const CASE cases[] = {{1, 1}, {2, 2}, {1, 2}, {1, 3}};
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.port) + " on the port, " + std::to_string(c.described) + " described");
        PGMTEST_TEMP_DIR dir;
        std::vector<std::vector<std::uint8_t>> images;
        std::string hardware = "cable \"Lab [USB-1]\" features=0x3\n", description = "PGMCDF 1\nmode PS\n";
        for (std::size_t i = 0; i < c.port; ++i)
            hardware += ps_fpga;
        for (std::size_t i = 0; i < c.described; ++i)
        {
            PGMTEST_PROGRAMMING_FILE design;
            design.device = "ar5c10";
            design.config = sim_fpga_configuration_image(
                pgmtest_pattern_bytes(image_bytes - SIM_FPGA_IMAGE_OVERHEAD, 3 + unsigned(i)));
            images.push_back(design.config);
            const std::string file = dir.file("design" + std::to_string(i) + ".sof");
            ASSERT_TRUE(design.write(file));
            description += "device ar5c10 ops=0x1 file=\"" + file + "\"\n";
        }
        std::ofstream(dir.file("board.cdf")) << description;
        SIM_WORLD& world = sim_install_world_text(hardware);

        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"engage", dir.file("board.cdf")});
        const std::string said = run.output + run.errors;
        const auto says = [&](const std::string& part) { return said.find(part) != std::string::npos; };

        // Each FPGA of the port holds the image meant for it.
        for (std::size_t i = 0; i < c.port; ++i)
        {
            const auto& fpga = dynamic_cast<const SIM_PS_FPGA&>(world.cable(0).chain().device(i));
            EXPECT_TRUE(fpga.configuration().conf_done()) << i;
            EXPECT_EQ(fpga.configuration().received_crc(), crc32(0, images[i].data(), uInt(images[i].size()))) << i;
        }
        if (c.described == c.port)
        {
            EXPECT_EQ(run.exit_code, 0) << said;
            EXPECT_TRUE(says("Configuration succeeded -- " + std::to_string(c.port) + " device(s) configured")) << said;
            continue;
        }
        // The images the port has no device for are not sent.
        const std::string sent = std::to_string(c.port * image_bytes * 8);
        const std::string first_left = std::to_string(c.port + 1);
        EXPECT_EQ(run.exit_code, 1) << said;
        EXPECT_TRUE(says("Error (209010): Device did not accept configuration data (after " + sent + " bits sent)")) << said;
        EXPECT_TRUE(says("Error (209056): Device number " + first_left + " failed to configure in passive serial chain"))
            << said;
        EXPECT_TRUE(says("Error (209008): Configuration failed")) << said;
        EXPECT_FALSE(says("Configuration succeeded")) << said;
        const std::string last_line = said.substr(said.rfind('\n', said.size() - 2) + 1);
        EXPECT_NE(last_line.find("device " + first_left + " (ar5c10)"), std::string::npos) << said;
    }
}
