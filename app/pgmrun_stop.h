// Ctrl-C during a run: while a PGMRUN_STOP_ON_SIGNALS lives, SIGINT and SIGTERM ask the programmer's
// run to stop (the user stop), so that the run ends as cancelled after its clean-up (devices out of
// ISP, the chain free). A second signal ends the process at once, with status 128 + the signal.
#pragma once

#include <csignal>

class PGME_PROGRAMMER;

class PGMRUN_STOP_ON_SIGNALS
{
public:
    explicit PGMRUN_STOP_ON_SIGNALS(PGME_PROGRAMMER& programmer);
    ~PGMRUN_STOP_ON_SIGNALS();
    PGMRUN_STOP_ON_SIGNALS(const PGMRUN_STOP_ON_SIGNALS&) = delete;
    PGMRUN_STOP_ON_SIGNALS& operator=(const PGMRUN_STOP_ON_SIGNALS&) = delete;

private:
    struct sigaction m_previous[2];
};
