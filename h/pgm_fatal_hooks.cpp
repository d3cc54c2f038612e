#include "h/pgm_fatal_hooks.h"

#include "platform/corelib/corelib_globals.h"

#include <unistd.h>

#include <cstring>
#include <exception>

namespace {

const int FATAL_EXIT_CODE = 2;
const int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

const char RECURSIVE_TEXT[] = "\n*** Internal Error: Recursive termination requested.\n";
const char INCOMPLETE_TEXT[] = "\n*** Fatal Error: Failed to complete termination procedures\n";
const char TERMINATE_TEXT[] = "Fatal error: Program termination requested. The Pellwin software will now exit.\n";

// Only write() and _exit() from here on: these run inside signal handlers.
void write_text(const char* text) { (void)!write(STDERR_FILENO, text, std::strlen(text)); }

[[noreturn]] void fatal_exit(const char* text)
{
    write_text(text);
    _exit(FATAL_EXIT_CODE);
}

void write_signal_text(int code)
{
    char digits[16];
    char* first = digits + sizeof(digits);
    unsigned magnitude = code < 0 ? 0u - static_cast<unsigned>(code) : static_cast<unsigned>(code);
    *--first = '\0';
    do {
        *--first = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (code < 0) {
        *--first = '-';
    }
    write_text("Fatal error: SE ");
    write_text(first);
    write_text(" thrown. The Pellwin software will now exit.\n");
}

}  // namespace

void pgm_fatal_signal_handler(int signal_number, siginfo_t* info, void* context)
{
    // A fault while a termination is already under way (also one raised by the host's callback, or
    // the same fault again after the callback returned) ends the process at once.
    if (main_terminate_called(true)) {
        fatal_exit(RECURSIVE_TEXT);
    }
    try {
        if (MAIN_SEH_CALLBACK callback = main_seh_callback()) {
            callback(info);
            return;
        }
    } catch (...) {
        fatal_exit(INCOMPLETE_TEXT);
    }
    write_signal_text(info ? info->si_signo : -1);
    _exit(FATAL_EXIT_CODE);
}

void pgm_terminate_handler()
{
    if (main_terminate_called(true)) {
        fatal_exit(RECURSIVE_TEXT);
    }
    try {
        if (MAIN_TERMINATOR_CALLBACK callback = main_terminator_callback()) {
            callback();
            // A terminate handler must not return.
            _exit(FATAL_EXIT_CODE);
        }
    } catch (...) {
        fatal_exit(INCOMPLETE_TEXT);
    }
    fatal_exit(TERMINATE_TEXT);
}

void pgm_install_fatal_hooks_if_enabled()
{
    if (!main_eh_enabled()) {
        return;
    }
    struct sigaction action {};
    action.sa_sigaction = &pgm_fatal_signal_handler;
    // No deferral: a fault inside the handler re-enters it and ends the process there.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signal_number : FATAL_SIGNALS) {
        sigaction(signal_number, &action, nullptr);
    }
    std::set_terminate(&pgm_terminate_handler);
}
