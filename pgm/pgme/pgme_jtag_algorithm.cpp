/*
 * Drives one algorithm's share of a JTAG chain: which positions take part, which instruction each
 * device gets, and whether the IDCODEs read back match the device table. Flags come first, since
 * set_claimed_flags hands the shifter the flag array and padding that later scans work from.
 * load_instruction then builds its instruction and handle lists from those flags, and read_idcode
 * runs the full path of select, load, read, flush and compare. The chain, the operation flags and
 * the open handles are shared state, so a selection stays in force until the next one replaces it.
 */
#include "pgm/pgme/pgme_jtag_algorithm.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

#include <memory>

using namespace pgme_msg;

namespace
{
constexpr const char* JTAG_ALGORITHM_SOURCE = "pgm/pgme/pgme_jtag_algorithm";
constexpr unsigned IDCODE_BITS = 32;
constexpr unsigned IDLE_CLOCKS_AFTER_INSTRUCTION = 16;

// Static, so that the constructor can call it for the base class before m_jtag_chain is set. A
// null shifter gives a null chain.
std::vector<PGM_CHAIN_ELEMENT*>* shared_chain(PGME_JTAG_CHAIN* jtag_chain)
{
    // The shifter only reads the chain; the algorithm shares the same working chain of the run.
    return jtag_chain ? const_cast<std::vector<PGM_CHAIN_ELEMENT*>*>(jtag_chain->device_chain()) : nullptr;
}

std::string idcode_text(std::uint32_t idcode)
{
    return safe_format("%08X", idcode);
}
} // namespace

PGME_JTAG_ALGORITHM::PGME_JTAG_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* jtag_chain,
                                         HWL_CHAIN* hwl_chain, const char* short_name, const char* description,
                                         const char* version, bool quiet_open)
    : PGME_ALGORITHM(programmer, shared_chain(jtag_chain), hwl_chain, short_name, description, version, quiet_open),
      m_jtag_chain(jtag_chain)
{
}

bool PGME_JTAG_ALGORITHM::set_active_device(int, unsigned)
{
    // Derived classes must override this: read_idcode relies on it to set the flags before it
    // sizes the captures.
    pgme_virtual_function_not_defined(JTAG_ALGORITHM_SOURCE, __LINE__);
}

bool PGME_JTAG_ALGORITHM::set_claimed_flags(int device_index, unsigned op_mask)
{
    if (device_index == DEFAULT_STATE)
        m_n_active = 0;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        const unsigned position = element->get_position();
        const unsigned element_mask = element->get_operation_mask();
        // A skipped position keeps the flags it had and is not counted.
        if (position >= m_op_mask.size() || !serves_family_of(element->get_device()) || element_mask == 0)
            continue;
        const bool in_scope = device_index == DEFAULT_STATE || device_index == static_cast<int>(position);
        // Only operations both requested and set on the element pass: 0x81 against an element mask
        // of 0x01 gives 0x01.
        pgme_write_op_flags(m_op_mask[position], in_scope, op_mask & element_mask);
        if (device_index == DEFAULT_STATE)
            ++m_n_active;
    }
    if (m_jtag_chain)
    {
        m_jtag_chain->set_padding(static_cast<unsigned>(device_index));
        m_jtag_chain->set_mask(m_op_mask.data());
    }
    m_current_device = device_index;
    return device_index == DEFAULT_STATE || m_op_mask.at(static_cast<std::size_t>(device_index)).active();
}

bool PGME_JTAG_ALGORITHM::load_instruction(unsigned instruction, unsigned mode, unsigned long* captured)
{
    unsigned saved_padding[4];
    m_jtag_chain->get_padding(saved_padding[0], saved_padding[1], saved_padding[2], saved_padding[3]);
    // The list below has an entry for every chain element, so padding left from a single-device
    // selection would count the other devices twice.
    m_jtag_chain->set_padding(0, 0, 0, 0);

    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *device_chain();
    std::vector<const PGM_BIT_ARRAY*> instructions;
    std::vector<HWL_OPEN*> handles;
    instructions.reserve(chain.size());
    for (PGM_CHAIN_ELEMENT* element : chain)
    {
        const bool active = is_active(element);
        // Instructions cover the whole chain, handles only the active devices: with positions 0
        // and 2 of three active, three instructions go with two handles.
        instructions.push_back(&element->instr(active ? static_cast<int>(instruction) : PGM_INSTR_BYPASS));
        if (active)
            handles.push_back(m_open_ids.at(static_cast<std::size_t>(get_open_index(element->get_position()))));
    }
    const unsigned idle = mode == MODE_WITH_IDLE ? IDLE_CLOCKS_AFTER_INSTRUCTION : 0;
    const bool ok = m_jtag_chain->load_ir(instructions, mode, handles.data(), idle, captured);

    // Restored even after a failed load, because the single-device read in read_idcode needs the
    // padding for the bypassed devices.
    m_jtag_chain->set_padding(saved_padding[0], saved_padding[1], saved_padding[2], saved_padding[3]);
    return ok;
}

unsigned PGME_JTAG_ALGORITHM::read_idcode(int device_index, bool display, bool report)
{
    std::vector<PGM_CHAIN_ELEMENT*>& chain = *device_chain();
    const bool whole_chain = device_index == DEFAULT_STATE;
    const std::size_t first = whole_chain ? 0 : static_cast<std::size_t>(device_index);
    const std::size_t last = whole_chain ? chain.size() : first + 1;
    // Also stops a single index past the end: index 3 in a chain of three gives last = 4.
    if (last > chain.size())
        return 0;

    set_active_device(device_index, static_cast<unsigned>(DEFAULT_STATE));
    // An inactive device sits in BYPASS, whose register is one bit long. This needs the flags set
    // just above.
    for (std::size_t i = first; i < last; ++i)
        chain[i]->capture.resize(is_active(chain[i]) ? IDCODE_BITS : 1);

    if (!load_instruction(PGM_INSTR_IDCODE, MODE_WITH_IDLE, nullptr))
        return 0;

    bool ok;
    if (whole_chain)
    {
        std::vector<PGM_BIT_ARRAY*> captures;
        captures.reserve(chain.size());
        for (PGM_CHAIN_ELEMENT* element : chain)
            captures.push_back(&element->capture);
        ok = m_jtag_chain->read_dr(captures, false, 1, m_open_ids.data(), 1);
    }
    else
    {
        PGM_CHAIN_ELEMENT* element = chain[first];
        HWL_OPEN* handle = m_open_ids.at(static_cast<std::size_t>(get_open_index(element->get_position())));
        ok = m_jtag_chain->read_dr(element->capture, false, 1, handle, 1);
    }
    // Flushed before ok is tested, so a flush error is reported even when the read failed too.
    const int flush_error = hwl_flush(m_open_ids.empty() ? nullptr : m_open_ids[0]);
    if (flush_error != 0)
    {
        report_hwl_error(flush_error);
        return 0;
    }
    // A failed read leaves the captures of an earlier read behind: compare nothing.
    if (!ok)
        return 0;

    unsigned count = 0;
    for (std::size_t i = first; i < last; ++i)
    {
        PGM_CHAIN_ELEMENT* element = chain[i];
        if (!is_active(element))
            continue;
        const PGM_JTAG_INFO& jtag_info = *element->get_device()->get_jtag_info();
        const std::string found = idcode_text(element->capture.get_data_in_dword(0, IDCODE_BITS));
        const unsigned device_number = element->get_position() + 1;
        if (!jtag_info.compare_idcode(element->capture))
        {
            if (report)
                pgme_post_message(EPGME_DEVICE_IDCODE_ERROR, device_number, idcode_text(jtag_info.idcode(0).value),
                                  found);
            // One mismatch voids earlier matches: if the second of three devices fails, the result
            // is 0, not 1.
            return 0;
        }
        if (display)
        {
            std::unique_ptr<MSG_I> message(new_ipgme_display_idcode(device_number, found));
            message->post();
        }
        ++count;
    }
    return count;
}
