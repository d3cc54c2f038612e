// pgmrun --report FILE: prints the report on a programming file, key file or certificate.
#include "pgmrun_commands.h"

#include "pgm/pgmtcl/pgmtcl_file_parser.h"
#include "pgm/pgmtcl/pgmtcl_mgr.h"

#include <cstdio>
#include <memory>

namespace {

int run_report(const std::vector<std::string>& args)
{
    if (args.size() != 1) {
        std::fputs("usage: pgmrun --report FILE\n", stderr);
        return 1;
    }
    std::unique_ptr<PGMTCL_FILE_PARSER> parser(PGMTCL_MGR::get_manager().get_file_parser(FIO_PATH(args[0]), nullptr));
    if (!parser) {
        std::fprintf(stderr, "pgmrun: %s does not exist or is not a kind of file with a report\n", args[0].c_str());
        return 1;
    }
    std::string text;
    if (!parser->get_file_info(text))
        return 1; // the report has posted why
    std::fputs(text.c_str(), stdout);
    return 0;
}

PGMRUN_COMMAND report_command("--report", "--report FILE", "print the report on a programming file", &run_report);

} // namespace
