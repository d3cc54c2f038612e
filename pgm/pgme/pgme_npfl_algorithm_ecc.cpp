// The software ECC of small-page NAND devices: a Hamming code of seven line-parity pairs (by the bits
// of the byte index) and three column-parity pairs (by the bit position) over each 128-byte chunk.
#include "pgm/pgme/pgme_npfl_algorithm.h"

#include <bit>
#include <cstdio>

namespace npfl
{
namespace
{
// Where each parity pair lives: the byte of the triple and the position of its "clear" bit; the "set"
// bit is the next one up. Line pairs first (index bits 0..6), then column pairs (bit position 0..2).
struct PAIR
{
    uint8_t byte;
    uint8_t clear_bit;
};
// The pairs fill byte 0, the low six bits of byte 1 and the high six bits of byte 2: 20 bits in
// all. The other four make up NEVER_SET, so a change to this layout must change that mask too.
constexpr std::array<PAIR, 7> LINE_PAIRS = {{{0, 0}, {0, 2}, {0, 4}, {0, 6}, {1, 0}, {1, 2}, {1, 4}}};
constexpr std::array<PAIR, 3> COLUMN_PAIRS = {{{2, 2}, {2, 4}, {2, 6}}};
// Bits a code always has clear.
constexpr ECC_TRIPLE NEVER_SET = {0x00, 0xC0, 0x03};

// Adds one parity (0 or 1) to the half of the pair that the selector picks; the other half is left
// alone.
void fold(ECC_TRIPLE& ecc, const PAIR& pair, bool selector_set, unsigned parity)
{
    const unsigned bit = pair.clear_bit + (selector_set ? 1u : 0u);
    ecc[pair.byte] = static_cast<uint8_t>(ecc[pair.byte] ^ (parity << bit));
}

// One bit set in every pair and nothing where a code is always clear: a single flipped data bit.
bool single_data_bit_syndrome(const ECC_TRIPLE& x)
{
    for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i] & NEVER_SET[i])
            return false;
    // A flipped data bit belongs to exactly one half of each pair, so it changes one bit in each.
    // Two flips of the same bit in bytes 0 and 1 change both halves of the first line pair and
    // neither of the others, and are rejected.
    auto one_of_pair = [&x](const PAIR& p) { return std::popcount(static_cast<unsigned>((x[p.byte] >> p.clear_bit) & 3u)) == 1; };
    for (const PAIR& p : LINE_PAIRS)
        if (!one_of_pair(p))
            return false;
    for (const PAIR& p : COLUMN_PAIRS)
        if (!one_of_pair(p))
            return false;
    return true;
}

// Reads the "set" half of each pair as one binary digit, the first pair lowest. It gives a
// position only for a pattern that single_data_bit_syndrome has accepted.
unsigned pair_value(const ECC_TRIPLE& x, std::span<const PAIR> pairs)
{
    unsigned value = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i)
        value |= ((static_cast<unsigned>(x[pairs[i].byte]) >> (pairs[i].clear_bit + 1u)) & 1u) << i;
    return value;
}
} // namespace

ECC_TRIPLE compute_ecc(std::span<const uint8_t, ECC_CHUNK_BYTES> chunk)
{
    // A chunk of all 0xFF has even parity in each byte and each column, so its code is 00 00 00,
    // the same as that of an all-zero chunk.
    ECC_TRIPLE ecc = {0, 0, 0};
    unsigned columns = 0;
    for (std::size_t k = 0; k < chunk.size(); ++k) {
        const unsigned parity = static_cast<unsigned>(std::popcount(static_cast<unsigned>(chunk[k]))) & 1u;
        for (std::size_t m = 0; m < LINE_PAIRS.size(); ++m)
            fold(ecc, LINE_PAIRS[m], (k >> m) & 1u, parity);
        // After the loop, bit b holds the parity of bit b over the whole chunk, which is all the
        // column pairs need.
        columns ^= chunk[k];
    }
    for (unsigned b = 0; b < 8; ++b)
        for (std::size_t n = 0; n < COLUMN_PAIRS.size(); ++n)
            fold(ecc, COLUMN_PAIRS[n], (b >> n) & 1u, (columns >> b) & 1u);
    return ecc;
}

ECC_CHECK check_ecc(const ECC_TRIPLE& computed, const ECC_TRIPLE& stored, std::span<uint8_t, ECC_CHUNK_BYTES> chunk)
{
    ECC_TRIPLE x{};
    int bits = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<uint8_t>(computed[i] ^ stored[i]);
        bits += std::popcount(static_cast<unsigned>(x[i]));
    }
    if (bits == 0)
        return {ECC_STATUS::NO_ERROR};
    // One flipped data bit would change ten code bits, one per pair, so a lone difference is put
    // down to the stored code and the chunk is left as it is.
    if (bits == 1)
        return {ECC_STATUS::ECC_ERROR};
    if (!single_data_bit_syndrome(x))
        return {ECC_STATUS::UNCORRECTABLE};
    // A difference of 66 15 68 gives byte 5 (binary 0000101) and bit 3 (binary 011). Seven line
    // pairs limit the index to 127, so it stays inside the chunk.
    ECC_CHECK check{ECC_STATUS::CORRECTED, pair_value(x, LINE_PAIRS), pair_value(x, COLUMN_PAIRS)};
    chunk[check.byte_index] = static_cast<uint8_t>(chunk[check.byte_index] ^ (1u << check.bit));
    return check;
}

std::string ecc_check_text(const ECC_CHECK& check)
{
    switch (check.status) {
    case ECC_STATUS::NO_ERROR:
        return "ECC checking status : No error";
    case ECC_STATUS::ECC_ERROR:
        return "ECC checking status : ECC error";
    case ECC_STATUS::CORRECTED: {
        char text[96];
        std::snprintf(text, sizeof text, "ECC checking status : Correctable single bit error (offset: 0x%02X, bit: 0x%02X)",
                      check.byte_index, check.bit);
        return text;
    }
    case ECC_STATUS::UNCORRECTABLE:
        break;
    }
    return "ECC checking status : Uncorrectable error";
}

// Erased spare bytes, FF FF FF, fail here, so a page programmed without codes is not taken for a
// damaged one. A triple of zeros passes, as it is a valid code.
bool ecc_triple_plausible(const ECC_TRIPLE& stored)
{
    for (std::size_t i = 0; i < stored.size(); ++i)
        if (stored[i] & NEVER_SET[i])
            return false;
    return true;
}

std::size_t stored_ecc_offset(std::size_t page_bytes, std::size_t chunk)
{
    // Chunks 0 to 3 lie 2, 6, 9 and 12 bytes into the spare; the gap at byte 5 keeps its 0xFF.
    // Writing and checking both use this function and must agree.
    return page_bytes + (chunk == 0 ? 2 : 3 * (chunk + 1));
}

std::vector<uint8_t> spare_ecc_bytes(std::span<const uint8_t> page, bool has_data)
{
    const std::size_t chunks = page.size() / ECC_CHUNK_BYTES;
    // Ends right after the last code: 15 bytes for a page of 512.
    std::vector<uint8_t> spare(3 * chunks + 3, 0xFF);
    if (!has_data) {
        // Zeros are the code of all-0xFF data, so a page left erased still passes check_page_ecc
        // when read back.
        for (std::size_t i = 2; i < spare.size(); ++i)
            spare[i] = i == 5 ? 0xFF : 0x00;
        return spare;
    }
    for (std::size_t k = 0; k < chunks; ++k) {
        const ECC_TRIPLE ecc = compute_ecc(page.subspan(k * ECC_CHUNK_BYTES).first<ECC_CHUNK_BYTES>());
        const std::size_t at = stored_ecc_offset(0, k);
        for (std::size_t i = 0; i < ecc.size(); ++i)
            spare[at + i] = ecc[i];
    }
    return spare;
}

bool check_page_ecc(std::span<uint8_t> page_with_spare, std::size_t page_bytes, std::vector<std::string>* texts)
{
    const std::size_t chunks = page_bytes / ECC_CHUNK_BYTES;
    for (std::size_t k = 0; k < chunks; ++k) {
        const std::size_t at = stored_ecc_offset(page_bytes, k);
        // A buffer that ends before this triple leaves this and the later chunks unchecked, and
        // the page is accepted.
        if (at + 3 > page_with_spare.size())
            return true;
        const ECC_TRIPLE stored = {page_with_spare[at], page_with_spare[at + 1], page_with_spare[at + 2]};
        if (!ecc_triple_plausible(stored))
            return true;
        // The chunk is a view into the caller's buffer, so a corrected bit is changed there.
        // Earlier corrections stay even if a later chunk fails.
        auto chunk = page_with_spare.subspan(k * ECC_CHUNK_BYTES).first<ECC_CHUNK_BYTES>();
        const ECC_CHECK check = check_ecc(compute_ecc(chunk), stored, chunk);
        if (texts)
            texts->push_back(ecc_check_text(check));
        if (check.status == ECC_STATUS::UNCORRECTABLE)
            return false;
    }
    return true;
}
} // namespace npfl
