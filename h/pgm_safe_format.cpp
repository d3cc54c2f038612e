#include "h/pgm_safe_format.h"

#include <string_view>

namespace {

const char* const UNPRINTABLE = "(unprintable)";

// A null format is formatted as an empty one rather than read.
std::string_view format_view(const char* format)
{
    return format ? std::string_view(format) : std::string_view();
}

} // namespace

bool safe_format_try(std::string& text, const char* format, fmt::printf_args args) noexcept
{
    try {
        text = fmt::vsprintf(fmt::string_view(format_view(format)), args);
        return true;
    } catch (...) {
        // "(unprintable)" fits the string's own storage, so this assignment does not allocate.
        try {
            text = UNPRINTABLE;
        } catch (...) {
        }
        return false;
    }
}

void safe_format_report_mismatch(std::string& text, const char* format, std::size_t count,
                                 fmt::format_args args) noexcept
{
    try {
        std::string report = fmt::format("ERROR: args not compatible with format string\nformat: {}\n",
                                         format_view(format));
        for (std::size_t i = 0; i < count; ++i) {
            report += fmt::format("arg[{}]: ", i);
            try {
                report += fmt::vformat(fmt::string_view(fmt::format("{{{}}}", i)), args);
                report += '\n';
            } catch (const fmt::format_error&) {
                report += UNPRINTABLE;
                report += '\n';
            }
        }
        text = std::move(report);
    } catch (...) {
        // Out of memory while reporting: the text keeps what it had.
    }
}
