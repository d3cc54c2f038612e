// pgmrun engage's check of the IR lengths a chain description gives its devices without an IDCODE
// against the length measured on the cable's chain, and program-device's measure of such a device's
// length (pgmrun_ir_length.h).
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

// What the measured chain leaves for its ID-less devices, when the other TAPs take other_bits.
std::string room_text(unsigned long measured, unsigned long other_bits, std::size_t idless_count)
{
    const std::string others = "the chain's other TAPs (its devices with an IDCODE and the TAPs the JTAG server "
                               "hides) take " + std::to_string(other_bits) + " bits";
    if (measured <= other_bits)
        return others + ", which leaves none";
    const unsigned long left = measured - other_bits;
    return others + ", which leaves " + std::to_string(left) + (left == 1 ? " bit" : " bits") +
           (idless_count == 1 ? " for the device without an IDCODE (ir=" + std::to_string(left) + ")"
                              : " for the devices without an IDCODE together");
}

// The total length of the instruction registers of the cable's chain, every TAP counted (each is
// left in BYPASS); false when the chain cannot be locked or measured.
bool measure_chain(const HWL_HARDWARE& cable, unsigned long& measured)
{
    if (hwl_lock_chain(cable.chain, PGMRUN_LOCK_TIMEOUT_MS) != HWL_OK)
        return false;
    const HWL_ERROR result = hwl_measure_ir_length(cable.chain, &measured);
    hwl_unlock_chain(cable.chain);
    return result == HWL_OK;
}

// A scanned device the JTAG server knows no IR length of, for want of an IDCODE.
bool is_unsized_idless(const HWL_DEVICE& tap)
{
    return (tap.features & HWL_DEVICE_FEATURE_DUMMY) == 0 && tap.idcode == 0 && tap.ir_length == 0;
}


// The chain's ID-less devices by their numbers (as pgmrun cables gives them), and the bits its other
// TAPs take; unsized names the first other TAP whose length nobody knows ("" for none).
struct SCANNED_BITS
{
    std::vector<unsigned long> idless;
    unsigned long other_bits = 0;
    std::string unsized;
};

SCANNED_BITS scanned_bits(const std::vector<HWL_DEVICE>& taps)
{
    SCANNED_BITS scanned;
    unsigned long number = 0;
    for (const HWL_DEVICE& tap : taps)
    {
        const bool hidden = (tap.features & HWL_DEVICE_FEATURE_DUMMY) != 0;
        number += hidden ? 0 : 1;
        if (is_unsized_idless(tap))
        {
            scanned.idless.push_back(number);
            continue;
        }
        const unsigned bits = pgmrun_known_ir_length(tap);
        if (bits == 0 && scanned.unsized.empty())
            scanned.unsized =
                (hidden ? std::string("a TAP the JTAG server hides") : "device " + std::to_string(number)) + " (" +
                pgmrun_tap_text(tap) + ")";
        scanned.other_bits += bits;
    }
    return scanned;
}

// "device 2" or "devices 2 and 4"
std::string devices_text(const std::vector<unsigned long>& numbers)
{
    std::string text = numbers.size() == 1 ? "device " : "devices ";
    for (std::size_t i = 0; i < numbers.size(); ++i)
        text += (i == 0 ? "" : i + 1 == numbers.size() ? " and " : ", ") + std::to_string(numbers[i]);
    return text;
}

// The bits the measured chain leaves a TAP when the others take other_bits, when that is a length
// a TAP can have; 0 when it is not.
unsigned long tap_length_left(unsigned long measured, unsigned long other_bits)
{
    if (measured <= other_bits || measured - other_bits < PGM_IR_LENGTH_LEAST ||
        measured - other_bits > PGM_IR_LENGTH_MOST)
        return 0;
    return measured - other_bits;
}

// Why the measured chain does not give the one ID-less device its length.
std::string unsized_reason(unsigned long measured, const SCANNED_BITS& scanned)
{
    if (!scanned.unsized.empty())
        return "the length of " + scanned.unsized + " is known to nobody either";
    const std::string room = "its instruction registers are " + std::to_string(measured) + " bits long in all, and " +
                             room_text(measured, scanned.other_bits, scanned.idless.size());
    if (scanned.idless.size() > 1)
        return room + ", which does not tell each its own";
    if (measured <= scanned.other_bits)
        return room;
    return room + (measured - scanned.other_bits < PGM_IR_LENGTH_LEAST
                       ? ", fewer than a TAP's " + std::to_string(PGM_IR_LENGTH_LEAST)
                       : ", more than a TAP's " + std::to_string(PGM_IR_LENGTH_MOST));
}

// The length the measured chain leaves its one ID-less device, when it leaves one a TAP can have;
// 0 when it does not.
unsigned long length_left(unsigned long measured, const SCANNED_BITS& scanned)
{
    if (!scanned.unsized.empty() || scanned.idless.size() != 1)
        return 0;
    return tap_length_left(measured, scanned.other_bits);
}

// Gives the JTAG server the one ID-less device's length the measured chain leaves it.
bool define_from_measure(const HWL_HARDWARE& cable, unsigned long measured, const SCANNED_BITS& scanned)
{
    HWL_DEVICE definition{};
    definition.ir_length = static_cast<std::uint8_t>(length_left(measured, scanned));
    definition.name = "";
    return definition.ir_length != 0 &&
           hwl_define_device(cable.chain, scanned.idless.front() - 1, &definition) == HWL_OK;
}
} // namespace

unsigned pgmrun_known_ir_length(const HWL_DEVICE& tap)
{
    if (tap.ir_length != 0 || tap.idcode == 0)
        return tap.ir_length;
    const ZOZ_EZIICE* device = ZOZ_EZIICE_INDEX::lookup_device(static_cast<int>(tap.idcode), false);
    const PGM_JTAG_INFO* jtag = device ? device->get_jtag_info() : nullptr;
    return jtag ? jtag->get_ir_length() : 0;
}

unsigned long pgmrun_unsized_length(const HWL_HARDWARE& cable, const std::vector<HWL_DEVICE>& taps)
{
    const auto unsized = [](const HWL_DEVICE& tap) { return pgmrun_known_ir_length(tap) == 0; };
    unsigned long measured = 0;
    if (std::count_if(taps.begin(), taps.end(), unsized) != 1 || !measure_chain(cable, measured))
        return 0;
    unsigned long other_bits = 0;
    for (const HWL_DEVICE& tap : taps)
        other_bits += pgmrun_known_ir_length(tap);
    return tap_length_left(measured, other_bits);
}

void pgmrun_tell_scan_fault(const HWL_HARDWARE& cable)
{
    std::vector<HWL_DEVICE> taps;
    if (pgmrun_read_taps(cable.chain, taps) != HWL_ERR_BAD_JTAG_CHAIN || *hwl_get_error_info() == '\0')
        return;
    std::fprintf(stderr, "pgmrun: the JTAG server cannot scan the chain of %s: %s\n",
                 msg_escape_controls(cable.name).c_str(), msg_escape_controls(hwl_get_error_info()).c_str());
}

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
    if (!measure_chain(cable, measured) || measured == described.other_bits + described.idless_bits)
        return true;
    std::fprintf(stderr,
                 "pgmrun: the instruction registers of the chain of %s are %lu bits long in all, where the chain "
                 "description's add up to %lu: %s, and %s; nothing was run\n",
                 msg_escape_controls(cable.name).c_str(), measured, described.other_bits + described.idless_bits,
                 idless_text(chain, described).c_str(),
                 room_text(measured, described.other_bits, described.idless.size()).c_str());
    return false;
}

bool pgmrun_size_idless_devices(const HWL_HARDWARE& cable)
{
    std::vector<HWL_DEVICE> taps;
    if (pgmrun_read_taps(cable.chain, taps) != HWL_OK || std::none_of(taps.begin(), taps.end(), is_unsized_idless))
        return true;
    const SCANNED_BITS scanned = scanned_bits(taps);
    unsigned long measured = 0;
    if (!measure_chain(cable, measured))
        return true;
    const std::string cable_shown = msg_escape_controls(cable.name);
    const std::string devices = devices_text(scanned.idless);
    if (define_from_measure(cable, measured, scanned))
    {
        const unsigned long bits = measured - scanned.other_bits;
        std::printf("pgmrun: %s of %s has no IDCODE; the chain's instruction registers leave it %lu bit%s, which "
                    "the run takes as its length (ir=%lu)\n",
                    devices.c_str(), cable_shown.c_str(), bits, bits == 1 ? "" : "s", bits);
        return true;
    }
    const bool one = scanned.idless.size() == 1;
    std::fprintf(stderr,
                 "pgmrun: %s of %s %s no IDCODE, and the chain does not tell %s instruction-register length%s: %s. "
                 "Nothing was run: pgmrun engage runs past %s from a chain description that gives %s its ir= (a "
                 "line such as device BOARD_CPLD ir=8 ops=0x0 at %s position; pgmrun cables lists the chain)\n",
                 devices.c_str(), cable_shown.c_str(), one ? "has" : "have", one ? "its" : "their", one ? "" : "s",
                 unsized_reason(measured, scanned).c_str(), one ? "it" : "them", one ? "it" : "each",
                 one ? "its" : "each one's");
    return false;
}
