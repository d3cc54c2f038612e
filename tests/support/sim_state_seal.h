// A simulated state file edited by a test or a fuzzer, made whole again: its end line holds the
// check sum of what comes before it, so that the reader looks at the records themselves.
#pragma once

#include <string>
#include <string_view>
#include <zlib.h>

#include <cstdio>

// The text up to its last end line (all of it when there is none), with a new end line.
inline std::string pgmtest_sealed_state(std::string_view text)
{
    const std::size_t end = text.rfind("\nend ");
    std::string body(text.substr(0, end == std::string_view::npos ? text.size() : end + 1));
    const unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    char line[32];
    std::snprintf(line, sizeof line, "end 0x%lX\n", crc);
    return body + line;
}
