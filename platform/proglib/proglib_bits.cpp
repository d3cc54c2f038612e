/*
 * Moves bit fields between byte buffers through 64-bit words. Two primitives carry the work:
 * pgm_bits_load gathers up to 64 bits from at most nine bytes, and pgm_bits_store merges them back
 * without changing the neighbouring bits. Copy, reverse copy, compare and hexadecimal text are
 * built on these, in steps where the range is long. Callers must pass ranges that lie inside their
 * buffers.
 */
#include "platform/proglib/proglib_bits.h"

#include <bit>
#include <cstring>

// Whole 64-bit words move with memcpy, which reads them in the buffers' own byte order.
static_assert(std::endian::native == std::endian::little, "the bit helpers assume a little-endian host");

std::uint64_t pgm_bits_load(const std::uint8_t* src, std::size_t bit, unsigned n)
{
    if (n == 0)
        return 0;
    const std::uint8_t* p = src + bit / 8;
    const unsigned shift = static_cast<unsigned>(bit % 8);
    // Nine bytes arise only when the field starts inside a byte: shift 7 with n 64 spans 71 bits.
    const unsigned n_bytes = (shift + n + 7) / 8;   // at most 9
    std::uint64_t low = 0;
    if (n_bytes >= 8)
        std::memcpy(&low, p, 8);
    else
        for (unsigned i = 0; i < n_bytes; ++i)
            low |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    std::uint64_t value = low >> shift;
    // Nine bytes imply a shift of at least 1, so the count 64 - shift stays below 64.
    if (n_bytes == 9)
        value |= static_cast<std::uint64_t>(p[8]) << (64 - shift);
    // Shifting a 64-bit value by 64 is undefined, so the full width is returned without a mask.
    return n == 64 ? value : value & ((std::uint64_t{1} << n) - 1);
}

void pgm_bits_store(std::uint8_t* dst, std::size_t bit, std::uint64_t value, unsigned n)
{
    if (n == 0)
        return;
    const std::uint64_t mask = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
    value &= mask;
    std::uint8_t* p = dst + bit / 8;
    const unsigned shift = static_cast<unsigned>(bit % 8);
    // The bytes the field touches (at most 9) are read, merged and written back as one word; only
    // those bytes are accessed, so a field at the end of a buffer stays inside it.
    const unsigned n_bytes = (shift + n + 7) / 8;
    const unsigned low_bytes = n_bytes < 8 ? n_bytes : 8;
    std::uint64_t word = 0;
    std::memcpy(&word, p, low_bytes);
    word = (word & ~(mask << shift)) | (value << shift);
    std::memcpy(p, &word, low_bytes);
    if (n_bytes == 9)
    {
        // With shift 7 and n 64, seven bits spill into byte 8; high_mask is 0x7F and the byte's
        // top bit is kept.
        const unsigned high_bits = shift + n - 64;
        const std::uint8_t high_mask = static_cast<std::uint8_t>((1u << high_bits) - 1);
        p[8] = static_cast<std::uint8_t>((p[8] & ~high_mask) | (static_cast<std::uint8_t>(value >> (64 - shift)) & high_mask));
    }
}

void pgm_bits_copy(std::uint8_t* dst, std::size_t dst_bit, const std::uint8_t* src, std::size_t src_bit,
                   std::size_t n)
{
    if (n == 0)
        return;
    if (dst_bit % 8 == 0 && src_bit % 8 == 0)
    {
        std::memcpy(dst + dst_bit / 8, src + src_bit / 8, n / 8);
        const unsigned tail = static_cast<unsigned>(n % 8);
        if (tail)
            pgm_bits_store(dst, dst_bit + n - tail, pgm_bits_load(src, src_bit + n - tail, tail), tail);
        return;
    }
    // Bring the destination to a byte boundary, so that the 64-bit steps store whole words.
    std::size_t done = (8 - dst_bit % 8) % 8;
    // A short copy can end before the boundary: dst_bit 3 and n 2 give 5, cut to 2.
    if (done > n)
        done = n;
    pgm_bits_store(dst, dst_bit, pgm_bits_load(src, src_bit, static_cast<unsigned>(done)), static_cast<unsigned>(done));
    while (done < n)
    {
        const unsigned step = (n - done) < 64 ? static_cast<unsigned>(n - done) : 64;
        pgm_bits_store(dst, dst_bit + done, pgm_bits_load(src, src_bit + done, step), step);
        done += step;
    }
}

bool pgm_bits_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t n)
{
    if (std::memcmp(a, b, n / 8) != 0)
        return false;
    // Only the counted bits of the last byte are compared; whatever follows them may differ.
    const unsigned tail = static_cast<unsigned>(n % 8);
    return tail == 0 || pgm_bits_load(a, n - tail, tail) == pgm_bits_load(b, n - tail, tail);
}

namespace
{
std::uint64_t reverse64(std::uint64_t v)
{
    // Swaps neighbouring bits, then pairs, then nibbles; the byte swap completes the reversal.
    v = ((v >> 1) & 0x5555555555555555ULL) | ((v & 0x5555555555555555ULL) << 1);
    v = ((v >> 2) & 0x3333333333333333ULL) | ((v & 0x3333333333333333ULL) << 2);
    v = ((v >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((v & 0x0F0F0F0F0F0F0F0FULL) << 4);
    return __builtin_bswap64(v);
}
}

void pgm_bits_reverse_copy(std::uint8_t* dst, std::size_t dst_bit, const std::uint8_t* src, std::size_t src_bit,
                           std::size_t n)
{
    std::size_t done = 0;
    while (done < n)
    {
        const unsigned step = (n - done) < 64 ? static_cast<unsigned>(n - done) : 64;
        // Source bits [done, done + step) land, reversed, at the top end of what is left.
        const std::uint64_t chunk = pgm_bits_load(src, src_bit + done, step);
        // reverse64 leaves the step bits at the top of the word, so they are shifted down: for
        // step 3, 001 becomes bit 63 and then 100.
        const std::uint64_t reversed = reverse64(chunk) >> (64 - step);
        pgm_bits_store(dst, dst_bit + n - done - step, reversed, step);
        done += step;
    }
}

std::string pgm_bits_to_hex(const std::uint8_t* bytes, std::size_t n, std::size_t line_length)
{
    static const char digits[] = "0123456789ABCDEF";
    const std::size_t n_digits = (n + 3) / 4;
    if (n_digits == 0)
        return "0";
    std::string text;
    text.reserve(n_digits + (line_length ? n_digits / line_length : 0));
    for (std::size_t d = n_digits; d-- > 0;)
    {
        const std::size_t bit = 4 * d;
        // The first digit may cover fewer than four bits: n 10 gives three digits, the first made
        // from bits 8 and 9.
        const unsigned take = (n - bit) < 4 ? static_cast<unsigned>(n - bit) : 4;
        text += digits[pgm_bits_load(bytes, bit, take)];
        // The test on d keeps a line break from following the last digit.
        if (line_length && d != 0 && (n_digits - d) % line_length == 0)
            text += '\n';
    }
    return text;
}
