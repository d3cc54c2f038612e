// PGMIO_BIT_VECTOR: a long bitstream (a device's configuration data, a concatenated chain
// bitstream). Bit p is bit p % 8 of byte p / 8.
//
// A vector either owns its buffer, which then holds at least 32 zero bits past the data, or views
// bytes that someone else keeps (a chain element's data, shared with it), so that a bitstream of
// hundreds of megabits is not held twice. A view has no slack and the bits of its last byte past
// the data are whatever the bytes hold; it is read-only: anything that changes it, the writable
// base address included, first makes it a copy of its own.
#pragma once

#include "platform/corelib/corelib_bytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class PGMIO_BIT_VECTOR
{
public:
    static constexpr std::size_t SLACK_BITS = 32;

    PGMIO_BIT_VECTOR() { resize(0); }
    explicit PGMIO_BIT_VECTOR(std::size_t n_bits) { resize(n_bits); }
    PGMIO_BIT_VECTOR(const std::uint8_t* bytes, std::size_t n_bits);
    // Takes over a buffer holding at least n_bits bits, without copying it.
    PGMIO_BIT_VECTOR(MEM_BYTES&& bytes, std::size_t n_bits);
    // Views n_bits bits of `bytes`, which hold at least that many; the pointer's owner keeps them
    // alive for as long as the view needs them.
    PGMIO_BIT_VECTOR(std::shared_ptr<const std::uint8_t> bytes, std::size_t n_bits);

    std::size_t get_bit_size() const { return m_n_bits; }
    std::size_t get_byte_size() const { return (m_n_bits + 7) / 8; }
    bool is_view() const { return m_view != nullptr; }
    // The writable address makes a view a copy of its own first: readers use the const form.
    std::uint8_t* get_base_address();
    const std::uint8_t* get_base_address() const { return m_view ? m_view.get() : m_bytes.data(); }

    // Changes the length; kept bits stay, new bits are 0.
    void resize(std::size_t n_bits);

    // Adds n_bits bits of `bytes` (from bit 0) at the end.
    void append(const std::uint8_t* bytes, std::size_t n_bits);
    void append(const PGMIO_BIT_VECTOR& other) { append(other.get_base_address(), other.get_bit_size()); }

    // 32-bit word `index` (bits 32 * index ..); bits past the end read as 0.
    std::uint32_t get_word(std::size_t index) const;

    bool operator==(const PGMIO_BIT_VECTOR& other) const;

    // Copies n_bits bits with their order reversed (source bit i to destination bit n_bits - 1 - i),
    // the form in which some devices take their data words.
    static void reverse_bit_copy(std::uint8_t* dst, std::size_t dst_bit, const std::uint8_t* src, std::size_t src_bit,
                                 std::size_t n_bits);

private:
    // Turns a view into an owned buffer with its slack.
    void own();

    MEM_BYTES m_bytes;
    std::shared_ptr<const std::uint8_t> m_view;   // set while the vector is a view
    std::size_t m_n_bits = 0;
};
