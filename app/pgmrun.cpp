// pgmrun: the command-line front end. It only calls the exported interfaces of the two libraries;
// each sub-command is a source file of its own that registers a PGMRUN_COMMAND.
#include "pgmrun_commands.h"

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
    std::fputs("usage:\n", stdout);
    for (const PGMRUN_COMMAND* command : registry())
        std::printf("  pgmrun %s\n", command->usage);
}

} // namespace

PGMRUN_COMMAND::PGMRUN_COMMAND(const char* name_, const char* usage_, RUN run_)
    : name(name_), usage(usage_), run(run_)
{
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
