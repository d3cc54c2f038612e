// Guard against fatal events, carried by both libraries: fatal signals and std::terminate go to the
// host's callbacks registered with corelib_globals, or else print a fatal line and end the process
// with exit code 2.
#pragma once

#include <csignal>

// Installs the signal handlers (SIGSEGV, SIGBUS, SIGILL, SIGFPE) and the terminate handler when
// the suite's exception switch is on; does nothing otherwise.
void pgm_install_fatal_hooks_if_enabled();

void pgm_fatal_signal_handler(int signal_number, siginfo_t* info, void* context);
[[noreturn]] void pgm_terminate_handler();
