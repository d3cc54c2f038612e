// Command and option tables of the package's three Tcl commands, in the layouts the Tcl binding
// reads, and the functions that resolve option names for the binding.
#pragma once

#include "platform/corelib/tclbind/corelib_tclbind.h"

#include <cstdint>

enum PGMTCL_AUTO_ARGUMENT_ENUM : uint32_t {
    PGMTCL_AUTO_ARGUMENT_NONE = 0,
    PGMTCL_AUTO_ARGUMENT_H = 1,
    PGMTCL_AUTO_ARGUMENT_HELP = 2,
    PGMTCL_AUTO_ARGUMENT_LONG_HELP = 3,
    PGMTCL_AUTO_ARGUMENT_CABLE = 4,
    PGMTCL_AUTO_ARGUMENT_CMD_CODE = 5,
    PGMTCL_AUTO_ARGUMENT_CMD_PARAM = 6,
    PGMTCL_AUTO_ARGUMENT_DEVICE_INDEX = 7,
    // What an empty or missing name resolves to: one past the last identifier.
    PGMTCL_AUTO_ARGUMENT_END = 8,
};

enum PGMTCL_AUTO_COMMAND : uint32_t {
    PGMTCL_START_PCT = 0,
    PGMTCL_END_PCT = 1,
    PGMTCL_SEND_COMMAND = 2,
    PGMTCL_COMMAND_COUNT = 3,
};

extern const char* const pgmtcl_option_names[PGMTCL_AUTO_ARGUMENT_END];
extern const XTCL_OPTION_RECORD pgmtcl_start_pct_options[];
extern const XTCL_OPTION_RECORD pgmtcl_end_pct_options[];
extern const XTCL_OPTION_RECORD pgmtcl_send_command_options[];
extern const XTCL_CMD_DEFINITION pgmtcl_command_definitions[PGMTCL_COMMAND_COUNT];
extern const XTCL_CALLBACK pgmtcl_callbacks[PGMTCL_COMMAND_COUNT + 1];

const char* pgmtcl_enum_to_name(uint32_t id);
uint32_t pgmtcl_start_pct_name_to_enum(const char* name);
uint32_t pgmtcl_end_pct_name_to_enum(const char* name);
uint32_t pgmtcl_send_command_name_to_enum(const char* name);

// Parse one call of a command through the binding; the command object is built at the first call.
int pgmtcl_process_start_pct_arguments(XTCL_ARGS* args, bool& help, int argc, const char* argv[]);
int pgmtcl_process_end_pct_arguments(XTCL_ARGS* args, bool& help, int argc, const char* argv[]);
int pgmtcl_process_send_command_arguments(XTCL_ARGS* args, bool& help, int argc, const char* argv[]);

// The command object of a command, built on first use (from any thread, once).
const XTCL_CMD* pgmtcl_get_command(PGMTCL_AUTO_COMMAND command);
