// printf-style formatting that never fails. Debug traces and internal-error texts are built with
// it, so a format that does not fit its arguments must still give a readable line, not an
// exception in the middle of a failure path.
#pragma once

#include <fmt/format.h>
#include <fmt/printf.h>

#include <cstddef>
#include <string>

// text = the printf-style formatting of args; true. When the formatting fails, text =
// "(unprintable)" and false.
bool safe_format_try(std::string& text, const char* format, fmt::printf_args args) noexcept;

// text = a report naming the format and showing each of the count arguments in {fmt}'s default
// presentation, one line per argument ("(unprintable)" for one that cannot be shown).
void safe_format_report_mismatch(std::string& text, const char* format, std::size_t count,
                                 fmt::format_args args) noexcept;

template <typename... Args>
std::string safe_format(const char* format, const Args&... args) noexcept
{
    std::string text;
    if (!safe_format_try(text, format, fmt::make_printf_args(args...)))
        safe_format_report_mismatch(text, format, sizeof...(Args), fmt::make_format_args(args...));
    return text;
}
