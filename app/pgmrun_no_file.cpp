// Work that takes a programming file's data, asked on a chain description's line that names no
// file: refused before the run, by position, device and operation. The engine refuses it too (with
// 213009), but only once the run has begun; the operations that take a file are the engine's rule
// (pgme_work_without_file).
#include "pgmrun_no_file.h"

#include "pgmrun_commands.h"

#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_jtag_sequence.h"
#include "platform/proglib/proglib_chain_element.h"

#include <cstdio>
#include <string>

namespace
{
// "child0=0x3, child2=0x2": the child masks of the element that ask for something.
std::string child_masks(const PGM_CHAIN_ELEMENT& element)
{
    std::string text;
    for (std::size_t i = 0; i < element.children().size(); ++i)
    {
        const unsigned mask = element.get_child_operation_mask(static_cast<unsigned>(i));
        if (mask == 0)
            continue;
        char one[48];
        std::snprintf(one, sizeof one, "child%zu=0x%X", i, mask);
        text += (text.empty() ? "" : ", ") + std::string(one);
    }
    return text;
}

// What the element asks for that needs the file, as the refusal names it, with its verb ("operation
// 0x1 (program) takes"); "" when nothing does.
std::string work_named(PGM_PROGRAMMING_MODE mode, const PGM_CHAIN_ELEMENT& element)
{
    const PGME_FILE_WORK work = pgme_work_without_file(mode, element);
    const bool operations = (work.operations & (work.operations - 1)) != 0;
    std::string named;
    if (work.operations != 0)
        named = std::string(operations ? "operations " : "operation ") + pgmrun_operation_bits(work.operations);
    if (work.children != 0)
        named += (named.empty() ? "" : " and ") + child_masks(element) + " (the file's flash blocks)";
    return named.empty() ? named : named + (operations || work.children ? " take" : " takes");
}

// Why a detection-only run still needs the file: the loader that identifies the flash is the file's
// design.
std::string detection_needs_file(const PGM_CHAIN_ELEMENT& element)
{
    if (!pgme_sfl_detection_only() || element.get_children_operation_mask() == 0)
        return "";
    char text[160];
    std::snprintf(text, sizeof text,
                  "; flash size detection (setting %d bit 0x%X) takes the file too: the loader that identifies the "
                  "flash is the file's design",
                  PGME_SFL_SETTING, PGME_SFL_DETECT_ONLY);
    return text;
}
} // namespace

bool pgmrun_refuse_work_without_file(PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    return pgmrun_refuse_positions(chain, [mode](const PGM_CHAIN_ELEMENT& element) {
        const std::string named = work_named(mode, element);
        return named.empty() ? named
                             : "no file: " + named +
                                   " a programming file's data, and the line names none (file= is absent or empty)" +
                                   detection_needs_file(element);
    });
}
