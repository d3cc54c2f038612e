// pgmrun --report FILE: prints the report on a programming file, key file or certificate.
#include "pgmrun_commands.h"

#include "pgm/pgmtcl/pgmtcl_file_parser.h"
#include "pgm/pgmtcl/pgmtcl_mgr.h"

#include <cstdio>
#include <memory>

namespace {

constexpr const char* SYNOPSIS = "--report FILE";

int run_report(const std::vector<std::string>& args)
{
    std::vector<std::string> words;
    const std::string fault = pgmrun_parse(args, {}, words);
    if (!fault.empty())
        return pgmrun_usage_error(SYNOPSIS, fault);
    if (words.size() != 1)
        return pgmrun_usage_error(SYNOPSIS,
                                  words.empty() ? "--report needs a FILE" : "unexpected argument \"" + words[1] + "\"");
    std::unique_ptr<PGMTCL_FILE_PARSER> parser(PGMTCL_MGR::get_manager().get_file_parser(FIO_PATH(words[0]), nullptr));
    if (!parser) {
        std::fprintf(stderr, "pgmrun: %s does not exist or is not a kind of file with a report\n", words[0].c_str());
        return PGMRUN_EXIT_FAILED;
    }
    std::string text;
    if (!parser->get_file_info(text))
        return PGMRUN_EXIT_FAILED; // the report has posted why
    std::fputs(text.c_str(), stdout);
    return 0;
}

PGMRUN_COMMAND report_command("--report", SYNOPSIS, "print the report on a programming file", &run_report);

} // namespace
