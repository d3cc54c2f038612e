// Stop signals while pgmrun runs: SIGINT (Ctrl-C), SIGTERM and SIGHUP (the terminal closed). While a
// PGMRUN_STOP_ON_SIGNALS lives (pgmrun_run keeps one from before a command's first work to its end,
// engage another around its run), the first such signal asks the programmer's run to stop (the user
// stop), so that the run ends as cancelled after its clean-up (devices out of ISP, the chain free)
// and what it wrote to the devices is kept; after a signal that came before the run, the run does
// not start. A second signal ends the process at once, with status 128 + the signal.
#pragma once

#include <csignal>

class PGME_PROGRAMMER;

// A stop signal came while the handlers were installed (a run about to start does not start).
bool pgmrun_stop_signalled();

// Installs the handlers for the rest of the process, once the command is done: the work its exit does
// after main returns (the fold of the simulated state's journal into its file) goes on through a
// first stop signal, as a run does, and only a second one ends the process at once. A command's own
// work is not held: outside a run a stop signal ends it as it comes.
void pgmrun_hold_stop_signals_through_the_exit();

class PGMRUN_STOP_ON_SIGNALS
{
public:
    // The handlers, with no run to stop yet.
    PGMRUN_STOP_ON_SIGNALS();
    // The handlers, stopping the programmer's run.
    explicit PGMRUN_STOP_ON_SIGNALS(PGME_PROGRAMMER& programmer);
    ~PGMRUN_STOP_ON_SIGNALS();
    PGMRUN_STOP_ON_SIGNALS(const PGMRUN_STOP_ON_SIGNALS&) = delete;
    PGMRUN_STOP_ON_SIGNALS& operator=(const PGMRUN_STOP_ON_SIGNALS&) = delete;

private:
    struct sigaction m_previous[3];
    bool* m_outer_flag;
};
