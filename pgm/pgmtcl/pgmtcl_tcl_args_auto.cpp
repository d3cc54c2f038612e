/*
 * Describes three Tcl commands to the XTCL layer and turns the option names a user types into
 * option ids. Each command has an option list, a name-to-id function and an entry in the
 * definition table, from which pgmtcl_get_command builds one shared command object on first use.
 * The process functions fetch that object and let XTCL_ARGS parse the arguments against it. Names
 * are looked up first in a table of full names common to the commands, then in the command's own
 * abbreviations. Ids and command numbers index the arrays directly, so enum and array order must
 * agree.
 */
#include "pgm/pgmtcl/pgmtcl_tcl_args_auto.h"

#include "pgm/pgmtcl/pgmtcl_commands.h"
#include "pgm/pgmtcl/pgmtcl_name_table.h"
#include "platform/corelib/corelib_messages.h"

#include <memory>
#include <mutex>
#include <span>

namespace {

const char* const TCL_ARGS_MODULE = "PGMTCL";
const char* const TCL_ARGS_SOURCE = "pgm/pgmtcl/pgmtcl_tcl_args_auto";
const char* const CATEGORY = "pgmtcl";

constexpr XTCL_OPTION_RECORD option(uint32_t id, uint32_t type, bool optional)
{
    return XTCL_OPTION_RECORD{id, type, 0, static_cast<uint8_t>(optional ? 1 : 0), {}};
}
// The zero id ends an option list. command_owns has no count and walks until it meets this record,
// so a list without it would be read past its end.
constexpr XTCL_OPTION_RECORD END_OF_OPTIONS{};

struct ABBREVIATION {
    const char* name;
    uint32_t id;
};

// Abbreviations every command takes ("h" is a full name of its own, not short for "help").
const ABBREVIATION HELP_ABBREVIATIONS[] = {
    {"he", PGMTCL_AUTO_ARGUMENT_HELP},        {"hel", PGMTCL_AUTO_ARGUMENT_HELP},
    {"l", PGMTCL_AUTO_ARGUMENT_LONG_HELP},    {"lo", PGMTCL_AUTO_ARGUMENT_LONG_HELP},
    {"lon", PGMTCL_AUTO_ARGUMENT_LONG_HELP},  {"long", PGMTCL_AUTO_ARGUMENT_LONG_HELP},
    {"long_", PGMTCL_AUTO_ARGUMENT_LONG_HELP}, {"long_h", PGMTCL_AUTO_ARGUMENT_LONG_HELP},
    {"long_he", PGMTCL_AUTO_ARGUMENT_LONG_HELP}, {"long_hel", PGMTCL_AUTO_ARGUMENT_LONG_HELP},
};

// Lists only shortened forms; "cable" and "device_index" themselves come from the full-name table.
// "c" and "d" can stand here because no two options of this command share a first letter. An
// option added with a common prefix means removing the prefixes that become ambiguous.
const ABBREVIATION START_PCT_ABBREVIATIONS[] = {
    {"c", PGMTCL_AUTO_ARGUMENT_CABLE},           {"ca", PGMTCL_AUTO_ARGUMENT_CABLE},
    {"cab", PGMTCL_AUTO_ARGUMENT_CABLE},         {"cabl", PGMTCL_AUTO_ARGUMENT_CABLE},
    {"d", PGMTCL_AUTO_ARGUMENT_DEVICE_INDEX},    {"de", PGMTCL_AUTO_ARGUMENT_DEVICE_INDEX},
    {"dev", PGMTCL_AUTO_ARGUMENT_DEVICE_INDEX},  {"devi", PGMTCL_AUTO_ARGUMENT_DEVICE_INDEX},
    {"devic", PGMTCL_AUTO_ARGUMENT_DEVICE_INDEX}, {"device", PGMTCL_AUTO_ARGUMENT_DEVICE_INDEX},
    {"device_", PGMTCL_AUTO_ARGUMENT_DEVICE_INDEX}, {"device_i", PGMTCL_AUTO_ARGUMENT_DEVICE_INDEX},
    {"device_in", PGMTCL_AUTO_ARGUMENT_DEVICE_INDEX}, {"device_ind", PGMTCL_AUTO_ARGUMENT_DEVICE_INDEX},
    {"device_inde", PGMTCL_AUTO_ARGUMENT_DEVICE_INDEX},
};

// "c", "cm", "cmd" and "cmd_" are shared by both options and so resolve to nothing.
const ABBREVIATION SEND_COMMAND_ABBREVIATIONS[] = {
    {"cmd_c", PGMTCL_AUTO_ARGUMENT_CMD_CODE},    {"cmd_co", PGMTCL_AUTO_ARGUMENT_CMD_CODE},
    {"cmd_cod", PGMTCL_AUTO_ARGUMENT_CMD_CODE},  {"cmd_p", PGMTCL_AUTO_ARGUMENT_CMD_PARAM},
    {"cmd_pa", PGMTCL_AUTO_ARGUMENT_CMD_PARAM},  {"cmd_par", PGMTCL_AUTO_ARGUMENT_CMD_PARAM},
    {"cmd_para", PGMTCL_AUTO_ARGUMENT_CMD_PARAM},
};

void add_rows(PGMTCL_NAME_TABLE& table, std::span<const ABBREVIATION> rows)
{
    for (const ABBREVIATION& row : rows) {
        table.insert(row.name, row.id);
    }
}

// Joins the help abbreviations with the command's own. `rows` may be empty, and the table then
// knows the help forms alone.
std::unique_ptr<PGMTCL_NAME_TABLE> abbreviation_table(std::span<const ABBREVIATION> rows)
{
    auto table = std::make_unique<PGMTCL_NAME_TABLE>();
    add_rows(*table, HELP_ABBREVIATIONS);
    add_rows(*table, rows);
    return table;
}

const PGMTCL_NAME_TABLE& full_name_table()
{
    // The tables live as long as the process: a thread's command may still read them as it ends.
    static const PGMTCL_NAME_TABLE* const table = [] {
        auto names = std::make_unique<PGMTCL_NAME_TABLE>();
        // Starts at the first real option, so the empty name in slot 0 never becomes something to
        // look up.
        for (uint32_t id = PGMTCL_AUTO_ARGUMENT_H; id < PGMTCL_AUTO_ARGUMENT_END; ++id) {
            names->insert(pgmtcl_option_names[id], id);
        }
        return names.release();
    }();
    return *table;
}

// Relies on h, help and long_help having adjacent ids in this order; another id placed between
// them would be accepted by every command.
bool is_help_id(uint32_t id) { return id >= PGMTCL_AUTO_ARGUMENT_H && id <= PGMTCL_AUTO_ARGUMENT_LONG_HELP; }

bool command_owns(const XTCL_OPTION_RECORD* options, uint32_t id)
{
    if (is_help_id(id)) {
        return true;
    }
    for (const XTCL_OPTION_RECORD* record = options; record->id != 0; ++record) {
        if (record->id == id) {
            return true;
        }
    }
    return false;
}

// Gives two different failures: END for a null or empty name, NONE for a name the command does not
// know. For pgmtcl_send_command, "cmd_p" misses the full names and is found as an abbreviation of
// cmd_param, while "cmd" is in neither table and gives NONE.
uint32_t resolve(const char* name, const XTCL_OPTION_RECORD* options, const PGMTCL_NAME_TABLE& abbreviations)
{
    if (!name || !*name) {
        return PGMTCL_AUTO_ARGUMENT_END;
    }
    const uint32_t* full = full_name_table().find(name);
    // The full-name table covers the options of all three commands, so a hit must also belong to
    // this one. "cable" given to pgmtcl_send_command is found here but not owned, and ends as
    // NONE.
    if (full && command_owns(options, *full)) {
        return *full;
    }
    const uint32_t* abbreviated = abbreviations.find(name);
    return abbreviated ? *abbreviated : PGMTCL_AUTO_ARGUMENT_NONE;
}

int process_arguments(PGMTCL_AUTO_COMMAND command, XTCL_ARGS* args, bool& help, int argc, const char* argv[])
{
    if (!args) {
        MSG_INTERNAL_ERROR::report("args != 0", TCL_ARGS_MODULE, TCL_ARGS_SOURCE, __LINE__);
    }
    return args->process_tcl_command_arguments(pgmtcl_get_command(command), help, argc, argv);
}

}  // namespace

// Indexed by option id, with slot 0 for NONE. The size is fixed by the enum: a surplus name does
// not compile, but a missing one leaves a null pointer at the end.
const char* const pgmtcl_option_names[PGMTCL_AUTO_ARGUMENT_END] = {
    "", "h", "help", "long_help", "cable", "cmd_code", "cmd_param", "device_index",
};

const XTCL_OPTION_RECORD pgmtcl_start_pct_options[] = {
    option(PGMTCL_AUTO_ARGUMENT_CABLE, XTCL_ARG_STRING, false),
    option(PGMTCL_AUTO_ARGUMENT_DEVICE_INDEX, XTCL_ARG_UINT, true),
    END_OF_OPTIONS,
};

const XTCL_OPTION_RECORD pgmtcl_end_pct_options[] = {END_OF_OPTIONS};

const XTCL_OPTION_RECORD pgmtcl_send_command_options[] = {
    option(PGMTCL_AUTO_ARGUMENT_CMD_CODE, XTCL_ARG_STRING, false),
    option(PGMTCL_AUTO_ARGUMENT_CMD_PARAM, XTCL_ARG_STRING, true),
    END_OF_OPTIONS,
};

// pgmtcl_get_command indexes this with the command number, so the entries must stand in the order
// of PGMTCL_AUTO_COMMAND.
const XTCL_CMD_DEFINITION pgmtcl_command_definitions[PGMTCL_COMMAND_COUNT] = {
    {CATEGORY, "pgmtcl_start_pct", &pgmtcl_enum_to_name, &pgmtcl_start_pct_name_to_enum, nullptr, nullptr,
     pgmtcl_start_pct_options, nullptr, nullptr, nullptr},
    {CATEGORY, "pgmtcl_end_pct", &pgmtcl_enum_to_name, &pgmtcl_end_pct_name_to_enum, nullptr, nullptr,
     pgmtcl_end_pct_options, nullptr, nullptr, nullptr},
    {CATEGORY, "pgmtcl_send_command", &pgmtcl_enum_to_name, &pgmtcl_send_command_name_to_enum, nullptr, nullptr,
     pgmtcl_send_command_options, nullptr, nullptr, nullptr},
};

// The extra row of null pointers marks the end for code that walks the table without a count.
const XTCL_CALLBACK pgmtcl_callbacks[PGMTCL_COMMAND_COUNT + 1] = {
    {&pgmtcl_start_pct_handler, "pgmtcl_start_pct", nullptr},
    {&pgmtcl_end_pct_handler, "pgmtcl_end_pct", nullptr},
    {&pgmtcl_send_command_handler, "pgmtcl_send_command", nullptr},
    {nullptr, nullptr, nullptr},
};

const char* pgmtcl_enum_to_name(uint32_t id)
{
    // Both values that resolve returns for a failed lookup are illegal here, so a caller has to
    // check the result of a name lookup before asking for its name.
    if (id == PGMTCL_AUTO_ARGUMENT_NONE || id >= PGMTCL_AUTO_ARGUMENT_END) {
        MSG_INTERNAL_ERROR::report("The calling function has passed an illegal PGMTCL_AUTO_ARGUMENT_ENUM", TCL_ARGS_MODULE,
                                   TCL_ARGS_SOURCE, __LINE__);
    }
    full_name_table();
    return pgmtcl_option_names[id];
}

uint32_t pgmtcl_start_pct_name_to_enum(const char* name)
{
    static const PGMTCL_NAME_TABLE* const table = abbreviation_table(START_PCT_ABBREVIATIONS).release();
    return resolve(name, pgmtcl_start_pct_options, *table);
}

uint32_t pgmtcl_end_pct_name_to_enum(const char* name)
{
    // The command has no options of its own, so only the help options and their abbreviations
    // resolve.
    static const PGMTCL_NAME_TABLE* const table = abbreviation_table({}).release();
    return resolve(name, pgmtcl_end_pct_options, *table);
}

uint32_t pgmtcl_send_command_name_to_enum(const char* name)
{
    static const PGMTCL_NAME_TABLE* const table = abbreviation_table(SEND_COMMAND_ABBREVIATIONS).release();
    return resolve(name, pgmtcl_send_command_options, *table);
}

namespace {

// What each option means and how its value is written, for the commands' help.
struct OPTION_HELP {
    uint32_t id;
    const char* text;
};

// Matched by id, so the order is free and one text serves each command that has the option.
const OPTION_HELP OPTION_HELPS[] = {
    {PGMTCL_AUTO_ARGUMENT_CABLE, "the cable's name, or a start of it that only one cable's name has"},
    {PGMTCL_AUTO_ARGUMENT_DEVICE_INDEX,
     "the device's position on the cable's JTAG chain, 1 for the first; decimal or 0x hexadecimal; default 1"},
    {PGMTCL_AUTO_ARGUMENT_CMD_CODE, "the mailbox command code: one number, decimal or 0x hexadecimal"},
    {PGMTCL_AUTO_ARGUMENT_CMD_PARAM,
     "the command's parameter words: numbers (decimal or 0x hexadecimal) separated by blanks, commas or "
     "semicolons; at most 2047"},
};

}  // namespace

// `command` must be below PGMTCL_COMMAND_COUNT, as it indexes three arrays unchecked. The object
// is never deleted, so the returned pointer stays valid until the process ends.
const XTCL_CMD* pgmtcl_get_command(PGMTCL_AUTO_COMMAND command)
{
    // One flag for each command, so building one does not hold up another. Threads that arrive
    // during the build wait in call_once, which makes the read after it see the finished object
    // with its help texts.
    static std::once_flag once[PGMTCL_COMMAND_COUNT];
    static XTCL_CMD* commands[PGMTCL_COMMAND_COUNT] = {};
    std::call_once(once[command], [command] {
        commands[command] = new XTCL_CMD(pgmtcl_command_definitions[command]);
        for (const OPTION_HELP& help : OPTION_HELPS) {
            // The help table covers all commands, so options this command lacks are skipped:
            // pgmtcl_start_pct takes the cable and device_index texts, pgmtcl_end_pct none.
            if (commands[command]->find_option(help.id)) {
                commands[command]->set_option_help(help.id, help.text);
            }
        }
    });
    return commands[command];
}

// This and the two functions below differ only in the command they name; the result of the
// XTCL_ARGS parser is returned unchanged.
int pgmtcl_process_start_pct_arguments(XTCL_ARGS* args, bool& help, int argc, const char* argv[])
{
    return process_arguments(PGMTCL_START_PCT, args, help, argc, argv);
}

int pgmtcl_process_end_pct_arguments(XTCL_ARGS* args, bool& help, int argc, const char* argv[])
{
    return process_arguments(PGMTCL_END_PCT, args, help, argc, argv);
}

int pgmtcl_process_send_command_arguments(XTCL_ARGS* args, bool& help, int argc, const char* argv[])
{
    return process_arguments(PGMTCL_SEND_COMMAND, args, help, argc, argv);
}
