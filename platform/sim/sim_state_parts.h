// What the sources of the simulated state share among themselves (sim_state.h is what the rest of
// the simulator sees): a state file's lines as they are parsed, the walk over a cable's devices and
// the check of a state against them, and the writers' memory of what was saved.
//
//   sim_state_visitor.cpp  the visitor's own lists and bit strings
//   sim_state_lines.cpp    a state file's lines, parsed into records
//   sim_state_write.cpp    the writers: a state whole, what changed since the last save, the most
//   sim_state_fit.cpp      a state checked against the cable's devices, and restored into them
//   sim_state_files.cpp    the process's files: read, written, journaled and claimed
#pragma once

#include "platform/sim/models/sim_debug_hub.h"
#include "platform/sim/sim_state.h"
#include "platform/sim/sim_world.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sim_state_io {

// A state file's first line: its program and the version of its lines.
constexpr std::string_view STATE_WORD = "PGMSIMSTATE";
constexpr std::string_view STATE_VERSION = "1";
constexpr const char* MAGIC = "PGMSIMSTATE 1";
// A memory is saved in chunks of this granularity: a chunk that holds only erased bytes is left out.
constexpr std::size_t CHUNK = 256;

// A stretch of a memory as the file holds it: a fill of one value, kept as its length, or a run of
// bytes, kept as the file's text holds them (hex digits, checked as the line was read, or a journal's
// raw bytes). Neither is written out until the state is restored, into the model's own memory.
struct PIECE
{
    enum class FORM
    {
        FILL,
        HEX,
        RAW,
    };
    uint64_t offset = 0;
    uint64_t length = 0;
    int line = 0;               // where the file holds it
    FORM form = FORM::FILL;
    uint8_t value = 0;          // a fill's
    std::string_view data;      // a run's, in its form

    // count of the piece's bytes from its byte `from` on, into out.
    void copy_to(uint8_t* out, uint64_t from, uint64_t count) const;
};

struct RECORD
{
    bool is_memory = false;
    int line = 0;                  // where the file holds it
    std::string_view hex;          // a field's bytes as hex digits, checked as the line was read
    uint64_t size = 0;             // a memory's size
    std::vector<PIECE> pieces;     // a memory's written stretches, in order, none overlapping
    bool layered = false;          // a journal's pieces follow, each over what came before

    // A field's length in bytes, told without decoding it, and its bytes.
    std::size_t bytes() const { return hex.size() / 2; }
    std::vector<uint8_t> value() const;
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
    // The texts the records are views of (a state file's, a journal's), kept as long as the state.
    std::vector<std::shared_ptr<const void>> texts;
};

// Names in a state are single words: a blank is written as '_', no name as '-'.
DEVICE_IDENTITY identity_of(const SIM_TAP_DEVICE& device);
// The words of a line apart by blanks.
std::vector<std::string_view> words_of_line(std::string_view line);

// The lines that say what the state is of (the cable, its devices, its ports): a journal's record
// follows the state file and holds none.
extern const std::set<std::string_view> STATE_FILE_ONLY;

// Why a text whose first bytes are head is no state file this program reads ("" when its first
// line is a state file's of this version).
std::string first_line_fault(std::string_view head);
// The most bytes of a file's start that first_line_fault needs.
constexpr std::size_t FIRST_LINE_MOST = 64;
// Parses a state file; false with the fault (the line) when it is damaged.
bool parse_state(std::string_view text, CABLE_STATE& state, std::string& fault);
// Parses the lines of a state file after its first (the first of them numbered first_number), or
// those of a journal's record (which may hold raw bytes); false with the fault (the line) when one
// is damaged.
bool parse_lines(std::string_view body, int first_number, CABLE_STATE& state, std::string& fault,
                 bool journal = false);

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

// The chain's devices as the hardware description has them: a TAP a configured design added comes
// back with its design.
std::vector<SIM_TAP_DEVICE*> described_devices(SIM_CABLE& cable);
// A device as pgmrun cables numbers it, from 1 (the state file's own lines count from 0).
std::string describe_device(std::size_t index, const SIM_TAP_DEVICE& device);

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
std::string identity_fault(SIM_CABLE& cable, const CABLE_STATE& state);
// Checks the state's fields and memories against the cable's devices; false with the fault.
bool fields_fit(SIM_CABLE& cable, const CABLE_STATE& state, std::string& fault);
// Checks the saved state against the cable, then (when it fits and apply is set) restores it.
bool restore_cable(SIM_CABLE& cable, const CABLE_STATE& state, bool apply, std::string& fault);

// A state file's lines before its fields: what it is, its cable, devices and ports.
void write_state_header(SIM_CABLE& cable, std::string& text);

// The digests of the fields and memories last saved, by name, and the bytes of the memory pages a
// save that followed the last whole one wrote, by the memory's name and the page's address.
using SAVED_DIGESTS = std::unordered_map<std::string, std::size_t>;
using SAVED_PAGES = std::unordered_map<std::string, std::vector<uint8_t>>;
// Appends to lines what the devices changed since the last save and takes what they hold as saved;
// with write false it only takes what they hold as saved (after the state was read or written whole).
void visit_changes(SIM_CABLE& cable, std::string& lines, SAVED_DIGESTS& saved, SAVED_PAGES& pages, bool write);

} // namespace sim_state_io
