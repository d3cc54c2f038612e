// pgmrun --report FILE: prints the report on a programming file, key file or certificate. The
// report code lives in pgmrun's shell module (app/shell), loaded for this command only.
#include "pgmrun_commands.h"

namespace {

constexpr const char* SYNOPSIS = "--report FILE";

int run_report(const std::vector<std::string>& args)
{
    std::vector<std::string> words;
    const std::string fault = pgmrun_parse(args, {}, words);
    if (!fault.empty())
        return pgmrun_usage_error(SYNOPSIS, fault);
    if (const std::string wrong = pgmrun_word_count_fault(words, 1, "--report needs a FILE"); !wrong.empty())
        return pgmrun_usage_error(SYNOPSIS, wrong);
    using PRINT_REPORT = int (*)(const char* path);
    const auto print_report = reinterpret_cast<PRINT_REPORT>(pgmrun_shell_function("pgmrun_shell_report"));
    return print_report ? print_report(words[0].c_str()) : PGMRUN_EXIT_FAILED;
}

PGMRUN_COMMAND report_command("--report", SYNOPSIS, "print the report on a programming file", &run_report);

} // namespace
