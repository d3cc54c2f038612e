/*
 * Runs child programs and collects their output and exit code. Most runs quote their words into
 * one command line that popen gives to the shell; runs on a chosen world go through env, which
 * sets or clears PGM_SIM_HARDWARE, and through timeout when there is a limit. The signalling run
 * forks and execs by itself instead, because it needs the child's process id, which popen does not
 * give.
 */
#include "support/process_run.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One word for the shell, whatever the text holds.
std::string shell_quoted(const std::string& text)
{
    // The shell takes everything between single quotes literally except the quote itself, so a
    // quote closes the string, adds an escaped one and reopens it: it's becomes 'it'\''s'. Empty
    // text gives '', which still counts as a word.
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string command_line(const std::string& program, const std::vector<std::string>& args)
{
    std::string command = shell_quoted(program);
    for (const std::string& arg : args)
        command += " " + shell_quoted(arg);
    return command;
}

PGMTEST_PROCESS_RESULT run_command(const std::string& command)
{
    PGMTEST_PROCESS_RESULT result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    std::array<char, 4096> buffer{};
    // Reading to end of file before pclose lets the child write all it has; the explicit length
    // keeps null bytes in the output.
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
        result.output.append(buffer.data(), n);
    const int status = pclose(pipe);
    // This is the status of the shell, which reports 127 for a program it cannot find.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace

PGMTEST_PROCESS_RESULT pgmtest_run_process(const std::string& program, const std::vector<std::string>& args)
{
    // The redirection is added after the quoting, or it would reach the program as an argument.
    return run_command(command_line(program, args) + " 2>&1");
}

PGMTEST_PROCESS_RESULT pgmtest_run_process_apart(const std::string& program, const std::vector<std::string>& args)
{
    char errors_path[] = "/tmp/pgmtest_stderr_XXXXXX";
    // mkstemp replaces the X's in place and creates the file; only the name is needed, since the
    // shell opens the file again for the redirection.
    const int fd = mkstemp(errors_path);
    if (fd < 0)
        return {};
    close(fd);
    PGMTEST_PROCESS_RESULT result = run_command(command_line(program, args) + " 2>" + shell_quoted(errors_path));
    // Standard error is complete here, as run_command returns only after pclose has waited for the
    // command.
    std::ifstream in(errors_path, std::ios::binary);
    result.errors.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::remove(errors_path);
    return result;
}

namespace {

// The words of `env` that run program with args on the world of hardware_file, with extra
// environment settings.
std::vector<std::string> env_words(const std::string& program, const std::string& hardware_file,
                                   const std::vector<std::string>& settings, const std::vector<std::string>& args)
{
    // With no hardware file, -u drops a PGM_SIM_HARDWARE inherited from the caller. The settings
    // must come before the program, because env takes the first word that is not an assignment as
    // the command.
    std::vector<std::string> words = hardware_file.empty() ? std::vector<std::string>{"-u", "PGM_SIM_HARDWARE"}
                                                           : std::vector<std::string>{"PGM_SIM_HARDWARE=" + hardware_file};
    words.insert(words.end(), settings.begin(), settings.end());
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

} // namespace

PGMTEST_PROCESS_RESULT pgmtest_run_on_world(const std::string& program, const std::string& hardware_file,
                                            const std::vector<std::string>& args, bool apart, unsigned time_limit)
{
    std::vector<std::string> words = env_words(program, hardware_file, {}, args);
    if (time_limit == 0)
        return apart ? pgmtest_run_process_apart("env", words) : pgmtest_run_process("env", words);
    // coreutils' timeout ends the program (and kills it a second later should it stay), then exits
    // 124, or 137 after the kill.
    words.insert(words.begin(), {"--kill-after=1", std::to_string(time_limit), "env"});
    PGMTEST_PROCESS_RESULT result =
        apart ? pgmtest_run_process_apart("timeout", words) : pgmtest_run_process("timeout", words);
    result.timed_out = result.exit_code == 124 || result.exit_code == 137;
    return result;
}

PGMTEST_PROCESS_RESULT pgmtest_run_tclsh(const std::string& tclsh, const std::string& sanitizer_preload,
                                         const std::vector<std::string>& args)
{
    std::vector<std::string> settings;
    // Passed through env, the preload reaches tclsh but not the shell or env itself.
    if (!sanitizer_preload.empty())
        settings = {"LD_PRELOAD=" + sanitizer_preload, "ASAN_OPTIONS=detect_leaks=0"};
    return pgmtest_run_process("env", env_words(tclsh, "", settings, args));
}

PGMTEST_PROCESS_RESULT pgmtest_run_and_signal(const std::string& program, const std::vector<std::string>& args,
                                              const std::string& mark, int signal)
{
    PGMTEST_PROCESS_RESULT result;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return result;
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `words`, which must stay unchanged until execv.
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0)
    {
        dup2(pipe_fds[1], STDOUT_FILENO);
        dup2(pipe_fds[1], STDERR_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        unsetenv("PGM_SIM_HARDWARE");
        execv(program.c_str(), argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent; this line is
        // reached only when execv failed.
        _exit(127);
    }
    // While the parent holds a write end open, read never reports end of file and the loop below
    // would not finish.
    close(pipe_fds[1]);
    if (child < 0)
    {
        close(pipe_fds[0]);
        return result;
    }
    bool signalled = false;
    std::array<char, 4096> buffer{};
    for (ssize_t n; (n = read(pipe_fds[0], buffer.data(), buffer.size())) != 0;)
    {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        result.output.append(buffer.data(), std::size_t(n));
        // The whole output so far is searched because the mark can be split over two reads. A
        // failed kill leaves `signalled` false, so the next read tries again.
        if (!signalled && result.output.find(mark) != std::string::npos)
            signalled = kill(child, signal) == 0;
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A child that the signal kills gives -1; one that catches it and exits gives its own code.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
