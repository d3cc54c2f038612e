// pgmrun cables [--flash]: lists the attached cables and, per chain position, what a chain description
// needs to describe it: the device-database name, the IDCODE, the IR length, and the TAPs the JTAG
// server hides (dummy positions), then the devices of its passive-serial port, as a mode PS chain
// description numbers them. A socket-adapter cable says what sits in its socket; with --flash,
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
// left: the length the chain's instruction registers leave it, when they leave it to this TAP alone.
std::string unknown_length_note(const HWL_DEVICE& tap, unsigned long left)
{
    if (tap.idcode != 0)
    {
        // A run takes the length from a line of a name of the user's own: the database's name would
        // be its device, whose length the JTAG server is to know.
        const unsigned long known = pgmrun_known_ir_length(tap);
        const unsigned long length = known ? known : left;
        const std::string ir = std::to_string(length);
        const std::string source = known ? "; the device database gives it " + ir + " bits"
                                   : left ? "; the chain's instruction registers leave it " + ir + " bits"
                                          : "";
        return "  (the JTAG server knows no length for its IDCODE" + source + ": a chain description gives it " +
               (length ? "as ir=" + ir : "its ir=") + " under a name of its own)";
    }
    const std::string ir = std::to_string(left);
    if (left == 0)
        return "  (no IDCODE, and the chain's instruction registers do not tell its length: pgmrun engage runs "
               "past it from a chain description that gives its ir=)";
    return "  (no IDCODE: program-device measures its length, " + ir + " bits; a chain description gives it as ir=" +
           ir + ")";
}

// A TAP the JTAG server hides: the line a chain description gives it, with the length it has.
std::string hidden_note(const HWL_DEVICE& tap)
{
    return "  (hidden by the JTAG server: a chain description gives it as device PGM_DUMMY_PART ir=" +
           std::to_string(tap.ir_length) + " ops=0x0)";
}

void list_taps(const HWL_HARDWARE& cable, const std::vector<HWL_DEVICE>& taps, bool flash)
{
    std::vector<std::string> flash_lines;
    if (flash)
        flash_lines = pgmrun_flash_lines(cable, taps);
    const unsigned long unsized_length = pgmrun_unsized_length(cable, taps);
    std::printf("  %-5s  %-16s  %-10s  %s\n", "index", "device", "IDCODE", "IR");
    unsigned long index = 0;
    for (const HWL_DEVICE& tap : taps) {
        const bool hidden = (tap.features & HWL_DEVICE_FEATURE_DUMMY) != 0;
        const std::string position = hidden ? "-" : std::to_string(++index);
        char idcode[16];
        std::snprintf(idcode, sizeof idcode, tap.idcode ? "0x%08X" : "none", tap.idcode);
        const std::string ir = tap.ir_length ? std::to_string(tap.ir_length) : "unknown";
        const std::string note = hidden ? hidden_note(tap) : tap.ir_length ? "" : unknown_length_note(tap, unsized_length);
        std::printf("  %-5s  %-16s  %-10s  %s%s\n", position.c_str(), pgmrun_database_name(tap, "unknown").c_str(), idcode,
                    ir.c_str(), note.c_str());
        if (!hidden && index <= flash_lines.size() && !flash_lines[index - 1].empty())
            std::printf("  %-5s  %s\n", "", flash_lines[index - 1].c_str());
    }
}

// The devices of the cable's passive-serial port, numbered as a chain description of mode PS numbers
// them (the JTAG chain's numbers are others when it holds other devices too).
void list_passive_serial_port(const HWL_HARDWARE& cable)
{
    unsigned long count = 0;
    std::vector<HWL_DEVICE> devices;
    HWL_ERROR result = hwl_read_passive_serial_chain(cable.chain, &count, nullptr);
    if (result == HWL_ERR_NEED_BUFFER) {
        devices.assign(count, HWL_DEVICE{});
        result = hwl_read_passive_serial_chain(cable.chain, &count, devices.data());
    }
    if (result != HWL_OK && result != HWL_ERR_NEED_BUFFER)
        return;
    devices.resize(result == HWL_OK ? count : 0);
    if (devices.empty()) {
        std::printf("  Passive-serial port: no devices\n");
        return;
    }
    std::printf("  Passive-serial port (a chain description of mode PS numbers its devices so):\n");
    for (std::size_t i = 0; i < devices.size(); ++i)
        std::printf("  %-5zu  %s\n", i + 1, msg_escape_controls(devices[i].name).c_str());
}

// Standard output is buffered when piped and standard error is not: what was listed goes out first,
// so that a fault follows the header of its cable.
void tell_fault(const std::string& fault)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", fault.c_str());
}

// False when the chain could not be read (after saying why on stderr).
bool list_chain(const HWL_HARDWARE& cable, bool flash)
{
    if (!(cable.features & HWL_FEATURE_JTAG)) {
        std::printf("  No JTAG chain: the cable has no JTAG feature\n");
        return true;
    }
    std::vector<HWL_DEVICE> taps;
    if (HWL_ERROR result = pgmrun_read_taps(cable.chain, taps)) {
        const std::string why = result == HWL_ERR_BAD_JTAG_CHAIN ? msg_escape_controls(hwl_get_error_info()) : "";
        tell_fault(result == HWL_ERR_CHAIN_IN_USE
                       ? "  Unable to read the device chain: " + pgmrun_in_use(cable)
                       : "  Unable to read the device chain (JTAG client error " + std::to_string(result) + ")" +
                             (why.empty() ? "" : ": " + why));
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
    const bool read = list_chain(cable, flash);
    if (cable.features & HWL_FEATURE_PASSIVE_SERIAL)
        list_passive_serial_port(cable);
    return read;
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
        std::fputs("No JTAG hardware available\n", stderr);
        return PGMRUN_EXIT_FAILED;
    }
    bool all_read = true;
    for (unsigned long id : ids)
        all_read = list_cable(id, flash) && all_read;
    return all_read ? 0 : PGMRUN_EXIT_FAILED;
}

const PGMRUN_COMMAND s_cables("cables", SYNOPSIS, "list the cables, the devices on their chains, passive-serial ports and in their sockets",
                              &run_cables,
                              "  --flash         also names the flash behind each FPGA's loader IP and each SDM device\n");

} // namespace
