// The settings service: named settings (booleans, integers, strings) and numbered user settings,
// held in memory and read from / written to one settings file.
//
// The settings file lives in the settings folder: the folder set by cfg_set_settings_folder, else
// $PGM_SETTINGS_DIR, else $XDG_CONFIG_HOME/chainprog, else $HOME/.config/chainprog. Its lines are
// "name=value" for named settings and "user.N=value" for numbered ones; a line that starts with '#'
// is a comment.
//
// A library registers the table of the settings it reads (CFG_SETTINGS_REGISTRAR); the settings file's
// lines are checked against the registered tables as the file is read: a name no setting has, and a
// value its setting does not take, are each warned with the line (the value's line is ignored).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

bool cfg_is_on(const std::string& name, bool default_value = false);
int cfg_get_int_value(const std::string& name, int default_value = 0);
std::string cfg_get_string_value(const std::string& name, const std::string& default_value = "");
bool cfg_has_value(const std::string& name);

void cfg_set_on(const std::string& name, bool on);
void cfg_set_int_value(const std::string& name, int value);
void cfg_set_string_value(const std::string& name, const std::string& value);
void cfg_remove_value(const std::string& name);

bool cfg_user_ini_is_on(int id, bool default_value = false);
int cfg_get_user_ini_int_value(int id, int default_value = 0);
void cfg_set_user_ini_int_value(int id, int value);

// A settings file holds a line for each of a hundred settings and the user's comments: a larger file
// is no settings file, and is refused before it is read.
constexpr std::size_t CFG_SETTINGS_FILE_MOST = std::size_t(1) << 20;

// Reads the settings file into memory (its values replace those held); a missing file is no error.
bool cfg_read_ini_file();
// Writes every held setting to the settings file; false when the file cannot be written, with the
// reason in `reason` when given.
bool cfg_write_user_ini_file(std::string* reason = nullptr);

void cfg_set_settings_folder(const std::string& folder);
std::string cfg_get_settings_file_path();
// Forgets every held setting (tests start from a clean store).
void cfg_clear_all();

// What a setting takes.
enum class CFG_KIND
{
    SWITCH,  // on or off (also true/false, yes/no, in any case, or a number, 0 off); a numbered one a number
    NUMBER,  // a number from `min` to `max`
    BITS,    // a word whose set bits are among `bits`
    TEXT,    // any text
};

// One setting a library reads: its name ("HALT_ON_CHIP_CC"; a numbered one "user.97"), what it takes,
// and its default as the reading call gives it ("off", "2000", "" for no text). A setting whose readers
// give different defaults has a row for each.
struct CFG_SETTING
{
    const char* name = "";
    CFG_KIND kind = CFG_KIND::SWITCH;
    int min = 0;
    int max = 0;
    int bits = 0;
    const char* default_value = "";
};

// Registers a table of settings for as long as it lives (a library's static object).
class CFG_SETTINGS_REGISTRAR
{
public:
    CFG_SETTINGS_REGISTRAR(const CFG_SETTING* rows, std::size_t count);
    ~CFG_SETTINGS_REGISTRAR();
    CFG_SETTINGS_REGISTRAR(const CFG_SETTINGS_REGISTRAR&) = delete;
    CFG_SETTINGS_REGISTRAR& operator=(const CFG_SETTINGS_REGISTRAR&) = delete;

private:
    const CFG_SETTING* m_rows;
};

// Every registered row, table by table in the order they were registered.
std::vector<CFG_SETTING> cfg_registered_settings();
// What a setting takes, in words: "on or off", "0 to 65535", "0 or more", "bits of 0x7", "any text".
std::string cfg_setting_values_text(const CFG_SETTING& setting);
