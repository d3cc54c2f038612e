// A bit vector for the simulated JTAG chain: bit i is bit (i % 64) of word i / 64, so the byte
// buffers of the JTAG client (bit i = bit (i % 8) of byte i / 8) map onto it by plain copies on a
// little-endian host. Every operation moves whole words; nothing walks single bits in a loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The low count bits set (all 64 from 64 on).
constexpr uint64_t sim_low_bits(std::size_t count)
{
    return count >= 64 ? ~uint64_t(0) : (uint64_t(1) << count) - 1;
}

// The low width bits of value in reverse order: bit i goes to bit width - 1 - i.
constexpr uint64_t sim_reverse_bits(uint64_t value, unsigned width)
{
    uint64_t reversed = 0;
    for (unsigned i = 0; i < width; ++i)
        if ((value >> i) & 1u)
            reversed |= uint64_t(1) << (width - 1 - i);
    return reversed;
}

class SIM_BITS;

// size bits of a word array from bit offset, read where they lie: a piece of a run that a chain
// hands on without copying it. Valid while the array is.
class SIM_BITS_VIEW
{
public:
    SIM_BITS_VIEW() = default;
    SIM_BITS_VIEW(const uint64_t* words, std::size_t offset, std::size_t size)
        : m_words(words + (offset >> 6)), m_offset(offset & 63), m_size(size)
    {
    }
    // The whole vector.
    SIM_BITS_VIEW(const SIM_BITS& bits);

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    bool get(std::size_t index) const
    {
        const std::size_t at = m_offset + index;
        return (m_words[at >> 6] >> (at & 63)) & 1;
    }
    // Up to 64 bits from offset, bit offset in bit 0 of the result; bits past the end read 0.
    uint64_t get_bits(std::size_t offset, unsigned count) const;
    // count bits from offset into a byte buffer from its bit 0; the other bits of the last byte stay.
    void copy_to_bytes(std::size_t offset, std::size_t count, unsigned char* bytes) const;
    // The bytes from bit offset on, where they lie, when it is a byte boundary; else null.
    const unsigned char* bytes_at(std::size_t offset) const
    {
        const std::size_t at = m_offset + offset;
        return at % 8 == 0 ? reinterpret_cast<const unsigned char*>(m_words) + at / 8 : nullptr;
    }
    const uint64_t* words() const { return m_words; }
    // Where bit 0 lies in the first word (0 to 63).
    std::size_t offset() const { return m_offset; }

private:
    const uint64_t* m_words = nullptr;
    std::size_t m_offset = 0;
    std::size_t m_size = 0;
};

class SIM_BITS
{
public:
    SIM_BITS() = default;
    // A register's value (a word or less) is its one inline word, set up here without a call.
    explicit SIM_BITS(std::size_t size, bool value = false)
    {
        if (size > 64) {
            make(size, value);
            return;
        }
        m_words[0] = value ? sim_low_bits(size) : 0;
        m_word_count = size != 0 ? 1 : 0;
        m_size = size;
    }
    SIM_BITS(const SIM_BITS& other);
    SIM_BITS(SIM_BITS&& other) noexcept { *this = std::move(other); }
    // A register's value (a word or less) is copied as its one word.
    SIM_BITS& operator=(const SIM_BITS& other)
    {
        if (other.m_size <= 64 && this != &other) {
            m_words[0] = other.m_words[0];
            m_word_count = other.m_word_count;
            m_size = other.m_size;
            return *this;
        }
        return assign(other);
    }
    // Inline words are copied; a heap block changes hands.
    SIM_BITS& operator=(SIM_BITS&& other) noexcept
    {
        if (other.on_heap())
            return take_block(other);
        m_words[0] = other.m_inline[0];
        m_words[1] = other.m_inline[1];
        m_word_count = other.m_word_count;
        m_size = other.m_size;
        if (this != &other) {
            other.m_word_count = 0;
            other.m_size = 0;
        }
        return *this;
    }
    ~SIM_BITS()
    {
        if (on_heap())
            release();
    }
    // The low size bits of value (bits past 64 are zero).
    static SIM_BITS from_value(uint64_t value, std::size_t size)
    {
        SIM_BITS bits(size);
        bits.m_words[0] = value & sim_low_bits(size);
        return bits;
    }
    // size bits of a byte buffer; a null buffer gives zeros.
    static SIM_BITS from_bytes(const unsigned char* bytes, std::size_t size);
    // Takes size bits from a word buffer (bit i is bit i % 64 of word i / 64), keeping the capacity.
    // A scan of a word or less (nearly every one) is a masked copy of that word.
    void assign_words(const uint64_t* words, std::size_t size)
    {
        if (size > 64) {
            assign_many_words(words, size);
            return;
        }
        m_words[0] = size != 0 ? words[0] & sim_low_bits(size) : 0;
        m_word_count = size != 0 ? 1 : 0;
        m_size = size;
    }

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    // New bits are zero. The same size again (a register's every capture) costs a comparison.
    void resize(std::size_t size)
    {
        if (size == m_size)
            return;
        if (size <= 64 && m_size <= 64) {
            // Within the first word, whose bits past the size are already 0.
            if (m_word_count == 0)
                m_words[0] = 0;
            if (size < m_size)
                m_words[0] &= (uint64_t(1) << size) - 1;
            m_word_count = size != 0 ? 1 : 0;
            m_size = size;
            return;
        }
        change_size(size);
    }
    // The size for bits about to be written whole (a long scan's output): unlike resize, it leaves
    // the bits below the size as they were, rather than clearing those it adds.
    void resize_to_overwrite(std::size_t size);
    void clear() { resize(0); }
    // Room for size bits without reallocating, for vectors that grow by appends.
    void reserve(std::size_t size) { grow_to((size + 63) / 64); }
    void fill(bool value);

    bool get(std::size_t index) const { return (m_words[index >> 6] >> (index & 63)) & 1; }
    void set(std::size_t index, bool value)
    {
        uint64_t bit = uint64_t(1) << (index & 63);
        if (value)
            m_words[index >> 6] |= bit;
        else
            m_words[index >> 6] &= ~bit;
    }
    // Up to 64 bits from offset, bit offset in bit 0 of the result; bits past the end read 0.
    // Within one word (an instruction's field, a register's) it is a shift and a mask inline.
    uint64_t get_bits(std::size_t offset, unsigned count) const
    {
        if (offset + count <= m_size && (offset & 63) + count <= 64)
            return count == 0 ? 0 : (m_words[offset >> 6] >> (offset & 63)) & sim_low_bits(count);
        return get_spanning_bits(offset, count);
    }
    void set_bits(std::size_t offset, unsigned count, uint64_t value)
    {
        if ((offset & 63) + count > 64) {
            set_spanning_bits(offset, count, value);
            return;
        }
        if (count == 0)
            return;
        const uint64_t mask = sim_low_bits(count) << (offset & 63);
        uint64_t& word = m_words[offset >> 6];
        word = (word & ~mask) | ((value << (offset & 63)) & mask);
    }
    // The whole vector as a value (its first 64 bits).
    uint64_t value() const
    {
        if (m_size >= 64)
            return m_words[0];
        return m_size == 0 ? 0 : m_words[0] & ((uint64_t(1) << m_size) - 1);
    }

    // count bits of source from source_offset into this vector at offset (both ranges must fit).
    void copy_from(std::size_t offset, const SIM_BITS& source, std::size_t source_offset, std::size_t count);
    // count bits from a byte buffer (bit source_offset onward) into this vector at offset.
    void copy_from_bytes(std::size_t offset, const unsigned char* bytes, std::size_t source_offset,
                         std::size_t count);
    // count bits from offset into a byte buffer from its bit 0; the other bits of the last byte stay.
    void copy_to_bytes(std::size_t offset, std::size_t count, unsigned char* bytes) const;
    void append(const SIM_BITS& tail);
    // The view must not lie in this vector.
    void append(const SIM_BITS_VIEW& tail);
    SIM_BITS slice(std::size_t offset, std::size_t count) const;

    bool all(bool value) const;
    std::size_t count_ones() const;
    // The first index at or after start holding value, or size() when there is none.
    std::size_t find(bool value, std::size_t start = 0) const;

    const uint64_t* words() const { return m_words; }
    uint64_t* words() { return m_words; }
    // "0101..." with bit 0 first, for test failure output.
    std::string to_string() const;

    bool operator==(const SIM_BITS& other) const;
    bool operator!=(const SIM_BITS& other) const { return !(*this == other); }

private:
    // Registers and the runs of a scan are mostly a word or two long: those live in the object, so
    // a capture or a shift allocates nothing. Longer vectors take a heap block that grows
    // geometrically and is kept when the vector shrinks.
    static constexpr std::size_t INLINE_WORDS = 2;

    bool on_heap() const { return m_words != m_inline; }
    void make(std::size_t size, bool value);
    void change_size(std::size_t size);
    SIM_BITS& assign(const SIM_BITS& other);
    void assign_many_words(const uint64_t* words, std::size_t size);
    uint64_t get_spanning_bits(std::size_t offset, unsigned count) const;
    void set_spanning_bits(std::size_t offset, unsigned count, uint64_t value);
    SIM_BITS& take_block(SIM_BITS& other);
    // Room for words words, keeping the words in use.
    void grow_to(std::size_t words);
    void release();
    void clear_tail();

    uint64_t* m_words = m_inline;
    std::size_t m_word_count = 0;
    std::size_t m_capacity = INLINE_WORDS;
    std::size_t m_size = 0;
    uint64_t m_inline[INLINE_WORDS] = {};
};

inline SIM_BITS_VIEW::SIM_BITS_VIEW(const SIM_BITS& bits) : m_words(bits.words()), m_size(bits.size()) {}

// Word-wise copy of count bits between word arrays at any bit offsets (ranges must not overlap).
void sim_copy_bits_spanning(uint64_t* destination, std::size_t destination_offset, const uint64_t* source,
                            std::size_t source_offset, std::size_t count);
// A piece within one word on both sides (a register's part of a scan) is a shift and a mask inline.
inline void sim_copy_bits(uint64_t* destination, std::size_t destination_offset, const uint64_t* source,
                          std::size_t source_offset, std::size_t count)
{
    const unsigned to = destination_offset & 63;
    const unsigned from = source_offset & 63;
    if (count == 0 || to + count > 64 || from + count > 64) {
        sim_copy_bits_spanning(destination, destination_offset, source, source_offset, count);
        return;
    }
    const uint64_t value = source[source_offset >> 6] >> from;
    const uint64_t mask = sim_low_bits(count) << to;
    uint64_t& word = destination[destination_offset >> 6];
    word = (word & ~mask) | ((value << to) & mask);
}
// A field of at most 32 bits at a bit offset of a word array (an instruction register's bits among a
// chain's): two words at most, inline.
inline uint32_t sim_field_bits(const uint64_t* words, std::size_t at, unsigned count)
{
    const unsigned shift = unsigned(at & 63);
    uint64_t value = words[at >> 6] >> shift;
    if (shift + count > 64)
        value |= words[(at >> 6) + 1] << (64 - shift);
    return uint32_t(value & sim_low_bits(count));
}
inline void sim_set_field_bits(uint64_t* words, std::size_t at, unsigned count, uint32_t value)
{
    const unsigned shift = unsigned(at & 63);
    const uint64_t field = value & sim_low_bits(count);
    uint64_t& first = words[at >> 6];
    first = (first & ~(sim_low_bits(count) << shift)) | (field << shift);
    if (shift + count > 64) {
        uint64_t& second = words[(at >> 6) + 1];
        second = (second & ~sim_low_bits(shift + count - 64)) | (field >> (64 - shift));
    }
}
// count bits from a byte buffer (bit source_offset onward) into a word array at bit offset; the
// array's other bits stay.
void sim_copy_bits_from_bytes_spanning(uint64_t* destination, std::size_t offset, const unsigned char* bytes,
                                       std::size_t source_offset, std::size_t count);
// A register's bits from a caller's whole bytes into one word (nearly every scan) are gathered
// inline, low byte first, reading only the bytes they use.
inline void sim_copy_bits_from_bytes(uint64_t* destination, std::size_t offset, const unsigned char* bytes,
                                     std::size_t source_offset, std::size_t count)
{
    if (count == 0 || (source_offset & 7) != 0 || (offset & 63) + count > 64) {
        sim_copy_bits_from_bytes_spanning(destination, offset, bytes, source_offset, count);
        return;
    }
    const unsigned char* in = bytes + (source_offset >> 3);
    uint64_t value = 0;
    for (std::size_t byte = (count + 7) >> 3; byte-- > 0;)
        value = value << 8 | in[byte];
    const unsigned shift = offset & 63;
    const uint64_t mask = sim_low_bits(count) << shift;
    uint64_t& word = destination[offset >> 6];
    word = (word & ~mask) | ((value << shift) & mask);
}
// count bits of a word array from bit offset into a byte buffer from its bit 0; the other bits of
// the buffer's last byte stay.
void sim_copy_bits_to_bytes(const uint64_t* source, std::size_t offset, std::size_t count, unsigned char* bytes);
