// pgmrun locate ADDRESS PORT [--tries N]: asks the network cables at ADDRESS (a cable's IPv4
// address, or a subnet's broadcast address) on UDP port PORT who they are, and lists the answers.
// There is no default address: the request goes only where the user sends it. Exit status 0 when
// a cable answered, 1 when none did.
#include "pgmrun_commands.h"

#include "pgm/pgme/pgme_ncz_locate.h"
#include "platform/corelib/corelib_messages.h"

#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{
constexpr const char* DEFAULT_TRIES = "3";
constexpr const char* LOCATE_SYNOPSIS = "locate ADDRESS PORT [--tries N]";

// A decimal number in [low, high].
bool parse_number(const std::string& text, int low, int high, int* value)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = std::stoi(text);
    return *value >= low && *value <= high;
}

int run_locate(const std::vector<std::string>& args)
{
    std::string tries_text = DEFAULT_TRIES;
    std::vector<std::string> words;
    const std::string fault = pgmrun_parse(args, {{"--tries", "N", &tries_text}}, words);
    if (!fault.empty())
        return pgmrun_usage_error(LOCATE_SYNOPSIS, fault);
    if (const std::string wrong = pgmrun_word_count_fault(words, 2, "locate needs an ADDRESS and a PORT"); !wrong.empty())
        return pgmrun_usage_error(LOCATE_SYNOPSIS, wrong);
    in_addr address{};
    if (inet_pton(AF_INET, words[0].c_str(), &address) != 1)
        return pgmrun_usage_error(LOCATE_SYNOPSIS, "\"" + words[0] + "\" is no IPv4 ADDRESS");
    int port = 0, tries = 0;
    if (!parse_number(words[1], 1, 65535, &port))
        return pgmrun_usage_error(LOCATE_SYNOPSIS, "\"" + words[1] + "\" is no PORT (1 to 65535)");
    if (!parse_number(tries_text, 1, 60, &tries))
        return pgmrun_usage_error(LOCATE_SYNOPSIS, "--tries takes 1 to 60 seconds, not \"" + tries_text + "\"");

    PGME_NCZ_NODE* list = nullptr;
    const int count = pgme_ncz_locate(&list, words[0].c_str(), port, tries);
    if (count == 0)
        std::fprintf(stderr, "pgmrun: no network cable answered at %s port %d\n", words[0].c_str(), port);
    // The texts come from the network: their control bytes are shown escaped, as in messages.
    for (const PGME_NCZ_NODE* node = list; node; node = node->next)
        std::printf("%s  host \"%s\"  %s port %d\n", msg_escape_controls(node->product).c_str(),
                    msg_escape_controls(node->hostname).c_str(), msg_escape_controls(node->ipaddress).c_str(),
                    node->port);
    pgme_ncz_free(list);
    return count > 0 ? 0 : PGMRUN_EXIT_FAILED;
}

const PGMRUN_COMMAND s_locate("locate", LOCATE_SYNOPSIS, "ask the network cables at an address who they are",
                              &run_locate,
                              "  --tries N       N quiet seconds (1 to 60, default 3) end the wait for answers; an\n"
                              "                  answer in the last one still counts\n");
} // namespace
