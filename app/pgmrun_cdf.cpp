// pgmrun cdf FILE: reads a chain description with the programming file of each device and reports
// the chain it read. Messages about refused input come from the libraries.
#include "pgmrun_commands.h"

#include "platform/proglib/proglib_cdf.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

#include <cstdio>
#include <memory>

namespace
{
int run_cdf(const std::vector<std::string>& args)
{
    if (args.size() != 1)
    {
        std::fputs("usage: pgmrun cdf FILE\n", stderr);
        return 1;
    }
    std::vector<PGM_CHAIN_ELEMENT*> raw;
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    unsigned long value = 0;
    const bool ok = PGMIO_CDF::read(FIO_PATH(args[0]), mode, raw, value, nullptr, true);
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> chain(raw.begin(), raw.end());
    if (!ok)
        return 1;

    std::printf("Chain description %s: mode %s, %zu device(s)\n", args[0].c_str(), PGMIO_CDF::mode_name(mode),
                chain.size());
    for (const auto& element : chain)
    {
        std::printf("  %u  %-16s ops=0x%X", element->get_position() + 1, element->get_device()->get_name().c_str(),
                    element->get_operation_mask());
        if (!element->get_user_display_name().empty())
            std::printf("  display=\"%s\"", element->get_user_display_name().c_str());
        if (!element->get_path().empty())
            std::printf("  file=%s (%llu bits)", element->get_path().text().c_str(),
                        static_cast<unsigned long long>(element->get_bitstream_size()));
        std::printf("\n");
    }
    return 0;
}

const PGMRUN_COMMAND s_command("cdf", "cdf FILE", "read a chain description and report its chain", &run_cdf);
}
