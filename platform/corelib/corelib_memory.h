// The memory service: module registration and a printf-style string builder.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

// Registers a module name ("PGME", "PGMTCL") with the memory service for the object's lifetime.
class MEM_INITIALIZER
{
public:
    explicit MEM_INITIALIZER(const char* module);
    ~MEM_INITIALIZER();
    MEM_INITIALIZER(const MEM_INITIALIZER&) = delete;
    MEM_INITIALIZER& operator=(const MEM_INITIALIZER&) = delete;

private:
    std::string m_module;
};

std::vector<std::string> mem_registered_modules();

namespace MEM_DETAIL {
// printf into a new string, of any length.
std::string stl_raw_sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string stl_raw_vsprintf(const char* format, va_list args);
}
