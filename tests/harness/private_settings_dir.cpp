// Every test process gets a settings folder of its own under the one CTest names, made empty at start
// and removed at exit: tests that change a setting (and write it back) cannot leak it into tests
// that run after them or beside them.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace
{
struct PRIVATE_SETTINGS_DIR
{
    std::string path;

    PRIVATE_SETTINGS_DIR()
    {
        // Nor does a test (or a program it runs) take the simulated state a user keeps between runs.
        unsetenv("PGM_SIM_STATE");
        const char* shared = std::getenv("PGM_SETTINGS_DIR");
        if (!shared || !*shared)
            return;
        std::error_code error;
        std::filesystem::create_directories(shared, error);
        std::string pattern = std::string(shared) + "/run-XXXXXX";
        if (!mkdtemp(pattern.data()))
            return;
        path = pattern;
        setenv("PGM_SETTINGS_DIR", path.c_str(), 1);
    }

    ~PRIVATE_SETTINGS_DIR()
    {
        if (path.empty())
            return;
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
};

const PRIVATE_SETTINGS_DIR s_private_settings_dir;
} // namespace
