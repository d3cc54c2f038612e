// pgmrun export CHAIN-DESCRIPTION --svf FILE / --jam FILE: writes the chain description's operations
// as a Serial Vector Format file or a STAPL (JAM) program instead of running them. The writers
// express the IDCODE check of each device with an operation and the JTAG configuration of the
// devices configured over JTAG; a position or operation they cannot express refuses the export by
// name, and nothing is written.
#include "pgmrun_commands.h"
#include "pgmrun_description.h"

#include "pgm/pgme/pgme_engine.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_cdf.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_scan_plan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr const char* EXPORT_SYNOPSIS = "export CHAIN-DESCRIPTION [--svf FILE [--no-tdo-compare] [--idle-clocks N] "
                                 "[--settle-ms N]] [--jam FILE]";
// Run-test/idle clocks after each instruction and data load, as the STAPL writer waits.
constexpr int DEFAULT_IDLE_CLOCKS = 16;
constexpr long MAX_COUNT = 1000000;

// A count option's value: "" keeps the default; false for anything but a decimal number in range.
bool parse_count(const std::string& text, int& value)
{
    if (text.empty())
        return true;
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || text[0] == '-' || text[0] == '+' || parsed > MAX_COUNT)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

// The first name that denotes the same file as an earlier one ("" when each is its own), so that no
// output overwrites the input or the other output. Names are compared as absolute, normal paths.
std::string same_file_twice(const std::vector<std::string>& names)
{
    std::vector<std::filesystem::path> seen;
    for (const std::string& name : names)
    {
        if (name.empty())
            continue;
        const std::filesystem::path normal = std::filesystem::path(FIO_PATH(name).fullpath()).lexically_normal();
        if (std::find(seen.begin(), seen.end(), normal) != seen.end())
            return name;
        seen.push_back(normal);
    }
    return "";
}

// Whether two names denote one file on disk (links followed): a file that is not there yet is no other.
bool same_file_on_disk(const std::string& a, const std::string& b)
{
    struct stat first{};
    struct stat second{};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// A file the chain description names, by the field that names it ("file", "fuse2") and its device.
struct NAMED_FILE
{
    std::string field;
    FIO_PATH path;
    const PGM_CHAIN_ELEMENT* element;
};

std::vector<NAMED_FILE> files_named(const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    std::vector<NAMED_FILE> files;
    for (const PGM_CHAIN_ELEMENT* element : chain)
    {
        const PGM_ELEMENT_SETUP& setup = element->setup();
        const auto add = [&](std::string field, const FIO_PATH& path) {
            if (!path.empty())
                files.push_back({std::move(field), path, element});
        };
        add("file", element->get_path());
        add("helper", setup.helper_path);
        add("pr_file", setup.pr_path);
        add("ips", setup.ips_path);
        for (std::size_t f = 0; f < setup.fuse_paths.size(); ++f)
            add("fuse" + std::to_string(f), setup.fuse_paths[f]);
        add("ccert_file", FIO_PATH(setup.compact_cert.file_name));
    }
    return files;
}

// An output that is the description or a file it names (through another name, a link) would
// destroy it: a design file overwritten by the SVF text. The fault names the output and the device
// line's field that names the file; "" when the outputs are files of their own.
std::string overwritten_input(const std::string& description, const std::vector<PGM_CHAIN_ELEMENT*>& chain,
                              const std::vector<std::pair<const char*, std::string>>& outputs)
{
    const std::vector<NAMED_FILE> named = files_named(chain);
    for (const auto& [option, output] : outputs)
    {
        if (output.empty())
            continue;
        if (same_file_on_disk(output, description))
            return std::string(option) + " " + output + " is the chain description " + description +
                   "; nothing is written";
        for (const NAMED_FILE& file : named)
            if (same_file_on_disk(output, file.path.fullpath()))
                return std::string(option) + " " + output + " is the file " + file.field + "=\"" + file.path.text() +
                       "\" of position " + std::to_string(pgmrun_device_number(chain, file.element)) + " (" +
                       file.element->get_device()->get_name() + ") in " + description +
                       "; it would be overwritten, so nothing is written";
    }
    return "";
}

// Why an output cannot be written where it is named ("" when it can): the name is a link, a folder or
// another file that is not regular, or its folder is missing or closed to writing. Every output is
// checked before the first is written, so that no export stops halfway.
std::string unwritable_output(const std::string& path)
{
    std::string reason;
    if (!fio_may_write_at(path, &reason))
        return reason;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const std::string folder = parent.empty() ? "." : parent.string();
    const std::string fault = pgmrun_folder_fault(folder);
    return fault.empty() ? "" : "its folder " + folder + " " + fault;
}

// Names every position and operation the writers cannot express; true when there is none.
bool writable(const std::string& path, PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    if (mode != PGM_MODE_JTAG)
    {
        std::fprintf(stderr, "pgmrun: %s is a chain description of mode %s; SVF and JAM files drive a JTAG chain (mode JTAG)\n",
                     msg_escape_controls(path).c_str(), PGMIO_CDF::mode_name(mode));
        return false;
    }
    const std::vector<PGMIO_UNWRITTEN_OPERATION> unwritten = pgmio_unwritten_operations(chain);
    for (const PGMIO_UNWRITTEN_OPERATION& left : unwritten)
        std::fprintf(stderr, "pgmrun: position %u (%s): %s %s cannot be written to SVF or JAM\n",
                     pgmrun_device_number(chain, left.element),
                     msg_escape_controls(left.element->get_device()->get_name()).c_str(), left.what.c_str(),
                     pgmrun_operation_bits(left.mask).c_str());
    if (!unwritten.empty())
        std::fputs("pgmrun: SVF and JAM files carry IDCODE checks and the JTAG configuration of FPGAs "
                   "(ops=0x1 with a configuration file); nothing is written\n",
                   stderr);
    return unwritten.empty();
}

int run_export(const std::vector<std::string>& args)
{
    std::string svf;
    std::string jam;
    std::string idle_text;
    std::string settle_text;
    bool no_compare = false;
    std::vector<std::string> words;
    const std::string fault = pgmrun_parse(args,
                                           {{"--svf", "FILE", &svf},
                                            {"--jam", "FILE", &jam},
                                            {"--idle-clocks", "N", &idle_text},
                                            {"--settle-ms", "N", &settle_text},
                                            {"--no-tdo-compare", "", nullptr, &no_compare}},
                                           words);
    if (!fault.empty())
        return pgmrun_usage_error(EXPORT_SYNOPSIS, fault);
    if (const std::string wrong = pgmrun_word_count_fault(words, 1, "export needs a CHAIN-DESCRIPTION"); !wrong.empty())
        return pgmrun_usage_error(EXPORT_SYNOPSIS, wrong);
    if (svf.empty() && jam.empty())
        return pgmrun_usage_error(EXPORT_SYNOPSIS, "export needs --svf FILE or --jam FILE");
    int idle_clocks = DEFAULT_IDLE_CLOCKS;
    int settle_ms = 0;
    if (!parse_count(idle_text, idle_clocks) || !parse_count(settle_text, settle_ms))
        return pgmrun_usage_error(EXPORT_SYNOPSIS, "--idle-clocks and --settle-ms take a count from 0 to 1000000");
    if (const std::string twice = same_file_twice({words[0], svf, jam}); !twice.empty())
        return pgmrun_usage_error(EXPORT_SYNOPSIS, "\"" + twice + "\" is named twice; each file the command reads or "
                                            "writes needs a name of its own");
    if (svf.empty() && (no_compare || !idle_text.empty() || !settle_text.empty()))
        return pgmrun_usage_error(EXPORT_SYNOPSIS, "--no-tdo-compare, --idle-clocks and --settle-ms go with --svf");

    if (pgmrun_refuse_programming_file(words[0]))
        return PGMRUN_EXIT_FAILED;
    PGME_PROGRAMMER programmer;
    PGMRUN_DESCRIPTION description = pgmrun_read_description(programmer, words[0]);
    std::vector<PGM_CHAIN_ELEMENT*>& raw = description.chain;
    const PGM_PROGRAMMING_MODE mode = description.mode;
    if (!description.read)
        return PGMRUN_EXIT_FAILED;
    // Before anything is written; a bad command line, as an output named twice is.
    if (const std::string overwritten = overwritten_input(words[0], raw, {{"--svf", svf}, {"--jam", jam}});
        !overwritten.empty())
        return pgmrun_usage_error(EXPORT_SYNOPSIS, overwritten);
    if (!writable(words[0], mode, raw))
        return PGMRUN_EXIT_FAILED;
    for (const auto& [option, output] : {std::pair{"--svf", svf}, std::pair{"--jam", jam}})
        if (const std::string why = output.empty() ? "" : unwritable_output(output); !why.empty())
        {
            std::fprintf(stderr, "pgmrun: %s %s cannot be written: %s; nothing is written\n", option,
                         msg_escape_controls(output).c_str(), msg_escape_controls(why).c_str());
            return PGMRUN_EXIT_FAILED;
        }

    const std::string header = "Written by pgmrun export from " + words[0];
    if (!svf.empty())
    {
        if (!programmer.generate_svf_files(&raw, FIO_PATH(svf), idle_clocks, !no_compare, header, settle_ms))
            return PGMRUN_EXIT_FAILED;   // the writer has posted why
        std::printf("Wrote the SVF file %s\n", msg_escape_controls(svf).c_str());
    }
    if (!jam.empty())
    {
        if (!programmer.generate_jam_files(&raw, FIO_PATH(jam)))
            return PGMRUN_EXIT_FAILED;
        std::printf("Wrote the JAM file %s\n", msg_escape_controls(jam).c_str());
    }
    return 0;
}

const PGMRUN_COMMAND s_export(
    "export", EXPORT_SYNOPSIS, "write a chain description's operations as SVF or JAM", &run_export,
    "  --svf FILE         writes the operations as a Serial Vector Format file (at 10 MHz)\n"
    "  --no-tdo-compare   leaves the IDCODE compare out of the SVF file\n"
    "  --idle-clocks N    run-test/idle clocks after each instruction and data load (0 to 1000000,\n"
    "                     default 16)\n"
    "  --settle-ms N      a wait of N ms after each configuration (0 to 1000000, default 0)\n"
    "  --jam FILE         writes them as a STAPL (JAM) text program; either file or both\n");
} // namespace
