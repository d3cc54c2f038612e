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

unsigned lines_in(std::string_view text) { return static_cast<unsigned>(std::count(text.begin(), text.end(), '\n')); }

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
    std::string record = std::string(RECORD) + std::to_string(number) + "\n";
    record += lines;
    record += std::string(END) + sim_hex(check_sum_of(record)) + "\n";
    return record;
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
        const std::size_t end = text.find("\n" + std::string(END), at);
        std::size_t after = std::string_view::npos;
        const std::string_view sum_text = end == std::string_view::npos
                                              ? std::string_view()
                                              : line_at(text, end + 1 + END.size(), after);
        unsigned long long sum = 0;
        std::size_t first_next = 0;
        const std::string_view first = line_at(text, at, first_next);
        const bool whole = after != std::string_view::npos && parse_number(sum_text, sum) &&
                           sum == check_sum_of(text.substr(at, end + 1 - at)) &&
                           first == std::string(RECORD) + std::to_string(number);
        if (!whole) {
            // Cut short as it was appended: the state is the one of the records before it.
            if (after == std::string_view::npos || after >= text.size())
                return true;
            fault = "its journal's record " + std::to_string(number) + " (line " + std::to_string(line) +
                    ") is damaged (its check sum does not hold)";
            return false;
        }
        const std::string_view lines = text.substr(first_next, end + 1 - first_next);
        journal.records.push_back({lines, line + 1});
        line += 1 + lines_in(lines) + 1;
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
