// What pgmrun answers to the likeliest slips, before anything runs: a device without an IDCODE
// given the wrong IR length, a socket-adapter cable given a chain or a cable without a socket given
// a socket mode, a programming file where a chain description belongs, a mode the positions do not
// suit, paths and child masks that do not reach what the user meant. Each answer names what is
// wrong, where, and the road that works; the devices keep what they held.
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_kq2_socket.h"
#include "platform/sim/models/sim_socket_adapter.h"
#include "support/proglib_files.h"
#include "support/text_search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
using PGMRUN_SLIPS_TEST = PGMTEST_DEFAULT_WORLD_TEST;

const SIM_SRAM_FPGA& fpga_at(const SIM_WORLD& world, std::size_t tap)
{
    return dynamic_cast<const SIM_SRAM_FPGA&>(world.cable(0).chain().device(tap));
}

const std::string LAB = "cable \"Lab [USB-1]\" features=0x1\n";
const std::string FPGA = "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n";
} // namespace

// A description that gives a device without an IDCODE another IR length than it has is refused
// before the run, against the total the cable's chain measures (hidden TAPs counted), naming the
// ID-less positions, their ir= and what the chain leaves for them; the measurement leaves every
// instruction register in BYPASS (all ones). With the right lengths the run goes on.
TEST_F(PGMRUN_SLIPS_TEST, AnIdlessDeviceGivenTheWrongIrLengthIsRefusedBeforeTheRun)
{
    // Each case names its ID-less devices anew: the process's device index keeps the length a name
    // was first given.
    const auto lab = [](const std::string& name) { return LAB + FPGA + "device generic name=" + name + " ir=8\n" + FPGA; };
    // The README's own board: a hidden TAP of 4 bits among them.
    const std::string readme = "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0xB JtagClock=24000000\n" + FPGA +
                               "device generic name=NOID_R ir=8\n"
                               "device dummy name=DAP idcode=0x4BA00477 ir=4 idcode_instruction=0xE\n"
                               "device sdm name=ts1s40 idcode=0x0341A0DD ir=10 qspi0_size=8388608\n";
    const std::string two = LAB + FPGA + "device generic name=NOID_T ir=8\ndevice generic name=NOID_U ir=6\n" + FPGA;
    const std::string blinky = " file=\"" + example("blinky.sof") + "\"\n";
    const std::string others = ", and the chain's other TAPs (its devices with an IDCODE and the TAPs the JTAG "
                               "server hides) take ";
    struct CASE
    {
        const char* what;
        std::string hardware;
        std::string devices;
        std::size_t programmed_tap;
        std::string line;   // "": the run succeeds
    };
    const CASE cases[] = {
        {"ir=6 for an 8-bit register", lab("NOID_W"),
         "device ar5c10 ops=0x0\ndevice NOID_W ir=6 ops=0x0\ndevice ar5c10 ops=0x1" + blinky, 2,
         "pgmrun: the instruction registers of the chain of Lab [USB-1] are 28 bits long in all, where the chain "
         "description's add up to 26: position 2 (NOID_W) is given ir=6" + others +
             "20 bits, which leaves 8 bits for the device without an IDCODE (ir=8); nothing was run"},
        {"the README's board, its hidden TAP counted", readme,
         "device ar5c10 ops=0x1" + blinky + "device NOID_R ir=6 ops=0x0\ndevice ts1s40 ops=0x0\n", 0,
         "are 32 bits long in all, where the chain description's add up to 30: position 2 (NOID_R) is given ir=6" +
             others + "24 bits, which leaves 8 bits for the device without an IDCODE (ir=8)"},
        {"two ID-less devices", two,
         "device ar5c10 ops=0x0\ndevice NOID_T ir=6 ops=0x0\ndevice NOID_U ir=6 ops=0x0\ndevice ar5c10 ops=0x1" + blinky,
         3,
         "position 2 (NOID_T) is given ir=6, position 3 (NOID_U) ir=6" + others +
             "20 bits, which leaves 14 bits for the devices without an IDCODE together"},
        {"the right length", lab("NOID_G"), "device ar5c10 ops=0x0\ndevice NOID_G ir=8 ops=0x0\ndevice ar5c10 ops=0x1" + blinky,
         2, ""},
    };
    PGMTEST_TEMP_DIR dir;
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.what);
        const SIM_WORLD& world = sim_install_world_text(c.hardware);
        std::ofstream(dir.file("board.cdf"), std::ios::trunc) << "PGMCDF 1\nmode JTAG\n" << c.devices;
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"engage", dir.file("board.cdf")});
        const unsigned configured = fpga_at(world, c.programmed_tap).configuration().configurations();
        if (c.line.empty())
        {
            EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
            EXPECT_EQ(configured, 1u);
            continue;
        }
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_TRUE(contains(run.errors, c.line)) << c.line << "\n" << run.errors;
        EXPECT_FALSE(contains(run.output + run.errors, "(209060)")) << "the engine never started";
        EXPECT_EQ(configured, 0u);
        for (std::size_t tap = 0; tap < world.cable(0).chain().size(); ++tap)
        {
            const SIM_TAP_DEVICE& device = world.cable(0).chain().device(tap);
            EXPECT_EQ(device.instruction(), (1u << device.description().ir_length) - 1) << "TAP " << tap;
        }
    }
    sim_install_world_text(lab("NOID_L"));
    std::ofstream(dir.file("board.cdf"), std::ios::trunc) << "PGMCDF 1\ndevice NOID_L ir=33 ops=0x0\n";
    const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"engage", dir.file("board.cdf")});
    EXPECT_TRUE(contains(run.errors, "line 2: bad IR length \"33\" (2 to 32)")) << run.errors;
}

// The engine compares only positions with operations: beside a device without an IDCODE, a
// neighbour with ops=0x0 that is another device than the cable's is not where the chains part.
TEST_F(PGMRUN_SLIPS_TEST, ThePositionLineNamesOnlyAPositionTheEngineCompares)
{
    const SIM_WORLD& world = sim_install_world_text(LAB + FPGA + "device generic name=NOID_P ir=8\n" + FPGA);
    PGMTEST_TEMP_DIR dir;
    std::ofstream(dir.file("board.cdf")) << "PGMCDF 1\nmode JTAG\ndevice zb2c240 ops=0x0\ndevice NOID_P ir=8 ops=0x0\n"
                                            "device zb2c240 ops=0x3 file=\""
                                         << example("flash_cpld.pof") << "\"\n";
    const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"engage", dir.file("board.cdf")});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(contains(run.errors, "Expected JTAG ID code 0x020A10DD for device 3")) << run.errors;
    EXPECT_TRUE(contains(run.errors, "pgmrun: position 3: the cable's chain has ar5c10, the chain description zb2c240"))
        << run.errors;
    EXPECT_EQ(occurrences(run.errors, "pgmrun: position"), 1u) << run.errors;
    EXPECT_EQ(fpga_at(world, 2).configuration().configurations(), 0u);
}

// A socket-adapter cable serves the device in its socket alone, in the socket mode: a JTAG
// description of that device runs as the socket serves it; the socket mode on a cable without a
// socket adapter is refused by the cable's kind; program-device on a socket cable says how to
// reach the socket's device.
TEST_F(PGMRUN_SLIPS_TEST, ASocketCableServesItsDeviceInItsSocketMode)
{
    PGMTEST_TEMP_DIR dir;
    std::ofstream(dir.file("kq2_jtag.cdf")) << "PGMCDF 1\nmode JTAG\ndevice kq2b64 ops=0x3 file=\""
                                            << example("product_term_kq2.pof") << "\"\n";
    const std::string in_socket_mode = "Using cable Socket-KQ2 [USB-2], JTAG (socket adapter) mode (the cable has no "
                                       "JTAG chain: it serves the device in its socket (kq2b64) in this mode).";
    for (const std::vector<std::string>& args : {
             std::vector<std::string>{"engage", example("kq2_socket.cdf"), "--cable", "socket-k", "--mode", "jtag"},
             std::vector<std::string>{"engage", dir.file("kq2_jtag.cdf"), "--cable", "socket-k"},
         })
    {
        SCOPED_TRACE(args[1]);
        const SIM_WORLD& world = sim_install_world_text(sim_default_hardware_text());
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun(args);
        EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
        EXPECT_TRUE(contains(run.output, in_socket_mode)) << run.output;
        const auto* adapter = dynamic_cast<SIM_SOCKET_ADAPTER*>(world.cable(2).parameter_target());
        ASSERT_NE(adapter, nullptr);
        EXPECT_NE(dynamic_cast<const SIM_KQ2_SOCKET_DEVICE&>(*adapter->device()).programmed_rows(), 0u);
    }

    const std::string no_socket = "pgmrun: cable USB-Zapline [USB-0] has no socket adapter feature (its features: "
                                  "JTAG, passive serial, active serial), which the JTAG (socket adapter) mode needs; "
                                  "the cables that have it: Socket-Config [USB-1], Socket-KQ2 [USB-2]\n";
    struct CASE
    {
        std::vector<std::string> args;
        std::string errors;   // whole
    };
    const CASE cases[] = {
        {{"engage", example("krn1_socket.cdf")}, no_socket},
        {{"engage", example("default_world.cdf"), "--mode", "jtag_socket"}, no_socket},
        // A file for a device that sits only in a socket: refused before any cable is looked at, with
        // the socket's road.
        {{"program-device", "1", example("krn1.pof"), "--cable", "socket-c"},
         "pgmrun: " + example("krn1.pof") + " is a programming file (POF), which program-device does not take: krn1c4 "
         "sits in the socket of cable Socket-Config [USB-1], on no JTAG chain: program it there with pgmrun engage "
         "DESCRIPTION --cable 'Socket-Config [USB-1]', DESCRIPTION a chain description of these lines:\n"
         "    PGMCDF 1\n    mode JTAG_SOCKET\n    device krn1c4 ops=0x3 file=\"" + example("krn1.pof") + "\"\n"},
        // The socket's own device on no chain, with a file for a device no socket takes.
        {{"program-device", "1", example("blinky.sof"), "--cable", "socket-c"},
         "pgmrun: the chain of Socket-Config [USB-1] has no device: it is a socket adapter, whose socket holds krn1c4 "
         "on no chain; program it with pgmrun engage and a chain description of mode JTAG_SOCKET (\"PGMCDF 1\", "
         "\"mode JTAG_SOCKET\", \"device krn1c4 ops=0x3 file=FILE\")\n"},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.args[1]);
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun(c.args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.errors, c.errors);
        EXPECT_EQ(run.output, "");
    }
}

// The likeliest slips, each answered by a line that names what is wrong and the road that works,
// before the engine starts (no 209060) but where the engine's own chain check comes first.
TEST_F(PGMRUN_SLIPS_TEST, TheLikeliestSlipsAreNamedWithTheRoadThatWorks)
{
    PGMTEST_TEMP_DIR dir;
    const std::string working_folder = std::filesystem::current_path().string();
    const auto description = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir.file(name)) << "PGMCDF 1\n" << text;
        return dir.file(name);
    };
    const std::string sof = example("blinky.sof");
    const std::string programming_file = " is a programming file (SOF), not a chain description: program a device from "
                                         "it with pgmrun program-device INDEX " + sof;
    const std::string not_on_port = "the device takes no part in a passive-serial chain";
    struct CASE
    {
        std::vector<std::string> args;
        std::vector<std::string> lines;   // on standard error
        bool engine_starts = false;       // program-device's engine call compares the chain itself
    };
    const CASE cases[] = {
        {{"engage", sof}, {sof + programming_file}},
        {{"cdf", sof}, {sof + programming_file}},
        {{"export", sof, "--svf", dir.file("x.svf")}, {sof + programming_file}},
        {{"engage", example("flash_cpld.pof")}, {" is a programming file (POF), not a chain description"}},
        {{"program-device", "2", sof},
         {"pgmrun: device 2 of USB-Zapline [USB-0] is zb2c240, and " + sof + " is a file for ar5c10"}, true},
        {{"program-device", "1", example("active_serial.pof")},
         {"pgmrun: " + example("active_serial.pof") + " is a programming file (POF), which program-device does not "
          "take: ksc1 is programmed in the active-serial mode, which no JTAG chain serves: program it with pgmrun "
          "engage and this chain description:\n    PGMCDF 1\n    mode AS\n    device ksc1 ops=0x3 file=\"" +
          example("active_serial.pof") + "\"\n"}},
        {{"engage", example("kq2_board.jbc")},
         {" is a byte-code program (JBC), not a chain description: play it on the cable's whole chain with pgmrun "
          "engage and a chain description whose one device line is device MULTIPLE, MASK the actions it plays (0x1 "
          "program, 0x2 verify, ...):\n    PGMCDF 1\n    mode JTAG\n    device MULTIPLE ops=MASK file=\"" +
          example("kq2_board.jbc") + "\"\n"}},
        {{"engage", description("beside.cdf", "device ar5c10 ops=0x1 file=\"" + sof + "\"\ndevice kq2b64 ops=0x3 "
                                              "file=\"" + example("kq2_board.jbc") + "\"\n")},
         {"pgmrun: position 2 (kq2b64): a byte-code file plays on the cable's whole chain, from a chain description "
          "whose one device line is device MULTIPLE ops=MASK file=FILE, and shares the description with no other line"}},
        {{"program-device", "6", example("kq2_board.jbc")},
         {" is a byte-code program (JBC), which program-device does not take: play it on the cable's whole chain "
          "with pgmrun engage and a chain description whose one device line is device MULTIPLE"}},
        {{"engage", example("default_world.cdf"), "--mode", "ps"},
         {"pgmrun: position 2 (zb2c240): " + not_on_port + ", even with ops=0x0: a passive-serial chain description "
          "names only the devices on the cable's passive-serial port",
          "pgmrun: position 5 (kq1b64): " + not_on_port + ": ", "pgmrun: position 8 (KRN2): " + not_on_port}},
        {{"engage", description("fuse.cdf", "device ar5c10 ops=0x0\ndevice zb2c240 ops=0x0\n"
                                            "device ts1s40 ops=0x0 fuse0=\"no_such_key.akf\" fuse_ops=0x1\n")},
         {"fuse0=\"no_such_key.akf\" cannot be read: No such file or directory (fuseN= paths are taken from the "
          "working folder " + working_folder + ", not from the chain description's)"}},
        {{"engage", description("ccert.cdf", "device ar5c10 ops=0x0\ndevice zb2c240 ops=0x0\n"
                                             "device ts1s40 ops=0x0 ccert_file=\"no_such.ccert\" fuse_ops=0x8\n")},
         {"(ccert_file= paths are taken from the working folder " + working_folder}},
        {{"engage", description("child.cdf", "device ar5c10 ops=0x0\ndevice zb2c240 ops=0x3 child0=0x3 file=\"" +
                                                 example("flash_cpld.pof") + "\"\n")},
         {"child0=0x3: " + example("flash_cpld.pof") + " holds no flash block; the configuration flash (child 0) and "
          "user flash (child 1) of zb2c240 take child operations from pgmrun program-device INDEX FILE --child-ops "
          "MASK, not from childN="}},
        {{"engage", description("examine.cdf", "mode JTAG_SOCKET\ndevice kq2b64 ops=0x8 file=\"" +
                                                   example("product_term_kq2.pof") + "\"\n"),
          "--cable", "socket-k"},
         {"pgmrun: position 1 (kq2b64): operation 0x8 (examine) does not suit the JTAG (socket adapter) mode; the "
          "device takes 0x1 (program), 0x2 (verify), 0x4 (blank-check), 0x10 (secure)"}},
        {{"export", example("blinky.cdf"), "--svf", dir.file("x.svf"), "--jam", dir.file("missing/x.jam")},
         {"pgmrun: --jam " + dir.file("missing/x.jam") + " cannot be written: its folder " + dir.file("missing") +
          " does not exist; nothing is written"}},
        {{"export", example("default_world_as.cdf"), "--svf", dir.file("x.svf")},
         {"default_world_as.cdf is a chain description of mode AS; SVF and JAM files drive a JTAG chain"}},
        {{"--cable", "4"},
         {"pgmrun: no cable named \"4\": a cable is given by its name (a unique start of it will do), not by the "
          "number pgmrun cables shows before it; cable 4 is --cable 'USB-QSPI [USB-3]'\n"}},
        {{"engage", description("typo.cdf", "device ar5c10 ops=0x0\ndevice zb2c24O ops=0x3 file=\"" +
                                                example("flash_cpld.pof") + "\"\n")},
         {"unknown device \"zb2c24O\"; did you mean \"zb2c240\"?"}},
        {{"cdf", description("idle.cdf", "device ar5c10 ops=0x0\ndevice zb2c240 ops=0x0\n")},
         {"idle.cdf asks for no operation: every device's ops= (and its childN=, pr_ops= and fuse_ops=) is 0x0"}},
        {{"program-device", "1", example("default_world.cdf")},
         {"default_world.cdf is a chain description, which program-device does not take (it programs one device "
          "from a programming file): run it with pgmrun engage " + example("default_world.cdf") + "\n"}},
        // A file whose flash sits behind a loader: where its FPGA is, the cable of the quad-SPI flashes too.
        {{"engage", example("qspi_flash.pof")},
         {"at the ar5c10 whose board has that flash behind it (ar5c10 is device 1, 10, 11 and 12 of USB-Zapline "
          "[USB-0] and device 1 of USB-QSPI [USB-3]; the run configures it with the file's loader design first)"}},
        {{"program-device", "1", example("qspi_flash.pof")},
         {"pgmrun: could not program device 1 of USB-Zapline [USB-0]: " + example("qspi_flash.pof") + "\n",
          "pgmrun: no flash loader IP runs in device 1 of USB-Zapline [USB-0] after the run loaded " +
              example("qspi_flash.pof") + "'s loader design into it: the board has no flash of the file behind "
              "it. Run pgmrun program-device INDEX " + example("qspi_flash.pof") + " --cable CABLE at the ar5c10 "
              "whose board has it (ar5c10 is device 1, 10, 11 and 12 of USB-Zapline [USB-0] and device 1 of "
              "USB-QSPI [USB-3])\n"},
         true},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun(c.args);
        EXPECT_EQ(run.exit_code, 1) << run.output << run.errors;
        for (const std::string& line : c.lines)
            EXPECT_TRUE(contains(run.errors, line)) << line << "\n" << run.errors;
        EXPECT_EQ(contains(run.output + run.errors, "(209060)"), c.engine_starts) << run.output << run.errors;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.svf"))) << "no output is written before every one is checked";
}

// A serial flash image's report shows its cascade, as the run takes it.
TEST_F(PGMRUN_SLIPS_TEST, TheReportOfACascadedImageShowsItsCascade)
{
    const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"--report", example("serial_flash_cascade.pof")});
    EXPECT_EQ(run.exit_code, 0) << run.errors;
    EXPECT_TRUE(contains(run.output, "\nSerial flashes cascaded: 2\n")) << run.output;
}
