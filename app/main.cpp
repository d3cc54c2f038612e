// pgmrun: the command-line front end. It only calls the exported interfaces of the two libraries;
// the commands are in the pgmrun_*.cpp sources (tests run them in-process through pgmrun_run).
#include "pgmrun_commands.h"

#include <cstdio>
#include <exception>

#include <malloc.h>

int main(int argc, char** argv)
{
    // Images and scans are megabytes each and short-lived: a fixed threshold keeps them in their own
    // mappings, returned on release, instead of letting the heap grow to hold them all at once.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // Whatever a user types, the program ends with a message and a status, never an abort.
    try {
        return pgmrun_run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "pgmrun: %s\n", failure.what());
    } catch (...) {
        std::fputs("pgmrun: an unexpected failure ended the run\n", stderr);
    }
    return PGMRUN_EXIT_FAILED;
}
