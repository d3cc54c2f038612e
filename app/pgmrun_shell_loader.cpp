// Loads pgmrun's shell module (app/shell, pgmrun_shell.so beside the program) on first use.
#include "pgmrun_commands.h"

#include <cstdio>
#include <string>

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace {

constexpr const char* MODULE_NAME = "pgmrun_shell.so";

// The folder of the running program, with its trailing slash ("" when it cannot be told).
std::string program_folder()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return {};
    const std::string program(path, static_cast<std::size_t>(length));
    return program.substr(0, program.rfind('/') + 1);
}

} // namespace

void* pgmrun_shell_function(const char* name)
{
    static void* const module = dlopen((program_folder() + MODULE_NAME).c_str(), RTLD_NOW | RTLD_LOCAL);
    void* function = module ? dlsym(module, name) : nullptr;
    if (!function) {
        const char* why = dlerror();
        std::fprintf(stderr, "pgmrun: the report code cannot be loaded (%s)\n", why ? why : MODULE_NAME);
    }
    return function;
}
