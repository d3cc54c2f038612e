// pgmrun's sub-commands. Each command lives in its own source file under app/ and registers itself
// with a static PGMRUN_COMMAND object, so adding a command touches no shared list.
#pragma once

#include <string>
#include <vector>

struct PGMRUN_COMMAND
{
    using RUN = int (*)(const std::vector<std::string>& args);

    // name: the first argument that selects the command ("cables", "--report", ...); an empty
    // name marks the default command, run when no other name matches.
    PGMRUN_COMMAND(const char* name, const char* usage, RUN run);

    const char* name;
    const char* usage;
    RUN run;
};

const std::vector<const PGMRUN_COMMAND*>& pgmrun_commands();
