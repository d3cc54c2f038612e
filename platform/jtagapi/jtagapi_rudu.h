// The JTAG API's helpers over the JTAG client: opening one device with its lock taken.
#pragma once

#include "platform/jtaglink/jtaglink_client.h"

class RUDU
{
public:
    // How long the helpers wait for a lock.
    static constexpr unsigned long LOCK_TIMEOUT_MS = 10000;

    // Opens the device at a chain position with the claims and the client name; with lock_chain the
    // chain lock is held around the open, with lock_device the opened device is then locked (a lock
    // that fails closes the device again). *handle is null unless the result is 0.
    static HWL_ERROR open_hwl_device(HWL_CHAIN* chain, unsigned long position, HWL_OPEN** handle,
                                     const HWL_CLAIM* claims, unsigned long claim_count, const char* client_name,
                                     bool lock_chain, bool lock_device);
};
