// pgmrun engage's check of the IR lengths a chain description gives its devices without an IDCODE
// against the length measured on the cable's chain (pgmrun_ir_length.h).
#include "pgmrun_ir_length.h"

#include "pgmrun_commands.h"

#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_jtag_info.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace
{
// A device the description knows by its IR length alone: no IDCODE to compare, IDCODE 0 allowed.
bool has_no_idcode(const PGM_CHAIN_ELEMENT& element)
{
    const PGM_JTAG_INFO* jtag = element.get_device()->get_jtag_info();
    return jtag && jtag->n_idcodes() == 0 && jtag->allows_idcode_zero();
}

unsigned described_ir_length(const PGM_CHAIN_ELEMENT& element)
{
    const PGM_JTAG_INFO* jtag = element.get_device()->get_jtag_info();
    return jtag ? jtag->get_ir_length() : 0;
}

// What the description makes of the chain's IR bits: the ID-less positions with their ir=, and
// the bits the other TAPs take (the devices with an IDCODE by what the chain knows of them, the
// hidden TAPs as the JTAG server knows them). False when some TAP's length is known to nobody.
struct DESCRIBED_BITS
{
    std::vector<const PGM_CHAIN_ELEMENT*> idless;
    unsigned long idless_bits = 0;
    unsigned long other_bits = 0;
};

bool describe_ir_bits(const std::vector<HWL_DEVICE>& taps, const std::vector<PGM_CHAIN_ELEMENT*>& devices,
                      DESCRIBED_BITS& described)
{
    std::size_t position = 0;
    for (const HWL_DEVICE& tap : taps)
    {
        const bool hidden = (tap.features & HWL_DEVICE_FEATURE_DUMMY) != 0;
        if (!hidden && position >= devices.size())
            return false;
        const PGM_CHAIN_ELEMENT* element = hidden ? nullptr : devices[position++];
        if (element && has_no_idcode(*element))
        {
            described.idless.push_back(element);
            described.idless_bits += described_ir_length(*element);
            continue;
        }
        const unsigned bits = tap.ir_length != 0 || !element ? tap.ir_length : described_ir_length(*element);
        if (bits == 0)
            return false;
        described.other_bits += bits;
    }
    return position == devices.size();
}

// "position 2 (NOID) is given ir=6, position 5 (BOARD_CPLD) ir=4"
std::string idless_text(const std::vector<PGM_CHAIN_ELEMENT*>& chain, const DESCRIBED_BITS& described)
{
    std::string text;
    for (const PGM_CHAIN_ELEMENT* element : described.idless)
        text += (text.empty() ? "" : ", ") + std::string("position ") + pgmrun_device_text(chain, *element) +
                (text.empty() ? " is given" : "") + " ir=" + std::to_string(described_ir_length(*element));
    return text;
}

// What the measured chain leaves for the ID-less devices.
std::string room_text(unsigned long measured, const DESCRIBED_BITS& described)
{
    const std::string others = "the chain's other TAPs (its devices with an IDCODE and the TAPs the JTAG server "
                               "hides) take " + std::to_string(described.other_bits) + " bits";
    if (measured <= described.other_bits)
        return others + ", which leaves none";
    const unsigned long left = measured - described.other_bits;
    return others + ", which leaves " + std::to_string(left) + (left == 1 ? " bit" : " bits") +
           (described.idless.size() == 1 ? " for the device without an IDCODE (ir=" + std::to_string(left) + ")"
                                         : " for the devices without an IDCODE together");
}
} // namespace

bool pgmrun_ir_lengths_add_up(const HWL_HARDWARE& cable, const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    const std::vector<PGM_CHAIN_ELEMENT*> devices = pgmrun_chain_positions(chain);
    if (std::none_of(devices.begin(), devices.end(), [](const PGM_CHAIN_ELEMENT* e) { return has_no_idcode(*e); }))
        return true;
    std::vector<HWL_DEVICE> taps;
    DESCRIBED_BITS described;
    if (pgmrun_read_taps(cable.chain, taps) != HWL_OK || !describe_ir_bits(taps, devices, described))
        return true;
    unsigned long measured = 0;
    if (hwl_lock_chain(cable.chain, PGMRUN_LOCK_TIMEOUT_MS) != HWL_OK)
        return true;
    const HWL_ERROR result = hwl_measure_ir_length(cable.chain, &measured);
    hwl_unlock_chain(cable.chain);
    if (result != HWL_OK || measured == described.other_bits + described.idless_bits)
        return true;
    std::fprintf(stderr,
                 "pgmrun: the instruction registers of the chain of %s are %lu bits long in all, where the chain "
                 "description's add up to %lu: %s, and %s; nothing was run\n",
                 msg_escape_controls(cable.name).c_str(), measured, described.other_bits + described.idless_bits,
                 idless_text(chain, described).c_str(), room_text(measured, described).c_str());
    return false;
}
