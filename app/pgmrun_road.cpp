// Work no stage of a device's road does, and the other work a run would not do as asked, refused
// before the run (pgmrun_road.h). device_is_legal's mask and check_chain's SDM operations asked
// alone are what the engine offers; the road table (pgmrun_road_table.h) says where a road, by
// mode, part or file, takes less or more.
#include "pgmrun_road.h"

#include "pgmrun_commands.h"
#include "pgmrun_mode.h"
#include "pgmrun_no_file.h"
#include "pgmrun_road_table.h"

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

namespace
{

// What the device takes in the mode, in words: the offered bits its road takes, and in the JTAG
// mode the SDM operations that are asked alone; but the bits its road never takes.
std::string device_takes(PGM_PROGRAMMING_MODE mode, const PGM_CHAIN_ELEMENT& element, unsigned offered)
{
    const unsigned never = pgmrun_road_never_taken(mode, element);
    std::string text = offered & ~never ? pgmrun_operation_bits(offered & ~never) : "no operation (ops=0x0)";
    if (mode == PGM_MODE_JTAG && element.get_device()->has_trait(DEV_TRAIT_MODE2_FLASH_OPS) &&
        element.get_device()->is_sdm())
    {
        unsigned alone = 0;
        for (const unsigned mask : PGME_SDM_ALONE_OPERATIONS)
            alone |= mask;
        if (alone & ~never)
            text += ", or one of " + pgmrun_operation_bits(alone & ~never) + " alone";
    }
    return text;
}

// The bits of ops the engine offers the device in the mode (its mask, and an SDM operation asked
// alone), with what the road table takes beyond them. A passive-serial download configures: its
// mask is the program bit, whatever the file.
unsigned offered_bits(PGM_PROGRAMMING_MODE mode, const PGM_CHAIN_ELEMENT& element, unsigned mask)
{
    if (mode == PGM_MODE_PASSIVE_SERIAL)
        return PGM_OP_PROGRAM;
    const ZOZ_EZIICE* device = element.get_device();
    unsigned legal = 0;
    if (!PGME_PROGRAMMER::device_is_legal(mode, device, &legal, element.get_path().extension(), true, false))
        legal = 0;
    return (pgme_sdm_alone_operation(device, mask) ? legal | mask : legal) | pgmrun_road_widened(mode, element);
}

// The texts of the road table's refusals of one of the line's masks, joined; "" when none.
std::string table_refused(const PGM_CHAIN_ELEMENT& element, const std::vector<PGMRUN_ROAD_REFUSAL>& refusals,
                          PGMRUN_ROAD_MASK mask, bool* widening = nullptr)
{
    std::string text;
    for (const PGMRUN_ROAD_REFUSAL& refusal : refusals)
        if (refusal.row->mask == mask)
        {
            text += (text.empty() ? "" : "; ") + pgmrun_road_refusal_text(element, refusal);
            if (widening && refusal.row->kind == PGMRUN_ROAD_KIND::WIDENS)
                *widening = true;
        }
    return text;
}

// The bits of ops that do not suit the device in the mode, or that its road does not take.
std::string own_operations_refused(PGM_PROGRAMMING_MODE mode, const PGM_CHAIN_ELEMENT& element,
                                   const std::vector<PGMRUN_ROAD_REFUSAL>& refusals)
{
    const unsigned mask = element.get_operation_mask() & ~PGM_OP_IGNORED;
    // A byte-code line's mask chooses the file's action.
    if (mask == 0 || pgme_is_byte_code_file(&element))
        return "";
    if (mode != PGM_MODE_PASSIVE_SERIAL && !pgme_family_operations(pgme_user_family(element.get_device())))
        return "";
    const unsigned offered = offered_bits(mode, element, mask);
    const std::string takes = "; the device takes " + device_takes(mode, element, offered);
    bool widening = false;
    if (const std::string why = table_refused(element, refusals, PGMRUN_ROAD_MASK::OPS, &widening); !why.empty())
        return widening ? why : why + takes;
    if (const unsigned refused = mask & ~offered)
        return pgmrun_operations_text(refused) + (refused & (refused - 1) ? " do" : " does") + " not suit the " +
               pgmrun_mode_text(mode) + " mode" + takes;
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
    std::string text = pgmrun_operations_text(pass.undone) +
                       " would be done by no step of the byte code that works the chain's KQ2 devices in the JTAG "
                       "mode: for their operations (" + pgmrun_hex_text(pass.operations) + ") it plays ";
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
std::string region_refused(const PGM_CHAIN_ELEMENT& element, const std::vector<PGMRUN_ROAD_REFUSAL>& refusals)
{
    const unsigned mask = element.get_pr_operation_mask();
    if (mask == 0)
        return "";
    if (element.get_pr_path().empty())
        return "pr_ops=" + pgmrun_hex_text(mask) + " asks for work on a region, and the line names no pr_file= (the "
               "region's bitstream)";
    return table_refused(element, refusals, PGMRUN_ROAD_MASK::PR_OPS);
}

std::string fuses_refused(const PGM_CHAIN_ELEMENT& element, const std::vector<PGMRUN_ROAD_REFUSAL>& refusals)
{
    const unsigned mask = element.setup().fuse_operation_mask;
    if (mask == 0)
        return "";
    if (const std::string why = table_refused(element, refusals, PGMRUN_ROAD_MASK::FUSE_OPS); !why.empty())
        return why;
    if (element.get_fuse_path(0).empty())
        return "fuse_ops=" + pgmrun_hex_text(mask) + " asks for work on key and fuse files, and the line names no "
               "fuse0= (the first of them)";
    unsigned served = 0;
    if (const unsigned refused = PGME_UNIFIED_ALGORITHM::fuse_operations_not_taken(element, &served))
        return "fuse_ops=" + pgmrun_hex_text(mask) + ": " + pgmrun_operations_text(refused) +
               " would be done by no stage: the road of " + msg_escape_controls(element.get_fuse_path(0).filename()) +
               " takes " + pgmrun_operation_bits(served);
    return "";
}

// A flash block's bits that the road table refuses, then those no flash loader's stage acts on.
std::string children_refused(const PGM_CHAIN_ELEMENT& element, const std::vector<PGMRUN_ROAD_REFUSAL>& refusals)
{
    std::string text = table_refused(element, refusals, PGMRUN_ROAD_MASK::CHILD);
    for (std::size_t i = 0; i < element.children().size(); ++i)
    {
        unsigned mask = element.get_child_operation_mask(static_cast<unsigned>(i));
        for (const PGMRUN_ROAD_REFUSAL& refusal : refusals)
            if (refusal.row->mask == PGMRUN_ROAD_MASK::CHILD && refusal.child == i)
                mask &= ~refusal.bits;
        if (const unsigned refused = mask & ~PGME_LOADER_CHILD_ROAD)
            text += (text.empty() ? "" : "; ") +
                    ("child" + std::to_string(i) + "=" +
                     pgmrun_hex_text(element.get_child_operation_mask(static_cast<unsigned>(i))) + ": " +
                     pgmrun_operations_text(refused) + " would be done by no stage of the flash's road, which takes " +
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
        return "ops=" + pgmrun_hex_text(mask) + " plays the action " + pgmrun_sentence_list(missing) + " of " + file +
               ", which its header does not list" + lists;
    if (const unsigned undone = mask & ~done)
        return "ops=" + pgmrun_hex_text(mask) + ": " + pgmrun_operations_text(undone) + " is done by no action of " + file +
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

} // namespace

bool pgmrun_refuse_work_no_stage_does(PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    return pgmrun_refuse_positions(chain, [mode, &chain](const PGM_CHAIN_ELEMENT& element) {
        const std::vector<PGMRUN_ROAD_REFUSAL> refusals = pgmrun_road_refusals(mode, element);
        std::string own = own_operations_refused(mode, element, refusals);
        if (own.empty())
            own = kq2_pass_refused(mode, chain, element);
        std::string why;
        for (const std::string& part :
             {own, region_refused(element, refusals), fuses_refused(element, refusals),
              children_refused(element, refusals), trace_refused(element)})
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
            pgmrun_refuse_positions(chain, byte_code_actions_refused));
}

bool pgmrun_refuse_in_mode(PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    return !pgmrun_engine_takes_chain(mode, chain) || pgmrun_refuse_work_no_stage_does(mode, chain);
}

bool pgmrun_refuse_before_run(PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    return pgmrun_refuse_description(mode, chain) || pgmrun_refuse_in_mode(mode, chain);
}
