// pgmrun engage's account of a run, kept from the engine's messages as they are posted: what the
// run's first error is about (a device, its file, the cable), and whose work the messages reported.
// It gives the last line of a failed run; after a successful one, the engine's record of the run
// gives a line for each position asked for work.
//
// A message of the engine's catalogue says which of its arguments is a device number
// (pgme_message_catalogue.inc): the device's position, from 1, in the chain the posting algorithm
// works on. The engine gives every element that position while the algorithm runs (the serial flash
// loader's chain counts the TAPs the JTAG server hides as well), so a number is matched with the
// element holding that position when the message comes, and named as pgmrun cables numbers it.
#pragma once

#include "platform/corelib/corelib_messages.h"
#include "platform/jtaglink/jtaglink_client.h"

#include <map>
#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;
class PGME_PROGRAMMER;
struct PGME_ABOUT;
struct PGME_WORK_DONE;
enum class PGME_SUBJECT;

// The last line of a run that failed on its cable (not on a device).
std::string pgmrun_cable_failure_line(const HWL_HARDWARE& cable);
// Whether the engine's message of the number is about the cable (its catalogue says so).
bool pgmrun_is_about_cable(unsigned id);
// Whether a run whose first error is the message of the number failed on its cable: the message is
// about the cable, or the JTAG client no longer reaches it (an error about the run or a device came
// of its loss).
bool pgmrun_cable_failed(const HWL_HARDWARE& cable, unsigned first_error);

// What the engine's record says a run did to a device and to each part of it (its own operations,
// each flash block by its number in the file, its region, its further files), then what was asked
// of each part and not done: "configured; flash block 0 verified". `own_asked` is what the device
// itself was asked; `file` is its programming file (a key file's program is "key programmed");
// `element` gives its region, further files and debug trace (null: it has none).
std::string pgmrun_work_words(unsigned own_asked, const PGME_WORK_DONE& done, const std::string& file,
                              const PGM_CHAIN_ELEMENT* element);

class PGMRUN_RUN_ACCOUNT
{
public:
    // A run of the chain description's elements. The vector is read as the run goes, not copied.
    explicit PGMRUN_RUN_ACCOUNT(const std::vector<PGM_CHAIN_ELEMENT*>* chain = nullptr) : m_chain(chain) {}

    // Each message of the run, as it is posted.
    void note(const MSG_RECORD& record);
    // The device a message of the run names (by the argument the engine's catalogue marks), in the
    // numbers pgmrun cables gives; 0 when it names none of the chain's devices. Asked as the message
    // is posted, while the elements hold the positions the message counts by.
    unsigned device_named(const MSG_RECORD& record) const;

    // The last line of a failed run (without its newline): the device the first error names, in
    // pgmrun cables' numbers (with `doing`, the stage under way, when that stage named the same
    // device); the cable when the cable failed; the device and its file when the file does not fit;
    // a byte-code file by its name, with what the player said of it or the chain it played on.
    // When the error names none: the device of the stage under way, else the one device at work,
    // else the positions at work that the messages do not show done. `reason` is added at the end.
    // `doing_is_the_errors`: the stage is the one the first error tells of itself, so the stage of
    // the device an error names. "" when no error came.
    std::string failure_line(const HWL_HARDWARE& cable, const char* doing, const std::string& reason,
                             bool doing_is_the_errors = false) const;

    // After a successful run, one line for each position that was asked for work: what the
    // engine's record of the run says was done to it (its own operations, each flash block, its
    // region, its further files), and each operation asked of it that no stage did.
    std::vector<std::string> work_lines(const PGME_PROGRAMMER& programmer) const;

private:
    // What the work lines of the run said about one element.
    struct REPORTED
    {
        bool configuring = false;  // a configuring line named it
        bool configured = false;   // and the configuration of the run's SRAM devices succeeded after it
        unsigned operations = 0;   // operations a line named it for (program, verify, erase, ...)
        bool region = false;       // its region was reconfigured
        bool key = false;          // a key line named it
    };

    // The element the message's device number names now; null when it names none of them.
    const PGM_CHAIN_ELEMENT* element_named(const MSG_RECORD& record, const PGME_ABOUT& about) const;
    void follow_work(unsigned id, const PGM_CHAIN_ELEMENT* element);
    std::string device_text(const PGM_CHAIN_ELEMENT* element) const;
    // The last line when the byte-code file of the element failed: the file, and what the player
    // said of it or the chain it played on.
    std::string byte_code_failure_line(const PGM_CHAIN_ELEMENT& element, PGME_SUBJECT subject,
                                       const HWL_HARDWARE& cable, const std::string& while_doing) const;
    // The positions at work that the messages do not show done, in chain order.
    std::vector<const PGM_CHAIN_ELEMENT*> positions_not_done() const;
    bool done(const PGM_CHAIN_ELEMENT& element) const;

    const std::vector<PGM_CHAIN_ELEMENT*>* m_chain;
    std::map<const PGM_CHAIN_ELEMENT*, REPORTED> m_reported;
    // The device indices at which TAPs came or went during the run: a device behind one has another
    // number in pgmrun cables than in the chain description.
    std::vector<unsigned> m_taps_added;
    std::vector<unsigned> m_taps_removed;
    // The description's positions when the first TAP was removed: the engine takes removed TAPs out
    // of the description's chain once they are gone.
    std::size_t m_positions_before_removal = 0;
    // The element the last work line named; null after a stage line that names no device.
    const PGM_CHAIN_ELEMENT* m_stage_element = nullptr;

    // The first error: its record, the element it names and the element of the stage under way.
    bool m_failed = false;
    MSG_RECORD m_first_error{};
    const PGM_CHAIN_ELEMENT* m_error_element = nullptr;
    const PGM_CHAIN_ELEMENT* m_failed_stage_element = nullptr;
};
