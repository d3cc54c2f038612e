#include "platform/sim/sim_state_journal.h"

#include "platform/corelib/corelib_fileio.h"
#include "platform/sim/sim_hardware_file.h"
#include "platform/sim/sim_tap.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr std::string_view JOURNAL_MAGIC = "PGMSIMJOURNAL";
constexpr std::string_view VERSION = "2";
constexpr std::string_view FIRST_VERSION = "1";  // a header without its own check sum
constexpr std::string_view RECORD = "record";
constexpr std::string_view END = "end ";
constexpr std::string_view BYTES = "bytes ";
// The journal grows to the state's own size, or to this much for a small state, before the state
// is written whole again.
constexpr uint64_t JOURNAL_AT_LEAST = uint64_t(1) << 20;

uint32_t check_sum_of(std::string_view text)
{
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

std::string header_of(SIM_JOURNAL_BASE base)
{
    const std::string named = std::string(JOURNAL_MAGIC) + " " + std::string(VERSION) + " " + sim_hex(base.size) + " " +
                              sim_hex(base.check_sum);
    return named + " " + sim_hex(check_sum_of(named)) + "\n";
}

bool parse_number(std::string_view text, unsigned long long& value)
{
    return sim_parse_number(std::string(text), value);
}

// The line from at, without its end; npos past the text when it has none.
std::string_view line_at(std::string_view text, std::size_t at, std::size_t& next)
{
    const std::size_t stop = text.find('\n', at);
    next = stop == std::string_view::npos ? std::string_view::npos : stop + 1;
    return text.substr(at, (stop == std::string_view::npos ? text.size() : stop) - at);
}

// The file's lines in a record's lines; false when a line has no end or a "bytes" line's raw bytes
// reach past them.
bool lines_in(std::string_view lines, unsigned& count)
{
    count = 0;
    SIM_JOURNAL_LINE line;
    for (std::size_t at = 0, next = 0; at < lines.size(); at = next) {
        if (!sim_journal_line(lines, at, line, next))
            return false;
        count += line.count;
    }
    return true;
}

// The words of a line apart by single blanks.
std::vector<std::string_view> words_of(std::string_view line)
{
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at <= line.size();) {
        const std::size_t stop = std::min(line.find(' ', at), line.size());
        words.push_back(line.substr(at, stop - at));
        at = stop + 1;
    }
    return words;
}

// A record as the journal holds it at `at`.
struct RECORD_AT
{
    std::string_view lines;
    std::size_t after = 0;  // past its end line
    unsigned line_count = 0;
};
enum class RECORD_READ
{
    WHOLE,
    CUT_SHORT,  // the journal ends before the record's end line is whole: an append cut short
    DAMAGED,    // why says how
};

bool is_end_line(std::string_view line)
{
    unsigned long long sum = 0;
    return line.substr(0, END.size()) == END && parse_number(line.substr(END.size()), sum);
}

// A record whose stated length reaches past the journal: cut short as it was appended when the
// journal ends inside its lines, damage when its lines and end line are all there (the length was
// changed). Its lines are walked as they are read, raw bytes skipped, so that bytes looking like an
// end line are not taken for one.
RECORD_READ record_reaching_past(std::string_view text, std::size_t lines_at, std::string& why)
{
    SIM_JOURNAL_LINE line;
    for (std::size_t at = lines_at, next = 0; at < text.size(); at = next) {
        if (!sim_journal_line(text, at, line, next) || (line.count == 1 && line.text.substr(0, BYTES.size()) == BYTES))
            return RECORD_READ::CUT_SHORT;  // a line without its end, or raw bytes that run past the journal
        if (line.count == 1 && is_end_line(line.text)) {
            why = "states a length of its lines that reaches past its end line";
            return RECORD_READ::DAMAGED;
        }
    }
    return RECORD_READ::CUT_SHORT;
}

// Where the record's lines end (its end line begins), from the length its first line states or, in a
// record of the first journals, at its first end line; npos when the journal ends first.
RECORD_READ end_of_lines(std::string_view text, std::size_t at, std::size_t lines_at,
                         const std::vector<std::string_view>& words, std::size_t& end, std::string& why)
{
    if (words.size() == 2) {
        const std::size_t found = text.find("\n" + std::string(END), at);
        end = found == std::string_view::npos ? found : found + 1;
        return found == std::string_view::npos ? RECORD_READ::CUT_SHORT : RECORD_READ::WHOLE;
    }
    unsigned long long length = 0;
    if (!parse_number(words[2], length)) {
        why = "states no length of its lines";
        return RECORD_READ::DAMAGED;
    }
    if (length >= text.size() - lines_at)
        return record_reaching_past(text, lines_at, why);
    end = lines_at + static_cast<std::size_t>(length);
    return RECORD_READ::WHOLE;
}

// The record numbered `number` at `at`, checked; why a record whose lines are all there does not hold.
RECORD_READ read_record(std::string_view text, std::size_t at, unsigned number, RECORD_AT& record, std::string& why)
{
    std::size_t lines_at = 0;
    const std::string_view first = line_at(text, at, lines_at);
    if (lines_at == std::string_view::npos)
        return RECORD_READ::CUT_SHORT;
    const std::vector<std::string_view> words = words_of(first);
    unsigned long long stated = 0;
    if (words.size() < 2 || words.size() > 3 || words[0] != RECORD || !parse_number(words[1], stated)) {
        why = "does not begin with a record line";
        return RECORD_READ::DAMAGED;
    }
    if (stated != number) {
        why = "is numbered " + std::to_string(stated);
        return RECORD_READ::DAMAGED;
    }
    std::size_t end = 0;
    const RECORD_READ lines = end_of_lines(text, at, lines_at, words, end, why);
    if (lines != RECORD_READ::WHOLE)
        return lines;
    const std::string_view end_line = line_at(text, end, record.after);
    if (record.after == std::string_view::npos)
        return RECORD_READ::CUT_SHORT;
    unsigned long long sum = 0;
    if (end_line.substr(0, END.size()) != END || !parse_number(end_line.substr(END.size()), sum)) {
        why = "has no end line where its length says its lines end";
        return RECORD_READ::DAMAGED;
    }
    if (sum != check_sum_of(text.substr(at, end - at))) {
        why = "is damaged (its check sum does not hold)";
        return RECORD_READ::DAMAGED;
    }
    record.lines = text.substr(lines_at, end - lines_at);
    if (!lines_in(record.lines, record.line_count)) {
        why = "holds a line without its end, or raw bytes that run past its lines";
        return RECORD_READ::DAMAGED;
    }
    return RECORD_READ::WHOLE;
}

} // namespace

SIM_JOURNAL_BASE sim_journal_base_of(std::string_view state_text)
{
    return {state_text.size(), check_sum_of(state_text)};
}

std::string sim_journal_path(const std::string& state_path)
{
    const std::size_t dot = state_path.rfind(".state");
    return state_path.substr(0, dot) + ".journal";
}

uint64_t sim_journal_most(SIM_JOURNAL_BASE base) { return std::max(base.size, JOURNAL_AT_LEAST); }

bool sim_journal_has_room(SIM_JOURNAL_BASE base, uint64_t whole_length, std::size_t record_size)
{
    const uint64_t before = whole_length != 0 ? whole_length : header_of(base).size();
    return record_size <= sim_journal_most(base) && before <= sim_journal_most(base) - record_size;
}

SIM_JOURNAL_HEADER sim_journal_header(std::string_view text, SIM_JOURNAL_BASE base)
{
    std::size_t next = 0;
    const std::string_view line = line_at(text.substr(0, SIM_JOURNAL_HEADER_MOST), 0, next);
    const std::vector<std::string_view> words = words_of(line);
    const bool first = words.size() == 4 && words[1] == FIRST_VERSION;
    const bool checked = words.size() == 5 && words[1] == VERSION;
    unsigned long long size = 0, sum = 0, check = 0;
    if (next == std::string_view::npos || words[0] != JOURNAL_MAGIC || !(first || checked) || !parse_number(words[2], size) ||
        !parse_number(words[3], sum))
        return SIM_JOURNAL_HEADER::DAMAGED;
    if (checked && (!parse_number(words[4], check) || check != check_sum_of(line.substr(0, line.rfind(' ')))))
        return SIM_JOURNAL_HEADER::DAMAGED;
    return size == base.size && sum == base.check_sum ? SIM_JOURNAL_HEADER::FOLLOWS : SIM_JOURNAL_HEADER::OTHER_STATE;
}

std::string sim_journal_record(unsigned number, std::string_view lines)
{
    std::string record = std::string(RECORD) + " " + std::to_string(number) + " " + sim_hex(lines.size()) + "\n";
    record += lines;
    record += std::string(END) + sim_hex(check_sum_of(record)) + "\n";
    return record;
}

void sim_journal_append_bytes(std::string& lines, uint64_t offset, const uint8_t* data, std::size_t length)
{
    lines += std::string(BYTES) + sim_hex(offset) + " " + sim_hex(length) + "\n";
    lines.append(reinterpret_cast<const char*>(data), length);
    lines += '\n';
}

bool sim_journal_line(std::string_view lines, std::size_t at, SIM_JOURNAL_LINE& line, std::size_t& next)
{
    line = {line_at(lines, at, next), {}, 1};
    if (next == std::string_view::npos)
        return false;
    if (line.text.substr(0, BYTES.size()) != BYTES)
        return true;
    const std::vector<std::string_view> words = words_of(line.text);
    unsigned long long length = 0;
    if (words.size() != 3 || !parse_number(words[2], length) || length >= lines.size() - next ||
        lines[next + length] != '\n')
        return true;  // not raw bytes the line can say: the line's reader finds it damaged
    line.raw = lines.substr(next, length);
    // The file's lines, as a reader of the file counts them: raw bytes may hold line ends of their own.
    line.count = 2 + unsigned(std::count(line.raw.begin(), line.raw.end(), '\n'));
    next += length + 1;
    return true;
}

bool sim_journal_parse(std::string_view text, SIM_JOURNAL_BASE base, SIM_JOURNAL& journal, std::string& fault)
{
    journal = {};
    switch (sim_journal_header(text, base)) {
    case SIM_JOURNAL_HEADER::OTHER_STATE:
        return true;  // it follows another state file, which holds it already
    case SIM_JOURNAL_HEADER::DAMAGED:
        fault = "its journal's header (line 1) is damaged: it names no state file with a check sum that holds";
        return false;
    case SIM_JOURNAL_HEADER::FOLLOWS:
        break;
    }
    unsigned line = 2;
    std::size_t at = text.find('\n') + 1;
    journal.whole_length = at;
    while (at < text.size()) {
        const unsigned number = static_cast<unsigned>(journal.records.size() + 1);
        RECORD_AT record;
        std::string why;
        switch (read_record(text, at, number, record, why)) {
        case RECORD_READ::CUT_SHORT:
            // Cut short as it was appended: the state is the one of the records before it.
            return true;
        case RECORD_READ::DAMAGED:
            fault = "its journal's record " + std::to_string(number) + " (line " + std::to_string(line) + ") " + why;
            return false;
        case RECORD_READ::WHOLE:
            break;
        }
        journal.records.push_back({record.lines, line + 1});
        line += 1 + record.line_count + 1;
        at = record.after;
        journal.whole_length = at;
    }
    return true;
}

bool sim_journal_append(const std::string& path, SIM_JOURNAL_BASE base, uint64_t whole_length,
                        const std::string& record, std::string& reason)
{
    if (whole_length == 0)
        return fio_replace_file(path, header_of(base) + record, &reason, FIO_REPLACE::CACHED);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    // What a killed process left after the whole records goes first.
    int fault = ::ftruncate(fd, static_cast<off_t>(whole_length)) == 0 &&
                        ::lseek(fd, 0, SEEK_END) == static_cast<off_t>(whole_length)
                    ? 0
                    : errno;
    if (fault == 0 && (fault = fio_write_all(fd, record.data(), record.size())) != 0)
        (void)!::ftruncate(fd, static_cast<off_t>(whole_length));
    ::close(fd);
    if (fault != 0)
        reason = std::strerror(fault);
    return fault == 0;
}
