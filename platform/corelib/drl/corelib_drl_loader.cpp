// Loading a library and finding its functions, through the dynamic loader: the shared platform library
// links this, pgmrun links corelib_drl_none.cpp instead.
#include "platform/corelib/corelib_threads.h"

#include <dlfcn.h>

namespace {
thread_local std::string t_last_loader_error;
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
