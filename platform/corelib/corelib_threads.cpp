#include "platform/corelib/corelib_threads.h"

#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_general.h"

#include <dlfcn.h>
#include <mutex>

struct THR_MUTEX_IMPL
{
    std::mutex mutex;
};

namespace {
thread_local std::string t_last_loader_error;
}

THR_MUTEX thr_mutex_create() { return new THR_MUTEX_IMPL; }

void thr_mutex_destroy(THR_MUTEX mutex) { delete mutex; }

void thr_mutex_lock(THR_MUTEX mutex)
{
    if (mutex)
        mutex->mutex.lock();
}

void thr_mutex_unlock(THR_MUTEX mutex)
{
    if (mutex)
        mutex->mutex.unlock();
}

void thr_sleep_ms(unsigned milliseconds) { gen_clock_sleep_us(static_cast<unsigned long long>(milliseconds) * 1000); }

void thr_sleep_us(unsigned long long microseconds) { gen_clock_sleep_us(microseconds); }

int thr_drl_is_loadable(const std::string& path)
{
    if (!FIO_FILE_SYSTEM::exists(path))
        return 0;
    THR_DRL_HANDLE handle = thr_drl_load(path);
    if (!handle)
        return 0;
    thr_drl_unload(handle);
    return 1;
}

THR_DRL_HANDLE thr_drl_load(const std::string& path)
{
    // A path without a slash would make the loader search the library path; a plug-in is always
    // named by its file.
    std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* error = dlerror();
        t_last_loader_error = error ? error : "cannot load " + path;
    }
    return handle;
}

void thr_drl_unload(THR_DRL_HANDLE handle)
{
    if (handle)
        dlclose(handle);
}

std::string thr_drl_get_error() { return t_last_loader_error; }

void* thr_drl_find_function(THR_DRL_HANDLE handle, const std::string& name)
{
    if (!handle)
        return nullptr;
    dlerror();
    void* symbol = dlsym(handle, name.c_str());
    if (!symbol) {
        const char* error = dlerror();
        t_last_loader_error = error ? error : "no function " + name;
    }
    return symbol;
}
