#include "support/process_run.h"

#include <array>
#include <cstdio>
#include <sys/wait.h>

namespace {

// One word for the shell, whatever the text holds.
std::string shell_quoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace

PGMTEST_PROCESS_RESULT pgmtest_run_process(const std::string& program, const std::vector<std::string>& args)
{
    std::string command = shell_quoted(program);
    for (const std::string& arg : args)
        command += " " + shell_quoted(arg);
    command += " 2>&1";
    PGMTEST_PROCESS_RESULT result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    std::array<char, 4096> buffer{};
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
        result.output.append(buffer.data(), n);
    const int status = pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

PGMTEST_PROCESS_RESULT pgmtest_run_on_default_world(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<std::string> words = {"-u", "PGM_SIM_HARDWARE", program};
    words.insert(words.end(), args.begin(), args.end());
    return pgmtest_run_process("env", words);
}
