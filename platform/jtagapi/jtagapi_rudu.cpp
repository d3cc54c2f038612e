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
    HWL_OPEN* opened = nullptr;
    HWL_ERROR result = hwl_open_device(chain, position, &opened, claims, claim_count, client_name);
    if (lock_chain)
        hwl_unlock_chain(chain);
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
