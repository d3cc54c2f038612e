// The JTAG API's helpers over the JTAG client: opening one device with its lock taken, and opening a
// node of a device's debug hub.
#pragma once

#include "platform/debughub/debughub_api.h"
#include "platform/jtaglink/jtaglink_client.h"

class RUDU
{
public:
    // How long the helpers wait for a lock.
    static constexpr unsigned long LOCK_TIMEOUT_MS = 10000;

    // Releases the chain lock; a failed release is tried once more, as a lock left behind keeps
    // every later session off the chain. The first error.
    static HWL_ERROR unlock_chain(HWL_CHAIN* chain)
    {
        const HWL_ERROR error = hwl_unlock_chain(chain);
        if (error != HWL_OK)
            hwl_unlock_chain(chain);
        return error;
    }

    // Closes an opened device the same way: tried once more after a failure. The first error.
    static HWL_ERROR close_device(HWL_OPEN* handle)
    {
        const HWL_ERROR error = hwl_close_device(handle);
        if (error != HWL_OK)
            hwl_close_device(handle);
        return error;
    }

    // Opens the device at a chain position with the claims and the client name; with lock_chain the
    // chain lock is held around the open, with lock_device the opened device is then locked (a lock
    // that fails closes the device again). *handle is null unless the result is 0.
    static HWL_ERROR open_hwl_device(HWL_CHAIN* chain, unsigned long position, HWL_OPEN** handle,
                                     const HWL_CLAIM* claims, unsigned long claim_count, const char* client_name,
                                     bool lock_chain, bool lock_device);

    // The manufacturer of the nodes open_dhub_node looks for.
    static constexpr unsigned NODE_MANUFACTURER = 110;

    // Opens the hub of the device at a chain position of the chain's cable and the first node of
    // manufacturer 110 and node_type on it. The cable's devices must number chain_size. With refresh
    // the chain is scanned again first; with lock the node is locked (RUDU::LOCK_TIMEOUT_MS). info,
    // when given, receives the node's record. On success *hub and *node are open; on failure both
    // are 0 and nothing stays open. Results: 0, or a DHUB_ERROR (DHUB_ERR_NO_NODE: no such node).
    static DHUB_ERROR open_dhub_node(HWL_CHAIN* chain, DHUB_HUB* hub, DHUB_NODE* node, unsigned position,
                                     unsigned chain_size, unsigned node_type, bool refresh, bool lock,
                                     DHUB_NODE_INFO* info = nullptr);
};
