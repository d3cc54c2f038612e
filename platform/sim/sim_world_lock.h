// The simulated world's lock: the lock of the hardware the JTAG client drives, held by every client
// call and taken again by the same thread inside a call. Another thread waits.
#pragma once

#include "platform/corelib/corelib_reentrant_lock.h"

// One lock for the process, never destroyed: threads still at work as the process ends go on
// taking it. Constant-initialised, so it is there before any static constructor asks for it.
namespace sim_detail
{
extern THR_REENTRANT_LOCK g_world_lock;
} // namespace sim_detail

inline THR_REENTRANT_LOCK& sim_world_mutex() { return sim_detail::g_world_lock; }
