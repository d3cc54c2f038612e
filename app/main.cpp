// pgmrun: the command-line front end. It only calls the exported interfaces of the two libraries;
// the commands are in the pgmrun_*.cpp sources (tests run them in-process through pgmrun_run).
#include "pgmrun_commands.h"
#include "pgmrun_stop.h"

#include "platform/corelib/corelib_fileio.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <malloc.h>
#include <unistd.h>

namespace {

// A command starts with hundreds of allocations (the simulated world, the device descriptions) that
// grow the heap a page at a time, and on machines that give fresh memory slowly the first touch of
// each page costs more than the work done in it. The heap's growth is moved onto huge pages: its
// break goes to a huge-page boundary, the first huge page is held by a few blocks (untouched but for
// their headers, so it costs no memory), and the heap past it asks for huge pages.
void grow_heap_in_huge_pages()
{
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t(2) << 20;
    constexpr std::size_t HEAP_BYTES = std::size_t(8) << 20;
    constexpr std::size_t PIECE = std::size_t(512) << 10;   // below the mapping threshold: from the heap
    constexpr std::size_t SLACK = 64;                       // malloc's header and alignment
    // Held for the whole run, where leak checkers see them.
    static std::array<void*, HUGE_PAGE / PIECE + 1> s_held{};
    const auto now = reinterpret_cast<std::uintptr_t>(sbrk(0));
    const std::uintptr_t first = (now + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    const std::uintptr_t second = first + HUGE_PAGE;
    if (now == std::uintptr_t(-1) || sbrk(static_cast<intptr_t>(first - now)) == reinterpret_cast<void*>(-1))
        return;
    mallopt(M_TOP_PAD, static_cast<int>(HEAP_BYTES));
    std::uintptr_t next = first;
    for (void*& held : s_held)
    {
        if (next < first || next + 2 * SLACK >= second)
            break;
        const std::size_t size = std::min<std::size_t>(PIECE, second - next - SLACK);
        held = std::malloc(size);
        next = reinterpret_cast<std::uintptr_t>(held) + size;
    }
    const auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
    if (end > second)
        fio_ask_for_huge_pages(reinterpret_cast<unsigned char*>(second), end - second);
}

// Whatever a user types, the program ends with a message and a status, never an abort.
int status_of_what_was_typed(int argc, char** argv)
{
    try {
        return pgmrun_run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "pgmrun: %s\n", failure.what());
    } catch (...) {
        std::fputs("pgmrun: an unexpected failure ended the run\n", stderr);
    }
    return PGMRUN_EXIT_FAILED;
}

} // namespace

int main(int argc, char** argv)
{
    // Images and scans are megabytes each and short-lived: a fixed threshold keeps them in their own
    // mappings, returned on release, instead of letting the heap grow to hold them all at once.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    grow_heap_in_huge_pages();
    const int status = status_of_what_was_typed(argc, argv);
    pgmrun_hold_stop_signals_through_the_exit();
    return status;
}
