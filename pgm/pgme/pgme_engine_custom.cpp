// The programmer's custom engine: an algorithm-library object of one engine type, created over a
// holder of bare elements for the chain, which a caller drives directly between init and terminate.
#include "pgm/pgme/pgme_engine.h"

#include "pgm/pgme/pgme_unified_custom_engine.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/algo/pgmalgo.h"
#include "platform/proglib/algo/pgmalgo_element.h"

namespace {

const char* const MODULE = "PGME";
const char* const SOURCE = "pgm/pgme/pgme_engine";

}  // namespace

bool PGME_PROGRAMMER::unified_custom_engine_init(std::vector<PGM_CHAIN_ELEMENT*>& device_chain,
                                                 unsigned device_index, PGMALGO_ENGINE_TYPE engine_type,
                                                 bool simulate)
{
    HWL_CHAIN* chain = simulate ? nullptr : get_chain_id();
    if (m_unified_custom_programmer || m_unified_custom_engine) {
        return false;
    }
    m_unified_custom_programmer = new PGME_UNIFIED_CUSTOM_ALGORITHM(chain, &device_chain);
    std::vector<PGMALGO_ELEMENT*>* elements = m_unified_custom_programmer->get_pgmalgo_elements();
    m_unified_custom_programmer->remove_pgmalgo_elements();
    bool ok = m_unified_custom_programmer->create_pgmalgo_elements();
    if (ok) {
        m_unified_custom_engine = PGMALGO::create_custom_pgmalgo_object(engine_type, elements, device_index, chain);
        if (!m_unified_custom_engine) {
            MSG_INTERNAL_ERROR::report("Failed to create custom pgmalgo object", MODULE, SOURCE, __LINE__);
        }
        if (simulate) {
            // The simulator answers for every position; the elements only carry the positions.
            m_unified_custom_programmer->remove_pgmalgo_elements();
            for (size_t i = 0; i < device_chain.size(); ++i) {
                elements->push_back(new PGMALGO_ELEMENT(" ", 0, 0, 1));
            }
            return true;
        }
        ok = m_unified_custom_engine->init();
    }
    if (!ok) {
        delete m_unified_custom_engine;
        m_unified_custom_engine = nullptr;
        m_unified_custom_programmer->remove_pgmalgo_elements();
        delete m_unified_custom_programmer;
        m_unified_custom_programmer = nullptr;
    }
    return ok;
}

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
