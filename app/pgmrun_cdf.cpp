// pgmrun cdf FILE: reads a chain description with the programming file of each device and lists every
// operation a run of it does, per position and per child; a description engage would refuse before
// its run is refused with engage's lines. Messages about refused input come from the libraries.
#include "pgmrun_commands.h"
#include "pgmrun_road.h"

#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_cdf.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_jtag_info.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace
{
constexpr const char* CDF_SYNOPSIS = "cdf FILE";
// Where the lines under a device's first line start: past the index and the device's name.
constexpr const char* INDENT = "       ";
// Beside a PGM_DUMMY_PART line, which has no number: the engine runs the chain without it, so its
// device numbers, as pgmrun cables lists them, leave it out.
constexpr const char* DUMMY_NOTE = "(a TAP the JTAG server hides: not counted, as the engine numbers the devices "
                                   "without it)";

// "0x3 (program, verify)", or "0x0" when the mask asks for nothing.
std::string mask_with_names(unsigned mask)
{
    char number[16];
    std::snprintf(number, sizeof number, "0x%X", mask);
    return mask ? std::string(number) + " (" + pgmrun_operation_names(mask) + ")" : std::string(number);
}

// A file as the run will read it: its path and its size on disk now.
std::string file_with_size(const FIO_PATH& path)
{
    const long long size = FIO_FILE_SYSTEM::file_size(path.fullpath());
    const std::string shown = msg_escape_controls(path.text());
    return size < 0 ? shown + " (cannot be read)" : shown + " (" + std::to_string(size) + " bytes)";
}

// Every operation the run will do on the element, one line each: its own, each child's (the flash
// blocks or flashes of its file), the PR region's and the fuse files'; then the further fields
// that change how it is done (a volatile key, the loader, ...).
void print_element(const PGM_CHAIN_ELEMENT& element, unsigned number)
{
    const std::string shown_number = number ? std::to_string(number) : "-";
    std::printf("  %3s  %-16s ops=%s", shown_number.c_str(), msg_escape_controls(element.get_device()->get_name()).c_str(),
                mask_with_names(element.get_operation_mask()).c_str());
    // A device without an IDCODE is known to the chain by the IR length its line gives.
    if (element.get_device()->is_user_device())
        std::printf("  ir=%u", element.get_device()->get_jtag_info()->get_ir_length());
    if (pgmrun_is_dummy(element))
        std::printf("  %s", DUMMY_NOTE);
    if (!element.get_user_display_name().empty())
        std::printf("  display=\"%s\"", msg_escape_controls(element.get_user_display_name()).c_str());
    if (!element.get_path().empty())
        std::printf("  file=%s", file_with_size(element.get_path()).c_str());
    std::printf("\n");
    // Beside a device that takes operations of its own, a child that takes none is listed too: its
    // 0x0 says the device's operations are not the child's.
    for (unsigned child = 0; child < element.children().size(); ++child)
        if (const unsigned mask = element.get_child_operation_mask(child); mask != 0 || element.get_operation_mask() != 0)
            std::printf("%s child%u=%s\n", INDENT, child, mask_with_names(mask).c_str());
    const PGM_ELEMENT_SETUP& setup = element.setup();
    if (setup.pr_operation_mask != 0 || !setup.pr_path.empty())
        std::printf("%s pr_ops=%s  pr_file=%s\n", INDENT, mask_with_names(setup.pr_operation_mask).c_str(),
                    setup.pr_path.empty() ? "(none)" : file_with_size(setup.pr_path).c_str());
    if (setup.fuse_operation_mask != 0)
        std::printf("%s fuse_ops=%s\n", INDENT, mask_with_names(setup.fuse_operation_mask).c_str());
    for (std::size_t i = 0; i < setup.fuse_paths.size(); ++i)
        if (!setup.fuse_paths[i].empty())
            std::printf("%s fuse%zu=%s\n", INDENT, i, file_with_size(setup.fuse_paths[i]).c_str());
    const std::string further = PGMIO_CDF::setup_fields(setup, {"pr_ops", "pr_file", "fuse_ops", "fuse"});
    if (!further.empty())
        std::printf("%s%s\n", INDENT, msg_escape_controls(further).c_str());
}

int run_cdf(const std::vector<std::string>& args)
{
    std::vector<std::string> words;
    const std::string fault = pgmrun_parse(args, {}, words);
    if (!fault.empty())
        return pgmrun_usage_error(CDF_SYNOPSIS, fault);
    if (const std::string wrong = pgmrun_word_count_fault(words, 1, "cdf needs a FILE"); !wrong.empty())
        return pgmrun_usage_error(CDF_SYNOPSIS, wrong);
    if (pgmrun_refuse_programming_file(words[0]))
        return PGMRUN_EXIT_FAILED;
    std::vector<PGM_CHAIN_ELEMENT*> raw;
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    unsigned long value = 0;
    const bool ok = PGMIO_CDF::read(FIO_PATH(words[0]), mode, raw, value, nullptr, true);
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> chain(raw.begin(), raw.end());
    // A description engage would refuse before its run is refused here alike, by the same checks.
    if (!ok || pgmrun_refuse_asking_nothing(words[0], raw) || pgmrun_refuse_before_run(mode, raw))
        return PGMRUN_EXIT_FAILED;

    // Names and paths are the file's: their control bytes are shown escaped, as in messages.
    const auto dummies = static_cast<std::size_t>(std::count_if(raw.begin(), raw.end(), [](const PGM_CHAIN_ELEMENT* element) {
        return pgmrun_is_dummy(*element);
    }));
    std::printf("Chain description %s: mode %s, %zu device(s)%s\n", msg_escape_controls(words[0]).c_str(),
                PGMIO_CDF::mode_name(mode), raw.size() - dummies,
                dummies ? (" and " + std::to_string(dummies) + " PGM_DUMMY_PART line(s)").c_str() : "");
    for (const PGM_CHAIN_ELEMENT* element : raw)
        print_element(*element, pgmrun_device_number(raw, element));
    return 0;
}

const PGMRUN_COMMAND s_cdf("cdf", CDF_SYNOPSIS,
                           "read a chain description and list every operation a run of it does", &run_cdf);
}
