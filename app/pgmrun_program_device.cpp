// pgmrun program-device INDEX FILE [--cable NAME]: programs the device at INDEX (0 is the first
// from the cable's TDI) of the cable's scanned chain from FILE, with no chain description.
#include "pgmrun_commands.h"

#include "pgm/pgme/pgme_engine.h"
#include "platform/corelib/corelib_messages.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace
{
constexpr const char* SYNOPSIS = "program-device INDEX FILE [--cable NAME]";

// The index names a device of the cable's chain (the JTAG server's hidden TAPs aside); else says
// how many devices the chain has.
bool index_on_chain(const HWL_HARDWARE& cable, unsigned index)
{
    std::vector<HWL_DEVICE> taps;
    if (pgmrun_read_taps(cable.chain, taps) != HWL_OK)
        return true;  // the engine's scan reports what is wrong with the chain
    const auto devices = static_cast<unsigned>(std::count_if(taps.begin(), taps.end(), [](const HWL_DEVICE& tap) {
        return !(tap.features & HWL_DEVICE_FEATURE_DUMMY);
    }));
    if (index < devices)
        return true;
    const std::string cable_shown = msg_escape_controls(cable.name);
    if (devices == 0)
        std::fprintf(stderr, "pgmrun: the chain of %s has no device\n", cable_shown.c_str());
    else
        std::fprintf(stderr, "pgmrun: the chain of %s has %u device%s (INDEX 0 to %u), so there is no device %u\n",
                     cable_shown.c_str(), devices, devices == 1 ? "" : "s", devices - 1, index);
    return false;
}

bool parse_index(const std::string& text, unsigned* index)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *index = static_cast<unsigned>(std::stoul(text));
    return true;
}

int run_program_device(const std::vector<std::string>& args)
{
    std::string cable_name;
    std::vector<std::string> words;
    const std::string fault = pgmrun_parse(args, {{"--cable", "NAME", &cable_name}}, words);
    if (!fault.empty())
        return pgmrun_usage_error(SYNOPSIS, fault);
    if (const std::string wrong = pgmrun_word_count_fault(words, 2, "program-device needs an INDEX and a FILE"); !wrong.empty())
        return pgmrun_usage_error(SYNOPSIS, wrong);
    unsigned index = 0;
    if (!parse_index(words[0], &index))
        return pgmrun_usage_error(SYNOPSIS, "\"" + words[0] + "\" is no device INDEX (0, 1, ...)");

    HWL_HARDWARE cable{};
    if (!pgmrun_select_cable(cable_name, cable))
        return PGMRUN_EXIT_FAILED;
    if (!index_on_chain(cable, index))
        return PGMRUN_EXIT_FAILED;
    unsigned percent = 0;
    const bool ok = pgme_program_device_in_chain(cable.id, index, words[1].c_str(), &percent, -1, nullptr);
    const std::string cable_shown = msg_escape_controls(cable.name);
    const std::string file_shown = msg_escape_controls(words[1]);
    if (ok)
        std::printf("Programmed device %u of %s: %s (%u%%)\n", index, cable_shown.c_str(), file_shown.c_str(), percent);
    else
    {
        std::fprintf(stderr, "pgmrun: could not program device %u of %s: %s (%u%%)\n", index, cable_shown.c_str(),
                     file_shown.c_str(), percent);
        pgmrun_tell_holder(cable);
    }
    return ok ? 0 : PGMRUN_EXIT_FAILED;
}

const PGMRUN_COMMAND s_command("program-device", SYNOPSIS, "program one device of the scanned chain from a file",
                               &run_program_device);
} // namespace
