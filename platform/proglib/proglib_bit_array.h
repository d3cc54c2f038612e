// PGM_BIT_ARRAY: an instruction or data register value. Bit p is bit p % 8 of byte p / 8, so the
// first bit shifted into a device is bit 0 of byte 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class PGM_BIT_ARRAY
{
public:
    PGM_BIT_ARRAY() = default;
    explicit PGM_BIT_ARRAY(std::size_t n_bits, std::uint64_t value = 0);

    // Replaces the contents by the first n_bits bits of `bytes` (null: all zero).
    void init_array(const std::uint8_t* bytes, std::size_t n_bits);

    // Changes the length; kept bits stay, new bits are 0.
    void resize(std::size_t n_bits);
    void clear() { resize(0); }
    void fill(bool value);

    std::size_t get_size() const { return m_n_bits; }
    std::size_t get_n_bytes() const { return (m_n_bits + 7) / 8; }
    bool is_empty() const { return m_n_bits == 0; }

    bool get_bit(std::size_t index) const;
    void set_bit(std::size_t index, bool value);

    // Up to 32 bits from `start`; bits past the end read as 0.
    std::uint32_t get_data_in_dword(std::size_t start, unsigned count) const;
    // Writes the low `count` (up to 32) bits of value from `start`; bits past the end are dropped.
    void set_data_in_dword(std::size_t start, unsigned count, std::uint32_t value);

    // Copies `count` bits of `source` from source_start to start; the ranges must lie inside.
    bool copy_bits(std::size_t start, const PGM_BIT_ARRAY& source, std::size_t source_start, std::size_t count);

    const std::uint8_t* get_data() const { return m_bytes.data(); }
    std::uint8_t* get_data() { return m_bytes.data(); }

    // Hexadecimal text with the last bit as the most significant digit's top bit (the SVF order).
    std::string to_hex() const;

    bool operator==(const PGM_BIT_ARRAY& other) const;

private:
    std::vector<std::uint8_t> m_bytes;   // always get_n_bytes() long; bits past m_n_bits are 0
    std::size_t m_n_bits = 0;

    void clear_tail();
};
