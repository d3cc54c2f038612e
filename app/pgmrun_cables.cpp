// pgmrun cables [--flash]: lists the attached cables and, per chain position, what a chain description
// needs to describe it: the device-database name, the IDCODE, the IR length, and the TAPs the JTAG
// server hides (dummy positions). A socket-adapter cable says what sits in its socket; with --flash,
// each FPGA and SDM device says which flash its loader IP or its SDM names (pgmrun_flash.h).
#include "pgmrun_commands.h"
#include "pgmrun_flash.h"
#include "pgmrun_ir_length.h"

#include "platform/corelib/corelib_messages.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* SYNOPSIS = "cables [--flash]";

// What the row of a TAP whose IR length the JTAG server does not know adds: how a run learns it.
std::string unknown_length_note(const HWL_DEVICE& tap, unsigned long idless_length)
{
    if (tap.idcode != 0)
        return "  (give its ir= in a chain description)";
    if (idless_length == 0)
        return "  (no IDCODE, and the chain's instruction registers do not tell its length: pgmrun engage runs "
               "past it from a chain description that gives its ir=)";
    const std::string ir = std::to_string(idless_length);
    return "  (no IDCODE: program-device measures its length, " + ir + " bits; a chain description gives it as ir=" +
           ir + ")";
}

void list_taps(const HWL_HARDWARE& cable, const std::vector<HWL_DEVICE>& taps, bool flash)
{
    std::vector<std::string> flash_lines;
    if (flash)
        flash_lines = pgmrun_flash_lines(cable, taps);
    const unsigned long idless_length = pgmrun_idless_length(cable, taps);
    std::printf("  %-5s  %-16s  %-10s  %s\n", "index", "device", "IDCODE", "IR");
    unsigned long index = 0;
    for (const HWL_DEVICE& tap : taps) {
        const bool hidden = (tap.features & HWL_DEVICE_FEATURE_DUMMY) != 0;
        const std::string position = hidden ? "-" : std::to_string(++index);
        char idcode[16];
        std::snprintf(idcode, sizeof idcode, tap.idcode ? "0x%08X" : "none", tap.idcode);
        const std::string ir = tap.ir_length ? std::to_string(tap.ir_length) : "unknown";
        std::printf("  %-5s  %-16s  %-10s  %s%s\n", position.c_str(), pgmrun_database_name(tap, "unknown").c_str(), idcode, ir.c_str(),
                    hidden ? "  (hidden by the JTAG server: a PGM_DUMMY_PART position in a chain description)"
                           : (tap.ir_length ? "" : unknown_length_note(tap, idless_length).c_str()));
        if (!hidden && index <= flash_lines.size() && !flash_lines[index - 1].empty())
            std::printf("  %-5s  %s\n", "", flash_lines[index - 1].c_str());
    }
}

// Standard output is buffered when piped and standard error is not: what was listed goes out first,
// so that a fault follows the header of its cable.
void tell_fault(const std::string& fault)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", fault.c_str());
}

// False when the cable or its chain could not be read (after saying why on stderr).
bool list_cable(unsigned long id, bool flash)
{
    HWL_HARDWARE cable{};
    if (HWL_ERROR result = hwl_find_hardware(id, &cable, 0)) {
        tell_fault(std::to_string(id) + ") Unable to find the cable (JTAG client error " + std::to_string(result) + ")");
        return false;
    }
    std::printf("%lu) %s (features 0x%lX: %s)\n", id, msg_escape_controls(cable.name).c_str(), cable.features,
                pgmrun_feature_names(cable.features).c_str());
    if (!(cable.features & HWL_FEATURE_JTAG)) {
        std::printf("  No JTAG chain: the cable has no JTAG feature\n");
        return true;
    }
    std::vector<HWL_DEVICE> taps;
    if (HWL_ERROR result = pgmrun_read_taps(cable.chain, taps)) {
        tell_fault(result == HWL_ERR_CHAIN_IN_USE
                       ? "  Unable to read the device chain: " + pgmrun_in_use(cable)
                       : "  Unable to read the device chain (JTAG client error " + std::to_string(result) + ")");
        return false;
    }
    // A device in a socket is on no chain: the adapter and the device say what is there.
    if (taps.empty() && (cable.features & HWL_FEATURE_SOCKET_ADAPTER))
        std::printf("  %s\n", pgmrun_socket_content(cable).c_str());
    else if (taps.empty())
        std::printf("  No devices on the chain\n");
    else
        list_taps(cable, taps, flash);
    return true;
}

int run_cables(const std::vector<std::string>& args)
{
    bool flash = false;
    std::vector<std::string> words;
    const std::string fault = pgmrun_parse(args, {{"--flash", "", nullptr, &flash}}, words);
    if (!fault.empty())
        return pgmrun_usage_error(SYNOPSIS, fault);
    if (const std::string wrong = pgmrun_word_count_fault(words, 0); !wrong.empty())
        return pgmrun_usage_error(SYNOPSIS, wrong);
    const std::vector<unsigned long> ids = pgmrun_cable_ids();
    if (ids.empty()) {
        std::fprintf(stderr, "No JTAG hardware available%s\n", pgmrun_why_no_cable().c_str());
        return PGMRUN_EXIT_FAILED;
    }
    bool all_read = true;
    for (unsigned long id : ids)
        all_read = list_cable(id, flash) && all_read;
    return all_read ? 0 : PGMRUN_EXIT_FAILED;
}

const PGMRUN_COMMAND s_cables("cables", SYNOPSIS, "list the cables, the devices on their chains and in their sockets",
                              &run_cables,
                              "  --flash         also names the flash behind each FPGA's loader IP and each SDM device\n");

} // namespace
