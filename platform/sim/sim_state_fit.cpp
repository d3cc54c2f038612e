// A saved state checked against the cable's devices (their identities, then every field and memory
// against what the models keep) and restored into them (sim_state_parts.h).
#include "platform/sim/sim_state_parts.h"

#include "platform/sim/sim_sparse_memory.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sim_state_io {
namespace {

// Decides whether a parsed saved state belongs to a cable and, when it does, loads it into the
// cable's devices. Identities are compared first, position by position along the chain. Then
// visit_cable walks the models twice, each time with a new visitor: one pass only checks, and a
// second, started only when the first found no fault, stores the values. A fault late in the state
// is thus met before the storing pass begins. Refusals come back as text, and an empty text means
// the state fits.
std::string at_line(int line) { return " (line " + std::to_string(line) + ")"; }

// Checks a saved state against the models (apply false) or restores it into them (apply true).
// A field the state does not hold keeps what the model has.
class RESTORER : public SCOPED_VISITOR
{
public:
    // Keeps a reference, so the state must outlive the visitor. The fault and the claimed names
    // gather over one walk, which is why each pass makes its own RESTORER.
    RESTORER(const CABLE_STATE& state, bool apply) : m_state(state), m_apply(apply) {}

    void set_subject(const std::string& subject) { m_subject = subject; }
    const std::string& fault() const { return m_fault; }
    // A record no model asked for (the state was saved for other hardware): its name and line.
    const std::pair<const std::string, RECORD>* unclaimed() const
    {
        // Meaningful only after a whole walk, since find marks the names as the models ask for
        // them.
        for (const auto& entry : m_state.records)
            if (!m_used.count(entry.first))
                return &entry;
        return nullptr;
    }

    void bytes(const char* name, std::vector<uint8_t>& value, uint64_t most, SIM_KEPT) override
    {
        // The length is tested before m_apply, so a value too long is a fault in the checking pass
        // too. A shorter or empty value is taken as it is.
        if (const RECORD* record = find(name, false); record && fits(*record, name, most) && m_apply)
            value = record->value();
    }
    void fixed_bytes(const char* name, void* data, std::size_t size, SIM_KEPT) override
    {
        const RECORD* record = find(name, false);
        if (!record)
            return;
        // The size must match exactly: the copy below reads size bytes from the value, and a
        // shorter one would be read past its end.
        if (record->bytes() != size)
            return fail(*record, "its " + std::string(name) + " holds " + std::to_string(record->bytes()) +
                                     " bytes in the state, " + std::to_string(size) + " in the device");
        // An empty vector's data() may be null, which memcpy must not be given even for no bytes.
        if (m_apply && size != 0) {
            const std::vector<uint8_t> value = record->value();
            std::memcpy(data, value.data(), size);
        }
    }
    void buffer(const char* name, uint8_t* data, uint64_t size, uint8_t erased, SIM_KEPT) override
    {
        const RECORD* record = find_memory(name, size);
        if (!record || !m_apply)
            return;
        // Pieces need not cover the whole memory. Filling first gives the gaps the erased value
        // instead of what the device held before.
        std::fill_n(data, size, erased);
        write_pieces(*record, data);
    }
    void sparse(const char* name, SIM_SPARSE_MEMORY& memory, uint64_t size, SIM_KEPT) override
    {
        const RECORD* record = find_memory(name, size);
        if (!record || !m_apply)
            return;
        memory.clear();
        // In a layered record a blank fill is written as well, since it could lie over bytes that
        // an earlier piece put there; skipping it would leave those bytes showing.
        for (const PIECE& piece : record->pieces)
            if (piece.form != PIECE::FORM::FILL || record->layered || piece.value != memory.blank())  // cleared: blank already
                write_sparse(memory, piece);
    }

    // Stores nothing in either pass: it checks the memory's kind and size and marks its record as
    // claimed, so that unclaimed does not report it.
    void extent(const char* name, uint64_t size) override { find_memory(name, size); }

    void lazy_memory(const char* name, std::vector<uint8_t>& data, uint64_t size, uint8_t erased, SIM_KEPT) override
    {
        const RECORD* record = find_memory(name, size);
        if (!record || !m_apply)
            return;
        // A record without pieces leaves the vector empty, so an untouched memory takes no space.
        // With any piece the full size is needed, because write_pieces stores at offsets from the
        // memory's start.
        data.clear();
        if (!record->pieces.empty())
            data.assign(static_cast<std::size_t>(size), erased);
        write_pieces(*record, data.data());
    }

    // True only when word was stored. A missing record, a fault and the checking pass all give
    // false and leave word alone.
    bool checked_number(const char* name, uint64_t& word, SIM_NUMBER_RANGE range, SIM_KEPT) override
    {
        const RECORD* record = find(name, false);
        if (!record)
            return false;
        uint64_t saved = 0;
        if (record->bytes() != sizeof saved) {
            fail(*record, "its " + std::string(name) + " holds " + std::to_string(record->bytes()) +
                              " bytes in the state, " + std::to_string(sizeof saved) + " in the device");
            return false;
        }
        const std::vector<uint8_t> value = record->value();
        std::memcpy(&saved, value.data(), sizeof saved);
        // Both ends are allowed: with a range of 1 to 4, a saved 4 is taken, while 0 and 5 are
        // faults.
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

    // For values the model decodes itself: raw is filled in both passes, and the result tells the
    // model whether to take it or only check it. A model that cannot accept the content reports it
    // through refuse. On NONE raw is untouched.
    SAVED coded(const char* name, std::vector<uint8_t>& raw, uint64_t most, SIM_KEPT) override
    {
        const RECORD* record = find(name, false);
        if (!record || !fits(*record, name, most))
            return SAVED::NONE;
        raw = record->value();
        return m_apply ? SAVED::TAKE : SAVED::CHECK;
    }
    void refuse(const char* name, const std::string& why) override
    {
        // Looks the record up again only for its line number; with no record under that name,
        // nothing is noted.
        if (const auto found = m_state.records.find(path(name)); found != m_state.records.end())
            fail(found->second, "its " + std::string(name) + ": " + why);
    }

private:
    // Whether a field of a varying length is no longer than the model keeps it.
    bool fits(const RECORD& record, const char* name, uint64_t most)
    {
        if (record.bytes() <= most)
            return true;
        fail(record, "its " + std::string(name) + " holds " + std::to_string(record.bytes()) +
                         " bytes in the state, at most " + std::to_string(most) + " in the device");
        return false;
    }

    // Into a plain array of the memory's size.
    static void write_pieces(const RECORD& record, uint8_t* data)
    {
        // No bounds are tested here: data must have room for the record's whole size, which
        // callers ensure through find_memory's size match.
        for (const PIECE& piece : record.pieces)
            piece.copy_to(data + piece.offset, 0, piece.length);
    }
    // A page at a time: the memory takes what the piece covers, and no more.
    static void write_sparse(SIM_SPARSE_MEMORY& memory, const PIECE& piece)
    {
        std::array<uint8_t, SIM_SPARSE_MEMORY::PAGE> page;
        // Were PAGE 4096, a piece of 10000 bytes would go in as 4096, 4096 and 1808. Only the
        // first count bytes of the buffer are set and written each time.
        for (uint64_t done = 0; done < piece.length;) {
            const uint64_t count = std::min<uint64_t>(piece.length - done, page.size());
            piece.copy_to(page.data(), done, count);
            memory.write(piece.offset + done, page.data(), count);
            done += count;
        }
    }
    void fail(const RECORD& record, const std::string& fault)
    {
        // The first fault stays; the walk goes on after it, and later faults are dropped.
        if (m_fault.empty())
            m_fault = m_subject + ": " + fault + at_line(record.line);
    }
    const RECORD* find(const char* name, bool is_memory)
    {
        const std::string key = path(name);
        const auto found = m_state.records.find(key);
        if (found == m_state.records.end())
            return nullptr;
        // Marked before the kind is tested, so a record of the wrong kind counts as claimed and is
        // reported for its kind alone.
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
        // A memory of another size gives null as well as a fault, so callers treat it like a
        // missing one and store nothing.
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

} // namespace

// The chain's devices as the hardware description has them: a TAP a configured design added comes
// back with its design.
std::vector<SIM_TAP_DEVICE*> described_devices(SIM_CABLE& cable)
{
    std::vector<SIM_TAP_DEVICE*> devices;
    // A device without the option counts as described. The pointers refer to the chain's own
    // devices and hold only as long as those do.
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

// The state's devices, port targets and cable against the world's: "" when they match.
std::string identity_fault(SIM_CABLE& cable, const CABLE_STATE& state)
{
    if (state.cable != cable.name())
        return "it was saved for cable \"" + state.cable + "\", the hardware description has \"" + cable.name() +
               "\" here" + at_line(2);
    const std::vector<SIM_TAP_DEVICE*> chain = described_devices(cable);
    // Runs to the longer of the two lists, so a surplus device on either side is found. With two
    // devices here and three in the state, d = 2 reports device 3 as missing from the hardware
    // description.
    for (std::size_t d = 0; d < std::max(chain.size(), state.devices.size()); ++d) {
        const std::string in_state = d < state.devices.size()
                                         ? state.devices[d].name + " (" + state.devices[d].kind + ")"
                                         : std::string("no device");
        const std::string line = d < state.devices.size() ? at_line(state.devices[d].line) : "";
        // Must come before chain[d] is read below.
        if (d >= chain.size())
            return "device " + std::to_string(d + 1) + " is " + in_state + " in the state, the hardware description has none" +
                   line;
        const DEVICE_IDENTITY here = identity_of(*chain[d]);
        // The size test comes first, so that a state with fewer devices is not indexed past its
        // end.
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
    // Passes each subject on to the checker, so that fail can name it in front of the fault.
    visit_cable(cable, checker, [&](const std::string& subject) { checker.set_subject(subject); });
    fault = checker.fault();
    // Unclaimed records are reported only when no field failed, as a mismatch in a field says more
    // precisely what is wrong.
    if (const auto* unclaimed = checker.unclaimed(); fault.empty() && unclaimed)
        fault = "the state holds " + unclaimed->first + ", which the hardware description's devices do not have" +
                at_line(unclaimed->second.line);
    return fault.empty();
}

// Checks the saved state against the cable, then (when it fits and apply is set) restores it.
bool restore_cable(SIM_CABLE& cable, const CABLE_STATE& state, bool apply, std::string& fault)
{
    fault = identity_fault(cable, state);
    // Fields are compared only once the identities match. When only apply is false, fault is empty
    // here and the result is true.
    if (!fault.empty() || !fields_fit(cable, state, fault) || !apply)
        return fault.empty();
    RESTORER restorer(state, true);
    // No subject is needed: the same state has just passed the same checks.
    visit_cable(cable, restorer, [](const std::string&) {});
    // Devices are told only after every field and memory is in place, each one's state_restored
    // before its listening_changed.
    for (SIM_TAP_DEVICE* device : described_devices(cable)) {
        device->state_restored();
        device->listening_changed();
    }
    return true;
}

} // namespace sim_state_io

void sim_state_visit(SIM_CABLE& cable, SIM_STATE_VISITOR& visitor)
{
    sim_state_io::visit_cable(cable, visitor, [](const std::string&) {});
}

bool sim_state_restore(SIM_CABLE& cable, const std::string& text, std::string& fault)
{
    using namespace sim_state_io;
    CABLE_STATE state;
    // Text that does not parse ends here, before the cable is looked at, with parse_state's fault.
    return parse_state(text, state, fault) && restore_cable(cable, state, true, fault);
}
