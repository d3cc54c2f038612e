/*
 * Works out what a simulated device should hold after a programming run and compares that with
 * what it does hold. pgmtest_device_state takes a snapshot of one scope of a cable, with memories
 * as sparse pages and the rest as named fields. pgmtest_expected_state derives the outcome of an
 * operation mask from three such snapshots: before the run, programmed and blank.
 * pgmtest_state_fault then sets that outcome against the snapshot taken after the run and returns
 * the first difference as text, or an empty string when it accepts the state.
 */
#include "support/operation_oracle.h"

#include "platform/sim/sim_sparse_memory.h"
#include "platform/sim/sim_state.h"
#include "support/sim_state_fields.h"

#include <algorithm>
#include <cstring>

// Named, not anonymous: the support sources are built as one unit.
namespace pgmtest_oracle_detail
{
constexpr unsigned ERASE = 0x80, EXAMINE = 0x8, BLANK_CHECK = 0x4, PROGRAM = 0x1, VERIFY = 0x2, SECURE = 0x10;

// clang-format off
constexpr PGMTEST_OPERATION_ORACLE ORACLE[] = {
    {ERASE,       PGMTEST_EFFECT::ERASES,      "erased"},
    {EXAMINE,     PGMTEST_EFFECT::READS,       "examined"},
    {BLANK_CHECK, PGMTEST_EFFECT::READS,       "blank-checked"},
    {PROGRAM,     PGMTEST_EFFECT::WRITES_FILE, "programmed"},
    {VERIFY,      PGMTEST_EFFECT::READS,       "verified"},
    {SECURE,      PGMTEST_EFFECT::SECURES,     "secured"},
    {0x20,        PGMTEST_EFFECT::READS,       "checksum read"},
    {0x40,        PGMTEST_EFFECT::HOLDS_PINS,  "pins held"},
    {0x800,       PGMTEST_EFFECT::RECORD_ONLY, "special operation run"},
    {0x1000,      PGMTEST_EFFECT::RECORD_ONLY, "debug trace"},
};
// clang-format on

// A secure programs a handful of security bits, never a design's worth.
constexpr std::size_t SECURITY_BYTES_MOST = 128;

// Reads what one scope of a cable keeps: every memory as pages, the NAND flash's pages by row too
// (a keyed list of rows after the extent of the memory they make up).
class MEMORY_READER : public SIM_STATE_VISITOR
{
public:
    explicit MEMORY_READER(std::string scope) : m_scope(std::move(scope)) {}
    std::map<std::string, PGMTEST_MEMORY> memories;
    std::set<std::string> rows_of_memories;   // the keyed lists read into a memory

    void bytes(const char*, std::vector<uint8_t>&, uint64_t, SIM_KEPT) override {}
    void fixed_bytes(const char*, void*, std::size_t, SIM_KEPT) override {}
    void buffer(const char* name, uint8_t* data, uint64_t size, uint8_t erased, SIM_KEPT) override
    {
        if (PGMTEST_MEMORY* memory = take(name, size, erased))
            for (uint64_t at = 0; at < size; ++at)
                if (data[at] != erased)
                    memory->set(at, data[at]);
    }
    void sparse(const char* name, SIM_SPARSE_MEMORY& sparse, uint64_t size, SIM_KEPT) override
    {
        PGMTEST_MEMORY* memory = take(name, size, sparse.blank());
        if (!memory)
            return;
        for (const uint64_t page : sparse.written_pages())
        {
            const uint8_t* bytes = sparse.page_bytes(page);
            // The page is a byte address here, not an index as in PGMTEST_MEMORY, and the last
            // page is cut at the memory's size.
            for (uint64_t i = 0; bytes && i < SIM_SPARSE_MEMORY::PAGE && page + i < size; ++i)
                if (bytes[i] != sparse.blank())
                    memory->set(page + i, bytes[i]);
        }
    }
    void extent(const char* name, uint64_t size) override
    {
        // Kept for the keyed list of rows that follows; outside the scope it is null, and that
        // list is then not read as a memory. The pointer stays valid while other memories are
        // added, as a std::map does not move its entries.
        m_extent = take(name, size, 0xFF);
    }
    void lazy_memory(const char* name, std::vector<uint8_t>& data, uint64_t size, uint8_t erased, SIM_KEPT kept) override
    {
        // Reads just the bytes the vector has, and the full size is put in afterwards; passing
        // size here would read past the end of a shorter vector.
        buffer(name, data.data(), data.size(), erased, kept);
        if (PGMTEST_MEMORY* memory = inside() ? &memories[path(name)] : nullptr)
            memory->size = size;
    }
    // The extent is cleared as it is taken, so it serves one list. A keyed list with no extent
    // before it is not noted in rows_of_memories and so is left to the fields.
    SAVED coded(const char* name, std::vector<uint8_t>& raw, uint64_t, SIM_KEPT) override
    {
        // The rows of the memory whose extent came last: a row number, then the row's bytes.
        if (PGMTEST_MEMORY* memory = std::exchange(m_extent, nullptr))
        {
            rows_of_memories.insert(path(name));
            // Each entry: its length (32 bits), the row number (64 bits), the row's bytes.
            for (std::size_t at = 0; at + 4 <= raw.size();)
            {
                uint32_t length = 0;
                uint64_t number = 0;
                std::memcpy(&length, raw.data() + at, sizeof length);
                at += sizeof length;
                // An entry without row bytes, or longer than what is left, ends the reading; this
                // also keeps the subtraction below from wrapping.
                if (length <= sizeof number || length > raw.size() - at)
                    break;
                std::memcpy(&number, raw.data() + at, sizeof number);
                // An entry of length 12 for row 2 has 12 - 8 = 4 row bytes, which land at
                // addresses 2 * 4 = 8 to 11.
                const uint64_t row_bytes = length - sizeof number;
                for (uint64_t i = 0; i < row_bytes; ++i)
                    if (raw[at + sizeof number + i] != memory->erased)
                        memory->set(number * row_bytes + i, raw[at + sizeof number + i]);
                at += length;
            }
        }
        return SAVED::NONE;
    }
    void enter(const std::string& prefix) override { m_path.push_back(prefix); }
    void leave() override { m_path.pop_back(); }

private:
    // Just the outermost name is compared, so whatever is nested below the scope belongs to it.
    bool inside() const { return !m_path.empty() && m_path.front() == m_scope; }
    // Leaves the scope itself off: inside dev and then nand, the memory cells is named nand.cells.
    // pgmtest_device_state strips the same prefix from the field names, so that the two can be
    // matched.
    std::string path(const char* name) const
    {
        std::string text;
        for (std::size_t i = 1; i < m_path.size(); ++i)
            text += m_path[i] + ".";
        return text + name;
    }
    // Makes the entry even if its bytes all turn out erased, so a blank memory still appears in
    // the snapshot and can be compared.
    PGMTEST_MEMORY* take(const char* name, uint64_t size, uint8_t erased)
    {
        if (!inside())
            return nullptr;
        PGMTEST_MEMORY& memory = memories[path(name)];
        memory.size = size;
        memory.erased = erased;
        return &memory;
    }

    std::string m_scope;
    std::vector<std::string> m_path;
    PGMTEST_MEMORY* m_extent = nullptr;
};

// Calls visit(memory name, address) for every address of the area in which the two states may
// differ: their pages.
template <typename VISIT>
void for_each_written(const PGMTEST_MEMORY& a, const PGMTEST_MEMORY& b, VISIT visit)
{
    // Collected before the walk, so visit may add pages to a memory meanwhile. The set is ordered,
    // so addresses come in rising order. A page stored in neither memory reads as erased in both
    // and is left out.
    std::set<std::uint64_t> pages;
    for (const auto& [page, bytes] : a.pages)
        pages.insert(page);
    for (const auto& [page, bytes] : b.pages)
        pages.insert(page);
    for (const std::uint64_t page : pages)
        for (std::uint64_t i = 0; i < PGMTEST_MEMORY::PAGE; ++i)
            if (!visit(page * PGMTEST_MEMORY::PAGE + i))
                return;
}

std::string hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}
} // namespace pgmtest_oracle_detail

using pgmtest_oracle_detail::ORACLE;

std::span<const PGMTEST_OPERATION_ORACLE> pgmtest_operation_oracle() { return ORACLE; }

// Takes a single bit: a combination such as 0x3 has no row and gives null.
const PGMTEST_OPERATION_ORACLE* pgmtest_oracle_of(unsigned bit)
{
    for (const PGMTEST_OPERATION_ORACLE& row : ORACLE)
        if (row.bit == bit)
            return &row;
    return nullptr;
}

std::uint8_t PGMTEST_MEMORY::at(std::uint64_t address) const
{
    const auto page = pages.find(address / PAGE);
    return page == pages.end() ? erased : page->second[address % PAGE];
}

void PGMTEST_MEMORY::set(std::uint64_t address, std::uint8_t value)
{
    auto page = pages.find(address / PAGE);
    if (page == pages.end())
    {
        // An erased byte needs no new page. In a page that exists it is written, so a page can end
        // up all erased, and equality has to go by bytes and not by which pages are stored.
        if (value == erased)
            return;
        page = pages.emplace(address / PAGE, std::vector<std::uint8_t>(PAGE, erased)).first;
    }
    page->second[address % PAGE] = value;
}

std::vector<std::uint8_t> PGMTEST_MEMORY::bytes(std::uint64_t address, std::size_t n) const
{
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = at(address + i);
    return out;
}

bool PGMTEST_MEMORY::operator==(const PGMTEST_MEMORY& other) const
{
    using pgmtest_oracle_detail::for_each_written;
    // Pages absent from both memories are not visited below, so a different erased value would go
    // unnoticed without this test.
    if (size != other.size || erased != other.erased)
        return false;
    bool same = true;
    for_each_written(*this, other, [&](std::uint64_t address) { return same = at(address) == other.at(address); });
    return same;
}

PGMTEST_DEVICE_STATE pgmtest_device_state(SIM_CABLE& cable, const std::string& scope)
{
    pgmtest_oracle_detail::MEMORY_READER reader(scope);
    sim_state_visit(cable, reader);
    PGMTEST_DEVICE_STATE state;
    state.memories = std::move(reader.memories);
    // The dot keeps the scope dev1 from matching dev10 as well.
    const std::string prefix = scope + ".";
    // What was read as a memory, or as the rows of one, is left out of the fields, so it is
    // compared by address and not a second time as a field.
    for (auto& [name, value] : sim_state_fields(cable))
        if (name.rfind(prefix, 0) == 0 && !state.memories.count(name.substr(prefix.size())) &&
            !reader.rows_of_memories.count(name.substr(prefix.size())))
            state.fields.emplace(name.substr(prefix.size()), std::move(value));
    return state;
}

namespace pgmtest_oracle_detail
{
// The area's bytes of `into` taken from `from`, or (and_in) cleared where `from` has zeros.
void take_area(PGMTEST_DEVICE_STATE& into, const PGMTEST_DEVICE_STATE& from, const std::vector<PGMTEST_AREA>& area,
               bool and_in)
{
    // With and_in, 0xF0 in the target and 0x3C in the source give 0x30.
    const auto take = [and_in](PGMTEST_MEMORY& to, const PGMTEST_MEMORY& source, std::uint64_t address) {
        to.set(address, static_cast<std::uint8_t>(and_in ? to.at(address) & source.at(address) : source.at(address)));
    };
    // An empty area means the whole device. A memory that one of the states lacks is skipped.
    if (area.empty())
    {
        for (auto& entry : into.memories)
        {
            PGMTEST_MEMORY& memory = entry.second;
            const auto source = from.memories.find(entry.first);
            if (source == from.memories.end())
                continue;
            if (!and_in)
                memory = source->second;
            else
                for_each_written(memory, source->second, [&](std::uint64_t address) {
                    take(memory, source->second, address);
                    return true;
                });
        }
        return;
    }
    for (const PGMTEST_AREA& part : area)
    {
        const auto source = from.memories.find(part.memory);
        const auto target = into.memories.find(part.memory);
        if (source == from.memories.end() || target == into.memories.end())
            continue;
        for (std::uint64_t i = 0; i < part.count; ++i)
            take(target->second, source->second, part.first + i);
    }
}

// Whether the area holds in `state` what it holds in `reference`.
bool area_holds(const PGMTEST_DEVICE_STATE& state, const PGMTEST_DEVICE_STATE& reference,
                const std::vector<PGMTEST_AREA>& area, const std::set<std::string>& ignored)
{
    // For the whole device the fields count too, except the ignored ones, and fields that just
    // state has are not looked at. For a named area the fields do not count, and a memory missing
    // on either side gives false.
    if (area.empty())
    {
        for (const auto& [name, value] : reference.fields)
            if (!ignored.count(name) && (!state.fields.count(name) || state.fields.at(name) != value))
                return false;
        return state.memories == reference.memories;
    }
    for (const PGMTEST_AREA& part : area)
    {
        const auto a = state.memories.find(part.memory);
        const auto b = reference.memories.find(part.memory);
        if (a == state.memories.end() || b == reference.memories.end())
            return false;
        for (std::uint64_t i = 0; i < part.count; ++i)
            if (a->second.at(part.first + i) != b->second.at(part.first + i))
                return false;
    }
    return true;
}
} // namespace pgmtest_oracle_detail

// Applies the steps in a fixed order, each to the state the one before it left: erase, blank
// check, program, verify, secure. A step that fails returns at once, so later ones leave no trace
// in the expected state. Bits that merely read, such as 0x8, change nothing here.
PGMTEST_EXPECTATION pgmtest_expected_state(unsigned mask, const PGMTEST_DEVICE_STATE& before,
                                           const PGMTEST_DEVICE_STATE& programmed, const PGMTEST_DEVICE_STATE& blank,
                                           const std::vector<PGMTEST_AREA>& area, bool erases,
                                           const std::set<std::string>& ignored)
{
    using namespace pgmtest_oracle_detail;
    PGMTEST_EXPECTATION expected;
    expected.state = before;
    // A program that erases counts as an erase even without the 0x80 bit, and the blank check then
    // sees the erased area: mask 0x5 with erases can pass on a device that held data.
    if ((mask & ERASE) || ((mask & PROGRAM) && erases))
    {
        take_area(expected.state, blank, area, false);
        if (area.empty())
            expected.state.fields = blank.fields;
    }
    if ((mask & BLANK_CHECK) && !area_holds(expected.state, blank, area, ignored))
    {
        expected.succeeds = false;
        return expected;
    }
    if (mask & PROGRAM)
    {
        // Without an erase, bits only go from 1 to 0: other data the file's cannot be written over,
        // and the run fails at the first unit that does not take the file, leaving each byte as it
        // was or as far towards the file as its cells go.
        const PGMTEST_DEVICE_STATE was = expected.state;
        // Without an erase, a held 0xFF under the file's 0xF0 becomes 0xF0 and passes, while a
        // held 0x0F becomes 0x00 and the run is expected to fail.
        take_area(expected.state, programmed, area, !erases);
        expected.state.fields = programmed.fields;
        if (!erases && !area_holds(expected.state, programmed, area, ignored))
        {
            expected.partly_from = was.memories;
            expected.succeeds = false;
            return expected;
        }
    }
    // Without a program this compares what the device already held, after an erase if the mask has
    // one.
    if ((mask & VERIFY) && !area_holds(expected.state, programmed, area, ignored))
    {
        expected.succeeds = false;
        return expected;
    }
    expected.secured = (mask & SECURE) != 0;
    return expected;
}

std::string pgmtest_state_fault(const PGMTEST_EXPECTATION& expected, const PGMTEST_DEVICE_STATE& after,
                                const std::set<std::string>& ignored)
{
    using namespace pgmtest_oracle_detail;
    // Counted over all memories together, not for each one.
    std::size_t secured_bytes = 0;
    for (const auto& entry : expected.state.memories)
    {
        // Named references, not a structured binding: lambdas below capture them.
        const std::string& name = entry.first;
        const PGMTEST_MEMORY& memory = entry.second;
        const auto held = after.memories.find(name);
        if (held == after.memories.end())
            return "the memory " + name + " is gone";
        std::string fault;
        for_each_written(memory, held->second, [&](std::uint64_t address) {
            // If 0xF0 is wanted, a secure may leave 0x70, which clears one more bit, but not 0xF1,
            // which sets a bit that was 0. Just the bytes that pass this test are counted, and the
            // 129th is a fault.
            const std::uint8_t want = memory.at(address), got = held->second.at(address);
            if (want == got)
                return true;
            // A program that stopped part way: the byte as it was.
            if (const auto was = expected.partly_from.find(name);
                was != expected.partly_from.end() && was->second.at(address) == got)
                return true;
            // A secure only programs bits (1 to 0), and a handful of them.
            if (expected.secured && (got & ~want) == 0 && ++secured_bytes <= SECURITY_BYTES_MOST)
                return true;
            fault = name + " at " + hex(address) + " holds " + hex(got) + ", expected " + hex(want) +
                    (expected.secured ? " (a secure keeps every programmed bit and sets a few)" : "");
            return false;
        });
        if (!fault.empty())
            return fault;
    }
    std::size_t secured_fields = 0;
    for (const auto& [name, value] : expected.state.fields)
    {
        if (ignored.count(name))
            continue;
        const auto held = after.fields.find(name);
        if (held != after.fields.end() && held->second == value)
            continue;
        if (!expected.partly_from.empty())
            continue;   // a program that stopped part way leaves the fields where it stopped
        if (expected.secured)
        {
            // After a secure a changed field is no fault; it is counted as a sign that the secure
            // did something.
            ++secured_fields;
            continue;
        }
        return "the field " + name + " holds " + (held == after.fields.end() ? std::string("nothing") : held->second) +
               ", expected " + value;
    }
    // A change in an ignored field does not count as that sign, since the loop skips it before
    // counting.
    if (expected.secured && secured_bytes == 0 && secured_fields == 0)
        return "the secure set no security bit: the device holds what it held before it";
    return "";
}
