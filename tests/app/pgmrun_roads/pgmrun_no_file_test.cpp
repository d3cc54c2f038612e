// A chain description's line that names no file (file= absent or empty) while it asks for work that
// takes a programming file's data, through pgmrun engage: refused before the run by position, device
// and operation, on every family of the device database; the work a device does without a file
// (erase, blank-check, an examine where the device gives the layout, the SDM device's own
// operations, the fuses of a line whose ops is 0x0) runs as it does with one.
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "platform/devdb/devdb_devices.h"
#include "platform/devdb/devdb_families.h"
#include "platform/sim/models/sim_zebii_cpld.h"
#include "support/proglib_files.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <tuple>

// Named, not anonymous: the folder's sources are built as one unit.
namespace pgmrun_no_file
{
constexpr unsigned P = 0x1, V = 0x2, B = 0x4, E = 0x8;

// How each family is run, and which operations take the file beyond program and verify (which do
// on every family): an SDM device's blank-check and examine read the flash whose layout is the
// image in its file (docs/devices.md, SDM devices); every other device gives its own layout. In
// passive serial a run only configures, from the file, whatever the mask asks.
struct FAMILY_ROW
{
    DEV_FAMILY_ENUM family;
    const char* mode;
    unsigned layout_from_file = 0;
};
const FAMILY_ROW FAMILY_ROWS[] = {
    {DEV_FAMILY_BRAVEN, "JTAG"},         {DEV_FAMILY_VEXARON_V, "JTAG"}, {DEV_FAMILY_TAMAR, "JTAG"},
    {DEV_FAMILY_LURGAN, "JTAG"},         {DEV_FAMILY_GARTH, "JTAG"},     {DEV_FAMILY_KSC, "AS"},
    {DEV_FAMILY_ARDENT, "JTAG"},         {DEV_FAMILY_KRN1, "JTAG_SOCKET"}, {DEV_FAMILY_KRN2, "JTAG"},
    {DEV_FAMILY_FLASH, "JTAG"},          {DEV_FAMILY_ZEB10_M, "JTAG"},   {DEV_FAMILY_KQ1_A, "JTAG"},
    {DEV_FAMILY_KQ2_A, "JTAG_SOCKET"},   {DEV_FAMILY_KQ1_B, "JTAG"},     {DEV_FAMILY_KQ1_C, "JTAG"},
    {DEV_FAMILY_KQ2_B, "JTAG"},          {DEV_FAMILY_KSC_SOCKET, "JTAG_SOCKET"}, {DEV_FAMILY_ZEB2, "JTAG"},
    {DEV_FAMILY_SDMMC, "JTAG"},          {DEV_FAMILY_CORWEN, "PS"},      {DEV_FAMILY_LISLE, "JTAG"},
    {DEV_FAMILY_ZEB5, "JTAG"},           {DEV_FAMILY_OSKIN, "JTAG"},     {DEV_FAMILY_ZEB10, "JTAG"},
    {DEV_FAMILY_TARNWELL_D, "JTAG", B | E}, {DEV_FAMILY_TARNWELL, "JTAG", B | E},
    {DEV_FAMILY_OSTRAND, "JTAG", B | E},    {DEV_FAMILY_TARNWELL_E, "JTAG", B | E},
    {DEV_FAMILY_OSTRAND_M, "JTAG", B | E},
};

// The operations of a description's ops= that work on a device's memory (the README's list), and
// the SDM devices' own two (a family with flash operations in the JTAG mode).
constexpr unsigned OPERATION_BITS[] = {0x1, 0x2, 0x4, 0x8, 0x80};
constexpr unsigned SDM_OPERATION_BITS[] = {0x800, 0x1000};

// The operations' names, as the README lists them.
const std::map<unsigned, std::string> OPERATION_NAMES = {
    {0x1, "program"}, {0x2, "verify"}, {0x4, "blank-check"}, {0x8, "examine"}, {0x80, "erase"},
};

// The refusal's words for one operation bit: "operation 0x4 (blank-check) takes".
std::string operation_refused(unsigned bit)
{
    char text[64];
    std::snprintf(text, sizeof text, "operation 0x%X", bit);
    const auto name = OPERATION_NAMES.find(bit);
    return std::string(text) + (name == OPERATION_NAMES.end() ? "" : " (" + name->second + ")") + " takes";
}

bool blank(const std::vector<std::uint16_t>& words)
{
    return std::all_of(words.begin(), words.end(), [](std::uint16_t word) { return word == 0xFFFF; });
}

class PGMRUN_NO_FILE_TEST : public PGMTEST_DEFAULT_WORLD_TEST
{
protected:
    // engage of a description whose only line is `line`, in `mode`.
    PGMTEST_PGMRUN_RESULT engage_line(const std::string& mode, const std::string& line, std::vector<std::string> extra = {})
    {
        const std::string path = m_dir.file("line.cdf");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << "PGMCDF 1\nmode " << mode << "\n" << line << "\n";
        std::vector<std::string> args{"engage", path};
        args.insert(args.end(), extra.begin(), extra.end());
        return pgmtest_pgmrun(args);
    }
    // engage of the default world's chain with only position `index` (from 0) asking: `line` follows
    // its name.
    PGMTEST_PGMRUN_RESULT engage_default(std::size_t index, const std::string& line)
    {
        const std::vector<std::string> parts = sim_default_world_parts();
        std::string text;
        for (std::size_t p = 0; p < parts.size(); ++p)
            text += "device " + parts[p] + " " + (p == index ? line : std::string("ops=0x0")) + "\n";
        return engage_line("JTAG", text.substr(0, text.size() - 1));
    }

    PGMTEST_TEMP_DIR m_dir;
};

// Every family of the database that a description can name (a part of it), each operation bit: a
// description per mode holds a line for each family run in that mode, all asking for the bit. What
// takes the file is refused before the cable is even looked for, each position by name; when none
// is, the run goes on (here on a world without cables, so it stops there, if nothing else stops it).
TEST_F(PGMRUN_NO_FILE_TEST, EveryFamilysWorkThatTakesAFileIsRefusedByNameBeforeTheRun)
{
    sim_install_world(std::make_unique<SIM_WORLD>());
    struct LINE
    {
        std::string part;
        const FAMILY_ROW* row;
        bool sdm_operations;
    };
    std::map<std::string, std::vector<LINE>> by_mode;
    const auto parts = devdb_get_part_records();
    for (const DEV_FAMILY_RECORD& record : DEV_FAMILY_MANAGER::families())
    {
        const auto part = std::find_if(parts.begin(), parts.end(),
                                       [&record](const DEV_PART_RECORD& row) { return row.family == record.code; });
        if (record.code == DEV_FAMILY_NONE || record.code == DEV_FAMILY_DUMMY || part == parts.end())
            continue;   // no device a description can ask for work (a byte-code line has a test below)
        const auto row = std::find_if(std::begin(FAMILY_ROWS), std::end(FAMILY_ROWS),
                                      [&record](const FAMILY_ROW& r) { return r.family == record.code; });
        if (row == std::end(FAMILY_ROWS))
            ADD_FAILURE() << "family " << record.user_string << " has no row: say which of its operations take the file";
        else
            by_mode[row->mode].push_back({part->name, row, (record.traits & (1u << DEV_TRAIT_MODE2_FLASH_OPS)) != 0});
    }
    std::vector<unsigned> bits(std::begin(OPERATION_BITS), std::end(OPERATION_BITS));
    bits.insert(bits.end(), std::begin(SDM_OPERATION_BITS), std::end(SDM_OPERATION_BITS));
    for (const auto& [mode, lines] : by_mode)
        for (const unsigned bit : bits)
            for (const char* no_file : {"", " file=\"\""})
            {
                if (*no_file && bit != P)
                    continue;   // an empty file= is no file: once is enough
                SCOPED_TRACE(mode + ": " + operation_refused(bit) + no_file);
                const bool sdm_bit = std::find(std::begin(SDM_OPERATION_BITS), std::end(SDM_OPERATION_BITS), bit) !=
                                     std::end(SDM_OPERATION_BITS);
                if (sdm_bit && std::none_of(lines.begin(), lines.end(), [](const LINE& l) { return l.sdm_operations; }))
                    continue;
                std::string description;
                std::string refused;
                for (std::size_t i = 0; i < lines.size(); ++i)
                {
                    const unsigned asked = sdm_bit && !lines[i].sdm_operations ? 0u : bit;
                    char ops[16];
                    std::snprintf(ops, sizeof ops, "0x%X", asked);
                    description += (i ? "\n" : "") + ("device " + lines[i].part + " ops=" + ops + no_file);
                    const bool takes_file =
                        asked != 0 && (mode == "PS" || (asked & (P | V | lines[i].row->layout_from_file)) != 0);
                    if (takes_file)
                        refused += "pgmrun: position " + std::to_string(i + 1) + " (" + lines[i].part + "): no file: " +
                                   operation_refused(bit) +
                                   " a programming file's data, and the line names none (file= is absent or empty)\n";
                }
                const PGMTEST_PGMRUN_RESULT run = engage_line(mode, description);
                EXPECT_EQ(run.exit_code, 1);
                if (!refused.empty())
                {
                    EXPECT_EQ(run.errors, refused);
                    EXPECT_EQ(run.output, "");
                }
                else
                {
                    EXPECT_EQ(run.errors.find("no file"), std::string::npos) << run.errors;
                    // The run's own end: no cable, or a refusal of another kind (a KQ2 erase alone).
                    EXPECT_NE(run.errors, "");
                }
            }
}

// Several operations and a flash block of the file on one line, a byte-code line, and a line after a
// PGM_DUMMY_PART (which takes no number): each refused position is named, none of the default
// world's devices is touched.
TEST_F(PGMRUN_NO_FILE_TEST, EachPositionIsNamedWithWhatItAsks)
{
    struct CASE
    {
        std::string lines;
        std::string refused;
    };
    const std::string tail = " a programming file's data, and the line names none (file= is absent or empty)\n";
    const CASE cases[] = {
        {"device zb2c240 ops=0x83", "pgmrun: position 1 (zb2c240): no file: operations 0x1 (program), 0x2 (verify) take" + tail},
        {"device ar5c10 ops=0x1 child0=0x3 child2=0x2",
         "pgmrun: position 1 (ar5c10): no file: operation 0x1 (program) and child0=0x3, child2=0x2 (the file's flash "
         "blocks) take" + tail},
        {"device ar5c10 ops=0x0 child1=0x8", "pgmrun: position 1 (ar5c10): no file: child1=0x8 (the file's flash blocks) take" + tail},
        {"device MULTIPLE ops=0x4", "pgmrun: position 1 (MULTIPLE): no file: operation 0x4 (blank-check) takes" + tail},
        {"device ar5c10 ops=0x0\ndevice PGM_DUMMY_PART ops=0x0\ndevice kce1 ops=0x80\ndevice KRN2 ops=0x2 file=\"\"",
         "pgmrun: position 3 (KRN2): no file: operation 0x2 (verify) takes" + tail},
        {"device kq1b64 ops=0x2\ndevice ls3e20 ops=0x1",
         "pgmrun: position 1 (kq1b64): no file: operation 0x2 (verify) takes" + tail +
             "pgmrun: position 2 (ls3e20): no file: operation 0x1 (program) takes" + tail},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.lines);
        const PGMTEST_PGMRUN_RESULT run = engage_line("JTAG", c.lines);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.errors, c.refused);
        EXPECT_EQ(run.output, "");
    }
}

// What takes no file runs on the default world as it does with a file: the erase empties a
// programmed flash CPLD, the reads pass on fresh devices, the SDM device's own operations and its
// fuses' examine go through.
TEST_F(PGMRUN_NO_FILE_TEST, WorkThatTakesNoFileRunsAsWithAFile)
{
    constexpr std::size_t FLASH_CPLD = 1, SDM_FPGA = 2, KQ1_CPLD = 4, SERIAL_CONFIG = 7;
    ASSERT_EQ(pgmtest_pgmrun({"engage", example("flash_cpld.cdf")}).exit_code, 0);
    const auto& cpld = dynamic_cast<const SIM_ZEBII_CPLD&>(sim_world().cable(0).chain().device(FLASH_CPLD));
    ASSERT_FALSE(blank(cpld.cfm()));

    const PGMTEST_PGMRUN_RESULT erased = engage_default(FLASH_CPLD, "ops=0x80");
    EXPECT_EQ(erased.exit_code, 0) << erased.output << erased.errors;
    EXPECT_TRUE(blank(cpld.cfm()));

    std::ofstream(m_dir.file("rows.fuse")) << "PGMFUSE 1\nrow 0 8 0x0\n";
    struct CASE
    {
        std::size_t index;
        std::string line;
    };
    const CASE cases[] = {
        {KQ1_CPLD, "ops=0x4"},
        {SERIAL_CONFIG, "ops=0x8"},
        {SDM_FPGA, "ops=0x800"},
        {SDM_FPGA, "ops=0x1000"},
        {SDM_FPGA, "ops=0x0 fuse_ops=0x8 fuse0=\"" + m_dir.file("rows.fuse") + "\""},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.line);
        const PGMTEST_PGMRUN_RESULT run = engage_default(c.index, c.line);
        EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
        EXPECT_NE(run.output.find("Info (209011)"), std::string::npos) << run.output;
    }
    for (const auto& [mode, line, cable] :
         {std::tuple{"AS", "device ksc1 ops=0x4", "usb-zap"}, std::tuple{"JTAG_SOCKET", "device krn1c4 ops=0x8", "socket-c"}})
    {
        SCOPED_TRACE(line);
        const PGMTEST_PGMRUN_RESULT run = engage_line(mode, line, {"--cable", cable});
        EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
    }
}
} // namespace pgmrun_no_file
