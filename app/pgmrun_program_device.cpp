// pgmrun program-device INDEX FILE [--cable NAME]: programs the device at INDEX (0 is the first
// from the cable's TDI) of the cable's scanned chain from FILE, with no chain description. Exit
// status 0 when the run succeeded, 1 when it failed, 2 for a bad command line.
#include "pgmrun_commands.h"

#include "pgm/pgme/pgme_engine.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
constexpr int EXIT_BAD_USAGE = 2;
constexpr const char* SYNOPSIS = "program-device INDEX FILE [--cable NAME]";

int usage_error(const char* text, const std::string& detail)
{
    std::fprintf(stderr, "pgmrun program-device: %s%s\nusage: pgmrun %s\n", text, detail.c_str(), SYNOPSIS);
    return EXIT_BAD_USAGE;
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
    std::vector<std::string> words;
    std::string cable;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        if (args[i] == "--cable" && i + 1 < args.size())
            cable = args[++i];
        else if (args[i].rfind("--", 0) == 0 || words.size() == 2)
            return usage_error("unexpected argument ", args[i]);
        else
            words.push_back(args[i]);
    }
    unsigned index = 0;
    if (words.size() != 2)
        return usage_error("give the device's index and its file", "");
    if (!parse_index(words[0], &index))
        return usage_error("not a device index: ", words[0]);
    const unsigned long id = pgmrun_cable_id(cable);
    if (id == 0)
    {
        std::printf("No cable %s%s%s.\n", cable.empty() ? "attached" : "named \"", cable.c_str(), cable.empty() ? "" : "\"");
        return 1;
    }
    unsigned percent = 0;
    const bool ok = pgme_program_device_in_chain(id, index, words[1].c_str(), &percent, -1, nullptr);
    std::printf("%s device %u: %s (%u%%)\n", ok ? "Programmed" : "Could not program", index, words[1].c_str(), percent);
    return ok ? 0 : 1;
}

const PGMRUN_COMMAND s_command("program-device", SYNOPSIS, "program one device of the scanned chain from a file",
                               &run_program_device);
} // namespace
