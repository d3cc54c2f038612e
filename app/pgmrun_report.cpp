// pgmrun --report FILE: prints the report on a programming file, key file or certificate.
#include "pgmrun_commands.h"

#include "pgm/pgmtcl/pgmtcl_file_parser.h"
#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_messages.h"

#include <cstdio>
#include <memory>

namespace {

constexpr const char* REPORT_SYNOPSIS = "--report FILE";

// Why a file got no report. A file no report may read (a folder, a device, a FIFO, a file over the
// size limit) is named so for every kind, whatever its report posted: the test opens nothing that
// could block. A report that refuses a file it read says why in its errors, except for a file that
// does not begin with its kind's tag.
std::string refusal(const std::string& path, unsigned errors)
{
    if (std::string reason; !fio_can_read_file(path, &reason))
        return reason;
    if (errors != 0)
        return "the errors above say why";
    return "it does not begin as a ." + FIO_PATH(path).lower_extension() + " file does";
}

// Why no report takes the file up at all: it is missing, or its name gives no kind with a report.
std::string no_report_for(const std::string& path)
{
    if (!FIO_FILE_SYSTEM::exists(path))
        return "it does not exist";
    const std::string extension = FIO_PATH(path).lower_extension();
    if (extension.empty())
        return "its name has no extension to tell its kind";
    return "no report reads a ." + extension + " file";
}

// The name is the user's: its control bytes are shown escaped, as in messages.
void print_refusal(const std::string& path, const std::string& why)
{
    std::fprintf(stderr, "pgmrun: no report on %s: %s\n", msg_escape_controls(path).c_str(), why.c_str());
}

int print_report(const std::string& path)
{
    std::unique_ptr<PGMTCL_FILE_PARSER> parser(pgmtcl_new_file_parser(FIO_PATH(path), nullptr));
    if (!parser) {
        print_refusal(path, no_report_for(path));
        return PGMRUN_EXIT_FAILED;
    }
    std::string text;
    const PGMRUN_ERRORS errors;
    if (!parser->get_file_info(text)) {
        print_refusal(path, refusal(path, errors.count()));
        return PGMRUN_EXIT_FAILED;
    }
    std::fputs(text.c_str(), stdout);
    return 0;
}

int run_report(const std::vector<std::string>& args)
{
    std::vector<std::string> words;
    const std::string fault = pgmrun_parse(args, {}, words);
    if (!fault.empty())
        return pgmrun_usage_error(REPORT_SYNOPSIS, fault);
    if (const std::string wrong = pgmrun_word_count_fault(words, 1, "--report needs a FILE"); !wrong.empty())
        return pgmrun_usage_error(REPORT_SYNOPSIS, wrong);
    return print_report(words[0]);
}

PGMRUN_COMMAND report_command("--report", REPORT_SYNOPSIS, "print the report on a programming file, key file or certificate", &run_report,
                              "  FILE            a programming file (.sof, .pmsf, .rbf of an SDM device, .rpd, .jic,\n"
                              "                  .pof), a key file (.akf) or a compact certificate (.ccert); its\n"
                              "                  extension names its kind\n");

} // namespace
