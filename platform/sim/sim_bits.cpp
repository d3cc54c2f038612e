/*
 * Moves runs of bits between word arrays, byte buffers and bit vectors at any bit offset, a 64-bit
 * word at a time. The free copy routines first fill the destination up to a word boundary, then
 * store whole words, then merge the remaining bits, so that bits outside the run survive. The
 * vector's methods settle size and storage first and then hand the bits to these routines. Two
 * rules hold between calls: the word count is the size rounded up to words, and the unused bits of
 * the last word are 0. Growing, comparing and counting rely on both.
 */
#include "platform/sim/sim_bits.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

// Words and bytes map onto each other by plain copies only on a little-endian host.
static_assert(std::endian::native == std::endian::little);

namespace {

// count (1..64) bits of a word array from a bit offset; reads no word past the last bit it needs.
uint64_t fetch_words(const uint64_t* source, std::size_t offset, unsigned count)
{
    // A run that crosses into the next word takes its upper bits from there. Offset 60 with count
    // 8 gives shift 60: bits 0 to 3 come from the first word, and the second word moved up by 4
    // supplies bits 4 to 7. Crossing implies a shift above 0, so the shift by 64 - shift stays
    // below 64.
    std::size_t word = offset >> 6;
    unsigned shift = offset & 63;
    uint64_t value = source[word] >> shift;
    if (shift + count > 64)
        value |= source[word + 1] << (64 - shift);
    return value & sim_low_bits(count);
}

// count (1..64) bits of a byte buffer from a bit offset; reads no byte past the last bit it needs.
uint64_t fetch_bytes(const unsigned char* source, std::size_t offset, unsigned count)
{
    std::size_t byte = offset >> 3;
    unsigned shift = offset & 7;
    // The bytes the run touches, 9 at most: shift 7 with 64 bits gives (7 + 64 + 7) >> 3 = 9.
    // Eight of them fit in the word, and the ninth is merged separately below.
    std::size_t span = (shift + count + 7) >> 3;
    uint64_t low = 0;
    std::memcpy(&low, source + byte, std::min<std::size_t>(span, 8));
    uint64_t value = low >> shift;
    if (span > 8)
        value |= uint64_t(source[byte + 8]) << (64 - shift);
    return value & sim_low_bits(count);
}

// Replaces count bits of one destination word and keeps its others. The run must end within that
// word, since bits shifted past bit 63 are lost; callers cut their pieces to fit.
void store_word_bits(uint64_t* destination, std::size_t offset, unsigned count, uint64_t value)
{
    std::size_t word = offset >> 6;
    unsigned shift = offset & 63;
    uint64_t mask = sim_low_bits(count) << shift;
    destination[word] = (destination[word] & ~mask) | ((value << shift) & mask);
}

std::size_t word_count(std::size_t bits) { return (bits + 63) >> 6; }

} // namespace

// Copies whole destination words: the source shift is fixed for the whole run, so the loop is a
// load, two shifts and a store per word (or one memcpy when both sides are aligned).
void sim_copy_bits_spanning(uint64_t* destination, std::size_t destination_offset, const uint64_t* source,
                            std::size_t source_offset, std::size_t count)
{
    if (count == 0)
        return;
    // Bits missing up to the next destination word: offset 60 gives 4, and an aligned offset gives
    // 0 through the outer mask. A copy shorter than that ends here, with count at 0 for the steps
    // below.
    if (unsigned head = (64 - unsigned(destination_offset & 63)) & 63) {
        unsigned chunk = unsigned(std::min<std::size_t>(head, count));
        store_word_bits(destination, destination_offset, chunk, fetch_words(source, source_offset, chunk));
        destination_offset += chunk;
        source_offset += chunk;
        count -= chunk;
    }
    const std::size_t words = count >> 6;
    uint64_t* out = destination + (destination_offset >> 6);
    const uint64_t* in = source + (source_offset >> 6);
    // The aligned case needs its own branch, because shifting a 64-bit word left by 64 is
    // undefined. With a shift above 0, the word in[i + 1] holds bits of the run even in the last
    // round, so nothing past the source's run is read.
    if (const unsigned shift = source_offset & 63; shift == 0)
        std::memcpy(out, in, words * sizeof(uint64_t));
    else
        for (std::size_t i = 0; i < words; ++i)
            out[i] = (in[i] >> shift) | (in[i + 1] << (64 - shift));
    if (const unsigned tail = count & 63) {
        const std::size_t done = words << 6;
        store_word_bits(destination, destination_offset + done, tail,
                        fetch_words(source, source_offset + done, tail));
    }
}

void SIM_BITS::make(std::size_t size, bool value)
{
    // Room comes before the new word count, because growing copies as many words as the count says
    // are in use.
    grow_to(word_count(size));
    m_word_count = word_count(size);
    m_size = size;
    std::fill_n(m_words, m_word_count, value ? ~uint64_t(0) : 0);
    clear_tail();
}

// The members' initial values make this an empty inline vector before the assignment runs, so the
// assignment finds valid storage.
SIM_BITS::SIM_BITS(const SIM_BITS& other) { *this = other; }

SIM_BITS& SIM_BITS::assign(const SIM_BITS& other)
{
    // Copying into the existing storage keeps a block that is already large enough.
    if (this != &other)
        assign_words(other.m_words, other.m_size);
    return *this;
}

// Takes over the heap block of other, which must have one: an inline pointer would point into the
// other object. The other is left empty on its inline words, so its destructor does not free the
// block.
SIM_BITS& SIM_BITS::take_block(SIM_BITS& other)
{
    // Without this test, a self-move would free the very block it is about to take.
    if (this == &other)
        return *this;
    release();
    m_words = other.m_words;
    m_capacity = other.m_capacity;
    m_word_count = other.m_word_count;
    m_size = other.m_size;
    other.m_words = other.m_inline;
    other.m_capacity = INLINE_WORDS;
    other.m_word_count = 0;
    other.m_size = 0;
    return *this;
}

void SIM_BITS::grow_to(std::size_t words)
{
    if (words <= m_capacity)
        return;
    // At least doubling keeps repeated appends cheap: from the 2 inline words, a request for 3
    // gives 4. Words past those in use are left unset, so whoever raises the word count must fill
    // them.
    const std::size_t capacity = std::max(words, 2 * m_capacity);
    auto* block = new uint64_t[capacity];
    std::copy_n(m_words, m_word_count, block);
    // The old words are freed only after the copy, and the new pointer and capacity are set after
    // this call because it resets both to the inline storage.
    release();
    m_words = block;
    m_capacity = capacity;
}

// Frees a heap block and returns to the inline words. Size and word count stay as they were, so
// the caller must set them or supply new storage.
void SIM_BITS::release()
{
    if (on_heap())
        delete[] m_words;
    m_words = m_inline;
    m_capacity = INLINE_WORDS;
}

SIM_BITS SIM_BITS::from_bytes(const unsigned char* bytes, std::size_t size)
{
    SIM_BITS bits(size);
    if (bytes)
        bits.copy_from_bytes(0, bytes, 0, size);
    return bits;
}

void SIM_BITS::assign_many_words(const uint64_t* words, std::size_t size)
{
    const std::size_t count = word_count(size);
    if (count > m_capacity) {
        m_word_count = 0;  // nothing to keep
        grow_to(count);
    }
    std::copy_n(words, count, m_words);
    m_word_count = count;
    m_size = size;
    // The source's last word may carry bits beyond size, which must not enter the vector.
    clear_tail();
}

void SIM_BITS::change_size(std::size_t size)
{
    const std::size_t old_size = m_size;
    const std::size_t count = word_count(size);
    grow_to(count);
    // Words coming into use may hold values from before an earlier shrink, so they are zeroed.
    // From 70 to 200 bits the count goes from 2 to 4 and words 2 and 3 are cleared; bits 70 to 127
    // are already 0 by the tail rule.
    if (count > m_word_count)
        std::fill(m_words + m_word_count, m_words + count, 0);
    m_word_count = count;
    m_size = size;
    if (size < old_size)
        clear_tail();
}

void SIM_BITS::resize_to_overwrite(std::size_t size)
{
    const std::size_t count = word_count(size);
    grow_to(count);
    // Added words are not cleared, so the caller must write them before reading. Clearing the tail
    // now lets writes that stay below the size keep it 0.
    m_word_count = count;
    m_size = size;
    clear_tail();
}

void SIM_BITS::fill(bool value)
{
    std::fill_n(m_words, m_word_count, value ? ~uint64_t(0) : 0);
    clear_tail();
}

// Bits past the size are kept at 0, so that whole-word comparisons and counts hold.
void SIM_BITS::clear_tail()
{
    // A multiple of 64 leaves no unused bits, and size 0 has no last word to index. For 70 bits,
    // the second word keeps its low 6.
    if (m_size & 63)
        m_words[m_word_count - 1] &= sim_low_bits(unsigned(m_size & 63));
}

uint64_t SIM_BITS::get_spanning_bits(std::size_t offset, unsigned count) const
{
    if (offset >= m_size || count == 0)
        return 0;
    // Clips the run to the vector: with 70 bits, offset 66 and count 8 leave 4 bits, and the upper
    // ones read 0. The test above keeps the subtraction from wrapping.
    count = unsigned(std::min<std::size_t>({count, 64, m_size - offset}));
    return fetch_words(m_words, offset, count);
}

// Writes through a one-word source, so count is capped at 64. The run is not clipped to the size:
// the caller must keep it inside, or bits land in the tail that has to stay 0.
void SIM_BITS::set_spanning_bits(std::size_t offset, unsigned count, uint64_t value)
{
    count = unsigned(std::min<std::size_t>(count, 64));
    if (count == 0)
        return;
    uint64_t source[1] = {value};
    sim_copy_bits(m_words, offset, source, 0, count);
}

void SIM_BITS::copy_from(std::size_t offset, const SIM_BITS& source, std::size_t source_offset, std::size_t count)
{
    if (count > 0)
        sim_copy_bits(m_words, offset, source.m_words, source_offset, count);
}

void sim_copy_bits_from_bytes_spanning(uint64_t* destination, std::size_t offset, const unsigned char* bytes,
                                       std::size_t source_offset, std::size_t count)
{
    if (count == 0)
        return;
    // As in the word copy, the destination is aligned first; the source pointer below is taken
    // after this step, since it moves the source offset.
    if (unsigned head = (64 - unsigned(offset & 63)) & 63) {
        unsigned chunk = unsigned(std::min<std::size_t>(head, count));
        store_word_bits(destination, offset, chunk, fetch_bytes(bytes, source_offset, chunk));
        offset += chunk;
        source_offset += chunk;
        count -= chunk;
    }
    // Whole words with the byte shift fixed for the run (the host is little-endian, see above).
    const std::size_t words = count >> 6;
    uint64_t* out = destination + (offset >> 6);
    const unsigned char* in = bytes + (source_offset >> 3);
    if (const unsigned shift = source_offset & 7; shift == 0) {
        if (words != 0)  // an empty string has no words to copy into
            std::memcpy(out, in, words * sizeof(uint64_t));
    } else
        for (std::size_t i = 0; i < words; ++i) {
            uint64_t low = 0;
            // Eight bytes shifted down leave the top bits open, and the ninth byte fills them:
            // with shift 3, 61 bits come from the load and 3 from the next byte.
            std::memcpy(&low, in + i * 8, sizeof low);
            out[i] = (low >> shift) | (uint64_t(in[i * 8 + 8]) << (64 - shift));
        }
    if (const unsigned tail = count & 63) {
        const std::size_t done = words << 6;
        store_word_bits(destination, offset + done, tail, fetch_bytes(bytes, source_offset + done, tail));
    }
}

void sim_copy_bits_to_bytes(const uint64_t* source, std::size_t offset, std::size_t count, unsigned char* bytes)
{
    if ((offset & 7) == 0) {
        // On a byte boundary the words' bytes are the bytes wanted (little-endian host): one copy.
        const std::size_t whole = count >> 3;
        const unsigned char* in = reinterpret_cast<const unsigned char*>(source) + (offset >> 3);
        if (whole != 0)
            std::memcpy(bytes, in, whole);
        // Only the low rest bits of the last byte are replaced, and that byte is touched only when
        // there are some, so a buffer of exactly the needed length suffices.
        if (const unsigned rest = count & 7) {
            const unsigned char mask = static_cast<unsigned char>((1u << rest) - 1);
            bytes[whole] = static_cast<unsigned char>((bytes[whole] & ~mask) | (in[whole] & mask));
        }
        return;
    }
    // Whole 64-bit pieces with the word shift fixed for the run, then the rest bit-exact.
    const std::size_t words = count >> 6;
    const uint64_t* in = source + (offset >> 6);
    if (const unsigned shift = offset & 63; shift == 0) {
        if (words != 0)  // an empty string has no words to copy from
            std::memcpy(bytes, in, words * sizeof(uint64_t));
    } else
        for (std::size_t i = 0; i < words; ++i) {
            const uint64_t value = (in[i] >> shift) | (in[i + 1] << (64 - shift));
            std::memcpy(bytes + i * 8, &value, sizeof value);
        }
    const std::size_t done = words << 6;
    if (const unsigned chunk = unsigned(count - done)) {
        uint64_t value = fetch_words(source, offset + done, chunk);
        unsigned char* out = bytes + (done >> 3);
        // At most 63 bits remain. For 13 of them, one full byte is copied, then 5 bits go into the
        // low end of the next byte, whose upper 3 stay.
        unsigned full = chunk >> 3;
        std::memcpy(out, &value, full);
        if (unsigned rest = chunk & 7) {
            unsigned char mask = static_cast<unsigned char>((1u << rest) - 1);
            unsigned char last = static_cast<unsigned char>(value >> (full * 8));
            out[full] = static_cast<unsigned char>((out[full] & ~mask) | (last & mask));
        }
    }
}

void SIM_BITS::copy_from_bytes(std::size_t offset, const unsigned char* bytes, std::size_t source_offset,
                               std::size_t count)
{
    sim_copy_bits_from_bytes(m_words, offset, bytes, source_offset, count);
}

void SIM_BITS::copy_to_bytes(std::size_t offset, std::size_t count, unsigned char* bytes) const
{
    sim_copy_bits_to_bytes(m_words, offset, count, bytes);
}

void SIM_BITS::append(const SIM_BITS& tail)
{
    // The old size is where the new bits start, so it is read before the resize changes it.
    std::size_t offset = m_size;
    resize(m_size + tail.m_size);
    copy_from(offset, tail, 0, tail.m_size);
}

void SIM_BITS::append(const SIM_BITS_VIEW& tail)
{
    const std::size_t offset = m_size;
    // Resizing may free the current block, which is why the view must not point into it.
    resize(m_size + tail.size());
    if (!tail.empty())
        sim_copy_bits(m_words, offset, tail.words(), tail.offset(), tail.size());
}

uint64_t SIM_BITS_VIEW::get_bits(std::size_t offset, unsigned count) const
{
    if (offset >= m_size || count == 0)
        return 0;
    // The limit is the view's own size, not that of the array beneath, so neighbouring bits never
    // show up in the result.
    count = unsigned(std::min<std::size_t>({count, 64, m_size - offset}));
    return fetch_words(m_words, m_offset + offset, count);
}

void SIM_BITS_VIEW::copy_to_bytes(std::size_t offset, std::size_t count, unsigned char* bytes) const
{
    sim_copy_bits_to_bytes(m_words, m_offset + offset, count, bytes);
}

SIM_BITS SIM_BITS::slice(std::size_t offset, std::size_t count) const
{
    // The range must lie within this vector, as the copy does not clip it.
    SIM_BITS part(count);
    part.copy_from(0, *this, offset, count);
    return part;
}

bool SIM_BITS::all(bool value) const
{
    // An empty vector gives true for both values.
    return value ? count_ones() == m_size : count_ones() == 0;
}

std::size_t SIM_BITS::count_ones() const
{
    std::size_t ones = 0;
    for (const uint64_t word : std::span(m_words, m_word_count))
        ones += std::size_t(std::popcount(word));
    return ones;
}

std::size_t SIM_BITS::find(bool value, std::size_t start) const
{
    for (std::size_t word = start >> 6; word < m_word_count; ++word) {
        uint64_t bits = value ? m_words[word] : ~m_words[word];
        // Drops hits before start in the first word: start 70 begins in word 1 and ignores its
        // bits 0 to 5.
        if (word == (start >> 6))
            bits &= ~sim_low_bits(unsigned(start & 63));
        if (bits != 0) {
            std::size_t index = (word << 6) + std::size_t(std::countr_zero(bits));
            // When searching for 0, the unused tail bits count as hits after the inversion. In a
            // vector of 70 ones the first hit is index 70, which the minimum keeps at the size,
            // meaning none found.
            return std::min(index, m_size);
        }
    }
    return m_size;
}

std::string SIM_BITS::to_string() const
{
    std::string text(m_size, '0');
    for (std::size_t i = 0; i < m_size; ++i)
        if (get(i))
            text[i] = '1';
    return text;
}

bool SIM_BITS::operator==(const SIM_BITS& other) const
{
    // Equal sizes imply equal word counts, and the zero tails let whole words be compared;
    // capacity plays no part.
    return m_size == other.m_size && std::equal(m_words, m_words + m_word_count, other.m_words);
}
