#include "platform/proglib/proglib_bitfield.h"

#include "platform/proglib/proglib_jbi.h"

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

std::uint32_t PGMIO_BITFIELD::get_jam_device_type() const
{
    return PGMIO_JBI_JTAG::jbi_device_type(get_jam_buffer(), get_byte_size());
}
