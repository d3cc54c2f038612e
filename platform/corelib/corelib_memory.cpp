/*
 * Keeps the process-wide list of registered module names and builds strings from printf formats. A
 * MEM_INITIALIZER adds its name when built and takes it out when destroyed, and one mutex guards
 * the list throughout. The string builders share no state.
 */
#include "platform/corelib/corelib_memory.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

struct MODULE_REGISTRY
{
    std::mutex mutex;
    std::vector<std::string> modules;
};

MODULE_REGISTRY& registry()
{
    static MODULE_REGISTRY* const instance = new MODULE_REGISTRY;  // never destroyed
    return *instance;
}

} // namespace

MEM_INITIALIZER::MEM_INITIALIZER(const char* module) : m_module(module ? module : "")
{
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().modules.push_back(m_module);
}

// Removes one entry equal to the name, so a module registered by two live objects stays listed
// until both are gone.
MEM_INITIALIZER::~MEM_INITIALIZER()
{
    std::lock_guard<std::mutex> lock(registry().mutex);
    auto& modules = registry().modules;
    auto found = std::find(modules.begin(), modules.end(), m_module);
    if (found != modules.end())
        modules.erase(found);
}

std::vector<std::string> mem_registered_modules()
{
    std::lock_guard<std::mutex> lock(registry().mutex);
    return registry().modules;
}

std::string MEM_DETAIL::stl_raw_vsprintf(const char* format, va_list args)
{
    // Most texts are short: formatted once into a buffer on the stack, and a second time only when
    // they do not fit in it.
    char small[256];
    // The first pass uses up the copy, which leaves args unread for the second.
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(small, sizeof small, format ? format : "", copy);
    va_end(copy);
    if (length <= 0)
        return {};
    // The terminator needs a byte too: 255 characters fit here, 256 take the second pass.
    if (static_cast<std::size_t>(length) < sizeof small)
        return std::string(small, static_cast<std::size_t>(length));
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

std::string MEM_DETAIL::stl_raw_sprintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = stl_raw_vsprintf(format, args);
    va_end(args);
    return text;
}
