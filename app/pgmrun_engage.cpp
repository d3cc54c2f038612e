// pgmrun engage CHAIN-DESCRIPTION [--mode ps|jtag] [--cable NAME]: runs every operation the chain
// description asks for through the engine, with a progress bar on a terminal (a line per tenth
// otherwise) and the engine's numbered messages. Exit status 0 when the run succeeded, 1 when it
// failed, 2 for a bad command line.
#include "pgmrun_commands.h"

#include "pgm/pgme/pgme_engine.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/jtaglink/jtaglink_client.h"
#include "platform/proglib/proglib_chain_element.h"

#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
constexpr int EXIT_BAD_USAGE = 2;
constexpr unsigned BAR_WIDTH = 40;

struct MODE_NAME
{
    const char* name;
    PGM_PROGRAMMING_MODE mode;
};
const MODE_NAME MODES[] = {{"jtag", PGM_MODE_JTAG}, {"ps", PGM_MODE_PASSIVE_SERIAL}};

// What the screen shows of the run: the bar (on a terminal) and the messages, kept apart so that a
// message never lands in the middle of the bar.
struct SCREEN
{
    bool terminal = false;
    bool bar_shown = false;
    bool error_shown = false;
    unsigned percent = 0;

    void draw_bar()
    {
        const unsigned filled = percent * BAR_WIDTH / 100;
        std::printf("\r[%s%s] %3u%%", std::string(filled, '#').c_str(), std::string(BAR_WIDTH - filled, ' ').c_str(),
                    percent);
        std::fflush(stdout);
        bar_shown = true;
    }
    void clear_bar()
    {
        if (bar_shown)
            std::printf("\r\033[K");
        bar_shown = false;
    }
    void progress(unsigned value)
    {
        const unsigned before = percent;
        percent = value > 100 ? 100 : value;
        if (terminal)
        {
            draw_bar();
            if (percent == 100)
            {
                std::printf("\n");
                bar_shown = false;
            }
        }
        else if (percent / 10 != before / 10 || (percent == 100 && before != 100))
        {
            std::printf("Progress: %u%%\n", percent);
        }
    }
    void message(const MSG_RECORD& record)
    {
        clear_bar();
        std::printf("%s\n", msg_format_for_user(record).c_str());
        error_shown = error_shown || record.type == MSG_ERROR;
        if (terminal && percent > 0 && percent < 100)
            draw_bar();
        std::fflush(stdout);
    }
};

SCREEN g_screen;

bool parse_mode(const std::string& text, PGM_PROGRAMMING_MODE* mode)
{
    for (const MODE_NAME& row : MODES)
        if (text == row.name)
        {
            *mode = row.mode;
            return true;
        }
    return false;
}


int usage_error(const char* text, const std::string& detail)
{
    std::fprintf(stderr, "pgmrun engage: %s%s\nusage: pgmrun engage CHAIN-DESCRIPTION [--mode ps|jtag] [--cable NAME]\n",
                 text, detail.c_str());
    return EXIT_BAD_USAGE;
}

int run_engage(const std::vector<std::string>& args)
{
    std::string description;
    std::string cable;
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        if (args[i] == "--mode" && i + 1 < args.size())
        {
            if (!parse_mode(args[++i], &mode))
                return usage_error("unknown mode ", args[i]);
        }
        else if (args[i] == "--cable" && i + 1 < args.size())
            cable = args[++i];
        else if (description.empty() && args[i].rfind("--", 0) != 0)
            description = args[i];
        else
            return usage_error("unexpected argument ", args[i]);
    }
    if (description.empty())
        return usage_error("no chain description", "");

    g_screen.terminal = isatty(STDOUT_FILENO) != 0;
    const MSG_SINK previous = msg_set_sink([](const MSG_RECORD& record) { g_screen.message(record); });

    PGME_PROGRAMMER programmer;
    std::vector<PGM_CHAIN_ELEMENT*> raw;
    PGM_PROGRAMMING_MODE described = mode;
    unsigned long value = 0;
    const bool read = programmer.read_cdf(FIO_PATH(description), described, raw, value, nullptr, true);
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> owned(raw.begin(), raw.end());

    bool ok = false;
    if (read)
    {
        const unsigned long id = pgmrun_cable_id(cable);
        if (id != 0)
            programmer.set_hardware(id);
        else
            std::printf("No cable %s%s%s; the run has no programming hardware.\n", cable.empty() ? "attached" : "named \"",
                        cable.c_str(), cable.empty() ? "" : "\"");
        programmer.set_progress_func([](unsigned percent) { g_screen.progress(percent); });
        ok = programmer.engage(mode, &raw, false, nullptr);
        // A chain the engine refuses for the mode fails without a numbered message.
        if (!ok && !g_screen.error_shown)
            std::printf("The chain description does not suit the %s mode (details on the debug channel with "
                        "PGM_DEBUG_LEVEL=2).\n", mode == PGM_MODE_PASSIVE_SERIAL ? "passive-serial" : "JTAG");
    }
    g_screen.clear_bar();
    msg_set_sink(previous);
    return ok ? 0 : 1;
}

const PGMRUN_COMMAND s_command("engage", "engage CHAIN-DESCRIPTION [--mode ps|jtag] [--cable NAME]",
                               "run the operations of a chain description", &run_engage);
} // namespace

unsigned long pgmrun_cable_id(const std::string& name)
{
    HWL_HARDWARE record{};
    if (!name.empty())
        return hwl_find_hardware(name.c_str(), &record, 0) == 0 ? record.id : 0;
    unsigned long count = 0;
    if (hwl_list_hardware(&count, nullptr) != HWL_ERR_NEED_BUFFER || count == 0)
        return 0;
    std::vector<unsigned long> ids(count);
    return hwl_list_hardware(&count, ids.data()) == 0 && count > 0 ? ids[0] : 0;
}
