#include "pgm/pgmtcl/pgmtcl_package_lock.h"

#include "platform/corelib/corelib_exit.h"

std::recursive_mutex& PGMTCL_PACKAGE_LOCK::mutex()
{
    // Never destroyed: an interpreter deleted while the process exits still finds it. As the process
    // ends it is taken and kept before the devices' state is saved, so that what is saved is what
    // whole commands left, and no command runs on what the exit takes down.
    static std::recursive_mutex* const package_mutex = [] {
        auto* mutex = new std::recursive_mutex;
        gen_at_exit_hold(*mutex);
        return mutex;
    }();
    return *package_mutex;
}

namespace {
// How many package locks this thread holds (the lock is recursive).
thread_local unsigned held_here = 0;
} // namespace

PGMTCL_PACKAGE_LOCK::PGMTCL_PACKAGE_LOCK()
{
    // A command starting while the process exits waits for the end, so that the exit takes the lock
    // at once; a thread already holding it goes on, or the exit would wait for it for ever.
    if (held_here == 0)
        gen_wait_if_exiting();
    mutex().lock();
    ++held_here;
}

PGMTCL_PACKAGE_LOCK::~PGMTCL_PACKAGE_LOCK()
{
    --held_here;
    mutex().unlock();
}
