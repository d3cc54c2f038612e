// pgmrun's default command: creates a programmer and, when a cable is named, selects it and shows
// what the engine reports about it.
#include "pgmrun_commands.h"

#include "pgm/pgme/pgme_engine.h"
#include "platform/jtaglink/jtaglink_client.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The cable's identifier, found by its name; false when no cable has that name.
bool find_cable_id(const std::string& name, unsigned long* id)
{
    HWL_HARDWARE record{};
    if (hwl_find_hardware(name.c_str(), &record, 0) != 0)
        return false;
    *id = record.id;
    return true;
}

int select_cable(PGME_PROGRAMMER& programmer, const std::string& name)
{
    unsigned long id = 0;
    if (!find_cable_id(name, &id) || !programmer.set_hardware(id)) {
        std::printf("No cable named \"%s\"; no cable selected.\n", name.c_str());
        return 1;
    }
    HWL_CHAIN* chain = programmer.get_chain_id();
    const std::string clock = PGME_PROGRAMMER::convert_jtagclk_to_string(PGME_PROGRAMMER::get_jtagclk(chain), false);
    std::printf("Selected cable %s (product 0x%lx).\n", programmer.get_hwl_hardware_name(), programmer.get_hwl_pid());
    std::printf("JTAG clock: %s%s.\n", clock.empty() ? "unknown" : clock.c_str(),
                PGME_PROGRAMMER::is_jtagclk_auto_adjust_enabled(chain) ? " (auto-adjusted)" : "");
    return 0;
}

int run_default(const std::vector<std::string>& args)
{
    std::string cable;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--cable" && i + 1 < args.size()) {
            cable = args[++i];
        } else {
            std::fprintf(stderr, "pgmrun: unexpected argument \"%s\" (try pgmrun --help)\n", args[i].c_str());
            return 2;
        }
    }
    PGME_PROGRAMMER programmer;
    std::printf("Created a programmer.\n");
    if (cable.empty()) {
        std::printf("No cable named (--cable NAME); no cable selected.\n");
        return 0;
    }
    return select_cable(programmer, cable);
}

const PGMRUN_COMMAND command("", "[--cable NAME]", "create a programmer and select the named cable", &run_default);

} // namespace
