// The programmer's custom engine: an algorithm-library object of one engine type, created over a
// holder of bare elements for the chain, which a caller drives directly between init and terminate.
#include "pgm/pgme/pgme_engine.h"

#include "pgm/pgme/pgme_bkp_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "pgm/pgme/pgme_unified_custom_engine.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_threads.h"
#include "platform/proglib/algo/pgmalgo.h"
#include "platform/proglib/algo/pgmalgo_do_sdm_util.h"
#include "platform/proglib/algo/pgmalgo_element.h"

#include <map>
#include <string>

namespace {

using namespace pgme_msg;

// The failure an engine kept for its caller when it could not start: handed out, or posted.
void hand_out_start_failure(PGMALGO* engine, MSG_POST** failure)
{
    // The cast yields null for a null engine as well as for one of another kind, so the failure
    // path may call this even when no engine was ever created.
    auto* util = dynamic_cast<PGMALGO_DO_SDM_UTIL*>(engine);
    MSG_POST* message = util ? util->m_pending_message : nullptr;
    if (!message)
        return;
    // The engine gives up its pointer first, because from here the message belongs either to the
    // caller or to this function.
    util->m_pending_message = nullptr;
    if (failure) {
        *failure = message;
        return;
    }
    // With no out parameter to take the message, it is posted and freed here.
    message->post();
    delete message;
}
constexpr const char* ENGINE_CUSTOM_SOURCE = "pgm/pgme/pgme_engine";

// The entry point a plug-in exports for each operation.
const std::map<PGMBKP_OPERATION, std::string> PGMBKP_OPERATION_entry_names = {
    {PGMBKP_PROVISION, "bkp_provision"},
    {PGMBKP_PREFETCH, "bkp_prefetch"},
    {PGMBKP_PUF_ACTIVATE, "bkp_puf_activate"},
    {PGMBKP_SET_AUTHORITY, "bkp_set_authority"},
};

// The plug-in's handle; null with a message when the file is missing or does not load.
THR_DRL_HANDLE load_plugin(const std::string& path)
{
    if (!FIO_FILE_SYSTEM::exists(path)) {
        pgme_post_message(EPGME_FAIL_TO_LOCATE_FILE, path);
        return nullptr;
    }
    // Loading is tried only when the check returns exactly 1; a refused check and a failed load
    // both end in the same message.
    THR_DRL_HANDLE handle = thr_drl_is_loadable(path) == 1 ? thr_drl_load(path) : nullptr;
    if (!handle) {
        pgme_post_message(EPGME_PLUGIN_NOT_LOADABLE, path);
    }
    return handle;
}

}  // namespace

// Builds the element holder, then the engine over its elements, and keeps both in members until
// unified_custom_engine_terminate. A second call while either exists returns false and leaves the
// running pair alone. The early refusals do not touch *failure, so a caller should set it to null
// beforehand.
bool PGME_PROGRAMMER::unified_custom_engine_init(std::vector<PGM_CHAIN_ELEMENT*>& device_chain,
                                                 unsigned device_index, PGMALGO_ENGINE_TYPE engine_type,
                                                 bool simulate, MSG_POST** failure)
{
    HWL_CHAIN* chain = simulate ? nullptr : get_chain_id();
    if (m_unified_custom_programmer || m_unified_custom_engine) {
        return false;
    }
    if (!simulate && !chain) {
        pgme_post_message(EPGME_HARDWARE_UNAVAILABLE, "Unknown");
        return false;
    }
    m_unified_custom_programmer = new PGME_UNIFIED_CUSTOM_ALGORITHM(chain, &device_chain);
    // This one vector is emptied, filled and handed to the engine, and the simulated branch
    // refills it through the same pointer.
    std::vector<PGMALGO_ELEMENT*>* elements = m_unified_custom_programmer->get_pgmalgo_elements();
    m_unified_custom_programmer->remove_pgmalgo_elements();
    bool ok = m_unified_custom_programmer->create_pgmalgo_elements();
    if (ok) {
        m_unified_custom_engine = PGMALGO::create_custom_pgmalgo_object(engine_type, elements, device_index, chain);
        if (!m_unified_custom_engine) {
            pgme_internal_error(ENGINE_CUSTOM_SOURCE, "Failed to create custom pgmalgo object", __LINE__);
        }
        if (simulate) {
            // The simulator answers for every position; the elements only carry the positions.
            m_unified_custom_programmer->remove_pgmalgo_elements();
            // One placeholder goes in per chain position, so a chain of three devices gives three
            // elements and device_index keeps its meaning.
            for (size_t i = 0; i < device_chain.size(); ++i) {
                elements->push_back(new PGMALGO_ELEMENT(" ", 0, 0, 1));
            }
            // A simulated engine returns before init(), which is called only with a real cable
            // chain.
            return true;
        }
        ok = m_unified_custom_engine->init();
    }
    if (!ok) {
        // The message has to be taken before the engine holding it is deleted; the engine in turn
        // goes before the elements it was created over.
        hand_out_start_failure(m_unified_custom_engine, failure);
        delete m_unified_custom_engine;
        m_unified_custom_engine = nullptr;
        m_unified_custom_programmer->remove_pgmalgo_elements();
        delete m_unified_custom_programmer;
        m_unified_custom_programmer = nullptr;
    }
    return ok;
}

// Does nothing for a part that is already null, so it can be called after a failed init or twice.
// Resetting both pointers is what lets unified_custom_engine_init run again.
void PGME_PROGRAMMER::unified_custom_engine_terminate()
{
    if (m_unified_custom_engine) {
        m_unified_custom_engine->terminate(false);
        delete m_unified_custom_engine;
        m_unified_custom_engine = nullptr;
    }
    if (m_unified_custom_programmer) {
        m_unified_custom_programmer->remove_pgmalgo_elements();
        delete m_unified_custom_programmer;
        m_unified_custom_programmer = nullptr;
    }
}

// Checks the cable, operation and index before loading the plug-in, then stores the entry point
// and creates the engine. If the engine's own init fails, the object stays in m_bkp_programmer,
// and further calls return false until bkp_programmer_terminate.
bool PGME_PROGRAMMER::bkp_programmer_init(std::vector<PGM_CHAIN_ELEMENT*>& device_chain, unsigned device_index,
                                          PGMBKP_OPTIONS options, PGMBKP_OPERATION operation)
{
    HWL_CHAIN* chain = get_chain_id();
    if (m_bkp_programmer) {
        return false;
    }
    if (!chain) {
        pgme_post_message(EPGME_HARDWARE_UNAVAILABLE, "Unknown");
        return false;
    }
    const auto entry = PGMBKP_OPERATION_entry_names.find(operation);
    if (entry == PGMBKP_OPERATION_entry_names.end()) {
        pgme_post_message(EPGME_OPERATION_FAILED);
        return false;
    }
    // The index counts from 0 but the message from 1: with two devices, index 2 is refused and
    // reported as device 3.
    if (device_index >= device_chain.size()) {
        pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE, "Key provisioning", device_index + 1);
        return false;
    }
    THR_DRL_HANDLE handle = load_plugin(options.plugin_path);
    if (!handle) {
        return false;
    }
    // Only the requested entry point is looked up, so a caller never fetches a null one after a
    // successful set-up.
    void* function = thr_drl_find_function(handle, entry->second);
    switch (operation) {
    case PGMBKP_PUF_ACTIVATE:
        m_bkp_puf_activate_func = reinterpret_cast<PGMBKP_PUF_ACTIVATE_FUNC>(function);
        break;
    case PGMBKP_SET_AUTHORITY:
        m_bkp_set_authority_func = reinterpret_cast<PGMBKP_SET_AUTHORITY_FUNC>(function);
        break;
    // The table lookup has already rejected unknown operations, so only PGMBKP_PROVISION and
    // PGMBKP_PREFETCH arrive here, and both use the provision pointer.
    default:
        m_bkp_provision_func = reinterpret_cast<PGMBKP_PROVISION_FUNC>(function);
        break;
    }
    if (!function) {
        pgme_post_message(EPGME_PLUGIN_FUNC_NOT_FOUND, entry->second, options.plugin_path);
        return false;
    }
    m_bkp_programmer = new PGME_BKP_ENGINE(&device_chain, chain);
    return m_bkp_programmer->init(options, device_index);
}

void PGME_PROGRAMMER::bkp_programmer_terminate()
{
    // Deleting null is harmless, so no earlier successful init is required.
    delete m_bkp_programmer;
    m_bkp_programmer = nullptr;
}
