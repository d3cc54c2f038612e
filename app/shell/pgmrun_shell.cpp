// pgmrun's module of the commands that need the Tcl package's library (and with it Tcl and
// protobuf): pgmrun loads it only when such a command runs (pgmrun_shell_function), so that the
// other commands start without those libraries. Each entry is a plain C function.
#include "pgm/pgmtcl/pgmtcl_file_parser.h"
#include "pgm/pgmtcl/pgmtcl_mgr.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

extern "C" {

// Prints the report on a programming file; pgmrun's exit status.
__attribute__((visibility("default"))) int pgmrun_shell_report(const char* path)
{
    try {
        std::unique_ptr<PGMTCL_FILE_PARSER> parser(PGMTCL_MGR::get_manager().get_file_parser(FIO_PATH(path), nullptr));
        if (!parser) {
            std::fprintf(stderr, "pgmrun: %s does not exist or is not a kind of file with a report\n", path);
            return 1;
        }
        std::string text;
        if (!parser->get_file_info(text))
            return 1; // the report has posted why
        std::fputs(text.c_str(), stdout);
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "pgmrun: %s\n", failure.what());
    } catch (...) {
        std::fputs("pgmrun: an unexpected failure ended the run\n", stderr);
    }
    return 1;
}
}
