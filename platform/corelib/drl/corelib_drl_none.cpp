// Loading libraries in a program that carries all its code (pgmrun): linked as one static file, its C
// library could not load a library built against the shared one, so no build of it loads any, and
// every load fails with the reason.
#include "platform/corelib/corelib_threads.h"

namespace {
constexpr const char* NO_LIBRARIES = "this program loads no libraries";
}

THR_DRL_HANDLE thr_drl_load(const std::string&) { return nullptr; }

void thr_drl_unload(THR_DRL_HANDLE) {}

std::string thr_drl_get_error() { return NO_LIBRARIES; }

void* thr_drl_find_function(THR_DRL_HANDLE, const std::string&) { return nullptr; }
