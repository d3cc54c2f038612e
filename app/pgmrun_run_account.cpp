#include "pgmrun_run_account.h"

#include "pgmrun_commands.h"

#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_family_operations.h"
#include "pgm/pgme/pgme_jbi.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_fileio.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace
{
// The lines that report work on the device they name, and what they report.
enum class WORK
{
    CONFIGURING,
    OPERATION,
    REGION,
    KEY,
};
struct WORK_LINE
{
    unsigned id;
    WORK work;
    unsigned operation;
};
constexpr WORK_LINE WORK_LINES[] = {
    {209016, WORK::CONFIGURING, PGM_OP_PROGRAM}, {209024, WORK::OPERATION, PGM_OP_PROGRAM},
    {209022, WORK::OPERATION, PGM_OP_VERIFY},    {209043, WORK::OPERATION, PGM_OP_ERASE},
    {209020, WORK::OPERATION, PGM_OP_BLANK_CHECK}, {209039, WORK::OPERATION, PGM_OP_EXAMINE},
    {12898, WORK::REGION, 0},                    {209071, WORK::KEY, PGM_OP_PROGRAM},
};
// Stage lines of several devices at once: the stage under way names none.
constexpr unsigned STAGES_OF_SEVERAL[] = {209023, 209044, 209019, 209021, 209038};
// A TAP was removed from the chain or added to it, at the device index its second argument gives.
constexpr unsigned TAP_REMOVED = pgme_msg::IPGME_REMOVE_DEVICE_FROM_CHAIN_AFTER_CONFIGURATION.id;
constexpr unsigned TAP_ADDED = pgme_msg::IPGME_INSERT_DEVICE_TO_CHAIN_AFTER_CONFIGURATION.id;

// How many of the indices are at most the number: the TAPs that came or went in front of it.
unsigned at_or_before(const std::vector<unsigned>& indices, unsigned number)
{
    return static_cast<unsigned>(
        std::count_if(indices.begin(), indices.end(), [number](unsigned index) { return index <= number; }));
}
// The run's SRAM devices are configured: their configuring lines are done.
constexpr unsigned CONFIGURATION_SUCCEEDED = pgme_msg::IPGME_CONFIGURATION_SUCCEEDED.id;
// The byte-code player stopped on its file, and says why.
constexpr unsigned PLAYER_FAILED = pgme_msg::EPGME_PROCESSING_ERROR.id;

// The devices of the cable's chain, as pgmrun cables numbers them (": its devices 1 (x) and 2 (y)");
// "" when the chain cannot be read.
std::string chain_devices(const HWL_HARDWARE& cable)
{
    std::vector<HWL_DEVICE> taps;
    if (pgmrun_read_taps(cable.chain, taps) != HWL_OK)
        return "";
    std::erase_if(taps, [](const HWL_DEVICE& tap) { return (tap.features & HWL_DEVICE_FEATURE_DUMMY) != 0; });
    std::string text;
    for (std::size_t i = 0; i < taps.size(); ++i)
        text += (i == 0 ? "" : i + 1 == taps.size() ? " and " : ", ") + std::to_string(i + 1) + " (" +
                msg_escape_controls(pgmrun_tap_text(taps[i])) + ")";
    return text.empty() ? "" : (taps.size() == 1 ? ": its device " : ": its devices ") + text;
}

// A cable the JTAG client no longer reaches: an error the run posted about a device came of its
// loss (the JTAG server's refusal to define a device without an IDCODE, for one).
bool cable_unplugged(const HWL_HARDWARE& cable)
{
    std::vector<HWL_DEVICE> taps;
    return cable.chain && pgmrun_read_taps(cable.chain, taps) == HWL_ERR_HARDWARE_UNAVAILABLE;
}

bool is_byte_code(const PGM_CHAIN_ELEMENT& element) { return pgme_is_byte_code_device(element.get_device()); }

unsigned own_operations(const PGM_CHAIN_ELEMENT& element) { return element.get_operation_mask() & ~PGM_OP_IGNORED; }

// Operations pgmrun's operation table does not name, as the run account words them.
struct OTHER_OPERATION
{
    unsigned bit;
    const char* name;
    const char* done;
};
constexpr OTHER_OPERATION OTHER_OPERATIONS[] = {
    {PGME_HOLD_PINS, "pin hold", "pins held"},
    {0x800, "special operation", "special operation run"},
    {PGMRUN_DEBUG_TRACE, "debug trace", "debug trace read"},
};
constexpr unsigned NAMED_OPERATIONS = PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_BLANK_CHECK | PGM_OP_EXAMINE |
                                      PGM_OP_SECURE | PGM_OP_CHECKSUM | PGM_OP_ERASE;

// The operations of the mask in words, as done ("programmed") or as asked ("program"): the named
// ones as pgmrun names them, the others after them, a bit that names nothing by its value.
std::string work_in_words(unsigned mask, bool done)
{
    std::vector<std::string> words;
    if (const unsigned named = mask & NAMED_OPERATIONS)
        words.push_back(done ? pgmrun_operations_done(named) : pgmrun_operations_asked(named));
    for (unsigned bit = 1; bit != 0; bit <<= 1)
    {
        if (!(mask & bit) || (bit & NAMED_OPERATIONS))
            continue;
        const auto other = std::find_if(std::begin(OTHER_OPERATIONS), std::end(OTHER_OPERATIONS),
                                        [bit](const OTHER_OPERATION& row) { return row.bit == bit; });
        char value[16];
        std::snprintf(value, sizeof value, "0x%X", bit);
        words.emplace_back(other != std::end(OTHER_OPERATIONS) ? (done ? other->done : other->name)
                                                               : std::string("operation ") + value);
    }
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i)
        text += (i == 0 ? "" : i + 1 == words.size() ? " and " : ", ") + words[i];
    return text;
}

// Where a debug trace the run read went: the file its line names, which the engine wrote it to.
std::string trace_done(const PGM_CHAIN_ELEMENT& element)
{
    return element.get_path().empty() ? "debug trace read and kept nowhere (file= names none)"
                                      : "debug trace written to " + msg_escape_controls(element.get_path().text());
}

// The element's own work as the run's record has it: a program that loaded a design is
// "configured", one of a key file "key programmed", a debug trace is told with where it went.
std::string own_work(const std::string& file, const PGM_CHAIN_ELEMENT* element, const PGME_WORK_DONE& done)
{
    const unsigned operations = done.operations & ~PGMRUN_DEBUG_TRACE;
    const unsigned others = operations & ~PGM_OP_PROGRAM;
    std::string text;
    if ((operations & PGM_OP_PROGRAM) && done.configured)
        text = "configured";
    else if ((operations & PGM_OP_PROGRAM) && FIO_PATH(file).lower_extension() == "ekp")
        text = "key programmed";
    if (text.empty())
        text = work_in_words(operations, true);
    else if (others != 0)
        text += ", " + work_in_words(others, true);
    if (element && (done.operations & PGMRUN_DEBUG_TRACE))
        text += (text.empty() ? "" : ", ") + trace_done(*element);
    return text;
}

// The kind of data an element's further files (fuse0= ...) hold, by the first one's extension.
struct FURTHER_FILE
{
    const char* extension;
    const char* holds;
};
constexpr FURTHER_FILE FURTHER_FILES[] = {
    {"fuse", "fuses"},       {"akf", "keys"},           {"ekp", "key"},
    {"cert", "certificate"}, {"ccert", "certificate"}, {"puf", "PUF data"},
    {"wkey", "wrapped key"},
};

std::string further_files(const PGM_CHAIN_ELEMENT& element)
{
    const std::string extension = element.get_fuse_path(0).lower_extension();
    for (const FURTHER_FILE& row : FURTHER_FILES)
        if (extension == row.extension)
            return row.holds;
    return "fuse and key files";
}

// One part of an element's work (the device, a flash block, its region, its further files): what
// the record says was done to it, then what was asked of it and not done.
void tell_part(std::vector<std::string>& parts, const std::string& part, unsigned asked, const std::string& done_words,
               unsigned done)
{
    if (!done_words.empty())
        parts.push_back(part.empty() ? done_words : part + " " + done_words);
    const unsigned not_done = asked & ~done;
    if (not_done == 0)
        return;
    const bool several = (not_done & (not_done - 1)) != 0;
    parts.push_back((part.empty() ? "" : part + " ") + work_in_words(not_done, false) + " not done (no stage of the " +
                    "run did " + (several ? "them" : "it") + ")");
}
} // namespace

std::string pgmrun_work_words(unsigned own_asked, const PGME_WORK_DONE& done, const std::string& file,
                              const PGM_CHAIN_ELEMENT* element)
{
    std::vector<std::string> parts;
    tell_part(parts, "", own_asked, own_work(file, element, done), done.operations);
    // Each flash block by its number in the file, as the run was asked for it when it began. Blocks
    // in a row asked for and given the same work share one part: a file of thousands of blocks gets a
    // line of a few words, not one part per block.
    const std::size_t blocks = std::max(done.flash_blocks_asked.size(), done.flash_blocks.size());
    const auto asked_of = [&](std::size_t i) {
        return i < done.flash_blocks_asked.size() ? done.flash_blocks_asked[i] : 0u;
    };
    const auto done_to = [&](std::size_t i) { return i < done.flash_blocks.size() ? done.flash_blocks[i] : 0u; };
    for (std::size_t first = 0, last = 0; first < blocks; first = last + 1)
    {
        const unsigned asked = asked_of(first);
        const unsigned block = done_to(first);
        for (last = first; last + 1 < blocks && asked_of(last + 1) == asked && done_to(last + 1) == block;)
            ++last;
        const std::string names = first == last ? "flash block " + std::to_string(first)
                                                : "flash blocks " + std::to_string(first) + "-" + std::to_string(last);
        if (asked != 0 || block != 0)
            tell_part(parts, names, asked, work_in_words(block, true), block);
    }
    if (element)
    {
        const std::string region = done.region == PGM_OP_PROGRAM ? "reconfigured" : work_in_words(done.region, true);
        tell_part(parts, "region", element->get_pr_operation_mask(), region, done.region);
        tell_part(parts, further_files(*element), element->get_fuse_operation_mask(),
                  work_in_words(done.further_files, true), done.further_files);
    }
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : "; ") + part;
    return text;
}

std::string pgmrun_cable_failure_line(const HWL_HARDWARE& cable)
{
    return "pgmrun: the run failed on cable " + msg_escape_controls(cable.name) + ", not on a device";
}

bool pgmrun_is_about_cable(unsigned id)
{
    const PGME_MESSAGE* message = pgme_catalogue_message(id);
    return message && message->about.subject == PGME_SUBJECT::CABLE;
}

bool pgmrun_cable_failed(const HWL_HARDWARE& cable, unsigned first_error)
{
    return pgmrun_is_about_cable(first_error) || cable_unplugged(cable);
}

void PGMRUN_RUN_ACCOUNT::note(const MSG_RECORD& record)
{
    const PGME_MESSAGE* message = pgme_catalogue_message(record.id);
    const PGM_CHAIN_ELEMENT* element = message ? element_named(record, message->about) : nullptr;
    follow_work(record.id, element);
    // A TAP added in front of a device is kept out of the description's chain; one removed is a
    // device of that chain, which the engine takes out of it.
    if (record.args.size() >= 2 && ((record.id == TAP_ADDED && !element) || (record.id == TAP_REMOVED && element)))
    {
        if (record.id == TAP_REMOVED && m_taps_removed.empty())
            m_positions_before_removal = pgmrun_chain_positions(*m_chain).size();
        (record.id == TAP_ADDED ? m_taps_added : m_taps_removed)
            .push_back(static_cast<unsigned>(std::strtoul(record.args[1].c_str(), nullptr, 10)));
    }
    if (record.type != MSG_ERROR)
        return;
    // A first error about the run may be followed by one that names the device (a passive-serial
    // download's bits sent, then the device left without its image): the device is that one.
    // Only while no stage of a device was under way: a clean-up's error after a device's stage failed
    // is not that failure's cause.
    if (m_failed)
    {
        if (!m_error_element && !m_failed_stage_element)
            m_error_element = element;
        return;
    }
    m_failed = true;
    m_first_error = record;
    m_error_element = element;
    m_failed_stage_element = m_stage_element;
}

unsigned PGMRUN_RUN_ACCOUNT::device_named(const MSG_RECORD& record) const
{
    const PGME_MESSAGE* message = pgme_catalogue_message(record.id);
    const PGM_CHAIN_ELEMENT* element = message ? element_named(record, message->about) : nullptr;
    return element ? pgmrun_device_number(*m_chain, element) : 0;
}

const PGM_CHAIN_ELEMENT* PGMRUN_RUN_ACCOUNT::element_named(const MSG_RECORD& record, const PGME_ABOUT& about) const
{
    const unsigned argument = about.device_argument;
    if (!m_chain || argument == 0 || argument > record.args.size())
        return nullptr;
    const unsigned long number = std::strtoul(record.args[argument - 1].c_str(), nullptr, 10);
    if (number == 0)
        return nullptr;
    for (const PGM_CHAIN_ELEMENT* element : *m_chain)
        if (!pgmrun_is_dummy(*element) && element->get_position() + 1 == number)
            return element;
    return nullptr;
}

void PGMRUN_RUN_ACCOUNT::follow_work(unsigned id, const PGM_CHAIN_ELEMENT* element)
{
    if (id == CONFIGURATION_SUCCEEDED)
    {
        for (auto& [configured_element, reported] : m_reported)
            reported.configured = reported.configured || reported.configuring;
        m_stage_element = nullptr;
        return;
    }
    if (std::find(std::begin(STAGES_OF_SEVERAL), std::end(STAGES_OF_SEVERAL), id) != std::end(STAGES_OF_SEVERAL))
        m_stage_element = nullptr;
    const auto line = std::find_if(std::begin(WORK_LINES), std::end(WORK_LINES),
                                   [id](const WORK_LINE& row) { return row.id == id; });
    if (line == std::end(WORK_LINES) || !element)
        return;
    m_stage_element = element;
    REPORTED& reported = m_reported[element];
    switch (line->work)
    {
    case WORK::CONFIGURING: reported.configuring = true; break;
    case WORK::OPERATION: reported.operations |= line->operation; break;
    case WORK::REGION: reported.region = true; break;
    case WORK::KEY: reported.key = true; break;
    }
}

std::string PGMRUN_RUN_ACCOUNT::device_text(const PGM_CHAIN_ELEMENT* element) const
{
    // A TAP the run added in front of the device is not in the description's chain, which keeps its
    // number; one the run removed has left it, which now numbers the device as pgmrun cables does.
    // A run that did both gives the description's number, and the one pgmrun cables gives now.
    const std::string text = pgmrun_device_text(*m_chain, *element);
    const unsigned number = pgmrun_device_number(*m_chain, element);
    const bool chain_lost_taps = pgmrun_chain_positions(*m_chain).size() < m_positions_before_removal;
    const unsigned added = at_or_before(m_taps_added, number);
    const unsigned removed = chain_lost_taps ? at_or_before(m_taps_removed, number) : 0;
    const std::string open = text.substr(0, text.size() - 1) + "; ";
    if (added != 0 && removed == 0)
        return open + "the chain description's number, pgmrun cables now numbers it " +
               std::to_string(number + added) + ")";
    if (removed != 0 && added == 0)
        return open + "pgmrun cables' number, the chain description numbers it " + std::to_string(number + removed) +
               ")";
    if (removed == 0)
        return text;
    const std::string described = std::to_string(number + removed) + text.substr(text.find(' '));
    const std::string both = described.substr(0, described.size() - 1) + "; the chain description's number";
    if (added == removed)
        return both + ", which pgmrun cables gives it too after the run took TAPs out in front of it and added others)";
    return both + ", pgmrun cables now numbers it " + std::to_string(number + added) + ")";
}

bool PGMRUN_RUN_ACCOUNT::done(const PGM_CHAIN_ELEMENT& element) const
{
    // A flash, a region or further files is done only when the run is: no line tells its end.
    if (&element == m_failed_stage_element || element.get_children_operation_mask() != 0 ||
        element.get_pr_operation_mask() != 0 || element.get_fuse_operation_mask() != 0)
        return false;
    const auto found = m_reported.find(&element);
    if (found == m_reported.end())
        return false;
    const REPORTED& reported = found->second;
    const unsigned shown = reported.operations | (reported.configured || reported.key ? PGM_OP_PROGRAM : 0u);
    return (own_operations(element) & ~shown) == 0;
}

std::vector<const PGM_CHAIN_ELEMENT*> PGMRUN_RUN_ACCOUNT::positions_not_done() const
{
    std::vector<const PGM_CHAIN_ELEMENT*> positions;
    for (const PGM_CHAIN_ELEMENT* element : *m_chain)
        if (!pgmrun_is_dummy(*element) && pgmrun_asks_for_work(*element) && !done(*element))
            positions.push_back(element);
    return positions;
}

std::string PGMRUN_RUN_ACCOUNT::failure_line(const HWL_HARDWARE& cable, const char* doing, const std::string& reason,
                                             bool doing_is_the_errors) const
{
    if (!m_failed || !m_chain)
        return "";
    const PGME_MESSAGE* message = pgme_catalogue_message(m_first_error.id);
    const PGME_SUBJECT subject = message ? message->about.subject : PGME_SUBJECT::RUN;
    if (pgmrun_cable_failed(cable, m_first_error.id))
        return pgmrun_cable_failure_line(cable);
    const std::vector<const PGM_CHAIN_ELEMENT*> not_done = positions_not_done();
    // The device the error is about: the one it names, else the one of the stage under way, else
    // the one device whose work was not done.
    const PGM_CHAIN_ELEMENT* failed = m_error_element     ? m_error_element
                                      : m_failed_stage_element ? m_failed_stage_element
                                      : not_done.size() == 1   ? not_done[0]
                                                               : nullptr;
    const std::string while_doing = doing ? std::string(" while ") + doing : "";
    if (failed && is_byte_code(*failed))
        return byte_code_failure_line(*failed, subject, cable, while_doing);
    if (subject == PGME_SUBJECT::FILE && failed && !failed->get_path().empty())
        return "pgmrun: device " + device_text(failed) + " failed: its file " +
               msg_escape_controls(failed->get_path().text()) + " does not fit it";
    // A stage of several devices is the failed device's when it alone was at work.
    const bool alone = not_done.size() == 1 && not_done[0] == failed;
    const bool stage_is_its = m_failed_stage_element == failed || (!m_failed_stage_element && alone) ||
                              (doing_is_the_errors && failed == m_error_element);
    if (failed)
        return "pgmrun: device " + device_text(failed) + " failed" + (stage_is_its ? while_doing : "") + reason;
    if (not_done.empty())
        return "";
    std::string devices;
    for (std::size_t i = 0; i < not_done.size(); ++i)
        devices += (i == 0 ? "" : i + 1 == not_done.size() ? " or " : ", ") + device_text(not_done[i]);
    return "pgmrun: the run failed" + while_doing + " on device " + devices + reason;
}

std::string PGMRUN_RUN_ACCOUNT::byte_code_failure_line(const PGM_CHAIN_ELEMENT& element, PGME_SUBJECT subject,
                                                       const HWL_HARDWARE& cable, const std::string& while_doing) const
{
    const std::string file = msg_escape_controls(element.get_path().text());
    const std::string on_cable = " the chain of cable " + msg_escape_controls(cable.name);
    if (subject == PGME_SUBJECT::FILE)
        return "pgmrun: " + file + " does not fit" + on_cable + " (pgmrun cables lists the chain)";
    // The player could not go on with the file: the engine's message gives what it met.
    if (m_first_error.id == PLAYER_FAILED && !m_first_error.args.empty())
        return "pgmrun: byte-code file " + file + " failed in the player: " + m_first_error.args[0];
    // The byte code checks the whole chain and does not say which device it found wanting.
    return "pgmrun: byte-code file " + file + " failed" + while_doing + " on" + on_cable + chain_devices(cable);
}

std::vector<std::string> PGMRUN_RUN_ACCOUNT::work_lines(const PGME_PROGRAMMER& programmer) const
{
    std::vector<std::string> lines;
    if (!m_chain)
        return lines;
    for (const PGM_CHAIN_ELEMENT* element : *m_chain)
    {
        if (pgmrun_is_dummy(*element) || !pgmrun_asks_for_work(*element))
            continue;
        const PGME_WORK_DONE* done = programmer.work_done(element);
        const std::string work = pgmrun_work_words(own_operations(*element), done ? *done : PGME_WORK_DONE{},
                                                   element->get_path().text(), element);
        if (work.empty())
            continue;
        if (is_byte_code(*element))
            lines.push_back("pgmrun: " + msg_escape_controls(element->get_path().text()) +
                            " (byte code) played on the chain: " + work);
        else
            lines.push_back("pgmrun: device " + device_text(element) + ": " + work);
    }
    return lines;
}
