#include "platform/proglib/proglib_common.h"

#include "platform/corelib/corelib_fileio.h"

#include <cctype>
#include <cstdio>
#include <vector>

namespace {

bool parse_dword(const std::string& text, size_t begin, size_t end, uint32_t& value)
{
    unsigned base = 10;
    if (end - begin > 2 && text[begin] == '0' && (text[begin + 1] == 'x' || text[begin + 1] == 'X')) {
        base = 16;
        begin += 2;
    }
    if (begin >= end) {
        return false;
    }
    uint64_t result = 0;
    for (size_t i = begin; i < end; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        unsigned digit = 0;
        if (std::isdigit(c)) {
            digit = c - '0';
        } else if (base == 16 && std::isxdigit(c)) {
            digit = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
        } else {
            return false;
        }
        result = result * base + digit;
        if (result > 0xFFFFFFFFull) {
            return false;
        }
    }
    value = static_cast<uint32_t>(result);
    return true;
}

bool is_separator(char c)
{
    return c == ',' || std::isspace(static_cast<unsigned char>(c));
}

}  // namespace

uint32_t convert_string_to_dword(const std::string& text, bool* valid, bool, bool, uint32_t* second)
{
    uint32_t value = 0;
    const bool ok = parse_dword(text, 0, text.size(), value);
    if (valid) {
        *valid = ok;
    }
    if (second) {
        *second = 0;
    }
    return ok ? value : 0;
}

bool convert_string_to_dword_array(const std::string& text, uint32_t** words, uint32_t* count)
{
    *words = nullptr;
    *count = 0;
    std::vector<uint32_t> values;
    for (size_t i = 0; i < text.size();) {
        if (is_separator(text[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && !is_separator(text[end])) {
            ++end;
        }
        uint32_t value = 0;
        if (!parse_dword(text, i, end, value) || values.size() == 0xFFFFFFFFu) {
            return false;
        }
        values.push_back(value);
        i = end;
    }
    if (values.empty()) {
        return false;
    }
    *words = new uint32_t[values.size()];
    std::copy(values.begin(), values.end(), *words);
    *count = static_cast<uint32_t>(values.size());
    return true;
}

std::string convert_dword_to_hex_string(uint32_t value, unsigned digits, bool upper)
{
    char text[16];
    std::snprintf(text, sizeof text, upper ? "%0*X" : "%0*x", static_cast<int>(digits > 8 ? 8 : digits), value);
    return text;
}

std::string convert_byte_array_to_hex_string(const uint8_t* bytes, size_t n_bytes, bool upper, bool reverse)
{
    std::string text;
    if (!bytes) {
        return text;
    }
    text.reserve(n_bytes * 2);
    for (size_t i = 0; i < n_bytes; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, upper ? "%02X" : "%02x", bytes[reverse ? n_bytes - 1 - i : i]);
        text += pair;
    }
    return text;
}

uint8_t* pgm_open_input_bin_file(const std::string& path, uint64_t* size)
{
    if (size) {
        *size = 0;
    }
    std::vector<unsigned char> bytes;
    if (!fio_read_file(path, &bytes)) {
        return nullptr;
    }
    auto* buffer = new uint8_t[bytes.size()];
    std::copy(bytes.begin(), bytes.end(), buffer);
    if (size) {
        *size = bytes.size();
    }
    return buffer;
}
