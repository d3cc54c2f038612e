// The settings service: named settings (booleans, integers, strings) and numbered user settings,
// held in memory and read from / written to one settings file.
//
// The settings file lives in the settings folder: the folder set by cfg_set_settings_folder, else
// $PGM_SETTINGS_DIR, else $XDG_CONFIG_HOME/chainprog, else $HOME/.config/chainprog. Its lines are
// "name=value" for named settings and "user.N=value" for numbered ones; '#' starts a comment.
#pragma once

#include <string>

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

// Reads the settings file into memory (its values replace those held); a missing file is no error.
bool cfg_read_ini_file();
// Writes every held setting to the settings file; false when the file cannot be written, with the
// reason in `reason` when given.
bool cfg_write_user_ini_file(std::string* reason = nullptr);

void cfg_set_settings_folder(const std::string& folder);
std::string cfg_get_settings_file_path();
// Forgets every held setting (tests start from a clean store).
void cfg_clear_all();
