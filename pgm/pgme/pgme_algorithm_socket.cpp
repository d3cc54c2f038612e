// The adapter check that request_hardware runs on a cable with an in-socket programming adapter.
#include "pgm/pgme/pgme_algorithm.h"

#include "pgm/pgme/pgme_messages.h"
#include "pgm/pgme/pgme_socket_adapter.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

#include <algorithm>
#include <iterator>

namespace
{
// Families 46 and 49 get the identification and the continuity test only.
bool check_kq2_socket(PGME_SOCKET_ADAPTER& adapter, HWL_CHAIN* chain, const PGMIO_PCF_FILE_INFO& entry)
{
    return adapter.check_adapter() &&
           hwl_set_parameter(chain, "z", entry.pin_timing.word_at(PGMIO_PIN_TIMING::Z_OFFSET)) == 0 &&
           adapter.check_continuity();
}

struct SOCKET_CHECK
{
    unsigned family;
    bool (PGME_SOCKET_ADAPTER::*check)();
};

constexpr SOCKET_CHECK k_socket_checks[] = {
    {DEV_FAMILY_KSC, &PGME_SOCKET_ADAPTER::check_serial_flash_socket},
    {DEV_FAMILY_KRN1, &PGME_SOCKET_ADAPTER::check_krn_socket},
    {DEV_FAMILY_KRN2, &PGME_SOCKET_ADAPTER::check_krn_socket},
    {DEV_FAMILY_KQ1_A, &PGME_SOCKET_ADAPTER::check_kq1_socket},
    {DEV_FAMILY_KQ1_B, &PGME_SOCKET_ADAPTER::check_kq1_socket},
    {DEV_FAMILY_KQ1_C, &PGME_SOCKET_ADAPTER::check_kq1_socket},
    {DEV_FAMILY_OSKIN, &PGME_SOCKET_ADAPTER::check_oskin_socket},
};

// The scan is not compared for these families: the KQ2 adapters take no JTAG device and a serial
// configuration device has no TAP.
bool skips_chain_check(unsigned family)
{
    return family == DEV_FAMILY_KQ2_A || family == DEV_FAMILY_KQ2_B || family == DEV_FAMILY_KSC;
}
} // namespace

bool PGME_ALGORITHM::check_socket_adapter()
{
    std::vector<PGM_CHAIN_ELEMENT*>& chain = *device_chain();
    if (chain.empty() || !chain.front())
        return false;
    PGM_CHAIN_ELEMENT* element = chain.front();
    PGMIO_PCF_INFO* pcf = element->get_pcf_info();
    const unsigned family = pgme_user_family(element->get_device());
    const unsigned n_entries = pcf->get_n_entries();
    unsigned saved = pcf->get_current_index();

    // The entries are tried from the last; the KQ2 families always use one fixed entry.
    bool ok = false;
    for (unsigned i = 0; i < n_entries && !ok; ++i)
    {
        unsigned index = n_entries - 1 - i;
        if (family == DEV_FAMILY_KQ2_A)
            index = 1;
        if (family == DEV_FAMILY_KQ2_B)
        {
            index = 0;
            saved = 0;
        }
        pcf->set_current_index(index);
        const PGMIO_PCF_FILE_INFO* entry = pcf->get_current_entry();
        if (!entry)
        {
            // The device lacks the entry its family needs: no pin timing for the adapter.
            if (!m_quiet_open)
                pgme_post_message(pgme_msg::EPGME_WRONG_ADAPTER_ERROR, element->get_device()->get_name());
            break;
        }

        // A quiet object probes for a device the user did not describe: what it finds wrong is
        // not the user's to read (the described device's own check says it).
        PGME_SOCKET_ADAPTER adapter(m_open_ids.empty() ? nullptr : m_open_ids[0], m_chain, element);
        adapter.set_quiet(m_quiet_open);
        if (family == DEV_FAMILY_KQ2_A || family == DEV_FAMILY_KQ2_B)
            ok = check_kq2_socket(adapter, m_chain, *entry);
        else
        {
            const SOCKET_CHECK* row = std::find_if(std::begin(k_socket_checks), std::end(k_socket_checks),
                                                   [family](const SOCKET_CHECK& c) { return c.family == family; });
            ok = row != std::end(k_socket_checks) && (adapter.*(row->check))();
        }

        if (ok)
        {
            if (saved != 0)
                pcf->set_current_index(saved);
            if (!skips_chain_check(family))
                ok = check_physical_chain(index == 0 && !m_quiet_open) || single_krn2_second_entry();
        }
    }
    return ok;
}
