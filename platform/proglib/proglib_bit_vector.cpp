/*
 * Holds a long bitstream either in a buffer of its own or as a view on shared bytes. Changes go
 * through own(), which swaps a view for a copy, so resize and append then work on m_bytes alone;
 * readers use the const base address and trigger no copy. Owned buffers are sized to the data plus
 * SLACK_BITS, and resize zeroes what it drops so that later growth reads as 0.
 */
#include "platform/proglib/proglib_bit_vector.h"

#include "platform/proglib/proglib_bits.h"

#include <algorithm>

PGMIO_BIT_VECTOR::PGMIO_BIT_VECTOR(const std::uint8_t* bytes, std::size_t n_bits)
{
    resize(0);
    append(bytes, n_bits);
}

PGMIO_BIT_VECTOR::PGMIO_BIT_VECTOR(MEM_BYTES&& bytes, std::size_t n_bits) : m_bytes(std::move(bytes))
{
    // Bits past n_bits read as 0, as they do after append.
    m_n_bits = std::min(n_bits, m_bytes.size() * 8);
    const std::size_t used = (m_n_bits + 7) / 8;
    // For 13 bits, used is 2 and tail is 5, so the mask 0x1F keeps the low five bits of byte 1.
    if (const unsigned tail = static_cast<unsigned>(m_n_bits % 8))
        m_bytes[used - 1] = static_cast<std::uint8_t>(m_bytes[used - 1] & ((1u << tail) - 1));
    // Cutting to the used bytes first makes the next resize add the slack as fresh zeros;
    // otherwise old surplus bytes would stay.
    m_bytes.resize(used);
    m_bytes.resize((m_n_bits + SLACK_BITS + 7) / 8, 0);
}

PGMIO_BIT_VECTOR::PGMIO_BIT_VECTOR(std::shared_ptr<const std::uint8_t> bytes, std::size_t n_bits)
    : m_view(std::move(bytes)), m_n_bits(m_view ? n_bits : 0)
{
    if (!m_view)
        resize(0);
}

std::uint8_t* PGMIO_BIT_VECTOR::get_base_address()
{
    own();
    return m_bytes.data();
}

void PGMIO_BIT_VECTOR::own()
{
    if (!m_view)
        return;
    const std::shared_ptr<const std::uint8_t> view = std::move(m_view);
    m_bytes.assign((m_n_bits + SLACK_BITS + 7) / 8, 0);
    // A bit copy, not a byte copy, leaves out the stray bits in the view's last byte.
    pgm_bits_copy(m_bytes.data(), 0, view.get(), 0, m_n_bits);
}

void PGMIO_BIT_VECTOR::resize(std::size_t n_bits)
{
    own();
    if (n_bits < m_n_bits)
    {
        // Zero what is dropped so the slack stays clear.
        const std::size_t first_byte = n_bits / 8;
        const unsigned tail = static_cast<unsigned>(n_bits % 8);
        if (tail)
            m_bytes[first_byte] = static_cast<std::uint8_t>(m_bytes[first_byte] & ((1u << tail) - 1));
        std::fill(m_bytes.begin() + static_cast<std::ptrdiff_t>(first_byte + (tail ? 1 : 0)), m_bytes.end(), 0);
    }
    m_n_bits = n_bits;
    m_bytes.resize((n_bits + SLACK_BITS + 7) / 8, 0);
}

void PGMIO_BIT_VECTOR::append(const std::uint8_t* bytes, std::size_t n_bits)
{
    if (n_bits == 0)
        return;
    own();
    // Taken before resize moves m_n_bits to the new end.
    const std::size_t start = m_n_bits;
    resize(m_n_bits + n_bits);
    pgm_bits_copy(m_bytes.data(), start, bytes, 0, n_bits);
}

std::uint32_t PGMIO_BIT_VECTOR::get_word(std::size_t index) const
{
    const std::size_t start = index * 32;
    if (start >= m_n_bits)
        return 0;
    // With 40 bits, word 1 starts at bit 32 and takes the 8 that are left.
    const unsigned count = static_cast<unsigned>(std::min<std::size_t>(32, m_n_bits - start));
    return static_cast<std::uint32_t>(pgm_bits_load(get_base_address(), start, count));
}

bool PGMIO_BIT_VECTOR::operator==(const PGMIO_BIT_VECTOR& other) const
{
    return m_n_bits == other.m_n_bits && pgm_bits_equal(get_base_address(), other.get_base_address(), m_n_bits);
}

void PGMIO_BIT_VECTOR::reverse_bit_copy(std::uint8_t* dst, std::size_t dst_bit, const std::uint8_t* src,
                                        std::size_t src_bit, std::size_t n_bits)
{
    pgm_bits_reverse_copy(dst, dst_bit, src, src_bit, n_bits);
}
