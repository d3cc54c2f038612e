// pgmrun's module of the commands that need the reports' library: pgmrun loads it only when such a
// command runs (pgmrun_shell_function), so that the other commands start without it. Each entry is
// a plain C function.
#include "pgm/pgmtcl/pgmtcl_file_parser.h"
#include "platform/corelib/corelib_messages.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <string>

namespace {

// Counts the errors posted while it lives, which go on to the printer as before.
class ERROR_COUNT
{
public:
    ERROR_COUNT()
    {
        m_previous = msg_set_sink([this](const MSG_RECORD& record) {
            if (record.type == MSG_ERROR)
                ++m_errors;
            if (m_previous)
                m_previous(record);
            else
                msg_print_for_user(record);
        });
    }
    ~ERROR_COUNT() { msg_set_sink(m_previous); }
    ERROR_COUNT(const ERROR_COUNT&) = delete;
    ERROR_COUNT& operator=(const ERROR_COUNT&) = delete;

    unsigned errors() const { return m_errors; }

private:
    MSG_SINK m_previous;
    unsigned m_errors = 0;
};

// Why a file got no report. A report that refuses a file says why in its errors, except for a file
// it cannot read or one that does not begin with its kind's tag.
std::string refusal(const std::string& path, unsigned errors)
{
    if (errors != 0)
        return "the errors above say why";
    if (!std::ifstream(path, std::ios::binary))
        return "it cannot be read";
    return "it does not begin as a ." + FIO_PATH(path).lower_extension() + " file does";
}

} // namespace

extern "C" {

// Prints the report on a programming file; pgmrun's exit status.
__attribute__((visibility("default"))) int pgmrun_shell_report(const char* path)
{
    try {
        std::unique_ptr<PGMTCL_FILE_PARSER> parser(pgmtcl_new_file_parser(FIO_PATH(path), nullptr));
        if (!parser) {
            std::fprintf(stderr, "pgmrun: %s does not exist or is not a kind of file with a report\n", path);
            return 1;
        }
        std::string text;
        const ERROR_COUNT count;
        if (!parser->get_file_info(text)) {
            std::fprintf(stderr, "pgmrun: no report on %s: %s\n", path, refusal(path, count.errors()).c_str());
            return 1;
        }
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
