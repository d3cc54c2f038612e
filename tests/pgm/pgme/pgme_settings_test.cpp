// The table of the settings the engine reads (pgme_settings.cpp) against the sources: every call of
// the settings service in app/, pgm/, h/ and platform/ is found, its setting's name followed to the
// literal it comes from, and the table must have a row of that name, of the kind the call reads and
// with the default it gives; every row must be read by some call. docs/settings.md lists the rows.
#include "platform/corelib/corelib_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

std::string file_text(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The text with its comments blanked (line breaks kept, so offsets keep their lines); strings kept.
std::string without_comments(const std::string& text)
{
    std::string out = text;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '"' || out[i] == '\'') {
            const char quote = out[i];
            for (++i; i < out.size() && out[i] != quote; ++i)
                if (out[i] == '\\') ++i;
        } else if (out.compare(i, 2, "//") == 0) {
            for (; i < out.size() && out[i] != '\n'; ++i) out[i] = ' ';
        } else if (out.compare(i, 2, "/*") == 0) {
            const std::size_t end = std::min(out.find("*/", i + 2), out.size() - 2) + 2;
            for (; i < end; ++i)
                if (out[i] != '\n') out[i] = ' ';
            --i;
        }
    }
    return out;
}

// A source as the scan reads it: its text without comments and the project's headers it includes.
struct SOURCE
{
    std::string path;  // from the repository's root
    std::string text;
    std::vector<std::string> includes;
};

bool is_word_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Where `word` stands as a whole word in the text, from `from`; npos when nowhere.
std::size_t find_word(const std::string& text, const std::string& word, std::size_t from)
{
    for (std::size_t at = text.find(word, from); at != std::string::npos; at = text.find(word, at + 1))
        if ((at == 0 || !is_word_character(text[at - 1])) &&
            (at + word.size() == text.size() || !is_word_character(text[at + word.size()])))
            return at;
    return std::string::npos;
}

// Each source read once.
const SOURCE& load(const std::string& path)
{
    static std::map<std::string, SOURCE> loaded;
    auto [place, added] = loaded.try_emplace(path);
    if (!added)
        return place->second;
    SOURCE& source = place->second;
    source.path = path;
    source.text = without_comments(file_text(std::string(PGM_SOURCE_DIR) + "/" + path));
    for (std::size_t at = find_word(source.text, "include", 0); at != std::string::npos;
         at = find_word(source.text, "include", at + 1)) {
        const std::size_t open = source.text.find_first_not_of(" \t", at + 7);
        const std::size_t close = open == std::string::npos ? open : source.text.find('"', open + 1);
        if (close != std::string::npos && source.text[open] == '"') {
            const std::string header = source.text.substr(open + 1, close - open - 1);
            if (std::filesystem::exists(std::string(PGM_SOURCE_DIR) + "/" + header))
                source.includes.push_back(header);
        }
    }
    return source;
}

// The texts between the top-level commas of the call whose "(" is at `open`.
std::vector<std::string> arguments_at(const std::string& text, std::size_t open)
{
    std::vector<std::string> arguments(1);
    int depth = 0;
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t start = i;
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            arguments.back() += text.substr(start, i - start + 1);
            continue;
        }
        if (depth == 0 && c == ')') break;
        if (depth == 0 && c == ',') {
            arguments.emplace_back();
            continue;
        }
        depth += (c == '(' || c == '[' || c == '{') - (c == ')' || c == ']' || c == '}');
        arguments.back() += c;
    }
    for (std::string& argument : arguments)
        argument = std::regex_replace(argument, std::regex(R"(^\s+|\s+$)"), "");
    if (arguments.size() == 1 && arguments[0].empty())
        arguments.clear();
    return arguments;
}

// The literals an argument stands for: a literal itself; a name (or the last member of `a.b`) by the
// values the source, or a header it includes, gives it ("NAME = value", ".NAME = value").
std::set<std::string> literals_of(const std::string& argument, const SOURCE& source, int depth = 0)
{
    static const std::regex literal(R"(^("([^"\\]|\\.)*"|-?(0[xX][0-9a-fA-F]+|[0-9]+)|true|false)$)");
    if (std::regex_match(argument, literal))
        return {argument};
    std::smatch name;
    if (depth > 4 || !std::regex_match(argument, name, std::regex(R"(^(?:[A-Za-z_]\w*(?:\.|->|::))*([A-Za-z_]\w*)$)")))
        return {};
    std::vector<const SOURCE*> places{&source};
    for (const std::string& header : source.includes)
        places.push_back(&load(header));
    std::set<std::string> values;
    for (const SOURCE* place : places)
        for (std::size_t at = find_word(place->text, name[1].str(), 0); at != std::string::npos;
             at = find_word(place->text, name[1].str(), at + 1)) {
            const std::size_t equals = place->text.find_first_not_of(" \t", at + name[1].length());
            if (equals == std::string::npos || place->text.compare(equals, 1, "=") != 0 ||
                place->text.compare(equals, 2, "==") == 0)
                continue;
            const std::size_t start = place->text.find_first_not_of(" \t", equals + 1);
            const std::size_t end = place->text.find_first_of(",;}\n", start);
            const std::string value = std::regex_replace(place->text.substr(start, end - start), std::regex(R"(\s+$)"), "");
            if (value != "nullptr")
                for (const std::string& found : literals_of(value, *place, depth + 1))
                    values.insert(found);
        }
    return values;
}

// The settings service's reading and writing calls, with the kinds their values are and the default
// each gives when the call gives none.
struct FUNCTION
{
    const char* name;
    bool numbered;
    bool reads;
    const char* kinds;         // the row kinds it reads: S switch, N number, B bits, T text
    const char* given_default; // "" when it reads no value
};

const FUNCTION FUNCTIONS[] = {
    {"cfg_is_on", false, true, "S", "false"},
    {"cfg_get_int_value", false, true, "NB", "0"},
    {"cfg_get_string_value", false, true, "T", "\"\""},
    {"cfg_has_value", false, false, "", ""},
    {"cfg_set_on", false, false, "", ""},
    {"cfg_set_int_value", false, false, "", ""},
    {"cfg_set_string_value", false, false, "", ""},
    {"cfg_remove_value", false, false, "", ""},
    {"cfg_user_ini_is_on", true, true, "S", "false"},
    {"cfg_get_user_ini_int_value", true, true, "NB", "0"},
    {"cfg_set_user_ini_int_value", true, false, "", ""},
};

char kind_letter(CFG_KIND kind)
{
    switch (kind) {
    case CFG_KIND::SWITCH: return 'S';
    case CFG_KIND::NUMBER: return 'N';
    case CFG_KIND::BITS: return 'B';
    case CFG_KIND::TEXT: return 'T';
    }
    return '?';
}

// A default literal as the table writes it: "on"/"off", a decimal number, a text without quotes.
std::string table_notation(const std::string& literal)
{
    if (literal == "true" || literal == "false")
        return literal == "true" ? "on" : "off";
    if (literal.front() == '"')
        return literal.substr(1, literal.size() - 2);
    return std::to_string(std::stoll(literal, nullptr, 0));
}

struct CALL
{
    std::string where;  // file:line
    const FUNCTION* function;
    std::string name;
    std::string default_value;  // in the table's notation; empty for a call that reads no value
};

// The calls of the settings service in one source, each with the setting its name stands for (a call
// of a name that stands for several gives a call each); a call the scan cannot follow goes to `unresolved`.
void add_calls_of(const SOURCE& source, std::vector<CALL>& calls, std::vector<std::string>& unresolved)
{
    for (const FUNCTION& function : FUNCTIONS)
        for (std::size_t at = find_word(source.text, function.name, 0); at != std::string::npos;
             at = find_word(source.text, function.name, at + 1)) {
            const std::size_t open = source.text.find_first_not_of(" \t\n", at + std::strlen(function.name));
            if (open == std::string::npos || source.text[open] != '(')
                continue;
            const std::string where = source.path + ":" +
                                      std::to_string(1 + std::count(source.text.begin(), source.text.begin() + open, '\n'));
            const std::vector<std::string> arguments = arguments_at(source.text, open);
            const std::set<std::string> names =
                arguments.empty() ? std::set<std::string>{} : literals_of(arguments[0], source);
            const std::set<std::string> defaults = !function.reads        ? std::set<std::string>{""}
                                                   : arguments.size() < 2 ? std::set<std::string>{function.given_default}
                                                                          : literals_of(arguments[1], source);
            if (names.empty() || defaults.empty())
                unresolved.push_back(where + ": " + function.name + "(" + (arguments.empty() ? "" : arguments[0]) + ", ...)");
            for (const std::string& name : names)
                for (const std::string& given : defaults)
                    calls.push_back({where, &function,
                                     function.numbered ? "user." + table_notation(name) : table_notation(name),
                                     function.reads ? table_notation(given) : ""});
        }
}

// Every call of the settings service in the system's and the platform's sources but the service's own.
std::vector<CALL> settings_calls(std::vector<std::string>& unresolved)
{
    std::vector<CALL> calls;
    for (const char* top : {"app", "h", "pgm", "platform"})
        for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(PGM_SOURCE_DIR) + "/" + top)) {
            const std::string extension = entry.path().extension().string();
            const std::string path = std::filesystem::relative(entry.path(), PGM_SOURCE_DIR).string();
            if (entry.is_regular_file() && (extension == ".cpp" || extension == ".h" || extension == ".inc") &&
                path.rfind("platform/corelib/corelib_settings.", 0) != 0)
                add_calls_of(load(path), calls, unresolved);
        }
    return calls;
}

bool row_serves(const CFG_SETTING& row, const CALL& call)
{
    return call.name == row.name && (!call.function->reads || (std::string(call.function->kinds).find(kind_letter(row.kind)) !=
                                                                   std::string::npos &&
                                                               call.default_value == row.default_value));
}

} // namespace

TEST(EngineSettings, TheTableHoldsEverySettingTheSourcesReadAsTheyReadIt)
{
    const std::vector<CFG_SETTING> rows = cfg_registered_settings();
    ASSERT_FALSE(rows.empty());
    // The scan knows every call of the service that names a setting.
    const std::string header = load("platform/corelib/corelib_settings.h").text;
    const std::regex declaration(R"(\b(cfg_\w+)\((const std::string& name|int id)\b)");
    for (std::sregex_iterator it(header.begin(), header.end(), declaration), end; it != end; ++it)
        EXPECT_TRUE(std::any_of(std::begin(FUNCTIONS), std::end(FUNCTIONS),
                                [&](const FUNCTION& f) { return (*it)[1].str() == f.name; }))
            << (*it)[1].str() << " names a setting, and the scan does not look for it";
    std::vector<std::string> unresolved;
    const std::vector<CALL> calls = settings_calls(unresolved);
    EXPECT_EQ(unresolved, std::vector<std::string>{}) << "calls whose setting or default the scan cannot follow";
    // The scan sees the reads it must: a literal name, a constant, a row's member, a numbered one.
    for (const char* known : {"pgme_zebii_es_stringent_verify", "PGM_BKP_SAVE_PUF_DATA_AS", "PGME_REVERT_OSKIN_ALGO",
                              "user.97", "user.89"})
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const CALL& c) { return c.name == known; })) << known;

    for (const CALL& call : calls)
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const CFG_SETTING& row) { return row_serves(row, call); }))
            << call.where << " " << call.function->name << " reads " << call.name << " (default " << call.default_value
            << "): no row of pgm/pgme/pgme_settings.cpp has that name, kind and default";
    for (const CFG_SETTING& row : rows)
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const CALL& call) {
            return call.function->reads && row_serves(row, call);
        })) << row.name << " (default " << row.default_value << ") is read by no call";
}

// docs/settings.md lists each row of the table, in its order: name, values, default.
TEST(EngineSettings, TheDocsListTheTable)
{
    const std::string docs = file_text(std::string(PGM_SOURCE_DIR) + "/docs/settings.md");
    ASSERT_FALSE(docs.empty());
    std::vector<std::string> listed;
    const std::regex row(R"(\n\| `([^`]+)` \| ([^|]+) \| ([^|]+) \|)");
    for (std::sregex_iterator it(docs.begin(), docs.end(), row), end; it != end; ++it)
        listed.push_back((*it)[1].str() + " | " + std::regex_replace((*it)[2].str(), std::regex(R"(\s+$)"), "") + " | " +
                         std::regex_replace((*it)[3].str(), std::regex(R"(\s+$)"), ""));
    std::vector<std::string> table;
    for (const CFG_SETTING& setting : cfg_registered_settings())
        table.push_back(std::string(setting.name) + " | " + cfg_setting_values_text(setting) + " | " +
                        (*setting.default_value ? setting.default_value : "(none)"));
    EXPECT_EQ(listed, table);
}
