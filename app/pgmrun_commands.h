// pgmrun's sub-commands. Each command lives in its own source file under app/ and registers itself
// with a static PGMRUN_COMMAND object, so adding a command touches no shared list.
#pragma once

#include <string>
#include <vector>

struct PGMRUN_COMMAND
{
    using RUN = int (*)(const std::vector<std::string>& args);

    // name: the first argument that selects the command ("cables", "--report", ...); an empty
    // name marks the default command, run when no other name matches. synopsis: the command line
    // after "pgmrun" (the name and its arguments); description: what the command does. The help
    // puts the descriptions of all commands in one column.
    PGMRUN_COMMAND(const char* name, const char* synopsis, const char* description, RUN run);

    const char* name;
    std::string synopsis;
    std::string description;
    RUN run;
};

const std::vector<const PGMRUN_COMMAND*>& pgmrun_commands();

// The cable named (a unique start of its name will do), or the first attached one; 0 when none.
unsigned long pgmrun_cable_id(const std::string& name);
