// The debug-hub client over the JTAG client: device lists, hub sessions, node handles and locks, and
// the USER-instruction scans that reach a hub.
#include "platform/debughub/debughub_api.h"

#include "platform/corelib/corelib_general.h"
#include "platform/devdb/devdb_devices.h"
#include "platform/jtaglink/jtaglink_client.h"
#include "platform/jtaglink/jtaglink_run.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

constexpr const char* CLIENT_NAME = "Debug hub";
constexpr unsigned long FIND_TIMEOUT_MS = 0;
constexpr int USER0_ENTRY = 23;
constexpr int USER1_ENTRY = 24;
// The hub's records: a 32-bit word each, the hub word first, read a nibble per scan, low nibble first
// (models/sim_debug_hub.h names the fields).
constexpr unsigned RECORD_BITS = 32;
constexpr unsigned NIBBLE_BITS = 4;
constexpr uint32_t HUB_MANUFACTURER = 110;
constexpr unsigned MAX_NODE_IR_BITS = 32;
// More zeros than any hub's instruction register holds: they select the hub's own records.
constexpr unsigned SELECT_RECORDS_BITS = 64;
constexpr unsigned long LOCK_POLL_US = 1000;

struct ERROR_TEXT
{
    DHUB_ERROR code;
    const char* text;
};

constexpr ERROR_TEXT k_error_texts[] = {
    {DHUB_OK, "No error"},
    {DHUB_ERR_UNKNOWN_HARDWARE, "Unknown hardware"},
    {DHUB_ERR_INVALID_ARGUMENT, "Invalid argument"},
    {DHUB_ERR_INVALID_HANDLE, "Invalid hub or node handle"},
    {DHUB_ERR_NO_DEVICE, "No such device on the chain"},
    {DHUB_ERR_NO_NODE, "No such node on the hub"},
    {DHUB_ERR_JTAG, "JTAG access failed"},
    {DHUB_ERR_BAD_HUB_INFO, "Hub information is not valid"},
    {DHUB_ERR_NO_HUB, "No debug hub on the device"},
    {DHUB_ERR_IN_USE, "Node or chain in use by another session"},
    {DHUB_ERR_ALREADY_LOCKED, "Node already locked"},
};

// The device list of one cable, as a dhub_get_device gave it.
struct DEVICE_LIST
{
    std::string hardware;
    std::vector<std::string> names;
    std::vector<const char*> pointers;
    std::vector<HWL_DEVICE> records;
};

// A device of a cable: its name and chain position.
using DEVICE_KEY = std::pair<std::string, unsigned long>;
// A node of a device: by cable, device position and node index.
using NODE_KEY = std::pair<std::string, std::pair<unsigned long, unsigned>>;

struct HUB
{
    std::string hardware;
    unsigned long position = 0;
    DEVICE_KEY device;  // hardware and position, kept for the per-access look-ups
    HWL_HARDWARE session{};
    HWL_OPEN* open = nullptr;
    uint32_t user0 = 0;
    uint32_t user1 = 0;
    // What USER1 of the device last took from this client (its entry in CLIENT::selections).
    uint64_t* selection = nullptr;
    unsigned node_ir_bits = 0;
    unsigned address_bits = 0;
    std::vector<DHUB_NODE_INFO> nodes;
    unsigned manual_locks = 0;
};

struct NODE
{
    DHUB_HUB hub = 0;
    // The hub's record: it stays in place while the hub is open, and closing the hub closes its nodes.
    HUB* owner = nullptr;
    unsigned index = 0;
    unsigned long instruction = 0;
    bool locked = false;
    // Who holds the lock of this node of the device (its entry in CLIENT::lock_holders; 0: nobody).
    DHUB_NODE* holder = nullptr;
};

// Locks: mutex orders the calls that change the records; the world's lock (jtl_hardware_mutex) is
// held too wherever something a node access reads is changed (the nodes, a node's lock holder, a
// device's selection, the node found last). So node accesses, the bulk of the calls, take the world's
// lock alone, and a call that holds both takes mutex first.
struct CLIENT
{
    std::mutex mutex;
    uint32_t last_token = 0;
    // The list each cable's last dhub_get_device gave.
    std::map<std::string, std::unique_ptr<DEVICE_LIST>> lists;
    // Lists handed out before and since replaced (by another chain, or in a replaced world): a caller
    // may keep the names it was given for as long as the process runs. A chain that comes back gets
    // its old list again, so the lists kept are one per chain a cable has had.
    std::vector<std::unique_ptr<DEVICE_LIST>> retired_lists;

    // Makes `fresh` the cable's list, or the list handed out before with the same names.
    const DEVICE_LIST& install_list(std::unique_ptr<DEVICE_LIST> fresh)
    {
        std::unique_ptr<DEVICE_LIST>& current = lists[fresh->hardware];
        if (current && current->names == fresh->names) {
            current->records = std::move(fresh->records);
            return *current;
        }
        if (current)
            retired_lists.push_back(std::move(current));
        for (auto kept = retired_lists.begin(); kept != retired_lists.end(); ++kept)
            if ((*kept)->hardware == fresh->hardware && (*kept)->names == fresh->names) {
                (*kept)->records = std::move(fresh->records);
                current = std::move(*kept);
                retired_lists.erase(kept);
                return *current;
            }
        current = std::move(fresh);
        return *current;
    }
    std::map<DHUB_HUB, HUB> hubs;
    std::map<DHUB_NODE, NODE> nodes;
    // Who holds the lock of a node of a device (0: nobody). Entries go only with the world, and the
    // nodes with them, so the nodes opened on it keep a pointer to theirs and an access looks nothing up.
    std::map<NODE_KEY, DHUB_NODE> lock_holders;
    // What USER1 of a device last took from this client (by cable and position), so a node's
    // instruction is loaded again only when another node or instruction was selected in between.
    // 0: not known. Entries go only with the world, and the hubs with them, so the hubs of a device
    // keep a pointer to theirs.
    std::map<DEVICE_KEY, uint64_t> selections;
    // The node find_node found last (null: none).
    DHUB_NODE last_node_handle = 0;
    NODE* last_node = nullptr;
    // The attached cables (their serial) the records above describe: cable names come back in a new
    // world, their devices, hubs and locks do not.
    unsigned long hardware_serial = 0;

    uint32_t new_token() { return ++last_token; }

    // Under the client's lock and the world's: starts afresh when the world was replaced. The
    // tokens go on counting, so a handle of the old world names nothing in the new one.
    void follow_world(JTL_CALL& world)
    {
        const unsigned long serial = world.server().hardware().serial();
        if (serial == hardware_serial)
            return;
        hardware_serial = serial;
        for (auto& [hardware, list] : lists)
            if (list)
                retired_lists.push_back(std::move(list));
        lists.clear();
        nodes.clear();
        hubs.clear();
        lock_holders.clear();
        selections.clear();
        last_node_handle = 0;
        last_node = nullptr;
    }
};

// Never destroyed: threads still at work as the process ends go on using it.
CLIENT& client()
{
    static auto* const instance = new CLIENT;
    return *instance;
}

// The test bench's hooks of the attached hardware, shared with the JTAG client: the call is logged
// ("dhub_node_access_dr(7)", the handle or hardware it names), and an injected fault answers before
// anything is looked at.
template <typename ARGUMENT>
DHUB_ERROR test_bench_hooks(JTL_CALL& call, const char* operation, ARGUMENT argument)
{
    return call.test_bench(operation, [argument]() -> std::string {
        if constexpr (std::is_same_v<ARGUMENT, const char*>)
            return argument ? argument : "";
        else
            return std::to_string(argument);
    });
}

template <typename ARGUMENT>
DHUB_ERROR test_bench_fault(const char* operation, ARGUMENT argument)
{
    JTL_CALL call;
    return test_bench_hooks(call, operation, argument);
}

// No exception leaves the client.
template <typename WORK>
DHUB_ERROR without_exceptions(WORK work)
{
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return DHUB_ERR_JTAG;
    } catch (const std::length_error&) {
        return DHUB_ERR_JTAG;
    }
}

// The batch of node calls this thread has open (dhub_batch_begin): the world held by its run, and
// the node its calls named last. Only its own thread sees it.
struct BATCH
{
    JTL_HANDLE_RUN run;
    unsigned depth = 1;
    DHUB_NODE handle = 0;
    NODE* node = nullptr;  // null: found again at the next call
};
thread_local BATCH* t_batch = nullptr;

// A call that waits or takes the client's lock lets the batch's hold of the world go while it runs
// (the client's lock is always taken before the world's), and the batch takes it again afterwards,
// finding everything anew: the world may have changed meanwhile.
class BATCH_PAUSE
{
public:
    BATCH_PAUSE() : m_batch(t_batch && t_batch->run.lock.owns_lock() ? t_batch : nullptr)
    {
        if (m_batch)
            m_batch->run.lock.unlock();
    }
    ~BATCH_PAUSE()
    {
        if (!m_batch)
            return;
        m_batch->run.relock();
        m_batch->run.use(nullptr);
        m_batch->node = nullptr;
    }
    BATCH_PAUSE(const BATCH_PAUSE&) = delete;
    BATCH_PAUSE& operator=(const BATCH_PAUSE&) = delete;

private:
    BATCH* m_batch;
};

// Runs one call: an injected fault answers before anything is looked at.
template <typename ARGUMENT, typename WORK>
DHUB_ERROR guarded(const char* operation, ARGUMENT argument, WORK work)
{
    BATCH_PAUSE pause;
    return without_exceptions([&]() -> DHUB_ERROR {
        if (DHUB_ERROR fault = test_bench_fault(operation, argument))
            return fault;
        return work();
    });
}

DHUB_ERROR from_hwl(HWL_ERROR error)
{
    switch (error) {
    case HWL_OK:
        return DHUB_OK;
    case HWL_ERR_UNKNOWN_HARDWARE:
        return DHUB_ERR_UNKNOWN_HARDWARE;
    case HWL_ERR_NO_DEVICE:
        return DHUB_ERR_NO_DEVICE;
    case HWL_ERR_NOT_LOCKED:
    case HWL_ERR_CHAIN_IN_USE:
    case HWL_ERR_DEVICE_IN_USE:
    case HWL_ERR_DEVICE_LOCKED:
    case HWL_ERR_CHAIN_LOCKED:
        return DHUB_ERR_IN_USE;
    default:
        return DHUB_ERR_JTAG;
    }
}

std::string device_name(unsigned long position, const HWL_DEVICE& record)
{
    char idcode[16];
    std::snprintf(idcode, sizeof idcode, "0x%08X", unsigned(record.idcode));
    std::string name = "@" + std::to_string(position + 1) + ": ";
    if (record.name && *record.name)
        name += std::string(record.name) + " ";
    return name + "(" + idcode + ")";
}

DHUB_ERROR read_chain(const char* hardware_name, DEVICE_LIST& list)
{
    HWL_HARDWARE session{};
    if (HWL_ERROR found = hwl_find_hardware(hardware_name, &session, FIND_TIMEOUT_MS))
        return from_hwl(found);
    unsigned long count = 0;
    HWL_ERROR result = hwl_read_device_chain(session.chain, &count, nullptr, true);
    if (result != HWL_OK && result != HWL_ERR_NEED_BUFFER)
        return from_hwl(result);
    list.records.assign(count, HWL_DEVICE{});
    if (count > 0)
        if (HWL_ERROR read = hwl_read_device_chain(session.chain, &count, list.records.data(), true))
            return from_hwl(read);
    list.hardware = hardware_name;
    list.records.resize(count);
    for (unsigned long p = 0; p < count; ++p)
        list.names.push_back(device_name(p, list.records[p]));
    for (const std::string& name : list.names)
        list.pointers.push_back(name.c_str());
    return DHUB_OK;
}

// The USER instruction codes of a scanned device, from the device database; false when it has none.
bool user_codes(const HWL_DEVICE& record, uint32_t& user0, uint32_t& user1)
{
    if (record.idcode == 0)
        return false;
    for (const DEV_PART_RECORD& part : devdb_get_part_records()) {
        if (part.ir_length != record.ir_length || !devdb_part_answers_idcode(part, record.idcode))
            continue;
        user0 = user1 = 0;
        for (const DEV_INSTRUCTION_CODE& code : devdb_get_instruction_set(part.instruction_set)) {
            if (code.entry == USER0_ENTRY)
                user0 = code.code;
            else if (code.entry == USER1_ENTRY)
                user1 = code.code;
        }
        return user0 != 0 && user1 != 0;
    }
    return false;
}

// ---- Scans through a hub's device --------------------------------------------------------------

// The run holds the world and goes through the hub's device handle: its JTAG calls are those of
// hwl_access_ir and hwl_access_dr, found and locked once.
inline DHUB_ERROR scan_user(JTL_HANDLE_RUN& run, uint32_t user, unsigned length, const unsigned char* tdi, unsigned char* tdo)
{
    return from_hwl(run.access_held_dr(user, length, tdi, tdo));
}

DHUB_ERROR read_record(const HUB& hub, JTL_HANDLE_RUN& run, uint32_t& word)
{
    word = 0;
    for (unsigned shift = 0; shift < RECORD_BITS; shift += NIBBLE_BITS) {
        unsigned char nibble = 0;
        if (DHUB_ERROR error = scan_user(run, hub.user0, NIBBLE_BITS, nullptr, &nibble))
            return error;
        word |= uint32_t(nibble & 0xF) << shift;
    }
    return DHUB_OK;
}

unsigned bits_for(std::size_t count)
{
    unsigned bits = 1;
    while ((std::size_t(1) << bits) <= count)
        ++bits;
    return bits;
}

// Reads the hub's records (the device's answer is checked before it is believed).
DHUB_ERROR read_hub_records(HUB& hub)
{
    JTL_HANDLE_RUN run(hub.open);
    const unsigned char zeros[SELECT_RECORDS_BITS / 8] = {};
    if (DHUB_ERROR error = scan_user(run, hub.user1, SELECT_RECORDS_BITS, zeros, nullptr))
        return error;
    uint32_t word = 0;
    if (DHUB_ERROR error = read_record(hub, run, word))
        return error;
    if (((word >> 8) & 0x7FF) != HUB_MANUFACTURER)
        return DHUB_ERR_NO_HUB;
    const unsigned count = (word >> 19) & 0xFF;
    hub.node_ir_bits = word & 0xFF;
    hub.address_bits = bits_for(count);
    if (hub.node_ir_bits == 0 || hub.node_ir_bits > MAX_NODE_IR_BITS)
        return DHUB_ERR_BAD_HUB_INFO;
    for (unsigned n = 0; n < count; ++n) {
        if (DHUB_ERROR error = read_record(hub, run, word))
            return error;
        hub.nodes.push_back({(word >> 8) & 0x7FF, (word >> 19) & 0xFF, word >> 27, word & 0xFF});
    }
    return DHUB_OK;
}

HUB* find_hub(DHUB_HUB handle)
{
    auto found = client().hubs.find(handle);
    return found == client().hubs.end() ? nullptr : &found->second;
}

// A node is used many times in a row: the one found last is kept (and forgotten as it closes).
inline NODE* find_node(DHUB_NODE handle)
{
    CLIENT& state = client();
    if (state.last_node && state.last_node_handle == handle)
        return state.last_node;
    auto found = state.nodes.find(handle);
    if (found == state.nodes.end())
        return nullptr;
    state.last_node_handle = handle;
    state.last_node = &found->second;
    return state.last_node;
}

// The locks of a node call: node accesses hold the world's alone; a call that changes the client's
// records (closes the node, gives its lock back) or lets the world go for a while (a delay) holds
// the client's too.
enum class LOCKS
{
    WORLD,
    CLIENT_AND_WORLD,
};

// In a batch, a node access runs in the batch's run: the same steps, with the world held already and
// the node and its device handle found at the batch's first call on the node.
template <typename WORK>
DHUB_ERROR batch_call(BATCH& batch, const char* operation, DHUB_NODE handle, WORK work)
{
    return without_exceptions([&]() -> DHUB_ERROR {
        if (DHUB_ERROR fault = test_bench_hooks(batch.run, operation, handle))
            return fault;
        if (!batch.node || batch.handle != handle) {
            NODE* node = find_node(handle);
            if (!node)
                return DHUB_ERR_INVALID_HANDLE;
            batch.handle = handle;
            batch.node = node;
            batch.run.use(node->owner->open);
        }
        return DHUB_ERROR(work(*batch.node, *batch.node->owner, batch.run));
    });
}

// A call on an open node and its hub, as one run of JTAG calls through the hub's device handle: the
// world's lock is held from start to end, so the JTAG calls neither take it again nor look the
// handle up again.
template <typename WORK>
DHUB_ERROR run_node_call(const char* operation, DHUB_NODE handle, WORK work)
{
    return without_exceptions([&]() -> DHUB_ERROR {
        JTL_HANDLE_RUN run;
        if (DHUB_ERROR fault = test_bench_hooks(run, operation, handle))
            return fault;
        NODE* node = find_node(handle);
        if (!node)
            return DHUB_ERR_INVALID_HANDLE;
        run.use(node->owner->open);
        return DHUB_ERROR(work(*node, *node->owner, run));
    });
}

// The locks are known where the call is written, so a node access builds no lock of the client's.
template <LOCKS LOCKING = LOCKS::WORLD, typename WORK>
DHUB_ERROR node_call(const char* operation, DHUB_NODE handle, WORK work)
{
    if constexpr (LOCKING == LOCKS::CLIENT_AND_WORLD) {
        BATCH_PAUSE pause;
        std::lock_guard<std::mutex> lock(client().mutex);
        return run_node_call(operation, handle, work);
    }
    if (BATCH* batch = t_batch)
        return batch_call(*batch, operation, handle, work);
    return run_node_call(operation, handle, work);
}

// A call on an open hub with an output (checked after the handle).
template <typename OUTPUT, typename WORK>
DHUB_ERROR hub_call(const char* operation, DHUB_HUB handle, OUTPUT* output, WORK work)
{
    return guarded(operation, handle, [&]() -> DHUB_ERROR {
        std::lock_guard<std::mutex> lock(client().mutex);
        JTL_CALL world;
        client().follow_world(world);
        HUB* hub = find_hub(handle);
        if (!hub)
            return DHUB_ERR_INVALID_HANDLE;
        return output ? DHUB_ERROR(work(*hub, *output)) : DHUB_ERROR(DHUB_ERR_INVALID_ARGUMENT);
    });
}

// Another handle's lock on the node keeps this one out.
bool locked_elsewhere(DHUB_NODE handle, const NODE& node) { return *node.holder != 0 && *node.holder != handle; }

// Selects the node with an instruction in its hub's USER1. A data access skips it when the node and
// instruction are selected already; an instruction load always scans.
inline DHUB_ERROR select(JTL_HANDLE_RUN& run, const HUB& hub, const NODE& node, unsigned long instruction,
                  unsigned long* captured, bool load)
{
    const uint64_t value = (uint64_t(node.index) + 1) << hub.node_ir_bits | instruction;
    uint64_t& selection = *hub.selection;
    if (!load && selection == value)
        return DHUB_OK;
    const unsigned length = hub.address_bits + hub.node_ir_bits;
    unsigned char in[8] = {}, out[8] = {};
    for (unsigned i = 0; i < 8; ++i)
        in[i] = (unsigned char)(value >> (8 * i));
    selection = 0;
    if (DHUB_ERROR error = scan_user(run, hub.user1, length, in, out))
        return error;
    selection = value;
    if (captured) {
        uint64_t bits = 0;
        for (unsigned i = 0; i < 8; ++i)
            bits |= uint64_t(out[i]) << (8 * i);
        *captured = (unsigned long)(bits & ((uint64_t(1) << hub.node_ir_bits) - 1));
    }
    return DHUB_OK;
}

void release_lock(NODE& node, HUB& hub)
{
    if (!node.locked)
        return;
    node.locked = false;
    *node.holder = 0;
    if (hub.manual_locks > 0 && --hub.manual_locks == 0)
        hwl_unlock(hub.open);
}

void close_node(DHUB_NODE handle)
{
    NODE* node = find_node(handle);
    if (!node)
        return;
    release_lock(*node, *node->owner);
    if (client().last_node_handle == handle)
        client().last_node = nullptr;
    client().nodes.erase(handle);
}

} // namespace

const char* dhub_error_text(DHUB_ERROR code)
{
    for (const ERROR_TEXT& row : k_error_texts)
        if (row.code == code)
            return row.text;
    return "Unexpected debug-hub error";
}

DHUB_ERROR dhub_get_hardware_name(int hardware_id, const char** name)
{
    return guarded(__func__, hardware_id, [&]() -> DHUB_ERROR {
        if (!name)
            return DHUB_ERR_INVALID_ARGUMENT;
        HWL_HARDWARE record{};
        if (hardware_id <= 0 || hwl_find_hardware((unsigned long)hardware_id, &record, FIND_TIMEOUT_MS) != HWL_OK)
            return DHUB_ERR_UNKNOWN_HARDWARE;
        *name = record.name;
        return DHUB_OK;
    });
}

DHUB_ERROR dhub_refresh_device(const char* hardware_name)
{
    return guarded(__func__, hardware_name, [&]() -> DHUB_ERROR {
        if (!hardware_name)
            return DHUB_ERR_INVALID_ARGUMENT;
        std::lock_guard<std::mutex> lock(client().mutex);
        JTL_CALL world;
        client().follow_world(world);
        HWL_HARDWARE session{};
        if (HWL_ERROR found = hwl_find_hardware(hardware_name, &session, FIND_TIMEOUT_MS))
            return from_hwl(found);
        for (auto& [device, selection] : client().selections)
            if (device.first == hardware_name)
                selection = 0;
        return from_hwl(hwl_scan_device_chain(session.chain));
    });
}

DHUB_ERROR dhub_get_device(const char* hardware_name, unsigned* count, const char* const** names)
{
    return guarded(__func__, hardware_name, [&]() -> DHUB_ERROR {
        if (!hardware_name || !count || !names)
            return DHUB_ERR_INVALID_ARGUMENT;
        std::lock_guard<std::mutex> lock(client().mutex);
        JTL_CALL world;
        client().follow_world(world);
        auto fresh = std::make_unique<DEVICE_LIST>();
        if (DHUB_ERROR error = read_chain(hardware_name, *fresh))
            return error;
        const DEVICE_LIST& list = client().install_list(std::move(fresh));
        *count = unsigned(list.pointers.size());
        *names = list.pointers.data();
        return DHUB_OK;
    });
}

DHUB_ERROR dhub_hub_open(const char* hardware_name, const char* device_name, DHUB_HUB* handle)
{
    return guarded(__func__, hardware_name, [&]() -> DHUB_ERROR {
        if (!hardware_name || !device_name || !handle)
            return DHUB_ERR_INVALID_ARGUMENT;
        *handle = 0;
        std::lock_guard<std::mutex> lock(client().mutex);
        JTL_CALL world;
        client().follow_world(world);
        auto& list = client().lists[hardware_name];
        if (!list) {
            list = std::make_unique<DEVICE_LIST>();
            if (DHUB_ERROR error = read_chain(hardware_name, *list)) {
                list.reset();
                return error;
            }
        }
        HUB hub;
        hub.hardware = hardware_name;
        while (hub.position < list->names.size() && list->names[hub.position] != device_name)
            ++hub.position;
        if (hub.position == list->names.size())
            return DHUB_ERR_NO_DEVICE;
        if (!user_codes(list->records[hub.position], hub.user0, hub.user1))
            return DHUB_ERR_NO_HUB;
        if (HWL_ERROR found = hwl_find_hardware(hardware_name, &hub.session, FIND_TIMEOUT_MS))
            return from_hwl(found);
        const HWL_CLAIM claims[] = {{HWL_CLAIM_SHARED, hub.user0}, {HWL_CLAIM_SHARED, hub.user1}};
        if (HWL_ERROR opened = hwl_open_device(hub.session.chain, hub.position, &hub.open, claims, 2, CLIENT_NAME))
            return from_hwl(opened);
        hub.device = {hub.hardware, hub.position};
        hub.selection = &client().selections[hub.device];
        *hub.selection = 0;
        if (DHUB_ERROR error = read_hub_records(hub)) {
            hwl_close_device(hub.open);
            return error;
        }
        *handle = client().new_token();
        client().hubs.emplace(*handle, std::move(hub));
        return DHUB_OK;
    });
}

DHUB_ERROR dhub_hub_close(DHUB_HUB handle)
{
    return guarded(__func__, handle, [&]() -> DHUB_ERROR {
        std::lock_guard<std::mutex> lock(client().mutex);
        JTL_CALL world;
        client().follow_world(world);
        HUB* hub = find_hub(handle);
        if (!hub)
            return DHUB_ERR_INVALID_HANDLE;
        std::vector<DHUB_NODE> open_nodes;
        for (const auto& [token, node] : client().nodes)
            if (node.hub == handle)
                open_nodes.push_back(token);
        for (DHUB_NODE token : open_nodes)
            close_node(token);
        // The hub's record goes now, so a failed close is tried once more here: nobody could retry it.
        const HWL_ERROR closed = hwl_close_device(hub->open);
        if (closed != HWL_OK)
            hwl_close_device(hub->open);
        client().hubs.erase(handle);
        return from_hwl(closed);
    });
}

DHUB_ERROR dhub_hub_get_number_of_nodes(DHUB_HUB handle, unsigned* count)
{
    return hub_call(__func__, handle, count, [](HUB& hub, unsigned& out) -> DHUB_ERROR {
        out = unsigned(hub.nodes.size());
        return DHUB_OK;
    });
}

DHUB_ERROR dhub_hub_get_node_info(DHUB_HUB handle, unsigned index, DHUB_NODE_INFO* info)
{
    return hub_call(__func__, handle, info, [index](HUB& hub, DHUB_NODE_INFO& out) -> DHUB_ERROR {
        if (index >= hub.nodes.size())
            return DHUB_ERR_NO_NODE;
        out = hub.nodes[index];
        return DHUB_OK;
    });
}

DHUB_ERROR dhub_node_open(DHUB_HUB handle, unsigned index, DHUB_NODE* node)
{
    return hub_call(__func__, handle, node, [handle, index](HUB& hub, DHUB_NODE& out) -> DHUB_ERROR {
        if (index >= hub.nodes.size())
            return DHUB_ERR_NO_NODE;
        out = client().new_token();
        NODE opened;
        opened.hub = handle;
        opened.owner = &hub;
        opened.index = index;
        opened.holder = &client().lock_holders[{hub.hardware, {hub.position, index}}];
        client().nodes.emplace(out, opened);
        return DHUB_OK;
    });
}

DHUB_ERROR dhub_node_close(DHUB_NODE handle)
{
    return node_call<LOCKS::CLIENT_AND_WORLD>(
        __func__, handle,
        [&](NODE&, HUB&, JTL_HANDLE_RUN&) -> DHUB_ERROR {
            close_node(handle);
            return DHUB_OK;
        });
}

DHUB_ERROR dhub_node_lock_manual(DHUB_NODE handle, unsigned long timeout_ms)
{
    return guarded(__func__, handle, [&]() -> DHUB_ERROR {
        const unsigned long long deadline = gen_clock_now_us() + (unsigned long long)timeout_ms * 1000;
        std::unique_lock<std::mutex> lock(client().mutex);
        for (;;) {
            std::unique_lock<THR_REENTRANT_LOCK> world(jtl_hardware_mutex());
            NODE* node = find_node(handle);
            if (!node)
                return DHUB_ERR_INVALID_HANDLE;
            HUB& hub = *node->owner;
            if (node->locked)
                return DHUB_ERR_ALREADY_LOCKED;
            if (!locked_elsewhere(handle, *node)) {
                if (hub.manual_locks == 0) {
                    // The JTAG client lets the world go while it waits for the lock: so does this call.
                    // The node stays, as only a call holding the client's lock closes it.
                    world.unlock();
                    if (HWL_ERROR refused = hwl_lock(hub.open, timeout_ms, HWL_PACK_SINGLE))
                        return from_hwl(refused);
                    world.lock();
                }
                ++hub.manual_locks;
                node->locked = true;
                *node->holder = handle;
                return DHUB_OK;
            }
            if (gen_clock_now_us() >= deadline)
                return DHUB_ERR_IN_USE;
            world.unlock();
            lock.unlock();
            gen_clock_sleep_us(LOCK_POLL_US);
            lock.lock();
        }
    });
}

DHUB_ERROR dhub_node_unlock(DHUB_NODE handle)
{
    return node_call<LOCKS::CLIENT_AND_WORLD>(
        __func__, handle,
        [&](NODE& node, HUB& hub, JTL_HANDLE_RUN&) -> DHUB_ERROR {
            release_lock(node, hub);
            return DHUB_OK;
        });
}

DHUB_ERROR dhub_node_access_ir(DHUB_NODE handle, unsigned long instruction, unsigned long* captured,
                               unsigned long timeout_ms)
{
    return node_call(__func__, handle, [&](NODE& node, HUB& hub, JTL_HANDLE_RUN& run) -> DHUB_ERROR {
        if (hub.node_ir_bits < 64 && (uint64_t(instruction) >> hub.node_ir_bits) != 0)
            return DHUB_ERR_INVALID_ARGUMENT;
        if (locked_elsewhere(handle, node))
            return DHUB_ERR_IN_USE;
        if (DHUB_ERROR error = select(run, hub, node, instruction, captured, true))
            return error;
        node.instruction = instruction;
        return DHUB_OK;
    });
}

DHUB_ERROR dhub_node_access_dr(DHUB_NODE handle, unsigned length, const unsigned char* tdi, unsigned char* tdo)
{
    return node_call(__func__, handle, [&](NODE& node, HUB& hub, JTL_HANDLE_RUN& run) -> DHUB_ERROR {
        if (length == 0)
            return DHUB_ERR_INVALID_ARGUMENT;
        if (locked_elsewhere(handle, node))
            return DHUB_ERR_IN_USE;
        if (DHUB_ERROR error = select(run, hub, node, node.instruction, nullptr, false))
            return error;
        return scan_user(run, hub.user0, length, tdi, tdo);
    });
}

DHUB_ERROR dhub_node_rti(DHUB_NODE handle, unsigned long clocks)
{
    return node_call(__func__, handle,
                     [&](NODE&, HUB&, JTL_HANDLE_RUN& run) -> DHUB_ERROR { return from_hwl(run.run_test_idle(clocks)); });
}

// The JTAG client lets the world go while the delay lasts: the call lets go of its own hold first.
DHUB_ERROR dhub_node_delay(DHUB_NODE handle, unsigned long microseconds)
{
    return node_call<LOCKS::CLIENT_AND_WORLD>(
        __func__, handle,
        [&](NODE&, HUB& hub, JTL_HANDLE_RUN& run) -> DHUB_ERROR {
            run.lock.unlock();
            return from_hwl(hwl_delay(hub.open, microseconds));
        });
}

DHUB_ERROR dhub_node_flush(DHUB_NODE handle)
{
    return node_call(__func__, handle, [&](NODE&, HUB& hub, JTL_HANDLE_RUN&) -> DHUB_ERROR { return from_hwl(hwl_flush(hub.open)); });
}

DHUB_ERROR dhub_batch_begin()
{
    if (t_batch) {
        ++t_batch->depth;
        return DHUB_OK;
    }
    return without_exceptions([]() -> DHUB_ERROR {
        t_batch = new BATCH;
        return DHUB_OK;
    });
}

DHUB_ERROR dhub_batch_end()
{
    if (t_batch && --t_batch->depth == 0) {
        delete t_batch;
        t_batch = nullptr;
    }
    return DHUB_OK;
}
