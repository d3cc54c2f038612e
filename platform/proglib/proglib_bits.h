// Bit-level copies and compares over byte buffers whose bit p is bit p % 8 of byte p / 8
// (least significant bit first). They move up to 64 bits per step and fall back to memcpy and
// memcmp when both sides start on a byte boundary, so long arrays never go bit by bit.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads n (0..64) bits starting at bit `bit` of `src`; bit 0 of the result is the first bit.
std::uint64_t pgm_bits_load(const std::uint8_t* src, std::size_t bit, unsigned n);

// Writes the low n (0..64) bits of `value` at bit `bit` of `dst`; other bits of dst are kept.
void pgm_bits_store(std::uint8_t* dst, std::size_t bit, std::uint64_t value, unsigned n);

// Copies n bits from src (starting at src_bit) to dst (starting at dst_bit). The ranges must not
// overlap.
void pgm_bits_copy(std::uint8_t* dst, std::size_t dst_bit, const std::uint8_t* src, std::size_t src_bit,
                   std::size_t n);

// True when the first n bits of a and b are equal.
bool pgm_bits_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

// Copies n bits with their order reversed: bit i of the source goes to bit n - 1 - i of the
// destination.
void pgm_bits_reverse_copy(std::uint8_t* dst, std::size_t dst_bit, const std::uint8_t* src, std::size_t src_bit,
                           std::size_t n);

#include <string>

// The first n bits as hexadecimal text, the last bit in the top of the first digit (the order of
// SVF and STAPL data); "0" for n = 0. `line_length` > 0 breaks the text into lines that long.
std::string pgm_bits_to_hex(const std::uint8_t* bytes, std::size_t n, std::size_t line_length = 0);
