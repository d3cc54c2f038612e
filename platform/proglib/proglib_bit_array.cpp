/*
 * Keeps a string of bits packed into bytes, with bit 0 as the lowest bit of byte 0. The length is
 * counted in bits, and unused high bits of the last byte are held at zero; clear_tail() restores
 * that after whole-byte writes. Reads and writes of single bits and words are cut to the length,
 * whereas copy_bits() refuses a range that does not fit.
 */
#include "platform/proglib/proglib_bit_array.h"

#include "platform/proglib/proglib_bits.h"

#include <algorithm>
#include <cstring>

PGM_BIT_ARRAY::PGM_BIT_ARRAY(std::size_t n_bits, std::uint64_t value)
{
    resize(n_bits);
    // At most 64 bits come from value; in a longer array the rest stay zero from resize().
    pgm_bits_store(m_bytes.data(), 0, value, static_cast<unsigned>(std::min<std::size_t>(n_bits, 64)));
}

void PGM_BIT_ARRAY::init_array(const std::uint8_t* bytes, std::size_t n_bits)
{
    m_n_bits = n_bits;
    // Zeroed before the copy, so null input gives an array of n_bits zeros.
    m_bytes.assign(get_n_bytes(), 0);
    if (bytes != nullptr && n_bits != 0)
    {
        std::memcpy(m_bytes.data(), bytes, get_n_bytes());
        clear_tail();
    }
}

void PGM_BIT_ARRAY::resize(std::size_t n_bits)
{
    // The tail is cleared at the smaller of the two lengths while the old bytes are still there.
    // Shrinking from 16 bits to 12 clears bits 12 to 15, so growing back to 16 shows zeros instead
    // of old data.
    m_n_bits = std::min(m_n_bits, n_bits);
    clear_tail();
    m_n_bits = n_bits;
    m_bytes.resize(get_n_bytes(), 0);
}

void PGM_BIT_ARRAY::fill(bool value)
{
    std::fill(m_bytes.begin(), m_bytes.end(), value ? 0xFF : 0x00);
    clear_tail();
}

bool PGM_BIT_ARRAY::get_bit(std::size_t index) const
{
    return index < m_n_bits && ((m_bytes[index / 8] >> (index % 8)) & 1u);
}

void PGM_BIT_ARRAY::set_bit(std::size_t index, bool value)
{
    if (index >= m_n_bits)
        return;
    const auto mask = static_cast<std::uint8_t>(1u << (index % 8));
    m_bytes[index / 8] = static_cast<std::uint8_t>(value ? (m_bytes[index / 8] | mask) : (m_bytes[index / 8] & ~mask));
}

std::uint32_t PGM_BIT_ARRAY::get_data_in_dword(std::size_t start, unsigned count) const
{
    if (start >= m_n_bits)
        return 0;
    // Reading 32 bits from bit 30 of a 40-bit array yields just the 10 that exist.
    count = static_cast<unsigned>(std::min<std::size_t>({count, 32, m_n_bits - start}));
    return static_cast<std::uint32_t>(pgm_bits_load(m_bytes.data(), start, count));
}

void PGM_BIT_ARRAY::set_data_in_dword(std::size_t start, unsigned count, std::uint32_t value)
{
    if (start >= m_n_bits)
        return;
    count = static_cast<unsigned>(std::min<std::size_t>({count, 32, m_n_bits - start}));
    pgm_bits_store(m_bytes.data(), start, value, count);
}

bool PGM_BIT_ARRAY::copy_bits(std::size_t start, const PGM_BIT_ARRAY& source, std::size_t source_start,
                              std::size_t count)
{
    // Comparing with the remaining length, rather than adding start and count, avoids overflow;
    // the test on start comes first so that the subtraction cannot wrap.
    if (start > m_n_bits || count > m_n_bits - start || source_start > source.m_n_bits ||
        count > source.m_n_bits - source_start)
        return false;
    if (&source == this)
    {
        // Within one array the ranges may overlap, so the bits are read from a snapshot.
        const PGM_BIT_ARRAY copy = source;
        pgm_bits_copy(m_bytes.data(), start, copy.m_bytes.data(), source_start, count);
    }
    else
    {
        pgm_bits_copy(m_bytes.data(), start, source.m_bytes.data(), source_start, count);
    }
    return true;
}

std::string PGM_BIT_ARRAY::to_hex() const
{
    return pgm_bits_to_hex(m_bytes.data(), m_n_bits);
}

bool PGM_BIT_ARRAY::operator==(const PGM_BIT_ARRAY& other) const
{
    return m_n_bits == other.m_n_bits && pgm_bits_equal(m_bytes.data(), other.m_bytes.data(), m_n_bits);
}

void PGM_BIT_ARRAY::clear_tail()
{
    const unsigned tail = static_cast<unsigned>(m_n_bits % 8);
    // With 12 bits the tail is 4 and byte 1 is masked with 0x0F. At a multiple of 8 there is no
    // partial byte, and the index would lie past the end.
    if (tail != 0 && !m_bytes.empty())
        m_bytes[m_n_bits / 8] = static_cast<std::uint8_t>(m_bytes[m_n_bits / 8] & ((1u << tail) - 1));
}
