/*
 * Works out what a chain writer must shift to reach one device while the others stay in bypass,
 * and which requested operations such a writer leaves out. The plan's constructor filters the
 * chain down to elements with a TAP, and targets() then walks that list, calling padding_for() for
 * each element that has an operation. The plan and its targets hold plain pointers to the chain's
 * elements, so the chain must outlive both. The remaining functions turn padding, comments and
 * finished text into output.
 */
#include "platform/proglib/proglib_scan_plan.h"

#include "platform/corelib/corelib_fileio.h"

#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_messages.h"

#include <sstream>
#include <utility>

namespace
{
// The element must have a device, as nothing is checked here; callers test that first or take
// elements from the plan's filtered list.
unsigned ir_length_of(const PGM_CHAIN_ELEMENT& element)
{
    return element.get_device()->get_jtag_info()->get_ir_length();
}
}

PGMIO_HIDDEN_TAPS::PLACE PGMIO_HIDDEN_TAPS::between(std::size_t first, std::size_t last) const
{
    PLACE sum;
    // A range reaching past the end is clipped, so an empty list of places sums to zero.
    for (std::size_t place = first; place < last && place < places.size(); ++place)
    {
        sum.ir_bits += places[place].ir_bits;
        sum.taps += places[place].taps;
    }
    return sum;
}

PGMIO_SCAN_PLAN::PGMIO_SCAN_PLAN(const std::vector<PGM_CHAIN_ELEMENT*>& chain, PGMIO_HIDDEN_TAPS hidden_taps)
    : hidden(std::move(hidden_taps))
{
    for (std::size_t i = 0; i < chain.size(); ++i)
    {
        const PGM_CHAIN_ELEMENT* element = chain[i];
        if (element != nullptr && element->get_device() != nullptr && ir_length_of(*element) != 0)
        {
            taps.push_back(element);
            // Skipped elements make positions in taps and in the chain differ, and hidden places
            // are numbered by chain index, so that index is kept too.
            indexes.push_back(i);
        }
    }
}

// tap_index counts within taps, not the chain, and must be below taps.size().
PGMIO_SCAN_PADDING PGMIO_SCAN_PLAN::padding_for(std::size_t tap_index) const
{
    PGMIO_SCAN_PADDING padding;
    for (std::size_t i = 0; i < taps.size(); ++i)
    {
        if (i < tap_index)
        {
            padding.trailer_ir_bits += ir_length_of(*taps[i]);
            ++padding.trailer_devices;
        }
        else if (i > tap_index)
        {
            padding.header_ir_bits += ir_length_of(*taps[i]);
            ++padding.header_devices;
        }
    }
    // The hidden TAPs up to the target's place are nearer TDI, the others nearer TDO.
    const std::size_t place = indexes[tap_index];
    // Place p lies just before element p, hence the + 1. For a target at chain index 2, places 0
    // to 2 go to the trailer and places from 3 on to the header.
    const PGMIO_HIDDEN_TAPS::PLACE before = hidden.between(0, place + 1);
    const PGMIO_HIDDEN_TAPS::PLACE after = hidden.between(place + 1, hidden.places.size());
    padding.trailer_ir_bits += before.ir_bits;
    padding.trailer_devices += before.taps;
    padding.header_ir_bits += after.ir_bits;
    padding.header_devices += after.taps;
    return padding;
}

std::vector<PGMIO_SCAN_TARGET> PGMIO_SCAN_PLAN::targets() const
{
    std::vector<PGMIO_SCAN_TARGET> targets;
    for (std::size_t t = 0; t < taps.size(); ++t)
    {
        const PGM_CHAIN_ELEMENT& element = *taps[t];
        // A device without an operation is no target but still counts in the padding of the
        // others, because padding_for() runs over all of taps.
        if (element.get_operation_mask() == 0)
            continue;
        PGMIO_SCAN_TARGET target;
        target.element = &element;
        target.device = element.get_device();
        target.ir_length = ir_length_of(element);
        target.padding = padding_for(t);
        target.reads_idcode = target.device->get_instruction_code(PGM_INSTR_IDCODE) != PGM_INSTR_UNDEFINED_CODE &&
                              target.device->get_jtag_info()->n_idcodes() != 0;
        targets.push_back(target);
    }
    return targets;
}

// The null test on the device must stay ahead of the calls through it.
bool pgmio_can_configure_over_jtag(const PGM_CHAIN_ELEMENT& element)
{
    const ZOZ_EZIICE* device = element.get_device();
    return (element.get_operation_mask() & PGM_OP_PROGRAM) != 0 && element.get_bitfield() != nullptr &&
           element.get_bitstream_size() != 0 && device != nullptr && !device->is_sdm() &&
           device->get_instruction_code(PGM_INSTR_CONFIGURE) != PGM_INSTR_UNDEFINED_CODE &&
           device->get_instruction_code(PGM_INSTR_STARTUP) != PGM_INSTR_UNDEFINED_CODE;
}

std::vector<PGMIO_UNWRITTEN_OPERATION> pgmio_unwritten_operations(const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    std::vector<PGMIO_UNWRITTEN_OPERATION> unwritten;
    for (std::size_t i = 0; i < chain.size(); ++i)
    {
        const PGM_CHAIN_ELEMENT* element = chain[i];
        if (element == nullptr || element->get_device() == nullptr)
            continue;
        // An empty mask adds no entry, so one element can give none or several.
        const auto add = [&](std::string what, unsigned mask) {
            if (mask != 0)
                unwritten.push_back({i, element, std::move(what), mask});
        };
        // Without a TAP a device takes part in no scan; with one, only its configuration is written.
        const bool has_tap = ir_length_of(*element) != 0;
        // The TAP is tested separately because pgmio_can_configure_over_jtag() does not look at
        // the instruction length. Only the programming bit is ever taken off the "ops" mask; the
        // masks below are listed whole.
        const unsigned written = has_tap && pgmio_can_configure_over_jtag(*element) ? unsigned{PGM_OP_PROGRAM} : 0u;
        add("ops", element->get_operation_mask() & ~written);
        for (unsigned c = 0; c < element->children().size(); ++c)
            add("child" + std::to_string(c), element->get_child_operation_mask(c));
        add("pr_ops", element->get_pr_operation_mask());
        add("fuse_ops", element->setup().fuse_operation_mask);
    }
    return unwritten;
}

std::string pgmio_ones_hex(unsigned n)
{
    // The array is exactly n bits long, so n need not be a multiple of four.
    PGM_BIT_ARRAY bits(n);
    bits.fill(true);
    return bits.to_hex();
}

bool pgmio_write_text_file(const FIO_PATH& path, const std::string& text)
{
    std::string reason;
    if (fio_replace_file(path.fullpath(), text, &reason))
        return true;
    pgmio_post_write_error(path.text(), reason);
    return false;
}

std::string pgmio_comment_lines(const std::string& text, const char* prefix)
{
    std::string out;
    std::istringstream lines(text);
    std::string line;
    // A final newline adds no extra comment line, while a blank line inside the text still gets
    // its prefix: "a\n\nb" gives three lines.
    while (std::getline(lines, line))
        out += std::string(prefix) + line + "\n";
    return out;
}
