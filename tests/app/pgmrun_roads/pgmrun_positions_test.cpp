// One number for one device, in-process on the default world: program-device's INDEX is the number
// pgmrun cables lists (from 1), and a chain description's PGM_DUMMY_PART line is counted as the
// engine counts it (not at all) by cdf, engage and export alike.
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "platform/sim/models/sim_fpga.h"
#include "support/proglib_files.h"
#include "support/report_signature_builder.h"

#include <fstream>
#include <map>

// Named, not anonymous: the folder's sources are built as one unit.
namespace pgmrun_positions
{
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class PGMRUN_POSITIONS_TEST : public PGMTEST_DEFAULT_WORLD_TEST
{
protected:
    // The default world's three loader FPGAs, as pgmrun cables lists them.
    static SIM_FPGA_CONFIGURATION& ar5c10_listed_as(unsigned number)
    {
        return dynamic_cast<SIM_SRAM_FPGA&>(sim_world().cable(0).chain().device(number - 1)).configuration();
    }

    // The default world's chain with a PGM_DUMMY_PART line after zb2c240; `lines` gives a device
    // what follows its name (ops=0x0 otherwise).
    std::string dummy_description(const std::map<std::string, std::string>& lines)
    {
        std::string text = "PGMCDF 1\nmode JTAG\n";
        for (const std::string& part : sim_default_world_parts())
        {
            const auto line = lines.find(part);
            text += "device " + part + " " + (line == lines.end() ? "ops=0x0" : line->second) + "\n";
            if (part == "zb2c240")
                text += "device PGM_DUMMY_PART ops=0x0\n";
        }
        const std::string path = m_dir.file("dummy" + std::to_string(++m_descriptions) + ".cdf");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }

    PGMTEST_TEMP_DIR m_dir;
    unsigned m_descriptions = 0;
};

TEST_F(PGMRUN_POSITIONS_TEST, ProgramDeviceConfiguresTheDeviceCablesListsAtIndex)
{
    const PGMTEST_PGMRUN_RESULT listed = pgmtest_pgmrun({"cables"});
    ASSERT_TRUE(contains(listed.output, "\n  10     ar5c10            0x020B10DD  10\n")) << listed.output;

    const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"program-device", "10", example("blinky.sof")});
    EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
    EXPECT_TRUE(contains(run.output, "Info (209016): Configuring device index 10\n")) << run.output;
    EXPECT_TRUE(contains(run.output, "Device 10 of USB-Zapline [USB-0], from ")) << run.output;
    EXPECT_FALSE(contains(run.output, "INDEX")) << "one number for the device\n" << run.output;
    EXPECT_EQ(ar5c10_listed_as(10).configurations(), 1u);
    EXPECT_TRUE(ar5c10_listed_as(10).conf_done());
    EXPECT_EQ(ar5c10_listed_as(11).configurations(), 0u);
    EXPECT_EQ(ar5c10_listed_as(12).configurations(), 0u);
}

TEST_F(PGMRUN_POSITIONS_TEST, ProgramDeviceZeroIsRefusedBeforeAnythingIsTouched)
{
    const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"program-device", "0", example("blinky.sof")});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(contains(run.errors, "pgmrun: there is no INDEX 0: positions count from 1, as pgmrun cables lists them\n"))
        << run.errors;
    EXPECT_FALSE(contains(run.output, "(209060)")) << run.output;
    for (unsigned number : {10u, 11u, 12u})
        EXPECT_EQ(ar5c10_listed_as(number).configurations(), 0u) << number;
}

// Each command's line names a device after the dummy line by the engine's number: kq1b64 is the
// fifth device, ts1s40 the third.
TEST_F(PGMRUN_POSITIONS_TEST, ADummyLineIsCountedAsTheEngineCountsIt)
{
    const std::string program_kq1 = dummy_description({{"kq1b64", "ops=0x3 file=\"" + example("product_term.pof") + "\""}});
    const PGMTEST_PGMRUN_RESULT listing = pgmtest_pgmrun({"cdf", program_kq1});
    EXPECT_EQ(listing.exit_code, 0) << listing.errors;
    EXPECT_TRUE(contains(listing.output, ": mode JTAG, 12 device(s) and 1 PGM_DUMMY_PART line(s)\n")) << listing.output;
    EXPECT_TRUE(contains(listing.output, "\n    -  PGM_DUMMY_PART   ops=0x0  (a TAP the JTAG server hides: not counted, "
                                         "as the engine numbers the devices without it)\n    3  ts1s40 "))
        << listing.output;
    EXPECT_TRUE(contains(listing.output, "\n    5  kq1b64           ops=0x3 (program, verify)")) << listing.output;

    const PGMTEST_PGMRUN_RESULT programmed = pgmtest_pgmrun({"engage", program_kq1});
    EXPECT_EQ(programmed.exit_code, 0) << programmed.output << programmed.errors;
    EXPECT_TRUE(contains(programmed.output, "Info (209024): Programming device 5\n")) << programmed.output;

    const PGMTEST_PGMRUN_RESULT exported = pgmtest_pgmrun({"export", program_kq1, "--svf", m_dir.file("run.svf")});
    EXPECT_TRUE(contains(exported.errors, "pgmrun: position 5 (kq1b64): ops 0x1 (program), 0x2 (verify) cannot be "
                                          "written to SVF or JAM\n"))
        << exported.errors;

    const PGMTEST_PGMRUN_RESULT mixed =
        pgmtest_pgmrun({"engage", dummy_description({{"kq1b64", "ops=0xB file=\"" + example("product_term.pof") + "\""}})});
    EXPECT_TRUE(contains(mixed.errors, "pgmrun: position 5 (kq1b64): operation 0x8 (examine) runs alone")) << mixed.errors;

    ASSERT_TRUE(pgmtest_write_bytes(m_dir.file("owner.akf"), report_key_file_bytes(report_sample_keychain())));
    const std::string examine_keys =
        dummy_description({{"ts1s40", "ops=0x0 fuse_ops=0x8 fuse0=\"" + m_dir.file("owner.akf") + "\""}});
    const PGMTEST_PGMRUN_RESULT saved = pgmtest_pgmrun({"engage", examine_keys, "--save", m_dir.path()});
    EXPECT_TRUE(contains(saved.errors, "the examine of device 3 (ts1s40)'s key file owner.akf")) << saved.errors;
}
} // namespace pgmrun_positions
