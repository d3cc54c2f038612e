// The README's examples run as shown: they are read from the README itself, so an example that
// stops working, or a README that drifts from the programs, fails here.
#include "support/process_run.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using RESULT = PGMTEST_PROCESS_RESULT;

std::vector<std::string> readme_lines()
{
    std::ifstream in(PGM_README_PATH);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool starts_with(const std::string& text, const std::string& start)
{
    return text.rfind(start, 0) == 0;
}

// The block of lines indented by `indent` that starts with `first`, without the indent.
std::vector<std::string> block_starting(const std::string& indent, const std::string& first)
{
    const std::vector<std::string> lines = readme_lines();
    std::vector<std::string> block;
    for (const std::string& line : lines)
    {
        if (block.empty() && line != indent + first)
            continue;
        if (!starts_with(line, indent))
            break;
        block.push_back(line.substr(indent.size()));
    }
    return block;
}

// A README path under build/ is one in this build's folder, and one under /tmp/ one in the
// test's own folder (so that no earlier or other run's files are found there).
std::string in_build(const std::string& word, const PGMTEST_TEMP_DIR& scratch)
{
    if (starts_with(word, "/tmp/"))
        return scratch.path() + word.substr(4);
    return starts_with(word, "build/") ? std::string(PGM_BUILD_DIR) + word.substr(5) : word;
}

void write_text(const std::string& path, const std::vector<std::string>& lines)
{
    std::ofstream out(path, std::ios::binary);
    for (const std::string& line : lines)
        out << line << "\n";
}

// "{...}" for Tcl: the README's texts have balanced braces.
std::string braced(const std::string& text)
{
    return "{" + text + "}";
}
} // namespace

// The README's list of pgmrun's commands and pgmrun --help name the same commands in one order: a
// command registered later that neither lists fails here.
TEST(ReadmeExamples, TheHelpListsTheCommandsAsTheReadmeDoes)
{
    const auto first_words = [](const std::vector<std::string>& lines, const std::string& start) {
        std::vector<std::string> words;
        for (const std::string& line : lines)
            if (starts_with(line, start))
                words.push_back(line.substr(start.size(), line.find(' ', start.size()) - start.size()));
        return words;
    };
    std::vector<std::string> section;
    bool in_section = false;
    for (const std::string& line : readme_lines())
    {
        if (starts_with(line, "## "))
            in_section = line == "## Running `pgmrun`";
        else if (in_section)
            section.push_back(line);
    }
    const RESULT help = pgmtest_run_process_apart(PGMRUN_PATH, {"--help"});
    ASSERT_EQ(help.exit_code, 0);
    std::vector<std::string> help_lines;
    std::istringstream text(help.output);
    for (std::string line; std::getline(text, line);)
        help_lines.push_back(line);
    const std::vector<std::string> listed = first_words(section, "    pgmrun ");
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(first_words(help_lines, "  pgmrun "), listed);
}

TEST(ReadmeExamples, PgmrunLinesRunAsShown)
{
    const std::string program = "build/pgmrun ";
    const PGMTEST_TEMP_DIR scratch;
    std::size_t lines = 0;
    for (const std::string& line : readme_lines())
    {
        const std::size_t at = line.find(program);
        if (!starts_with(line, "    ") || at == std::string::npos)
            continue;
        std::istringstream words(line.substr(at + program.size()));
        std::vector<std::string> args;
        for (std::string word; words >> word && word != "#";)   // a "# ..." comment says what it does
            args.push_back(in_build(word, scratch));
        // A line may name its board: "PGM_SIM_HARDWARE=FILE build/pgmrun ...".
        const std::string board_setting = "PGM_SIM_HARDWARE=";
        const std::size_t board = line.find(board_setting);
        const std::string hardware =
            board < at ? in_build(line.substr(board + board_setting.size(), line.find(' ', board) - board -
                                                                                 board_setting.size()),
                                  scratch)
                       : std::string();
        const RESULT result = pgmtest_run_on_world(PGMRUN_PATH, hardware, args);
        EXPECT_EQ(result.exit_code, 0) << line << "\n" << result.output;
        ++lines;
    }
    EXPECT_GE(lines, 6u) << "the README's pgmrun lines were not found";
}

TEST(ReadmeExamples, ChainDescriptionEngagesTheDefaultWorld)
{
    const std::vector<std::string> description = block_starting("      ", "PGMCDF 1");
    ASSERT_FALSE(description.empty());
    PGMTEST_TEMP_DIR dir;
    std::filesystem::copy_file(std::string(PGM_BUILD_DIR) + "/examples/blinky.sof", dir.file("blinky.sof"));
    write_text(dir.file("board.cdf"), description);
    const RESULT result = pgmtest_run_on_world(PGMRUN_PATH, "", {"engage", dir.file("board.cdf")});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("Configuration succeeded -- 1 device(s) configured"), std::string::npos)
        << result.output;
}

TEST(ReadmeExamples, HardwareDescriptionBuildsItsWorld)
{
    std::vector<std::string> description;
    for (const std::string& line : readme_lines())
        if (starts_with(line, "    cable ") || starts_with(line, "    device "))
            description.push_back(line.substr(4));
    ASSERT_GE(description.size(), 2u);
    PGMTEST_TEMP_DIR dir;
    write_text(dir.file("world.txt"), description);
    const RESULT result = pgmtest_run_on_world(PGMRUN_PATH, dir.file("world.txt"), {"cables"});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("1) USB-Zapline [USB-0]"), std::string::npos) << result.output;
}

// Each command runs in turn; a "# -> result" or "# -> error: text" line under it is what it must
// give, and a command without one must succeed.
TEST(ReadmeExamples, TclSessionGivesTheResultsShown)
{
    const std::vector<std::string> session = block_starting("    ", "lappend auto_path build");
    ASSERT_FALSE(session.empty());
    std::string script = "set failures 0\n"
                         "proc run {script} { set ::status [catch {uplevel #0 $script} ::result]; set ::script $script }\n"
                         "proc expect {status text} {\n"
                         "    if {$::status != $status || $::result ne $text} {\n"
                         "        puts \"FAIL: $::script gave $::status {$::result}\"; incr ::failures\n"
                         "    }\n"
                         "}\n";
    for (std::size_t i = 0; i < session.size(); ++i)
    {
        if (starts_with(session[i], "#"))
            continue;
        std::string command = session[i].substr(0, session[i].find(";#"));
        if (command == "lappend auto_path build")
            command = std::string("lappend auto_path ") + PGM_BUILD_DIR;
        script += "run " + braced(command) + "\n";
        const std::string next = i + 1 < session.size() ? session[i + 1] : "";
        if (starts_with(next, "# -> error: "))
            script += "expect 1 " + braced(next.substr(12)) + "\n";
        else if (starts_with(next, "# -> "))
            script += "expect 0 " + braced(next.substr(5)) + "\n";
        else
            script += "expect 0 $::result\n";
    }
    script += "puts \"failures: $failures\"\nexit [expr {$failures != 0}]\n";
    PGMTEST_TEMP_DIR dir;
    write_text(dir.file("session.tcl"), {script});
    const RESULT result = pgmtest_run_tclsh(PGM_TCLSH, PGM_SANITIZER_PRELOAD, {dir.file("session.tcl")});
    EXPECT_EQ(result.exit_code, 0) << result.output << "\n" << script;
    EXPECT_NE(result.output.find("failures: 0"), std::string::npos) << result.output;
}
