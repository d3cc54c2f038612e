#include "platform/proglib/proglib_bitfield.h"

const std::uint8_t* PGMIO_BITFIELD::get_sec_base_address(unsigned index) const
{
    return index < m_sec.size() ? m_sec[index].data.bytes.data() : nullptr;
}

std::uint64_t PGMIO_BITFIELD::get_sec_bit_count(unsigned index) const
{
    return index < m_sec.size() ? m_sec[index].data.n_bits : 0;
}

std::string PGMIO_BITFIELD::get_sec_device_name(unsigned index) const
{
    return index < m_sec.size() ? m_sec[index].device_name : std::string();
}
