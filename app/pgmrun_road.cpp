// Work no stage of a device's road does, and the other work a run would not do as asked, refused
// before the run (pgmrun_road.h). The engine's family table says what each family is offered and
// what its stages act on; device_is_legal's mask and check_chain's SDM operations asked alone are
// what the engine offers.
#include "pgmrun_road.h"

#include "pgmrun_commands.h"
#include "pgmrun_mode.h"
#include "pgmrun_no_file.h"

#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_family_operations.h"
#include "pgm/pgme/pgme_jbi.h"
#include "pgm/pgme/pgme_kq2_algorithm.h"
#include "pgm/pgme/pgme_unified_algorithm.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_jbi.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace
{

std::string hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

std::string operations_text(unsigned mask)
{
    return std::string((mask & (mask - 1)) != 0 ? "operations " : "operation ") + pgmrun_operation_bits(mask);
}

// What the device takes in the mode, in words: the offered bits that a stage acts on, and the SDM
// operations that are asked alone.
std::string device_takes(const PGM_CHAIN_ELEMENT& element, unsigned offered)
{
    std::string text = offered ? pgmrun_operation_bits(offered) : "no operation (ops=0x0)";
    if (element.get_device()->has_trait(DEV_TRAIT_MODE2_FLASH_OPS) && element.get_device()->is_sdm())
    {
        unsigned alone = 0;
        for (const unsigned mask : PGME_SDM_ALONE_OPERATIONS)
            alone |= mask;
        text += ", or one of " + pgmrun_operation_bits(alone) + " alone";
    }
    return text;
}

// The bits of ops that do not suit the device in the mode, or that no stage of its road acts on.
std::string own_operations_refused(PGM_PROGRAMMING_MODE mode, const PGM_CHAIN_ELEMENT& element)
{
    const unsigned mask = element.get_operation_mask() & ~PGM_OP_IGNORED;
    // In passive serial a line only configures its device, whatever it asks; a byte-code line's mask
    // chooses the file's action.
    if (mask == 0 || mode == PGM_MODE_PASSIVE_SERIAL || pgme_is_byte_code_file(&element))
        return "";
    const ZOZ_EZIICE* device = element.get_device();
    const PGME_FAMILY_OPERATIONS* row = pgme_family_operations(pgme_user_family(device));
    if (!row)
        return "";
    unsigned legal = 0;
    if (!PGME_PROGRAMMER::device_is_legal(mode, device, &legal, element.get_path().extension(), true, false))
        legal = 0;
    const unsigned offered = (pgme_sdm_alone_operation(element.get_device(), mask) ? legal | mask : legal) | row->beyond_mask;
    const std::string takes = "; the device takes " + device_takes(element, (legal | row->beyond_mask) & row->road);
    if (const unsigned refused = mask & ~offered)
        return operations_text(refused) + " does not suit the " + pgmrun_mode_text(mode) + " mode" + takes;
    if (const unsigned refused = mask & ~row->road)
        return operations_text(refused) + " would be done by no stage: the device's road has none for it" + takes;
    if (mask == PGME_HOLD_PINS)
        return "operation 0x40 holds the device's pins at its I/O pin states while another of its operations runs; "
               "asked alone it does nothing" + takes;
    return "";
}

// Over plain JTAG a KQ2 device's operations are steps of the one action its byte-code pass plays
// for the operations of all the pass's devices (pgme_kq2_pass_of): a bit no step of it does would be
// left undone.
std::string kq2_pass_refused(PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain,
                             const PGM_CHAIN_ELEMENT& element)
{
    const PGME_KQ2_PASS pass = mode == PGM_MODE_JTAG ? pgme_kq2_pass_of(chain, element) : PGME_KQ2_PASS{};
    if (pass.undone == 0)
        return "";
    std::string text = operations_text(pass.undone) +
                       " would be done by no step of the byte code that works the chain's KQ2 devices in the JTAG "
                       "mode: for their operations (" + hex(pass.operations) + ") it plays ";
    if (pass.action == 0)
        text += "none of its actions";
    else
        text += std::string(PGME_JBI_PLAYER::action_name(pass.action)) + ", which does " +
                pgmrun_operation_bits(pass.does) + (pass.action == PGME_JBI_PLAYER::ACTION_PROGRAM ? "" : " alone");
    if (pass.undone & PGM_OP_EXAMINE)
        return text + "; an examine is a pass of its own, in a run whose other KQ2 devices ask for nothing";
    text += "; a program (0x1) of one of them plays PROGRAM, whose steps blank-check, verify and secure each device "
            "that asks";
    if (pass.undone & PGM_OP_SECURE)
        text += "; or secure the device in its socket adapter (mode jtag_socket), where its secure stage runs";
    return text;
}

// The region's bits: a region is reconfigured from its bitstream, on a road that has one, and only
// by the bits that road acts on.
std::string region_refused(const PGM_CHAIN_ELEMENT& element)
{
    const unsigned mask = element.get_pr_operation_mask();
    const bool named = !element.get_pr_path().empty();
    if (!named && mask == 0)
        return "";
    if (!named)
        return "pr_ops=" + hex(mask) + " asks for work on a region, and the line names no pr_file= (the region's "
               "bitstream)";
    const PGME_FAMILY_OPERATIONS* row = pgme_family_operations(pgme_user_family(element.get_device()));
    if (row && row->pr_road == 0)
        return "pr_file= names a region's bitstream, and the device has no partial reconfiguration";
    if (const unsigned refused = row ? mask & ~row->pr_road : 0)
        return "pr_ops=" + hex(mask) + ": " + operations_text(refused) +
               " would be done by no stage: a region is reconfigured by pr_ops=" + hex(row->pr_road) + " alone";
    return "";
}

std::string fuses_refused(const PGM_CHAIN_ELEMENT& element)
{
    const unsigned mask = element.setup().fuse_operation_mask;
    if (mask == 0)
        return "";
    // Key and fuse files go to a device through its SDM alone.
    if (!element.get_device()->is_sdm())
        return "fuse_ops=" + hex(mask) + " asks for work on key and fuse files, which only an SDM device takes";
    if (element.get_fuse_path(0).empty())
        return "fuse_ops=" + hex(mask) + " asks for work on key and fuse files, and the line names no fuse0= (the "
               "first of them)";
    std::string served;
    if (const unsigned refused = PGME_UNIFIED_ALGORITHM::fuse_operations_not_taken(element, &served))
        return "fuse_ops=" + hex(mask) + ": " + operations_text(refused) + " would be done by no stage: the road of " +
               msg_escape_controls(element.get_fuse_path(0).filename()) + " takes " + served;
    return "";
}

// A flash block's bits that no flash loader's stage acts on.
std::string children_refused(const PGM_CHAIN_ELEMENT& element)
{
    std::string text;
    for (std::size_t i = 0; i < element.children().size(); ++i)
    {
        const unsigned mask = element.get_child_operation_mask(static_cast<unsigned>(i));
        if (const unsigned refused = mask & ~PGME_LOADER_CHILD_ROAD)
            text += (text.empty() ? "" : "; ") + ("child" + std::to_string(i) + "=" + hex(mask) + ": " +
                                                  operations_text(refused) + " would be done by no stage of the "
                                                  "flash's road, which takes " +
                                                  pgmrun_operation_bits(PGME_LOADER_CHILD_ROAD));
    }
    return text;
}

bool asks_for_trace(const PGM_CHAIN_ELEMENT& element)
{
    return element.get_device()->is_sdm() && (element.get_operation_mask() & ~PGM_OP_IGNORED) == PGMRUN_DEBUG_TRACE;
}

// The debug trace is written to the line's file=: a programming file or a chain description there
// would be overwritten.
std::string trace_refused(const PGM_CHAIN_ELEMENT& element)
{
    if (!asks_for_trace(element) || element.get_path().empty())
        return "";
    const std::string kind = pgmrun_input_file_kind(element.get_path().fullpath());
    if (kind.empty())
        return "";
    return "operation 0x1000 (debug trace) writes the trace to its file=, and " +
           msg_escape_controls(element.get_path().text()) + " is " + kind +
           ": name a file of the trace's own (file=\"trace.txt\")";
}
// Refuses before the run each position that `unserved` picks, pgmrun's line naming the position, its
// device and `why`. True when one was refused.
template <typename PICK>
bool refuse_positions(const std::vector<PGM_CHAIN_ELEMENT*>& chain, PICK unserved, const char* why)
{
    return pgmrun_refuse_positions(
        chain, [&](const PGM_CHAIN_ELEMENT& element) { return unserved(element) ? std::string(why) : std::string(); });
}

// A byte-code file is played by its actions, and the byte-code road has no examine: a line that
// asks for one would end without examining anything, so it is refused before the run.
bool refuse_byte_code_examine(PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    if (mode != PGM_MODE_JTAG && mode != PGM_MODE_JTAG_SOCKET)
        return false;
    return refuse_positions(
        chain,
        [](const PGM_CHAIN_ELEMENT& element) {
            return pgme_is_byte_code_file(&element) && (element.get_operation_mask() & PGM_OP_EXAMINE);
        },
        "operation 0x8 (examine) is not played from a byte-code file: the byte-code player has no examine");
}

// A byte-code line's ops choose the actions of its file (pgme_byte_code_actions): an action the
// file's header does not list would end the run in "ACTION statement not found" (a program with none
// of the file's program actions in 209012), and a bit that no action played nor a step the file
// offers does would be left undone; either is refused before the run, with what the file lists.
std::string byte_code_actions_refused(const PGM_CHAIN_ELEMENT& element)
{
    // A file the player cannot read is named by the run, with what is wrong with it.
    if (!pgme_is_byte_code_file(&element) || !pgme_is_playable_byte_code(&element))
        return "";
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    const unsigned mask = element.get_operation_mask() & ~PGM_OP_IGNORED;
    const std::vector<int> actions = pgme_byte_code_actions(&element, mask, true);
    // A format 1 program lists no actions: its init list steers it.
    const std::vector<std::string> listed =
        PGMIO_JBI_JTAG::jbi_action_names(bitfield->get_jam_buffer(), bitfield->get_byte_size());
    std::vector<std::string> missing, played;
    unsigned done = 0;
    for (const int action : actions)
    {
        const std::string name = PGME_JBI_PLAYER::action_name(action);
        if (!listed.empty() && std::find(listed.begin(), listed.end(), name) == listed.end())
            missing.push_back(name);
        played.push_back(name);
        done |= PGME_JBI_PLAYER::operations_of(action, &element);
    }
    const std::string file = msg_escape_controls(element.get_path().filename());
    const std::string lists = listed.empty() ? "" : ": it lists " + pgmrun_sentence_list(listed);
    // A program plays the program actions the header lists: here it lists none that the line plays.
    if (actions.empty() && (mask & PGM_OP_PROGRAM) && !listed.empty())
        missing.emplace_back("PROGRAM, CONFIGURE or KEY_PROGRAM");
    if (!missing.empty())
        return "ops=" + hex(mask) + " plays the action " + pgmrun_sentence_list(missing) + " of " + file +
               ", which its header does not list" + lists;
    if (const unsigned undone = mask & ~done)
        return "ops=" + hex(mask) + ": " + operations_text(undone) + " is done by no action of " + file +
               (played.empty() ? " (the line plays none of its actions" : " that the line plays (" +
                                                                              pgmrun_sentence_list(played)) +
               ((mask & PGM_OP_ERASE) && mask != PGM_OP_ERASE ? ": with 0x80 it plays ERASE alone)" : ")");
    return "";
}

// The byte-code player plays one file on the cable's whole chain: the engine refuses a byte-code
// file beside other lines (209055) without naming it, so such a line is refused before the run.
bool refuse_byte_code_beside_others(PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    if ((mode != PGM_MODE_JTAG && mode != PGM_MODE_JTAG_SOCKET) || pgmrun_chain_positions(chain).size() < 2)
        return false;
    return refuse_positions(
        chain, [](const PGM_CHAIN_ELEMENT& element) { return pgme_is_byte_code_file(&element); },
        "a byte-code file plays on the cable's whole chain, from a chain description whose one device line is "
        "device MULTIPLE ops=MASK file=FILE, and shares the description with no other line");
}

// A KQ2 device erases only within its program: an erase asked for without one would be dropped, so
// it is refused before the run.
bool refuse_kq2_erase_without_program(PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    return refuse_positions(
        chain, [mode](const PGM_CHAIN_ELEMENT& element) { return pgme_kq2_erase_needs_program(mode, &element); },
        "operation 0x80 (erase) is done only with a program (0x1): the device erases as part of its program (the "
        "byte-code pass's program action over JTAG, the bulk erase before a program in its socket adapter); ask for "
        "ops=0x81");
}

} // namespace

bool pgmrun_refuse_work_no_stage_does(PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    return pgmrun_refuse_positions(chain, [mode, &chain](const PGM_CHAIN_ELEMENT& element) {
        std::string own = own_operations_refused(mode, element);
        if (own.empty())
            own = kq2_pass_refused(mode, chain, element);
        std::string why;
        for (const std::string& part : {own, region_refused(element), fuses_refused(element), children_refused(element),
                                        trace_refused(element)})
            if (!part.empty())
                why += (why.empty() ? "" : "; ") + part;
        return why;
    });
}

bool pgmrun_refuse_description(PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    return pgmrun_refuse_work_without_file(mode, chain) || refuse_byte_code_examine(mode, chain) ||
           refuse_byte_code_beside_others(mode, chain) ||
           ((mode == PGM_MODE_JTAG || mode == PGM_MODE_JTAG_SOCKET) &&
            pgmrun_refuse_positions(chain, byte_code_actions_refused)) ||
           refuse_kq2_erase_without_program(mode, chain);
}

bool pgmrun_refuse_in_mode(PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    return !pgmrun_engine_takes_chain(mode, chain) || pgmrun_refuse_work_no_stage_does(mode, chain);
}

bool pgmrun_refuse_before_run(PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    return pgmrun_refuse_description(mode, chain) || pgmrun_refuse_in_mode(mode, chain);
}
