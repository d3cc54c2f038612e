#pragma once
// Runs a program of the build through the shell, as a user would, and collects what it printed.

#include <string>
#include <vector>

struct PGMTEST_PROCESS_RESULT
{
    int exit_code = -1;   // -1 when the process could not be started or did not exit normally
    std::string output;   // standard output and standard error together
};

// Runs `program` with the arguments, each quoted as one word for the shell.
PGMTEST_PROCESS_RESULT pgmtest_run_process(const std::string& program, const std::vector<std::string>& args);
// The same on the embedded default world: PGM_SIM_HARDWARE is taken out of the environment.
PGMTEST_PROCESS_RESULT pgmtest_run_on_default_world(const std::string& program, const std::vector<std::string>& args);
