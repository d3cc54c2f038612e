// The command-line and cable helpers that pgmrun's sub-commands share.
#include "pgmrun_commands.h"

#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_io_types.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives the sub-commands one shared way to read a command line, find cables, walk a chain
// description and word their reports. Checks that return a text give an empty string for no fault
// and leave the printing to the caller, while refusals that return a bool print their reason on
// stderr themselves. Chain positions count from 1 with dummy elements left out, so that the
// numbers in messages agree with each other.
struct FEATURE_NAME
{
    unsigned long bit;
    const char* name;
};

constexpr FEATURE_NAME FEATURES[] = {
    {HWL_FEATURE_JTAG, "JTAG"},
    {HWL_FEATURE_PASSIVE_SERIAL, "passive serial"},
    {HWL_FEATURE_SOCKET_ADAPTER, "socket adapter"},
    {HWL_FEATURE_ACTIVE_SERIAL, "active serial"},
    {HWL_FEATURE_HIGH_SPEED, "high speed"},
};

// One operation bit with its wordings: name for lists and requests, done for a finished run, doing
// for one in progress.
struct OPERATION_NAME
{
    unsigned bit;
    const char* name;
    const char* done;
    const char* doing;
};
// In the order a run does them.
constexpr OPERATION_NAME OPERATIONS[] = {
    {PGM_OP_ERASE, "erase", "erased", "erasing"},
    {PGM_OP_EXAMINE, "examine", "examined", "examining"},
    {PGM_OP_BLANK_CHECK, "blank-check", "blank-checked", "blank-checking"},
    {PGM_OP_PROGRAM, "program", "programmed", "programming"},
    {PGM_OP_VERIFY, "verify", "verified", "verifying"},
    {PGM_OP_SECURE, "secure", "secured", "securing"},
    {PGM_OP_CHECKSUM, "read checksum", "checksum read", "reading the checksum"},
};

// Each set bit of the mask in words, joined by ", ": with its value ("0x2 (verify)") or by its name
// alone ("verify"); a bit that names no operation by its value.
std::string operation_list(unsigned mask, bool with_values)
{
    std::string text;
    // Bits come out in ascending value, not in table order: 0x3 gives 0x1, then 0x2. The test for
    // 0 ends the loop when the top bit is shifted out; without it a mask with that bit set would
    // loop forever, since 0 <= mask holds.
    for (unsigned bit = 1; bit != 0 && bit <= mask; bit <<= 1) {
        if (!(mask & bit))
            continue;
        const char* name = nullptr;
        for (const OPERATION_NAME& row : OPERATIONS)
            if (row.bit == bit)
                name = row.name;
        char number[16];
        std::snprintf(number, sizeof number, "0x%X", bit);
        const std::string piece = !name ? number : with_values ? std::string(number) + " (" + name + ")" : name;
        text += (text.empty() ? "" : ", ") + piece;
    }
    return text;
}

// Matches the whole name, so abbreviations are not accepted. The result points into the caller's
// vector and is valid only as long as that is.
const PGMRUN_OPTION* find_option(const std::vector<PGMRUN_OPTION>& options, const std::string& name)
{
    for (const PGMRUN_OPTION& option : options)
        if (name == option.name)
            return &option;
    return nullptr;
}

void list_cables_on_stderr()
{
    const std::vector<unsigned long> ids = pgmrun_cable_ids();
    if (ids.empty()) {
        std::fputs("There is no cable.\n", stderr);
        return;
    }
    std::fputs("The cables are:\n", stderr);
    for (unsigned long id : ids) {
        HWL_HARDWARE record{};
        // A cable that can no longer be looked up by its id is left out of the list.
        if (hwl_find_hardware(id, &record, 0) == HWL_OK)
            std::fprintf(stderr, "  %lu) %s\n", id, msg_escape_controls(record.name).c_str());
    }
}

} // namespace

std::vector<unsigned long> pgmrun_cable_ids()
{
    unsigned long count = 0;
    // The first call passes no buffer and only asks for the count, so "need buffer" is the
    // expected answer here. A failure of either call gives an empty list, which callers cannot
    // tell from having no cable.
    if (hwl_list_hardware(&count, nullptr) != HWL_ERR_NEED_BUFFER || count == 0)
        return {};
    std::vector<unsigned long> ids(count);
    if (hwl_list_hardware(&count, ids.data()) != HWL_OK)
        return {};
    // The second call may report another count than the first, and only that many ids were filled
    // in.
    ids.resize(count);
    return ids;
}

std::string pgmrun_database_name(const HWL_DEVICE& tap, const std::string& unknown)
{
    // An IDCODE of 0 means the device has none, so it is never looked up.
    const ZOZ_EZIICE* device = tap.idcode ? ZOZ_EZIICE_INDEX::lookup_device(int(tap.idcode), false) : nullptr;
    return device ? device->get_name() : unknown;
}

std::string pgmrun_tap_text(const HWL_DEVICE& tap)
{
    if (tap.idcode == 0)
        return "a device without an IDCODE";
    char idcode[16];
    std::snprintf(idcode, sizeof idcode, "0x%08X", tap.idcode);
    return pgmrun_database_name(tap, std::string("an unknown device (IDCODE ") + idcode + ")");
}

// Values are stored through the options' pointers as they are met, so a fault later in the line
// leaves earlier ones already set. An option given twice keeps its last value.
std::string pgmrun_parse(const std::vector<std::string>& args, const std::vector<PGMRUN_OPTION>& options,
                         std::vector<std::string>& words)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty argument or a lone "-" counts as a plain word; anything longer that starts with
        // "-" must be a known option.
        if (arg.size() < 2 || arg[0] != '-') {
            words.push_back(arg);
            continue;
        }
        // Without "=", find gives npos and substr(0, npos) is the whole argument. "--tries=5"
        // splits into "--tries" and "5", while "--tries 5" takes its value from the next argument,
        // even one that starts with "-".
        const std::size_t equals = arg.find('=');
        const PGMRUN_OPTION* option = find_option(options, arg.substr(0, equals));
        if (!option)
            return "unknown option \"" + arg.substr(0, equals) + "\"";
        if (option->flag) {
            if (equals != std::string::npos)
                return std::string(option->name) + " takes no value";
            *option->flag = true;
            continue;
        }
        if (equals != std::string::npos)
            *option->value = arg.substr(equals + 1);
        else if (i + 1 < args.size())
            *option->value = args[++i];
        else
            return std::string(option->name) + " needs a " + option->value_name;
        // Catches both "--cable=" and a quoted empty argument, so an empty value after parsing
        // means the option was absent or its default is empty.
        if (option->value->empty())
            return std::string(option->name) + " needs a " + option->value_name + ", not an empty word";
    }
    return "";
}

std::string pgmrun_word_count_fault(const std::vector<std::string>& words, std::size_t count,
                                    const std::string& missing)
{
    if (words.size() < count)
        return missing;
    // words[count] is the first word too many: with count 2 and three words, words[2] is quoted.
    if (words.size() > count)
        return "unexpected argument \"" + words[count] + "\"";
    return "";
}

int pgmrun_usage_error(const std::string& synopsis, const std::string& fault)
{
    // A fault often quotes a word of the command line, which may hold any byte.
    std::fprintf(stderr, "pgmrun: %s\nusage: pgmrun %s\n", msg_escape_controls(fault).c_str(), synopsis.c_str());
    return PGMRUN_EXIT_USAGE;
}

// Returns the rest of a sentence about the folder, for the caller to put the name before it; empty
// when files can be made there.
std::string pgmrun_folder_fault(const std::string& folder)
{
    struct stat info{};
    if (::stat(folder.c_str(), &info) != 0)
        return "does not exist";
    if (!S_ISDIR(info.st_mode))
        return "is not a folder";
    // A file made and removed at once: only a write tells (a read-only file system, a folder whose
    // mode, access list or kind refuses new files, root's writes too).
    std::string probe = folder + "/.pgmrun-probe-XXXXXX";
    // mkstemp replaces the X's in place, so probe then holds the real file name that unlink needs.
    const int fd = ::mkstemp(probe.data());
    if (fd < 0)
        return std::string("may not be written (") + std::strerror(errno) + ")";
    ::close(fd);
    ::unlink(probe.c_str());
    return "";
}

// An empty name selects the first cable listed. The record is cleared first, so it holds no data
// from an earlier lookup when this fails.
bool pgmrun_select_cable(const std::string& name, HWL_HARDWARE& record)
{
    record = HWL_HARDWARE{};
    if (name.empty()) {
        const std::vector<unsigned long> ids = pgmrun_cable_ids();
        if (!ids.empty() && hwl_find_hardware(ids[0], &record, 0) == HWL_OK)
            return true;
        std::fputs("pgmrun: no cable is attached\n", stderr);
        return false;
    }
    const HWL_ERROR result = hwl_find_hardware(name.c_str(), &record, 0);
    if (result == HWL_OK)
        return true;
    // For a lookup by name, this result is taken to mean that the start given fits more than one
    // cable.
    if (result == HWL_ERR_FAILED)
        std::fprintf(stderr, "pgmrun: several cables' names start with \"%s\"; name one of them fully\n",
                     msg_escape_controls(name).c_str());
    else
        std::fprintf(stderr, "pgmrun: no cable named \"%s\"\n", msg_escape_controls(name).c_str());
    list_cables_on_stderr();
    return false;
}

// Bits without a row in FEATURES are not shown, so "none" means that no named feature is set.
std::string pgmrun_feature_names(unsigned long features)
{
    std::string names;
    for (const FEATURE_NAME& feature : FEATURES)
        if (features & feature.bit)
            names += (names.empty() ? "" : ", ") + std::string(feature.name);
    return names.empty() ? "none" : names;
}

HWL_ERROR pgmrun_read_taps(HWL_CHAIN* chain, std::vector<HWL_DEVICE>& taps)
{
    taps.clear();
    // The lock is held across both reads, so the count from the first stays right for the buffer
    // of the second.
    HWL_ERROR result = hwl_lock_chain(chain, PGMRUN_LOCK_TIMEOUT_MS);
    if (result != HWL_OK)
        return result;
    unsigned long count = 0;
    result = hwl_read_tap_chain(chain, &count, nullptr, true);
    if (result == HWL_ERR_NEED_BUFFER) {
        taps.assign(count, HWL_DEVICE{});
        result = hwl_read_tap_chain(chain, &count, taps.data(), true);
    }
    // Nothing returns between the lock and this line, so a failed read gives the chain back too.
    hwl_unlock_chain(chain);
    // After a failed read the blank entries made for the buffer are dropped, so taps is empty
    // unless the result is HWL_OK.
    taps.resize(result == HWL_OK ? count : 0);
    return result;
}

bool pgmrun_is_dummy(const PGM_CHAIN_ELEMENT& element)
{
    return element.get_device()->get_name() == "PGM_DUMMY_PART";
}

// Goes through every position even after a refusal, so the user sees all the reasons in one run.
// The reason is printed as it comes: the callback must escape any outside text it puts in.
bool pgmrun_refuse_positions(const std::vector<PGM_CHAIN_ELEMENT*>& chain,
                             const std::function<std::string(PGM_CHAIN_ELEMENT&)>& why)
{
    bool refused = false;
    const std::vector<PGM_CHAIN_ELEMENT*> positions = pgmrun_chain_positions(chain);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const std::string reason = why(*positions[i]);
        if (reason.empty())
            continue;
        std::fprintf(stderr, "pgmrun: position %zu (%s): %s\n", i + 1,
                     msg_escape_controls(positions[i]->get_device()->get_name()).c_str(), reason.c_str());
        refused = true;
    }
    return refused;
}

// Work can be asked through any of four masks, so an element whose main operation mask is 0 may
// still have something to do.
bool pgmrun_asks_for_work(const PGM_CHAIN_ELEMENT& element)
{
    return (element.get_operation_mask() | element.get_pr_operation_mask() | element.get_fuse_operation_mask() |
            element.get_children_operation_mask()) != 0;
}

// The result shares the caller's elements and keeps their order; index i here is position i + 1 in
// messages.
std::vector<PGM_CHAIN_ELEMENT*> pgmrun_chain_positions(const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    std::vector<PGM_CHAIN_ELEMENT*> positions;
    for (PGM_CHAIN_ELEMENT* element : chain)
        if (!pgmrun_is_dummy(*element))
            positions.push_back(element);
    return positions;
}

std::string pgmrun_device_text(const std::vector<PGM_CHAIN_ELEMENT*>& chain, const PGM_CHAIN_ELEMENT& element)
{
    return std::to_string(pgmrun_device_number(chain, &element)) + " (" +
           msg_escape_controls(element.get_device()->get_name()) + ")";
}

// Finds the element by address, not by device name, since a chain may hold the same device twice.
// In a chain of dummy, A, B, element B is number 2. A dummy or an element outside the chain gives
// 0.
unsigned pgmrun_device_number(const std::vector<PGM_CHAIN_ELEMENT*>& chain, const PGM_CHAIN_ELEMENT* element)
{
    unsigned number = 0;
    for (const PGM_CHAIN_ELEMENT* line : chain) {
        if (pgmrun_is_dummy(*line))
            continue;
        ++number;
        if (line == element)
            return number;
    }
    return 0;
}

// The holder's name is the library's current error text, so this belongs straight after the call
// that found the chain in use.
std::string pgmrun_in_use(const HWL_HARDWARE& cable)
{
    const std::string holder = hwl_get_error_info();
    return "cable " + msg_escape_controls(cable.name) + " is in use by " +
           (holder.empty() ? std::string("another process") : msg_escape_controls(holder));
}

void pgmrun_tell_holder(const HWL_HARDWARE& cable)
{
    // The lock is tried only for its result: with a timeout of 0, and given back at once if
    // obtained. Errors other than "in use" are not reported here.
    const HWL_ERROR locked = hwl_lock_chain(cable.chain, 0);
    if (locked == HWL_OK)
        hwl_unlock_chain(cable.chain);
    else if (locked == HWL_ERR_CHAIN_IN_USE)
        std::fprintf(stderr, "pgmrun: %s\n", pgmrun_in_use(cable).c_str());
}

std::string pgmrun_operation_bits(unsigned mask) { return operation_list(mask, true); }

std::string pgmrun_operation_names(unsigned mask) { return operation_list(mask, false); }

namespace
{
// The operations of the mask in the order a run does them, each in the form `form` of its row,
// joined as a sentence ("programmed and verified").
std::string operations_in_words(unsigned mask, const char* OPERATION_NAME::*form)
{
    // Walking the table rather than the mask gives run order, and a bit without a row is dropped,
    // where operation_list would show its number. The member pointer picks which wording of the
    // row is used.
    std::vector<std::string> words;
    for (const OPERATION_NAME& row : OPERATIONS)
        if (mask & row.bit)
            words.emplace_back(row.*form);
    return pgmrun_sentence_list(words);
}
} // namespace

std::string pgmrun_sentence_list(const std::vector<std::string>& words)
{
    std::string text;
    // The last word is joined with "and", the ones between with commas: "A", "A and B", "A, B and
    // C". The test for i == 0 comes first so that a single word gets no "and".
    for (std::size_t i = 0; i < words.size(); ++i)
        text += (i == 0 ? "" : i + 1 == words.size() ? " and " : ", ") + words[i];
    return text;
}

std::string pgmrun_operations_done(unsigned mask) { return operations_in_words(mask, &OPERATION_NAME::done); }

// Uses the same wording as pgmrun_operation_names, but in run order and joined as a sentence.
std::string pgmrun_operations_asked(unsigned mask) { return operations_in_words(mask, &OPERATION_NAME::name); }

std::string pgmrun_operations_doing(unsigned mask) { return operations_in_words(mask, &OPERATION_NAME::doing); }
