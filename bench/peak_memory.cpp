// Runs a program and prints the peak resident memory of its process in KiB (the kernel's count,
// as getrusage gives it for a child): bench/count_instructions.sh sets each step of a road against
// the one before, and bench/peak_budgets holds each budgeted run to its budget. The program's own
// output is dropped; the exit status is the program's.
//
//   peak_memory PROGRAM [ARGUMENT ...]
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fputs("usage: peak_memory PROGRAM [ARGUMENT ...]\n", stderr);
        return 2;
    }
    const pid_t child = fork();
    if (child < 0)
    {
        std::perror("peak_memory: fork");
        return 2;
    }
    if (child == 0)
    {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
        {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child)
    {
        std::perror("peak_memory: wait4");
        return 2;
    }
    std::printf("%ld\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
