/*
 * Converts between pin numbers and names, and rewrites a captured boundary-scan register so that
 * it holds the pins in chosen states. set_pin_states stores the states and make_bsr_vector applies
 * them to the capture in place, so the vector passed in must already hold the sampled levels.
 */
#include "platform/proglib/proglib_jtag_bsr.h"

#include "platform/proglib/proglib_bit_array.h"

#include <cctype>

std::string PGM_JTAG_BSR::get_pin_name(unsigned pin) const { return "IO" + std::to_string(pin); }

int PGM_JTAG_BSR::find_pin(const std::string& name) const
{
    if (name.size() < 3 || name.size() > 12 || std::toupper(static_cast<unsigned char>(name[0])) != 'I' ||
        std::toupper(static_cast<unsigned char>(name[1])) != 'O')
        return -1;
    // Digits only, without leading zeros, so one pin has one name.
    if (name[2] == '0' && name.size() > 3)
        return -1;
    unsigned long pin = 0;
    for (std::size_t i = 2; i < name.size(); ++i)
    {
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return -1;
        // For "IO12" pin goes 0, 1, 12; the range check against the cell count waits until the
        // whole number is read.
        pin = pin * 10 + static_cast<unsigned>(name[i] - '0');
    }
    return pin < m_cells ? static_cast<int>(pin) : -1;
}

void PGM_JTAG_BSR::set_pin_states(std::vector<PGM_PIN_STATE> states)
{
    // Keeps exactly one state per cell, dropping any surplus, because make_bsr_vector indexes
    // m_states by cell without a check.
    states.resize(m_cells, PGM_PIN_UNSET);
    m_states = std::move(states);
}

bool PGM_JTAG_BSR::make_bsr_vector(PGM_BIT_ARRAY& vector, bool release_unset) const
{
    if (vector.get_size() != std::size_t{3} * m_cells)
        return false;
    for (unsigned pin = 0; pin < m_cells; ++pin)
    {
        // Cell 5 starts at bit 15: output enable 15, output 16, input 17. The input bit is read
        // but not written.
        const std::size_t cell = std::size_t{3} * pin;
        const bool sampled = vector.get_bit(cell + get_input_offset());
        PGM_PIN_STATE state = m_states[pin];
        if (state == PGM_PIN_UNSET)
            state = release_unset ? PGM_PIN_TRI : PGM_PIN_SAMPLE;
        const bool drive = state != PGM_PIN_TRI;
        const bool level = state == PGM_PIN_HIGH || (state == PGM_PIN_SAMPLE && sampled);
        vector.set_bit(cell + get_oe_offset(), drive);
        vector.set_bit(cell + get_output_offset(), level);
    }
    return true;
}
