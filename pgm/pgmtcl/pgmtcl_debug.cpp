/*
 * Packs the variable arguments into a va_list for the message service and returns its answer after
 * closing the list.
 */
#include "pgm/pgmtcl/pgmtcl_debug.h"

#include "platform/corelib/corelib_messages.h"

#include <cstdarg>

bool pgmtcl_debug_print(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const bool result = msg_local_vdebug("PGMTCL", level, format, args);
    va_end(args);
    return result;
}
