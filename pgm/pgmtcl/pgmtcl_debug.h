// The package's debug trace: one line on the message service's debug channel under "PGMTCL".
#pragma once

// level: a debug-channel level (MSG_D_LEVEL); the package traces at level 2, passing text already
// built by safe_format through the format "%s". Returns the channel's result.
bool pgmtcl_debug_print(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
