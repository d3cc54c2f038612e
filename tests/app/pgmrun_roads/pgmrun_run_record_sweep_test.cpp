// pgmrun's line after a run against what the device models hold: every device of the default world,
// alone on a fresh board of its own, asked for each operation bit (its own, its flash block's, its
// region's, its fuse file's) with the file the example descriptions give it. A run that succeeds
// names a change only where the device's model changed, and every change it made; a run refused
// before it starts leaves the model as it was.
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "support/operation_oracle.h"
#include "support/proglib_files.h"
#include "support/sim_state_fields.h"

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

// Named, not anonymous: the folder's sources are built as one unit.
namespace pgmrun_run_record_sweep
{
// One device line of an example description, and the board the line's device sits on.
struct EXAMPLE_LINE
{
    std::size_t position;  // in the default world's chain
    std::string line;      // the description's line as written
};

// The operation bits a row asks for, one at a time.
constexpr unsigned OWN_BITS[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x80};
// The SDM device's operations that take no data.
constexpr unsigned SDM_OWN_BITS[] = {0x800, 0x1000};
constexpr unsigned FUSE_BITS[] = {0x1, 0x8};

// Whether the work a done part names changes the device, as the operation oracle has each
// operation's effect: a program (a design "configured", a region "reconfigured"), an erase or a
// secure changes it, a read, a pin hold, a special operation or a trace does not.
bool says_change(const std::string& part)
{
    for (const PGMTEST_OPERATION_ORACLE& row : pgmtest_operation_oracle())
    {
        const bool named = part.find(row.done) != std::string::npos ||
                           (row.bit == PGM_OP_PROGRAM && part.find("configured") != std::string::npos);
        if (named && (row.effect == PGMTEST_EFFECT::WRITES_FILE || row.effect == PGMTEST_EFFECT::ERASES ||
                      row.effect == PGMTEST_EFFECT::SECURES))
            return true;
    }
    return false;
}

// The default world's text split into the first cable's line and each device's block (its line and
// the node lines that follow it), in chain order.
struct DEFAULT_BOARD
{
    std::string cable;
    std::vector<std::string> devices;
};

DEFAULT_BOARD default_board()
{
    DEFAULT_BOARD board;
    std::istringstream text(sim_default_hardware_text());
    std::string line;
    std::getline(text, board.cable);
    while (std::getline(text, line))
    {
        if (line.rfind("device ", 0) == 0)
            board.devices.push_back(line + "\n");
        else if (line.rfind("node ", 0) == 0 && !board.devices.empty())
            board.devices.back() += line + "\n";
        else
            break; // the first cable's chain ends
    }
    return board;
}

class PGMRUN_RUN_RECORD_SWEEP_TEST : public PGMTEST_ROAD_TEST<>
{
protected:
    // The example descriptions' lines, one per device of the default world's first cable (every
    // device a description names with its file), with the SDM device's flash line beside its
    // configuration line.
    std::vector<EXAMPLE_LINE> example_lines() const
    {
        std::vector<EXAMPLE_LINE> lines;
        for (const char* description : {"every_device.cdf", "sdm_flash.cdf"})
        {
            std::ifstream in(example(description));
            std::string line;
            std::size_t position = 0;
            while (std::getline(in, line))
            {
                if (line.rfind("device ", 0) != 0)
                    continue;
                const std::size_t at = position++;
                if (line.find("file=") == std::string::npos)
                    continue;
                lines.push_back({at, line});
            }
        }
        return lines;
    }

    // The line with every operation mask set as asked (absent ones 0), files made absolute.
    std::string asked_line(const EXAMPLE_LINE& example, unsigned ops, unsigned child, unsigned pr, unsigned fuse) const
    {
        static const std::regex masks(R"( (ops|child0|pr_ops|fuse_ops)=0x[0-9A-Fa-f]+)");
        static const std::regex files(R"((file|pr_file)=")");
        std::string line = std::regex_replace(example.line, masks, "");
        line = std::regex_replace(line, files, "$1=\"" + m_dir.path() + "/");
        if (pr == 0)
            line = std::regex_replace(line, std::regex(R"( pr_file="[^"]*")"), "");
        line += " ops=0x" + hex(ops);
        // A flash block the line names is always given its mask: without one it takes the device's.
        if (child || example.line.find(" child0=") != std::string::npos)
            line += " child0=0x" + hex(child);
        if (pr)
            line += " pr_ops=0x" + hex(pr);
        if (fuse)
            line += " fuse_ops=0x" + hex(fuse) + " fuse0=\"" + fuse_file() + "\"";
        return line;
    }

    // The operations the example line asks of the device itself.
    static unsigned own_ops(const EXAMPLE_LINE& example)
    {
        std::smatch found;
        static const std::regex ops(R"( ops=0x([0-9A-Fa-f]+))");
        return std::regex_search(example.line, found, ops) ? static_cast<unsigned>(std::stoul(found[1], nullptr, 16)) : 0u;
    }

    // Fresh copies of the files the example line names, which a run may change (a trace is
    // written over its file).
    void copy_files(const EXAMPLE_LINE& row) const
    {
        static const std::regex named(R"re(file="([^"]*)")re");
        for (auto it = std::sregex_iterator(row.line.begin(), row.line.end(), named); it != std::sregex_iterator(); ++it)
        {
            std::ifstream from(example((*it)[1]), std::ios::binary);
            std::ofstream(m_dir.file((*it)[1]), std::ios::binary | std::ios::trunc) << from.rdbuf();
        }
    }

    std::string fuse_file() const
    {
        const std::string path = m_dir.file("rows.fuse");
        std::ofstream(path) << "PGMFUSE 1\nrow 0 8 0x1\n";
        return path;
    }

    static std::string hex(unsigned value)
    {
        char text[16];
        std::snprintf(text, sizeof text, "%X", value);
        return text;
    }

    PGMTEST_PGMRUN_RESULT engage(const std::string& line)
    {
        const std::string path = m_dir.file("row.cdf");
        std::ofstream(path, std::ios::trunc) << "PGMCDF 1\nmode JTAG\n" << line << "\n";
        return pgmtest_pgmrun({"engage", path});
    }

    // Runs the line on a fresh board holding the example's device alone (after `before`, a line
    // run first to give the device a design or data the row acts on) and checks the run's words
    // against the model's change.
    void check_row(const EXAMPLE_LINE& example, const std::string& line, const std::string& before = "")
    {
        SCOPED_TRACE(line);
        const DEFAULT_BOARD board = default_board();
        ASSERT_LT(example.position, board.devices.size());
        sim_install_world_text(board.cable + "\n" + board.devices[example.position]);
        copy_files(example);
        // A device that takes no such preparation (a file without a design) takes the row as it is.
        if (!before.empty())
            engage(before);
        const std::map<std::string, std::string> state_before = sim_state_fields(sim_world().cable(0));
        const PGMTEST_DEVICE_STATE device_before = pgmtest_device_state(sim_world().cable(0), "d0");
        const PGMTEST_PGMRUN_RESULT run = engage(line);
        const std::set<std::string> changed = sim_changed_fields(state_before, sim_state_fields(sim_world().cable(0)));
        const std::string shown = run.output + run.errors;
        // A run the engine ended in success that left asked work undone fails, its last line naming
        // that work: what it says it did is held to the model all the same.
        const std::size_t undone_at = run.errors.rfind("pgmrun: device 1 (");
        const bool left_undone = run.exit_code == 1 && undone_at != std::string::npos &&
                                 run.errors.find("not done", undone_at) != std::string::npos &&
                                 run.errors.find('\n', undone_at) + 1 == run.errors.size();
        if (run.exit_code != 0 && !left_undone)
        {
            // Refused before the engine started: nothing of the device was touched.
            if (run.output.find("(209060)") == std::string::npos)
            {
                EXPECT_TRUE(changed.empty()) << "changed " << *changed.begin() << "\n" << shown;
            }
            return;
        }
        const std::size_t at = run.output.find("pgmrun: device 1 (");
        ASSERT_TRUE(at != std::string::npos || left_undone) << "a run that succeeded says what it did\n" << shown;
        const std::string said = at == std::string::npos ? "" : run.output.substr(at, run.output.find('\n', at) - at);
        const std::string work = said.empty() ? "" : said.substr(said.find("): ") + 3);
        bool claims_change = false;
        std::istringstream parts(work);
        for (std::string part; std::getline(parts, part, ';');)
            claims_change = claims_change || says_change(part);
        if (claims_change)
        {
            EXPECT_FALSE(changed.empty()) << "the line names a change the model does not hold: " << said << "\n" << shown;
        }
        else
        {
            EXPECT_TRUE(changed.empty()) << "the model changed (" << *changed.begin()
                                         << ") and the line does not say so: " << said << "\n" << shown;
        }
        // A secure said alone only programs security bits; an erase said without a program leaves
        // every byte it changed erased.
        const PGMTEST_DEVICE_STATE device_after = pgmtest_device_state(sim_world().cable(0), "d0");
        const bool programs = work.find("programmed") != std::string::npos || work.find("configured") != std::string::npos;
        if (!programs && work.find("secured") != std::string::npos)
        {
            PGMTEST_EXPECTATION secured;
            secured.state = device_before;
            secured.secured = true;
            EXPECT_EQ(pgmtest_state_fault(secured, device_after, {"configurations"}), "") << said << "\n" << shown;
        }
        if (!programs && work.find("erased") != std::string::npos)
        {
            for (const auto& [name, memory] : device_after.memories)
                for (const auto& [page, bytes] : memory.pages)
                    for (std::size_t i = 0; i < bytes.size(); ++i)
                    {
                        const std::uint64_t address = page * PGMTEST_MEMORY::PAGE + i;
                        if (bytes[i] != device_before.memories.at(name).at(address) && bytes[i] != memory.erased)
                        {
                            ADD_FAILURE() << name << " at " << address << " changed to a byte not erased: " << said;
                            return;
                        }
                    }
        }
    }

    PGMTEST_TEMP_DIR m_dir;
};

// The device's own operations, one bit at a time. Erase and secure act on a device that holds its
// file (programmed first), so their change shows.
TEST_F(PGMRUN_RUN_RECORD_SWEEP_TEST, EachOwnOperationSaysWhatTheModelHolds)
{
    const std::vector<EXAMPLE_LINE> lines = example_lines();
    std::set<std::size_t> covered;
    for (const EXAMPLE_LINE& example : lines)
    {
        covered.insert(example.position);
        const bool sdm = example.line.find("ts1s40") != std::string::npos;
        std::vector<unsigned> bits(std::begin(OWN_BITS), std::end(OWN_BITS));
        if (sdm)
            bits.insert(bits.end(), std::begin(SDM_OWN_BITS), std::end(SDM_OWN_BITS));
        for (const unsigned bit : bits)
        {
            const bool needs_data = bit == PGM_OP_ERASE || bit == PGM_OP_SECURE;
            check_row(example, asked_line(example, bit, 0, 0, 0),
                      needs_data ? asked_line(example, PGM_OP_PROGRAM, 0, 0, 0) : "");
        }
    }
    // Every device of the default world has its line: a device added without one fails here.
    EXPECT_EQ(covered.size(), sim_default_world_parts().size());
}
// The flash block of each line that names one (behind a loader, behind the SDM device), one bit at
// a time, the device itself asked for nothing in the run.
TEST_F(PGMRUN_RUN_RECORD_SWEEP_TEST, EachFlashBlockOperationSaysWhatTheModelHolds)
{
    for (const EXAMPLE_LINE& example : example_lines())
    {
        if (example.line.find("child0=") == std::string::npos)
            continue;
        // A loader's FPGA takes the loader's design first (its own operations as the example asks).
        for (const unsigned bit : OWN_BITS)
        {
            const bool needs_data = bit == PGM_OP_ERASE || bit == PGM_OP_SECURE;
            const unsigned data = needs_data ? unsigned(PGM_OP_PROGRAM) : 0u;
            check_row(example, asked_line(example, 0, bit, 0, 0),
                      own_ops(example) || data ? asked_line(example, own_ops(example), data, 0, 0) : "");
        }
    }
}

// The region of the line that names one, one bit at a time, on a device configured first (the
// region lives in its design); and the SDM device's fuse file, programmed and examined.
TEST_F(PGMRUN_RUN_RECORD_SWEEP_TEST, EachRegionAndFuseOperationSaysWhatTheModelHolds)
{
    unsigned regions = 0, fuses = 0;
    for (const EXAMPLE_LINE& example : example_lines())
    {
        if (example.line.find("pr_file=") != std::string::npos)
        {
            ++regions;
            for (const unsigned bit : OWN_BITS)
                check_row(example, asked_line(example, 0, 0, bit, 0), asked_line(example, PGM_OP_PROGRAM, 0, 0, 0));
        }
        if (example.line.find("ts1s40") != std::string::npos && example.line.find("child0=") == std::string::npos)
        {
            ++fuses;
            for (const unsigned bit : FUSE_BITS)
                check_row(example, asked_line(example, 0, 0, 0, bit));
        }
    }
    EXPECT_EQ(regions, 1u);
    EXPECT_EQ(fuses, 1u);
}
} // namespace pgmrun_run_record_sweep
