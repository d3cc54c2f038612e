// pgmrun's command registry: each sub-command is a source file of its own that registers a
// PGMRUN_COMMAND; pgmrun_run picks the command a command line names.
#include "pgmrun_commands.h"

#include "pgmrun_stop.h"
#include "platform/corelib/corelib_exit.h"
#include "platform/corelib/corelib_messages.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

namespace {

std::vector<const PGMRUN_COMMAND*>& registry()
{
    static std::vector<const PGMRUN_COMMAND*> commands;
    return commands;
}

// Synopses up to this width share one column; a longer one puts its description on the next line.
constexpr std::size_t SYNOPSIS_COLUMN = 28;

// The order the help lists the commands in, as a user meets them: what is there, what a description
// does, running it, then the other roads. A command not named here follows them.
constexpr const char* HELP_ORDER[] = {"cables", "", "cdf", "engage", "export", "--report", "program-device",
                                      "locate", "power-cycle"};

std::size_t help_rank(const PGMRUN_COMMAND& command)
{
    const auto named = std::find_if(std::begin(HELP_ORDER), std::end(HELP_ORDER),
                                    [&](const char* name) { return std::string(name) == command.name; });
    return static_cast<std::size_t>(named - std::begin(HELP_ORDER));
}

void print_usage(std::FILE* out)
{
    std::vector<const PGMRUN_COMMAND*> commands = registry();
    std::stable_sort(commands.begin(), commands.end(), [](const PGMRUN_COMMAND* a, const PGMRUN_COMMAND* b) {
        return help_rank(*a) < help_rank(*b);
    });
    std::size_t width = 0;
    for (const PGMRUN_COMMAND* command : commands)
        if (command->synopsis.size() <= SYNOPSIS_COLUMN)
            width = std::max(width, command->synopsis.size());
    std::fputs("usage:\n", out);
    for (const PGMRUN_COMMAND* command : commands) {
        if (command->synopsis.size() <= width)
            std::fprintf(out, "  pgmrun %-*s  %s\n", static_cast<int>(width), command->synopsis.c_str(),
                         command->description.c_str());
        else
            std::fprintf(out, "  pgmrun %s\n         %-*s  %s\n", command->synopsis.c_str(), static_cast<int>(width),
                         "", command->description.c_str());
    }
    std::fputs("Every command also takes --sim-state DIR (the simulated devices keep their state in DIR from one\n"
               "run to the next; also PGM_SIM_STATE=DIR) and --real-time (simulated devices take their real time).\n",
               out);
    std::fputs("Each command answers -h or --help. Exit status: 0 success, 1 failure, 2 bad command line.\n", out);
}

// The number of single-letter insertions, deletions and substitutions that turn one word into the other.
std::size_t edit_distance(const std::string& from, const std::string& to)
{
    std::vector<std::size_t> row(to.size() + 1);
    for (std::size_t j = 0; j < row.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= from.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= to.size(); ++j) {
            const std::size_t substituted = diagonal + (from[i - 1] == to[j - 1] ? 0 : 1);
            diagonal = row[j];
            row[j] = std::min({substituted, row[j] + 1, row[j - 1] + 1});
        }
    }
    return row[to.size()];
}

// A word this many edits or fewer from a command's name is taken for a slip of the keyboard.
constexpr std::size_t MOST_EDITS_OF_A_TYPO = 2;

// The command name nearest the word, when it is near enough to be what the user meant; "" otherwise.
std::string nearest_command(const std::string& word)
{
    std::string nearest;
    std::size_t best = MOST_EDITS_OF_A_TYPO + 1;
    for (const PGMRUN_COMMAND* command : registry()) {
        const std::string name = command->name;
        const std::size_t distance = name.empty() ? best : edit_distance(word, name);
        if (distance < best) {
            best = distance;
            nearest = name;
        }
    }
    return nearest;
}

} // namespace

PGMRUN_ERRORS::PGMRUN_ERRORS()
{
    m_previous = msg_set_sink([this](const MSG_RECORD& record) {
        if (record.type == MSG_ERROR && m_count++ == 0)
            m_first = record.id;
        if (m_previous)
            m_previous(record);
        else
            msg_print_for_user(record);
    });
}

PGMRUN_ERRORS::~PGMRUN_ERRORS() { msg_set_sink(m_previous); }

PGMRUN_COMMAND::PGMRUN_COMMAND(const char* name_, const char* synopsis_, const char* description_, RUN run_,
                               const char* options_)
    : name(name_), synopsis(synopsis_), description(description_), run(run_), options(options_)
{
    registry().push_back(this);
}

const std::vector<const PGMRUN_COMMAND*>& pgmrun_commands() { return registry(); }

int pgmrun_unknown_command(const std::string& word)
{
    const std::string nearest = nearest_command(word);
    const std::string guess = nearest.empty() ? "" : "; did you mean \"" + nearest + "\"?";
    std::fprintf(stderr, "pgmrun: unknown command \"%s\"%s\n", msg_escape_controls(word).c_str(), guess.c_str());
    print_usage(stderr);
    return PGMRUN_EXIT_USAGE;
}

namespace {

// A command's own help: its usage, what it does and what each of its options means.
void print_command_help(const PGMRUN_COMMAND& command)
{
    std::printf("usage: pgmrun %s\n  %s\n", command.synopsis.c_str(), command.description.c_str());
    if (command.options[0] != '\0')
        std::fputs(command.options, stdout);
    std::fputs("Every command also takes --sim-state DIR and --real-time (pgmrun --help says what they do).\n",
               stdout);
}

bool asks_for_help(const std::vector<std::string>& args)
{
    for (const std::string& arg : args)
        if (arg == "-h" || arg == "--help")
            return true;
    return false;
}

} // namespace

namespace {

// A run whose devices' state could not be kept has failed, whatever its command made of it.
int kept(int status)
{
    return status == 0 && !gen_save_now() ? PGMRUN_EXIT_FAILED : status;
}

} // namespace

int pgmrun_run(const std::vector<std::string>& arguments)
{
    // From before the first work: a stop signal at any moment ends the command through its clean-up.
    const PGMRUN_STOP_ON_SIGNALS stop;
    std::vector<std::string> args = arguments;
    if (const int bad = pgmrun_set_up_simulation(args))
        return bad;
    // A command line with no command at all asks for nothing: it gets the usage.
    if (args.empty()) {
        print_usage(stderr);
        return PGMRUN_EXIT_USAGE;
    }
    const PGMRUN_COMMAND* fallback = nullptr;
    for (const PGMRUN_COMMAND* command : registry()) {
        if (command->name[0] == '\0') {
            fallback = command;
        } else if (!args.empty() && args[0] == command->name) {
            const std::vector<std::string> rest(args.begin() + 1, args.end());
            if (!asks_for_help(rest))
                return kept(command->run(rest));
            print_command_help(*command);
            return 0;
        }
    }
    // A help word alone asks for every command; beside the default command's options, for its own.
    if (!fallback || (asks_for_help(args) && args.size() == 1)) {
        print_usage(stdout);
        return 0;
    }
    if (asks_for_help(args)) {
        print_command_help(*fallback);
        return 0;
    }
    return kept(fallback->run(args));
}
