// pgmrun engage on boards of two and three KQ2 CPLDs in plain JTAG mode, each line asking its own
// operations: the byte code's pass does to each device what its own line asks (the operation
// oracle's effect of each bit, on a device that already holds other data) and nothing to a device
// whose line asks nothing more than reads; a line asking what its pass plays no step for is refused
// before any device is touched.
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "platform/sim/models/sim_kq2_cpld.h"
#include "platform/sim/models/sim_kq2_socket.h"
#include "platform/sim/sim_state.h"
#include "support/operation_oracle.h"
#include "support/proglib_files.h"
#include "support/text_search.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

// Named, not anonymous: the folder's sources are built as one unit.
namespace pgmrun_kq2_pass
{
constexpr unsigned PROGRAM = 0x1, ERASE = 0x80, SECURE = 0x10;
const std::set<std::string> NO_HISTORY;

// What a line names: the device's own file (file_<position>.pof), the other data every device
// starts from (other.pof), or no file and no operation.
enum class NAMES
{
    OWN_FILE,
    OTHER_DATA,
    NOTHING,
};
struct LINE
{
    unsigned ops;
    NAMES names;
};
struct ROW
{
    std::vector<LINE> lines;   // one per KQ2 device of the board, TDI first
    bool refused = false;      // refused before the run: no device touched
    bool blank_board = false;  // the devices start blank, not holding the other data
};

// clang-format off
const ROW ROWS[] = {
    // A program beside a verify: the verify reads the other data and fails, writing nothing.
    {{{0x1, NAMES::OWN_FILE}, {0x2, NAMES::OWN_FILE}}},
    {{{0x2, NAMES::OTHER_DATA}, {0x3, NAMES::OWN_FILE}}},
    // A secure alone beside a program: its security line programmed over the data it holds.
    {{{0x13, NAMES::OWN_FILE}, {0x10, NAMES::OWN_FILE}}},
    {{{0x85, NAMES::OWN_FILE}, {0x1, NAMES::OWN_FILE}}},
    {{{0x1, NAMES::OWN_FILE}, {0x0, NAMES::NOTHING}, {0x3, NAMES::OWN_FILE}}},
    {{{0x2, NAMES::OTHER_DATA}, {0x11, NAMES::OWN_FILE}, {0x83, NAMES::OWN_FILE}}},
    {{{0x12, NAMES::OTHER_DATA}, {0x1, NAMES::OWN_FILE}, {0x0, NAMES::NOTHING}}},
    // The pass plays BLANKCHECK, in which each device reads as its line asks: a verify beside a
    // blank-check; on a blank board the blank-check passes and the verify of the file fails.
    {{{0x2, NAMES::OTHER_DATA}, {0x6, NAMES::OTHER_DATA}}},
    {{{0x6, NAMES::OWN_FILE}, {0x0, NAMES::NOTHING}}, false, true},
    {{{0x6, NAMES::OTHER_DATA}, {0x4, NAMES::OWN_FILE}, {0x2, NAMES::OWN_FILE}}, false, true},
    // An examine is a pass of its own; a secure alone has no action to be a step of.
    {{{0x8, NAMES::NOTHING}, {0x1, NAMES::OWN_FILE}, {0x0, NAMES::NOTHING}}, true},
    {{{0x10, NAMES::OWN_FILE}, {0x2, NAMES::OTHER_DATA}, {0x0, NAMES::NOTHING}}, true},
};
// clang-format on

std::string hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

class PGMRUN_KQ2_PASS_TEST : public PGMTEST_ROAD_TEST<>
{
protected:
    std::string file(std::size_t position) const { return m_dir.file("file_" + std::to_string(position) + ".pof"); }

    void write_files(std::size_t devices)
    {
        for (std::size_t i = 0; i <= devices; ++i)
        {
            PGMTEST_PROGRAMMING_FILE pof;
            pof.kind = PGMIO_CONTAINER_POF;
            pof.device = "kq2b64";
            pof.config = pgmtest_pattern_bytes(i == devices ? 3000 : 2000, unsigned(21 + i));
            ASSERT_TRUE(pof.write(i == devices ? m_dir.file("other.pof") : file(i)));
        }
    }

    static void fresh_board(std::size_t devices)
    {
        std::string text = "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0xB JtagClock=24000000\n";
        for (std::size_t i = 0; i < devices; ++i)
            text += "device kq2_cpld name=kq2b64 idcode=0x01710B65 ir=10\n";
        sim_install_world_text(text);
    }

    PGMTEST_PGMRUN_RESULT engage(const std::vector<LINE>& lines)
    {
        std::string text = "PGMCDF 1\nmode JTAG\n";
        for (std::size_t i = 0; i < lines.size(); ++i)
        {
            text += "device kq2b64 ops=" + hex(lines[i].ops);
            if (lines[i].names != NAMES::NOTHING)
                text += " file=\"" + (lines[i].names == NAMES::OWN_FILE ? file(i) : m_dir.file("other.pof")) + "\"";
            text += "\n";
        }
        const std::string path = m_dir.file("run.cdf");
        std::ofstream(path, std::ios::trunc) << text;
        return pgmtest_pgmrun({"engage", path});
    }

    static SIM_CABLE& cable() { return sim_world().cable(0); }
    static PGMTEST_DEVICE_STATE state(std::size_t i) { return pgmtest_device_state(cable(), "d" + std::to_string(i)); }
    static const SIM_KQ2_SOCKET_DEVICE& array(std::size_t i)
    {
        return *dynamic_cast<SIM_KQ2_CPLD&>(cable().chain().device(i)).array();
    }

    // The board's reference states: blank, each device holding its own file, and each holding the
    // other data (kept as the cable's state text, from which each row starts).
    void prepare(std::size_t devices)
    {
        write_files(devices);
        fresh_board(devices);
        m_blank.clear();
        m_own.clear();
        m_other.clear();
        for (std::size_t i = 0; i < devices; ++i)
            m_blank.push_back(state(i));
        ASSERT_EQ(engage(std::vector<LINE>(devices, {PROGRAM, NAMES::OWN_FILE})).exit_code, 0);
        for (std::size_t i = 0; i < devices; ++i)
            m_own.push_back(state(i));
        fresh_board(devices);
        ASSERT_EQ(engage(std::vector<LINE>(devices, {PROGRAM, NAMES::OTHER_DATA})).exit_code, 0);
        for (std::size_t i = 0; i < devices; ++i)
            m_other.push_back(state(i));
        m_prepared = sim_state_text(cable(), true);
    }

    void check_row(const ROW& row)
    {
        const std::size_t devices = row.lines.size();
        std::string trace;
        for (const LINE& line : row.lines)
            trace += " " + hex(line.ops);
        SCOPED_TRACE(std::to_string(devices) + " devices:" + trace);
        fresh_board(devices);
        std::string fault;
        if (!row.blank_board)
        {
            ASSERT_TRUE(sim_state_restore(cable(), m_prepared, fault)) << fault;
        }
        const std::vector<PGMTEST_DEVICE_STATE>& before = row.blank_board ? m_blank : m_other;
        const PGMTEST_PGMRUN_RESULT run = engage(row.lines);
        const std::string shown = run.output + run.errors;

        std::vector<PGMTEST_EXPECTATION> expected;
        for (std::size_t i = 0; i < devices; ++i)
        {
            const LINE& line = row.lines[i];
            const PGMTEST_DEVICE_STATE& named = line.names == NAMES::OWN_FILE ? m_own[i] : m_other[i];
            PGMTEST_EXPECTATION unchanged;
            unchanged.state = before[i];
            expected.push_back(row.refused ? unchanged
                                           : pgmtest_expected_state(line.ops, before[i], named, m_blank[i], {}, true,
                                                                    NO_HISTORY));
        }
        const bool succeeds = std::all_of(expected.begin(), expected.end(),
                                          [](const PGMTEST_EXPECTATION& device) { return device.succeeds; });
        EXPECT_EQ(run.exit_code, succeeds && !row.refused ? 0 : 1) << shown;
        unsigned refusals = 0;
        for (std::size_t i = 0; i < devices; ++i)
        {
            const unsigned ops = row.lines[i].ops;
            SCOPED_TRACE("device " + std::to_string(i + 1));
            EXPECT_EQ(pgmtest_state_fault(expected[i], state(i), NO_HISTORY), "") << shown;
            // A device asked for no write is never erased nor programmed, not even with what it holds.
            if (row.refused || !(ops & (PROGRAM | ERASE | SECURE)))
            {
                EXPECT_EQ(array(i).erases() + array(i).programmed_rows(), 0u) << shown;
            }
            if (row.refused)
                refusals += refused_line(run, i, ops);
            else if (succeeds)
                check_words(run.output, i, ops);
        }
        if (row.refused)
        {
            EXPECT_GT(refusals, 0u) << shown;
            EXPECT_FALSE(contains(run.output, "(209060)")) << "the run started\n" << shown;
        }
    }

    // The line refusing the device, naming a bit of its ops that its pass would leave undone; 0 when
    // another line of the pass is the one refused.
    static unsigned refused_line(const PGMTEST_PGMRUN_RESULT& run, std::size_t i, unsigned ops)
    {
        const std::size_t at = run.errors.find("pgmrun: position " + std::to_string(i + 1) + " (kq2b64): ");
        if (at == std::string::npos)
            return 0;
        const std::string line = run.errors.substr(at, run.errors.find('\n', at) - at);
        bool names_a_bit = false;
        for (unsigned bit = 1; bit <= ops; bit <<= 1)
            names_a_bit = names_a_bit || ((ops & bit) && contains(line, "operation " + hex(bit)));
        EXPECT_TRUE(names_a_bit) << line;
        return 1;
    }

    // The device's line after a successful run says each operation it asked as done, and no change
    // it did not ask for.
    static void check_words(const std::string& output, std::size_t i, unsigned ops)
    {
        const std::string head = "pgmrun: device " + std::to_string(i + 1) + " (kq2b64): ";
        const std::size_t at = output.find(head);
        if (ops == 0)
        {
            EXPECT_EQ(at, std::string::npos) << output;
            return;
        }
        ASSERT_NE(at, std::string::npos) << output;
        const std::string line = output.substr(at, output.find('\n', at) - at);
        for (const PGMTEST_OPERATION_ORACLE& row : pgmtest_operation_oracle())
        {
            const bool changes = row.effect == PGMTEST_EFFECT::WRITES_FILE || row.effect == PGMTEST_EFFECT::ERASES ||
                                 row.effect == PGMTEST_EFFECT::SECURES;
            if (ops & row.bit)
            {
                EXPECT_TRUE(contains(line, row.done)) << line;
            }
            else if (changes)
            {
                EXPECT_FALSE(contains(line, row.done)) << line;
            }
        }
    }

    PGMTEST_TEMP_DIR m_dir;
    std::vector<PGMTEST_DEVICE_STATE> m_blank, m_own, m_other;
    std::string m_prepared;
};

TEST_F(PGMRUN_KQ2_PASS_TEST, EachDeviceOfAPassDoesWhatItsOwnLineAsks)
{
    for (const std::size_t devices : {2u, 3u})
    {
        prepare(devices);
        if (HasFatalFailure())
            return;
        for (const ROW& row : ROWS)
            if (row.lines.size() == devices)
                check_row(row);
    }
}
} // namespace pgmrun_kq2_pass
