// pgmrun: the command-line front end. It only calls the exported interfaces of the two libraries;
// each sub-command is a source file of its own that registers a PGMRUN_COMMAND.
#include "pgmrun_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

std::vector<const PGMRUN_COMMAND*>& registry()
{
    static std::vector<const PGMRUN_COMMAND*> commands;
    return commands;
}

void print_usage()
{
    std::size_t width = 0;
    for (const PGMRUN_COMMAND* command : registry())
        width = std::max(width, command->synopsis.size());
    std::fputs("usage:\n", stdout);
    for (const PGMRUN_COMMAND* command : registry())
        std::printf("  pgmrun %-*s  %s\n", static_cast<int>(width), command->synopsis.c_str(),
                    command->description.c_str());
}

// Where a one-text usage divides: the first line break, or the first run of two or more blanks.
std::size_t usage_split(const std::string& usage)
{
    const std::size_t line_break = usage.find('\n');
    const std::size_t blanks = usage.find("  ");
    return std::min(line_break, blanks);
}

std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

} // namespace

PGMRUN_COMMAND::PGMRUN_COMMAND(const char* name_, const char* synopsis_, const char* description_, RUN run_)
    : name(name_), synopsis(synopsis_), description(description_), run(run_)
{
    registry().push_back(this);
}

PGMRUN_COMMAND::PGMRUN_COMMAND(const char* name_, const char* usage_, RUN run_) : name(name_), run(run_)
{
    const std::string usage = usage_;
    const std::size_t split = usage_split(usage);
    synopsis = trimmed(usage.substr(0, split));
    if (split != std::string::npos)
        description = trimmed(usage.substr(split));
    registry().push_back(this);
}

const std::vector<const PGMRUN_COMMAND*>& pgmrun_commands() { return registry(); }

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
        print_usage();
        return 0;
    }
    const PGMRUN_COMMAND* fallback = nullptr;
    for (const PGMRUN_COMMAND* command : registry()) {
        if (command->name[0] == '\0')
            fallback = command;
        else if (!args.empty() && args[0] == command->name)
            return command->run({args.begin() + 1, args.end()});
    }
    if (fallback)
        return fallback->run(args);
    print_usage();
    return args.empty() ? 0 : 1;
}
