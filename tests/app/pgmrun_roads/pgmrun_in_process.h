// pgmrun's commands run in the test's own process (pgmrun_run), on the world the test installed
// and on its virtual clock, with what they print captured. A test program that uses this links the
// object library pgmrun_commands.
#pragma once

#include <string>
#include <vector>

struct PGMTEST_PGMRUN_RESULT
{
    int exit_code = -1;
    std::string output;   // standard output
    std::string errors;   // standard error
};

PGMTEST_PGMRUN_RESULT pgmtest_pgmrun(const std::vector<std::string>& args);

// The path a "Saved the examined data of ... in PATH" line of the output names (before a note in
// brackets that may follow it); "" when none.
std::string pgmtest_saved_path(const std::string& output);
