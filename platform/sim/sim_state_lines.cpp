// A state file's lines, and those of a journal's record, parsed into records (sim_state_parts.h).
#include "platform/sim/sim_state_parts.h"
#include "platform/sim/sim_state_journal.h"

#include "platform/sim/sim_hardware_file.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <zlib.h>

namespace sim_state_io {
namespace {

// The value of each hex digit, -1 for a character that is none.
constexpr std::array<int8_t, 256> HEX_VALUES = [] {
    std::array<int8_t, 256> values{};
    values.fill(-1);
    for (int c = '0'; c <= '9'; ++c)
        values[std::size_t(c)] = int8_t(c - '0');
    for (int c = 'a'; c <= 'f'; ++c)
        values[std::size_t(c)] = int8_t(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c)
        values[std::size_t(c)] = int8_t(c - 'A' + 10);
    return values;
}();

int hex_value(char c) { return HEX_VALUES[static_cast<unsigned char>(c)]; }

// Whether the text is bytes in hex digits, two a byte (a value "-" is none): checked as the line is
// read, without decoding, so that a value is decoded only into the model that takes it.
bool is_hex_bytes(std::string_view text)
{
    if (text.empty() || text.size() % 2 != 0)
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return hex_value(c) >= 0; });
}

// Bytes from hex digits the line's reading checked.
void decode_hex(std::string_view hex, uint8_t* out)
{
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        *out++ = static_cast<uint8_t>(hex_value(hex[i]) << 4 | hex_value(hex[i + 1]));
}

bool parse_number(std::string_view text, uint64_t& value)
{
    unsigned long long number = 0;
    if (!sim_parse_number(std::string(text), number))
        return false;
    value = number;
    return true;
}

// The stretch a fill or run line gives a memory the file stated the size of; false with the fault
// when it reaches past the memory, overlaps the stretch before it or comes before that one (the
// saver writes them in order).
bool add_piece(RECORD& memory, const std::string& name, const PIECE& piece, std::string& fault)
{
    const std::string line = "line " + std::to_string(piece.line);
    // Compared without adding to the offset, which a damaged file may set near 2^64.
    if (piece.offset > memory.size || piece.length > memory.size - piece.offset) {
        fault = line + " reaches past the end of its memory of " + std::to_string(memory.size) + " bytes (" + name + ")";
        return false;
    }
    if (!memory.pieces.empty()) {
        const PIECE& before = memory.pieces.back();
        const std::string other = "line " + std::to_string(before.line);
        if (piece.offset < before.offset && piece.length <= before.offset - piece.offset) {
            fault = line + " gives a stretch before that of " + other + " (" + name + "), and a memory's stretches go in order";
            return false;
        }
        if (piece.offset < before.offset + before.length) {
            fault = line + " overlaps " + other + " (" + name + ")";
            return false;
        }
    }
    memory.pieces.push_back(piece);
    return true;
}

// Reads the lines after a state file's first, or a journal record's, into a cable's state, one at a
// time; read() says why a line is damaged, naming the field or memory it gives. A memory's fills and
// runs follow its line, one after the other.
class LINE_READER
{
public:
    LINE_READER(CABLE_STATE& state, bool journal) : m_state(state), m_journal(journal) {}

    bool read(const SIM_JOURNAL_LINE& line, int number, std::string& fault)
    {
        m_number = number;
        const std::vector<std::string_view> words = words_of_line(line.text);
        // A memory's fills and runs follow its line, one after the other.
        const std::pair<RECORD*, std::string> filled = std::exchange(m_memory, {nullptr, ""});
        if (words.empty())
            return damaged(fault, "it is empty");
        const std::string_view kind = words[0];
        if (m_journal && STATE_FILE_ONLY.count(kind)) {
            fault = "line " + std::to_string(number) + " is a " + std::string(kind) + " line, which only the state file holds";
            return false;
        }
        if (kind == "cable" && line.text.size() > 6) {
            m_state.cable = std::string(line.text.substr(6));
            return true;
        }
        if (kind == "device" && words.size() == 5)
            return device(words, fault);
        if ((kind == "active_serial" || kind == "socket") && words.size() == 1) {
            (kind == "socket" ? m_state.socket : m_state.active_serial) = true;
            return true;
        }
        if (kind == "field" && words.size() == 3)
            return field(words, fault);
        if (kind == "memory" && words.size() == 3)
            return memory(words, fault);
        const bool stretch = kind == "fill" || kind == "run" || kind == "bytes";
        if (stretch && !filled.first)
            return damaged(fault, "a " + std::string(kind) + " line that follows no memory line");
        if (kind == "fill" && words.size() == 4)
            return fill(words, filled, fault);
        if (kind == "run" && words.size() == 3)
            return run(words, filled, PIECE::FORM::HEX, words[2], fault);
        if (kind == "bytes" && words.size() == 3 && m_journal && line.count >= 2)
            return run(words, filled, PIECE::FORM::RAW, line.raw, fault);
        return damaged(fault, "it is no line of a state file");
    }

private:
    bool damaged(std::string& fault, const std::string& why) const
    {
        fault = "line " + std::to_string(m_number) + " is damaged: " + why;
        return false;
    }

    bool device(const std::vector<std::string_view>& words, std::string& fault)
    {
        uint64_t index = 0, idcode = 0;
        if (!parse_number(words[1], index) || index != m_state.devices.size())
            return damaged(fault, "a device line out of turn (the next is device " + std::to_string(m_state.devices.size()) + ")");
        if (!parse_number(words[4], idcode) || idcode > 0xFFFFFFFF)
            return damaged(fault, "device " + std::to_string(index) + "'s IDCODE is no 32-bit number");
        m_state.devices.push_back({std::string(words[2]), std::string(words[3]), static_cast<uint32_t>(idcode), m_number});
        return true;
    }

    bool field(const std::vector<std::string_view>& words, std::string& fault)
    {
        const std::string name(words[1]);
        if (words[2] != "-" && !is_hex_bytes(words[2]))
            return damaged(fault, "field " + name + " holds no bytes in hex digits, two a byte");
        RECORD record;
        record.line = m_number;
        record.hex = words[2] == "-" ? std::string_view() : words[2];
        return place(name, std::move(record), fault) != nullptr;
    }

    bool memory(const std::vector<std::string_view>& words, std::string& fault)
    {
        const std::string name(words[1]);
        RECORD record;
        record.is_memory = true;
        record.line = m_number;
        if (!parse_number(words[2], record.size))
            return damaged(fault, "memory " + name + "'s size is no number");
        RECORD* placed = place(name, std::move(record), fault);
        m_memory = {placed, name};
        return placed != nullptr;
    }

    // The record under its name, which no line before gave.
    RECORD* place(const std::string& name, RECORD record, std::string& fault)
    {
        const auto [at, placed] = m_state.records.emplace(name, std::move(record));
        if (placed)
            return &at->second;
        damaged(fault, name + " is given twice (line " + std::to_string(at->second.line) + " gave it)");
        return nullptr;
    }

    bool fill(const std::vector<std::string_view>& words, const std::pair<RECORD*, std::string>& filled,
              std::string& fault)
    {
        PIECE fill;
        fill.line = m_number;
        if (!parse_number(words[1], fill.offset) || !parse_number(words[2], fill.length) || words[3].size() != 2 ||
            !is_hex_bytes(words[3]))
            return damaged(fault, "a fill of memory " + filled.second + " that is not \"fill OFFSET LENGTH VALUE\"");
        decode_hex(words[3], &fill.value);
        return follows(filled, fill, fault);
    }

    bool run(const std::vector<std::string_view>& words, const std::pair<RECORD*, std::string>& filled,
             PIECE::FORM form, std::string_view data, std::string& fault)
    {
        PIECE run;
        run.line = m_number;
        run.form = form;
        run.data = data;
        if (!parse_number(words[1], run.offset))
            return damaged(fault, "a run of memory " + filled.second + " at no number");
        if (form == PIECE::FORM::HEX && !is_hex_bytes(data))
            return damaged(fault, "a run of memory " + filled.second + " that holds no bytes in hex digits, two a byte");
        run.length = form == PIECE::FORM::HEX ? data.size() / 2 : data.size();
        return follows(filled, run, fault);
    }

    // The stretch given to the memory, whose stretches may then follow.
    bool follows(const std::pair<RECORD*, std::string>& filled, const PIECE& piece, std::string& fault)
    {
        if (!add_piece(*filled.first, filled.second, piece, fault))
            return false;
        m_memory = filled;
        return true;
    }

    CABLE_STATE& m_state;
    bool m_journal;
    int m_number = 0;
    std::pair<RECORD*, std::string> m_memory{nullptr, ""};  // the memory whose stretches may follow
};

// The number of the line that begins at `at` of a text (from 1).
int line_number(std::string_view text, std::size_t at)
{
    return static_cast<int>(std::count(text.begin(), text.begin() + std::ptrdiff_t(at), '\n')) + 1;
}

} // namespace

void PIECE::copy_to(uint8_t* out, uint64_t from, uint64_t count) const
{
    switch (form) {
    case FORM::FILL:
        std::fill_n(out, count, value);
        break;
    case FORM::HEX:
        decode_hex(data.substr(2 * from, 2 * count), out);
        break;
    case FORM::RAW:
        std::copy_n(data.begin() + std::ptrdiff_t(from), count, out);
        break;
    }
}

std::vector<uint8_t> RECORD::value() const
{
    std::vector<uint8_t> bytes(this->bytes());
    decode_hex(hex, bytes.data());
    return bytes;
}

// Names in a state are single words: a blank is written as '_', no name as '-'.
DEVICE_IDENTITY identity_of(const SIM_TAP_DEVICE& device)
{
    std::string name = device.name().empty() ? "-" : device.name();
    std::replace(name.begin(), name.end(), ' ', '_');
    return {device.description().kind, name, device.idcode(), 0};
}

// The words of a line apart by blanks.
std::vector<std::string_view> words_of_line(std::string_view line)
{
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < line.size();) {
        const std::size_t start = line.find_first_not_of(" \t\r", at);
        if (start == std::string_view::npos)
            break;
        const std::size_t stop = std::min(line.find_first_of(" \t\r", start), line.size());
        words.push_back(line.substr(start, stop - start));
        at = stop;
    }
    return words;
}

// The lines that say what the state is of (the cable, its devices, its ports): a journal's record
// follows the state file and holds none.
const std::set<std::string_view> STATE_FILE_ONLY = {"cable", "device", "active_serial", "socket"};

std::string first_line_fault(std::string_view head)
{
    const std::size_t stop = head.find('\n');
    const std::vector<std::string_view> words = words_of_line(head.substr(0, stop));
    if (stop != std::string_view::npos && words.size() == 2 && words[0] == STATE_WORD && words[1] == STATE_VERSION &&
        head.substr(0, stop) == MAGIC)
        return "";
    if (!words.empty() && words[0] == STATE_WORD && words.size() == 2 && stop != std::string_view::npos)
        return "it is a state file of version " + std::string(words[1]) + ", and this program reads version " +
               std::string(STATE_VERSION) + " (another version of the program wrote it)";
    return "it is no state file of this program: its first line is not \"" + std::string(MAGIC) + "\"";
}

// Parses a state file; false with the fault (the line) when it is damaged.
bool parse_state(std::string_view text, CABLE_STATE& state, std::string& fault)
{
    if (fault = first_line_fault(text.substr(0, FIRST_LINE_MOST)); !fault.empty())
        return false;
    const std::size_t end = text.rfind("\nend ");
    const std::size_t end_of_file = end == std::string_view::npos ? end : text.find('\n', end + 1);
    if (end_of_file == std::string_view::npos) {
        // The last line begins after the last line end (or is the last whole line).
        const std::size_t last = text.ends_with('\n') ? text.rfind('\n', text.size() - 2) : text.rfind('\n');
        fault = "it was cut short: it ends in line " + std::to_string(line_number(text, last + 1)) +
                " without its end line";
        return false;
    }
    const std::string_view body(text.data(), end + 1);
    // The lines are read before the check sum is, so that damage a line shows is named with its line.
    std::string line_fault;
    const bool lines_read = parse_lines(body.substr(body.find('\n') + 1), 2, state, line_fault);
    uint64_t stated = 0;
    const std::string_view crc_text = text.substr(end + 5, end_of_file - end - 5);
    const unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(end + 1));
    if (!parse_number(crc_text, stated) || stated != crc) {
        fault = "it is damaged (its check sum does not hold)" + (lines_read ? "" : ", and " + line_fault);
        return false;
    }
    if (!lines_read) {
        fault = line_fault;
        return false;
    }
    if (end_of_file + 1 != text.size()) {
        fault = "line " + std::to_string(line_number(text, end_of_file + 1)) + " follows the end line";
        return false;
    }
    return true;
}

// Parses the lines of a state file after its first (the first of them numbered first_number), or
// those of a journal's record (which may hold raw bytes); false with the fault (the line) when one
// is damaged.
bool parse_lines(std::string_view body, int first_number, CABLE_STATE& state, std::string& fault, bool journal)
{
    LINE_READER reader(state, journal);
    int number = first_number;
    for (std::size_t at = 0, next = 0; at < body.size(); at = next) {
        SIM_JOURNAL_LINE line;
        if (!journal) {
            const std::size_t stop = std::min(body.find('\n', at), body.size());
            line = {body.substr(at, stop - at), {}, 1};
            next = stop + 1;
        } else if (!sim_journal_line(body, at, line, next)) {
            fault = "line " + std::to_string(number) + " is damaged: it has no line end, or raw bytes that run past "
                    "its record";
            return false;
        }
        if (!reader.read(line, number, fault))
            return false;
        number += int(line.count);
    }
    return true;
}

} // namespace sim_state_io
