#include "platform/sim/sim_state.h"
#include "platform/sim/sim_state_journal.h"

#include "platform/corelib/corelib_exit.h"
#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/sim/models/sim_debug_hub.h"
#include "platform/sim/sim_hardware_file.h"
#include "platform/sim/sim_sparse_memory.h"
#include "platform/sim/sim_world.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <string_view>
#include <unordered_map>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr unsigned MSG_SIM_BAD_STATE_FILE = 290002;
constexpr unsigned MSG_SIM_STATE_NOT_FOLDED = 290003;
const unsigned k_state_message_ids[] = {MSG_SIM_BAD_STATE_FILE, MSG_SIM_STATE_NOT_FOLDED};
const MSG_POST_TYPE k_state_message_kinds[] = {MSG_ERROR, MSG_WARNING};
const MSG_ID_REGISTRAR s_state_registrar(k_state_message_ids, k_state_message_kinds, 2);

constexpr const char* MAGIC = "PGMSIMSTATE 1";
// A memory is saved in chunks of this granularity: a chunk that holds only erased bytes is left out.
constexpr std::size_t CHUNK = 256;

// ---- Hex text ----------------------------------------------------------------------------------

// Appends the bytes as hex digits ("-" for none): a state holds megabytes of them, written in place.
void append_hex(std::string& text, const uint8_t* data, std::size_t size)
{
    // Both digits of every byte, so a byte is one copy of two characters.
    static const std::array<char, 512> pairs = [] {
        static const char digits[] = "0123456789abcdef";
        std::array<char, 512> table{};
        for (std::size_t b = 0; b < 256; ++b) {
            table[2 * b] = digits[b >> 4];
            table[2 * b + 1] = digits[b & 0xF];
        }
        return table;
    }();
    if (size == 0) {
        text += '-';
        return;
    }
    char piece[4096];
    for (std::size_t done = 0; done < size;) {
        const std::size_t count = std::min(size - done, sizeof piece / 2);
        for (std::size_t i = 0; i < count; ++i)
            std::memcpy(piece + 2 * i, pairs.data() + 2 * data[done + i], 2);
        text.append(piece, 2 * count);
        done += count;
    }
}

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

// ---- What a state file holds -------------------------------------------------------------------

// A stretch of a memory as the file holds it: the bytes of a run, or a fill of one value, which is
// kept as its length and written into the model's memory only as it is restored.
struct PIECE
{
    uint64_t offset = 0;
    uint64_t length = 0;
    bool is_fill = false;
    uint8_t value = 0;           // a fill's
    std::vector<uint8_t> bytes;  // a run's
};

struct RECORD
{
    bool is_memory = false;
    int line = 0;                  // where the file holds it
    std::vector<uint8_t> value;    // a field's bytes
    uint64_t size = 0;             // a memory's size
    std::vector<PIECE> pieces;     // a memory's written stretches, in order, none overlapping
    bool layered = false;          // a journal's pieces follow, each over what came before
};

struct DEVICE_IDENTITY
{
    std::string kind;
    std::string name;
    uint32_t idcode = 0;
    int line = 0;
};

struct CABLE_STATE
{
    std::string cable;
    std::vector<DEVICE_IDENTITY> devices;
    bool active_serial = false;
    bool socket = false;
    std::map<std::string, RECORD> records;
};

std::string at_line(int line) { return " (line " + std::to_string(line) + ")"; }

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

bool parse_lines(std::string_view body, int first_number, CABLE_STATE& state, std::string& fault,
                 bool journal = false);

// The lines that say what the state is of (the cable, its devices, its ports): a journal's record
// follows the state file and holds none.
const std::set<std::string_view> STATE_FILE_ONLY = {"cable", "device", "active_serial", "socket"};

constexpr const char* NO_STATE_FILE = "it is no state file of this program, or it was cut short";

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

// ---- Visitors ----------------------------------------------------------------------------------

// Names fields by their scope ("d3.node0.flash").
class SCOPED_VISITOR : public SIM_STATE_VISITOR
{
public:
    void enter(const std::string& prefix) override { m_prefixes.push_back(path(prefix.c_str())); }
    void leave() override { m_prefixes.pop_back(); }

protected:
    std::string path(const char* name) const
    {
        return m_prefixes.empty() ? std::string(name) : m_prefixes.back() + "." + name;
    }

private:
    std::vector<std::string> m_prefixes;
};

// The bytes of a plain array from an offset on.
auto contiguous(const uint8_t* data)
{
    return [data](uint64_t at) { return data + at; };
}

// Writes the fields as lines of a state file.
class SAVER : public SCOPED_VISITOR
{
public:
    SAVER(std::string& out, bool powered) : m_out(out), m_powered(powered) {}

    void bytes(const char* name, std::vector<uint8_t>& value, uint64_t, SIM_KEPT kept) override
    {
        fixed_bytes(name, value.data(), value.size(), kept);
    }
    void fixed_bytes(const char* name, void* data, std::size_t size, SIM_KEPT kept) override
    {
        if (kept == SIM_KEPT::WHILE_POWERED && !m_powered)
            return;
        m_out += "field " + path(name) + " ";
        append_hex(m_out, static_cast<const uint8_t*>(data), size);
        m_out += '\n';
    }
    void buffer(const char* name, uint8_t* data, uint64_t size, uint8_t erased, SIM_KEPT kept) override
    {
        if (kept == SIM_KEPT::WHILE_POWERED && !m_powered)
            return;
        m_out += "memory " + path(name) + " " + std::to_string(size) + "\n";
        write_runs(contiguous(data), size, 0, erased);
    }
    void sparse(const char* name, SIM_SPARSE_MEMORY& memory, uint64_t size, SIM_KEPT kept) override
    {
        if (kept == SIM_KEPT::WHILE_POWERED && !m_powered)
            return;
        m_out += "memory " + path(name) + " " + std::to_string(size) + "\n";
        // Each stretch of written pages one after the other is saved as one piece, so that its
        // records are those of the same bytes in a plain array.
        constexpr uint64_t PAGE = SIM_SPARSE_MEMORY::PAGE;
        static_assert(PAGE % CHUNK == 0);
        const std::vector<uint64_t> pages = memory.written_pages();
        for (std::size_t first = 0; first < pages.size() && pages[first] < size;) {
            std::size_t last = first;
            while (last + 1 < pages.size() && pages[last + 1] == pages[last] + PAGE && pages[last + 1] < size)
                ++last;
            const uint64_t start = pages[first];
            uint64_t held_page = ~uint64_t(0);
            const uint8_t* held = nullptr;
            const auto bytes_at = [&](uint64_t at) {
                const uint64_t address = start + at;
                if (address / PAGE != held_page) {
                    held_page = address / PAGE;
                    held = memory.page_bytes(address);
                }
                return held + address % PAGE;
            };
            write_runs(bytes_at, std::min(pages[last] + PAGE, size) - start, start, memory.blank());
            first = last + 1;
        }
    }

    void extent(const char* name, uint64_t size) override
    {
        m_out += "memory " + path(name) + " " + std::to_string(size) + "\n";
    }

    void lazy_memory(const char* name, std::vector<uint8_t>& data, uint64_t size, uint8_t erased, SIM_KEPT kept) override
    {
        if (kept == SIM_KEPT::WHILE_POWERED && !m_powered)
            return;
        m_out += "memory " + path(name) + " " + std::to_string(size) + "\n";
        write_runs(contiguous(data.data()), std::min<uint64_t>(data.size(), size), 0, erased);
    }

protected:
    // The chunks that hold a byte other than the erased value: a stretch of chunks that each hold
    // one value alone as a "fill" of that value (a flash image pads megabytes with one byte), the
    // others as runs of their bytes. bytes_at(offset) gives the bytes from a chunk's offset to the
    // chunk's end (a chunk never crosses a page of a sparse memory).
    // erased -1: every stretch is written, those of the erased value too (the changes of a journal).
    template <typename BYTES_AT>
    void write_runs(BYTES_AT bytes_at, uint64_t size, uint64_t base, int erased)
    {
        const auto end_of = [&](uint64_t at) { return std::min<uint64_t>(size, at + CHUNK); };
        const auto only = [&](uint64_t at, uint8_t value) {
            const uint8_t* data = bytes_at(at);
            return std::all_of(data, data + (end_of(at) - at), [value](uint8_t b) { return b == value; });
        };
        for (uint64_t at = 0; at < size;) {
            const uint8_t first = *bytes_at(at);
            if (only(at, first)) {
                uint64_t end = end_of(at);
                while (end < size && only(end, first))
                    end = end_of(end);
                if (first != erased)
                    write_fill(base + at, end - at, first);
                at = end;
                continue;
            }
            uint64_t end = end_of(at);
            while (end < size && !only(end, *bytes_at(end)))
                end = end_of(end);
            if (m_raw_runs) {
                std::vector<uint8_t> run;
                run.reserve(static_cast<std::size_t>(end - at));
                for (uint64_t chunk = at; chunk < end; chunk = end_of(chunk))
                    run.insert(run.end(), bytes_at(chunk), bytes_at(chunk) + (end_of(chunk) - chunk));
                sim_journal_append_bytes(m_out, base + at, run.data(), run.size());
                at = end;
                continue;
            }
            m_out += "run " + sim_hex(base + at) + " ";
            for (uint64_t chunk = at; chunk < end; chunk = end_of(chunk))
                append_hex(m_out, bytes_at(chunk), end_of(chunk) - chunk);
            m_out += '\n';
            at = end;
        }
    }

    void write_fill(uint64_t at, uint64_t length, uint8_t value)
    {
        m_out += "fill " + sim_hex(at) + " " + sim_hex(length) + " ";
        append_hex(m_out, &value, 1);
        m_out += '\n';
    }

    std::string& m_out;
    bool m_powered;
    bool m_raw_runs = false;  // runs as a journal's raw bytes rather than hex
};

// The most the state writer writes for a cable's devices: every field at the longest its model
// keeps it (a field of a varying length at the most the model declares), every memory with each of
// its chunks a run of hex digits. A memory a model keeps in a form of its own (a NAND flash's pages)
// is a field of its own; its extent line holds no data.
class MOST_COUNTER : public SCOPED_VISITOR
{
public:
    uint64_t most() const { return m_most; }

    void bytes(const char* name, std::vector<uint8_t>&, uint64_t most, SIM_KEPT) override
    {
        m_most += field_line(name, most);
    }
    void fixed_bytes(const char* name, void*, std::size_t size, SIM_KEPT) override { m_most += field_line(name, size); }
    void buffer(const char* name, uint8_t*, uint64_t size, uint8_t, SIM_KEPT) override { add_memory(name, size); }
    void sparse(const char* name, SIM_SPARSE_MEMORY&, uint64_t size, SIM_KEPT) override { add_memory(name, size); }
    void extent(const char* name, uint64_t) override { m_most += LINE_WORDS_MOST + path(name).size(); }
    void lazy_memory(const char* name, std::vector<uint8_t>&, uint64_t size, uint8_t, SIM_KEPT) override
    {
        add_memory(name, size);
    }

private:
    // The longest words of a line besides its data: a keyword, a hexadecimal offset and length (or
    // a memory's size in decimal), a fill's value, spaces and the line's end.
    static constexpr uint64_t LINE_WORDS_MOST = 64;

    uint64_t field_line(const char* name, uint64_t size) const
    {
        return LINE_WORDS_MOST + path(name).size() + 2 * size;
    }
    // A chunk gives at most one line: a fill, or a run (or a run's part) of its bytes in hex.
    void add_memory(const char* name, uint64_t size)
    {
        const uint64_t chunks = (size + CHUNK - 1) / CHUNK;
        m_most += LINE_WORDS_MOST + path(name).size() + chunks * (LINE_WORDS_MOST + 2 * CHUNK);
    }

    uint64_t m_most = 0;
};

// What a save that follows the last one writes: the lines of what changed since (a field whole, a
// memory's changed pages), and what was saved becomes what the devices hold. Fields and memories
// without pages of their own are told changed by a digest of their bytes; the memories that keep
// pages say which pages changed. With write false it only takes what the devices hold as saved
// (after the state was read or written whole). The board is powered: a save without power writes
// the state whole.
class CHANGES_SAVER : public SAVER
{
public:
    using DIGESTS = std::unordered_map<std::string, std::size_t>;
    // The bytes of the memory pages as a save that followed the last whole one wrote them, by the
    // memory's name and the page's address.
    using PAGES = std::unordered_map<std::string, std::vector<uint8_t>>;
    CHANGES_SAVER(std::string& out, DIGESTS& saved, PAGES& pages, bool write)
        : SAVER(out, true), m_saved(saved), m_pages(pages), m_write(write)
    {
        m_raw_runs = true;
    }

    void fixed_bytes(const char* name, void* data, std::size_t size, SIM_KEPT kept) override
    {
        if (changed(name, data, size))
            SAVER::fixed_bytes(name, data, size, kept);
    }
    void buffer(const char* name, uint8_t* data, uint64_t size, uint8_t, SIM_KEPT) override
    {
        if (!changed(name, data, size))
            return;
        memory_line(name, size);
        write_runs(contiguous(data), size, 0, -1);
    }
    void lazy_memory(const char* name, std::vector<uint8_t>& data, uint64_t size, uint8_t erased, SIM_KEPT) override
    {
        if (!changed(name, data.data(), data.size()))
            return;
        memory_line(name, size);
        if (data.empty())
            write_fill(0, size, erased);
        else
            write_runs(contiguous(data.data()), std::min<uint64_t>(data.size(), size), 0, -1);
    }
    void sparse(const char* name, SIM_SPARSE_MEMORY& memory, uint64_t size, SIM_KEPT) override
    {
        constexpr uint64_t PAGE = SIM_SPARSE_MEMORY::PAGE;
        const std::vector<uint64_t> pages = memory.take_changed_pages();
        if (pages.empty() || !m_write)
            return;
        memory_line(name, size);
        for (const uint64_t page : pages) {
            if (page >= size)
                break;
            const uint64_t length = std::min(PAGE, size - page);
            std::vector<uint8_t> now(static_cast<std::size_t>(length), memory.blank());
            if (const uint8_t* bytes = memory.page_bytes(page))
                std::copy_n(bytes, length, now.begin());
            write_changed_chunks(m_pages[path(name) + ":" + std::to_string(page)], std::move(now), page);
        }
    }
    void extent(const char*, uint64_t) override {}

private:
    // Whether the bytes differ from those last saved under the name (a field never saved has
    // changed); they are then the ones saved.
    bool changed(const char* name, const void* data, std::size_t size)
    {
        const std::size_t digest =
            std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(data), size));
        const auto [entry, added] = m_saved.try_emplace(path(name), digest);
        if (!added && entry->second == digest)
            return false;
        entry->second = digest;
        return m_write;
    }
    // The chunks of the page that differ from what a save wrote before (all of them when no save
    // since the last whole one wrote the page); now becomes what was written.
    void write_changed_chunks(std::vector<uint8_t>& before, std::vector<uint8_t> now, uint64_t page)
    {
        const std::size_t size = now.size();
        const auto differs = [&](std::size_t at) {
            const std::size_t count = std::min(CHUNK, size - at);
            return before.size() != size || std::memcmp(before.data() + at, now.data() + at, count) != 0;
        };
        for (std::size_t at = 0; at < size;) {
            if (!differs(at)) {
                at += CHUNK;
                continue;
            }
            std::size_t end = std::min(size, at + CHUNK);
            while (end < size && differs(end))
                end = std::min(size, end + CHUNK);
            write_runs(contiguous(now.data() + at), end - at, page + at, -1);
            at = end;
        }
        before = std::move(now);
    }
    void memory_line(const char* name, uint64_t size)
    {
        m_out += "memory " + path(name) + " " + std::to_string(size) + "\n";
    }

    DIGESTS& m_saved;
    PAGES& m_pages;
    bool m_write;
};

// Checks a saved state against the models (apply false) or restores it into them (apply true).
// A field the state does not hold keeps what the model has.
class RESTORER : public SCOPED_VISITOR
{
public:
    RESTORER(const CABLE_STATE& state, bool apply) : m_state(state), m_apply(apply) {}

    void set_subject(const std::string& subject) { m_subject = subject; }
    const std::string& fault() const { return m_fault; }
    // A record no model asked for (the state was saved for other hardware): its name and line.
    const std::pair<const std::string, RECORD>* unclaimed() const
    {
        for (const auto& entry : m_state.records)
            if (!m_used.count(entry.first))
                return &entry;
        return nullptr;
    }

    void bytes(const char* name, std::vector<uint8_t>& value, uint64_t most, SIM_KEPT) override
    {
        if (const RECORD* record = find(name, false); record && fits(*record, name, most) && m_apply)
            value = record->value;
    }
    void fixed_bytes(const char* name, void* data, std::size_t size, SIM_KEPT) override
    {
        const RECORD* record = find(name, false);
        if (!record)
            return;
        if (record->value.size() != size)
            return fail(*record, "its " + std::string(name) + " holds " + std::to_string(record->value.size()) +
                                     " bytes in the state, " + std::to_string(size) + " in the device");
        if (m_apply && size != 0)
            std::memcpy(data, record->value.data(), size);
    }
    void buffer(const char* name, uint8_t* data, uint64_t size, uint8_t erased, SIM_KEPT) override
    {
        const RECORD* record = find_memory(name, size);
        if (!record || !m_apply)
            return;
        std::fill_n(data, size, erased);
        write_pieces(*record, data);
    }
    void sparse(const char* name, SIM_SPARSE_MEMORY& memory, uint64_t size, SIM_KEPT) override
    {
        const RECORD* record = find_memory(name, size);
        if (!record || !m_apply)
            return;
        memory.clear();
        for (const PIECE& piece : record->pieces)
            if (!piece.is_fill)
                memory.write(piece.offset, piece.bytes.data(), piece.length);
            else if (record->layered || piece.value != memory.blank())  // cleared: blank already
                fill_sparse(memory, piece);
    }

    void extent(const char* name, uint64_t size) override { find_memory(name, size); }

    void lazy_memory(const char* name, std::vector<uint8_t>& data, uint64_t size, uint8_t erased, SIM_KEPT) override
    {
        const RECORD* record = find_memory(name, size);
        if (!record || !m_apply)
            return;
        data.clear();
        if (!record->pieces.empty())
            data.assign(static_cast<std::size_t>(size), erased);
        write_pieces(*record, data.data());
    }

    bool checked_number(const char* name, uint64_t& word, SIM_NUMBER_RANGE range, SIM_KEPT) override
    {
        const RECORD* record = find(name, false);
        if (!record)
            return false;
        uint64_t saved = 0;
        if (record->value.size() != sizeof saved) {
            fail(*record, "its " + std::string(name) + " holds " + std::to_string(record->value.size()) +
                              " bytes in the state, " + std::to_string(sizeof saved) + " in the device");
            return false;
        }
        std::memcpy(&saved, record->value.data(), sizeof saved);
        if (saved < range.least || saved > range.most) {
            fail(*record, "its " + std::string(name) + ": " + std::to_string(saved) +
                              ", which the device does not take (it takes " + std::to_string(range.least) + " to " +
                              std::to_string(range.most) + ")");
            return false;
        }
        if (!m_apply)
            return false;
        word = saved;
        return true;
    }

    SAVED coded(const char* name, std::vector<uint8_t>& raw, uint64_t most, SIM_KEPT) override
    {
        const RECORD* record = find(name, false);
        if (!record || !fits(*record, name, most))
            return SAVED::NONE;
        raw = record->value;
        return m_apply ? SAVED::TAKE : SAVED::CHECK;
    }
    void refuse(const char* name, const std::string& why) override
    {
        if (const auto found = m_state.records.find(path(name)); found != m_state.records.end())
            fail(found->second, "its " + std::string(name) + ": " + why);
    }

private:
    // Whether a field of a varying length is no longer than the model keeps it.
    bool fits(const RECORD& record, const char* name, uint64_t most)
    {
        if (record.value.size() <= most)
            return true;
        fail(record, "its " + std::string(name) + " holds " + std::to_string(record.value.size()) +
                         " bytes in the state, at most " + std::to_string(most) + " in the device");
        return false;
    }

    // Into a plain array of the memory's size.
    static void write_pieces(const RECORD& record, uint8_t* data)
    {
        for (const PIECE& piece : record.pieces)
            if (piece.is_fill)
                std::fill_n(data + piece.offset, piece.length, piece.value);
            else
                std::copy(piece.bytes.begin(), piece.bytes.end(), data + piece.offset);
    }
    // A page of the value at a time: the memory takes what the fill covers, and no more.
    static void fill_sparse(SIM_SPARSE_MEMORY& memory, const PIECE& fill)
    {
        std::array<uint8_t, SIM_SPARSE_MEMORY::PAGE> page;
        page.fill(fill.value);
        for (uint64_t done = 0; done < fill.length;) {
            const uint64_t count = std::min<uint64_t>(fill.length - done, page.size());
            memory.write(fill.offset + done, page.data(), count);
            done += count;
        }
    }
    void fail(const RECORD& record, const std::string& fault)
    {
        if (m_fault.empty())
            m_fault = m_subject + ": " + fault + at_line(record.line);
    }
    const RECORD* find(const char* name, bool is_memory)
    {
        const std::string key = path(name);
        const auto found = m_state.records.find(key);
        if (found == m_state.records.end())
            return nullptr;
        m_used.insert(key);
        if (found->second.is_memory != is_memory) {
            fail(found->second, "its " + std::string(name) + " is of another kind in the state");
            return nullptr;
        }
        return &found->second;
    }
    const RECORD* find_memory(const char* name, uint64_t size)
    {
        const RECORD* record = find(name, true);
        if (record && record->size != size) {
            fail(*record, "its " + std::string(name) + " is " + std::to_string(record->size) + " bytes in the state, " +
                              std::to_string(size) + " in the device");
            return nullptr;
        }
        return record;
    }

    const CABLE_STATE& m_state;
    bool m_apply;
    std::string m_subject;
    std::string m_fault;
    std::set<std::string> m_used;
};

// The chain's devices as the hardware description has them: a TAP a configured design added comes
// back with its design.
std::vector<SIM_TAP_DEVICE*> described_devices(SIM_CABLE& cable)
{
    std::vector<SIM_TAP_DEVICE*> devices;
    for (std::size_t d = 0; d < cable.chain().size(); ++d)
        if (cable.chain().device(d).option("added_by_design", "0") != "1")
            devices.push_back(&cable.chain().device(d));
    return devices;
}

// A device as pgmrun cables numbers it, from 1 (the state file's own lines count from 0).
std::string describe_device(std::size_t index, const SIM_TAP_DEVICE& device)
{
    return "device " + std::to_string(index + 1) + " (" + device.name() + ")";
}

// Every field of the cable's devices, their hubs' nodes and the targets of its ports. subject(text)
// is told whose fields follow.
template <typename SUBJECT>
void visit_cable(SIM_CABLE& cable, SIM_STATE_VISITOR& visitor, SUBJECT subject)
{
    const std::vector<SIM_TAP_DEVICE*> devices = described_devices(cable);
    for (std::size_t d = 0; d < devices.size(); ++d) {
        SIM_TAP_DEVICE& device = *devices[d];
        subject(describe_device(d, device));
        SIM_STATE_SCOPE scope(visitor, "d" + std::to_string(d));
        device.visit_state(visitor);
        SIM_DEBUG_HUB* hub = device.debug_hub();
        for (std::size_t n = 0; hub && n < hub->node_count(); ++n) {
            SIM_STATE_SCOPE node(visitor, "node" + std::to_string(n));
            hub->node(n).visit_state(visitor);
        }
    }
    if (SIM_ACTIVE_SERIAL_TARGET* flash = cable.active_serial_target()) {
        subject("the flash on the active-serial header");
        SIM_STATE_SCOPE scope(visitor, "as");
        flash->visit_state(visitor);
    }
    if (SIM_PARAMETER_TARGET* adapter = cable.parameter_target()) {
        subject("the socket adapter");
        SIM_STATE_SCOPE scope(visitor, "socket");
        adapter->visit_state(visitor);
    }
}

// The state's devices, port targets and cable against the world's: "" when they match.
std::string identity_fault(SIM_CABLE& cable, const CABLE_STATE& state)
{
    if (state.cable != cable.name())
        return "it was saved for cable \"" + state.cable + "\", the hardware description has \"" + cable.name() +
               "\" here" + at_line(2);
    const std::vector<SIM_TAP_DEVICE*> chain = described_devices(cable);
    for (std::size_t d = 0; d < std::max(chain.size(), state.devices.size()); ++d) {
        const std::string in_state = d < state.devices.size()
                                         ? state.devices[d].name + " (" + state.devices[d].kind + ")"
                                         : std::string("no device");
        const std::string line = d < state.devices.size() ? at_line(state.devices[d].line) : "";
        if (d >= chain.size())
            return "device " + std::to_string(d + 1) + " is " + in_state + " in the state, the hardware description has none" +
                   line;
        const DEVICE_IDENTITY here = identity_of(*chain[d]);
        if (d >= state.devices.size() || state.devices[d].kind != here.kind || state.devices[d].name != here.name ||
            state.devices[d].idcode != here.idcode)
            return describe_device(d, *chain[d]) + ": the state holds " + in_state + " at this position" + line;
    }
    if (state.active_serial != (cable.active_serial_target() != nullptr))
        return "the flash on the active-serial header is in one of the state and the hardware description only";
    if (state.socket != (cable.parameter_target() != nullptr))
        return "the socket adapter is in one of the state and the hardware description only";
    return "";
}

// Checks the state's fields and memories against the cable's devices; false with the fault.
bool fields_fit(SIM_CABLE& cable, const CABLE_STATE& state, std::string& fault)
{
    RESTORER checker(state, false);
    visit_cable(cable, checker, [&](const std::string& subject) { checker.set_subject(subject); });
    fault = checker.fault();
    if (const auto* unclaimed = checker.unclaimed(); fault.empty() && unclaimed)
        fault = "the state holds " + unclaimed->first + ", which the hardware description's devices do not have" +
                at_line(unclaimed->second.line);
    return fault.empty();
}

// Checks the saved state against the cable, then (when it fits and apply is set) restores it.
bool restore_cable(SIM_CABLE& cable, const CABLE_STATE& state, bool apply, std::string& fault)
{
    fault = identity_fault(cable, state);
    if (!fault.empty() || !fields_fit(cable, state, fault) || !apply)
        return fault.empty();
    RESTORER restorer(state, true);
    visit_cable(cable, restorer, [](const std::string&) {});
    for (SIM_TAP_DEVICE* device : described_devices(cable)) {
        device->state_restored();
        device->listening_changed();
    }
    return true;
}

// ---- The process's claims ----------------------------------------------------------------------

// What the process knows of one cable's state file.
struct CABLE_FILE
{
    std::string power_up;       // the cable's state as the world was built (no state restored)
    struct stat seen{};         // the file as last written or read (st_ino 0: none)
    std::unique_ptr<FIO_PROCESS_LOCK> lock;
    std::string fault;          // why the last write failed ("": it did not)
    std::size_t kept = 0;       // the digest of the state the file holds, as last written or read
                                // (0 while a journal follows it)
    SIM_JOURNAL_BASE base;      // the file as last written or read (size 0: none)
    struct stat journal_seen{}; // the journal as last written or read
    uint64_t journal_whole = 0; // its header and whole records (0: no journal follows the file)
    unsigned journal_records = 0;
    bool write_whole = false;   // the next save writes the state whole (an append failed)
    CHANGES_SAVER::DIGESTS saved;  // the digests of what was saved last
    CHANGES_SAVER::PAGES pages;    // the memory pages the journal wrote
};

struct PROCESS_STATE
{
    std::string folder;
    unsigned long world_serial = 0;
    std::map<unsigned long, CABLE_FILE> cables;  // by cable id
    unsigned long files_written = 0;
    unsigned long long bytes_written = 0;
    std::atomic<bool> exiting{false};  // the process ends: the journals are folded into their states
};


std::size_t digest_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

// Never destroyed: threads still at work as the process ends may keep their cables' state.
PROCESS_STATE& process_state()
{
    static PROCESS_STATE* const state = new PROCESS_STATE;
    return *state;
}

std::string state_path(const std::string& folder, const SIM_CABLE& cable)
{
    return folder + "/cable-" + std::to_string(cable.id()) + ".state";
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The state file as it is now (st_ino 0: there is none); a symbolic link is seen as the link.
struct stat file_now(const std::string& path)
{
    struct stat now{};
    if (::lstat(path.c_str(), &now) != 0)
        now = {};
    return now;
}

// What the devices hold is what was saved last: a save that follows writes only what changes after.
void take_as_saved(SIM_CABLE& cable, CABLE_FILE& file)
{
    std::string none;
    file.saved.clear();
    file.pages.clear();
    CHANGES_SAVER taker(none, file.saved, file.pages, false);
    visit_cable(cable, taker, [](const std::string&) {});
}

// The file is there but cannot be the state (or its journal): why, or "".
std::string unusable_file(const struct stat& seen)
{
    // The state is written by renaming a new file over the old one, which would replace a link
    // instead of writing where it points: refused now, before the run, not at its first save.
    if (S_ISLNK(seen.st_mode))
        return "it is a symbolic link, and the state is not written through one";
    if (!S_ISREG(seen.st_mode))
        return "it is no regular file";
    return "";
}

// A state file's lines before its fields: what it is, its cable, devices and ports.
void write_state_header(SIM_CABLE& cable, std::string& text)
{
    text += std::string(MAGIC) + "\ncable " + cable.name() + "\n";
    const std::vector<SIM_TAP_DEVICE*> devices = described_devices(cable);
    for (std::size_t d = 0; d < devices.size(); ++d) {
        const DEVICE_IDENTITY identity = identity_of(*devices[d]);
        text += "device " + std::to_string(d) + " " + identity.kind + " " + identity.name + " " +
                sim_hex(identity.idcode) + "\n";
    }
    if (cable.active_serial_target())
        text += "active_serial\n";
    if (cable.parameter_target())
        text += "socket\n";
}

// What a state file's first lines say it is of (its cable, devices and ports), read from its head
// alone: "" when they are the cable's, or when the head does not tell (a damaged line is left to the
// whole file's reading).
std::string head_identity_fault(FIO_FILE_READER& file, SIM_CABLE& cable)
{
    std::string header;
    write_state_header(cable, header);
    // Room for the lines of other hardware's state beyond this cable's own.
    constexpr std::size_t HEAD_ROOM = 64 << 10;
    std::string head(static_cast<std::size_t>(std::min<uint64_t>(file.size(), 2 * header.size() + HEAD_ROOM)), '\0');
    head.resize(file.read_at(0, head.data(), head.size()));
    std::size_t end = head.find('\n') + 1;
    for (std::size_t next = end; next < head.size(); end = next) {
        const std::size_t stop = head.find('\n', next);
        if (stop == std::string::npos)
            break;
        const std::vector<std::string_view> words = words_of_line(std::string_view(head).substr(next, stop - next));
        if (words.empty() || !STATE_FILE_ONLY.count(words[0]))
            break;
        next = stop + 1;
    }
    CABLE_STATE state;
    std::string fault;
    if (!parse_lines(std::string_view(head).substr(head.find('\n') + 1, end - head.find('\n') - 1), 2, state, fault))
        return "";
    return identity_fault(cable, state);
}

// The state file's text, judged before it is read whole: by its first line, then by what it says it
// is of, then by its size against what the state writer writes for the cable's devices; a large
// file that is no state of these devices, or larger than theirs can be, is refused unread.
bool read_text(const std::string& path, SIM_CABLE& cable, MEM_BYTES& bytes, std::string& fault)
{
    std::string reason;
    FIO_FILE_READER file;
    if (file.open(path, &reason)) {
        std::string head(std::string_view(MAGIC).size() + 1, '\0');
        head.resize(file.read_at(0, head.data(), head.size()));
        if (!begins_as_state(head)) {
            fault = NO_STATE_FILE;
            return false;
        }
        if (fault = head_identity_fault(file, cable); !fault.empty())
            return false;
        if (const uint64_t most = sim_state_most(cable); file.size() > most) {
            fault = "it is " + std::to_string(file.size()) + " bytes, more than the state of the cable's devices can take (" +
                    std::to_string(most) + ")";
            return false;
        }
        if (fio_read_file(path, &bytes, &reason))
            return true;
    }
    fault = "it cannot be read: " + reason;
    return false;
}

// The journal's text, no more of it than a journal of the state holds: a journal that follows
// another state is read no further than its header, and one larger than the state's journal grows is
// refused unread. False with the fault.
bool read_journal_text(const std::string& path, SIM_JOURNAL_BASE base, std::string& text, std::string& fault)
{
    FIO_FILE_READER reader;
    std::string reason;
    if (!reader.open(path, &reason)) {
        fault = "it cannot be read: " + reason;
        return false;
    }
    text.resize(std::min(reader.size(), SIM_JOURNAL_HEADER_MOST));
    text.resize(reader.read_at(0, text.data(), text.size()));
    if (sim_journal_header(text, base) != SIM_JOURNAL_HEADER::FOLLOWS)
        return true;  // the parser leaves it out, or finds its header damaged
    if (reader.size() > sim_journal_most(base)) {
        fault = "it is " + std::to_string(reader.size()) + " bytes, more than the journal of its state file holds (" +
                std::to_string(sim_journal_most(base)) + ")";
        return false;
    }
    // A record another process appends meanwhile may be cut short here, and is left out as such.
    text.resize(reader.size());
    text.resize(reader.read_at(0, text.data(), text.size()));
    return true;
}

// A journal's record after what came before: its fields replace theirs, its memory runs go over
// theirs in turn.
void follow_with(CABLE_STATE& state, CABLE_STATE& changes)
{
    for (auto& [name, record] : changes.records) {
        const auto found = state.records.find(name);
        if (found == state.records.end() || !record.is_memory || !found->second.is_memory) {
            state.records[name] = std::move(record);
            continue;
        }
        RECORD& kept = found->second;
        kept.layered = true;
        kept.pieces.insert(kept.pieces.end(), std::make_move_iterator(record.pieces.begin()),
                           std::make_move_iterator(record.pieces.end()));
    }
}

// Reads the journal that follows the state file into state, each record checked against the cable
// as the state file is. False with the fault.
bool read_journal(const std::string& path, SIM_CABLE& cable, CABLE_FILE& file, CABLE_STATE& state, std::string& fault)
{
    file.journal_seen = file_now(path);
    if (file.journal_seen.st_ino == 0)
        return true;
    fault = unusable_file(file.journal_seen);
    std::string text;
    if (!fault.empty() || !read_journal_text(path, file.base, text, fault))
        return false;
    SIM_JOURNAL journal;
    if (!sim_journal_parse(text, file.base, journal, fault))
        return false;
    for (std::size_t r = 0; r < journal.records.size(); ++r) {
        CABLE_STATE changes;
        if (!parse_lines(journal.records[r].lines, int(journal.records[r].first_line), changes, fault, true))
            return false;
        if (!fields_fit(cable, changes, fault)) {
            fault = "record " + std::to_string(r + 1) + ": " + fault;
            return false;
        }
        follow_with(state, changes);
    }
    file.journal_whole = journal.whole_length;
    file.journal_records = static_cast<unsigned>(journal.records.size());
    if (!journal.records.empty())
        file.kept = 0;
    return true;
}

// Reads the cable's state file, and the journal that follows it, and checks them against the cable.
// False with the file at fault and why when one is there but unusable (a link, not a plain file),
// damaged or made for other hardware; true with found false when there is no state file.
bool read_state_file(const std::string& path, SIM_CABLE& cable, CABLE_STATE& state, bool& found, CABLE_FILE& file,
                     std::string& at_fault, std::string& fault)
{
    at_fault = path;
    file.seen = file_now(path);
    file.base = {};
    file.journal_seen = {};
    file.journal_whole = 0;
    file.journal_records = 0;
    found = file.seen.st_ino != 0;
    if (!found)
        return true;
    fault = unusable_file(file.seen);
    MEM_BYTES bytes;
    if (!fault.empty() || !read_text(path, cable, bytes, fault))
        return false;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    file.kept = digest_of(text);
    if (!parse_state(text, state, fault) || !restore_cable(cable, state, false, fault))
        return false;
    file.base = sim_journal_base_of(text);
    at_fault = sim_journal_path(path);
    return read_journal(at_fault, cable, file, state, fault);
}

void post_refusal(const std::string& path, const std::string& fault)
{
    MSG_E message;
    message.fill_args("Simulated state file %1!s!: %2!s!/ESIM_BAD_STATE_FILE", path, fault);
    message.set_id(MSG_SIM_BAD_STATE_FILE);
    message.post();
}

void post_folder_refusal(const std::string& folder, const std::string& reason)
{
    MSG_E message;
    message.fill_args("Simulated state folder %1!s! cannot hold the devices' state: %2!s!/ESIM_BAD_STATE_FILE", folder,
                      reason);
    message.set_id(MSG_SIM_BAD_STATE_FILE);
    message.post();
}

// Why the folder cannot hold the cables' states and their locks ("" when it can): it is made when
// missing, then a file is made in it and removed.
std::string folder_fault(const std::string& folder)
{
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    if (made)
        return made.message();
    std::string probe = folder + "/.probe-XXXXXX";
    const int fd = ::mkstemp(probe.data());
    if (fd < 0)
        return std::strerror(errno);
    ::close(fd);
    ::unlink(probe.c_str());
    return "";
}

// A write that a killed process left half done: the temporary's own name (fio_replacement_prefix)
// and mkstemp's six characters, nothing else.
void remove_temporaries(const std::string& folder, const std::string& path)
{
    const std::string prefix = std::filesystem::path(fio_replacement_prefix(path)).filename().string();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
            entry.is_regular_file(error))
            std::filesystem::remove(entry.path(), error);
    }
}

// Writes the cable's state unless the file holds it already (a device left in ISP and taken out
// again); false with the reason it could not be written, the cable still marked changed so the next
// save point tries again. The new file is not forced to the disk: it replaces the old one whole, so
// a process killed at any moment leaves the last complete save.
bool replace_state(PROCESS_STATE& process, SIM_CABLE& cable, CABLE_FILE& file, bool powered, std::string& reason)
{
    // Megabytes of hex for a large flash: made in one buffer as large as the last save.
    std::string text;
    text.reserve(static_cast<std::size_t>(file.seen.st_size) + (std::size_t(1) << 16));
    write_state_text(cable, powered, text);
    const std::size_t digest = digest_of(text);
    if (digest == file.kept) {
        cable.changed_since_saved() = false;
        take_as_saved(cable, file);
        return true;
    }
    const std::string path = state_path(process.folder, cable);
    remove_temporaries(process.folder, path);
    if (!fio_replace_file(path, text, &reason, FIO_REPLACE::CACHED))
        return false;
    // The journal followed the state written before: this one holds it.
    ::unlink(sim_journal_path(path).c_str());
    ++process.files_written;
    process.bytes_written += text.size();
    file.kept = digest;
    file.base = sim_journal_base_of(text);
    file.journal_whole = 0;
    file.journal_records = 0;
    file.write_whole = false;
    file.journal_seen = {};
    cable.changed_since_saved() = false;
    file.seen = file_now(path);
    take_as_saved(cable, file);
    return true;
}

// The same, posting why it could not be written (once for the same reason): what the devices
// changed is then not kept.
bool write_state(PROCESS_STATE& process, SIM_CABLE& cable, CABLE_FILE& file, bool powered)
{
    std::string reason;
    if (replace_state(process, cable, file, powered, reason)) {
        file.fault.clear();
        return true;
    }
    if (reason != file.fault)
        post_refusal(state_path(process.folder, cable), "it cannot be written: " + reason);
    file.fault = reason;
    return false;
}

// As the process ends, the journal is folded into the state file. The journal holds every save, so
// a fold that cannot be written (a full disk) loses nothing: the next process reads the journal, and
// this one only warns.
void fold_journal(PROCESS_STATE& process, SIM_CABLE& cable, CABLE_FILE& file)
{
    std::string reason;
    if (replace_state(process, cable, file, true, reason))
        return;
    MSG_W message;
    message.fill_args("Simulated state file %1!s!: it could not be written whole as the process ended (%2!s!); its "
                      "journal keeps what was saved, and the next process reads it/WSIM_STATE_NOT_FOLDED",
                      state_path(process.folder, cable), reason);
    message.set_id(MSG_SIM_STATE_NOT_FOLDED);
    message.post();
}

// Appends what the devices changed since the last save to the cable's journal; the state is written
// whole instead when there is no state file for a journal to follow, after an append failed, and
// when the journal would grow past the state's own size. False after posting why it could not be
// written; the next save then writes the state whole.
bool save_changes(PROCESS_STATE& process, SIM_CABLE& cable, CABLE_FILE& file)
{
    if (file.base.size == 0 || file.write_whole)
        return write_state(process, cable, file, true);
    std::string lines;
    CHANGES_SAVER changes(lines, file.saved, file.pages, true);
    visit_cable(cable, changes, [](const std::string&) {});
    if (lines.empty()) {
        cable.changed_since_saved() = false;
        return true;
    }
    const std::string record = sim_journal_record(file.journal_records + 1, lines);
    if (!sim_journal_has_room(file.base, file.journal_whole, record.size()))
        return write_state(process, cable, file, true);
    const std::string path = sim_journal_path(state_path(process.folder, cable));
    if (file.journal_whole == 0)
        remove_temporaries(process.folder, path);
    std::string reason;
    if (!sim_journal_append(path, file.base, file.journal_whole, record, reason)) {
        if (reason != file.fault)
            post_refusal(path, "it cannot be written: " + reason);
        file.fault = reason;
        file.write_whole = true;
        return false;
    }
    file.journal_seen = file_now(path);
    const uint64_t length = static_cast<uint64_t>(file.journal_seen.st_size);
    ++process.files_written;
    process.bytes_written += length - file.journal_whole;
    file.journal_whole = length;
    ++file.journal_records;
    file.fault.clear();
    file.kept = 0;
    cable.changed_since_saved() = false;
    return true;
}

// The cable's file record when this process holds the cable in the current world; else null.
CABLE_FILE* held_file(PROCESS_STATE& process, const SIM_CABLE& cable)
{
    if (process.folder.empty() || process.world_serial != sim_world().serial())
        return nullptr;
    auto found = process.cables.find(cable.id());
    if (found == process.cables.end() || !found->second.lock || !found->second.lock->held())
        return nullptr;
    return &found->second;
}

// Run by the process's exit before its savers (registered after them): their save folds the
// journals.
void fold_at_exit() { process_state().exiting = true; }

std::string holder_text()
{
    return std::string(program_invocation_short_name) + " (process " + std::to_string(::getpid()) + ")";
}

} // namespace

void SIM_STATE_VISITOR::memory(const char* name, SIM_MEMORY_ARRAY& memory, SIM_KEPT kept)
{
    buffer(name, memory.data(), memory.size(), memory.erased_value(), kept);
}

bool SIM_STATE_VISITOR::checked_number(const char* name, uint64_t& word, SIM_NUMBER_RANGE, SIM_KEPT kept)
{
    fixed_bytes(name, &word, sizeof word, kept);
    return false;
}

std::vector<uint8_t> SIM_STATE_VISITOR::joined_strings(const std::vector<std::vector<uint8_t>>& items)
{
    std::vector<uint8_t> raw;
    for (const std::vector<uint8_t>& item : items) {
        const uint32_t length = static_cast<uint32_t>(item.size());
        const auto* bytes = reinterpret_cast<const uint8_t*>(&length);
        raw.insert(raw.end(), bytes, bytes + sizeof length);
        raw.insert(raw.end(), item.begin(), item.end());
    }
    return raw;
}

bool SIM_STATE_VISITOR::split_strings(const std::vector<uint8_t>& raw, std::vector<std::vector<uint8_t>>& items)
{
    items.clear();
    for (std::size_t at = 0; at < raw.size();) {
        uint32_t length = 0;
        if (raw.size() - at < sizeof length)
            return false;
        std::memcpy(&length, raw.data() + at, sizeof length);
        at += sizeof length;
        if (length > raw.size() - at)
            return false;
        items.emplace_back(raw.begin() + std::ptrdiff_t(at), raw.begin() + std::ptrdiff_t(at + length));
        at += length;
    }
    return true;
}

bool SIM_STATE_VISITOR::refuse_cut_list(const char* name)
{
    refuse(name, "a length that runs past the end of the list");
    return false;
}

uint64_t SIM_STATE_VISITOR::strings_most(uint64_t head, uint64_t entries, uint64_t each)
{
    return entries * (sizeof(uint32_t) + head + each);
}

void SIM_STATE_VISITOR::strings(const char* name, std::vector<std::vector<uint8_t>>& items, MOST most, SIM_KEPT kept)
{
    std::vector<uint8_t> raw = joined_strings(items);
    const SAVED saved = coded(name, raw, strings_most(0, most.entries, most.each), kept);
    if (saved == SAVED::NONE)
        return;
    std::vector<std::vector<uint8_t>> restored;
    if (!split_strings(raw, restored)) {
        refuse_cut_list(name);
        return;
    }
    if (saved == SAVED::TAKE)
        items = std::move(restored);
}

// The bit count, then the bits in bytes.
void SIM_STATE_VISITOR::bits(const char* name, SIM_BITS& value, uint64_t most_bits, SIM_KEPT kept)
{
    std::vector<uint8_t> raw(8 + (value.size() + 7) / 8, 0);
    const uint64_t count = value.size();
    std::memcpy(raw.data(), &count, 8);
    value.copy_to_bytes(0, value.size(), raw.data() + 8);
    const SAVED saved = coded(name, raw, 8 + most_bits / 8 + (most_bits % 8 != 0), kept);
    if (saved == SAVED::NONE)
        return;
    if (raw.size() < 8)
        return refuse(name, "no bit count");
    uint64_t restored = 0;
    std::memcpy(&restored, raw.data(), 8);
    // Without adding to the count, which a damaged file may set near 2^64.
    const uint64_t held = raw.size() - 8;
    if (restored / 8 + (restored % 8 != 0) != held)
        return refuse(name, std::to_string(restored) + " bits in " + std::to_string(held) + " bytes");
    if (saved == SAVED::TAKE)
        value = SIM_BITS::from_bytes(raw.data() + 8, static_cast<std::size_t>(restored));
}

void sim_state_visit(SIM_CABLE& cable, SIM_STATE_VISITOR& visitor)
{
    visit_cable(cable, visitor, [](const std::string&) {});
}

std::string sim_state_text(SIM_CABLE& cable, bool powered)
{
    std::string text;
    write_state_text(cable, powered, text);
    return text;
}

void write_state_text(SIM_CABLE& cable, bool powered, std::string& text)
{
    write_state_header(cable, text);
    SAVER saver(text, powered);
    visit_cable(cable, saver, [](const std::string&) {});
    const unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    text += "end " + sim_hex(crc) + "\n";
}

uint64_t sim_state_most(SIM_CABLE& cable)
{
    std::string header;
    write_state_header(cable, header);
    MOST_COUNTER counter;
    visit_cable(cable, counter, [](const std::string&) {});
    constexpr uint64_t END_LINE_MOST = 32;
    return header.size() + counter.most() + END_LINE_MOST;
}

bool sim_state_restore(SIM_CABLE& cable, const std::string& text, std::string& fault)
{
    CABLE_STATE state;
    return parse_state(text, state, fault) && restore_cable(cable, state, true, fault);
}

bool sim_state_load(SIM_WORLD& world, std::string& error)
{
    const std::string folder = gen_get_sim_state_folder();
    if (folder.empty())
        return true;
    if (const std::string reason = folder_fault(folder); !reason.empty()) {
        error = "Simulated state folder " + folder + " cannot hold the devices' state: " + reason;
        post_folder_refusal(folder, reason);
        return false;
    }
    PROCESS_STATE& process = process_state();
    // Read and check every cable's file before anything is restored: a refused state leaves the
    // world as built.
    std::vector<std::pair<SIM_CABLE*, CABLE_STATE>> states;
    std::map<unsigned long, CABLE_FILE> cables;
    for (std::size_t c = 0; c < world.cable_count(); ++c) {
        SIM_CABLE& cable = world.cable(c);
        CABLE_FILE& file = cables[cable.id()];
        file.power_up = sim_state_text(cable, true);
        const std::string path = state_path(folder, cable);
        CABLE_STATE state;
        bool found = false;
        std::string at_fault, fault;
        if (!read_state_file(path, cable, state, found, file, at_fault, fault)) {
            error = "Simulated state file " + at_fault + ": " + fault;
            post_refusal(at_fault, fault);
            return false;
        }
        if (found)
            states.emplace_back(&cable, std::move(state));
        else
            file.kept = digest_of(file.power_up);
    }
    for (auto& [cable, state] : states) {
        std::string fault;
        restore_cable(*cable, state, true, fault);
        cable->changed_since_saved() = false;
    }
    for (std::size_t c = 0; c < world.cable_count(); ++c)
        take_as_saved(world.cable(c), cables[world.cable(c).id()]);
    process.folder = folder;
    process.world_serial = world.serial();
    process.cables = std::move(cables);
    gen_at_exit_save(sim_state_save);
    static const bool folds_at_exit = std::atexit(fold_at_exit) == 0;
    (void)folds_at_exit;
    return true;
}

SIM_CLAIM sim_state_claim(SIM_CABLE& cable, std::string& holder)
{
    if (!cable.in_use_by().empty()) {
        holder = cable.in_use_by();
        return SIM_CLAIM::IN_USE;
    }
    PROCESS_STATE& process = process_state();
    if (process.folder.empty() || process.world_serial != sim_world().serial())
        return SIM_CLAIM::TAKEN;
    CABLE_FILE& file = process.cables[cable.id()];
    if (file.lock && file.lock->held())
        return SIM_CLAIM::TAKEN;
    std::error_code ignored;
    std::filesystem::create_directories(process.folder, ignored);
    auto lock = std::make_unique<FIO_PROCESS_LOCK>();
    bool unusable = false;
    if (!lock->try_take(state_path(process.folder, cable) + ".lock", holder_text(), &holder, &unusable)) {
        if (!unusable)
            return SIM_CLAIM::IN_USE;
        post_folder_refusal(process.folder, holder);
        return SIM_CLAIM::REFUSED;
    }
    // Another process may have saved the cable since this world was built: its state counts.
    const std::string path = state_path(process.folder, cable);
    const struct stat now = file_now(path);
    if (now.st_ino != 0 && (!same_file(now, file.seen) || !same_file(file_now(sim_journal_path(path)), file.journal_seen))) {
        CABLE_STATE state;
        bool found = false;
        std::string at_fault, fault;
        if (!read_state_file(path, cable, state, found, file, at_fault, fault)) {
            post_refusal(at_fault, fault);
            return SIM_CLAIM::REFUSED;
        }
        // Back to the board as built, then the state saved: what that state lacks is as at power-up.
        sim_state_restore(cable, file.power_up, fault);
        restore_cable(cable, state, true, fault);
        cable.changed_since_saved() = false;
        take_as_saved(cable, file);
    }
    file.lock = std::move(lock);
    return SIM_CLAIM::TAKEN;
}

bool sim_state_save()
{
    std::lock_guard<THR_REENTRANT_LOCK> guard(sim_world_mutex());
    PROCESS_STATE& process = process_state();
    if (process.folder.empty())
        return true;
    SIM_WORLD& world = sim_world();
    const bool powered = !gen_get_sim_power_off();
    bool saved = true;
    for (std::size_t c = 0; c < world.cable_count(); ++c) {
        SIM_CABLE& cable = world.cable(c);
        CABLE_FILE* file = held_file(process, cable);
        if (!file)
            continue;
        // Without power every held cable is saved whole: what the power cycle took is gone.
        if (!powered) {
            saved = write_state(process, cable, *file, powered) && saved;
            continue;
        }
        if (cable.changed_since_saved() && !save_changes(process, cable, *file)) {
            saved = false;
            continue;
        }
        if (process.exiting && file->journal_whole != 0)
            fold_journal(process, cable, *file);
    }
    return saved;
}

unsigned long long sim_state_bytes_written()
{
    std::lock_guard<THR_REENTRANT_LOCK> guard(sim_world_mutex());
    return process_state().bytes_written;
}

unsigned long sim_state_files_written()
{
    std::lock_guard<THR_REENTRANT_LOCK> guard(sim_world_mutex());
    return process_state().files_written;
}

namespace sim_detail
{
constinit thread_local bool* t_changes = nullptr;
} // namespace sim_detail
