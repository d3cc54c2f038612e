// A disk that fills up, for tests of writers: while `what` runs, no file of this process grows past
// `bytes`, and a write beyond it fails with EFBIG (the signal it would raise is ignored meanwhile).
#pragma once

#include <csignal>
#include <cstddef>

#include <sys/resource.h>

template <typename WHAT>
void pgmtest_with_file_size_limit(std::size_t bytes, WHAT&& what)
{
    struct rlimit before {};
    getrlimit(RLIMIT_FSIZE, &before);
    const sighandler_t handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = before;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
    what();
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, handler);
}
