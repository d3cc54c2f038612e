/*
 * Turns a borrowed chain of devices into a list of algorithm-library elements that this object
 * owns through raw pointers. The chain is read only when the elements are created, not at
 * construction, so it must still exist then. Creation and destruction both go through the same
 * removal, which keeps at most one set alive.
 */
#include "pgm/pgme/pgme_unified_custom_engine.h"

#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/algo/pgmalgo_element.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

namespace {

const char* const CUSTOM_ENGINE_MODULE = "PGME";
const char* const CUSTOM_ENGINE_SOURCE = "pgm/pgme/pgme_unified_custom_engine";

}  // namespace

PGME_UNIFIED_CUSTOM_ALGORITHM::PGME_UNIFIED_CUSTOM_ALGORITHM(HWL_CHAIN* chain,
                                                             std::vector<PGM_CHAIN_ELEMENT*>* device_chain)
    : m_hwl_chain(chain), m_device_chain(device_chain)
{
    if (!device_chain) {
        MSG_INTERNAL_ERROR::report("device_chain", CUSTOM_ENGINE_MODULE, CUSTOM_ENGINE_SOURCE, __LINE__);
    }
}

PGME_UNIFIED_CUSTOM_ALGORITHM::~PGME_UNIFIED_CUSTOM_ALGORITHM()
{
    remove_pgmalgo_elements();
}

bool PGME_UNIFIED_CUSTOM_ALGORITHM::create_pgmalgo_elements()
{
    // A repeated call rebuilds the list instead of extending it; element pointers taken from the
    // earlier set are dead afterwards.
    remove_pgmalgo_elements();
    for (PGM_CHAIN_ELEMENT* chain_element : *m_device_chain) {
        const ZOZ_EZIICE* device = chain_element ? chain_element->get_device() : nullptr;
        const PGM_JTAG_INFO* jtag = device ? device->get_jtag_info() : nullptr;
        if (!jtag) {
            MSG_INTERNAL_ERROR::report("jtag_info", CUSTOM_ENGINE_MODULE, CUSTOM_ENGINE_SOURCE, __LINE__);
        }
        PGMALGO_JTAG_INFO algo_jtag;
        algo_jtag.ir_length = jtag->get_ir_length();
        for (const PGM_IDCODE& id : jtag->get_idcodes()) {
            algo_jtag.add_idcode(id.value, id.mask, false);
        }
        // Taken before the push, so it equals the element's place in the list: 0 for the first, 1
        // for the second.
        const auto index = static_cast<unsigned>(m_pgmalgo_elements.size());
        m_pgmalgo_elements.push_back(new PGMALGO_ELEMENT(static_cast<unsigned long>(device->get_family()),
                                                         static_cast<unsigned long>(device->get_device_enum()),
                                                         algo_jtag, index, 0, nullptr));
    }
    return true;
}

void PGME_UNIFIED_CUSTOM_ALGORITHM::remove_pgmalgo_elements()
{
    for (PGMALGO_ELEMENT* element : m_pgmalgo_elements) {
        delete element;
    }
    // Clearing drops the deleted pointers, so a later call, such as the destructor's, cannot
    // delete them twice.
    m_pgmalgo_elements.clear();
}
