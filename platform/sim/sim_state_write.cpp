// The writers of a state: the whole text of a cable's devices, the lines of what changed since the
// last save (a journal's record), and the most a state file of the cable can hold (sim_state_parts.h).
#include "platform/sim/sim_state_parts.h"
#include "platform/sim/sim_state_journal.h"

#include "platform/sim/sim_hardware_file.h"
#include "platform/sim/sim_sparse_memory.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <zlib.h>

namespace sim_state_io {
namespace {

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
    using DIGESTS = SAVED_DIGESTS;
    using PAGES = SAVED_PAGES;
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

} // namespace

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

void visit_changes(SIM_CABLE& cable, std::string& lines, SAVED_DIGESTS& saved, SAVED_PAGES& pages, bool write)
{
    CHANGES_SAVER changes(lines, saved, pages, write);
    visit_cable(cable, changes, [](const std::string&) {});
}

} // namespace sim_state_io

std::string sim_state_text(SIM_CABLE& cable, bool powered)
{
    std::string text;
    write_state_text(cable, powered, text);
    return text;
}

void write_state_text(SIM_CABLE& cable, bool powered, std::string& text)
{
    using namespace sim_state_io;
    write_state_header(cable, text);
    SAVER saver(text, powered);
    visit_cable(cable, saver, [](const std::string&) {});
    const unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    text += "end " + sim_hex(crc) + "\n";
}

uint64_t sim_state_most(SIM_CABLE& cable)
{
    using namespace sim_state_io;
    std::string header;
    write_state_header(cable, header);
    MOST_COUNTER counter;
    visit_cable(cable, counter, [](const std::string&) {});
    constexpr uint64_t END_LINE_MOST = 32;
    return header.size() + counter.most() + END_LINE_MOST;
}
