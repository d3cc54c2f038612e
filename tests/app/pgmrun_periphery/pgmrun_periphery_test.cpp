// pgmrun program-device on the simulated default world, and pgmrun locate against a responder on
// the loopback address.
#include "platform/sim/models/sim_fpga.h"
#include "support/ncz_responder.h"
#include "support/process_run.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using RESULT = PGMTEST_PROCESS_RESULT;

RESULT run_pgmrun(const std::vector<std::string>& args)
{
    return pgmtest_run_on_world(PGMRUN_PATH, "", args);
}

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

    const RESULT done = run_pgmrun({"program-device", "0", dir.file("design.sof"), "--cable", "USB-Zapline"});
    EXPECT_EQ(done.exit_code, 0) << done.output;
    EXPECT_TRUE(contains(done.output, "Configuration succeeded -- 1 device(s) configured")) << done.output;
    EXPECT_TRUE(contains(done.output, "Programmed device 0")) << done.output;

    // The default world's chain has three devices.
    const RESULT past_end = run_pgmrun({"program-device", "3", dir.file("design.sof")});
    EXPECT_EQ(past_end.exit_code, 1) << past_end.output;
    EXPECT_TRUE(contains(past_end.output, "(209029)")) << past_end.output;

    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"program-device", "x", "design.sof"}, {"program-device", "0"}, {"program-device", "0", "a", "b"}})
        EXPECT_EQ(run_pgmrun(bad).exit_code, 2) << bad.back();
}

TEST(PgmrunLocate, ListsTheCablesThatAnswer)
{
    PGMTEST_LOOPBACK_RESPONDER responder(
        {"DORVEX\nPRODUCT=EthernetZapline\nHOSTNAME=lab1\nIPADDRESS=192.0.2.10\nPORT=1309\n"}, 2);
    const RESULT found = run_pgmrun({"locate", "127.0.0.1", std::to_string(responder.port()), "--tries", "2"});
    EXPECT_EQ(found.exit_code, 0) << found.output;
    EXPECT_TRUE(contains(found.output, "EthernetZapline  host \"lab1\"  192.0.2.10 port 1309")) << found.output;

    // No default address, and only an IPv4 address will do.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"locate"}, {"locate", "1309"}, {"locate", "localhost", "1309"}, {"locate", "127.0.0.1", "70000"},
             {"locate", "127.0.0.1", "1309", "--tries", "0"}})
        EXPECT_EQ(run_pgmrun(bad).exit_code, 2) << bad.back();
}
