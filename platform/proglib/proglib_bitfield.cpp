/*
 * Gives bounds-checked access to the secondary blocks, takes the device-type word from key data or
 * else from the byte code, and wipes secret blocks when they are cleared or assigned over.
 */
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

void pgmio_wipe(std::uint8_t* bytes, std::size_t n)
{
    // Writes through a volatile pointer are kept even when the buffer is freed right after.
    volatile std::uint8_t* p = bytes;
    for (std::size_t i = 0; i < n; ++i)
        p[i] = 0;
}

PGMIO_SECRET_BLOCK& PGMIO_SECRET_BLOCK::operator=(const PGMIO_SECRET_BLOCK& other)
{
    if (this != &other)
    {
        // Wiped first, because the vector assignment may release the old buffer with the secret
        // still in it.
        clear();
        bytes = other.bytes;
        n_bits = other.n_bits;
    }
    return *this;
}

void PGMIO_SECRET_BLOCK::clear()
{
    pgmio_wipe(bytes.data(), bytes.size());
    bytes.clear();
    n_bits = 0;
}

std::uint32_t PGMIO_BITFIELD::get_jam_device_type() const
{
    if (m_has_key_data)
        return m_key_data.device_type;
    return PGMIO_JBI_JTAG::jbi_device_type(get_jam_buffer(), get_byte_size());
}
