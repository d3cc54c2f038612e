/*
 * Keeps a std::mutex behind an opaque heap handle, sends both sleeps to one microsecond clock
 * call, and probes a library by loading it.
 */
#include "platform/corelib/corelib_threads.h"

#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_general.h"

#include <mutex>

struct THR_MUTEX_IMPL
{
    std::mutex mutex;
};

THR_MUTEX thr_mutex_create() { return new THR_MUTEX_IMPL; }

void thr_mutex_destroy(THR_MUTEX mutex) { delete mutex; }

void thr_mutex_lock(THR_MUTEX mutex)
{
    // With a null handle the caller proceeds without exclusion.
    if (mutex)
        mutex->mutex.lock();
}

void thr_mutex_unlock(THR_MUTEX mutex)
{
    if (mutex)
        mutex->mutex.unlock();
}

// Widened before multiplying: 5,000,000 ms is 5,000,000,000 us, past a 32-bit unsigned.
void thr_sleep_ms(unsigned milliseconds) { gen_clock_sleep_us(static_cast<unsigned long long>(milliseconds) * 1000); }

void thr_sleep_us(unsigned long long microseconds) { gen_clock_sleep_us(microseconds); }

int thr_drl_is_loadable(const std::string& path)
{
    if (!FIO_FILE_SYSTEM::exists(path))
        return 0;
    THR_DRL_HANDLE handle = thr_drl_load(path);
    if (!handle)
        return 0;
    // The probe keeps no handle, so using the library takes another load.
    thr_drl_unload(handle);
    return 1;
}
