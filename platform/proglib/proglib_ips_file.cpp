/*
 * Turns pin-state text into one PGM_PIN_STATE per boundary-scan cell, and a description's pin
 * states back into such text. Reading runs from the checks on the file itself to the parser, which
 * splits each line into words and fills a table of its own. The parser reports a fault through
 * PGMIO_IPS_ERROR and posts nothing; the file reader adds the path and posts it. Both directions
 * share the header constant and the table of state names, so a change to either alters what is
 * written and what is accepted together.
 */
#include "platform/proglib/proglib_ips_file.h"

#include "platform/proglib/proglib_messages.h"
#include "platform/proglib/proglib_scan_plan.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace
{
constexpr const char* HEADER = "PGMIPS 1";
// A pin-state file lists at most every pin once; anything far larger is not one.
constexpr long long MAX_FILE_BYTES = 1 << 20;

struct STATE_NAME
{
    const char* name;
    PGM_PIN_STATE state;
};

// The names must stay in lower case: state_of lowers only the word from the file before it
// compares, and the writer prints them as they stand.
constexpr STATE_NAME k_state_names[] = {
    {"high", PGM_PIN_HIGH}, {"low", PGM_PIN_LOW}, {"tri", PGM_PIN_TRI}, {"sample", PGM_PIN_SAMPLE}};

std::string lower(std::string text)
{
    // The lambda takes an unsigned char because std::tolower is undefined for the negative values
    // a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// When no name matches, state is left unassigned, so the caller may read it only after a true
// result.
bool state_of(const std::string& word, PGM_PIN_STATE& state)
{
    for (const STATE_NAME& row : k_state_names)
        if (lower(word) == row.name)
        {
            state = row.state;
            return true;
        }
    return false;
}

// The line without its comment, split at blanks.
std::vector<std::string> fields_of(const std::string& line)
{
    // Without a '#', find gives npos and substr keeps the whole line. "IO3  high # led" gives the
    // two fields "IO3" and "high".
    std::istringstream words(line.substr(0, line.find('#')));
    std::vector<std::string> fields;
    for (std::string word; words >> word;)
        fields.push_back(word);
    return fields;
}

bool fail(PGMIO_IPS_ERROR& error, unsigned line, std::string fault)
{
    error.line = line;
    error.fault = std::move(fault);
    return false;
}
} // namespace

bool pgmio_parse_ips_text(const std::string& text, const PGM_JTAG_BSR& bsr, std::vector<PGM_PIN_STATE>& states,
                          PGMIO_IPS_ERROR& error)
{
    if (text.find('\0') != std::string::npos)
        return fail(error, 0, "the file holds a NUL byte");
    // Indexed by pin number. PGM_PIN_UNSET marks a pin that no line has named so far, and stays
    // for those the file leaves out.
    std::vector<PGM_PIN_STATE> read(bsr.n_bsr_cells(), PGM_PIN_UNSET);
    std::istringstream lines(text);
    bool header = false;
    unsigned number = 0;
    for (std::string line; std::getline(lines, line);)
    {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::vector<std::string> fields = fields_of(line);
        if (fields.empty())
            continue;
        if (!header)
        {
            // Joining the fields with one blank accepts any spacing between the two words, but
            // their case must match.
            if (fields.size() != 2 || fields[0] + " " + fields[1] != HEADER)
                return fail(error, number, std::string("the file does not start with \"") + HEADER + "\"");
            header = true;
            continue;
        }
        if (fields.size() != 2)
            return fail(error, number, "expected \"<pin> <state>\"");
        const int pin = bsr.find_pin(fields[0]);
        if (pin < 0)
            return fail(error, number, "the device has no pin \"" + fields[0] + "\"");
        PGM_PIN_STATE state;
        if (!state_of(fields[1], state))
            return fail(error, number, "unknown state \"" + fields[1] + "\" (high, low, tri or sample)");
        // No state name maps to PGM_PIN_UNSET, so any other value means an earlier line set this
        // pin. A repeat is refused even if it gives the same state.
        if (read[std::size_t(pin)] != PGM_PIN_UNSET)
            return fail(error, number, "pin " + bsr.get_pin_name(unsigned(pin)) + " is named twice");
        read[std::size_t(pin)] = state;
    }
    // Reached without a header when the text is empty or holds only blank lines and comments;
    // number is then the last line read, or 0 for empty text.
    if (!header)
        return fail(error, number, std::string("the file does not start with \"") + HEADER + "\"");
    // The caller's vector is replaced only here, so a refused text leaves it as it was.
    states = std::move(read);
    return true;
}

bool pgmio_read_ips_file(const FIO_PATH& path, const PGM_JTAG_BSR& bsr, std::vector<PGM_PIN_STATE>& states)
{
    const std::string name = path.fullpath();
    if (FIO_FILE_SYSTEM::is_directory(name))
    {
        pgmio_post_error(PGMIO_MSG_IPS_READ, EPGMIO_IPS_READ, path.text(), std::string("it is a folder"));
        return false;
    }
    // Checked before reading, so that an oversized file is never loaded into memory. Exactly
    // 1048576 bytes still pass.
    if (FIO_FILE_SYSTEM::file_size(name) > MAX_FILE_BYTES)
    {
        pgmio_post_error(PGMIO_MSG_IPS_READ, EPGMIO_IPS_READ, path.text(), std::string("larger than 1 MB"));
        return false;
    }
    MEM_BYTES bytes;
    std::string reason;
    if (!fio_read_file(name, &bytes, &reason))
    {
        pgmio_post_error(PGMIO_MSG_IPS_READ, EPGMIO_IPS_READ, path.text(), reason);
        return false;
    }
    PGMIO_IPS_ERROR error;
    if (!pgmio_parse_ips_text(std::string(bytes.begin(), bytes.end()), bsr, states, error))
    {
        pgmio_post_error(PGMIO_MSG_IPS_SYNTAX, EPGMIO_IPS_SYNTAX, path.text(), error.line, error.fault);
        return false;
    }
    return true;
}

// Lines come out in ascending pin order. A pin whose state has no row in the name table, such as
// PGM_PIN_UNSET, gets no line.
std::string pgmio_format_ips_text(const PGM_JTAG_BSR& bsr)
{
    std::string text = std::string(HEADER) + "\n";
    for (unsigned pin = 0; pin < bsr.n_bsr_cells(); ++pin)
        for (const STATE_NAME& row : k_state_names)
            if (bsr.pin_states()[pin] == row.state)
                text += bsr.get_pin_name(pin) + " " + row.name + "\n";
    return text;
}

bool pgmio_write_ips_file(const FIO_PATH& path, const PGM_JTAG_BSR& bsr)
{
    return pgmio_write_text_file(path, pgmio_format_ips_text(bsr));
}
