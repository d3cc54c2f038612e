#pragma once
// pgmrun as a user runs it on a simulated world: the build's example files, hardware and chain
// descriptions the tests write, and the devices' state kept in a folder between runs.
#include "support/process_run.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline std::string pgmrun_example(const std::string& name) { return std::string(PGM_EXAMPLES_DIR) + "/" + name; }

inline void pgmrun_write_text(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string pgmrun_read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool pgmrun_says(const PGMTEST_PROCESS_RESULT& run, const std::string& text)
{
    return run.output.find(text) != std::string::npos;
}

// pgmrun on the world of a hardware description file (empty: the default world), its devices'
// state kept in the folder `state` when one is given.
inline PGMTEST_PROCESS_RESULT pgmrun_on(const std::string& hardware, std::vector<std::string> args,
                                        const std::string& state = "")
{
    if (!state.empty())
        args.insert(args.begin(), {"--sim-state", state});
    return pgmtest_run_on_world(PGMRUN_PATH, hardware, args);
}
