// pgmrun program-device on the simulated default world, and pgmrun locate against a responder on
// the loopback address.
#include "platform/sim/models/sim_fpga.h"
#include "support/ncz_responder.h"
#include "support/process_run.h"
#include "support/proglib_files.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace
{
using RESULT = PGMTEST_PROCESS_RESULT;

// Serves the tests that need only the exit code and the output. A test that brings its own
// hardware file, or that reads standard error through the errors field, calls pgmtest_run_on_world
// directly.
RESULT run_pgmrun(const std::vector<std::string>& args)
{
    return pgmtest_run_on_world(PGMRUN_PATH, "", args);
}

// Returns the result instead of asserting, so that the ASSERT_TRUE at the call stops the test
// itself and not just this helper.
bool write_text(const std::string& path, const std::string& text)
{
    return pgmtest_write_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// The match is exact in case and spacing, and an empty part is found in every text.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}
} // namespace

TEST(PgmrunProgramDevice, ProgramsTheDefaultWorldsFpgaFromItsFile)
{
    PGMTEST_TEMP_DIR dir;
    PGMTEST_PROGRAMMING_FILE design;
    design.device = "ar5c10";
    design.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 4));
    ASSERT_TRUE(design.write(dir.file("design.sof")));

    // The cable is given without its port, while the expected message has the full name
    // "USB-Zapline [USB-0]", so the shorter form must be enough to select it.
    const RESULT done = run_pgmrun({"program-device", "1", dir.file("design.sof"), "--cable", "USB-Zapline"});
    EXPECT_EQ(done.exit_code, 0) << done.output;
    EXPECT_TRUE(contains(done.output, "Configuration succeeded -- 1 device(s) configured")) << done.output;
    EXPECT_TRUE(contains(done.output, "Device 1 of USB-Zapline [USB-0], from " + dir.file("design.sof") + " (100%): configured\n"))
        << done.output;

    // An index past the chain is refused with the chain's length before anything runs; a failure
    // says so on standard error.
    const std::size_t devices = sim_default_world_parts().size();
    // The index is one more than the number of parts in the default world, so the case stays just
    // past the end if that world grows: with three parts it would ask for device 4 and expect
    // "INDEX 1 to 3". The final true goes with the tests that read errors apart from output.
    const RESULT past_end =
        pgmtest_run_on_world(PGMRUN_PATH, "", {"program-device", std::to_string(devices + 1), dir.file("design.sof")}, true);
    EXPECT_EQ(past_end.exit_code, 1) << past_end.errors;
    EXPECT_TRUE(contains(past_end.errors, "the chain of USB-Zapline [USB-0] has " + std::to_string(devices) +
                                              " devices (INDEX 1 to " + std::to_string(devices) +
                                              "), so there is no device " + std::to_string(devices + 1)))
        << past_end.errors;
    EXPECT_FALSE(contains(past_end.output, "(209060)")) << past_end.output;
    // The index is valid here and none.sof is never written, so the failure has to come from the
    // file and the message has to name its path.
    const RESULT failed = pgmtest_run_on_world(PGMRUN_PATH, "", {"program-device", "1", dir.file("none.sof")}, true);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_TRUE(contains(failed.errors, "pgmrun: could not program device 1 of USB-Zapline [USB-0]: " +
                                            dir.file("none.sof")))
        << failed.errors;
    EXPECT_FALSE(contains(failed.output, "program device")) << failed.output;

    // Wrong usage ends with exit code 2, distinct from the 1 of a run that failed. The rows are an
    // index that is not a number, a missing file and one argument too many; the last argument of a
    // row labels its failure.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"program-device", "x", "design.sof"}, {"program-device", "1"}, {"program-device", "1", "a", "b"}})
        EXPECT_EQ(run_pgmrun(bad).exit_code, 2) << bad.back();
}

TEST(PgmrunLocate, ListsTheCablesThatAnswer)
{
    PGMTEST_LOOPBACK_RESPONDER responder(
        {"DORVEX\nPRODUCT=EthernetZapline\nHOSTNAME=lab1\nIPADDRESS=192.0.2.10\nPORT=1309\n"}, 2);
    const RESULT found = run_pgmrun({"locate", "127.0.0.1", std::to_string(responder.port()), "--tries", "2"});
    EXPECT_EQ(found.exit_code, 0) << found.output;
    EXPECT_TRUE(contains(found.output, "EthernetZapline  host \"lab1\"  192.0.2.10 port 1309")) << found.output;

    // An answer that comes during the last quiet second is still taken.
    PGMTEST_LOOPBACK_RESPONDER late({"DORVEX\nPRODUCT=EthernetZapline\nHOSTNAME=lab2\n"}, 2, std::chrono::milliseconds(300));
    // With one try the wait is a single second, and the responder's delay of 300 ms falls inside
    // it.
    const RESULT last_second = run_pgmrun({"locate", "127.0.0.1", std::to_string(late.port()), "--tries", "1"});
    EXPECT_EQ(last_second.exit_code, 0) << last_second.output;
    // This answer has no IPADDRESS or PORT line, so the check ends at the host name.
    EXPECT_TRUE(contains(last_second.output, "EthernetZapline  host \"lab2\"")) << last_second.output;

    // Nobody answers: one quiet second, then the word on standard error.
    PGMTEST_LOOPBACK_RESPONDER silent({}, 1);
    const RESULT none =
        pgmtest_run_on_world(PGMRUN_PATH, "", {"locate", "127.0.0.1", std::to_string(silent.port()), "--tries", "1"}, true);
    EXPECT_EQ(none.exit_code, 1);
    // Standard output must stay completely empty when nothing is found, and the message is
    // compared whole, including its line end.
    EXPECT_EQ(none.output, "");
    EXPECT_EQ(none.errors, "pgmrun: no network cable answered at 127.0.0.1 port " + std::to_string(silent.port()) + "\n");

    // No default address, and only an IPv4 address will do.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"locate"}, {"locate", "1309"}, {"locate", "localhost", "1309"}, {"locate", "127.0.0.1", "70000"},
             {"locate", "127.0.0.1", "1309", "--tries", "0"}})
        EXPECT_EQ(run_pgmrun(bad).exit_code, 2) << bad.back();
}

TEST(PgmrunEngageSocket, AdapterCableOfTheHardwareFileIsCheckedBeforeTheRun)
{
    // A serial configuration device in the socket of an adapter cable, programmed in mode 1.
    PGMTEST_TEMP_DIR dir;
    PGMTEST_PROGRAMMING_FILE image;
    image.kind = PGMIO_CONTAINER_POF;
    image.device = "ksc16";
    image.config = pgmtest_pattern_bytes(4096, 5);
    ASSERT_TRUE(image.write(dir.file("image.pof")));
    ASSERT_TRUE(write_text(dir.file("board.cdf"), "PGMCDF 1\nmode JTAG_SOCKET\ndevice ksc16 ops=0x1 file=\"image.pof\"\n"));
    // Only the socket word differs between the passes. The same image and description must succeed
    // with "device" and fail with exit code 1 with "empty", which ties the result to the socket
    // state.
    for (const auto& [socket, exit_code, expected] : std::vector<std::tuple<std::string, int, std::string>>{
             {"device", 0, "(209011)"}, {"empty", 1, "Socket must contain device"}})
    {
        // The hardware file is overwritten on each pass, while image.pof and board.cdf are written
        // once and shared.
        ASSERT_TRUE(write_text(dir.file("hardware.txt"), "cable \"Socket [USB-1]\" features=0xD\nadapter id=0x31 socket=" +
                                                                    socket + "\nactive_serial flash=KRNS16\n"));
        const RESULT run = pgmtest_run_on_world(PGMRUN_PATH, dir.file("hardware.txt"), {"engage", dir.file("board.cdf")});
        EXPECT_EQ(run.exit_code, exit_code) << run.output;
        EXPECT_TRUE(contains(run.output, expected)) << run.output;
    }
}

TEST(PgmrunEngageSocket, DevicesWithoutAJtagPortInTheSocketAreProgrammedAndVerified)
{
    // One row is one device family: the name used in the image and the description, the adapter it
    // sits in, the simulated part and the identification line expected back.
    struct CASE
    {
        const char* device;
        // Written to the hardware file in decimal by std::to_string, so 0x31 appears there as 49
        // and 0x21 as 33.
        unsigned long adapter;
        // Copied unchanged after "socket_device ", so it holds the kind of part followed by its
        // options; the name option repeats the device field in both rows.
        const char* socket_device;
        // The spaces count, because the text is matched exactly. The name is padded to nine
        // characters before the bracket: KRN1C4B takes two spaces and KQ2B64 three.
        const char* silicon_id;
    };
    const CASE cases[] = {
        {"krn1c4", 0x31, "krn1 name=krn1c4 candidate=1", "Device 1 silicon ID is KRN1C4B  (3)"},
        {"kq2b64", 0x21, "kq2 name=kq2b64", "Device 1 silicon ID is KQ2B64   (2)"},
    };
    for (const CASE& c : cases)
    {
        // Adds the device name to failures in this pass, since both rows run the same lines. A
        // failed ASSERT_TRUE still ends the whole test, so a later row would not run.
        SCOPED_TRACE(c.device);
        // Created inside the loop, so each device gets its own directory and no files carry over
        // from the previous row.
        PGMTEST_TEMP_DIR dir;
        PGMTEST_PROGRAMMING_FILE image;
        image.kind = PGMIO_CONTAINER_POF;
        image.device = c.device;
        image.config = pgmtest_pattern_bytes(1000, 6);
        ASSERT_TRUE(image.write(dir.file("image.pof")));
        // The operations value is 0x3 here, against 0x1 in the test above, and this run is
        // expected to report verification as well.
        ASSERT_TRUE(write_text(dir.file("board.cdf"), std::string("PGMCDF 1\nmode JTAG_SOCKET\ndevice ") + c.device +
                                                          " ops=0x3 file=\"image.pof\"\n"));
        ASSERT_TRUE(write_text(dir.file("hardware.txt"), "cable \"Socket [USB-1]\" features=0x5\nadapter id=" +
                                                             std::to_string(c.adapter) + "\nsocket_device " +
                                                             c.socket_device + "\n"));
        const RESULT run = pgmtest_run_on_world(PGMRUN_PATH, dir.file("hardware.txt"), {"engage", dir.file("board.cdf")});
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_TRUE(contains(run.output, c.silicon_id)) << run.output;
        EXPECT_TRUE(contains(run.output, "Performing verification on device 1")) << run.output;
    }
}
