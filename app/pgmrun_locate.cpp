// pgmrun locate ADDRESS PORT [--tries N]: asks the network cables at ADDRESS (a cable's IPv4
// address, or a subnet's broadcast address) on UDP port PORT who they are, and lists the answers.
// There is no default address: the request goes only where the user sends it. Exit status 0 when
// a cable answered, 1 when none did, 2 for a bad command line.
#include "pgmrun_commands.h"

#include "pgm/pgme/pgme_ncz_locate.h"

#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{
constexpr int EXIT_BAD_USAGE = 2;
constexpr int DEFAULT_TRIES = 3;
constexpr const char* SYNOPSIS = "locate ADDRESS PORT [--tries N]";

int usage_error(const char* text, const std::string& detail)
{
    std::fprintf(stderr, "pgmrun locate: %s%s\nusage: pgmrun %s\n", text, detail.c_str(), SYNOPSIS);
    return EXIT_BAD_USAGE;
}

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
    std::vector<std::string> words;
    int tries = DEFAULT_TRIES;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        if (args[i] == "--tries" && i + 1 < args.size())
        {
            if (!parse_number(args[++i], 1, 60, &tries))
                return usage_error("--tries takes 1 to 60 seconds, not ", args[i]);
        }
        else if (args[i].rfind("--", 0) == 0 || words.size() == 2)
            return usage_error("unexpected argument ", args[i]);
        else
            words.push_back(args[i]);
    }
    if (words.size() != 2)
        return usage_error("give the address and the port to ask", "");
    in_addr address{};
    if (inet_pton(AF_INET, words[0].c_str(), &address) != 1)
        return usage_error("not an IPv4 address: ", words[0]);
    int port = 0;
    if (!parse_number(words[1], 1, 65535, &port))
        return usage_error("not a port: ", words[1]);

    PGME_NCZ_NODE* list = nullptr;
    const int count = pgme_ncz_locate(&list, words[0].c_str(), port, tries);
    if (count == 0)
        std::printf("No network cable answered at %s port %d\n", words[0].c_str(), port);
    for (const PGME_NCZ_NODE* node = list; node; node = node->next)
        std::printf("%s  host \"%s\"  %s port %d\n", node->product, node->hostname, node->ipaddress, node->port);
    pgme_ncz_free(list);
    return count > 0 ? 0 : 1;
}

const PGMRUN_COMMAND s_command("locate", SYNOPSIS, "ask the network cables at an address who they are", &run_locate);
} // namespace
