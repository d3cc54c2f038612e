// A state file's lines, and those of a journal's record, parsed into records (sim_state_parts.h).
#include "platform/sim/sim_state_parts.h"
#include "platform/sim/sim_state_journal.h"

#include "platform/sim/sim_hardware_file.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <zlib.h>

namespace sim_state_io {
namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A field's bytes: "-" for none.
bool bytes_of_hex(std::string_view text, std::vector<uint8_t>& out)
{
    out.clear();
    if (text == "-")
        return true;
    if (text.empty() || text.size() % 2 != 0)
        return false;
    out.resize(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = hex_digit(text[2 * i]);
        const int low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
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
// when it reaches past the memory or overlaps the stretch before it (the saver writes them in order).
bool add_piece(RECORD& memory, PIECE piece, int line, std::string& fault)
{
    // Compared without adding to the offset, which a damaged file may set near 2^64.
    if (piece.offset > memory.size || piece.length > memory.size - piece.offset) {
        fault = "line " + std::to_string(line) + " reaches past the end of its memory of " +
                std::to_string(memory.size) + " bytes";
        return false;
    }
    if (!memory.pieces.empty()) {
        const PIECE& before = memory.pieces.back();
        if (piece.offset < before.offset + before.length) {
            fault = "line " + std::to_string(line) + " overlaps line " + std::to_string(line - 1);
            return false;
        }
    }
    memory.pieces.push_back(std::move(piece));
    return true;
}

} // namespace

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

// Whether a text's first line is a state file's.
bool begins_as_state(std::string_view head)
{
    return head.substr(0, std::string_view(MAGIC).size() + 1) == std::string(MAGIC) + "\n";
}

// Parses a state file; false with the fault (the line) when it is damaged.
bool parse_state(std::string_view text, CABLE_STATE& state, std::string& fault)
{
    const std::size_t end = text.rfind("\nend ");
    const std::size_t end_of_file = end == std::string_view::npos ? end : text.find('\n', end + 1);
    if (!begins_as_state(text) || end_of_file == std::string_view::npos) {
        fault = NO_STATE_FILE;
        return false;
    }
    uint64_t stated = 0;
    const std::string_view crc_text = text.substr(end + 5, end_of_file - end - 5);
    const unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(end + 1));
    if (!parse_number(crc_text, stated) || stated != crc) {
        fault = "it is damaged (its check sum does not hold)";
        return false;
    }
    const std::string_view body(text.data(), end + 1);
    const int end_line = static_cast<int>(std::count(body.begin(), body.end(), '\n')) + 1;
    if (end_of_file + 1 != text.size()) {
        fault = "line " + std::to_string(end_line + 1) + " follows the end line";
        return false;
    }
    return parse_lines(body.substr(body.find('\n') + 1), 2, state, fault);
}

// Parses the lines of a state file after its first (the first of them numbered first_number), or
// those of a journal's record (which may hold raw bytes); false with the fault (the line) when one
// is damaged.
bool parse_lines(std::string_view body, int first_number, CABLE_STATE& state, std::string& fault, bool journal)
{
    RECORD* memory = nullptr;
    std::size_t at = 0;
    SIM_JOURNAL_LINE next_line;
    for (int number = first_number; at < body.size(); number += int(next_line.count)) {
        const std::size_t stop = body.find('\n', at);
        std::size_t next = stop == std::string_view::npos ? stop : stop + 1;
        next_line = {body.substr(at, stop - at), {}, 1};
        if (journal && !sim_journal_line(body, at, next_line, next)) {
            fault = "line " + std::to_string(number) + " is damaged";
            return false;
        }
        const std::string_view line = next_line.text;
        at = next == std::string_view::npos ? body.size() : next;
        const std::vector<std::string_view> words = words_of_line(line);
        const auto bad = [&] {
            fault = "line " + std::to_string(number) + " is damaged";
            return false;
        };
        if (words.empty())
            return bad();
        // A memory's fills and runs follow its line, one after the other.
        RECORD* const filled = memory;
        memory = nullptr;
        if (journal && STATE_FILE_ONLY.count(words[0])) {
            fault = "line " + std::to_string(number) + " is a " + std::string(words[0]) +
                    " line, which only the state file holds";
            return false;
        }
        if (words[0] == "cable" && line.size() > 6) {
            state.cable = std::string(line.substr(6));
        } else if (words[0] == "device" && words.size() == 5) {
            uint64_t index = 0, idcode = 0;
            if (!parse_number(words[1], index) || index != state.devices.size() || !parse_number(words[4], idcode))
                return bad();
            state.devices.push_back(
                {std::string(words[2]), std::string(words[3]), static_cast<uint32_t>(idcode), number});
        } else if (words[0] == "active_serial" && words.size() == 1) {
            state.active_serial = true;
        } else if (words[0] == "socket" && words.size() == 1) {
            state.socket = true;
        } else if (words[0] == "field" && words.size() == 3) {
            RECORD record;
            record.line = number;
            if (!bytes_of_hex(words[2], record.value) ||
                !state.records.emplace(std::string(words[1]), std::move(record)).second)
                return bad();
        } else if (words[0] == "memory" && words.size() == 3) {
            RECORD record;
            record.is_memory = true;
            record.line = number;
            if (!parse_number(words[2], record.size))
                return bad();
            auto placed = state.records.emplace(std::string(words[1]), std::move(record));
            if (!placed.second)
                return bad();
            memory = &placed.first->second;
        } else if (words[0] == "fill" && words.size() == 4 && filled) {
            PIECE fill;
            fill.is_fill = true;
            std::vector<uint8_t> value;
            if (!parse_number(words[1], fill.offset) || !parse_number(words[2], fill.length) ||
                !bytes_of_hex(words[3], value) || value.size() != 1)
                return bad();
            fill.value = value[0];
            if (!add_piece(*filled, std::move(fill), number, fault))
                return false;
            memory = filled;
        } else if (words[0] == "bytes" && words.size() == 3 && filled && journal && next_line.count == 2) {
            PIECE run;
            if (!parse_number(words[1], run.offset))
                return bad();
            run.bytes.assign(next_line.raw.begin(), next_line.raw.end());
            run.length = run.bytes.size();
            if (!add_piece(*filled, std::move(run), number, fault))
                return false;
            memory = filled;
        } else if (words[0] == "run" && words.size() == 3 && filled) {
            PIECE run;
            if (!parse_number(words[1], run.offset) || !bytes_of_hex(words[2], run.bytes))
                return bad();
            run.length = run.bytes.size();
            if (!add_piece(*filled, std::move(run), number, fault))
                return false;
            memory = filled;
        } else {
            return bad();
        }
    }
    return true;
}

} // namespace sim_state_io
