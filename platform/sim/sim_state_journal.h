// The journal of a cable's state: what each save changed since the state file was last written
// whole, so that a save costs what changed rather than all the devices hold.
//
// "cable-<id>.journal" beside the state file begins with a line naming the state file it follows
// (its size and check sum) and checking itself, then one record per save:
//
//   PGMSIMJOURNAL 2 <state size> <state check sum> <check sum of the line before this word>
//   record <number, from 1> <length of its lines>
//   <lines of a state file: fields, and the runs and fills of memories that changed>
//   end <check sum of the record from its "record" line on>
//
// Besides a state file's lines, a record holds the bytes of a memory as they are, so that a save
// writes about what changed rather than twice that in hex:
//
//   bytes <offset> <length>
//   <length bytes>
//
// (the raw bytes end with a line end of their own; the lines they take are counted as the file holds
// them, line ends among the bytes too, so that a line named is the file's). A record without its
// length, as the first journals wrote them, ends at its "end" line; a header of the first journals
// ("PGMSIMJOURNAL 1 <size> <sum>") has no check sum of its own.
//
// A record is appended whole by one write; a process killed in the middle of it leaves a record cut
// short (its end line not whole), which the reader leaves out (the state is then the one of the last
// whole record) and the next append cuts off. A whole record whose check sum does not hold is
// damage, wherever it is, and so is a record whose stated length disagrees with its lines (the last
// record's too: its lines and end line all there, its length reaching past them) and a header that
// does not check: the state is refused. A journal
// whose header names another state file (the process that wrote the state whole was killed before it
// removed the journal) is left out whole: that state already holds it. A journal never grows past
// sim_journal_most (the state is written whole instead), so a larger one is refused unread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The state file a journal follows.
struct SIM_JOURNAL_BASE
{
    uint64_t size = 0;
    uint32_t check_sum = 0;
};
SIM_JOURNAL_BASE sim_journal_base_of(std::string_view state_text);

std::string sim_journal_path(const std::string& state_path);

// The most bytes a journal that follows base holds: the state's own size, or 1 MB for a smaller one.
uint64_t sim_journal_most(SIM_JOURNAL_BASE base);
// Whether a record of record_size bytes appended to a journal whose whole part is whole_length bytes
// (0: a new journal) keeps it within sim_journal_most.
bool sim_journal_has_room(SIM_JOURNAL_BASE base, uint64_t whole_length, std::size_t record_size);

// What a journal's first line says: it follows base, it follows another state file (left out), or it
// is no whole header that checks (damage). The longest header is SIM_JOURNAL_HEADER_MOST bytes, so
// that much of the file tells which.
enum class SIM_JOURNAL_HEADER
{
    FOLLOWS,
    OTHER_STATE,
    DAMAGED,
};
constexpr std::size_t SIM_JOURNAL_HEADER_MOST = 96;
SIM_JOURNAL_HEADER sim_journal_header(std::string_view text, SIM_JOURNAL_BASE base);

// A whole record's lines, and the number of its first line in the file.
struct SIM_JOURNAL_RECORD
{
    std::string_view lines;
    unsigned first_line = 0;
};

struct SIM_JOURNAL
{
    std::vector<SIM_JOURNAL_RECORD> records;
    uint64_t whole_length = 0;  // the header and the whole records (0: the journal follows another state)
};

// The whole records of a journal that follows base (none, with whole_length 0, when it follows
// another state file). False with the fault when its header or a whole record is damaged; a record
// cut short at its end is left out.
bool sim_journal_parse(std::string_view text, SIM_JOURNAL_BASE base, SIM_JOURNAL& journal, std::string& fault);

// A record of the lines, numbered.
std::string sim_journal_record(unsigned number, std::string_view lines);

// A line of a record at `at`: its text, and for a "bytes" line the raw bytes that follow it; next is
// past both. False when the line has no end, or its raw bytes and their line end reach past the text.
struct SIM_JOURNAL_LINE
{
    std::string_view text;
    std::string_view raw;
    unsigned count = 1;  // the file's lines it takes (a "bytes" line's raw bytes: 1 and their line ends)
};
bool sim_journal_line(std::string_view lines, std::size_t at, SIM_JOURNAL_LINE& line, std::size_t& next);
void sim_journal_append_bytes(std::string& lines, uint64_t offset, const uint8_t* data, std::size_t length);

// Appends a record to the journal whose whole part is whole_length bytes long (0: a new journal that
// follows base, written to a private file renamed over what was there), first cutting off what a
// killed process left after that. False with the reason; the journal then keeps its whole records.
bool sim_journal_append(const std::string& path, SIM_JOURNAL_BASE base, uint64_t whole_length,
                        const std::string& record, std::string& reason);
