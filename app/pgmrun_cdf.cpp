// pgmrun cdf FILE: reads a chain description with the programming file of each device and reports
// the chain it read. Messages about refused input come from the libraries.
#include "pgmrun_commands.h"

#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_cdf.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

#include <cstdio>
#include <memory>

namespace
{
constexpr const char* SYNOPSIS = "cdf FILE";

int run_cdf(const std::vector<std::string>& args)
{
    std::vector<std::string> words;
    const std::string fault = pgmrun_parse(args, {}, words);
    if (!fault.empty())
        return pgmrun_usage_error(SYNOPSIS, fault);
    if (const std::string wrong = pgmrun_word_count_fault(words, 1, "cdf needs a FILE"); !wrong.empty())
        return pgmrun_usage_error(SYNOPSIS, wrong);
    std::vector<PGM_CHAIN_ELEMENT*> raw;
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    unsigned long value = 0;
    const bool ok = PGMIO_CDF::read(FIO_PATH(words[0]), mode, raw, value, nullptr, true);
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> chain(raw.begin(), raw.end());
    if (!ok)
        return PGMRUN_EXIT_FAILED;

    // Names and paths are the file's: their control bytes are shown escaped, as in messages.
    std::printf("Chain description %s: mode %s, %zu device(s)\n", msg_escape_controls(words[0]).c_str(),
                PGMIO_CDF::mode_name(mode), chain.size());
    for (const auto& element : chain)
    {
        std::printf("  %u  %-16s ops=0x%X", element->get_position() + 1,
                    msg_escape_controls(element->get_device()->get_name()).c_str(), element->get_operation_mask());
        if (!element->get_user_display_name().empty())
            std::printf("  display=\"%s\"", msg_escape_controls(element->get_user_display_name()).c_str());
        if (!element->get_path().empty())
            std::printf("  file=%s (%llu bits)", msg_escape_controls(element->get_path().text()).c_str(),
                        static_cast<unsigned long long>(element->get_bitstream_size()));
        std::printf("\n");
    }
    return 0;
}

const PGMRUN_COMMAND s_command("cdf", SYNOPSIS, "read a chain description and report its chain", &run_cdf);
}
