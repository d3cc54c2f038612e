// Little-endian reads from a byte range that refuse, rather than overrun, anything past its end: the
// bounds are checked here, the decoding is the common helpers'.
#pragma once

#include "platform/proglib/proglib_common.h"

#include <cstddef>
#include <cstdint>

class BITASM_BYTE_READER
{
public:
    BITASM_BYTE_READER(const unsigned char* data, std::size_t size) : m_data(data), m_size(data ? size : 0) {}

    std::size_t size() const { return m_size; }
    const unsigned char* data() const { return m_data; }

    // True when [offset, offset + length) lies inside the range; safe against overflow.
    bool contains(std::size_t offset, std::size_t length) const
    {
        return offset <= m_size && length <= m_size - offset;
    }

    bool read_u32(std::size_t offset, uint32_t& value) const
    {
        if (!contains(offset, 4))
            return false;
        value = DER_URARIV::get_dword(m_data + offset);
        return true;
    }

    // The sub-range [offset, offset + length); empty when it does not fit.
    BITASM_BYTE_READER sub(std::size_t offset, std::size_t length) const
    {
        if (!contains(offset, length))
            return BITASM_BYTE_READER(nullptr, 0);
        return BITASM_BYTE_READER(m_data + offset, length);
    }

private:
    const unsigned char* m_data;
    std::size_t m_size;
};
