/*
 * Turns raw little-endian bytes and user text into integers, prints bytes and integers as hex, and
 * computes a 32-bit CRC over a range of bits. The wider readers are built from the narrower ones,
 * and the list parser hands each token to the single-number parser, so a change to either carries
 * through. Parsers report failure through an optional flag that is cleared on entry and set only
 * at the end. Two routines return raw buffers that the caller then owns.
 */
#include "platform/proglib/proglib_common.h"

#include "platform/corelib/corelib_fileio.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Ownership leaves the smart pointer here, so the caller must free the buffer.
unsigned char* DER_URARIV::pgm_open_input_bin_file(const std::string& path, std::size_t& size)
{
    return fio_read_file_buffer(path, &size).release();
}

// Reads byte by byte, so p needs no alignment and host byte order is irrelevant: 34 12 gives
// 0x1234.
std::uint16_t DER_URARIV::get_word(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t DER_URARIV::get_dword(const unsigned char* p)
{
    // The upper half is widened before the shift; as a promoted signed int it could overflow.
    return static_cast<std::uint32_t>(get_word(p)) | static_cast<std::uint32_t>(get_word(p + 2)) << 16;
}

std::uint64_t DER_URARIV::get_qword(const unsigned char* p)
{
    return static_cast<std::uint64_t>(get_dword(p)) | static_cast<std::uint64_t>(get_dword(p + 4)) << 32;
}

std::string DER_URARIV::get_null_termination_string(const unsigned char* p, std::size_t limit)
{
    std::size_t n = 0;
    // The limit is tested first, so p[limit] is never read and an unterminated field yields
    // exactly limit characters.
    while (n < limit && p[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

bool DER_URARIV::compare_strings(const std::string& text, const std::vector<std::string>& names, bool case_sensitive)
{
    for (const std::string& name : names)
        if (case_sensitive ? text == name : strcasecmp(text.c_str(), name.c_str()) == 0)
            return true;
    return false;
}

// Swaps nibbles, then bit pairs, then neighbouring bits: 0x12 becomes 0x21, 0x84, then 0x48.
unsigned char DER_URARIV::reverse_byte(unsigned char b)
{
    b = static_cast<unsigned char>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<unsigned char>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<unsigned char>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

namespace {

// Two digits per byte from a table: reports print hashes and keys of many bytes, and a format call
// per byte made them slow.
void append_hex_byte(std::string& text, unsigned char byte, bool upper_case)
{
    const char* const digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
}

} // namespace

std::string DER_URARIV::convert_byte_array_to_hex_string(const unsigned char* bytes, std::size_t length,
                                                         bool upper_case, bool separated)
{
    std::string text;
    text.reserve(length * 3);
    for (std::size_t i = 0; i < length; ++i)
    {
        if (separated && i != 0)
            text += ' ';
        append_hex_byte(text, bytes[i], upper_case);
    }
    return text;
}

std::string DER_URARIV::convert_byte_array_to_standard_hex_string(const unsigned char* bytes, std::size_t length,
                                                                  bool upper_case, bool separated)
{
    std::string text = "0x";
    text.reserve(2 + length * 3);
    // Starts at the last byte, so a little-endian array reads as a number: 34 12 prints as 0x1234.
    // The test precedes the decrement, which lets the unsigned index stop after 0.
    for (std::size_t i = length; i-- > 0;)
    {
        append_hex_byte(text, bytes[i], upper_case);
        if (separated && i != 0)
            text += ' ';
    }
    return text;
}

// digits is a minimum width padded with zeros; a longer value is not cut.
std::string DER_URARIV::convert_dword_to_hex_string(std::uint32_t value, unsigned digits, bool upper_case)
{
    return fmt::format(fmt::runtime(upper_case ? "{:0{}X}" : "{:0{}x}"), value, digits);
}

// Returns 0 on failure, so only valid tells a bad string from a real zero. A 0x prefix selects
// base 16 even without hex_only; "10" is 16 with hex_only and 10 without.
std::uint32_t DER_URARIV::convert_string_to_dword(const std::string& text, bool hex_only, bool* valid,
                                                  std::uint32_t* high_word, bool allow_sign)
{
    if (valid != nullptr)
        *valid = false;
    std::string body = text;
    bool negative = false;
    if (allow_sign && !body.empty() && body[0] == '-')
    {
        negative = true;
        body.erase(0, 1);
    }
    int base = 10;
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X'))
    {
        base = 16;
        body.erase(0, 2);
    }
    else if (hex_only)
        base = 16;
    // strtoull would accept leading blanks, a sign or trailing junk, so each character is checked
    // first. A bare "0x" keeps its x and fails here.
    if (body.empty() || !std::all_of(body.begin(), body.end(), [base](char c) {
            return base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                              : std::isdigit(static_cast<unsigned char>(c)) != 0;
        }))
        return 0;
    // strtoull leaves errno alone on success, so an old ERANGE would look like an overflow.
    errno = 0;
    std::uint64_t value = std::strtoull(body.c_str(), nullptr, base);
    if (errno == ERANGE || (high_word == nullptr && value > 0xFFFFFFFFull))
        return 0;
    // Negated in 64 bits after the range check: "-1" gives 0xFFFFFFFF in both words.
    if (negative)
        value = ~value + 1;
    if (high_word != nullptr)
        *high_word = static_cast<std::uint32_t>(value >> 32);
    if (valid != nullptr)
        *valid = true;
    return static_cast<std::uint32_t>(value);
}

// One bad token rejects the whole list: null is returned and count stays 0. On success the caller
// releases the array with delete[].
std::uint32_t* DER_URARIV::convert_string_to_dword_array(const std::string& text, unsigned* count, bool* valid)
{
    if (count != nullptr)
        *count = 0;
    if (valid != nullptr)
        *valid = false;
    std::vector<std::uint32_t> words;
    std::size_t i = 0;
    while (i < text.size())
    {
        while (i < text.size() && std::strchr(" \t\r\n,;", text[i]) != nullptr)
            ++i;
        std::size_t j = i;
        while (j < text.size() && std::strchr(" \t\r\n,;", text[j]) == nullptr)
            ++j;
        // An empty token means only separators were left, so trailing ones are harmless.
        if (j == i)
            break;
        bool ok = false;
        words.push_back(convert_string_to_dword(text.substr(i, j - i), false, &ok, nullptr, false));
        if (!ok)
            return nullptr;
        i = j;
    }
    if (words.empty())
        return nullptr;
    auto* array = new std::uint32_t[words.size()];
    std::memcpy(array, words.data(), words.size() * sizeof(std::uint32_t));
    if (count != nullptr)
        *count = static_cast<unsigned>(words.size());
    if (valid != nullptr)
        *valid = true;
    return array;
}

// Neither reflects nor inverts the result, so a returned value can be passed as initial to
// continue over further data.
std::uint32_t DER_URARIV::msb_calculate_crc32(const unsigned char* data, std::size_t start_bit, std::size_t bit_count,
                                              std::uint32_t initial, std::uint32_t polynomial, bool msb_first_bytes)
{
    std::uint32_t crc = initial;
    std::size_t bit = start_bit;
    const std::size_t end = start_bit + bit_count;
    // Whole bytes taken most significant bit first go eight bits at a time.
    if (msb_first_bytes && start_bit % 8 == 0)
    {
        std::uint32_t table[256];
        for (std::uint32_t i = 0; i < 256; ++i)
        {
            // Each entry is the effect of eight shifts on one top byte; entry 1 equals the
            // polynomial itself.
            std::uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k)
                c = (c & 0x80000000u) ? (c << 1) ^ polynomial : c << 1;
            table[i] = c;
        }
        for (; bit + 8 <= end; bit += 8)
            crc = (crc << 8) ^ table[((crc >> 24) ^ data[bit / 8]) & 0xFF];
    }
    // Takes the bits left after the table loop, 4 of 20 for instance, or the whole range when it
    // starts inside a byte or bytes go least significant bit first.
    for (; bit < end; ++bit)
    {
        const unsigned shift = msb_first_bytes ? 7 - static_cast<unsigned>(bit % 8) : static_cast<unsigned>(bit % 8);
        const std::uint32_t in = (data[bit / 8] >> shift) & 1u;
        const std::uint32_t top = (crc >> 31) ^ in;
        crc <<= 1;
        if (top)
            crc ^= polynomial;
    }
    return crc;
}
