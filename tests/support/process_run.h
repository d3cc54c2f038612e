#pragma once
// Runs a program of the build through the shell, as a user would, and collects what it printed.

#include <string>
#include <vector>

struct PGMTEST_PROCESS_RESULT
{
    int exit_code = -1;   // -1 when the process could not be started or did not exit normally
    std::string output;   // standard output and standard error together (apart: standard output)
    std::string errors;   // apart: standard error
    bool timed_out = false; // ended by the runner after its time limit
};

// Runs `program` with the arguments, each quoted as one word for the shell.
PGMTEST_PROCESS_RESULT pgmtest_run_process(const std::string& program, const std::vector<std::string>& args);
// The same with standard error kept apart from standard output.
PGMTEST_PROCESS_RESULT pgmtest_run_process_apart(const std::string& program, const std::vector<std::string>& args);

// Runs a program of the build on the simulated world of a hardware description file (PGM_SIM_HARDWARE;
// an empty path: the embedded default world), standard error apart when `apart` is set. With a time
// limit (seconds, 0: none) a program that has not ended by then is ended, and the result says so: a
// test of something that could hang fails instead of holding up the suite.
PGMTEST_PROCESS_RESULT pgmtest_run_on_world(const std::string& program, const std::string& hardware_file,
                                            const std::vector<std::string>& args, bool apart = false,
                                            unsigned time_limit = 0);

// Runs a program of the build on the embedded default world and, once what it printed (standard
// output and standard error together) holds `mark`, sends it `signal`; then collects the rest. A
// program that never prints the mark is left to end on its own.
PGMTEST_PROCESS_RESULT pgmtest_run_and_signal(const std::string& program, const std::vector<std::string>& args,
                                              const std::string& mark, int signal);

// Runs tclsh with the arguments on the embedded default world (a script may name its own). A tclsh
// is not built with the sanitizers, so in a sanitizer build (sanitizer_preload: their runtimes,
// colon-separated; "" otherwise) it loads our libraries only with the runtimes preloaded, and leak
// checking stays off for what Tcl itself leaves at exit.
PGMTEST_PROCESS_RESULT pgmtest_run_tclsh(const std::string& tclsh, const std::string& sanitizer_preload,
                                         const std::vector<std::string>& args);
