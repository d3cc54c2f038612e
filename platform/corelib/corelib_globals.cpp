/*
 * Holds two process-wide flags and two callbacks in atomics, so threads can read and set them
 * without a lock; the callbacks are null until set.
 */
#include "platform/corelib/corelib_globals.h"

#include <atomic>

namespace {
std::atomic<bool> g_eh_enabled{false};
std::atomic<bool> g_terminate_called{false};
std::atomic<MAIN_SEH_CALLBACK> g_seh_callback{nullptr};
std::atomic<MAIN_TERMINATOR_CALLBACK> g_terminator_callback{nullptr};
} // namespace

bool main_eh_enabled() { return g_eh_enabled; }
void main_set_eh_enabled(bool enabled) { g_eh_enabled = enabled; }

// The exchange marks and reads in one step: of several threads passing true, just the first gets
// false.
bool main_terminate_called(bool set) { return set ? g_terminate_called.exchange(true) : g_terminate_called.load(); }

MAIN_SEH_CALLBACK main_seh_callback() { return g_seh_callback; }
void main_set_seh_callback(MAIN_SEH_CALLBACK callback) { g_seh_callback = callback; }
MAIN_TERMINATOR_CALLBACK main_terminator_callback() { return g_terminator_callback; }
void main_set_terminator_callback(MAIN_TERMINATOR_CALLBACK callback) { g_terminator_callback = callback; }
