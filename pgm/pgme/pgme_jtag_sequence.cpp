#include "pgm/pgme/pgme_jtag_sequence.h"

#include "pgm/pgme/pgme_asc_algorithm.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_messages.h"
#include "pgm/pgme/pgme_sram_algorithm.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_info.h"

using namespace pgme_msg;

namespace
{
constexpr unsigned ALL_OPERATIONS = 0xFFFFFFFF;
} // namespace

PGME_JTAG_SEQUENCE::PGME_JTAG_SEQUENCE(PGME_PROGRAMMER& programmer, PGM_PROGRAMMING_MODE mode,
                                       std::vector<PGM_CHAIN_ELEMENT*>& chain,
                                       std::unique_ptr<PGME_JTAG_CHAIN>& jtag_chain, bool two_pass,
                                       unsigned long* status)
    : m_programmer(programmer), m_mode(mode), m_chain(chain), m_jtag_chain(jtag_chain),
      m_cable_chain(programmer.get_chain_id()), m_two_pass(two_pass), m_status(status)
{
}

PGME_JTAG_SEQUENCE::~PGME_JTAG_SEQUENCE()
{
    destroy_objects();
}

unsigned PGME_JTAG_SEQUENCE::gate(PGME_ALGORITHM& algorithm, unsigned op_mask)
{
    // The count is always taken: it also tells the programmer that a device is served.
    const unsigned n = algorithm.num_operation_devices(op_mask, false, false, DEFAULT_STATE);
    return m_ok ? n : 0;
}

bool PGME_JTAG_SEQUENCE::run()
{
    // The order is fixed. Places of the blocks, first half: SDM start; in-socket product-term
    // CPLDs; chain refresh after an SDM configuration; SDM operation 19; JTAG SRAM configuration;
    // in-system product-term CPLDs; flash CPLDs; serial configuration devices over JTAG; KRN1;
    // OSKIN; active serial (mode 1); the end stages; flash FPGA (keys, then the rest); enhanced
    // configuration devices. Second half, mode 2 only: SDM operations 2, 10, soft-processor flash,
    // SDM operation 8; serial flash loader; quad-SPI, NAND and parallel flash loaders; partial
    // reconfiguration. Both modes: design-security keys and the remaining SDM operations.
    run_sram();
    run_active_serial();
    end_stages();

    if (!m_ok)
        close_on_failure();
    const bool result = m_programmer.post_run_summary(m_ok);
    destroy_objects();
    return result;
}

// ---- JTAG SRAM configuration ----

void PGME_JTAG_SEQUENCE::run_sram()
{
    m_sram = std::make_unique<PGME_JTAG_SRAM_ALGORITHM>(&m_programmer, m_jtag_chain.get(), m_cable_chain);
    const unsigned n = gate(*m_sram, ALL_OPERATIONS);
    if (n == 0)
        return;

    m_ok = m_sram->init_instructions();
    if (m_ok)
    {
        // A device that needs its internal oscillator bypassed gets it before anything is shifted:
        // its devices are closed, bypassed and opened again.
        for (PGM_CHAIN_ELEMENT* element : *m_sram->device_chain())
        {
            if (!m_sram->set_active_device(static_cast<int>(element->get_position()), ALL_OPERATIONS) ||
                !m_sram->needs_special_treatment(element, PGMDEV_TREAT_INTOSC_BYPASS))
                continue;
            m_ok = m_sram->release_opened_devices() && m_sram->intosc_bypass(false) && m_sram->init_instructions();
            break;
        }
        m_sram->reset_active_device();
    }
    if (!m_ok)
        return;

    m_sram->set_two_pass(m_two_pass);
    unsigned status_word = m_status ? static_cast<unsigned>(*m_status) : 0;
    m_ok = m_sram->program(DEFAULT_STATE, m_status ? &status_word : nullptr) == n;
    if (m_status)
        *m_status = status_word;
}

// ---- Active serial (mode 1) ----

void PGME_JTAG_SEQUENCE::run_active_serial()
{
    // Built in every run; only mode 1 counts its devices and runs its stages. Its end stage runs
    // with the other end stages.
    m_asc = std::make_unique<PGME_ASC_ALGORITHM>(&m_programmer, &m_chain, m_cable_chain);
    if (m_mode != PGM_MODE_JTAG_SOCKET || gate(*m_asc, ALL_OPERATIONS) == 0)
        return;
    m_ok = m_asc->init() && m_asc->run_stages(false);
}

// ---- End stages, in the order of the blocks ----

void PGME_JTAG_SEQUENCE::end_stages()
{
    if (const unsigned n = m_sram ? gate(*m_sram, ALL_OPERATIONS) : 0)
    {
        m_ok = m_sram->end(DEFAULT_STATE);
        if (m_ok)
            pgme_post_message(IPGME_CONFIGURATION_SUCCEEDED, n);
    }
    if (m_asc && m_mode == PGM_MODE_JTAG_SOCKET && gate(*m_asc, ALL_OPERATIONS) != 0)
        m_ok = m_asc->end();
}

// ---- Failure and destruction ----

void PGME_JTAG_SEQUENCE::close_on_failure()
{
    // SRAM, KQ1, CPLD, ZEBII, OSKIN, ASC, KRN1, EKP.
    if (m_sram)
        m_sram->close_devices(true);
    if (m_asc)
        m_asc->release_after_failure();
}

void PGME_JTAG_SEQUENCE::destroy_objects()
{
    // EKP, the flash-FPGA objects, ASC, OSKIN, KRN1, CPLD, ZEBII, KQ1, SRAM, KQ2, SDM.
    m_asc.reset();
    m_sram.reset();
}
