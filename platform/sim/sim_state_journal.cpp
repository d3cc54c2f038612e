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

constexpr std::string_view MAGIC = "PGMSIMJOURNAL 1 ";
constexpr std::string_view RECORD = "record ";
constexpr std::string_view END = "end ";
constexpr std::string_view BYTES = "bytes ";

uint32_t check_sum_of(std::string_view text)
{
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

std::string header_of(SIM_JOURNAL_BASE base)
{
    return std::string(MAGIC) + sim_hex(base.size) + " " + sim_hex(base.check_sum) + "\n";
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

// The file's lines in a record's lines; false when a "bytes" line's raw bytes reach past them.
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

// Writes all of text at the file's end; false with errno's reason.
bool write_all(int fd, std::string_view text, std::string& reason)
{
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            reason = wrote < 0 ? std::strerror(errno) : "nothing was written";
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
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

std::string sim_journal_record(unsigned number, std::string_view lines)
{
    std::string record = std::string(RECORD) + std::to_string(number) + " " + sim_hex(lines.size()) + "\n";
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
    line.count = 2;
    next += length + 1;
    return true;
}

// Where a record's lines end (its "end" line begins) when the record at `at` gives their length;
// npos when it gives none; false when the length is no number.
bool stated_end(std::string_view first, std::size_t lines_at, std::size_t& end)
{
    const std::vector<std::string_view> words = words_of(first);
    end = std::string_view::npos;
    if (words.size() != 3)
        return true;
    unsigned long long length = 0;
    if (!parse_number(words[2], length))
        return false;
    // A length past what the text can hold reads as a record cut short.
    end = length > std::string_view::npos - 1 - lines_at ? std::string_view::npos - 1 : lines_at + length;
    return true;
}

bool sim_journal_parse(std::string_view text, SIM_JOURNAL_BASE base, SIM_JOURNAL& journal, std::string& fault)
{
    journal = {};
    const std::string header = header_of(base);
    if (text.substr(0, header.size()) != header)
        return true;  // it follows another state file, which holds it already
    unsigned line = 2;
    std::size_t at = header.size();
    journal.whole_length = at;
    while (at < text.size()) {
        const unsigned number = static_cast<unsigned>(journal.records.size() + 1);
        std::size_t lines_at = 0;
        const std::string_view first = line_at(text, at, lines_at);
        if (lines_at == std::string_view::npos)
            return true;  // cut short in its first line
        const std::vector<std::string_view> words = words_of(first);
        std::size_t end = std::string_view::npos;
        const bool named = words.size() >= 2 && words[0] == RECORD.substr(0, RECORD.size() - 1) &&
                           words[1] == std::to_string(number) && stated_end(first, lines_at, end);
        if (named && end == std::string_view::npos) {
            // A record of the first journals: its lines end at the "end" line.
            const std::size_t found = text.find("\n" + std::string(END), at);
            end = found == std::string_view::npos ? found : found + 1;
        }
        std::size_t after = std::string_view::npos;
        unsigned long long sum = 0;
        if (named && end < text.size() && text.substr(end, END.size()) == END)
            parse_number(line_at(text, end + END.size(), after), sum);
        const bool summed = after != std::string_view::npos && sum == check_sum_of(text.substr(at, end - at));
        const std::string_view lines = summed ? text.substr(lines_at, end - lines_at) : std::string_view();
        unsigned count = 0;
        if (!summed || !lines_in(lines, count)) {
            // Cut short as it was appended (its end not written, or nothing after it): the state is
            // the one of the records before it.
            if (named && !summed && (after == std::string_view::npos || after >= text.size()))
                return true;
            fault = "its journal's record " + std::to_string(number) + " (line " + std::to_string(line) +
                    ") is damaged (its check sum does not hold)";
            return false;
        }
        journal.records.push_back({lines, line + 1});
        line += 1 + count + 1;
        at = after;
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
    bool written = ::ftruncate(fd, static_cast<off_t>(whole_length)) == 0 &&
                   ::lseek(fd, 0, SEEK_END) == static_cast<off_t>(whole_length);
    if (!written)
        reason = std::strerror(errno);
    else if (!(written = write_all(fd, record, reason)))
        (void)!::ftruncate(fd, static_cast<off_t>(whole_length));
    ::close(fd);
    return written;
}
