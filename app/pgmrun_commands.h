// pgmrun's sub-commands. Each command lives in its own source file under app/ and registers itself
// with a static PGMRUN_COMMAND object, so adding a command touches no shared list.
#pragma once

#include "platform/corelib/corelib_messages.h"
#include "platform/jtaglink/jtaglink_client.h"

#include <functional>
#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;

struct PGMRUN_COMMAND
{
    using RUN = int (*)(const std::vector<std::string>& args);

    // name: the first argument that selects the command ("cables", "--report", ...); an empty
    // name marks the default command, run when no other name matches. synopsis: the command line
    // after "pgmrun" (the name and its arguments); description: what the command does. The help
    // puts the descriptions of all commands in one column. options: what each argument and option
    // means, for the command's own help: lines that begin with two blanks and its name, a longer text
    // going on in lines indented further.
    PGMRUN_COMMAND(const char* name, const char* synopsis, const char* description, RUN run,
                   const char* options = "");

    const char* name;
    std::string synopsis;
    std::string description;
    RUN run;
    const char* options;
};

const std::vector<const PGMRUN_COMMAND*>& pgmrun_commands();
// Runs the command a command line (the words after "pgmrun") names; its exit status.
int pgmrun_run(const std::vector<std::string>& args);

// Exit statuses, as the help states them.
constexpr int PGMRUN_EXIT_FAILED = 1;
constexpr int PGMRUN_EXIT_USAGE = 2;
// The simulated devices' state (--sim-state) could not be read or kept: the message names the file
// and the reason. A run whose first error it is failed for that alone, not for a device.
constexpr unsigned PGMRUN_MSG_SIM_STATE = 290002;
// An SDM device's debug trace (ops=0x1000 alone): read from the device and written to the line's file.
constexpr unsigned PGMRUN_DEBUG_TRACE = 0x1000;
// How long pgmrun waits for a cable's chain lock before its own scans and measurements.
constexpr unsigned long PGMRUN_LOCK_TIMEOUT_MS = 5000;

// While it lives, counts the errors posted and keeps the number of the first; every message goes on
// to the sink installed before it (the printer when there is none).
class PGMRUN_ERRORS
{
public:
    PGMRUN_ERRORS();
    ~PGMRUN_ERRORS();
    PGMRUN_ERRORS(const PGMRUN_ERRORS&) = delete;
    PGMRUN_ERRORS& operator=(const PGMRUN_ERRORS&) = delete;

    unsigned count() const { return m_count; }
    // 0 before the first error.
    unsigned first() const { return m_first; }

private:
    MSG_SINK m_previous;
    unsigned m_count = 0;
    unsigned m_first = 0;
};

// An option that takes a value: "--cable NAME" or "--cable=NAME"; or, with `flag` set instead of
// `value`, one that stands alone ("--no-tdo-compare").
struct PGMRUN_OPTION
{
    const char* name;        // "--cable"
    const char* value_name;  // "NAME", for the fault "--cable needs a NAME"
    std::string* value;
    bool* flag = nullptr;
};

// Fills the options' values and collects the other words in order; "" when the command line is
// sound, else what is wrong with it.
std::string pgmrun_parse(const std::vector<std::string>& args, const std::vector<PGMRUN_OPTION>& options,
                         std::vector<std::string>& words);
// "" when the command line left exactly `count` words, else what is wrong with them: `missing` when
// there are fewer, the first word too many when there are more.
std::string pgmrun_word_count_fault(const std::vector<std::string>& words, std::size_t count,
                                    const std::string& missing = "");
// A first word that names no command: says so, suggests the nearest command's name and lists the
// commands on stderr; returns PGMRUN_EXIT_USAGE.
int pgmrun_unknown_command(const std::string& word);
// Prints the fault and the command's usage on stderr; returns PGMRUN_EXIT_USAGE.
int pgmrun_usage_error(const std::string& synopsis, const std::string& fault);

// The cable a user named (a unique start of its name will do), or the first cable when no name is
// given. False after telling on stderr what is wrong and which cables there are.
bool pgmrun_select_cable(const std::string& name, HWL_HARDWARE& record);
// The cable's feature bits in words ("JTAG, passive serial").
std::string pgmrun_feature_names(unsigned long features);
// The identifiers of the attached cables; none when the client cannot list them.
std::vector<unsigned long> pgmrun_cable_ids();
// The device database's name for a scanned TAP's IDCODE; `unknown` when it has none.
std::string pgmrun_database_name(const HWL_DEVICE& tap, const std::string& unknown);
// Every TAP of the cable's chain, the JTAG server's hidden ones included; 0 or the client's error.
HWL_ERROR pgmrun_read_taps(HWL_CHAIN* chain, std::vector<HWL_DEVICE>& taps);
// Whether a chain description's line is a PGM_DUMMY_PART: a TAP the JTAG server hides, which the
// engine leaves out of the chain it runs.
bool pgmrun_is_dummy(const PGM_CHAIN_ELEMENT& element);
// Refuses before a run each position for which `why` gives a reason ("" for none): says on stderr
// "pgmrun: position N (DEVICE): REASON", the positions counted as pgmrun cables numbers them. True
// when one was refused.
bool pgmrun_refuse_positions(const std::vector<PGM_CHAIN_ELEMENT*>& chain,
                             const std::function<std::string(PGM_CHAIN_ELEMENT&)>& why);
// Whether the position asks for an operation: on itself, a flash child, its region or its key and
// fuse files.
bool pgmrun_asks_for_work(const PGM_CHAIN_ELEMENT& element);
// The number of the element's device as the engine's messages give it ("device number N") and as
// pgmrun cables lists it: counted from 1, the PGM_DUMMY_PART lines left out; 0 for such a line (or an
// element not in the chain).
unsigned pgmrun_device_number(const std::vector<PGM_CHAIN_ELEMENT*>& chain, const PGM_CHAIN_ELEMENT* element);
// The chain description's positions in order, the PGM_DUMMY_PART lines left out: element i is the
// device pgmrun cables numbers i + 1.
std::vector<PGM_CHAIN_ELEMENT*> pgmrun_chain_positions(const std::vector<PGM_CHAIN_ELEMENT*>& chain);
// The element's device as pgmrun's lines name it: "N (NAME)", N its pgmrun_device_number.
std::string pgmrun_device_text(const std::vector<PGM_CHAIN_ELEMENT*>& chain, const PGM_CHAIN_ELEMENT& element);
// "cable NAME is in use by HOLDER", after the JTAG client refused the cable's lock with
// HWL_ERR_CHAIN_IN_USE: the holder is the process (or application) the client named.
std::string pgmrun_in_use(const HWL_HARDWARE& cable);
// After a run that failed: when another process holds the cable, says which on stderr.
void pgmrun_tell_holder(const HWL_HARDWARE& cable);
// A file named as a chain description that is a programming file (by its header or extension):
// says so on stderr, with the one road that programs from it (what to paste ends the message, a
// description's paths absolute), and returns true.
bool pgmrun_refuse_programming_file(const std::string& path);
// "" when program-device programs a device from the file; else what the file is and the road that
// takes it ("a raw bitstream (RBF), which program-device does not take: reconfigure ...").
std::string pgmrun_not_for_program_device(const std::string& path);
// The extensions of the programming files pgmrun names by kind (".sof", ...), each with its road.
std::vector<std::string> pgmrun_programming_file_extensions();
// What the file is when it is a programming file, by its header or, for a file not there yet, by
// its extension ("a programming file (SOF)"); "" for any other file.
std::string pgmrun_programming_file_kind(const std::string& path);
// What a file that a run writes would overwrite that pgmrun reads: a programming file's kind as
// above, or "a chain description" (by its header or its .cdf extension); "" for any other file.
std::string pgmrun_input_file_kind(const std::string& path);
// Why pgmrun cannot write files in the folder ("" when it can): "does not exist", "is not a folder"
// or "may not be written (REASON)", a read-only file system too (a file is made there and removed).
// Checked before a run that writes there, so that no run's result is lost for want of a place.
std::string pgmrun_folder_fault(const std::string& folder);
// Whether the file is STAPL byte code (.jbc), which plays on the whole chain.
bool pgmrun_is_byte_code(const std::string& path);
// How STAPL byte code is played: "play it on the cable's whole chain with pgmrun engage and a chain
// description whose one device line is device MULTIPLE ...", then the description to paste.
std::string pgmrun_byte_code_road(const std::string& path);
// The device a programming file of the container (SOF, POF, PMSF) is for, by its device section;
// "" for another file.
std::string pgmrun_file_device(const std::string& path);
// A scanned TAP as pgmrun's lines name it: its database name, else what the scan tells of it ("a
// device without an IDCODE", "an unknown device (IDCODE 0x...)").
std::string pgmrun_tap_text(const HWL_DEVICE& tap);
// Operation bits in words: "0x2 (verify), 0x4 (blank-check)".
std::string pgmrun_operation_bits(unsigned mask);
// The words joined as a sentence lists them ("a, b and c").
std::string pgmrun_sentence_list(const std::vector<std::string>& words);
// Operation bits by name alone: "program, verify" (a bit that names no operation by its value).
std::string pgmrun_operation_names(unsigned mask);
// The operations of a mask as done, in the order a run does them: "erased, programmed and verified".
std::string pgmrun_operations_done(unsigned mask);
// The same as asked: "erase, program and verify".
std::string pgmrun_operations_asked(unsigned mask);
// The same under way: "erasing, programming and verifying".
std::string pgmrun_operations_doing(unsigned mask);

// Takes the options every command shares out of args (--sim-state DIR, --real-time) and sets up the
// simulated cables by them: the state folder and the simulated clock. 0, or the exit status of a
// bad option (after saying what is wrong).
int pgmrun_set_up_simulation(std::vector<std::string>& args);
