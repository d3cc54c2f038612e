// Searches of a run's output or of a file's text, for the tests' checks of what was said.
#pragma once

#include <cstddef>
#include <string>

// Whether part occurs in text.
inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// How many times part occurs in text, without overlap ("aa" occurs twice in "aaaaa"); an empty part
// occurs nowhere.
inline std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    if (part.empty())
        return count;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}
