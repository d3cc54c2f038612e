// A programming file named where a chain description belongs is answered with the one road that
// takes it, and program-device answers a file it does not take with the same road. The road, pasted
// as printed (INDEX, DEVICE, MASK and DESCRIPTION filled in) into a shell in the folder the hint was
// read in (a real one: a path the shell would split or read is quoted), or into a chain description
// in another folder, runs and programs the device the file is for, where it sits (a device only in
// a socket on its socket's cable).
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "app/pgmrun_commands.h"
#include "support/pr_bitstream_builder.h"
#include "support/process_run.h"
#include "support/proglib_files.h"
#include "support/sim_state_fields.h"

#include <filesystem>
#include <fstream>
#include <sstream>

// Named, not anonymous: the folder's sources are built as one unit.
namespace pgmrun_file_kind
{
struct ROAD_ROW
{
    const char* file;       // in the examples folder, or one the test writes
    const char* device;     // what fills DEVICE; its cable and place on the chain fill INDEX
    std::string holds;      // the state field that must change: where the device keeps what it was
                            // programmed with (a cable's after the first, "c1.", before it); no
                            // device other than its own changes
    bool after_design = false;  // the road works on the first FPGA running its design
    const char* copy_of = nullptr;  // the example `file` is a copy of, when its name is another
};

// The cables' state (their chains' devices, the flash on an active-serial header, what sits in a
// socket), field by field; the fields of a cable after the first begin with its number ("c1.").
std::map<std::string, std::string> cable_fields()
{
    std::map<std::string, std::string> fields;
    for (std::size_t c = 0; c < sim_world().cable_count(); ++c)
        for (const auto& [name, value] : sim_state_fields(sim_world().cable(c)))
            fields[(c == 0 ? "" : "c" + std::to_string(c) + ".") + name] = value;
    return fields;
}

std::string replaced(std::string text, const std::string& word, const std::string& by)
{
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + by.size()))
        text.replace(at, word.size(), by);
    return text;
}

// The words a shell makes of a command line pasted into it, as the program it runs gets them.
std::vector<std::string> shell_words(const std::string& pasted)
{
    const PGMTEST_PROCESS_RESULT split = pgmtest_run_process("sh", {"-c", "printf '%s\\0' " + pasted});
    EXPECT_EQ(split.exit_code, 0) << pasted << "\n" << split.output;
    std::vector<std::string> words;
    for (std::size_t at = 0; at < split.output.size();)
    {
        const std::size_t end = split.output.find('\0', at);
        if (end == std::string::npos)
            break;
        words.push_back(split.output.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// The command line a hint gives between `command` and `after`, as pasted into a shell with each
// placeholder filled in: the words pgmrun gets after `command`.
std::vector<std::string> pasted_command(const std::string& hint, const std::string& command, const std::string& after,
                                        const std::string& placeholder, const std::string& value)
{
    const std::size_t at = hint.find(command);
    const std::size_t start = at + command.size();
    const std::size_t end = at == std::string::npos ? at : hint.find(after, start);
    EXPECT_NE(end, std::string::npos) << hint;
    return end == std::string::npos ? std::vector<std::string>{}
                                    : shell_words(replaced(hint.substr(start, end - start), placeholder, value));
}

// The lines the message gives to paste: those indented by four blanks.
std::vector<std::string> lines_to_paste(const std::string& message)
{
    std::vector<std::string> lines;
    std::istringstream text(message);
    for (std::string line; std::getline(text, line);)
        if (line.rfind("    ", 0) == 0)
            lines.push_back(line.substr(4));
    return lines;
}

// What follows "not a chain description: " on the hint's first line, and the lines after it.
std::string road_of(const std::string& hint)
{
    const std::string lead = "not a chain description: ";
    const std::size_t at = hint.find(lead);
    return at == std::string::npos ? "" : hint.substr(at + lead.size());
}

// While it lives the process works in another folder.
class WORKING_FOLDER
{
public:
    explicit WORKING_FOLDER(const std::string& path) : m_before(std::filesystem::current_path())
    {
        std::filesystem::current_path(path);
    }
    ~WORKING_FOLDER() { std::filesystem::current_path(m_before); }
    WORKING_FOLDER(const WORKING_FOLDER&) = delete;
    WORKING_FOLDER& operator=(const WORKING_FOLDER&) = delete;

private:
    std::filesystem::path m_before;
};

class PGMRUN_FILE_KIND_TEST : public PGMTEST_DEFAULT_WORLD_TEST
{
protected:
    // The run the hint's road asks for: program-device's command line, or the description its lines
    // make (a line of the cable's chain goes in the default world's description at DEVICE's place).
    PGMTEST_PGMRUN_RESULT run_road(const std::string& hint, const ROAD_ROW& row, const PGMTEST_TEMP_DIR& elsewhere)
    {
        const std::vector<std::string> parts = sim_default_world_parts();
        const auto place = std::find(parts.begin(), parts.end(), row.device);
        std::vector<std::string> command = {"program-device"};
        if (hint.find("with pgmrun program-device INDEX ") != std::string::npos)
        {
            for (const std::string& word : pasted_command(hint, "with pgmrun program-device ", " (INDEX ", "INDEX",
                                                          std::to_string(place - parts.begin() + 1)))
                command.push_back(word);
            return pgmtest_pgmrun(command);
        }
        std::string text;
        for (const std::string& line : lines_to_paste(hint))
            text += replaced(replaced(line, "DEVICE", row.device), "MASK", "0x3") + "\n";
        if (text.rfind("PGMCDF", 0) != 0)
        {
            EXPECT_NE(place, parts.end()) << row.device << " is on no chain";
            std::string chain = "PGMCDF 1\nmode JTAG\n";
            for (auto part = parts.begin(); part != parts.end(); ++part)
                chain += part == place ? text : "device " + *part + " ops=0x0\n";
            text = chain;
        }
        std::ofstream(elsewhere.file("pasted.cdf")) << text;
        command = {"engage"};
        if (hint.find("with pgmrun engage DESCRIPTION ") == std::string::npos)
            command.push_back(elsewhere.file("pasted.cdf"));
        else
            for (const std::string& word : pasted_command(hint, "with pgmrun engage ", ", DESCRIPTION ", "DESCRIPTION",
                                                          elsewhere.file("pasted.cdf")))
                command.push_back(word);
        return pgmtest_pgmrun(command);
    }
};

TEST_F(PGMRUN_FILE_KIND_TEST, EachKindOfFileGetsTheRoadThatProgramsItsDevice)
{
    PGMTEST_TEMP_DIR here;
    PGMTEST_TEMP_DIR elsewhere;
    // A region's bitstream in a PMSF for the first FPGA.
    PGMTEST_PR_FRAME frame;
    frame.region = 1;
    frame.persona = pgmtest_pr_persona(3, 64);
    PGMTEST_PROGRAMMING_FILE pmsf = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_PMSF, "ar5c10", 0);
    pmsf.config = pgmtest_pr_bytes(pgmtest_pr_frame(frame));
    pmsf.pr_mask = std::vector<std::uint8_t>(pmsf.config.size(), 0xFF);
    ASSERT_TRUE(pmsf.write(here.file("region.pmsf")));

    const ROAD_ROW rows[] = {
        {"blinky.sof", "ar5c10", "d0.configurations"},
        {"flash_cpld.pof", "zb2c240", "d1.cfm"},
        {"active_serial.pof", "ksc1", "as.memory"},
        {"flash_fpga_key.ekp", "zb10m08", "d3.flash"},
        {"security_key.ekp", "ls3e20", "d8.volatile_key"},
        {"region.rbf", "ar5c10", "d0.node0.regions", true},
        {"region.pmsf", "ar5c10", "d0.node0.regions", true},
        {"kq2_board.jbc", "kq2b64", "d5.rows"},
        // A device that sits only in a socket in this world, though a JTAG chain could serve it.
        {"krn1.pof", "krn1c4", "c1.socket.memory"},
        // A path the shell would split or read: pasted, the command line gets it whole.
        {"my designs/it's \"$HOME\" (1) \\ `x`;.sof", "ar5c10", "d0.configurations", false, "blinky.sof"},
    };
    // Every kind pgmrun names has a row.
    for (const std::string& extension : pgmrun_programming_file_extensions())
        EXPECT_TRUE(std::any_of(std::begin(rows), std::end(rows), [&](const ROAD_ROW& row) {
            return std::filesystem::path(row.file).extension() == extension;
        })) << "no row runs the road of a " << extension << " file";

    const WORKING_FOLDER working(here.path());
    for (const ROAD_ROW& row : rows)
    {
        SCOPED_TRACE(row.file);
        sim_install_world_text(sim_default_hardware_text());
        if (!std::filesystem::exists(row.file))
        {
            if (const std::filesystem::path folder = std::filesystem::path(row.file).parent_path(); !folder.empty())
                std::filesystem::create_directories(folder);
            std::filesystem::copy_file(example(row.copy_of ? row.copy_of : row.file), row.file);
        }
        if (row.after_design)
        {
            ASSERT_EQ(pgmtest_pgmrun({"program-device", "1", example("blinky.sof")}).exit_code, 0);
        }
        // Named by a path relative to the working folder, as a user would.
        const PGMTEST_PGMRUN_RESULT hint = pgmtest_pgmrun({"engage", row.file});
        EXPECT_EQ(hint.exit_code, 1);
        const std::string road = road_of(hint.errors);
        ASSERT_FALSE(road.empty()) << hint.errors;
        const PGMTEST_PGMRUN_RESULT refused = pgmtest_pgmrun({"program-device", "1", row.file});
        if (road.find("pgmrun program-device") == std::string::npos)
        {
            EXPECT_EQ(refused.exit_code, 1);
            EXPECT_NE(refused.errors.find(", which program-device does not take: " + road), std::string::npos)
                << refused.errors;
            EXPECT_EQ(refused.output, "") << "refused before the run";
        }

        const std::map<std::string, std::string> before = cable_fields();
        const PGMTEST_PGMRUN_RESULT run = run_road(hint.errors, row, elsewhere);
        EXPECT_EQ(run.exit_code, 0) << hint.errors << run.output << run.errors;
        const std::set<std::string> changed = sim_changed_fields(before, cable_fields());
        EXPECT_EQ(changed.count(row.holds), 1u) << "the road did not program the device: " << testing::PrintToString(changed);
        const std::string device = row.holds.substr(0, row.holds.find('.', row.holds.rfind("c1.", 0) == 0 ? 3 : 0) + 1);
        for (const std::string& field : changed)
            EXPECT_EQ(field.rfind(device, 0), 0u) << field << " changed";
    }
}
} // namespace pgmrun_file_kind
