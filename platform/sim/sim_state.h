// What the simulated devices keep from one process to the next.
//
// With a state folder (gen_get_sim_state_folder: PGM_SIM_STATE, or a program's option) each cable
// keeps its devices' state in a file of its own, "cable-<id>.state": read when the world is built
// (a folder that cannot hold the files is refused then), taken for the process by the first lock on
// the cable's chain (a second process is refused while the first runs), and written at the save
// points (gen_save_now: a run's end, a Tcl command's return, the process's end) when its devices
// changed what they hold since the last save, to a new private file renamed over the old one: what
// a finished run or command wrote stays even when the process is killed later. A board stays
// powered between processes, so a configured design, a volatile key or a device left in ISP is
// still there in the next one, until a power cycle (gen_set_sim_power_off) keeps only the
// non-volatile state.
//
// A model says when it changed what it keeps (sim_state_changed; the parts models are built from,
// such as SIM_MEMORY_ARRAY and SIM_SPARSE_MEMORY, say it themselves): only then is its cable saved,
// so a run that only reads writes nothing and a save point costs nothing without a change.
//
// A model lists what it keeps once, in visit_state; the same list saves it, checks a saved state
// against the model (another field, another size, a number its field does not take: refused) and
// restores it:
//
//   void visit_state(SIM_STATE_VISITOR& state) override
//   {
//       state.memory("flash", m_flash);                          // sparse: only what was written
//       state.number("status", m_status, SIM_KEPT::NON_VOLATILE);        // any value of its type
//       state.number("mode", m_mode, SIM_KEPT::WHILE_POWERED, {0, 3});  // fewer: say which
//       state.flag("configured", m_configured, SIM_KEPT::WHILE_POWERED);
//   }
#pragma once

#include "platform/sim/sim_bits.h"
#include "platform/sim/sim_state_changes.h"
#include "platform/sim/sim_world.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

class SIM_MEMORY_ARRAY;
class SIM_SPARSE_MEMORY;
class SIM_WORLD;
class SIM_CABLE;

enum class SIM_KEPT
{
    NON_VOLATILE,   // flash, fuses, non-volatile keys: outlives a power cycle
    WHILE_POWERED,  // configured designs, volatile keys, ISP mode: lost at a power cycle
};

// The values a number field of a model takes, as its saved 64-bit word.
struct SIM_NUMBER_RANGE
{
    uint64_t least = 0;
    uint64_t most = ~uint64_t(0);
};
// An enumeration's range, from its first value to its last.
template <typename ENUM>
constexpr SIM_NUMBER_RANGE sim_number_range(ENUM first, ENUM last)
{
    static_assert(std::is_enum_v<ENUM>);
    return {static_cast<uint64_t>(first), static_cast<uint64_t>(last)};
}
// The type a number field is saved as: an enumeration's underlying type, or the field's own.
template <typename NUMBER, bool = std::is_enum_v<NUMBER>>
struct SIM_NUMBER_WORD
{
    using type = NUMBER;
};
template <typename NUMBER>
struct SIM_NUMBER_WORD<NUMBER, true>
{
    using type = std::underlying_type_t<NUMBER>;
};

class SIM_STATE_VISITOR
{
public:
    virtual ~SIM_STATE_VISITOR() = default;

    // Bytes of a length that varies, most at the longest the model keeps: a saved value longer
    // than that does not fit the model (the state file's size bound counts on it).
    virtual void bytes(const char* name, std::vector<uint8_t>& value, uint64_t most, SIM_KEPT kept) = 0;
    // Bytes of the model's own length: a saved value of another length does not fit the model.
    virtual void fixed_bytes(const char* name, void* data, std::size_t size, SIM_KEPT kept) = 0;
    // A memory of the model's own size, kept sparse: only the runs that differ from its erased value.
    virtual void buffer(const char* name, uint8_t* data, uint64_t size, uint8_t erased,
                        SIM_KEPT kept = SIM_KEPT::NON_VOLATILE) = 0;
    // A flash array, kept sparse.
    void memory(const char* name, SIM_MEMORY_ARRAY& memory, SIM_KEPT kept = SIM_KEPT::NON_VOLATILE);
    // Words of the model's own count, erased to all ones, kept sparse (a flash of 16-bit words).
    template <typename WORD>
    void words(const char* name, std::vector<WORD>& value, SIM_KEPT kept = SIM_KEPT::NON_VOLATILE)
    {
        static_assert(std::is_integral_v<WORD>);
        buffer(name, reinterpret_cast<uint8_t*>(value.data()), value.size() * sizeof(WORD), 0xFF, kept);
    }
    virtual void sparse(const char* name, SIM_SPARSE_MEMORY& memory, uint64_t size,
                        SIM_KEPT kept = SIM_KEPT::NON_VOLATILE) = 0;
    // The size of a memory the model keeps in a form of its own (pages in a map): a state saved for
    // a memory of another size does not fit the model, as for the memories above.
    virtual void extent(const char* name, uint64_t size) = 0;
    // A memory in a plain vector that stays empty until first written (every byte erased).
    virtual void lazy_memory(const char* name, std::vector<uint8_t>& data, uint64_t size, uint8_t erased,
                             SIM_KEPT kept = SIM_KEPT::NON_VOLATILE) = 0;
    // Names below this scope begin with prefix (a hub node, a flash on a chip select).
    virtual void enter(const std::string& prefix) = 0;
    virtual void leave() = 0;

    // A number field of an unsigned type, which takes the values of its type.
    template <typename NUMBER>
    void number(const char* name, NUMBER& value, SIM_KEPT kept)
    {
        static_assert(std::is_unsigned_v<NUMBER> && !std::is_same_v<NUMBER, bool>,
                      "an enumeration's field gives its range (sim_number_range); a bool is a flag");
        number(name, value, kept, SIM_NUMBER_RANGE{0, std::numeric_limits<NUMBER>::max()});
    }
    // A number field that takes fewer values than its type: a saved value outside the range (or
    // the type) does not fit the model, and the whole state is refused before the model takes it.
    template <typename NUMBER>
    void number(const char* name, NUMBER& value, SIM_KEPT kept, SIM_NUMBER_RANGE range)
    {
        using WORD = typename SIM_NUMBER_WORD<NUMBER>::type;
        static_assert(std::is_unsigned_v<WORD>, "a saved number is a word of an unsigned type");
        range.most = std::min<uint64_t>(range.most, std::numeric_limits<WORD>::max());
        uint64_t word = static_cast<WORD>(value);
        if (checked_number(name, word, range, kept))
            value = static_cast<NUMBER>(word);
    }
    void flag(const char* name, bool& value, SIM_KEPT kept)
    {
        uint64_t word = value ? 1 : 0;
        if (checked_number(name, word, SIM_NUMBER_RANGE{0, 1}, kept))
            value = word != 0;
    }
    // The one road of every number and flag: a saver takes the word as it is (as bytes of the
    // model's own length, the default); a reader checks the saved word against the range and, to
    // restore it, puts it in word and says true.
    virtual bool checked_number(const char* name, uint64_t& word, SIM_NUMBER_RANGE range, SIM_KEPT kept);

    // What a visitor does with a field the model keeps in a form of its own (a bit string, a list).
    enum class SAVED
    {
        NONE,   // nothing saved to look at: the model keeps its value
        CHECK,  // a saved value to check against the model, which keeps its own
        TAKE,   // a saved value, checked, for the model to take
    };
    // Such a field as bytes: raw holds the model's value so written (most bytes at the longest),
    // and the visitor may put a saved value in its place (a saver writes raw and says NONE).
    virtual SAVED coded(const char* name, std::vector<uint8_t>& raw, uint64_t most, SIM_KEPT kept)
    {
        bytes(name, raw, most, kept);
        return SAVED::NONE;
    }
    // A saved field that does not fit the model (a list cut short, a page past the part): the
    // whole state is refused, with why ("a page for row 9000, the part has 8192").
    virtual void refuse(const char* name, const std::string& why)
    {
        (void)name;
        (void)why;
    }

    // The most each variable field holds, as the model keeps it: its longest, in its own units.
    struct MOST
    {
        uint64_t entries = 0;  // bits of a bit string; strings of a list; entries of a map
        uint64_t each = 0;     // bytes of each string; values of each entry of a keyed map
        uint64_t all = 0;      // the same of all of them together (0: entries times each)
    };
    // A bit string of at most most_bits bits.
    void bits(const char* name, SIM_BITS& value, uint64_t most_bits, SIM_KEPT kept);
    // A list of byte strings of any lengths (at most most.entries, of most.each bytes each).
    void strings(const char* name, std::vector<std::vector<uint8_t>>& items, MOST most, SIM_KEPT kept);
    // A map of number keys to vectors of plain values (fuse banks by number, regions' contents): at
    // most most.entries keys, of most.each values each. why_not(key, values) says why a saved
    // entry does not fit the model ("" when it does). True when the map took the saved entries.
    template <typename KEY, typename VALUE, typename WHY_NOT>
    bool keyed(const char* name, std::map<KEY, std::vector<VALUE>>& map, MOST most, SIM_KEPT kept, WHY_NOT why_not)
    {
        static_assert(std::is_trivially_copyable_v<KEY> && std::is_trivially_copyable_v<VALUE>);
        std::vector<std::vector<uint8_t>> items;
        for (const auto& [key, value] : map) {
            std::vector<uint8_t> item(sizeof(KEY) + value.size() * sizeof(VALUE));
            std::memcpy(item.data(), &key, sizeof(KEY));
            if (!value.empty())
                std::memcpy(item.data() + sizeof(KEY), value.data(), value.size() * sizeof(VALUE));
            items.push_back(std::move(item));
        }
        std::vector<uint8_t> raw = joined_strings(items);
        const SAVED saved = coded(name, raw, strings_most(sizeof(KEY), scaled(most, sizeof(VALUE))), kept);
        if (saved == SAVED::NONE)
            return false;
        if (!split_strings(raw, items))
            return refuse_cut_list(name);
        std::map<KEY, std::vector<VALUE>> restored;
        for (const std::vector<uint8_t>& item : items) {
            if (item.size() < sizeof(KEY) || (item.size() - sizeof(KEY)) % sizeof(VALUE) != 0) {
                refuse(name, "an entry of " + std::to_string(item.size()) + " bytes, which is no key with values");
                return false;
            }
            KEY key;
            std::memcpy(&key, item.data(), sizeof(KEY));
            std::vector<VALUE> value((item.size() - sizeof(KEY)) / sizeof(VALUE));
            if (!value.empty())
                std::memcpy(value.data(), item.data() + sizeof(KEY), value.size() * sizeof(VALUE));
            std::string why = why_not(key, value);
            if (why.empty() && restored.count(key))
                why = "one key twice";
            if (!why.empty()) {
                refuse(name, why);
                return false;
            }
            restored.emplace(key, std::move(value));
        }
        if (saved != SAVED::TAKE)
            return false;
        map = std::move(restored);
        return true;
    }
    template <typename KEY, typename VALUE>
    bool keyed(const char* name, std::map<KEY, std::vector<VALUE>>& map, MOST most, SIM_KEPT kept)
    {
        return keyed(name, map, most, kept, [](const KEY&, const std::vector<VALUE>&) { return std::string(); });
    }
    // A map of plain keys and values (the words of a flash kept sparse by the model), of at most
    // most_entries entries.
    template <typename KEY, typename VALUE>
    void map(const char* name, std::map<KEY, VALUE>& value, uint64_t most_entries, SIM_KEPT kept)
    {
        static_assert(std::is_trivially_copyable_v<KEY> && std::is_trivially_copyable_v<VALUE>);
        constexpr std::size_t PAIR = sizeof(KEY) + sizeof(VALUE);
        std::vector<uint8_t> raw;
        raw.reserve(value.size() * PAIR);
        for (const auto& [key, item] : value) {
            const auto* k = reinterpret_cast<const uint8_t*>(&key);
            const auto* v = reinterpret_cast<const uint8_t*>(&item);
            raw.insert(raw.end(), k, k + sizeof(KEY));
            raw.insert(raw.end(), v, v + sizeof(VALUE));
        }
        const SAVED saved = coded(name, raw, most_entries * PAIR, kept);
        if (saved == SAVED::NONE)
            return;
        if (raw.size() % PAIR != 0)
            return refuse(name, std::to_string(raw.size()) + " bytes, no whole number of entries of " +
                                    std::to_string(PAIR));
        std::map<KEY, VALUE> restored;
        for (std::size_t at = 0; at < raw.size(); at += PAIR) {
            KEY key;
            VALUE item;
            std::memcpy(&key, raw.data() + at, sizeof(KEY));
            std::memcpy(&item, raw.data() + at + sizeof(KEY), sizeof(VALUE));
            if (!restored.emplace(key, item).second)
                return refuse(name, "one key twice");
        }
        if (saved == SAVED::TAKE)
            value = std::move(restored);
    }

private:
    // A list of byte strings as bytes, each after its 32-bit length, and back: false when a length
    // runs past the end.
    static std::vector<uint8_t> joined_strings(const std::vector<std::vector<uint8_t>>& items);
    // The most bytes such a list takes: most.entries strings, each a head of head bytes and at most
    // most.each bytes more (most.all of them together, when it is set).
    static uint64_t strings_most(uint64_t head, MOST most);
    // The most of values of `size` bytes each, in bytes.
    static MOST scaled(MOST most, uint64_t size) { return {most.entries, most.each * size, most.all * size}; }
    static bool split_strings(const std::vector<uint8_t>& raw, std::vector<std::vector<uint8_t>>& items);
    bool refuse_cut_list(const char* name);
};

// Names the scope's fields "prefix.name" while it lives.
class SIM_STATE_SCOPE
{
public:
    SIM_STATE_SCOPE(SIM_STATE_VISITOR& visitor, const std::string& prefix) : m_visitor(visitor) { m_visitor.enter(prefix); }
    ~SIM_STATE_SCOPE() { m_visitor.leave(); }
    SIM_STATE_SCOPE(const SIM_STATE_SCOPE&) = delete;
    SIM_STATE_SCOPE& operator=(const SIM_STATE_SCOPE&) = delete;

private:
    SIM_STATE_VISITOR& m_visitor;
};

// ---- The process's state -----------------------------------------------------------------------

// Reads the saved state of every cable of a world just built; false (with the message in error,
// naming the file and the device) when a state is damaged or does not fit the world, which is then
// left as it was built. True without a state folder.
bool sim_state_load(SIM_WORLD& world, std::string& error);
// Takes the cable for this process (until it ends), reading its state again when another process
// saved it since. IN_USE while another process (or the application a fault names) holds it, with
// who in holder; REFUSED when its saved state no longer fits (the message is posted).
enum class SIM_CLAIM
{
    TAKEN,
    IN_USE,
    REFUSED,
};
SIM_CLAIM sim_state_claim(SIM_CABLE& cable, std::string& holder);
// Writes the state of every cable this process holds whose devices changed since it was last saved
// (every one it holds while the power is off): the saver of gen_save_now, so called as a run ends,
// as a Tcl command returns and as the process ends. True when there was nothing to write or it was
// written; false after posting why it could not be (290002). The cables stay taken.
bool sim_state_save();
// How many state files this process has written (each save of a cable counts one).
unsigned long sim_state_files_written();
// How many bytes this process's saves have written to the state folder.
unsigned long long sim_state_bytes_written();

// ---- What the models changed -------------------------------------------------------------------

// While it lives, what the models mark changed on this thread is the cable's: the scope of a drive
// call of the cable's back end.
class SIM_STATE_CHANGES_GO_TO
{
public:
    // Inline: every drive call of a cable makes one.
    explicit SIM_STATE_CHANGES_GO_TO(SIM_CABLE& cable)
        : m_outer(std::exchange(sim_detail::t_changes, &cable.changed_since_saved()))
    {
    }
    ~SIM_STATE_CHANGES_GO_TO() { sim_detail::t_changes = m_outer; }
    SIM_STATE_CHANGES_GO_TO(const SIM_STATE_CHANGES_GO_TO&) = delete;
    SIM_STATE_CHANGES_GO_TO& operator=(const SIM_STATE_CHANGES_GO_TO&) = delete;

private:
    bool* m_outer;
};

// Shows the visitor every field the cable's devices keep (with their hubs' nodes and the targets of
// its ports), named as a state file names them ("d2.qspi0.array").
void sim_state_visit(SIM_CABLE& cable, SIM_STATE_VISITOR& visitor);

// The text of a cable's state, and the reverse (for the tests: a state file's content).
std::string sim_state_text(SIM_CABLE& cable, bool powered);
// The same, appended to text (a buffer the caller sized).
void write_state_text(SIM_CABLE& cable, bool powered, std::string& text);
bool sim_state_restore(SIM_CABLE& cable, const std::string& text, std::string& fault);
// The most bytes a state file of the cable holds: what the state writer writes for its devices with
// every field and memory at its longest. A larger file is refused unread.
uint64_t sim_state_most(SIM_CABLE& cable);
