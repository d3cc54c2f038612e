/*
 * Opens a device, or a node of a device's debug hub, and undoes the steps already taken when a
 * later one fails. The device path goes from chain lock to open to device lock. The node path
 * turns the chain into a hardware name, checks the device list, opens the hub and then searches
 * its nodes in index order. Output handles are cleared first, so an early return leaves no stale
 * value in them.
 */
#include "platform/jtagapi/jtagapi_rudu.h"

HWL_ERROR RUDU::open_hwl_device(HWL_CHAIN* chain, unsigned long position, HWL_OPEN** handle, const HWL_CLAIM* claims,
                                unsigned long claim_count, const char* client_name, bool lock_chain, bool lock_device)
{
    if (!handle)
        return HWL_ERR_INVALID_ARGUMENT;
    *handle = nullptr;
    if (lock_chain) {
        if (HWL_ERROR locked = hwl_lock_chain(chain, LOCK_TIMEOUT_MS))
            return locked;
    }
    // The handle is kept in a local until the device lock has succeeded, so the caller cannot
    // receive one that is closed again.
    HWL_OPEN* opened = nullptr;
    HWL_ERROR result = hwl_open_device(chain, position, &opened, claims, claim_count, client_name);
    // Unlocking comes before the check of result, so that a failed open releases the chain too. An
    // unlock error is not passed on.
    if (lock_chain)
        RUDU::unlock_chain(chain);
    if (result != HWL_OK)
        return result;
    if (lock_device) {
        result = hwl_lock(opened, LOCK_TIMEOUT_MS, HWL_PACK_SINGLE);
        if (result != HWL_OK) {
            hwl_close_device(opened);
            return result;
        }
    }
    *handle = opened;
    return HWL_OK;
}

namespace {

// The index of the first node of the manufacturer and type on an open hub, or DHUB_ERR_NO_NODE.
DHUB_ERROR find_node(DHUB_HUB hub, unsigned node_type, unsigned& index, DHUB_NODE_INFO& info)
{
    unsigned count = 0;
    if (DHUB_ERROR error = dhub_hub_get_number_of_nodes(hub, &count))
        return error;
    // When no node matches, index ends equal to count and info holds the last node looked at, so
    // both are meaningful only with DHUB_OK.
    for (index = 0; index < count; ++index) {
        if (DHUB_ERROR error = dhub_hub_get_node_info(hub, index, &info))
            return error;
        if (info.manufacturer == RUDU::NODE_MANUFACTURER && info.node_type == node_type)
            return DHUB_OK;
    }
    return DHUB_ERR_NO_NODE;
}

DHUB_ERROR open_node(DHUB_HUB hub, DHUB_NODE* node, unsigned node_type, bool lock, DHUB_NODE_INFO* info)
{
    unsigned index = 0;
    DHUB_NODE_INFO found{};
    if (DHUB_ERROR error = find_node(hub, node_type, index, found))
        return error;
    if (DHUB_ERROR error = dhub_node_open(hub, index, node))
        return error;
    if (lock)
        if (DHUB_ERROR error = dhub_node_lock_manual(*node, RUDU::LOCK_TIMEOUT_MS)) {
            // The caller closes only the hub after a failure, so the node has to be closed here.
            dhub_node_close(*node);
            *node = 0;
            return error;
        }
    // Written only after the lock has succeeded; on failure the caller's record is left untouched.
    if (info)
        *info = found;
    return DHUB_OK;
}

} // namespace

DHUB_ERROR RUDU::open_dhub_node(HWL_CHAIN* chain, DHUB_HUB* hub, DHUB_NODE* node, unsigned position,
                                unsigned chain_size, unsigned node_type, bool refresh, bool lock, DHUB_NODE_INFO* info)
{
    if (!hub || !node)
        return DHUB_ERR_INVALID_ARGUMENT;
    *hub = 0;
    *node = 0;
    char name[256] = {};
    if (hwl_print_hardware_name(chain, name, sizeof name) != HWL_OK)
        return DHUB_ERR_UNKNOWN_HARDWARE;
    if (refresh)
        if (DHUB_ERROR error = dhub_refresh_device(name))
            return error;
    unsigned count = 0;
    const char* const* devices = nullptr;
    if (DHUB_ERROR error = dhub_get_device(name, &count, &devices))
        return error;
    // The position is an index into this device list, so the list must have the length the caller
    // expects: with chain_size 3 and two devices found, even position 0 is refused.
    if (count != chain_size || position >= count)
        return DHUB_ERR_NO_DEVICE;
    if (DHUB_ERROR error = dhub_hub_open(name, devices[position], hub))
        return error;
    DHUB_ERROR result = open_node(*hub, node, node_type, lock, info);
    if (result != DHUB_OK) {
        // Tried once more, so that a passing fault does not leave the device's hub held.
        if (dhub_hub_close(*hub) != DHUB_OK)
            dhub_hub_close(*hub);
        *hub = 0;
    }
    return result;
}
