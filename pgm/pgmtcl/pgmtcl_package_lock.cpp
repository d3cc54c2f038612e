#include "pgm/pgmtcl/pgmtcl_package_lock.h"

std::recursive_mutex& PGMTCL_PACKAGE_LOCK::mutex()
{
    // Never destroyed: an interpreter deleted while the process exits still finds it.
    static std::recursive_mutex* const package_mutex = new std::recursive_mutex;
    return *package_mutex;
}
