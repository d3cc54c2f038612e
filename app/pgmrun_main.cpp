// pgmrun's default command (pgmrun --cable NAME): creates a programmer, selects the named cable and
// shows what the engine reports about it.
#include "pgmrun_commands.h"

#include "pgm/pgme/pgme_engine.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/jtaglink/jtaglink_client.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Registers a command under the empty name, whose handler parses the options, resolves the cable
// name to a record and only then builds the engine's programmer. The record's id carries the
// choice from that lookup into the engine. Faults of the command line and failures to select the
// cable return different exit statuses.
constexpr const char* MAIN_SYNOPSIS = "--cable NAME";

int select_cable(PGME_PROGRAMMER& programmer, const HWL_HARDWARE& record)
{
    if (!programmer.set_hardware(record.id))
        return PGMRUN_EXIT_FAILED; // the engine has posted why
    HWL_CHAIN* chain = programmer.get_chain_id();
    const std::string clock = PGME_PROGRAMMER::convert_jtagclk_to_string(PGME_PROGRAMMER::get_jtagclk(chain), false);
    std::printf("Selected cable %s (product 0x%lx).\n", msg_escape_controls(programmer.get_hwl_hardware_name()).c_str(),
                programmer.get_hwl_pid());
    // An empty clock text means the conversion had no wording for the clock, so "unknown" is
    // printed instead.
    std::printf("JTAG clock: %s%s.\n", clock.empty() ? "unknown" : clock.c_str(),
                PGME_PROGRAMMER::is_jtagclk_auto_adjust_enabled(chain) ? " (auto-adjusted)" : "");
    return 0;
}

int run_default(const std::vector<std::string>& args)
{
    std::string cable;
    std::vector<std::string> words;
    const std::string fault = pgmrun_parse(args, {{"--cable", "NAME", &cable}}, words);
    if (!fault.empty())
        return pgmrun_usage_error(MAIN_SYNOPSIS, fault + " (pgmrun --help lists the commands)");
    // This command takes no plain words, so one is reported as a mistyped sub-command, ahead of
    // the missing --cable.
    if (!words.empty())
        return pgmrun_unknown_command(words[0]);
    // Needed because pgmrun_select_cable takes an empty name as a request for the first cable.
    if (cable.empty())
        return pgmrun_usage_error(MAIN_SYNOPSIS, "--cable needs a NAME (pgmrun --help lists the commands)");
    // An unknown cable stops the command before anything is made.
    HWL_HARDWARE record{};
    if (!pgmrun_select_cable(cable, record))
        return PGMRUN_EXIT_FAILED;
    PGME_PROGRAMMER programmer;
    std::printf("Created a programmer.\n");
    return select_cable(programmer, record);
}

const PGMRUN_COMMAND command("", MAIN_SYNOPSIS, "create a programmer and select the named cable", &run_default,
                             "  --cable NAME    the cable to select: a unique start of its name will do\n");

} // namespace
