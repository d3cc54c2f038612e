// pgmrun engage's checks of the mode before the run (pgmrun_mode.h).
#include "pgmrun_mode.h"

#include "pgmrun_commands.h"
#include "pgmrun_flash.h"
#include "pgmrun_road_table.h"

#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_family_operations.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

#include <cstdio>
#include <string>

namespace
{
// Family types above this one are outside the engine's legality tables.
constexpr int LAST_LEGALITY_FAMILY_TYPE = 78;

// The cable features each mode needs.
struct MODE_NEEDS
{
    PGM_PROGRAMMING_MODE mode;
    unsigned long features;
    const char* text;
};
constexpr MODE_NEEDS MODE_NEEDS_TABLE[] = {
    {PGM_MODE_PASSIVE_SERIAL, HWL_FEATURE_PASSIVE_SERIAL, "passive-serial"},
    {PGM_MODE_JTAG_SOCKET, HWL_FEATURE_JTAG | HWL_FEATURE_SOCKET_ADAPTER, "JTAG (socket adapter)"},
    {PGM_MODE_JTAG, HWL_FEATURE_JTAG, "JTAG"},
    {PGM_MODE_ACTIVE_SERIAL, HWL_FEATURE_ACTIVE_SERIAL, "active-serial"},
};

const MODE_NEEDS& needs_of(PGM_PROGRAMMING_MODE mode)
{
    for (const MODE_NEEDS& row : MODE_NEEDS_TABLE)
        if (row.mode == mode)
            return row;
    return MODE_NEEDS_TABLE[2];
}

// The attached cables that have every feature of `features`, by name: "A, B"; "" when none has.
std::string cables_with(unsigned long features)
{
    std::string names;
    for (unsigned long id : pgmrun_cable_ids())
    {
        HWL_HARDWARE record{};
        if (hwl_find_hardware(id, &record, 0) == HWL_OK && (record.features & features) == features)
            names += (names.empty() ? "" : ", ") + msg_escape_controls(record.name);
    }
    return names;
}

bool cable_has_features(const HWL_HARDWARE& cable, PGM_PROGRAMMING_MODE mode)
{
    const MODE_NEEDS& needs = needs_of(mode);
    const unsigned long missing = needs.features & ~cable.features;
    if (missing == 0)
        return true;
    const std::string others = cables_with(needs.features);
    std::fprintf(stderr, "pgmrun: cable %s has no %s feature (its features: %s), which the %s mode needs%s\n",
                 msg_escape_controls(cable.name).c_str(), pgmrun_feature_names(missing).c_str(),
                 pgmrun_feature_names(cable.features).c_str(), needs.text,
                 others.empty() ? "" : ("; the cables that have it: " + others).c_str());
    return false;
}

// A socket-adapter cable has no JTAG chain: what it serves is the device in its socket, alone, in
// the socket mode. The algorithms compare no chain in the JTAG mode there and would blame a file or
// a device the user never meant; a JTAG description of the socket's device is run as the socket
// serves it, one of anything else refused naming the cable.
bool socket_takes_description(PGM_PROGRAMMING_MODE& mode, const HWL_HARDWARE& cable,
                              const std::vector<PGM_CHAIN_ELEMENT*>& chain, std::string& note)
{
    if (mode != PGM_MODE_JTAG || !(cable.features & HWL_FEATURE_SOCKET_ADAPTER))
        return true;
    const std::vector<PGM_CHAIN_ELEMENT*> described = pgmrun_chain_positions(chain);
    const std::string takes = pgmrun_socket_device(cable);
    const std::string device = takes.empty() ? "the device in its socket" : "the device in its socket (" + takes + ")";
    // An adapter pgmrun does not know: the socket mode's adapter check says what it takes.
    if (described.size() == 1 && (takes.empty() || described[0]->get_device()->get_name() == takes))
    {
        mode = PGM_MODE_JTAG_SOCKET;
        note = " (the cable has no JTAG chain: it serves " + device + " in this mode)";
        return true;
    }
    const std::string has = described.size() == 1 ? msg_escape_controls(described[0]->get_device()->get_name())
                                                  : std::to_string(described.size()) + " devices";
    std::fprintf(stderr, "pgmrun: cable %s is a socket adapter with no JTAG chain: it takes %s alone, in mode "
                         "jtag_socket; the chain description describes %s\n",
                 msg_escape_controls(cable.name).c_str(), device.c_str(), has.c_str());
    return false;
}

// Why the engine refuses a position in the mode, in pgmrun's words.
std::string refusal_reason(PGM_PROGRAMMING_MODE mode, PGM_CHAIN_ELEMENT& element)
{
    const ZOZ_EZIICE* device = element.get_device();
    const unsigned mask = element.get_operation_mask() & ~PGM_OP_IGNORED;
    const std::string mode_text = needs_of(mode).text;
    const std::string asked = "ops=0x" + [mask] {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X", mask);
        return std::string(hex);
    }();
    // An SDM device's operation asked alone runs in the JTAG mode.
    if (mode != PGM_MODE_JTAG && pgme_sdm_alone_operation(device, mask))
        return pgmrun_operations_text(mask) + " of an SDM device, asked alone, runs in the JTAG mode: it does not "
               "suit the " + mode_text + " mode";
    if (mode == PGM_MODE_PASSIVE_SERIAL)
        return std::string("the device takes no part in a passive-serial chain") + (mask == 0 ? ", even with ops=0x0" : "") +
               ": a passive-serial chain description names only the devices on the cable's passive-serial port "
               "(pgmrun cables lists them)";
    if (device->get_family_type() > LAST_LEGALITY_FAMILY_TYPE)
        return "the engine takes none of its operations (" + asked + ") in the " + mode_text + " mode";
    // The device's operation table leaves out an examine that the device runs alone.
    if (PGME_PROGRAMMER::examine_must_run_alone(mode, &element))
        return "operation 0x8 (examine) runs alone on this device in the " + mode_text +
               " mode; ask for it in a chain description of its own";
    unsigned legal = 0;
    const bool is_legal = PGME_PROGRAMMER::device_is_legal(mode, device, &legal, element.get_path().extension(), true, false);
    if (!is_legal && mask != 0)
        return pgmrun_operations_text(mask) + (mask & (mask - 1) ? " do" : " does") + " not suit the " + mode_text +
               " mode: the device takes no operation in it";
    if (is_legal && (mask & ~legal))
        return "operation " + pgmrun_operation_bits(mask & ~legal) + " does not suit the " + mode_text +
               " mode; the device takes " + (legal ? pgmrun_operation_bits(legal) : "no operation (ops=0x0)");
    return "the engine does not take it (" + asked + ") in the " + mode_text + " mode";
}
} // namespace

const char* pgmrun_mode_text(PGM_PROGRAMMING_MODE mode) { return needs_of(mode).text; }

bool pgmrun_cable_serves_mode(PGM_PROGRAMMING_MODE& mode, const HWL_HARDWARE& cable,
                              const std::vector<PGM_CHAIN_ELEMENT*>& chain, std::string& note)
{
    return cable_has_features(cable, mode) && socket_takes_description(mode, cable, chain, note);
}

bool pgmrun_engine_takes_chain(PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    return !pgmrun_refuse_positions(chain, [mode](PGM_CHAIN_ELEMENT& element) {
        return PGME_PROGRAMMER::element_suits_mode(mode, &element) ? std::string() : refusal_reason(mode, element);
    });
}
