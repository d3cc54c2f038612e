// Every road of the default world's boards held to the operation oracle (support/operation_oracle.h)
// through pgmrun: each operation bit, and the combinations users ask, on a device that already holds
// other data (programmed from a second file through the same road). A run refused before it starts
// names the position, the device and a bit, and leaves the device as it was; a run that starts leaves
// the device as the oracle says, fails only where a read finds other data, and its line names the
// work the oracle expects done.
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "pgm/pgme/pgme_family_operations.h"
#include "pgmrun_road_table.h"
#include "platform/devdb/devdb_devices.h"
#include "platform/proglib/proglib_container.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/sim_state.h"
#include "support/operation_oracle.h"
#include "support/pin_states.h"
#include "support/proglib_files.h"

#include <gtest/gtest-spi.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

// Named, not anonymous: the folder's sources are built as one unit.
namespace pgmrun_effect_oracle
{
// How the second file, the device's earlier data, differs from the road's file.
enum class OTHER
{
    NONE,            // the device starts blank (a key, a region: nothing of the file's kind to hold)
    CONFIG_BODY,     // the configuration data's bytes after the first 16 and before the last 16
    SRAM_DESIGN,     // another configuration image of the SRAM FPGA
    LONGER_BLOCK,    // the flash block replaced by other data reaching further
};

// Which slice of the default world a road's board is: a device of the JTAG cable (with the
// active-serial flash for the AS road), or a cable of its own (the sockets, the quad-SPI cable).
struct BOARD
{
    std::size_t cable;        // in the default world's text, from 0
    int device;               // in that cable's chain; -1: the cable as it is
    bool active_serial = false;
};

// What the road's memories are erased in beyond the file's bytes.
enum class UNIT
{
    WHOLE,     // the whole device
    SECTOR,    // aligned sectors of `sector` bytes around the bytes the file writes
    BLOCK,     // the flash block's bytes alone
};

struct ROAD
{
    const char* name;
    BOARD board;
    const char* mode;
    const char* part;
    const char* key;          // "ops", "child0", "pr_ops", or "program-device" (its --child-ops)
    const char* file;
    OTHER other;
    const char* scope;        // what the state is read of: "d0", "as", "socket"
    UNIT unit = UNIT::WHOLE;
    std::uint64_t sector = 0;
    bool erases = true;       // a program erases the area first
    const char* setup = "";   // a line run first on each fresh board (a loader FPGA's design)
    const char* extra = "";   // further keys of every line
    const char* read_file = nullptr;   // the file of a blank-check or examine, when another
    bool traces = false;      // a debug trace is written to its own file=
    bool secure_verifies = false;       // the secure stage verifies the file before it secures
    std::uint64_t area_end = 0;         // the file's bytes lie below it (0: anywhere)
};

// clang-format off
const ROAD ROADS[] = {
    {"sram_jtag",      {0, 0},  "JTAG",        "ar5c10",  "ops",    "blinky.sof",           OTHER::SRAM_DESIGN,  "d0"},
    {"sram_ps",        {0, 0},  "PS",          "ar5c10",  "ops",    "blinky.sof",           OTHER::SRAM_DESIGN,  "d0"},
    {"region",         {0, 0},  "JTAG",        "ar5c10",  "pr_ops", "region.rbf",           OTHER::NONE,         "d0",
     UNIT::WHOLE, 0, true, "ops=0x1 file=\"blinky.sof\""},
    {"flash_cpld",     {0, 1},  "JTAG",        "zb2c240", "ops",    "flash_cpld.pof",       OTHER::CONFIG_BODY,  "d0"},
    {"sdm",            {0, 2},  "JTAG",        "ts1s40",  "ops",    "sdm_design.sof",       OTHER::CONFIG_BODY,  "d0",
     UNIT::WHOLE, 0, true, "", "", "sdm_flash.pof", true},
    {"flash_fpga",     {0, 3},  "JTAG",        "zb10m08", "ops",    "flash_fpga.pof",       OTHER::CONFIG_BODY,  "d0"},
    {"kq1",            {0, 4},  "JTAG",        "kq1b64",  "ops",    "product_term.pof",     OTHER::CONFIG_BODY,  "d0",
     UNIT::WHOLE, 0, true, "", "", nullptr, false, true},
    {"kq2_jtag",       {0, 5},  "JTAG",        "kq2b64",  "ops",    "product_term_kq2.pof", OTHER::CONFIG_BODY,  "d0"},
    {"oskin",          {0, 6},  "JTAG",        "kce1",    "ops",    "enhanced_config.pof",  OTHER::CONFIG_BODY,  "d0"},
    {"krn2",           {0, 7},  "JTAG",        "KRN2",    "ops",    "serial_config.pof",    OTHER::CONFIG_BODY,  "d0"},
    {"key",            {0, 8},  "JTAG",        "ls3e20",  "ops",    "security_key.ekp",     OTHER::NONE,         "d0",
     UNIT::WHOLE, 0, true, "", " volatile_key=1"},
    {"serial_flash",   {0, 9},  "JTAG",        "ar5c10",  "child0", "serial_flash.pof",     OTHER::LONGER_BLOCK, "d0",
     UNIT::WHOLE, 0, true, "ops=0x1 child0=0x0 file=\"serial_flash.pof\""},
    {"cfi_flash",      {0, 10}, "JTAG",        "ar5c10",  "child0", "cfi_flash.pof",        OTHER::LONGER_BLOCK, "d0",
     UNIT::SECTOR, 0x2000, true, "ops=0x1 child0=0x0 file=\"cfi_flash.pof\""},
    {"nand_flash",     {0, 11}, "JTAG",        "ar5c10",  "child0", "nand_flash.pof",       OTHER::LONGER_BLOCK, "d0",
     UNIT::SECTOR, 0x4200, true, "ops=0x1 child0=0x0 file=\"nand_flash.pof\"", "", nullptr, false, false, 0x108000},
    {"sdm_flash",      {0, 2},  "JTAG",        "ts1s40",  "child0", "sdm_flash.pof",        OTHER::LONGER_BLOCK, "d0",
     UNIT::BLOCK},
    {"active_serial",  {0, -1, true}, "AS",    "ksc1",    "ops",    "active_serial.pof",    OTHER::CONFIG_BODY,  "as"},
    {"krn1_socket",    {1, -1}, "JTAG_SOCKET", "krn1c4",  "ops",    "krn1.pof",             OTHER::CONFIG_BODY,  "socket",
     UNIT::WHOLE, 0, false},
    {"kq2_socket",     {2, -1}, "JTAG_SOCKET", "kq2b64",  "ops",    "product_term_kq2.pof", OTHER::CONFIG_BODY,  "socket"},
    {"qspi_flash",     {3, -1}, "JTAG",        "ar5c10",  "child0", "qspi_flash.pof",       OTHER::LONGER_BLOCK, "d0",
     UNIT::SECTOR, 0x10000, true, "ops=0x1 child0=0x0 file=\"qspi_flash.pof\"", " loader=qpfl"},
    {"program_device", {0, 9},  "JTAG",        "ar5c10",  "program-device", "serial_flash.pof", OTHER::LONGER_BLOCK, "d0",
     UNIT::WHOLE, 0, true, "ops=0x1 child0=0x0 file=\"serial_flash.pof\""},
};
// clang-format on

void PrintTo(const ROAD& road, std::ostream* out) { *out << road.name; }

// The bits a device's own mask can ask, and those of a flash block's or a region's mask (the reader
// refuses others); then the combinations users ask.
constexpr unsigned OWN_BITS[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x800, 0x1000};
constexpr unsigned MASK_BITS[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80};
constexpr unsigned COMBINATIONS[] = {0x3, 0x11, 0x13, 0x43, 0x81, 0x83, 0x85, 0x87};
constexpr unsigned PROGRAM = 0x1, BLANK_CHECK = 0x4, EXAMINE = 0x8, PINS = 0x40, TRACE = 0x1000;

// Rows that fail today for a fault being mended elsewhere: each is run by the pending test, which
// skips it while it fails and fails once it holds (then delete the row).
struct PENDING
{
    const char* road;
    unsigned mask;
    const char* reason;
};
constexpr unsigned ANY_BUT_PROGRAM = ~0u;   // every mask of the road but 0x1
const std::vector<PENDING> PENDING_ROWS = {};

const PENDING* pending(const ROAD& road, unsigned mask)
{
    for (const PENDING& row : PENDING_ROWS)
        if (row.road == std::string(road.name) && (row.mask == mask || (row.mask == ANY_BUT_PROGRAM && mask != PROGRAM)))
            return &row;
    return nullptr;
}

// Fields a run's history changes whatever it does (how many configurations the FPGA has taken).
const std::set<std::string> HISTORY = {"configurations"};

std::string hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The default world's text cut into cables, each a list of blocks: the cable's line, then each
// device's block (its line and its nodes' lines), then the other lines (active-serial, adapter).
struct CABLE_TEXT
{
    std::string line;
    std::vector<std::string> devices;
    std::string rest;
};

std::vector<CABLE_TEXT> default_cables()
{
    std::vector<CABLE_TEXT> cables;
    std::istringstream text(sim_default_hardware_text());
    for (std::string line; std::getline(text, line);)
    {
        if (line.rfind("cable ", 0) == 0)
            cables.push_back({line + "\n", {}, ""});
        else if (cables.empty())
            continue;
        else if (line.rfind("device ", 0) == 0)
            cables.back().devices.push_back(line + "\n");
        else if (line.rfind("node ", 0) == 0 && !cables.back().devices.empty() && cables.back().rest.empty())
            cables.back().devices.back() += line + "\n";
        else
            cables.back().rest += line + "\n";
    }
    return cables;
}

std::string board_text(const BOARD& board)
{
    const std::vector<CABLE_TEXT> cables = default_cables();
    const CABLE_TEXT& cable = cables.at(board.cable);
    if (board.device < 0 && !board.active_serial)
    {
        std::string text = cable.line;
        for (const std::string& device : cable.devices)
            text += device;
        return text + cable.rest;
    }
    std::string text = cable.line + (board.device >= 0 ? cable.devices.at(std::size_t(board.device)) : "");
    if (board.active_serial)
    {
        std::istringstream rest(cable.rest);
        for (std::string line; std::getline(rest, line);)
            if (line.rfind("active_serial", 0) == 0)
                text += line + "\n";
    }
    return text;
}

// The road's file with other data in it (see OTHER), written to `path`.
bool write_other_file(const ROAD& road, const std::string& from, const std::string& path)
{
    if (road.other == OTHER::SRAM_DESIGN)
    {
        PGMTEST_PROGRAMMING_FILE file;
        file.kind = PGMIO_CONTAINER_SOF;
        file.device = road.part;
        file.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 40));
        return file.write(path);
    }
    PGMIO_CONTAINER_READER reader;
    if (!reader.read_file(from))
        return false;
    PGMIO_CONTAINER_WRITER writer(reader.get_kind());
    for (const PGMIO_SECTION& section : reader.get_sections())
    {
        PGMIO_SECTION_BITS bits;
        PGMIO_SECTION_FLASH_BLOCK block;
        if (section.tag == PGMIO_TAG_CONFIG_DATA && road.other == OTHER::CONFIG_BODY &&
            PGMIO_CONTAINER_READER::decode_bits(section, &bits))
        {
            std::vector<std::uint8_t> bytes(bits.bytes.begin(), bits.bytes.end());
            const std::vector<std::uint8_t> other = pgmtest_pattern_bytes(bytes.size(), 41);
            for (std::size_t i = 16; i + 16 < bytes.size(); ++i)
                bytes[i] = other[i];
            writer.add_bits(section.tag, bytes.data(), bits.n_bits);
        }
        else if (section.tag == PGMIO_TAG_FLASH_BLOCK && road.other == OTHER::LONGER_BLOCK &&
                 PGMIO_CONTAINER_READER::decode_flash_block(section, &block))
        {
            // Past the file's data and into the next 64 KB, so that what an erase unit takes shows.
            const std::size_t n = std::max<std::size_t>(block.data.bytes.size() + 0x800, 0x10800);
            const std::vector<std::uint8_t> other = pgmtest_pattern_bytes(n, 42);
            writer.add_flash_block(block.start_address, block.device_name, other.data(), n * 8);
        }
        else
            writer.add_raw(section.tag, section.payload);
    }
    return writer.write_file(path);
}

class PGMRUN_EFFECT_ORACLE_TEST : public PGMTEST_ROAD_TEST<::testing::TestWithParam<ROAD>>
{
protected:
    void SetUp() override
    {
        PGMTEST_ROAD_TEST::SetUp();
        for (const auto& entry : std::filesystem::directory_iterator(PGM_EXAMPLES_DIR))
            if (entry.is_regular_file())
                std::filesystem::copy_file(entry.path(), m_dir.file(entry.path().filename().string()));
        pgmtest_ips_file(m_dir.file("pins.ips"), "");
    }

    SIM_CABLE& cable() { return sim_world().cable(0); }
    PGMTEST_DEVICE_STATE state() { return pgmtest_device_state(cable(), GetParam().scope); }

    // A fresh board of the road's devices with the road's setup run on it.
    void fresh_board()
    {
        sim_install_world_text(board_text(GetParam().board));
        if (*GetParam().setup)
        {
            const PGMTEST_PGMRUN_RESULT set_up = engage(GetParam().setup);
            ASSERT_EQ(set_up.exit_code, 0) << set_up.output << set_up.errors;
        }
    }

    PGMTEST_PGMRUN_RESULT engage(const std::string& tail, const std::vector<std::string>& extra = {})
    {
        const ROAD& road = GetParam();
        const std::string path = m_dir.file("road.cdf");
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            << "PGMCDF 1\nmode " << road.mode << "\ndevice " << road.part << " " << tail << road.extra << "\n";
        std::vector<std::string> args{"engage", path};
        args.insert(args.end(), extra.begin(), extra.end());
        return pgmtest_pgmrun(args);
    }

    // The line (or program-device's command) that asks the mask of the road with `file`.
    PGMTEST_PGMRUN_RESULT run(unsigned mask, const std::string& file, const std::vector<std::string>& extra = {})
    {
        const ROAD& road = GetParam();
        const std::string key = road.key;
        if (key == "program-device")
            return pgmtest_pgmrun({"program-device", "1", m_dir.file(file), "--child-ops", hex(mask)});
        std::string line = key == "pr_ops" ? "ops=0x0 pr_ops=" + hex(mask) + " pr_file=\"" + file + "\""
                                           : (key == "ops" ? "" : "ops=0x0 ") + key + "=" + hex(mask) + " file=\"" +
                                                 file + "\"";
        if (mask & PINS)
            line += " ips=\"" + m_dir.file("pins.ips") + "\"";
        return engage(line, extra);
    }

    // The file a row names: a trace's own file for a debug trace of a device that writes one, the
    // road's read file for a blank-check or examine alone.
    std::string file_for(unsigned mask) const
    {
        const ROAD& road = GetParam();
        if (mask == TRACE && road.traces)
            return m_dir.file("trace.txt");
        if (road.read_file && (mask == BLANK_CHECK || mask == EXAMINE))
            return road.read_file;
        return road.file;
    }

    // The area the road's erase and program reach: the whole device, or the bytes the file writes
    // (where a program of it leaves a blank device other than blank) widened to the road's unit.
    std::vector<PGMTEST_AREA> area(const PGMTEST_DEVICE_STATE& programmed, const PGMTEST_DEVICE_STATE& blank) const
    {
        const ROAD& road = GetParam();
        std::vector<PGMTEST_AREA> area;
        if (road.unit == UNIT::WHOLE)
            return area;
        if (road.unit == UNIT::BLOCK)
        {
            PGMIO_CONTAINER_READER reader;
            EXPECT_TRUE(reader.read_file(m_dir.file(road.file)));
            for (const PGMIO_SECTION* section : reader.find_all(PGMIO_TAG_FLASH_BLOCK))
            {
                PGMIO_SECTION_FLASH_BLOCK block;
                if (PGMIO_CONTAINER_READER::decode_flash_block(*section, &block))
                    for (const auto& [name, memory] : blank.memories)
                        if (name.rfind("qspi0.", 0) == 0)
                            area.push_back({name, block.start_address, block.data.bytes.size()});
            }
            return area;
        }
        for (const auto& [name, memory] : programmed.memories)
        {
            const PGMTEST_MEMORY& empty = blank.memories.at(name);
            std::set<std::uint64_t> units;
            for (const auto& [page, bytes] : memory.pages)
                for (std::uint64_t i = 0; i < PGMTEST_MEMORY::PAGE; ++i)
                {
                    const std::uint64_t address = page * PGMTEST_MEMORY::PAGE + i;
                    if (memory.at(address) != empty.at(address) && (!road.area_end || address < road.area_end))
                        units.insert(address / road.sector);
                }
            for (const std::uint64_t unit : units)
                area.push_back({name, unit * road.sector, road.sector});
        }
        return area;
    }

    // The road's reference states: its blank board, the file programmed on it, and the earlier data
    // programmed from the second file (kept as the cable's state text, which each row restores).
    void prepare()
    {
        const ROAD& road = GetParam();
        fresh_board();
        m_blank = state();
        const PGMTEST_PGMRUN_RESULT programmed = run(PROGRAM, road.file);
        ASSERT_EQ(programmed.exit_code, 0) << programmed.output << programmed.errors;
        m_programmed = state();
        ASSERT_NE(m_programmed.memories == m_blank.memories && m_programmed.fields == m_blank.fields, true)
            << "a program of the file leaves the device blank";
        fresh_board();
        if (road.other != OTHER::NONE)
        {
            const std::string other_file = "other" + std::filesystem::path(road.file).extension().string();
            ASSERT_TRUE(write_other_file(road, m_dir.file(road.file), m_dir.file(other_file)));
            const PGMTEST_PGMRUN_RESULT other = run(PROGRAM, other_file);
            ASSERT_EQ(other.exit_code, 0) << other.output << other.errors;
        }
        m_prepared = sim_state_text(cable(), true);
        m_area = area(m_programmed, m_blank);
    }

    // One row: the mask asked of the device holding the earlier data.
    void check_row(unsigned mask)
    {
        const ROAD& road = GetParam();
        SCOPED_TRACE(std::string(road.name) + " " + road.key + "=" + hex(mask));
        fresh_board();
        std::string fault;
        ASSERT_TRUE(sim_state_restore(cable(), m_prepared, fault)) << fault;
        const PGMTEST_DEVICE_STATE before = state();
        std::filesystem::remove_all(m_dir.file("saved"));
        std::filesystem::create_directory(m_dir.file("saved"));
        const bool saves = mask == EXAMINE && (road.key == std::string("ops") || road.key == std::string("child0"));
        const PGMTEST_PGMRUN_RESULT result =
            run(mask, file_for(mask), saves ? std::vector<std::string>{"--save", m_dir.file("saved")}
                                            : std::vector<std::string>{});
        const PGMTEST_DEVICE_STATE after = state();
        const std::string shown = result.output + result.errors;
        // Refused before the run (program-device's refusals are its command line's: exit 2).
        const bool command_line = road.key == std::string("program-device");
        if ((result.exit_code == 1 || (command_line && result.exit_code == 2)) && result.output.empty())
        {
            const std::string position = "position 1 (" + std::string(road.part) + ")";
            EXPECT_TRUE(contains(result.errors, command_line ? "--child-ops" : position)) << shown;
            EXPECT_TRUE(named_a_bit(result.errors, mask)) << shown;
            PGMTEST_EXPECTATION unchanged;
            unchanged.state = before;
            EXPECT_EQ(pgmtest_state_fault(unchanged, after, {}), "") << shown;
            return;
        }
        // A secure that verifies first reads the file's data as a verify does.
        const unsigned read_as = road.secure_verifies && (mask & 0x10) ? mask | 0x2 : mask;
        // A blank-check or examine of the flash another file lays out reads that flash alone.
        const bool reads_other_file = file_for(mask) != road.file;
        PGMTEST_DEVICE_STATE blank = m_blank;
        if (reads_other_file)
            blank.fields = before.fields;
        const PGMTEST_EXPECTATION expected =
            pgmtest_expected_state(read_as, before, m_programmed, blank, m_area, road.erases, HISTORY);
        EXPECT_EQ(pgmtest_state_fault(expected, after, HISTORY), "") << shown;
        if (!expected.succeeds)
        {
            EXPECT_EQ(result.exit_code, 1) << "a read of other data passed\n" << shown;
            return;
        }
        ASSERT_EQ(result.exit_code, 0) << shown;
        check_words(mask, result.output);
        if (saves)
        {
            EXPECT_FALSE(std::filesystem::is_empty(m_dir.file("saved"))) << shown;
        }
        if (mask == TRACE && road.traces)
        {
            EXPECT_TRUE(std::filesystem::exists(m_dir.file("trace.txt"))) << shown;
        }
    }

    static bool named_a_bit(const std::string& errors, unsigned mask)
    {
        for (unsigned bit = 1; bit <= mask; bit <<= 1)
            if ((mask & bit) && contains(errors, hex(bit)))
                return true;
        return contains(errors, hex(mask));
    }

    // The device's line after a successful run names the work the oracle expects done, and nothing
    // asked as not done.
    void check_words(unsigned mask, const std::string& output) const
    {
        const std::size_t at = output.find("pgmrun: device 1 (");
        if (std::string(GetParam().key) == "program-device")
        {
            EXPECT_FALSE(contains(output, "not done")) << output;
            return;
        }
        ASSERT_NE(at, std::string::npos) << output;
        const std::string line = output.substr(at, output.find('\n', at) - at);
        EXPECT_FALSE(contains(line, "not done")) << line;
        for (const PGMTEST_OPERATION_ORACLE& row : pgmtest_operation_oracle())
        {
            if (!(mask & row.bit))
                continue;
            const bool said = contains(line, row.done) || (row.bit == PROGRAM && contains(line, "configured")) ||
                              (row.bit == PROGRAM && contains(line, "reconfigured"));
            EXPECT_TRUE(said) << "the line does not say \"" << row.done << "\": " << line;
        }
        // A word of a change the mask did not ask is a change nobody asked for.
        for (const PGMTEST_OPERATION_ORACLE& row : pgmtest_operation_oracle())
        {
            const bool changes = row.effect == PGMTEST_EFFECT::WRITES_FILE || row.effect == PGMTEST_EFFECT::ERASES ||
                                 row.effect == PGMTEST_EFFECT::SECURES;
            if (changes && !(mask & row.bit) && contains(line, row.done))
                ADD_FAILURE() << "the line says \"" << row.done << "\", not asked: " << line;
        }
    }

    std::vector<unsigned> masks() const
    {
        const ROAD& road = GetParam();
        std::vector<unsigned> masks;
        if (std::string(road.key) == "ops")
            masks.assign(std::begin(OWN_BITS), std::end(OWN_BITS));
        else
            masks.assign(std::begin(MASK_BITS), std::end(MASK_BITS));
        masks.insert(masks.end(), std::begin(COMBINATIONS), std::end(COMBINATIONS));
        return masks;
    }

    PGMTEST_TEMP_DIR m_dir;
    PGMTEST_DEVICE_STATE m_blank, m_programmed;
    std::string m_prepared;
    std::vector<PGMTEST_AREA> m_area;
};

TEST_P(PGMRUN_EFFECT_ORACLE_TEST, EveryMaskDoesWhatTheOracleSaysOnADeviceHoldingOtherData)
{
    prepare();
    if (HasFatalFailure())
        return;
    for (const unsigned mask : masks())
    {
        if (!pending(GetParam(), mask))
            check_row(mask);
    }
}

// The pending rows of a road: each still fails (and is skipped, with its reason), or holds and
// fails here until its row is deleted.
using PGMRUN_EFFECT_ORACLE_PENDING_TEST = PGMRUN_EFFECT_ORACLE_TEST;
TEST_P(PGMRUN_EFFECT_ORACLE_PENDING_TEST, StillFailsForTheFaultItsRowNames)
{
    prepare();
    if (HasFatalFailure())
        return;
    std::string skipped;
    for (const unsigned mask : masks())
    {
        const PENDING* row = pending(GetParam(), mask);
        if (!row)
            continue;
        ::testing::TestPartResultArray failures;
        {
            ::testing::ScopedFakeTestPartResultReporter capture(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            check_row(mask);
        }
        if (failures.size() == 0)
            ADD_FAILURE() << GetParam().name << " " << hex(mask) << " holds now: delete its row from PENDING_ROWS";
        else
            skipped += std::string("\n") + GetParam().name + " " + GetParam().key + "=" + hex(mask) + ": " + row->reason;
    }
    if (!skipped.empty() && !HasFailure())
        GTEST_SKIP() << "pending:" << skipped;
}

std::vector<ROAD> roads_with_pending_rows()
{
    std::vector<ROAD> roads;
    for (const ROAD& road : ROADS)
        if (std::any_of(std::begin(PENDING_ROWS), std::end(PENDING_ROWS),
                        [&road](const PENDING& row) { return row.road == std::string(road.name); }))
            roads.push_back(road);
    return roads;
}

// The rows come from the code's own lists: every device of the default world's boards has a road
// (each device of the JTAG cable, the active-serial flash, each other cable), and every bit a
// family's row offers or acts on, and every bit the rows ask, has the oracle's word on it.
TEST(PGMRUN_EFFECT_ORACLE_INVENTORY_TEST, EveryDeviceOfTheBoardsHasARoadAndEveryBitAnOracleRow)
{
    const std::vector<CABLE_TEXT> cables = default_cables();
    for (std::size_t c = 0; c < cables.size(); ++c)
    {
        const bool chain_alone = c == 0;
        for (std::size_t d = 0; d < (chain_alone ? cables[c].devices.size() : 1); ++d)
            EXPECT_TRUE(std::any_of(std::begin(ROADS), std::end(ROADS),
                                    [&](const ROAD& road) {
                                        return road.board.cable == c && (!chain_alone || road.board.device == int(d));
                                    }))
                << "no road for cable " << c << (chain_alone ? " device " + std::to_string(d) : "");
    }
    EXPECT_TRUE(std::any_of(std::begin(ROADS), std::end(ROADS), [](const ROAD& road) { return road.board.active_serial; }));
    // The bits the road table's rows take beyond the engine's masks.
    unsigned road_bits = 0;
    for (const PGMRUN_ROAD_ROW& road_row : pgmrun_road_rows())
        if (road_row.kind == PGMRUN_ROAD_KIND::WIDENS)
            road_bits |= road_row.bits;
    for (const PGME_FAMILY_OPERATIONS& row : pgme_family_operations_table())
    {
        const unsigned offered = row.socket | row.jtag | row.jtag_narrow | row.active_serial | road_bits |
                                 PGME_LOADER_CHILD_ROAD | PGME_HOLD_PINS;
        for (unsigned bit = 1; bit != 0; bit <<= 1)
        {
            if (offered & bit)
            {
                EXPECT_NE(pgmtest_oracle_of(bit), nullptr) << "family " << row.family << " bit " << hex(bit);
            }
        }
    }
    for (const unsigned mask : COMBINATIONS)
        for (unsigned bit = 1; bit <= mask; bit <<= 1)
        {
            if (mask & bit)
            {
                EXPECT_NE(pgmtest_oracle_of(bit), nullptr) << hex(bit);
            }
        }
    for (const unsigned bit : OWN_BITS)
        EXPECT_TRUE(pgmtest_oracle_of(bit) || bit == 0x100) << hex(bit);
}

INSTANTIATE_TEST_SUITE_P(Roads, PGMRUN_EFFECT_ORACLE_TEST, ::testing::ValuesIn(ROADS),
                         [](const ::testing::TestParamInfo<ROAD>& row) { return std::string(row.param.name); });
// While no row is pending, the pending test has no road to run.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PGMRUN_EFFECT_ORACLE_PENDING_TEST);
INSTANTIATE_TEST_SUITE_P(Roads, PGMRUN_EFFECT_ORACLE_PENDING_TEST, ::testing::ValuesIn(roads_with_pending_rows()),
                         [](const ::testing::TestParamInfo<ROAD>& row) { return std::string(row.param.name); });
} // namespace pgmrun_effect_oracle
