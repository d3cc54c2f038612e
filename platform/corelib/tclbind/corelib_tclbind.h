// Tcl binding: package set-up, command and option tables, argument parsing, Tcl errors and prints.
//
// A package describes each command with an XTCL_CMD_DEFINITION (its option list and two lookup
// functions) and registers its command procedures with an XTCL_CALLBACK table between
// xtcl_begin_package_setup and xtcl_end_package_setup. A command procedure parses its arguments
// with an XTCL_ARGS over the command's XTCL_CMD.
#pragma once

#include <tcl.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Value types of an option record.
enum XTCL_ARG_TYPE : uint32_t {
    XTCL_ARG_STRING = 1,
    XTCL_ARG_UINT = 4,
};

// One option of a command; a list of them ends with an all-zero record.
struct XTCL_OPTION_RECORD {
    uint32_t id;
    uint32_t type;       // XTCL_ARG_TYPE
    uint8_t reserved;    // always 0
    uint8_t optional;    // 1 optional, 0 required
    uint8_t padding[22];
};
static_assert(sizeof(XTCL_OPTION_RECORD) == 32);

// Identifiers 1..3 are the help options every command offers.
enum XTCL_HELP_OPTION : uint32_t {
    XTCL_HELP_SHORT = 1,
    XTCL_HELP = 2,
    XTCL_HELP_LONG = 3,
};

using XTCL_ENUM_TO_NAME = const char* (*)(uint32_t id);
// Returns the identifier of a typed option name (full or abbreviated), 0 for an unknown name and
// any identifier the command does not own for an empty one.
using XTCL_NAME_TO_ENUM = uint32_t (*)(const char* name);

struct XTCL_CMD_DEFINITION {
    const char* category;
    const char* name;
    XTCL_ENUM_TO_NAME enum_to_name;
    XTCL_NAME_TO_ENUM name_to_enum;
    const void* reserved4;
    const void* reserved5;
    const XTCL_OPTION_RECORD* options;
    const void* reserved7;
    const void* reserved8;
    const void* reserved9;
};
static_assert(sizeof(XTCL_CMD_DEFINITION) == 80);

// One command procedure of a package; a table of them ends with an all-zero row.
struct XTCL_CALLBACK {
    Tcl_CmdProc* handler;
    const char* name;
    const void* reserved;
};
static_assert(sizeof(XTCL_CALLBACK) == 24);

// A command built from its definition: its options and its help text.
class XTCL_CMD {
public:
    explicit XTCL_CMD(const XTCL_CMD_DEFINITION& definition);

    const char* get_name() const { return m_definition.name; }
    const XTCL_CMD_DEFINITION& get_definition() const { return m_definition; }
    // The option record of an identifier, or null when the command has no such option.
    const XTCL_OPTION_RECORD* find_option(uint32_t id) const;
    const std::vector<XTCL_OPTION_RECORD>& get_options() const { return m_options; }
    std::string get_help_text(uint32_t help_option) const;
    // What an option means and how its value is written, shown by the help after the option.
    void set_option_help(uint32_t id, std::string text) { m_option_help[id] = std::move(text); }

private:
    XTCL_CMD_DEFINITION m_definition;
    std::vector<XTCL_OPTION_RECORD> m_options;
    std::map<uint32_t, std::string> m_option_help;
};

// The parsed arguments of one call of a command.
class XTCL_ARGS {
public:
    explicit XTCL_ARGS(Tcl_Interp* interp) : m_interp(interp) {}

    // Parses "-option value" pairs; a help option prints the command's help and sets help.
    // Errors become the interpreter's error result and TCL_ERROR.
    int process_tcl_command_arguments(const XTCL_CMD* cmd, bool& help, int argc, const char* argv[]);

    // Whether the option was given; its value is stored when it was.
    bool get_one_arg_option(uint32_t id, std::string& value) const;
    bool get_uint_arg_option(uint32_t id, uint32_t& value) const;
    bool is_option_set(uint32_t id) const { return m_values.count(id) != 0; }

private:
    int resolve_option(const XTCL_CMD* cmd, const char* typed, uint32_t& id) const;
    int store_value(const XTCL_CMD* cmd, const XTCL_OPTION_RECORD& option, const char* text);

    Tcl_Interp* m_interp;
    std::map<uint32_t, std::string> m_values;
};

// The interpreter that package set-up and removal work on, per thread.
void xtcl_set_interpreter(Tcl_Interp* interp);
Tcl_Interp* xtcl_get_interpreter();

// Package set-up: the commands registered between begin and end are created in the current
// interpreter, in the namespace, and exported from it.
void xtcl_begin_package_setup(const char* name_space, const char* version, const char* library_name,
                              const char* function_prefix, bool unregistering);
void xtcl_register_callbacks(const XTCL_CALLBACK* callbacks);
int xtcl_end_package_setup();
// Deletes the commands of the package being set up from the interpreter and forgets the package.
int xtcl_unregister_package(Tcl_Interp* interp);

// Whether Tcl's load command is loading the calling library right now.
bool xtcl_is_dynamically_loading();

// Sets the formatted text as the interpreter's error result; returns TCL_ERROR.
int xtcl_error_msg_impl(Tcl_Interp* interp, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Prints the formatted text and a new line on the interpreter's standard output channel.
void xtcl_print_msg_impl(Tcl_Interp* interp, const char* format, ...) __attribute__((format(printf, 2, 3)));
int xtcl_add_obj_to_tcl_list(Tcl_Interp* interp, Tcl_Obj* list, Tcl_Obj* obj);
