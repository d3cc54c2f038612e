// Work no stage of a device's road does, through pgmrun engage: region and fuse work without their
// files, a region on a device without one, a trace over a programming file are refused before the
// run, naming the position, the device and what was asked, the model untouched. What each bit does
// on each road is held to the operation oracle in pgmrun_effect_oracle_test.cpp.
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "pgm/pgme/pgme_family_operations.h"
#include "platform/devdb/devdb_devices.h"
#include "platform/devdb/devdb_families.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "platform/sim/sim_state.h"
#include "support/proglib_files.h"
#include "support/text_search.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

// Named, not anonymous: the folder's sources are built as one unit.
namespace pgmrun_road
{
// A device on the simulated boards and the key of its line that a row sets a bit of: ops= of a
// device of each family, childN= of each flash loader's flash block, pr_ops= of a region. `file`
// goes with every bit, `read_file` with a blank-check and an examine (the SDM device's flash
// image); `program` is the line's tail that leaves the device programmed.
struct ROAD
{
    const char* device;
    const char* mode;
    const char* cable;         // "" for the default world's JTAG chain
    std::size_t position;      // in that chain, from 0
    const char* key;           // "ops", "child0" or "pr_ops"
    const char* file;
    const char* read_file;
    const char* program;
    const char* extra = "";    // further keys of every line
    bool traces = false;       // an SDM device, whose 0x1000 writes its file= (a trace file)
    const char* setup = "";    // a line run first on each fresh board (a loader FPGA's design)
};
const ROAD ROADS[] = {
    {"ar5c10", "JTAG", "", 0, "ops", "blinky.sof", "blinky.sof", "ops=0x1 file=\"blinky.sof\""},
    {"zb2c240", "JTAG", "", 1, "ops", "flash_cpld.pof", "flash_cpld.pof", "ops=0x1 file=\"flash_cpld.pof\""},
    {"ts1s40", "JTAG", "", 2, "ops", "sdm_design.sof", "sdm_flash.pof", "ops=0x0 child0=0x1 file=\"sdm_flash.pof\"", "",
     true},
    {"zb10m08", "JTAG", "", 3, "ops", "flash_fpga.pof", "flash_fpga.pof", "ops=0x1 file=\"flash_fpga.pof\""},
    {"kq1b64", "JTAG", "", 4, "ops", "product_term.pof", "product_term.pof", "ops=0x1 file=\"product_term.pof\""},
    {"kq2b64", "JTAG", "", 5, "ops", "product_term_kq2.pof", "product_term_kq2.pof",
     "ops=0x1 file=\"product_term_kq2.pof\""},
    {"kce1", "JTAG", "", 6, "ops", "enhanced_config.pof", "enhanced_config.pof", "ops=0x1 file=\"enhanced_config.pof\""},
    {"KRN2", "JTAG", "", 7, "ops", "serial_config.pof", "serial_config.pof", "ops=0x1 file=\"serial_config.pof\""},
    {"ls3e20", "JTAG", "", 8, "ops", "security_key.ekp", "security_key.ekp", "ops=0x1 file=\"security_key.ekp\"",
     " volatile_key=1"},
    {"krn1c4", "JTAG_SOCKET", "socket-c", 0, "ops", "krn1.pof", "krn1.pof", "ops=0x1 file=\"krn1.pof\""},
    {"kq2b64", "JTAG_SOCKET", "socket-k", 0, "ops", "product_term_kq2.pof", "product_term_kq2.pof",
     "ops=0x1 file=\"product_term_kq2.pof\""},
    {"ksc1", "AS", "usb-zap", 0, "ops", "active_serial.pof", "active_serial.pof", "ops=0x1 file=\"active_serial.pof\""},
    // The flash loaders: serial, CFI and NAND flash behind running FPGAs, the quad-SPI loader, the
    // SDM device's own flash.
    {"ar5c10", "JTAG", "", 9, "child0", "serial_flash.pof", "serial_flash.pof",
     "ops=0x0 child0=0x1 file=\"serial_flash.pof\"", "", false, "ops=0x1 child0=0x0 file=\"serial_flash.pof\""},
    {"ar5c10", "JTAG", "", 10, "child0", "cfi_flash.pof", "cfi_flash.pof", "ops=0x0 child0=0x1 file=\"cfi_flash.pof\"", "",
     false, "ops=0x1 child0=0x0 file=\"cfi_flash.pof\""},
    {"ar5c10", "JTAG", "", 11, "child0", "nand_flash.pof", "nand_flash.pof", "ops=0x0 child0=0x1 file=\"nand_flash.pof\"",
     "", false, "ops=0x1 child0=0x0 file=\"nand_flash.pof\""},
    {"ar5c10", "JTAG", "usb-qspi", 0, "child0", "qspi_flash.pof", "qspi_flash.pof",
     "ops=0x0 child0=0x1 file=\"qspi_flash.pof\"", " loader=qpfl", false, "ops=0x1 child0=0x0 file=\"qspi_flash.pof\""},
    {"ts1s40", "JTAG", "", 2, "child0", "sdm_flash.pof", "sdm_flash.pof", "ops=0x0 child0=0x1 file=\"sdm_flash.pof\""},
    // A region of a running FPGA's design.
    {"ar5c10", "JTAG", "", 0, "pr_ops", "region.rbf", "region.rbf", "ops=0x0 pr_ops=0x1 pr_file=\"region.rbf\"", "", false,
     "ops=0x1 file=\"blinky.sof\""},
};

void PrintTo(const ROAD& road, std::ostream* out) { *out << road.device << " " << road.mode << " " << road.key; }

std::string hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// Everything the world's devices hold, on every cable.
std::string world_state()
{
    std::string text;
    for (std::size_t c = 0; c < sim_world().cable_count(); ++c)
        text += sim_state_text(sim_world().cable(c), true);
    return text;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

template <typename BASE>
class PGMRUN_ROAD_FIXTURE : public PGMTEST_ROAD_TEST<BASE>
{
protected:
    void SetUp() override
    {
        PGMTEST_ROAD_TEST<BASE>::SetUp();
        for (const auto& entry : std::filesystem::directory_iterator(PGM_EXAMPLES_DIR))
            if (entry.is_regular_file())
                std::filesystem::copy_file(entry.path(), m_dir.file(entry.path().filename().string()));
    }
    static void fresh_world() { sim_install_world_text(sim_default_hardware_text()); }
    // A fresh board with the road's setup run on it.
    void fresh_board(const ROAD& road)
    {
        fresh_world();
        if (*road.setup)
        {
            const PGMTEST_PGMRUN_RESULT set_up = engage(road, road.setup);
            ASSERT_EQ(set_up.exit_code, 0) << set_up.output << set_up.errors;
        }
    }

    // engage of a description in which the road's device asks `tail` (the others nothing).
    PGMTEST_PGMRUN_RESULT engage(const ROAD& road, const std::string& tail, std::vector<std::string> extra = {})
    {
        std::string text = std::string("PGMCDF 1\nmode ") + road.mode + "\n";
        const bool chain = *road.cable == '\0';
        const std::vector<std::string> parts = sim_default_world_parts();
        for (std::size_t p = 0; p < (chain ? parts.size() : 1); ++p)
            text += "device " + (chain ? parts[p] : std::string(road.device)) + " " +
                    (!chain || p == road.position ? tail + road.extra : std::string("ops=0x0")) + "\n";
        const std::string path = m_dir.file("road.cdf");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        std::vector<std::string> args{"engage", path};
        if (!chain)
            args.insert(args.end(), {"--cable", road.cable});
        args.insert(args.end(), extra.begin(), extra.end());
        return pgmtest_pgmrun(args);
    }

    PGMTEST_TEMP_DIR m_dir;
};
using PGMRUN_ROAD_LINES_TEST = PGMRUN_ROAD_FIXTURE<::testing::Test>;

// Work beside a device's operations that no stage would do, each refused before the run by what it
// asks and why, the board untouched: a region or fuse mask without its file, a region's bitstream
// on a device with no partial reconfiguration, the KQ2 device's secure alone over JTAG, a debug
// trace over a programming file (which is left as it was).
TEST_F(PGMRUN_ROAD_LINES_TEST, WorkBesideTheOperationsIsRefusedByWhatItAsks)
{
    struct CASE
    {
        ROAD road;
        std::string tail;
        std::string refused;
    };
    const ROAD& ar5c10 = ROADS[0];
    const ROAD& zb2c240 = ROADS[1];
    const ROAD& ts1s40 = ROADS[2];
    const ROAD& kq2b64 = ROADS[5];
    const CASE cases[] = {
        {ar5c10, "ops=0x0 pr_ops=0x1", "pr_ops=0x1 asks for work on a region, and the line names no pr_file="},
        {ar5c10, "ops=0x1 file=\"blinky.sof\" pr_ops=0x3 pr_file=\"region.rbf\"",
         "pr_ops=0x3: operation 0x2 (verify) would be done by no stage: a region is reconfigured by pr_ops=0x1 alone"},
        {zb2c240, "ops=0x1 file=\"flash_cpld.pof\" pr_ops=0x1 pr_file=\"region.rbf\"",
         "pr_file= names a region's bitstream, and the device has no partial reconfiguration"},
        {ts1s40, "ops=0x0 fuse_ops=0x1", "fuse_ops=0x1 asks for work on key and fuse files, and the line names no fuse0="},
        {ts1s40, "ops=0x1 file=\"sdm_design.sof\" fuse_ops=0x8", "fuse_ops=0x8 asks for work on key and fuse files"},
        {kq2b64, "ops=0x10 file=\"product_term_kq2.pof\"",
         "operation 0x10 (secure) would be done by no step of the byte code that works the chain's KQ2 devices in the "
         "JTAG mode: for their operations (0x10) it plays none of its actions"},
        {ts1s40, "ops=0x1000 file=\"sdm_design.sof\"",
         "operation 0x1000 (debug trace) writes the trace to its file=, and " + m_dir.file("sdm_design.sof") +
             " is a programming file (SOF): name a file of the trace's own"},
        {ts1s40, "ops=0x1000 file=\"road.cdf\"",
         "operation 0x1000 (debug trace) writes the trace to its file=, and " + m_dir.file("road.cdf") +
             " is a chain description: name a file of the trace's own"},
        {ar5c10, "ops=0x1 file=\"blinky.sof\" fuse_ops=0x1 fuse0=\"" + m_dir.file("rows.fuse") + "\"",
         "fuse_ops=0x1 asks for work on key and fuse files, which only an SDM device takes"},
        // Every bit by its name, as every refusal gives it.
        {ar5c10, "ops=0x1 file=\"blinky.sof\" pr_ops=0x41 pr_file=\"region.rbf\"",
         "pr_ops=0x41: operation 0x40 (pin hold) would be done by no stage: a region is reconfigured by pr_ops=0x1 alone"},
        {ts1s40, "ops=0x1 file=\"sdm_design.sof\" fuse_ops=0x3 fuse0=\"" + m_dir.file("rows.fuse") + "\"",
         "fuse_ops=0x3: operation 0x2 (verify) would be done by no stage: the road of rows.fuse takes 0x1 (program), "
         "0x8 (examine)"},
    };
    std::ofstream(m_dir.file("rows.fuse")) << "PGMFUSE 1\nrow 0 8 0x1\n";
    const std::string design = read_file(m_dir.file("sdm_design.sof"));
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.tail);
        fresh_world();
        const std::string before = world_state();
        const PGMTEST_PGMRUN_RESULT run = engage(c.road, c.tail);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.output, "");
        EXPECT_TRUE(contains(run.errors, "pgmrun: position " + std::to_string(c.road.position + 1) + " (" +
                                             c.road.device + "): " + c.refused))
            << run.errors;
        EXPECT_EQ(world_state(), before);
    }
    EXPECT_EQ(read_file(m_dir.file("sdm_design.sof")), design);
}

// A debug trace goes to the file its line names, which need not be there before, and the run says
// where it went; a line without a file reads the trace and says it was kept nowhere.
TEST_F(PGMRUN_ROAD_LINES_TEST, ADebugTraceGoesToTheFileNamedForItAndTheRunSaysWhere)
{
    const ROAD& ts1s40 = ROADS[2];
    fresh_world();
    const PGMTEST_PGMRUN_RESULT traced = engage(ts1s40, "ops=0x1000 file=\"trace.txt\"");
    EXPECT_EQ(traced.exit_code, 0) << traced.output << traced.errors;
    EXPECT_TRUE(contains(traced.output, "pgmrun: device 3 (ts1s40): debug trace written to " + m_dir.file("trace.txt") + "\n"))
        << traced.output;
    const std::string trace = read_file(m_dir.file("trace.txt"));
    EXPECT_FALSE(trace.empty());
    EXPECT_EQ(trace.size() % 9, 0u) << trace;   // one eight-digit word a line

    const PGMTEST_PGMRUN_RESULT unnamed = engage(ts1s40, "ops=0x1000");
    EXPECT_EQ(unnamed.exit_code, 0) << unnamed.output << unnamed.errors;
    EXPECT_TRUE(contains(unnamed.output, "pgmrun: device 3 (ts1s40): debug trace read and kept nowhere (file= names none)"))
        << unnamed.output;
}

// Each family a description can name a device of has its row in the engine's table (and a family
// added later without one fails here); the roads below cover every family the boards carry.
TEST(PGMRUN_ROAD_FAMILIES_TEST, EveryFamilyADescriptionCanNameHasARow)
{
    const auto parts = devdb_get_part_records();
    for (const DEV_FAMILY_RECORD& record : DEV_FAMILY_MANAGER::families())
    {
        const bool named = std::any_of(parts.begin(), parts.end(),
                                       [&record](const DEV_PART_RECORD& part) { return part.family == record.code; });
        if (record.code == DEV_FAMILY_NONE || record.code == DEV_FAMILY_DUMMY || !named)
            continue;
        EXPECT_NE(pgme_family_operations(record.code), nullptr) << record.user_string;
    }
}

} // namespace pgmrun_road
