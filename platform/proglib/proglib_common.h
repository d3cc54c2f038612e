// Small conversions of the programmer's common library: numbers from user text, words and bytes to
// hexadecimal text, and whole binary files into memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A 32-bit number written in decimal or in hexadecimal with a 0x prefix, with no sign and nothing
// around it. *valid tells whether the whole text was such a number that fits in 32 bits; the
// result is 0 when it was not. The flags and the second output are accepted for the library's
// callers and change nothing in this model.
uint32_t convert_string_to_dword(const std::string& text, bool* valid, bool flag_a = false, bool flag_b = false,
                                 uint32_t* second = nullptr);

// A list of such numbers separated by blanks or commas. *words receives a new array (release it
// with delete[]) and *count its length; on an invalid text or an empty list the result is false,
// *words null and *count 0.
bool convert_string_to_dword_array(const std::string& text, uint32_t** words, uint32_t* count);

// value in `digits` hexadecimal digits (more when it needs them); upper case when `upper`.
std::string convert_dword_to_hex_string(uint32_t value, unsigned digits, bool upper);

// Bytes as hexadecimal text, two digits each, upper case when `upper`; with `reverse` the last byte
// comes first, so that little-endian words read as numbers.
std::string convert_byte_array_to_hex_string(const uint8_t* bytes, size_t n_bytes, bool upper, bool reverse);

// The whole file in a new buffer (release it with delete[]) and its size; null when the file cannot
// be read. An empty file gives a buffer of no bytes and size 0.
uint8_t* pgm_open_input_bin_file(const std::string& path, uint64_t* size);
