// The package's one lock. Every command of the package, and every release of a session, runs under
// it: interpreters in several threads take their turns on the package's one programmer, its cable
// selection and the session map, instead of sharing them at the same time. It is recursive, so a
// Tcl script that a command's output runs (a channel transform printing a message) may call the
// package again on the same thread.
#pragma once

#include <mutex>

class PGMTCL_PACKAGE_LOCK {
public:
    PGMTCL_PACKAGE_LOCK();
    ~PGMTCL_PACKAGE_LOCK();
    PGMTCL_PACKAGE_LOCK(const PGMTCL_PACKAGE_LOCK&) = delete;
    PGMTCL_PACKAGE_LOCK& operator=(const PGMTCL_PACKAGE_LOCK&) = delete;

private:
    static std::recursive_mutex& mutex();
};
