// Each command's own help says what each of its arguments and options means, as the README does,
// not only its name in the usage line.
#include "pgmrun_in_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What the help says of an option: its line, which begins with two blanks and its name, and the lines
// indented further under it.
std::string explanation_of(const std::string& help, const std::string& option)
{
    const std::string start = "\n  " + option + " ";
    const std::size_t at = help.find(start);
    if (at == std::string::npos)
        return "";
    std::size_t end = help.find('\n', at + 1);
    while (end != std::string::npos && help.compare(end, 5, "\n    ") == 0)
        end = help.find('\n', end + 1);
    return help.substr(at + start.size(), end - at - start.size());
}

struct OPTION
{
    const char* name;
    std::vector<const char*> mentions; // what the explanation must say
};

struct COMMAND
{
    std::vector<std::string> words; // before --help
    std::vector<OPTION> options;
};

TEST(PgmrunHelp, EachCommandsHelpExplainsEachOfItsOptions)
{
    const COMMAND commands[] = {
        {{"cables"}, {{"--flash", {"loader"}}}},
        {{"--cable", "USB"}, {{"--cable", {"start of its name"}}}},
        {{"engage", "board.cdf"},
         {{"--mode", {"jtag_socket", "mode"}}, {"--cable", {"default the first"}}, {"--save", {"0x8", "programs it again"}}}},
        {{"export", "board.cdf"},
         {{"--svf", {"Serial Vector Format"}},
          {"--no-tdo-compare", {"IDCODE"}},
          {"--idle-clocks", {"default 16"}},
          {"--settle-ms", {"default 0"}},
          {"--jam", {"STAPL"}}}},
        {{"program-device"}, {{"--cable", {"scanned"}}, {"--child-ops", {"bit 31", "0x80000002"}}}},
        {{"locate"}, {{"--tries", {"default 3"}}}},
        {{"power-cycle"}, {{"--cable", {"--sim-state"}}}},
        {{"--report"}, {{"FILE", {".pof", ".akf", ".ccert"}}}},
    };
    for (const COMMAND& command : commands) {
        std::vector<std::string> args = command.words;
        args.push_back("--help");
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun(args);
        SCOPED_TRACE(command.words[0] + " --help:\n" + run.output);
        EXPECT_EQ(run.exit_code, 0);
        for (const OPTION& option : command.options) {
            const std::string said = explanation_of(run.output, option.name);
            EXPECT_NE(said, "") << option.name << " is not explained";
            for (const char* mention : option.mentions)
                EXPECT_NE(said.find(mention), std::string::npos) << option.name << " does not say " << mention;
        }
    }
}

} // namespace
