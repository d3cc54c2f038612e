// pgmrun program-device INDEX FILE [--cable NAME] [--child-ops MASK]: programs the device at INDEX
// (1 is the first from the cable's TDI, as pgmrun cables lists them) of the cable's scanned chain
// from FILE, with no chain description. MASK goes to the engine as it is: the operations of the
// device's flash children, bit 31 taking the device's own program operation away; a bit that names
// no operation is refused. A run that succeeds says what it did.
#include "pgmrun_commands.h"
#include "pgmrun_flash.h"
#include "pgmrun_ir_length.h"
#include "pgmrun_run_account.h"

#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_family_operations.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_cdf.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace
{
constexpr const char* PROGRAM_DEVICE_SYNOPSIS = "program-device INDEX FILE [--cable NAME] [--child-ops MASK]";
// The engine's mask for "the device as a whole, no child masks".
constexpr int WHOLE_DEVICE = -1;
// The bit of a child mask that takes the device's own program operation away.
constexpr std::uint32_t CHILDREN_ONLY = 0x80000000u;

// INDEX counts as pgmrun cables and the engine's messages do, from 1; the engine's call counts from 0.
std::string device_at(unsigned index)
{
    return "device " + std::to_string(index);
}

// How to reach the device in the socket of an adapter cable, which is on no chain; "" for another cable.
std::string socket_road(const HWL_HARDWARE& cable)
{
    if (!(cable.features & HWL_FEATURE_SOCKET_ADAPTER))
        return "";
    const std::string device = pgmrun_socket_device(cable);
    const std::string name = device.empty() ? "DEVICE" : device;
    return ": it is a socket adapter, whose socket holds " + (device.empty() ? "its device" : device) +
           " on no chain; program it with pgmrun engage and a chain description of mode JTAG_SOCKET (\"PGMCDF 1\", "
           "\"mode JTAG_SOCKET\", \"device " + name + " ops=0x3 file=FILE\")";
}

// The index names a device of the cable's chain (the JTAG server's hidden TAPs aside); else says
// how many devices the chain has.
bool index_on_chain(const HWL_HARDWARE& cable, unsigned index)
{
    std::vector<HWL_DEVICE> taps;
    if (pgmrun_read_taps(cable.chain, taps) != HWL_OK)
        return true;  // the engine's scan reports what is wrong with the chain
    const auto devices = static_cast<unsigned>(std::count_if(taps.begin(), taps.end(), [](const HWL_DEVICE& tap) {
        return !(tap.features & HWL_DEVICE_FEATURE_DUMMY);
    }));
    if (index <= devices)
        return true;
    const std::string cable_shown = msg_escape_controls(cable.name);
    if (devices == 0)
        std::fprintf(stderr, "pgmrun: the chain of %s has no device%s\n", cable_shown.c_str(), socket_road(cable).c_str());
    else
        std::fprintf(stderr, "pgmrun: the chain of %s has %u device%s (INDEX 1 to %u), so there is no %s\n",
                     cable_shown.c_str(), devices, devices == 1 ? "" : "s", devices, device_at(index).c_str());
    return false;
}

// After the engine found another device at INDEX than the file is for (209015): both, by name.
void explain_other_device(const HWL_HARDWARE& cable, unsigned index, const std::string& file)
{
    std::vector<HWL_DEVICE> taps;
    const std::string wanted = pgmrun_file_device(file);
    if (wanted.empty() || pgmrun_read_taps(cable.chain, taps) != HWL_OK)
        return;
    std::erase_if(taps, [](const HWL_DEVICE& tap) { return (tap.features & HWL_DEVICE_FEATURE_DUMMY) != 0; });
    if (index > taps.size())
        return;
    const std::string found = pgmrun_tap_text(taps[index - 1]);
    const std::string cable_shown = msg_escape_controls(cable.name);
    // The scan found the file's device there: the run read another IDCODE from it than the scan did.
    if (found == wanted)
        std::fprintf(stderr, "pgmrun: %s of %s is %s, the device %s is for, yet the run's IDCODE check read another "
                             "IDCODE from it than the chain's scan did (pgmrun cables lists what the scan finds)\n",
                     device_at(index).c_str(), cable_shown.c_str(), msg_escape_controls(found).c_str(),
                     msg_escape_controls(file).c_str());
    else
        std::fprintf(stderr, "pgmrun: %s of %s is %s, and %s is a file for %s (pgmrun cables lists the chain)\n",
                     device_at(index).c_str(), cable_shown.c_str(), msg_escape_controls(found).c_str(),
                     msg_escape_controls(file).c_str(), msg_escape_controls(wanted).c_str());
}

// A file program-device does not take (byte code, a region's bitstream, a key that names no device, a
// file for a device no JTAG chain serves; the engine would refuse it with no road, or with none of
// its own): what it is and the road that takes it. STAPL text is played by no run.
std::string file_not_taken(const std::string& file)
{
    if (const std::string road = pgmrun_not_for_program_device(file); !road.empty())
        return "is " + road;
    if (fio_get_extension_type(FIO_PATH(file).extension()) == FIO_EXTENSION_JAM)
        return "is STAPL text, which no run plays: a run plays its byte code (.jbc), with pgmrun engage and a chain "
               "description whose one device line is device MULTIPLE ops=MASK file=FILE.jbc";
    return "";
}

bool parse_index(const std::string& text, unsigned* index)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *index = static_cast<unsigned>(std::stoul(text));
    return true;
}

// The engine reads a mask of all 32 bits set as "no child masks", so no user can ask for it.
constexpr unsigned long long RESERVED_MASK = 0xFFFFFFFFull;

// A 32-bit mask, in hexadecimal after "0x" or in decimal: "" and the mask, else what is wrong with it.
std::string parse_mask(const std::string& text, int* mask)
{
    const std::string no_mask = "\"" + text + "\" is no 32-bit MASK (0x2, 0x80000003, ...)";
    const bool hex = text.size() > 2 && (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0);
    const std::string digits = hex ? text.substr(2) : text;
    const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of(allowed) != std::string::npos)
        return no_mask;
    const unsigned long long value = std::stoull(digits, nullptr, hex ? 16 : 10);
    if (value > RESERVED_MASK)
        return no_mask;
    if (value == RESERVED_MASK)
        return "--child-ops " + text + ": all 32 bits set is reserved (it means no child operations; leave --child-ops out)";
    *mask = static_cast<int>(static_cast<std::uint32_t>(value));
    return "";
}

// What a run with the child mask asks of the device itself: its program, unless the mask takes it
// away.
unsigned own_operations_asked(int child_mask)
{
    return child_mask != WHOLE_DEVICE && (static_cast<std::uint32_t>(child_mask) & CHILDREN_ONLY) ? 0u
                                                                                             : unsigned(PGM_OP_PROGRAM);
}

// What a run with the child mask does: the device's own program (unless the mask takes it away) and
// the children's operations.
unsigned operations_asked(int child_mask)
{
    if (child_mask == WHOLE_DEVICE)
        return PGM_OP_PROGRAM;
    return own_operations_asked(child_mask) | (static_cast<std::uint32_t>(child_mask) & ~CHILDREN_ONLY);
}

int run_program_device(const std::vector<std::string>& args)
{
    std::string cable_name;
    std::string mask_text;
    std::vector<std::string> words;
    const std::string fault =
        pgmrun_parse(args, {{"--cable", "NAME", &cable_name}, {"--child-ops", "MASK", &mask_text}}, words);
    if (!fault.empty())
        return pgmrun_usage_error(PROGRAM_DEVICE_SYNOPSIS, fault);
    if (const std::string wrong = pgmrun_word_count_fault(words, 2, "program-device needs an INDEX and a FILE"); !wrong.empty())
        return pgmrun_usage_error(PROGRAM_DEVICE_SYNOPSIS, wrong);
    unsigned index = 0;
    if (!parse_index(words[0], &index))
        return pgmrun_usage_error(PROGRAM_DEVICE_SYNOPSIS, "\"" + words[0] + "\" is no device INDEX (1, 2, ...)");
    if (index == 0)
        return pgmrun_usage_error(PROGRAM_DEVICE_SYNOPSIS, "there is no INDEX 0: positions count from 1, as pgmrun "
                                                           "cables lists them");
    int child_mask = WHOLE_DEVICE;
    if (const std::string wrong = mask_text.empty() ? "" : parse_mask(mask_text, &child_mask); !wrong.empty())
        return pgmrun_usage_error(PROGRAM_DEVICE_SYNOPSIS, wrong);
    if (const std::string wrong = PGMIO_CDF::child_mask_fault(static_cast<std::uint32_t>(child_mask) & ~CHILDREN_ONLY);
        child_mask != WHOLE_DEVICE && !wrong.empty())
        return pgmrun_usage_error(PROGRAM_DEVICE_SYNOPSIS, "--child-ops " + mask_text + ": " + wrong);
    // The children's operations the engine's roads act on, as a chain description's childN= has them.
    if (const unsigned no_road = static_cast<std::uint32_t>(child_mask) & ~CHILDREN_ONLY & ~PGME_LOADER_CHILD_ROAD;
        child_mask != WHOLE_DEVICE && no_road != 0)
        return pgmrun_usage_error(PROGRAM_DEVICE_SYNOPSIS, "--child-ops " + mask_text + ": " +
                                                               pgmrun_operation_bits(no_road) +
                                                               " would be done by no stage of a flash's road, which "
                                                               "takes " + pgmrun_operation_bits(PGME_LOADER_CHILD_ROAD));
    const std::string done = pgmrun_operations_done(operations_asked(child_mask));
    if (done.empty())
        return pgmrun_usage_error(PROGRAM_DEVICE_SYNOPSIS, "--child-ops " + mask_text +
                                                " asks for no operation: bit 31 takes the device's own program away");

    if (const std::string not_taken = file_not_taken(words[1]); !not_taken.empty())
    {
        std::fprintf(stderr, "pgmrun: %s %s\n", msg_escape_controls(words[1]).c_str(), not_taken.c_str());
        return PGMRUN_EXIT_FAILED;
    }
    HWL_HARDWARE cable{};
    if (!pgmrun_select_cable(cable_name, cable))
        return PGMRUN_EXIT_FAILED;
    if (!index_on_chain(cable, index) || !pgmrun_size_idless_devices(cable))
        return PGMRUN_EXIT_FAILED;
    unsigned percent = 0;
    const PGMRUN_ERRORS errors;
    const bool ok = pgme_program_device_in_chain(cable.id, index - 1, words[1].c_str(), &percent, child_mask, nullptr);
    const std::string cable_shown = msg_escape_controls(cable.name);
    const std::string file_shown = msg_escape_controls(words[1]);
    if (ok)
    {
        // What the engine recorded of the device and of each flash block, as engage tells it.
        const std::string told =
            pgmrun_work_words(own_operations_asked(child_mask), pgme_program_device_work_done(), words[1], nullptr);
        std::printf("Device %u of %s, from %s (%u%%): %s\n", index, cable_shown.c_str(), file_shown.c_str(), percent,
                    told.empty() ? "nothing done" : told.c_str());
    }
    // A state that could not be kept has said so, naming its file: the device did what was asked.
    else if (errors.first() != PGMRUN_MSG_SIM_STATE)
    {
        std::fprintf(stderr, "pgmrun: could not %s %s of %s: %s (%u%%)\n",
                     pgmrun_operations_asked(operations_asked(child_mask)).c_str(), device_at(index).c_str(),
                     cable_shown.c_str(), file_shown.c_str(), percent);
        pgmrun_tell_holder(cable);
        // The chain's scan failed (the flat function's own message, or the engine's).
        if (errors.first() == pgme_msg::EPGME_TRACEWELL_OPEN_PROGRAMMER_FAILURE.id ||
            errors.first() == pgme_msg::EPGME_BAD_JTAG_CHAIN.id)
            pgmrun_tell_scan_fault(cable);
        if (pgmrun_cable_failed(cable, errors.first()))
            std::fprintf(stderr, "%s\n", pgmrun_cable_failure_line(cable).c_str());
        // The engine refuses a file for a device it cannot program at INDEX with no message of its own.
        if (errors.first() == pgme_msg::EPGME_DEVICE_IDCODE_ERROR.id || errors.count() == 0)
            explain_other_device(cable, index, words[1]);
    }
    return ok ? 0 : PGMRUN_EXIT_FAILED;
}

const PGMRUN_COMMAND s_program_device("program-device", PROGRAM_DEVICE_SYNOPSIS, "program the device at INDEX (1 is the first from TDI, as cables lists them) of the scanned chain from a file",
                               &run_program_device,
    "  --cable NAME       the cable whose chain is scanned: a unique start of its name will do;\n"
    "                     default the first\n"
    "  --child-ops MASK   the operation mask of every child of the file (a POF's flash blocks; for a\n"
    "                     flash FPGA or flash CPLD its configuration flash, child 0, and user flash,\n"
    "                     child 1), hexadecimal after 0x or decimal. The device keeps its own program\n"
    "                     operation beside them; bit 31 (0x80000000) takes it away, so that the\n"
    "                     children's operations alone run (0x80000002 verifies and writes nothing)\n");
} // namespace
