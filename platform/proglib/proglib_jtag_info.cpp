/*
 * Holds the IDCODE list of a TAP and decides whether a value read from a device fits one of its
 * entries, with IDCODE 0 as a separately permitted case.
 */
#include "platform/proglib/proglib_jtag_info.h"

#include "platform/proglib/proglib_bit_array.h"

#include <algorithm>
#include <utility>

PGM_JTAG_INFO::PGM_JTAG_INFO(unsigned ir_length, std::uint32_t idcode, std::uint32_t mask, std::uint32_t usercode,
                             std::uint32_t usercode_mask, unsigned allow_idcode_zero)
    : m_ir_length(ir_length), m_idcodes{{idcode, mask}}, m_allow_idcode_zero(allow_idcode_zero != 0),
      m_usercode(usercode), m_usercode_mask(usercode_mask)
{
}

PGM_JTAG_INFO::PGM_JTAG_INFO(unsigned ir_length, std::vector<PGM_IDCODE> idcodes, bool allow_idcode_zero)
    : m_ir_length(ir_length), m_idcodes(std::move(idcodes)), m_allow_idcode_zero(allow_idcode_zero)
{
}

PGM_IDCODE PGM_JTAG_INFO::idcode(unsigned i) const
{
    // The entry for an index past the list has mask 0, and matches() on such an entry is true for
    // any value.
    return i < m_idcodes.size() ? m_idcodes[i] : PGM_IDCODE{0, 0};
}

bool PGM_JTAG_INFO::compare_idcode(std::uint32_t value, bool zero_ok) const
{
    // Zero needs the consent of both caller and device here; otherwise it must match a listed
    // entry like any other value. The overload for a captured register passes false, so it relies
    // on the list alone.
    if (value == 0 && zero_ok && m_allow_idcode_zero)
        return true;
    return std::any_of(m_idcodes.begin(), m_idcodes.end(), [value](const PGM_IDCODE& id) { return id.matches(value); });
}

bool PGM_JTAG_INFO::compare_idcode(const PGM_BIT_ARRAY& captured) const
{
    return compare_idcode(captured.get_data_in_dword(0, 32), false);
}
