#include "platform/proglib/proglib_common_crc.h"

#include <zlib.h>

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#define PGMIO_FOLDING 1
#endif

namespace
{
constexpr std::uint64_t CRC32_POLY = 0x04C11DB7;   // low terms of the degree-32 polynomial
constexpr std::uint64_t CRC16_POLY = 0x1021;       // low terms of the degree-16 polynomial
// Shorter inputs are not worth the folding's set-up.
constexpr std::size_t FOLD_MIN_BYTES = 64;
constexpr std::size_t WIDE_FOLD_MIN_BYTES = 256;

// zlib takes lengths as uInt: long inputs go in pieces.
std::uint32_t zlib_crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size)
{
    uLong value = crc;
    while (size > 0)
    {
        const auto piece = static_cast<uInt>(size > (1u << 30) ? (1u << 30) : size);
        value = crc32(value, data, piece);
        data += piece;
        size -= piece;
    }
    return static_cast<std::uint32_t>(value);
}

// CRC-16/CCITT eight bytes a step: table k holds the effect of a byte followed by k zero bytes, so one
// step is eight independent lookups instead of a chain of eight.
struct CRC16_TABLES
{
    std::uint16_t entries[8][256];
    CRC16_TABLES()
    {
        for (unsigned i = 0; i < 256; ++i)
        {
            auto crc = static_cast<std::uint16_t>(i << 8);
            for (int k = 0; k < 8; ++k)
                crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ CRC16_POLY : crc << 1);
            entries[0][i] = crc;
        }
        for (unsigned k = 1; k < 8; ++k)
            for (unsigned i = 0; i < 256; ++i)
            {
                const std::uint16_t prev = entries[k - 1][i];
                entries[k][i] = static_cast<std::uint16_t>((prev << 8) ^ entries[0][prev >> 8]);
            }
    }
};

std::uint16_t table_crc16(std::uint16_t crc, const std::uint8_t* data, std::size_t size)
{
    static const CRC16_TABLES s_tables;
    const auto& t = s_tables.entries;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8)
    {
        const std::uint8_t* b = data + i;
        crc = static_cast<std::uint16_t>(t[7][b[0] ^ (crc >> 8)] ^ t[6][b[1] ^ (crc & 0xFF)] ^ t[5][b[2]] ^
                                         t[4][b[3]] ^ t[3][b[4]] ^ t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]]);
    }
    for (; i < size; ++i)
        crc = static_cast<std::uint16_t>((crc << 8) ^ t[0][((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

#if PGMIO_FOLDING
// Folding (carry-less multiplication): the data is taken 16 bytes at a time as a polynomial, four
// blocks apart; a block is carried 64 bytes further by multiplying its two halves with x^n mod P for
// the right n, which keeps the remainder mod P unchanged. What is left, 16 bytes and the tail, goes
// through the byte-wise CRC, which finishes the reduction.

// x^n mod P, P of the given degree (its low terms in `poly`), as a plain polynomial.
std::uint64_t x_power_mod(unsigned n, std::uint64_t poly, unsigned degree)
{
    const std::uint64_t top = std::uint64_t(1) << degree;
    std::uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i)
    {
        r <<= 1;
        if (r & top)
            r ^= top | poly;
    }
    return r;
}

std::uint64_t reverse_bits(std::uint64_t v)
{
    std::uint64_t r = 0;
    for (int i = 0; i < 64; ++i)
        r |= ((v >> i) & 1) << (63 - i);
    return r;
}

#define PGMIO_FOLD_TARGET __attribute__((target("avx,pclmul")))
#define PGMIO_WIDE_TARGET __attribute__((target("avx,pclmul,avx512f,avx512bw,vpclmulqdq")))

// The multipliers of the two distances the 128-bit folding takes (see reflected_multipliers).
struct FOLD
{
    __m128i by_64_bytes;
    __m128i by_16_bytes;
};

// The multipliers that carry a block of zlib's CRC `distance` bytes further. The CRC is bit-reflected:
// a block loaded as it lies in memory has its first byte's bit 0 as its highest term, and a product of
// reflected halves comes out one place short, hence x^(n - 1).
PGMIO_FOLD_TARGET __m128i reflected_multipliers(unsigned distance)
{
    const auto lane = [](unsigned n) { return static_cast<long long>(reverse_bits(x_power_mod(n - 1, CRC32_POLY, 32))); };
    return _mm_set_epi64x(lane(8 * distance), lane(8 * distance + 64));
}

// A most-significant-bit-first CRC: blocks are byte-swapped so that bit 127 is the first bit. The
// multipliers that carry such a block of CRC-16/CCITT `distance` bytes further.
PGMIO_FOLD_TARGET __m128i plain_crc16_multipliers(unsigned distance)
{
    const auto lane = [](unsigned n) { return static_cast<long long>(x_power_mod(n, CRC16_POLY, 16)); };
    return _mm_set_epi64x(lane(8 * distance + 64), lane(8 * distance));
}

PGMIO_FOLD_TARGET inline __m128i fold(__m128i block, __m128i by, __m128i next)
{
    // Lane 0 of `by` multiplies the low half of the block, lane 1 the high half.
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(block, by, 0x00), _mm_clmulepi64_si128(block, by, 0x11)),
                         next);
}

// Folds four consecutive blocks into one, then data[at, size) 16 bytes a step; `done` receives where
// the folding stopped.
template <typename LOAD>
PGMIO_FOLD_TARGET inline __m128i fold_rest(const __m128i (&blocks)[4], const std::uint8_t* data, std::size_t at,
                                           std::size_t size, __m128i by_16_bytes, std::size_t& done, LOAD load)
{
    __m128i a = fold(fold(fold(blocks[0], by_16_bytes, blocks[1]), by_16_bytes, blocks[2]), by_16_bytes, blocks[3]);
    for (; at + 16 <= size; at += 16)
        a = fold(a, by_16_bytes, load(data + at));
    done = at;
    return a;
}

// Folds data[0, size) (at least 64 bytes) down to 16 bytes; `load` turns memory into a block.
template <typename LOAD>
PGMIO_FOLD_TARGET inline __m128i fold_all(const std::uint8_t* data, std::size_t size, const FOLD& by, __m128i first_mix,
                                          std::size_t& done, LOAD load)
{
    __m128i a[4] = {_mm_xor_si128(load(data), first_mix), load(data + 16), load(data + 32), load(data + 48)};
    std::size_t at = 64;
    for (; at + 64 <= size; at += 64)
        for (int i = 0; i < 4; ++i)
            a[i] = fold(a[i], by.by_64_bytes, load(data + at + 16 * i));
    return fold_rest(a, data, at, size, by.by_16_bytes, done, load);
}

PGMIO_FOLD_TARGET inline __m128i load_block(const std::uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// zlib's register starts as the complement of the CRC so far: it joins the first four bytes.
PGMIO_FOLD_TARGET inline __m128i crc32_first_mix(std::uint32_t crc)
{
    return _mm_cvtsi32_si128(static_cast<int>(~crc));
}

// The CRC of the 16 bytes the folding left, under a register of 0 (zlib's value 0xFFFFFFFF), then of
// the tail the folding did not reach.
PGMIO_FOLD_TARGET std::uint32_t finish_crc32(__m128i folded, const std::uint8_t* tail, std::size_t size)
{
    alignas(16) std::uint8_t bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), folded);
    return zlib_crc32(zlib_crc32(0xFFFFFFFFu, bytes, sizeof bytes), tail, size);
}

PGMIO_FOLD_TARGET std::uint32_t folded_crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size)
{
    static const FOLD s_by = {reflected_multipliers(64), reflected_multipliers(16)};
    std::size_t done = 0;
    const __m128i rest = fold_all(data, size, s_by, crc32_first_mix(crc), done, load_block);
    return finish_crc32(rest, data + done, size - done);
}

// The same on 512-bit registers, four at a time: each of their 128-bit lanes folds as above, 256 bytes
// a step, then 64; the four lanes of what is left go on as four blocks of the narrow folding.
PGMIO_WIDE_TARGET inline __m512i fold_wide(__m512i block, __m512i by, __m512i next)
{
    constexpr int XOR_OF_THREE = 0x96;
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(block, by, 0x00), _mm512_clmulepi64_epi128(block, by, 0x11),
                                     next, XOR_OF_THREE);
}

// The block in each 128-bit lane, and one lane's block. The masked forms: g++ 12 takes the plain
// ones' undefined upper lanes for uninitialised values.
PGMIO_WIDE_TARGET inline __m512i broadcast(__m128i block)
{
    return _mm512_maskz_broadcast_i32x4(0xFFFF, block);
}

template <int LANE>
PGMIO_WIDE_TARGET inline __m128i lane(__m512i blocks)
{
    return _mm512_maskz_extracti32x4_epi32(0xF, blocks, LANE);
}

// The multipliers of the distances the 512-bit folding takes, each in every 128-bit lane, and the
// 128-bit folding's last one.
struct WIDE_FOLD
{
    __m512i by_256_bytes;
    __m512i by_64_bytes;
    __m128i by_16_bytes;
};

// Folds data[0, size) (at least 256 bytes) down to 16 bytes: `load_wide` turns the 64 bytes at an
// offset into four blocks, `load` 16 bytes into one; `done` receives where the folding stopped.
template <typename LOAD_WIDE, typename LOAD>
PGMIO_WIDE_TARGET inline __m128i fold_all_wide(const std::uint8_t* data, std::size_t size, const WIDE_FOLD& by,
                                               __m128i first_mix, std::size_t& done, LOAD_WIDE load_wide, LOAD load)
{
    __m512i a[4] = {_mm512_xor_si512(load_wide(0), _mm512_inserti32x4(_mm512_setzero_si512(), first_mix, 0)),
                    load_wide(64), load_wide(128), load_wide(192)};
    std::size_t at = 256;
    for (; at + 256 <= size; at += 256)
        for (int i = 0; i < 4; ++i)
            a[i] = fold_wide(a[i], by.by_256_bytes, load_wide(at + 64 * std::size_t(i)));
    __m512i one = fold_wide(fold_wide(fold_wide(a[0], by.by_64_bytes, a[1]), by.by_64_bytes, a[2]), by.by_64_bytes, a[3]);
    for (; at + 64 <= size; at += 64)
        one = fold_wide(one, by.by_64_bytes, load_wide(at));
    const __m128i blocks[4] = {lane<0>(one), lane<1>(one), lane<2>(one), lane<3>(one)};
    return fold_rest(blocks, data, at, size, by.by_16_bytes, done, load);
}

PGMIO_WIDE_TARGET std::uint32_t wide_folded_crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size)
{
    static const WIDE_FOLD s_by = {broadcast(reflected_multipliers(256)), broadcast(reflected_multipliers(64)),
                                   reflected_multipliers(16)};
    const auto load = [data](std::size_t at) PGMIO_WIDE_TARGET { return _mm512_loadu_si512(data + at); };
    std::size_t done = 0;
    const __m128i rest = fold_all_wide(data, size, s_by, crc32_first_mix(crc), done, load, load_block);
    return finish_crc32(rest, data + done, size - done);
}

// A block's bytes in reverse order, its first byte's top bit as bit 127.
PGMIO_FOLD_TARGET inline __m128i byte_swap_mask()
{
    return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

PGMIO_FOLD_TARGET inline __m128i load_swapped(const std::uint8_t* p)
{
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byte_swap_mask());
}

// The register so far joins the first two bytes.
PGMIO_FOLD_TARGET inline __m128i crc16_first_mix(std::uint16_t crc)
{
    return _mm_set_epi64x(static_cast<long long>(std::uint64_t(crc) << 48), 0);
}

// The CRC of the 16 bytes the folding left, under a register of 0, then of the tail it did not reach.
PGMIO_FOLD_TARGET std::uint16_t finish_crc16(__m128i folded, const std::uint8_t* tail, std::size_t size)
{
    alignas(16) std::uint8_t bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), _mm_shuffle_epi8(folded, byte_swap_mask()));
    return table_crc16(table_crc16(0, bytes, sizeof bytes), tail, size);
}

PGMIO_FOLD_TARGET std::uint16_t folded_crc16(std::uint16_t crc, const std::uint8_t* data, std::size_t size)
{
    static const FOLD s_by = {plain_crc16_multipliers(64), plain_crc16_multipliers(16)};
    std::size_t done = 0;
    const __m128i rest = fold_all(data, size, s_by, crc16_first_mix(crc), done, load_swapped);
    return finish_crc16(rest, data + done, size - done);
}

// The same on 512-bit registers, as wide_folded_crc32 takes them; the bytes are swapped within each
// 128-bit lane.
PGMIO_WIDE_TARGET std::uint16_t wide_folded_crc16(std::uint16_t crc, const std::uint8_t* data, std::size_t size)
{
    static const WIDE_FOLD s_by = {broadcast(plain_crc16_multipliers(256)), broadcast(plain_crc16_multipliers(64)),
                                   plain_crc16_multipliers(16)};
    const __m512i swap = broadcast(byte_swap_mask());
    const auto load = [data, swap](std::size_t at) PGMIO_WIDE_TARGET {
        return _mm512_shuffle_epi8(_mm512_loadu_si512(data + at), swap);
    };
    std::size_t done = 0;
    const __m128i rest = fold_all_wide(data, size, s_by, crc16_first_mix(crc), done, load, load_swapped);
    return finish_crc16(rest, data + done, size - done);
}

#endif

// This processor's features, asked once.
const PGMIO_CPU_FEATURES& this_cpu()
{
    static const PGMIO_CPU_FEATURES s_features = pgmio_cpu_features();
    return s_features;
}
} // namespace

PGMIO_CPU_FEATURES pgmio_cpu_features()
{
    PGMIO_CPU_FEATURES features;
#if PGMIO_FOLDING
    features.pclmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("avx");
    features.vpclmul = __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx512f") &&
                       __builtin_cpu_supports("avx512bw");
#endif
    return features;
}

PGMIO_CRC32_KERNEL pgmio_crc32_kernel_for(PGMIO_CPU_FEATURES features)
{
    if (!features.pclmul)
        return PGMIO_CRC32_TABLE;
    return features.vpclmul ? PGMIO_CRC32_FOLD_512 : PGMIO_CRC32_FOLD_128;
}

std::uint32_t pgmio_crc32_by(PGMIO_CRC32_KERNEL kernel, std::uint32_t crc, const std::uint8_t* data, std::size_t size)
{
    kernel = std::min(kernel, pgmio_crc32_kernel_for(this_cpu()));
#if PGMIO_FOLDING
    if (kernel == PGMIO_CRC32_FOLD_512 && size >= WIDE_FOLD_MIN_BYTES)
        return wide_folded_crc32(crc, data, size);
    if (kernel >= PGMIO_CRC32_FOLD_128 && size >= FOLD_MIN_BYTES)
        return folded_crc32(crc, data, size);
#endif
    return zlib_crc32(crc, data, size);
}

std::uint32_t pgmio_crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size)
{
    return pgmio_crc32_by(PGMIO_CRC32_FOLD_512, crc, data, size);
}

std::uint16_t pgmio_crc16(std::uint16_t crc, const std::uint8_t* data, std::size_t size)
{
#if PGMIO_FOLDING
    if (size >= WIDE_FOLD_MIN_BYTES && this_cpu().vpclmul)
        return wide_folded_crc16(crc, data, size);
    if (size >= FOLD_MIN_BYTES && this_cpu().pclmul)
        return folded_crc16(crc, data, size);
#endif
    return table_crc16(crc, data, size);
}

std::uint32_t pgmio_byte_sum(std::uint32_t sum, const std::uint8_t* data, std::size_t size)
{
    std::size_t i = 0;
#if PGMIO_FOLDING
    // Thirty-two bytes a step: each half of a 16-byte block summed into a 64-bit lane.
    const auto block_sum = [data](std::size_t at) {
        return _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at)), _mm_setzero_si128());
    };
    __m128i lanes = _mm_setzero_si128();
    for (; i + 32 <= size; i += 32)
        lanes = _mm_add_epi64(lanes, _mm_add_epi64(block_sum(i), block_sum(i + 16)));
    for (; i + 16 <= size; i += 16)
        lanes = _mm_add_epi64(lanes, block_sum(i));
    sum += static_cast<std::uint32_t>(_mm_cvtsi128_si64(lanes) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(lanes, lanes)));
#endif
    for (; i < size; ++i)
        sum += data[i];
    return sum;
}
