// pgmrun's command registry: each sub-command is a source file of its own that registers a
// PGMRUN_COMMAND; pgmrun_run picks the command a command line names.
#include "pgmrun_commands.h"

#include "pgmrun_stop.h"
#include "platform/corelib/corelib_exit.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <sstream>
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

// The command name nearest the word, when it is near enough to be what the user meant; "" otherwise.
std::string nearest_command(const std::string& word)
{
    std::vector<std::string> names;
    for (const PGMRUN_COMMAND* command : registry())
        if (command->name[0] != '\0')
            names.emplace_back(command->name);
    return gen_nearest_word(word, names);
}

bool is_help(const std::string& arg)
{
    return arg == "-h" || arg == "--help";
}

// The command of the name; the default command for "" (no name of a command is empty).
const PGMRUN_COMMAND* command_named(const std::string& name)
{
    const auto found = std::find_if(registry().begin(), registry().end(),
                                    [&](const PGMRUN_COMMAND* command) { return name == command->name; });
    return found == registry().end() ? nullptr : *found;
}

// The options a command's help names: the first word of each of its lines that begins with "-".
std::vector<std::string> options_of(const PGMRUN_COMMAND& command)
{
    std::vector<std::string> options;
    std::istringstream help(command.options);
    for (std::string line; std::getline(help, line);) {
        std::istringstream words(line);
        if (std::string first; words >> first && first[0] == '-')
            options.push_back(first);
    }
    return options;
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
    return std::any_of(args.begin(), args.end(), is_help);
}

// A first word that begins as an option and is none of the default command's: no command takes it
// there. Told with the option it most likely means; exit status as for other usage errors.
int unknown_first_option(const std::string& arg, const PGMRUN_COMMAND& fallback)
{
    const std::string option = arg.substr(0, arg.find('='));
    std::vector<std::string> known = options_of(fallback);
    for (const PGMRUN_COMMAND* command : registry())
        if (command->name[0] == '-')
            known.emplace_back(command->name);
    known.insert(known.end(), std::begin(PGMRUN_EVERY_COMMAND_OPTIONS), std::end(PGMRUN_EVERY_COMMAND_OPTIONS));
    known.insert(known.end(), {"--help", "-h"});
    const std::string nearest = gen_nearest_word(option, known);
    std::fprintf(stderr, "pgmrun: unknown option \"%s\"%s (pgmrun --help lists the commands)\n",
                 msg_escape_controls(option).c_str(), nearest.empty() ? "" : ("; did you mean \"" + nearest + "\"?").c_str());
    return PGMRUN_EXIT_USAGE;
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
    // A help word alone asks for every command; followed by a command's name, for that command's.
    if (is_help(args[0])) {
        if (args.size() == 1) {
            print_usage(stdout);
            return 0;
        }
        const PGMRUN_COMMAND* command = command_named(args[1]);
        // The default command is named by the option it begins with (pgmrun --cable NAME).
        if (const PGMRUN_COMMAND* fallback = command_named(""); (!command || command == fallback) && fallback) {
            const std::vector<std::string> options = options_of(*fallback);
            command = std::find(options.begin(), options.end(), args[1]) != options.end() ? fallback : nullptr;
        }
        if (!command)
            return pgmrun_unknown_command(args[1]);
        print_command_help(*command);
        return 0;
    }
    if (const PGMRUN_COMMAND* command = command_named(args[0]); command && command->name[0] != '\0') {
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        if (!asks_for_help(rest))
            return kept(command->run(rest));
        print_command_help(*command);
        return 0;
    }
    const PGMRUN_COMMAND* fallback = command_named("");
    if (!fallback) {
        print_usage(stdout);
        return 0;
    }
    // Any other first word falls to the default command (pgmrun --cable NAME), whose options alone
    // may lead.
    const std::vector<std::string> options = options_of(*fallback);
    if (args[0].size() > 1 && args[0][0] == '-' &&
        std::find(options.begin(), options.end(), args[0].substr(0, args[0].find('='))) == options.end())
        return unknown_first_option(args[0], *fallback);
    // Beside the default command's options, a help word asks for its own help.
    if (asks_for_help(args)) {
        print_command_help(*fallback);
        return 0;
    }
    return kept(fallback->run(args));
}
