// Common helpers of the programmer libraries: whole-file loading, little-endian readers, fixed-size
// tags, string comparison, number and hexadecimal conversions, byte bit reversal and an MSB-first
// CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class DER_URARIV
{
public:
    // The whole file as a new buffer (release with delete[]) and its size; null, size 0, when it
    // cannot be read. An empty file gives a one-byte buffer and size 0.
    static unsigned char* pgm_open_input_bin_file(const std::string& path, std::size_t& size);

    // Little-endian values at any alignment.
    static std::uint16_t get_word(const unsigned char* p);
    static std::uint32_t get_dword(const unsigned char* p);
    static std::uint64_t get_qword(const unsigned char* p);

    // The bytes before the first NUL, at most `limit` of them.
    static std::string get_null_termination_string(const unsigned char* p, std::size_t limit);

    // True when text equals one of the names (ignoring case unless case_sensitive).
    static bool compare_strings(const std::string& text, const std::vector<std::string>& names, bool case_sensitive);

    static unsigned char reverse_byte(unsigned char byte);

    // Bytes as hexadecimal text in memory order, two digits each; `separated` puts a blank between
    // bytes.
    static std::string convert_byte_array_to_hex_string(const unsigned char* bytes, std::size_t length, bool upper_case,
                                                        bool separated);
    // Bytes as one number written most significant byte first (the last byte of memory first), with
    // a "0x" prefix.
    static std::string convert_byte_array_to_standard_hex_string(const unsigned char* bytes, std::size_t length,
                                                                 bool upper_case, bool separated);
    // A value as exactly `digits` hexadecimal digits (more when the value needs them).
    static std::string convert_dword_to_hex_string(std::uint32_t value, unsigned digits, bool upper_case);

    // A number in decimal or, with a 0x prefix, hexadecimal (`hex_only`: hexadecimal with or without
    // the prefix). *valid tells whether the whole text was a number that fits 64 bits (32 when no
    // high_word is given); *high_word receives bits 32..63. `allow_sign` accepts a leading '-' (the
    // two's complement is returned).
    static std::uint32_t convert_string_to_dword(const std::string& text, bool hex_only, bool* valid,
                                                 std::uint32_t* high_word, bool allow_sign);
    // Numbers separated by blanks, commas or semicolons, as a new array (delete[]); null with
    // *valid false when a word is not a number or the text holds none.
    static std::uint32_t* convert_string_to_dword_array(const std::string& text, unsigned* count, bool* valid);

    // CRC-32 shifted most significant bit first over bit_count bits from start_bit, without final
    // inversion. msb_first_bytes: the bits of each byte are taken from bit 7 down to bit 0 (else
    // from bit 0 up).
    static std::uint32_t msb_calculate_crc32(const unsigned char* data, std::size_t start_bit, std::size_t bit_count,
                                             std::uint32_t initial, std::uint32_t polynomial, bool msb_first_bytes);
};
