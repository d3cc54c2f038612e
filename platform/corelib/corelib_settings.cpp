#include "platform/corelib/corelib_settings.h"

#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct SETTINGS_STORE
{
    std::mutex mutex;
    std::map<std::string, std::string> named;
    std::map<int, int> user;
    std::string folder;
    // The settings file is read once, before the first setting is asked for or set.
    bool loaded = false;
    // The warnings given about the settings file: each is given once, however often it is read.
    std::set<std::string> warned;
    // Warnings to post once the store is unlocked (a message's receiver may ask for a setting).
    std::vector<std::pair<std::string, std::string>> pending;
    // The registered tables of the settings the libraries read.
    std::vector<std::pair<const CFG_SETTING*, std::size_t>> tables;
};

constexpr unsigned MSG_CFG_SETTINGS_FILE = 289001;
const unsigned k_message_ids[] = {MSG_CFG_SETTINGS_FILE};
const MSG_POST_TYPE k_message_kinds[] = {MSG_WARNING};
const MSG_ID_REGISTRAR s_registrar(k_message_ids, k_message_kinds, 1);

// Never destroyed: threads still at work as the process ends go on reading settings.
SETTINGS_STORE& store()
{
    static auto* const instance = new SETTINGS_STORE;
    return *instance;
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

std::string lower_case(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A switch's word in any case (on, true, yes; off, false, no) or a number, 0 off.
bool parse_bool(const std::string& text, bool* value)
{
    static const char* const on_words[] = {"on", "true", "yes"};
    static const char* const off_words[] = {"off", "false", "no"};
    const std::string word_given = lower_case(text);
    for (const char* word : on_words)
        if (word_given == word) return *value = true, true;
    for (const char* word : off_words)
        if (word_given == word) return *value = false, true;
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

// A name or value as a warning quotes it: a line may be as long as the file, the warning stays short.
std::string shortened(const std::string& text)
{
    constexpr std::size_t MOST = 100;
    if (text.size() <= MOST)
        return text;
    std::size_t cut = MOST;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;  // not inside a UTF-8 character
    return text.substr(0, cut) + "...";
}

// The settings folder, and who chose it: a folder the user named (PGM_SETTINGS_DIR, or a caller)
// must be there; the default one may not exist yet.
struct SETTINGS_FOLDER
{
    std::string path;
    const char* named_by = nullptr;  // null for the default folder
};

SETTINGS_FOLDER folder_locked()
{
    if (!store().folder.empty())
        return {store().folder, "the program"};
    if (const char* dir = std::getenv("PGM_SETTINGS_DIR"); dir && *dir)
        return {dir, "PGM_SETTINGS_DIR"};
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        return {std::string(xdg) + "/chainprog"};
    if (const char* home = std::getenv("HOME"); home && *home)
        return {std::string(home) + "/.config/chainprog"};
    return {"."};
}

std::string settings_path_locked() { return folder_locked().path + "/pgm_settings.ini"; }

void warn_locked(const std::string& path, const std::string& reason)
{
    if (store().warned.insert(path + '\n' + reason).second)
        store().pending.emplace_back(path, reason);
}

// Holds the store; at its end, after the store is unlocked, posts the warnings the reading found.
class SETTINGS_LOCK
{
public:
    SETTINGS_LOCK() : m_lock(store().mutex) {}
    ~SETTINGS_LOCK()
    {
        std::vector<std::pair<std::string, std::string>> pending;
        pending.swap(store().pending);
        m_lock.unlock();
        for (const auto& [path, reason] : pending) {
            MSG_W message;
            message.fill_args("Settings file %1!s!: %2!s!/WCFG_SETTINGS_FILE", path, reason);
            message.set_id(MSG_CFG_SETTINGS_FILE);
            message.post();
        }
    }
    SETTINGS_LOCK(const SETTINGS_LOCK&) = delete;
    SETTINGS_LOCK& operator=(const SETTINGS_LOCK&) = delete;

private:
    std::unique_lock<std::mutex> m_lock;
};

// Why the folder a user named cannot hold the settings file; empty when it can.
std::string folder_fault(const SETTINGS_FOLDER& folder)
{
    if (!folder.named_by)
        return {};
    struct stat status {};
    if (::stat(folder.path.c_str(), &status) != 0)
        return std::string("its folder, named by ") + folder.named_by + ", cannot be used (" + std::strerror(errno) +
               "); the default settings apply";
    if (!S_ISDIR(status.st_mode))
        return std::string("its folder, named by ") + folder.named_by + ", is not a folder; the default settings apply";
    return {};
}

// One line of the settings file: a comment or blank, a setting, a setting whose value it does not
// take, or neither.
struct SETTINGS_LINE
{
    enum KIND { NOTE, SETTING, BAD_VALUE, MALFORMED } kind = NOTE;
    std::string name;
    std::string key;  // the name, a numbered setting's as "user.N"
    std::string value;
    bool user = false;
    int id = 0;
    int number = 0;
    std::string fault;    // BAD_VALUE: what is wrong with the value; SETTING: the bits it does not take
    bool unknown = false;  // no registered table has the name
    bool value_taken_whole = true;  // false: the line's value goes in without the bits its setting lacks
    std::string ignored_setting;    // BAD_VALUE held to its row: the reading tells what applies instead
};

bool is_hexadecimal(const std::string& text)
{
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// What is wrong with a numbered setting's value that parse_int refused.
std::string value_fault(const std::string& value)
{
    const bool hexadecimal = is_hexadecimal(value);
    const char* digits = hexadecimal ? "0123456789abcdefABCDEF" : "0123456789";
    const std::size_t first = hexadecimal ? 2 : (!value.empty() && value[0] == '-' ? 1 : 0);
    const bool a_number = value.size() > first && value.find_first_not_of(digits, first) == std::string::npos;
    return a_number ? "is out of range (a numbered setting holds -2147483648 to 2147483647, 0x0 to 0x7FFFFFFF)"
                    : "is not a number (decimal, or hexadecimal after 0x)";
}

// The registered row of a name; null when no table has it.
const CFG_SETTING* row_of_locked(const std::string& name)
{
    for (const auto& [rows, count] : store().tables)
        for (std::size_t i = 0; i < count; ++i)
            if (name == rows[i].name)
                return &rows[i];
    return nullptr;
}

bool is_numbered(const std::string& name) { return name.rfind(USER_PREFIX, 0) == 0; }

// The registered name nearest one no setting has: for a numbered setting the nearest number, for a
// named one the fewest edits, the case aside. Empty when no setting of its sort is registered.
std::string nearest_name_locked(const SETTINGS_LINE& line)
{
    // A name longer than any setting's is compared by its start: the edits cost its length times theirs.
    constexpr std::size_t COMPARED_LENGTH = 128;
    const std::string given = lower_case(line.name.substr(0, COMPARED_LENGTH));
    std::string nearest;
    long long nearest_distance = LLONG_MAX;
    for (const auto& [rows, count] : store().tables)
        for (std::size_t i = 0; i < count; ++i) {
            const std::string name = rows[i].name;
            int id = 0;
            if (is_numbered(name) != line.user || (line.user && !parse_int(name.substr(5), &id)))
                continue;
            const long long distance = line.user ? std::llabs(static_cast<long long>(id) - line.id)
                                                 : static_cast<long long>(gen_edit_distance(given, lower_case(name)));
            if (distance < nearest_distance) {
                nearest = name;
                nearest_distance = distance;
            }
        }
    return nearest;
}

// A number as the user wrote the value it replaces: hexadecimal stays hexadecimal (its digits in the
// user's case), unless the number is negative, which hexadecimal does not hold.
std::string in_notation_of(const std::string& written, int number)
{
    if (!is_hexadecimal(written) || number < 0)
        return std::to_string(number);
    const bool lower = written.find_first_of("abcdef", 2) != std::string::npos;
    char text[16];
    std::snprintf(text, sizeof text, lower ? "%.2s%x" : "%.2s%X", written.c_str(), static_cast<unsigned>(number));
    return text;
}

// Whether a setting takes the value of a line: a switch's word, a number within its range, a word
// of its own bits, any text.
bool takes(const CFG_SETTING& setting, const SETTINGS_LINE& line)
{
    int number = line.number;
    bool on = false;
    switch (setting.kind) {
    case CFG_KIND::SWITCH: return line.user || parse_bool(line.value, &on);
    case CFG_KIND::NUMBER:
        return (line.user || parse_int(line.value, &number)) && number >= setting.min && number <= setting.max;
    case CFG_KIND::BITS: return (line.user || parse_int(line.value, &number)) && (number & ~setting.bits) == 0;
    case CFG_KIND::TEXT: return true;
    }
    return true;
}

// A bit word with bits besides its setting's: the bits it knows go in, the others are told and left
// out (a word of a newer program keeps what this one reads). False when the value is no number.
bool keep_known_bits(const CFG_SETTING& setting, SETTINGS_LINE& line)
{
    int number = line.number;
    if ((!line.user && !parse_int(line.value, &number)) || (number & ~setting.bits) == 0)
        return false;
    const int known = number & setting.bits;
    char unknown[16];
    std::snprintf(unknown, sizeof unknown, "0x%X", static_cast<unsigned>(number & ~setting.bits));
    line.fault = line.key + " takes " + cfg_setting_values_text(setting) + ", not " + unknown + " (of " + line.value +
                 "); those bits are ignored and " + in_notation_of(line.value, known) + " applies";
    line.number = known;
    line.value = in_notation_of(line.value, known);
    line.value_taken_whole = false;
    return true;
}

// A setting's line against the registered tables: a value its setting does not take makes the line
// a BAD_VALUE; a name no table has is marked unknown (with no table registered, no name is).
void check_against_tables_locked(SETTINGS_LINE& line)
{
    if (store().tables.empty())
        return;
    const CFG_SETTING* setting = row_of_locked(line.key);
    if (!setting) {
        line.unknown = true;
        return;
    }
    if (setting->kind == CFG_KIND::BITS && keep_known_bits(*setting, line))
        return;
    if (takes(*setting, line))
        return;
    line.kind = SETTINGS_LINE::BAD_VALUE;
    // What then applies is told once the whole file is read: a line of the setting may follow.
    line.ignored_setting = line.key;
    line.fault = line.key + " takes " + cfg_setting_values_text(*setting) + ", not " + shortened(line.value);
    if (line.value.find('#') != std::string::npos)
        line.fault += " (a comment takes a line of its own)";
}

SETTINGS_LINE parse_line(const std::string& raw)
{
    SETTINGS_LINE line;
    const std::string text = trim(raw);
    if (text.empty() || text[0] == '#')
        return line;
    line.kind = SETTINGS_LINE::MALFORMED;
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos)
        return line;
    line.name = trim(text.substr(0, equals));
    line.value = trim(text.substr(equals + 1));
    line.user = is_numbered(line.name);
    if (line.user && parse_int(line.name.substr(5), &line.id)) {
        line.key = USER_PREFIX + std::to_string(line.id);
        if (!parse_int(line.value, &line.number)) {
            line.kind = SETTINGS_LINE::BAD_VALUE;
            line.fault = "the value of " + line.name + ", " + shortened(line.value) + ", " + value_fault(line.value) +
                         "; the line is ignored";
            return line;
        }
    } else if (line.user || line.name.empty()) {
        return line;
    } else {
        line.key = line.name;
    }
    line.kind = SETTINGS_LINE::SETTING;
    check_against_tables_locked(line);
    return line;
}

// An editor's UTF-8 byte-order mark at the file's start is no part of its first line.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// The settings file as it is; false (and the reason) when it is there but cannot be read or is
// larger than a settings file can be; a missing file is read as no text. `mark` receives the
// byte-order mark the file begins with ("" when none), taken off the text.
bool read_settings_text(const std::string& path, std::string& text, std::string& mark, std::string* reason)
{
    text.clear();
    mark.clear();
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT)
        return true;
    FIO_FILE_READER file;
    if (!file.open(path, reason))
        return false;
    if (file.size() > CFG_SETTINGS_FILE_MOST) {
        if (reason)
            *reason = "it is " + std::to_string(file.size()) + " bytes, more than a settings file needs (at most " +
                      std::to_string(CFG_SETTINGS_FILE_MOST) + ")";
        return false;
    }
    text.resize(file.size());
    text.resize(file.read_at(0, text.data(), text.size()));
    if (text.starts_with(BYTE_ORDER_MARK)) {
        mark = BYTE_ORDER_MARK;
        text.erase(0, BYTE_ORDER_MARK.size());
    }
    return true;
}

// Each line of the text, as std::getline gives them: a last line without its newline is a line too.
template <typename LOOK>
void for_each_line(std::string_view text, LOOK look)
{
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        look(text.substr(at, end - at));
        at = end + 1;
    }
}

// What applies of a setting whose line was ignored: the default of each row that reads it.
std::string defaults_text_locked(const std::string& key)
{
    std::vector<std::string> defaults;
    for (const auto& [rows, count] : store().tables)
        for (std::size_t i = 0; i < count; ++i)
            if (key == rows[i].name && std::find(defaults.begin(), defaults.end(), rows[i].default_value) == defaults.end())
                defaults.emplace_back(rows[i].default_value);
    if (defaults.size() == 1)
        return "its default, " + defaults[0] + ", applies";
    std::string listed;
    for (std::size_t i = 0; i < defaults.size(); ++i)
        listed += (i == 0 ? "" : i + 1 == defaults.size() ? " or " : ", ") + defaults[i];
    return "its default, " + listed + " as each of its readers gives it, applies";
}

// The faults the reading of the settings file warns of, each with the most lines it names one by
// one: past them, one warning counts the rest (a file of a thousand faulty lines gives a handful of
// warnings). Lines that are not name=value are only counted.
enum LINE_FAULT { NOT_A_SETTING, NO_SUCH_SETTING, VALUE_NOT_TAKEN, SET_AGAIN, BITS_NOT_TAKEN, LINE_FAULTS };
struct LINE_FAULT_ROW
{
    std::size_t named_one_by_one;
    const char* counted;  // "{N} lines, the first line {L}, ..." once more than one is left
};
constexpr LINE_FAULT_ROW LINE_FAULT_ROWS[LINE_FAULTS] = {
    {0, " lines, the first line %L, are not name=value; they are ignored"},
    {10, " more lines, the first line %L, name no setting; they have no effect"},
    {10, " more lines, the first line %L, give a value their setting does not take; they are ignored"},
    {10, " more lines, the first line %L, set a setting again; the last line of each stands"},
    {10, " more lines, the first line %L, give bits their setting does not take; those bits are ignored"},
};

// One reading of the settings file, line by line: the settings it gives go to the store, and the
// warnings about its lines are posted in the order of the lines, at its end.
class SETTINGS_READING
{
public:
    explicit SETTINGS_READING(std::string path) : m_path(std::move(path)) {}

    void read(std::string_view raw)
    {
        ++m_number;
        const SETTINGS_LINE line = parse_line(std::string(raw));
        if (line.kind == SETTINGS_LINE::MALFORMED)
            return note(NOT_A_SETTING, [&] { return "line " + number_text() + " is not name=value; it is ignored"; });
        if (line.kind == SETTINGS_LINE::BAD_VALUE)
            return note(VALUE_NOT_TAKEN, [&] { return "line " + number_text() + ": " + line.fault; },
                        line.ignored_setting);
        if (line.kind != SETTINGS_LINE::SETTING)
            return;
        if (line.unknown)
            note(NO_SUCH_SETTING, [&] {
                const std::string nearest = nearest_name_locked(line);
                return "line " + number_text() + ": no setting is named " + shortened(line.key) +
                       (nearest.empty() ? "" : " (the nearest is " + nearest + ")") + "; the line has no effect";
            });
        if (!line.value_taken_whole)
            note(BITS_NOT_TAKEN, [&] { return "line " + number_text() + ": " + line.fault; });
        const auto given = m_given.try_emplace(line.key, GIVEN{m_number, line.value});
        if (!given.second) {
            GIVEN& before = given.first->second;
            note(SET_AGAIN, [&] {
                return "line " + number_text() + " sets " + shortened(line.key) + " again (line " +
                       std::to_string(before.line) + " set it first); the last one stands";
            });
            before = {m_number, line.value};
        }
        if (line.user)
            store().user[line.id] = line.number;
        else
            store().named[line.name] = line.value;
    }

    // Posts the warnings: past the lines a fault names one by one, the rest counted; an ignored
    // line told with what applies instead, once every line is read.
    void finish()
    {
        for (WARNING& warning : m_warnings) {
            const std::size_t left = m_counts[warning.fault] - LINE_FAULT_ROWS[warning.fault].named_one_by_one;
            if (warning.counts_the_rest && left > 1) {
                warning.text = std::to_string(left) + LINE_FAULT_ROWS[warning.fault].counted;
                warning.text.replace(warning.text.find("%L"), 2, std::to_string(warning.line));
            } else if (!warning.ignored_setting.empty()) {
                warning.text += "; the line is ignored and " + what_applies(warning.ignored_setting);
            }
            warn_locked(m_path, warning.text);
        }
    }

private:
    struct WARNING
    {
        LINE_FAULT fault;
        std::size_t line;
        std::string text;
        std::string ignored_setting;  // of a line ignored: what applies instead is told at the end
        bool counts_the_rest = false;  // the first line past those named one by one
    };
    struct GIVEN
    {
        std::size_t line;
        std::string value;
    };

    std::string number_text() const { return std::to_string(m_number); }

    // The current line's fault: named on its own while its row allows; the next line of the fault
    // stands for the rest, and is named alone when no other follows. The text is made only for a
    // warning that may be posted.
    template <typename TEXT>
    void note(LINE_FAULT fault, TEXT text, const std::string& ignored_setting = "")
    {
        const std::size_t seen = m_counts[fault]++;
        const std::size_t one_by_one = LINE_FAULT_ROWS[fault].named_one_by_one;
        if (seen <= one_by_one)
            m_warnings.push_back({fault, m_number, text(), ignored_setting, seen == one_by_one});
    }

    std::string what_applies(const std::string& key) const
    {
        const auto given = m_given.find(key);
        if (given == m_given.end())
            return defaults_text_locked(key);
        return "line " + std::to_string(given->second.line) + "'s value, " + shortened(given->second.value) + ", stands";
    }

    std::string m_path;
    std::size_t m_number = 0;
    // The line each setting was last given on, and its value: a setting given again is told, and
    // the last stands.
    std::map<std::string, GIVEN> m_given;
    std::vector<WARNING> m_warnings;
    std::size_t m_counts[LINE_FAULTS] = {};
};

void read_file_locked()
{
    store().loaded = true;
    const SETTINGS_FOLDER folder = folder_locked();
    const std::string path = folder.path + "/pgm_settings.ini";
    if (const std::string fault = folder_fault(folder); !fault.empty())
        return warn_locked(path, fault);
    std::string text;
    std::string mark;
    std::string reason;
    if (!read_settings_text(path, text, mark, &reason))
        return warn_locked(path, "it cannot be read (" + reason + "); the default settings apply");
    SETTINGS_READING reading(path);
    for_each_line(text, [&](std::string_view line) { reading.read(line); });
    reading.finish();
}

// The settings file's text with the held settings: the user's lines keep their order and their
// comments; a setting's line gets its held value (a setting no longer held loses its line), and
// settings the file lacks are added at its end.
std::string settings_text_locked(std::string_view file_text, const std::string& mark)
{
    std::string text = file_text.empty() ? "# settings of the programming back end\n" : mark;
    std::set<std::string> written_named;
    std::set<int> written_user;
    for_each_line(file_text, [&](std::string_view raw_view) {
        const std::string raw(raw_view);
        const SETTINGS_LINE line = parse_line(raw);
        // A line the reading ignored stays as the user wrote it, unless the setting it meant is held now.
        const bool held_now = line.user ? store().user.count(line.id) != 0 : store().named.count(line.name) != 0;
        if (line.kind != SETTINGS_LINE::SETTING && !(line.kind == SETTINGS_LINE::BAD_VALUE && held_now)) {
            text += raw + '\n';
            return;
        }
        if (line.user) {
            const auto held = store().user.find(line.id);
            if (held == store().user.end())
                return;
            written_user.insert(line.id);
            const bool unchanged = line.kind == SETTINGS_LINE::SETTING && held->second == line.number;
            text += unchanged ? raw + '\n' : line.name + '=' + in_notation_of(line.value, held->second) + '\n';
        } else {
            const auto held = store().named.find(line.name);
            if (held == store().named.end())
                return;
            written_named.insert(line.name);
            int number = 0;
            const std::string value = is_hexadecimal(line.value) && parse_int(held->second, &number)
                                          ? in_notation_of(line.value, number)
                                          : held->second;
            text += held->second == line.value ? raw + '\n' : line.name + '=' + value + '\n';
        }
    });
    for (const auto& [name, value] : store().named)
        if (!written_named.count(name))
            text += name + '=' + value + '\n';
    for (const auto& [id, value] : store().user)
        if (!written_user.count(id))
            text += USER_PREFIX + std::to_string(id) + '=' + std::to_string(value) + '\n';
    return text;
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
    const SETTINGS_LOCK lock;
    auto found = loaded_store().named.find(name);
    bool value = default_value;
    if (found != loaded_store().named.end() && parse_bool(found->second, &value))
        return value;
    return default_value;
}

int cfg_get_int_value(const std::string& name, int default_value)
{
    const SETTINGS_LOCK lock;
    auto found = loaded_store().named.find(name);
    int value = default_value;
    if (found != loaded_store().named.end() && parse_int(found->second, &value))
        return value;
    return default_value;
}

std::string cfg_get_string_value(const std::string& name, const std::string& default_value)
{
    const SETTINGS_LOCK lock;
    auto found = loaded_store().named.find(name);
    return found != loaded_store().named.end() ? found->second : default_value;
}

bool cfg_has_value(const std::string& name)
{
    const SETTINGS_LOCK lock;
    return loaded_store().named.count(name) != 0;
}

void cfg_set_on(const std::string& name, bool on) { cfg_set_string_value(name, on ? "on" : "off"); }

void cfg_set_int_value(const std::string& name, int value) { cfg_set_string_value(name, std::to_string(value)); }

void cfg_set_string_value(const std::string& name, const std::string& value)
{
    const SETTINGS_LOCK lock;
    loaded_store().named[name] = value;
}

void cfg_remove_value(const std::string& name)
{
    const SETTINGS_LOCK lock;
    loaded_store().named.erase(name);
}

bool cfg_user_ini_is_on(int id, bool default_value)
{
    const SETTINGS_LOCK lock;
    auto found = loaded_store().user.find(id);
    return found != loaded_store().user.end() ? found->second != 0 : default_value;
}

int cfg_get_user_ini_int_value(int id, int default_value)
{
    const SETTINGS_LOCK lock;
    auto found = loaded_store().user.find(id);
    return found != loaded_store().user.end() ? found->second : default_value;
}

void cfg_set_user_ini_int_value(int id, int value)
{
    const SETTINGS_LOCK lock;
    loaded_store().user[id] = value;
}

bool cfg_read_ini_file()
{
    const SETTINGS_LOCK lock;
    read_file_locked();
    return true;
}

bool cfg_write_user_ini_file(std::string* reason)
{
    const SETTINGS_LOCK lock;
    std::string path = settings_path_locked();
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    loaded_store();
    // A file that cannot be read is not overwritten: it may hold what the user wrote.
    std::string file_text;
    std::string mark;
    if (!read_settings_text(path, file_text, mark, reason))
        return false;
    // Written beside the old file and renamed over it, so a failed write never loses the settings. A
    // settings file the user made a link (to keep it with other files) stays one: its target is written.
    return fio_replace_file(fio_link_target(path), settings_text_locked(file_text, mark), reason);
}

void cfg_set_settings_folder(const std::string& folder)
{
    const SETTINGS_LOCK lock;
    store().folder = folder;
}

std::string cfg_get_settings_file_path()
{
    const SETTINGS_LOCK lock;
    return settings_path_locked();
}

void cfg_clear_all()
{
    const SETTINGS_LOCK lock;
    store().named.clear();
    store().user.clear();
    store().loaded = true;  // a clean store stays clean until the file is read on purpose
}

CFG_SETTINGS_REGISTRAR::CFG_SETTINGS_REGISTRAR(const CFG_SETTING* rows, std::size_t count) : m_rows(rows)
{
    std::lock_guard<std::mutex> lock(store().mutex);
    store().tables.emplace_back(rows, count);
}

CFG_SETTINGS_REGISTRAR::~CFG_SETTINGS_REGISTRAR()
{
    std::lock_guard<std::mutex> lock(store().mutex);
    std::erase_if(store().tables, [this](const auto& table) { return table.first == m_rows; });
}

std::vector<CFG_SETTING> cfg_registered_settings()
{
    std::lock_guard<std::mutex> lock(store().mutex);
    std::vector<CFG_SETTING> rows;
    for (const auto& [table, count] : store().tables)
        rows.insert(rows.end(), table, table + count);
    return rows;
}

std::string cfg_setting_values_text(const CFG_SETTING& setting)
{
    switch (setting.kind) {
    case CFG_KIND::SWITCH: return is_numbered(setting.name) ? "0 (off) or another number (on)" : "on or off";
    case CFG_KIND::NUMBER:
        return std::to_string(setting.min) +
               (setting.max == INT_MAX ? std::string(" or more") : " to " + std::to_string(setting.max));
    case CFG_KIND::BITS: {
        char text[32];
        std::snprintf(text, sizeof text, "bits of 0x%X", static_cast<unsigned>(setting.bits));
        return text;
    }
    case CFG_KIND::TEXT: return "any text";
    }
    return {};
}
