// How pgmrun runs the simulated cables: the options every command takes (--sim-state DIR keeps the
// devices' state in DIR from one run to the next, --real-time lets the devices take their real
// time), the simulated clock, and `pgmrun power-cycle`, which takes the power from the boards.
#include "pgmrun_commands.h"

#include "platform/corelib/corelib_exit.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/jtaglink/jtaglink_client.h"

#include <cstdio>
#include <string>
#include <vector>

namespace
{
constexpr const char* POWER_CYCLE_SYNOPSIS = "power-cycle [--cable NAME]";
// Commands that talk to real hardware on the network keep the real clock.
constexpr const char* REAL_CLOCK_COMMANDS[] = {"locate"};

bool keeps_real_clock(const std::vector<std::string>& args)
{
    for (const char* command : REAL_CLOCK_COMMANDS)
        if (!args.empty() && args[0] == command)
            return true;
    return false;
}

// The power is off for the whole process (gen_set_sim_power_off): the state a cable's save keeps
// holds only what outlives a power cycle.
int power_cycle_cable(unsigned long id)
{
    HWL_HARDWARE cable{};
    if (hwl_find_hardware(id, &cable, 0) != HWL_OK)
        return PGMRUN_EXIT_FAILED;
    // The lock takes the cable for this process, so no other run uses it while its power is away.
    const HWL_ERROR locked = hwl_lock_chain(cable.chain, 0);
    if (locked != HWL_OK)
    {
        const std::string in_use = locked == HWL_ERR_CHAIN_IN_USE
                                       ? pgmrun_in_use(cable)
                                       : "cable " + msg_escape_controls(cable.name) + " is in use";
        std::fprintf(stderr, "pgmrun: %s; its power stays on\n", in_use.c_str());
        return PGMRUN_EXIT_FAILED;
    }
    // The powerless state is saved before the power cycle is told; why it could not be is posted.
    if (hwl_unlock_chain(cable.chain) != HWL_OK || !gen_save_now())
        return PGMRUN_EXIT_FAILED;
    std::printf("Power cycled cable %s: its devices keep their flash, fuses and non-volatile keys; "
                "configured designs, volatile keys and ISP mode are gone.\n",
                msg_escape_controls(cable.name).c_str());
    return 0;
}

int run_power_cycle(const std::vector<std::string>& args)
{
    std::string cable_name;
    std::vector<std::string> words;
    const std::string fault = pgmrun_parse(args, {{"--cable", "NAME", &cable_name}}, words);
    if (!fault.empty())
        return pgmrun_usage_error(POWER_CYCLE_SYNOPSIS, fault);
    if (const std::string wrong = pgmrun_word_count_fault(words, 0); !wrong.empty())
        return pgmrun_usage_error(POWER_CYCLE_SYNOPSIS, wrong);
    if (gen_get_sim_state_folder().empty())
    {
        std::fprintf(stderr, "pgmrun: power-cycle needs the simulated state (--sim-state DIR or PGM_SIM_STATE); "
                             "without it every run starts powered up afresh\n");
        return PGMRUN_EXIT_FAILED;
    }
    std::vector<unsigned long> ids;
    if (cable_name.empty())
        ids = pgmrun_cable_ids();
    else
    {
        HWL_HARDWARE record{};
        if (!pgmrun_select_cable(cable_name, record))
            return PGMRUN_EXIT_FAILED;
        ids.push_back(record.id);
    }
    gen_set_sim_power_off(true);
    int status = 0;
    for (unsigned long id : ids)
        if (int failed = power_cycle_cable(id))
            status = failed;
    return status;
}

const PGMRUN_COMMAND s_power_cycle("power-cycle", POWER_CYCLE_SYNOPSIS,
                                   "take the power from the simulated boards (all, or the named cable's); needs --sim-state",
                                   &run_power_cycle,
                                   "  --cable NAME    takes the power from this cable's board alone (a unique start of its\n"
                                   "                  name will do); default every board. Needs --sim-state\n");
} // namespace

int pgmrun_set_up_simulation(std::vector<std::string>& args)
{
    std::string state_folder;
    bool state_given = false;
    bool real_time = false;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& arg = args[i];
        if (arg == "--real-time")
            real_time = true;
        else if (arg == "--sim-state" || arg.rfind("--sim-state=", 0) == 0)
        {
            state_given = true;
            if (arg != "--sim-state")
                state_folder = arg.substr(std::string("--sim-state=").size());
            else if (i + 1 < args.size())
                state_folder = args[++i];
            if (state_folder.empty())
                return pgmrun_usage_error("[--sim-state DIR] [--real-time] COMMAND ...", "--sim-state needs a DIR");
        }
        else
            rest.push_back(arg);
    }
    args = std::move(rest);
    if (state_given)
        gen_set_sim_state_folder(state_folder);
    // The cables are simulated: their devices' waits take no real time unless asked to.
    gen_clock_set_virtual(!real_time && !keeps_real_clock(args));
    return 0;
}
