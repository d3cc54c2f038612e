#include "pgmrun_stop.h"

#include "pgm/pgme/pgme_engine.h"

#include <atomic>
#include <cerrno>
#include <iterator>
#include <unistd.h>

namespace
{
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr char STOPPING[] = "\npgmrun: stopping the run after its clean-up (once more ends pgmrun at once)\n";

// A signal handler may only touch lock-free atomics: the programmer's stop flag is set through one,
// as the engine reads it (the programmer's own setter takes a mutex).
static_assert(std::atomic_ref<bool>::is_always_lock_free);
static_assert(std::atomic<bool*>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
std::atomic<bool*> g_stop_flag{nullptr};
std::atomic<int> g_signals_seen{0};
// How many PGMRUN_STOP_ON_SIGNALS live (only their owner's thread makes and ends them).
int g_depth = 0;

void stop_run(bool* flag)
{
    if (flag)
        std::atomic_ref<bool>(*flag).store(true);
}

void on_stop_signal(int signal)
{
    if (g_signals_seen.fetch_add(1) != 0)
        _exit(128 + signal);
    stop_run(g_stop_flag.load());
    // The run goes on where the signal found it, errno included; a failed note changes nothing.
    const int saved_errno = errno;
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, STOPPING, sizeof STOPPING - 1);
    errno = saved_errno;
}

bool* install(struct sigaction (&previous)[3], bool* flag)
{
    static_assert(std::size(STOP_SIGNALS) == 3);
    if (g_depth++ == 0)
        g_signals_seen = 0;
    bool* const outer = g_stop_flag.exchange(flag);
    struct sigaction action{};
    action.sa_handler = &on_stop_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : STOP_SIGNALS)
        sigaddset(&action.sa_mask, signal);
    for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i)
        sigaction(STOP_SIGNALS[i], &action, &previous[i]);
    return outer;
}
}

bool pgmrun_stop_signalled() { return g_depth > 0 && g_signals_seen != 0; }

void pgmrun_hold_stop_signals_through_the_exit()
{
    // Never put back: the process ends after its exit's work.
    static struct sigaction s_before_the_exit[std::size(STOP_SIGNALS)];
    install(s_before_the_exit, nullptr);
}

PGMRUN_STOP_ON_SIGNALS::PGMRUN_STOP_ON_SIGNALS() : m_previous{}, m_outer_flag(install(m_previous, nullptr)) {}

PGMRUN_STOP_ON_SIGNALS::PGMRUN_STOP_ON_SIGNALS(PGME_PROGRAMMER& programmer)
    : m_previous{}, m_outer_flag(install(m_previous, programmer.get_user_stop_ptr()))
{
}

PGMRUN_STOP_ON_SIGNALS::~PGMRUN_STOP_ON_SIGNALS()
{
    for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i)
        sigaction(STOP_SIGNALS[i], &m_previous[i], nullptr);
    g_stop_flag = m_outer_flag;
    --g_depth;
}
