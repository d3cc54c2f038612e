/*
 * Turns the sections a derived reader collects into plain text and carries the reader's errors to
 * their destination. get_file_info resets the error state, runs read_file_info, lets go of the
 * watched source and only then renders. Errors pass from post_error through source_changed, which
 * may replace them, to post_message, which hands them to a holder, the installed poster or the
 * message service. The error count and the change flag are mutable, as the const reporting methods
 * update them, and a HELD_MESSAGES object can roll both back.
 */
#include "pgm/pgmtcl/pgmtcl_file_parser.h"

#include "pgm/pgmtcl/pgmtcl_messages.h"
#include "pgm/pgmtcl/pgmtcl_owner_root_key_hash.h"
#include "platform/corelib/corelib_memory.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace {

// Shared by every parser in the process. While it is null, messages go to the message service even
// for a parser that has an interpreter.
PGMTCL_REPORT_POSTER s_report_poster = nullptr;

// Both rules bring their own newline, so render_heading adds one only after the title.
const std::string BANNER_LINE = std::string(50, '#') + "\n";
const std::string RULE_LINE = std::string(50, '=') + "\n";

// A heading: the title between two lines of the rule.
void render_heading(const std::string& rule, const std::string& title, std::string& text)
{
    text += rule;
    text += title;
    text += "\n";
    text += rule;
}

void render_group(const PGMTCL_FILE_INFO_GROUP& group, std::string& text)
{
    render_heading(RULE_LINE, group.name, text);
    // A name or value ends at an embedded NUL, as it does on a printed line.
    for (const auto& [name, value] : group.items) {
        text += name.c_str();
        text += ": ";
        text += value.c_str();
        text += '\n';
    }
    text += "\n";
}

// The chain's keychain permission and whichever cancellation IDs it carries, each label after prefix.
void add_keychain_items(const BITASM_SIGNATURE_CHAIN_INFO& chain, const std::string& prefix,
                        std::vector<std::pair<std::string, std::string>>& items)
{
    items.emplace_back(prefix + "Keychain permission", chain.keychain_permission);
    if (!chain.keychain_cancel_id.empty())
        items.emplace_back(prefix + "Keychain can be cancelled by ID", chain.keychain_cancel_id);
    if (!chain.signature_cancel_id.empty())
        items.emplace_back(prefix + "Signature can be cancelled by ID", chain.signature_cancel_id);
}

} // namespace

void pgmtcl_set_report_poster(PGMTCL_REPORT_POSTER poster) { s_report_poster = poster; }

PGMTCL_FILE_PARSER::PGMTCL_FILE_PARSER(FIO_PATH file_path, Tcl_Interp* tcl_interp)
    : m_file_path(std::move(file_path)), m_tcl_interp(tcl_interp)
{
}

PGMTCL_FILE_PARSER::~PGMTCL_FILE_PARSER() = default;

bool PGMTCL_FILE_PARSER::get_file_info(std::string& text)
{
    // Collected in a local list, so a read that fails halfway leaves nothing of its sections in
    // the caller's text.
    std::vector<PGMTCL_FILE_INFO_SECTION> sections;
    // Both start afresh for each read; otherwise the first error of a second read would be posted
    // as following those of the first.
    m_errors_posted = 0;
    m_change_posted = false;
    const bool read = read_file_info(sections);
    m_watched.reset(); // the file is closed with the read
    if (!read)
        return false;

    text.clear();
    for (const PGMTCL_FILE_INFO_SECTION& section : sections) {
        if (!section.title.empty())
            render_heading(BANNER_LINE, section.title, text);
        for (const PGMTCL_FILE_INFO_GROUP& group : section.groups)
            render_group(group, text);
    }
    return true;
}

std::string PGMTCL_FILE_PARSER::bool_to_string(bool value) { return value ? "TRUE" : "FALSE"; }

std::string PGMTCL_FILE_PARSER::word_to_hex_string(uint16_t value)
{
    // Padded to four digits: 0x1A prints as 0x001A.
    return MEM_DETAIL::stl_raw_sprintf("0x%04X", unsigned(value));
}

std::string PGMTCL_FILE_PARSER::dword_to_hex_string(uint32_t value)
{
    return MEM_DETAIL::stl_raw_sprintf("0x%08X", unsigned(value));
}

std::string PGMTCL_FILE_PARSER::qword_to_hex_string(uint64_t value)
{
    return MEM_DETAIL::stl_raw_sprintf("0x%016llX", static_cast<unsigned long long>(value));
}

std::string PGMTCL_FILE_PARSER::int_to_string(int32_t value) { return MEM_DETAIL::stl_raw_sprintf("%d", int(value)); }

std::string PGMTCL_FILE_PARSER::uint_to_string(uint32_t value)
{
    return MEM_DETAIL::stl_raw_sprintf("%u", unsigned(value));
}

float PGMTCL_FILE_PARSER::version_from_text(const std::string& text, float current)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtof sets errno on a range error but does not clear it on success, so an old ERANGE would
    // make a good number look out of range.
    errno = 0;
    const float value = std::strtof(begin, &end);
    // An end that has not moved means no number was found. The last test is needed because strtof
    // also accepts "inf" and "nan". A text such as "18.1.0" passes and gives 18.1.
    if (end == begin || errno == ERANGE || !std::isfinite(value))
        return current;
    return value;
}

void PGMTCL_FILE_PARSER::read_signature_chain(std::vector<BITASM_SIGNATURE_CHAIN_INFO> chains, ITEMS& items) const
{
    if (chains.empty()) {
        items.emplace_back("Signed", "False");
        return;
    }

    // Chains and entries are numbered from 0, so the second key of the first chain has rows that
    // begin "Signature chain #0 Entry#1".
    if (m_verbose) {
        for (std::size_t i = 0; i < chains.size(); ++i) {
            const BITASM_SIGNATURE_CHAIN_INFO& chain = chains[i];
            const std::string prefix = MEM_DETAIL::stl_raw_sprintf("Signature chain #%zu ", i);
            items.emplace_back(prefix + "Fuse", chain.fuse);
            add_keychain_items(chain, prefix, items);
            for (std::size_t j = 0; j < chain.entries.size(); ++j) {
                const BITASM_SIGNATURE_ENTRY_INFO& entry = chain.entries[j];
                const std::string entry_prefix = MEM_DETAIL::stl_raw_sprintf("Signature chain #%zu Entry#%zu ", i, j);
                items.emplace_back(entry_prefix + "Curve", entry.curve);
                items.emplace_back(entry_prefix + "X", entry.x);
                items.emplace_back(entry_prefix + "Y", entry.y);
                if (!entry.permission.empty())
                    items.emplace_back(entry_prefix + "Permission", entry.permission);
                if (!entry.cancellation.empty())
                    items.emplace_back(entry_prefix + "Cancellation", entry.cancellation);
            }
        }
        return;
    }

    // The short form describes the last chain only: the one a device checks last.
    const BITASM_SIGNATURE_CHAIN_INFO& chain = chains.back();
    // A file with the AKF extension gets no "Signed" row in the short form, but its keychain rows
    // still follow.
    if (fio_get_extension_type(m_file_path.extension()) != FIO_EXTENSION_AKF)
        items.emplace_back("Signed", "True");
    add_keychain_items(chain, "", items);
}

void PGMTCL_FILE_PARSER::post_file_io_error() const { post_error(new_epgmtcl_file_io_error(m_file_path.fullpath())); }

void PGMTCL_FILE_PARSER::post_corrupted_file(const std::string& kind, const std::string& detail) const
{
    // The readers' reasons begin in lower case, as they also end pgmrun's lines; here the detail
    // begins a sentence of its own.
    std::string sentence = detail;
    // An empty detail has no first character to change. The cast to unsigned char keeps toupper
    // defined for bytes above 0x7F.
    if (!sentence.empty())
        sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
    post_error(new_epgmtcl_corrupted_file(m_file_path.fullpath(), kind, sentence));
}

void PGMTCL_FILE_PARSER::post_error(MSG_POST* message) const
{
    // Asked before anything is posted. The message is owned here, so it must be deleted when the
    // change report takes its place.
    if (source_changed()) {
        delete message;
        return;
    }
    // The count is read before it is raised: the first error of a read passes false, and later
    // ones pass true so that the earlier ones are kept.
    post_message(message, m_errors_posted > 0);
    ++m_errors_posted;
}

bool PGMTCL_FILE_PARSER::source_changed() const
{
    // With no source being watched, the file counts as unchanged.
    if (!m_watched || !m_watched->changed())
        return false;
    if (!m_change_posted) {
        m_change_posted = true;
        // Goes straight to post_message. By way of post_error it would come back here, find the
        // flag already set and be deleted as one more error from a changed file.
        post_message(new_epgmtcl_corrupted_file(m_file_path.fullpath(), "invalid", "It changed while it was read"),
                     m_errors_posted > 0);
        ++m_errors_posted;
    }
    // Stays true on later calls although the message is posted once, so errors that follow the
    // change are dropped as well.
    return true;
}

// Takes ownership of the message on each path: a holder stores it, the poster deletes it, and
// otherwise it is deleted here after posting. The holder is asked first, so held messages reach
// neither destination before release.
void PGMTCL_FILE_PARSER::post_message(MSG_POST* message, bool after_earlier) const
{
    if (m_holder) {
        m_holder->m_messages.emplace_back(message, after_earlier);
        return;
    }
    if (m_tcl_interp && s_report_poster) {
        s_report_poster(message, m_tcl_interp, after_earlier);
        return;
    }
    const std::unique_ptr<MSG_POST> owned(message);
    if (owned)
        owned->post();
}

PGMTCL_FILE_PARSER::HELD_MESSAGES::HELD_MESSAGES(const PGMTCL_FILE_PARSER& parser)
    : m_parser(parser), m_errors_before(parser.m_errors_posted), m_change_posted_before(parser.m_change_posted)
{
    // The parser has room for one holder, so only one of these should be in use on a parser at a
    // time.
    m_parser.m_holder = this;
}

PGMTCL_FILE_PARSER::HELD_MESSAGES::~HELD_MESSAGES()
{
    // After release the parser no longer points here, and the counts stand because the messages
    // were really posted. Otherwise both values go back, so a change of the file seen meanwhile
    // can be reported again.
    if (m_parser.m_holder != this)
        return;
    m_parser.m_holder = nullptr;
    m_parser.m_errors_posted = m_errors_before;
    m_parser.m_change_posted = m_change_posted_before;
}

void PGMTCL_FILE_PARSER::HELD_MESSAGES::release()
{
    // Detached before the loop: post_message would otherwise append each message to the very list
    // being walked.
    m_parser.m_holder = nullptr;
    // Each message keeps the after_earlier value it was given when it was first posted, so the
    // order and grouping of the errors are unchanged.
    for (auto& [message, after_earlier] : m_messages)
        m_parser.post_message(message.release(), after_earlier);
    m_messages.clear();
}

bool PGMTCL_FILE_PARSER::add_owner_root_key_hash(const std::vector<unsigned char>& key_file, ITEMS& items) const
{
    std::string temp_path;
    if (pgmtcl_read_owner_root_key_hash(key_file, items, temp_path))
        return true;
    // The error names the temporary key file whose path the helper returned, not the file being
    // reported on.
    post_message(new_epgmtcl_file_io_error(temp_path), false);
    return false;
}
