// Process-wide switches and callbacks for fatal-event handling, set by the host program.
#pragma once

#include <cstdint>

// The host's handler of a fatal hardware event (on this platform: a fatal signal; the argument is
// the signal's siginfo_t*). Its result is ignored by the hooks.
using MAIN_SEH_CALLBACK = std::int32_t (*)(void* exception_info);
// The host's terminate handler.
using MAIN_TERMINATOR_CALLBACK = void (*)();

// Whether the suite's exception handling is on (off unless the host turns it on).
bool main_eh_enabled();
void main_set_eh_enabled(bool enabled);

// With true: marks a termination as under way and returns whether one already was. With false:
// only reports the flag. Async-signal-safe.
bool main_terminate_called(bool set);

// Atomic, async-signal-safe reads.
MAIN_SEH_CALLBACK main_seh_callback();
void main_set_seh_callback(MAIN_SEH_CALLBACK callback);
MAIN_TERMINATOR_CALLBACK main_terminator_callback();
void main_set_terminator_callback(MAIN_TERMINATOR_CALLBACK callback);
