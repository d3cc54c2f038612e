/*
 * Runs the fatal-event hooks in death-test children and checks how each process ends, by its exit
 * status and what it writes to stderr. A child installs the hooks, may register a callback or
 * terminator, then raises a signal or calls std::terminate. Exit codes 7 and 9 show that a
 * registered function ran, 2 that the hooks ended the process themselves. The last test compares
 * the handlers of the test process before and after an install with the switch off.
 */
#include "h/pgm_fatal_hooks.h"

#include "platform/corelib/corelib_globals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <exception>
#include <string>
#include <vector>

// g++ says __SANITIZE_ADDRESS__, clang answers __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define PGM_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PGM_UNDER_ASAN 1
#endif
#endif
#ifndef PGM_UNDER_ASAN
#define PGM_UNDER_ASAN 0
#endif

namespace {

using ::testing::AllOf;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::KilledBySignal;
using ::testing::Not;

const char* const SIGNAL_EXIT_TEXT = " thrown. The Pellwin software will now exit.\n";

// The switch has to be on before the install call, which does nothing while it is off.
void install_hooks()
{
    main_set_eh_enabled(true);
    pgm_install_fatal_hooks_if_enabled();
}

// Writes straight to the descriptor, because _exit flushes no stdio buffers. The negation with the
// cast quiets the compiler's warning about an unused result.
void write_text(const std::string& text) { (void)!write(STDERR_FILENO, text.data(), text.size()); }

int32_t reporting_callback(void* info)
{
    write_text("callback got signal " + std::to_string(static_cast<siginfo_t*>(info)->si_signo) + "\n");
    _exit(7);
}

// Raises a second fatal signal while the first is still being handled, so the return is not
// reached when the hooks stop the recursion.
int32_t faulting_callback(void*)
{
    raise(SIGBUS);
    return 0;
}

void reporting_terminator()
{
    write_text("terminator called\n");
    _exit(9);
}

void throwing_terminator() { throw 1; }

// A real access violation. The undefined-behaviour sanitizer would report the null store itself
// and end the process before the hardware fault the hooks are meant to catch.
__attribute__((no_sanitize("undefined"))) void write_through_null()
{
    // The volatile pointer keeps the compiler from treating the null as a known constant, and the
    // volatile int keeps it from dropping the store.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

// The handlers of the fatal signals the hooks take, and the terminate handler.
struct DISPOSITIONS {
    std::vector<void*> handlers;
    std::terminate_handler terminator;

    static DISPOSITIONS now()
    {
        DISPOSITIONS d{{}, std::get_terminate()};
        for (int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
            struct sigaction action {};
            // A null new action only queries. On Linux sa_sigaction shares its storage with
            // sa_handler, so a default or one-argument handler is compared as well.
            sigaction(signal_number, nullptr, &action);
            d.handlers.push_back(reinterpret_cast<void*>(action.sa_sigaction));
        }
        return d;
    }
    bool operator==(const DISPOSITIONS&) const = default;
};

class PgmFatalHooks : public ::testing::Test {
protected:
    // The threadsafe style starts the test binary afresh for each child, which runs this test up
    // to its own death statement, so no child inherits handlers from the parent.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PgmFatalHooks, FatalSignalPrintsAndExitsWithTwo)
{
    for (int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
        EXPECT_EXIT(
            {
                install_hooks();
                raise(signal_number);
            },
            ExitedWithCode(2), "Fatal error: SE " + std::to_string(signal_number) + SIGNAL_EXIT_TEXT);
    }
}

TEST_F(PgmFatalHooks, RealAccessViolationIsCaught)
{
    // Signal 11 is SIGSEGV on Linux, here raised by the hardware fault and not by raise().
    EXPECT_EXIT(
        {
            install_hooks();
            write_through_null();
        },
        ExitedWithCode(2), "Fatal error: SE 11" + std::string(SIGNAL_EXIT_TEXT));
}

TEST_F(PgmFatalHooks, RegisteredCallbackGetsTheSignalInstead)
{
    EXPECT_EXIT(
        {
            install_hooks();
            main_set_seh_callback(&reporting_callback);
            raise(SIGSEGV);
        },
        ExitedWithCode(7), AllOf(HasSubstr("callback got signal 11"), Not(HasSubstr("Fatal error"))));
}

TEST_F(PgmFatalHooks, SecondFatalEventEndsTheProcessAtOnce)
{
    // The expected text is a regular expression, hence the escaped asterisks.
    EXPECT_EXIT(
        {
            install_hooks();
            main_set_seh_callback(&faulting_callback);
            raise(SIGSEGV);
        },
        ExitedWithCode(2), "\n\\*\\*\\* Internal Error: Recursive termination requested.\n");
}

TEST_F(PgmFatalHooks, TerminatePrintsAndExitsWithTwo)
{
    EXPECT_EXIT(
        {
            install_hooks();
            std::terminate();
        },
        ExitedWithCode(2), "Fatal error: Program termination requested. The Pellwin software will now exit.\n");
}

TEST_F(PgmFatalHooks, TerminateGoesToTheRegisteredTerminator)
{
    EXPECT_EXIT(
        {
            install_hooks();
            main_set_terminator_callback(&reporting_terminator);
            std::terminate();
        },
        ExitedWithCode(9), AllOf(HasSubstr("terminator called"), Not(HasSubstr("Fatal error"))));
    // An exception leaving the terminator must not escape: the process still exits with 2, under a
    // message of its own.
    EXPECT_EXIT(
        {
            install_hooks();
            main_set_terminator_callback(&throwing_terminator);
            std::terminate();
        },
        ExitedWithCode(2), "\n\\*\\*\\* Fatal Error: Failed to complete termination procedures\n");
}

TEST_F(PgmFatalHooks, SwitchOffInstallsNothing)
{
    const DISPOSITIONS before = DISPOSITIONS::now();
    // This runs in the test process itself, so the switch stays off afterwards; install_hooks
    // turns it on again for whoever needs it.
    main_set_eh_enabled(false);
    pgm_install_fatal_hooks_if_enabled();
    EXPECT_TRUE(DISPOSITIONS::now() == before);

#if !PGM_UNDER_ASAN
    // So a fatal signal ends the process the system's way. (Under AddressSanitizer its own handler,
    // installed before any test code runs, takes the signal instead: this part is left out there.)
    EXPECT_EXIT(
        {
            main_set_eh_enabled(false);
            pgm_install_fatal_hooks_if_enabled();
            raise(SIGFPE);
        },
        KilledBySignal(SIGFPE), "");
#endif
}

}  // namespace
