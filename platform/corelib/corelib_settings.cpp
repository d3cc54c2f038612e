#include "platform/corelib/corelib_settings.h"

#include "platform/corelib/corelib_fileio.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <mutex>

namespace {

struct SETTINGS_STORE
{
    std::mutex mutex;
    std::map<std::string, std::string> named;
    std::map<int, int> user;
    std::string folder;
    // The settings file is read once, before the first setting is asked for or set.
    bool loaded = false;
};

SETTINGS_STORE& store()
{
    static SETTINGS_STORE instance;
    return instance;
}

const char* const USER_PREFIX = "user.";

// A decimal int (with an optional minus) or 0x and hexadecimal digits, within the range of an int:
// nothing wraps, and no sign follows the 0x.
bool parse_int(const std::string& text, int* value)
{
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        int parsed = 0;
        auto [ptr, ec] = std::from_chars(begin + 2, end, parsed, 16);
        if (ec != std::errc() || ptr != end || begin[2] == '-' || begin[2] == '+')
            return false;
        *value = parsed;
        return true;
    }
    int parsed = 0;
    auto [ptr, ec] = std::from_chars(begin, end, parsed, 10);
    if (ec != std::errc() || ptr != end)
        return false;
    *value = parsed;
    return true;
}

bool parse_bool(const std::string& text, bool* value)
{
    static const char* const on_words[] = {"on", "true", "yes", "1"};
    static const char* const off_words[] = {"off", "false", "no", "0"};
    for (const char* word : on_words)
        if (text == word) return *value = true, true;
    for (const char* word : off_words)
        if (text == word) return *value = false, true;
    int number = 0;
    if (parse_int(text, &number))
        return *value = number != 0, true;
    return false;
}

std::string trim(const std::string& text)
{
    std::size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return {};
    std::size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

std::string default_folder()
{
    if (const char* dir = std::getenv("PGM_SETTINGS_DIR"); dir && *dir)
        return dir;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        return std::string(xdg) + "/chainprog";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.config/chainprog";
    return ".";
}

std::string settings_path_locked()
{
    std::string folder = store().folder.empty() ? default_folder() : store().folder;
    return folder + "/pgm_settings.ini";
}

void read_file_locked()
{
    store().loaded = true;
    std::vector<unsigned char> bytes;
    if (!fio_read_file(settings_path_locked(), &bytes))
        return;
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string name = trim(line.substr(0, equals));
        std::string value = trim(line.substr(equals + 1));
        int id = 0;
        int number = 0;
        if (name.rfind(USER_PREFIX, 0) == 0) {
            if (parse_int(name.substr(5), &id) && parse_int(value, &number))
                store().user[id] = number;
        } else if (!name.empty()) {
            store().named[name] = value;
        }
    }
}

// The store, with the settings file read on first use.
SETTINGS_STORE& loaded_store()
{
    if (!store().loaded)
        read_file_locked();
    return store();
}

} // namespace

bool cfg_is_on(const std::string& name, bool default_value)
{
    std::lock_guard<std::mutex> lock(store().mutex);
    auto found = loaded_store().named.find(name);
    bool value = default_value;
    if (found != loaded_store().named.end() && parse_bool(found->second, &value))
        return value;
    return default_value;
}

int cfg_get_int_value(const std::string& name, int default_value)
{
    std::lock_guard<std::mutex> lock(store().mutex);
    auto found = loaded_store().named.find(name);
    int value = default_value;
    if (found != loaded_store().named.end() && parse_int(found->second, &value))
        return value;
    return default_value;
}

std::string cfg_get_string_value(const std::string& name, const std::string& default_value)
{
    std::lock_guard<std::mutex> lock(store().mutex);
    auto found = loaded_store().named.find(name);
    return found != loaded_store().named.end() ? found->second : default_value;
}

bool cfg_has_value(const std::string& name)
{
    std::lock_guard<std::mutex> lock(store().mutex);
    return loaded_store().named.count(name) != 0;
}

void cfg_set_on(const std::string& name, bool on) { cfg_set_string_value(name, on ? "on" : "off"); }

void cfg_set_int_value(const std::string& name, int value) { cfg_set_string_value(name, std::to_string(value)); }

void cfg_set_string_value(const std::string& name, const std::string& value)
{
    std::lock_guard<std::mutex> lock(store().mutex);
    loaded_store().named[name] = value;
}

void cfg_remove_value(const std::string& name)
{
    std::lock_guard<std::mutex> lock(store().mutex);
    loaded_store().named.erase(name);
}

bool cfg_user_ini_is_on(int id, bool default_value)
{
    std::lock_guard<std::mutex> lock(store().mutex);
    auto found = loaded_store().user.find(id);
    return found != loaded_store().user.end() ? found->second != 0 : default_value;
}

int cfg_get_user_ini_int_value(int id, int default_value)
{
    std::lock_guard<std::mutex> lock(store().mutex);
    auto found = loaded_store().user.find(id);
    return found != loaded_store().user.end() ? found->second : default_value;
}

void cfg_set_user_ini_int_value(int id, int value)
{
    std::lock_guard<std::mutex> lock(store().mutex);
    loaded_store().user[id] = value;
}

bool cfg_read_ini_file()
{
    std::lock_guard<std::mutex> lock(store().mutex);
    read_file_locked();
    return true;
}

bool cfg_write_user_ini_file()
{
    std::lock_guard<std::mutex> lock(store().mutex);
    std::string path = settings_path_locked();
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    // Written beside the old file and renamed over it, so a failed write never loses the settings.
    std::string text = "# settings of the programming back end\n";
    for (const auto& [name, value] : loaded_store().named)
        text += name + '=' + value + '\n';
    for (const auto& [id, value] : loaded_store().user)
        text += USER_PREFIX + std::to_string(id) + '=' + std::to_string(value) + '\n';
    return fio_replace_file(path, text);
}

void cfg_set_settings_folder(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(store().mutex);
    store().folder = folder;
}

std::string cfg_get_settings_file_path()
{
    std::lock_guard<std::mutex> lock(store().mutex);
    return settings_path_locked();
}

void cfg_clear_all()
{
    std::lock_guard<std::mutex> lock(store().mutex);
    store().named.clear();
    store().user.clear();
    store().loaded = true;  // a clean store stays clean until the file is read on purpose
}
