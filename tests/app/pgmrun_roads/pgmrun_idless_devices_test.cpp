// program-device on chains with a device that has no IDCODE, in-process: the run measures the chain
// and takes the length it leaves that device, so the device named by INDEX is configured whatever
// the ID-less device's IR length; a chain that does not tell the length is refused before anything
// runs, with the engage road that takes ir=; and an IDCODE check that fails never says a device and
// a file for the same device differ.
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "support/text_search.h"

#include <fstream>

// Named, not anonymous: the folder's sources are built as one unit.
namespace pgmrun_idless_devices
{
constexpr const char* CABLE = "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n";
constexpr const char* AR5C10 = "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n";
constexpr const char* DAP = "device dummy name=DAP idcode=0x4BA00477 ir=4 idcode_instruction=0xE\n";
constexpr const char* TS1S40 = "device sdm name=ts1s40 idcode=0x0341A0DD ir=10\n";

std::string idless(unsigned ir_length)
{
    return "device generic name=NOID ir=" + std::to_string(ir_length) + "\n";
}

// Whether the model at the chain's place (every TAP counted, from 0) holds a configuration.
bool configured(std::size_t place)
{
    SIM_TAP_DEVICE& device = sim_world().cable(0).chain().device(place);
    if (auto* sdm = dynamic_cast<SIM_SDM_DEVICE*>(&device))
        return sdm->state().conf_done();
    if (auto* fpga = dynamic_cast<SIM_SRAM_FPGA*>(&device))
        return fpga->configuration().conf_done();
    return false;
}

std::size_t place_count() { return sim_world().cable(0).chain().size(); }

class PGMRUN_IDLESS_DEVICES_TEST : public PGMTEST_ROAD_TEST<>
{
protected:
    PGMTEST_PGMRUN_RESULT program_device(const std::string& board, unsigned index, const std::string& file)
    {
        sim_install_world_text(CABLE + board);
        return pgmtest_pgmrun({"program-device", std::to_string(index), example(file)});
    }
};

// The README's board (and its neighbours): the ID-less device before the target or after it, and
// IR lengths from the shortest to the longest a TAP has. Only the target is configured afterwards.
TEST_F(PGMRUN_IDLESS_DEVICES_TEST, ProgramDevicePastAnIdlessDeviceConfiguresTheTargetWhateverItsLength)
{
    struct CASE
    {
        std::string board;
        unsigned index;           // as pgmrun cables numbers it
        const char* file;
        std::size_t target_place; // in the model's chain, hidden TAPs counted
        unsigned idless_number;
        unsigned idless_bits;
    };
    std::vector<CASE> cases;
    for (const unsigned bits : {2u, 8u, 10u, 32u})
        cases.push_back({std::string(AR5C10) + idless(bits) + DAP + TS1S40, 3, "sdm_design.sof", 3, 2, bits});
    cases.push_back({std::string(AR5C10) + idless(8) + AR5C10, 3, "blinky.sof", 2, 2, 8});
    cases.push_back({std::string(AR5C10) + idless(5), 1, "blinky.sof", 0, 2, 5});
    for (const CASE& c : cases)
    {
        const PGMTEST_PGMRUN_RESULT run = program_device(c.board, c.index, c.file);
        const std::string row = c.board + "INDEX " + std::to_string(c.index) + "\n" + run.output + run.errors;
        EXPECT_EQ(run.exit_code, 0) << row;
        EXPECT_TRUE(contains(run.output, "pgmrun: device " + std::to_string(c.idless_number) +
                                             " of USB-Zapline [USB-0] has no IDCODE; the chain's instruction registers "
                                             "leave it " + std::to_string(c.idless_bits)))
            << row;
        EXPECT_FALSE(contains(run.errors, "Error (")) << row;
        for (std::size_t place = 0; place < place_count(); ++place)
            EXPECT_EQ(configured(place), place == c.target_place) << "place " << place << "\n" << row;
    }
}

// Chains whose measure does not give each ID-less device its length: refused before the run (no
// engine start, no device touched), naming the devices and the road that takes ir=; that road then
// configures the target.
TEST_F(PGMRUN_IDLESS_DEVICES_TEST, AChainThatDoesNotTellTheLengthIsRefusedBeforeTheRunNamingTheEngageRoad)
{
    struct CASE
    {
        std::string board;
        const char* named;
        const char* why;
        const char* description;   // engage's lines for the ID-less and unknown devices
    };
    const CASE cases[] = {
        {idless(8) + idless(4) + TS1S40, "devices 1 and 2 of USB-Zapline [USB-0] have no IDCODE",
         "leaves 12 bits for the devices without an IDCODE together", "device BOARD_CPLD ir=8 ops=0x0\ndevice CPLD2 ir=4 ops=0x0\n"},
        {idless(8) + "device generic name=ODD idcode=0x12345679 ir=10 known=0\n" + TS1S40,
         "device 1 of USB-Zapline [USB-0] has no IDCODE",
         "the length of device 2 (an unknown device (IDCODE 0x12345679)) is known to nobody either",
         "device BOARD_CPLD ir=8 ops=0x0\ndevice ODD ir=10 ops=0x0\n"},
    };
    for (const CASE& c : cases)
    {
        const PGMTEST_PGMRUN_RESULT run = program_device(c.board, 3, "sdm_design.sof");
        const std::string row = c.board + run.output + run.errors;
        EXPECT_EQ(run.exit_code, 1) << row;
        EXPECT_TRUE(contains(run.errors, c.named)) << row;
        EXPECT_TRUE(contains(run.errors, c.why)) << row;
        EXPECT_TRUE(contains(run.errors, "Nothing was run: pgmrun engage runs past")) << row;
        EXPECT_TRUE(contains(run.errors, "ir=")) << row;
        EXPECT_FALSE(contains(run.output, "(209060)")) << "the engine never started\n" << row;
        EXPECT_FALSE(configured(2)) << row;
        PGMTEST_TEMP_DIR dir;
        std::ofstream(dir.file("board.cdf")) << "PGMCDF 1\nmode JTAG\n" << c.description
                                             << "device ts1s40 ops=0x1 file=\"" << example("sdm_design.sof") << "\"\n";
        const PGMTEST_PGMRUN_RESULT engaged = pgmtest_pgmrun({"engage", dir.file("board.cdf")});
        EXPECT_EQ(engaged.exit_code, 0) << engaged.output << engaged.errors;
        EXPECT_TRUE(configured(2)) << engaged.output << engaged.errors;
    }
}

// A run that finds another IDCODE at INDEX than its file's (209015) says what is there and what the
// file is for only when they differ: a device whose IDCODE instruction the device index does not
// know is the file's device, and the line says so.
TEST_F(PGMRUN_IDLESS_DEVICES_TEST, AnIdcodeMismatchNamesBothOnlyWhenTheyDiffer)
{
    struct CASE
    {
        std::string board;
        unsigned index;
        const char* said;
        const char* not_said;
    };
    const CASE cases[] = {
        {"device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10 idcode_instruction=0x3F0\n", 1,
         "is ar5c10, the device " , "is a file for"},
        {std::string(AR5C10) + idless(8) + DAP + TS1S40, 2,
         "device 2 of USB-Zapline [USB-0] is a device without an IDCODE, and ", ", the device "},
    };
    for (const CASE& c : cases)
    {
        const PGMTEST_PGMRUN_RESULT run = program_device(c.board, c.index, "blinky.sof");
        const std::string row = c.board + run.output + run.errors;
        EXPECT_EQ(run.exit_code, 1) << row;
        EXPECT_TRUE(contains(run.errors, "Error (209015)")) << row;
        EXPECT_TRUE(contains(run.errors, c.said)) << row;
        EXPECT_FALSE(contains(run.errors, c.not_said)) << row;
        for (std::size_t place = 0; place < place_count(); ++place)
            EXPECT_FALSE(configured(place)) << "place " << place << "\n" << row;
    }
}
} // namespace pgmrun_idless_devices
