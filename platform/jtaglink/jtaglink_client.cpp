// The JTAG client's calls: argument and handle checks, locks, fault injection and the call log, then
// the work on the simulated cable (jtaglink_server.cpp for scans and register accesses).
#include "platform/jtaglink/jtaglink_client.h"

#include "platform/corelib/corelib_general.h"
#include "platform/jtaglink/jtaglink_server.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

namespace {

thread_local std::string t_error_info;

// Held for the length of one call: the world's lock and the server of the current world. The
// detail of the call-log line is only built while the log is on.
struct CALL
{
    explicit CALL(const char* operation_) : CALL(operation_, [] { return std::string(); }) {}

    template <typename DETAIL>
    CALL(const char* operation_, DETAIL detail) : lock(sim_world_mutex()), operation(operation_)
    {
        JTL_SERVER& server = JTL_SERVER::current();
        if (server.world().call_log_on())
            server.world().log_call(std::string(operation) + "(" + detail() + ")");
        fault = server.world().take_fault(operation);
    }
    JTL_SERVER& server() const { return JTL_SERVER::current(); }

    std::unique_lock<std::recursive_mutex> lock;
    const char* operation;
    int fault = 0;
};

// No exception leaves the client: a scan too large for memory is the server's out-of-memory error.
template <typename WORK>
HWL_ERROR guarded(WORK work)
{
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return HWL_ERR_SERVER_OUT_OF_MEMORY;
    } catch (const std::length_error&) {
        return HWL_ERR_SERVER_OUT_OF_MEMORY;
    }
}

// Everything a handle leads to.
struct HANDLE
{
    unsigned long token = 0;
    JTL_OPEN* open = nullptr;
    SIM_CABLE* cable = nullptr;
    JTL_CABLE_STATE* state = nullptr;
};

bool resolve(JTL_SERVER& server, HWL_OPEN* handle, HANDLE& out)
{
    out.open = server.open_of(handle, &out.token);
    if (!out.open)
        return false;
    JTL_SESSION* session = server.session(reinterpret_cast<HWL_CHAIN*>(out.open->session));
    if (!session)
        return false;
    out.cable = server.cable_of(*session);
    out.state = &server.state_of(session->cable_id);
    return out.cable != nullptr;
}

unsigned long session_token(HWL_CHAIN* chain) { return reinterpret_cast<unsigned long>(chain); }

bool held_by_other(unsigned long holder, unsigned long session) { return holder != 0 && holder != session; }

// Shifting is refused while another session holds either lock of the chain.
HWL_ERROR may_shift(const HANDLE& handle)
{
    if (held_by_other(handle.state->chain_lock, handle.open->session) ||
        held_by_other(handle.state->access_lock, handle.open->session))
        return HWL_ERR_NOT_LOCKED;
    return HWL_OK;
}

// Scans and definitions are refused while another session holds a lock; opens only while another
// session holds the chain lock (an open shifts nothing unless the chain must be scanned first).
HWL_ERROR may_use_chain(const JTL_CABLE_STATE& state, unsigned long session)
{
    if (held_by_other(state.chain_lock, session) || held_by_other(state.access_lock, session))
        return HWL_ERR_CHAIN_IN_USE;
    return HWL_OK;
}

HWL_ERROR may_open(SIM_CABLE& cable, const JTL_CABLE_STATE& state, unsigned long session)
{
    bool must_scan = !state.scanned || state.scanned_generation != cable.chain().generation();
    return must_scan ? may_use_chain(state, session)
                     : (held_by_other(state.chain_lock, session) ? HWL_ERR_CHAIN_IN_USE : HWL_OK);
}

std::string client_of_open(JTL_SERVER& server, unsigned long token)
{
    auto found = server.opens().find(token);
    return found == server.opens().end() ? std::string() : found->second.client;
}

// Waits on the platform clock until try_take() takes the lock (returns 0) or the time-out passes
// (returns the refusal try_take gave last). The world is unlocked while waiting.
template <typename TRY_TAKE>
HWL_ERROR wait_for_lock(CALL& call, unsigned long timeout_ms, TRY_TAKE try_take)
{
    unsigned long long start = gen_clock_now_us();
    for (;;) {
        HWL_ERROR result = try_take(call.server());
        if (result == HWL_OK || result == HWL_ERR_INVALID_HANDLE)
            return result;
        unsigned long long limit_us = timeout_ms > ~0ull / 1000 ? ~0ull : timeout_ms * 1000ull;
        if (gen_clock_now_us() - start >= limit_us)
            return result;
        call.lock.unlock();
        gen_clock_sleep_us(1000);
        call.lock.lock();
    }
}

HWL_ERROR fill_hardware(JTL_SERVER& server, SIM_CABLE& cable, HWL_HARDWARE* record)
{
    record->chain = reinterpret_cast<HWL_CHAIN*>(server.add_session(cable.id()));
    record->id = cable.id();
    record->pid = cable.pid();
    record->name = jtl_intern(cable.name());
    record->features = cable.features();
    return HWL_OK;
}

bool starts_with_ignoring_case(const std::string& text, const std::string& start)
{
    if (start.size() > text.size())
        return false;
    for (std::size_t i = 0; i < start.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(start[i])))
            return false;
    return true;
}

HWL_DEVICE to_record(const JTL_TAP& tap)
{
    HWL_DEVICE record{};
    record.idcode = tap.idcode;
    record.idcode_mask = tap.idcode ? 0xFFFFFFFFu : 0;
    record.ir_length = static_cast<uint8_t>(tap.ir_length);
    record.features = (tap.defined ? uint32_t(HWL_DEVICE_FEATURE_DEFINED) : 0u) |
                      (tap.dummy ? uint32_t(HWL_DEVICE_FEATURE_DUMMY) : 0u);
    record.name = tap.name ? tap.name : "";
    return record;
}

HWL_ERROR read_chain(const char* operation, HWL_CHAIN* chain, unsigned long* count, HWL_DEVICE* records,
                     bool auto_scan, bool with_dummies)
{
    CALL call(operation);
    if (call.fault)
        return call.fault;
    JTL_SERVER& server = call.server();
    JTL_SESSION* session = server.session(chain);
    if (!session)
        return HWL_ERR_INVALID_HANDLE;
    if (!count)
        return HWL_ERR_INVALID_ARGUMENT;
    SIM_CABLE& cable = *server.cable_of(*session);
    JTL_CABLE_STATE& state = server.state_of(session->cable_id);
    bool stale = !state.scanned || state.scanned_generation != cable.chain().generation();
    if (stale) {
        if (!auto_scan)
            return HWL_ERR_NO_DEVICE;
        if (HWL_ERROR refused = may_use_chain(state, session_token(chain)))
            return refused;
        if (HWL_ERROR failed = server.scan(cable, state))
            return failed;
    }
    std::vector<HWL_DEVICE> found;
    for (const JTL_TAP& tap : state.taps)
        if (with_dummies || !tap.dummy)
            found.push_back(to_record(tap));
    unsigned long capacity = *count;
    *count = static_cast<unsigned long>(found.size());
    if (found.empty())
        return HWL_OK;
    if (!records || capacity < found.size())
        return HWL_ERR_NEED_BUFFER;
    std::copy(found.begin(), found.end(), records);
    return HWL_OK;
}

// The targets of a multi-device access, all handles on one chain; 0 or an error code.
HWL_ERROR resolve_many(JTL_SERVER& server, unsigned count, HWL_OPEN* const* handles, HANDLE& first,
                       std::vector<std::size_t>& taps)
{
    if (count == 0 || !handles)
        return HWL_ERR_INVALID_ARGUMENT;
    for (unsigned i = 0; i < count; ++i) {
        HANDLE handle;
        if (!resolve(server, handles[i], handle))
            return HWL_ERR_INVALID_HANDLE;
        if (handle.open->whole_chain)
            return HWL_ERR_INVALID_ARGUMENT;
        if (i == 0)
            first = handle;
        else if (handle.open->session != first.open->session)
            return HWL_ERR_INVALID_ARGUMENT;
        if (HWL_ERROR refused = may_shift(handle))
            return refused;
        std::size_t tap = JTL_SERVER::tap_of_position(*handle.state, handle.open->position);
        if (tap == SIZE_MAX)
            return HWL_ERR_NO_DEVICE;
        taps.push_back(tap);
    }
    return HWL_OK;
}

HWL_ERROR shift_handle(const char* operation, HWL_OPEN* handle_token, HANDLE& handle, CALL& call)
{
    if (call.fault)
        return call.fault;
    if (!resolve(call.server(), handle_token, handle))
        return HWL_ERR_INVALID_HANDLE;
    return may_shift(handle);
}

} // namespace

// ---- Cables ------------------------------------------------------------------------------------

HWL_ERROR hwl_find_hardware(unsigned long hardware_id, HWL_HARDWARE* record, unsigned long timeout_ms)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_find_hardware", [&] { return std::to_string(hardware_id); });
        if (call.fault)
            return call.fault;
        if (!record)
            return HWL_ERR_INVALID_ARGUMENT;
        SIM_CABLE* cable = call.server().world().find_cable(hardware_id);
        if (!cable)
            return HWL_ERR_UNKNOWN_HARDWARE;
        return fill_hardware(call.server(), *cable, record);
    });
}

HWL_ERROR hwl_find_hardware(const char* name, HWL_HARDWARE* record, unsigned long timeout_ms)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_find_hardware", [&] { return std::string(name ? name : ""); });
        if (call.fault)
            return call.fault;
        if (!record || !name || !*name)
            return HWL_ERR_INVALID_ARGUMENT;
        SIM_WORLD& world = call.server().world();
        SIM_CABLE* match = nullptr;
        unsigned matches = 0;
        for (std::size_t i = 0; i < world.cable_count(); ++i) {
            if (world.cable(i).name() == name)
                return fill_hardware(call.server(), world.cable(i), record);
            if (starts_with_ignoring_case(world.cable(i).name(), name)) {
                match = &world.cable(i);
                ++matches;
            }
        }
        if (matches > 1)
            return HWL_ERR_FAILED;
        if (!match)
            return HWL_ERR_UNKNOWN_HARDWARE;
        return fill_hardware(call.server(), *match, record);
    });
}

HWL_ERROR hwl_list_hardware(unsigned long* count, unsigned long* ids)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_list_hardware");
        if (call.fault)
            return call.fault;
        if (!count)
            return HWL_ERR_INVALID_ARGUMENT;
        SIM_WORLD& world = call.server().world();
        unsigned long capacity = *count;
        *count = static_cast<unsigned long>(world.cable_count());
        if (world.cable_count() == 0)
            return HWL_OK;
        if (!ids || capacity < world.cable_count())
            return HWL_ERR_NEED_BUFFER;
        for (std::size_t i = 0; i < world.cable_count(); ++i)
            ids[i] = world.cable(i).id();
        return HWL_OK;
    });
}

HWL_ERROR hwl_print_hardware_name(HWL_CHAIN* chain, char* buffer, unsigned long size)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_print_hardware_name");
        if (call.fault)
            return call.fault;
        JTL_SESSION* session = call.server().session(chain);
        if (!session)
            return HWL_ERR_INVALID_HANDLE;
        if (!buffer || size == 0)
            return HWL_ERR_INVALID_ARGUMENT;
        const std::string& name = call.server().cable_of(*session)->name();
        std::size_t length = std::min<std::size_t>(name.size(), size - 1);
        std::memcpy(buffer, name.data(), length);
        buffer[length] = '\0';
        return HWL_OK;
    });
}

// ---- Chain -------------------------------------------------------------------------------------

HWL_ERROR hwl_lock_chain(HWL_CHAIN* chain, unsigned long timeout_ms)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_lock_chain");
        if (call.fault)
            return call.fault;
        unsigned long token = session_token(chain);
        return wait_for_lock(call, timeout_ms, [&](JTL_SERVER& server) -> HWL_ERROR {
            JTL_SESSION* session = server.session(chain);
            if (!session)
                return HWL_ERR_INVALID_HANDLE;
            JTL_CABLE_STATE& state = server.state_of(session->cable_id);
            if (held_by_other(state.chain_lock, token) || held_by_other(state.access_lock, token))
                return HWL_ERR_CHAIN_IN_USE;
            state.chain_lock = token;
            return HWL_OK;
        });
    });
}

HWL_ERROR hwl_unlock_chain(HWL_CHAIN* chain)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_unlock_chain");
        if (call.fault)
            return call.fault;
        JTL_SESSION* session = call.server().session(chain);
        if (!session)
            return HWL_ERR_INVALID_HANDLE;
        JTL_CABLE_STATE& state = call.server().state_of(session->cable_id);
        if (state.chain_lock == session_token(chain))
            state.chain_lock = 0;
        return HWL_OK;
    });
}

HWL_ERROR hwl_read_device_chain(HWL_CHAIN* chain, unsigned long* count, HWL_DEVICE* records, bool auto_scan)
{
    return guarded([&]() -> HWL_ERROR {
        return read_chain("hwl_read_device_chain", chain, count, records, auto_scan, false);
    });
}

HWL_ERROR hwl_read_tap_chain(HWL_CHAIN* chain, unsigned long* count, HWL_DEVICE* records, bool auto_scan)
{
    return guarded([&]() -> HWL_ERROR {
        return read_chain("hwl_read_tap_chain", chain, count, records, auto_scan, true);
    });
}

HWL_ERROR hwl_scan_device_chain(HWL_CHAIN* chain)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_scan_device_chain");
        if (call.fault)
            return call.fault;
        JTL_SESSION* session = call.server().session(chain);
        if (!session)
            return HWL_ERR_INVALID_HANDLE;
        JTL_CABLE_STATE& state = call.server().state_of(session->cable_id);
        if (HWL_ERROR refused = may_use_chain(state, session_token(chain)))
            return refused;
        return call.server().scan(*call.server().cable_of(*session), state);
    });
}

HWL_ERROR hwl_define_device(HWL_CHAIN* chain, unsigned long position, const HWL_DEVICE* record)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_define_device", [&] { return std::to_string(position); });
        if (call.fault)
            return call.fault;
        JTL_SERVER& server = call.server();
        JTL_SESSION* session = server.session(chain);
        if (!session)
            return HWL_ERR_INVALID_HANDLE;
        if (!record || record->ir_length == 0 || record->ir_length > 32)
            return HWL_ERR_INVALID_ARGUMENT;
        JTL_CABLE_STATE& state = server.state_of(session->cable_id);
        if (HWL_ERROR refused = may_use_chain(state, session_token(chain)))
            return refused;
        if (HWL_ERROR failed = server.scan_if_needed(*server.cable_of(*session), state))
            return failed;
        std::size_t tap = JTL_SERVER::tap_of_position(state, position);
        if (tap == SIZE_MAX)
            return HWL_ERR_NO_DEVICE;
        JTL_TAP defined;
        defined.idcode = state.taps[tap].idcode;
        defined.ir_length = record->ir_length;
        defined.name = jtl_intern(record->name ? record->name : "");
        defined.defined = true;
        state.definitions[position] = defined;
        state.taps[tap] = defined;
        return HWL_OK;
    });
}

// ---- Opened devices ----------------------------------------------------------------------------

HWL_ERROR hwl_open_device(HWL_CHAIN* chain, unsigned long position, HWL_OPEN** handle, const HWL_CLAIM* claims,
                          unsigned long claim_count, const char* client_name)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_open_device", [&] {
            return std::to_string(position) + ", " + (client_name ? client_name : "");
        });
        if (call.fault)
            return call.fault;
        JTL_SERVER& server = call.server();
        JTL_SESSION* session = server.session(chain);
        if (!session)
            return HWL_ERR_INVALID_HANDLE;
        if (!handle || (claim_count > 0 && !claims))
            return HWL_ERR_INVALID_ARGUMENT;
        *handle = nullptr;
        JTL_CABLE_STATE& state = server.state_of(session->cable_id);
        if (HWL_ERROR refused = may_open(*server.cable_of(*session), state, session_token(chain)))
            return refused;
        if (HWL_ERROR failed = server.scan_if_needed(*server.cable_of(*session), state))
            return failed;
        std::size_t tap = JTL_SERVER::tap_of_position(state, position);
        if (tap == SIZE_MAX || state.taps[tap].ir_length == 0)
            return HWL_ERR_NO_DEVICE;

        // An instruction that another session's open of this device claims, exclusively on either side.
        for (auto& [token, other] : server.opens()) {
            JTL_SESSION* owner = server.session(reinterpret_cast<HWL_CHAIN*>(other.session));
            if (!other.open || other.whole_chain || other.position != position ||
                other.session == session_token(chain) || !owner || owner->cable_id != session->cable_id)
                continue;
            for (unsigned long i = 0; i < claim_count; ++i)
                for (const HWL_CLAIM& held : other.claims)
                    if (held.value == claims[i].value &&
                        (held.type == HWL_CLAIM_EXCLUSIVE || claims[i].type == HWL_CLAIM_EXCLUSIVE)) {
                        t_error_info = other.client;
                        return HWL_ERR_DEVICE_IN_USE;
                    }
        }
        JTL_OPEN open;
        open.session = session_token(chain);
        open.position = position;
        open.client = client_name ? client_name : "";
        open.claims.assign(claims, claims + claim_count);
        *handle = reinterpret_cast<HWL_OPEN*>(server.add_open(std::move(open)));
        return HWL_OK;
    });
}

HWL_ERROR hwl_open_entire_device_chain(HWL_CHAIN* chain, HWL_OPEN** handle, unsigned long chain_type,
                                       const char* client_name)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_open_entire_device_chain", [&] {
            return std::to_string(chain_type) + ", " + (client_name ? client_name : "");
        });
        if (call.fault)
            return call.fault;
        JTL_SERVER& server = call.server();
        JTL_SESSION* session = server.session(chain);
        if (!session)
            return HWL_ERR_INVALID_HANDLE;
        if (!handle || chain_type < 1 || chain_type > 3)
            return HWL_ERR_INVALID_ARGUMENT;
        *handle = nullptr;
        JTL_CABLE_STATE& state = server.state_of(session->cable_id);
        if (held_by_other(state.chain_lock, session_token(chain)))
            return HWL_ERR_CHAIN_IN_USE;
        JTL_OPEN open;
        open.session = session_token(chain);
        open.whole_chain = true;
        open.chain_type = chain_type;
        open.client = client_name ? client_name : "";
        *handle = reinterpret_cast<HWL_OPEN*>(server.add_open(std::move(open)));
        return HWL_OK;
    });
}

HWL_ERROR hwl_close_device(HWL_OPEN* handle)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_close_device");
        if (call.fault)
            return call.fault;
        HANDLE target;
        if (!resolve(call.server(), handle, target))
            return HWL_ERR_INVALID_HANDLE;
        if (target.state->access_lock_open == target.token) {
            target.state->access_lock = 0;
            target.state->access_lock_open = 0;
        }
        target.open->open = false;
        return HWL_OK;
    });
}

HWL_ERROR hwl_lock(HWL_OPEN* handle, unsigned long timeout_ms, unsigned pack_style)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_lock");
        if (call.fault)
            return call.fault;
        return wait_for_lock(call, timeout_ms, [&](JTL_SERVER& server) -> HWL_ERROR {
            HANDLE target;
            if (!resolve(server, handle, target))
                return HWL_ERR_INVALID_HANDLE;
            unsigned long session = target.open->session;
            if (held_by_other(target.state->chain_lock, session))
                return HWL_ERR_CHAIN_LOCKED;
            if (held_by_other(target.state->access_lock, session)) {
                t_error_info = client_of_open(server, target.state->access_lock_open);
                return HWL_ERR_DEVICE_LOCKED;
            }
            target.state->access_lock = session;
            target.state->access_lock_open = target.token;
            return HWL_OK;
        });
    });
}

HWL_ERROR hwl_unlock(HWL_OPEN* handle)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_unlock");
        if (call.fault)
            return call.fault;
        HANDLE target;
        if (!resolve(call.server(), handle, target))
            return HWL_ERR_INVALID_HANDLE;
        if (target.state->access_lock == target.open->session) {
            target.state->access_lock = 0;
            target.state->access_lock_open = 0;
        }
        return HWL_OK;
    });
}

const char* hwl_get_error_info() { return t_error_info.c_str(); }

// ---- Shifts ------------------------------------------------------------------------------------

HWL_ERROR hwl_access_ir(HWL_OPEN* handle, unsigned long value, unsigned long* captured, unsigned flags)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_access_ir", [&] { return std::to_string(value); });
        HANDLE target;
        if (HWL_ERROR refused = shift_handle("hwl_access_ir", handle, target, call))
            return refused;
        SIM_CHAIN& chain = target.cable->chain();
        if (target.open->whole_chain) {
            unsigned total = JTL_SERVER::total_ir_length(*target.state);
            if (total == 0 || total > 64)
                return HWL_ERR_BAD_JTAG_CHAIN;
            unsigned char in[8], out[8] = {};
            for (int i = 0; i < 8; ++i)
                in[i] = static_cast<unsigned char>(uint64_t(value) >> (8 * i));
            JTL_DR_TARGET window{0, total, 0, total, in, 0, total, out};
            HWL_ERROR result = JTL_SERVER::raw_scan(chain, true, flags, window);
            if (captured && result == HWL_OK) {
                uint64_t bits = 0;
                for (int i = 7; i >= 0; --i)
                    bits = (bits << 8) | out[i];
                *captured = static_cast<unsigned long>(bits);
            }
            return result;
        }
        std::size_t tap = JTL_SERVER::tap_of_position(*target.state, target.open->position);
        if (tap == SIZE_MAX)
            return HWL_ERR_NO_DEVICE;
        return JTL_SERVER::ir_scan(chain, *target.state, {tap}, &value, captured);
    });
}

HWL_ERROR hwl_access_ir(HWL_OPEN* handle, unsigned length, const unsigned char* tdi, unsigned char* tdo, unsigned flags)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_access_ir", [&] { return std::to_string(length) + " bits"; });
        HANDLE target;
        if (HWL_ERROR refused = shift_handle("hwl_access_ir", handle, target, call))
            return refused;
        if (!tdi)
            return HWL_ERR_INVALID_ARGUMENT;
        if (!target.open->whole_chain) {
            std::size_t tap = JTL_SERVER::tap_of_position(*target.state, target.open->position);
            if (tap == SIZE_MAX)
                return HWL_ERR_NO_DEVICE;
            if (length != target.state->taps[tap].ir_length)
                return HWL_ERR_INVALID_ARGUMENT;
            unsigned long value = static_cast<unsigned long>(SIM_BITS::from_bytes(tdi, length).value());
            unsigned long captured = 0;
            HWL_ERROR result = JTL_SERVER::ir_scan(target.cable->chain(), *target.state, {tap}, &value, &captured);
            if (tdo && result == HWL_OK)
                SIM_BITS::from_value(captured, length).copy_to_bytes(0, length, tdo);
            return result;
        }
        JTL_DR_TARGET window{0, length, 0, length, tdi, 0, tdo ? length : 0, tdo};
        return JTL_SERVER::raw_scan(target.cable->chain(), true, flags, window);
    });
}

HWL_ERROR hwl_access_ir_multiple(unsigned count, HWL_OPEN* const* handles, const unsigned long* values,
                                 unsigned long* captured)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_access_ir_multiple", [&] { return std::to_string(count); });
        if (call.fault)
            return call.fault;
        if (count == 0)
            return HWL_OK;
        if (!values)
            return HWL_ERR_INVALID_ARGUMENT;
        HANDLE first;
        std::vector<std::size_t> taps;
        if (HWL_ERROR refused = resolve_many(call.server(), count, handles, first, taps))
            return refused;
        std::vector<std::size_t> sorted = taps;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
            return HWL_ERR_INVALID_ARGUMENT;
        return JTL_SERVER::ir_scan(first.cable->chain(), *first.state, taps, values, captured);
    });
}

HWL_ERROR hwl_access_dr(HWL_OPEN* handle, unsigned length, unsigned flags, unsigned write_offset,
                        unsigned write_length, const unsigned char* write_bits, unsigned read_offset,
                        unsigned read_length, unsigned char* read_bits)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_access_dr", [&] { return std::to_string(length) + " bits"; });
        HANDLE target;
        if (HWL_ERROR refused = shift_handle("hwl_access_dr", handle, target, call))
            return refused;
        JTL_DR_TARGET window{0, length, write_offset, write_length, write_bits, read_offset, read_length, read_bits};
        JTL_PROGRESS progress{target.open->progress, target.open->progress_context};
        if (target.open->whole_chain)
            return JTL_SERVER::raw_scan(target.cable->chain(), false, flags, window, progress);
        window.tap = JTL_SERVER::tap_of_position(*target.state, target.open->position);
        if (window.tap == SIZE_MAX)
            return HWL_ERR_NO_DEVICE;
        return JTL_SERVER::dr_scan(target.cable->chain(), *target.state, {window}, flags, progress);
    });
}

HWL_ERROR hwl_access_dr_multiple(unsigned count, unsigned flags, HWL_OPEN* const* handles, const unsigned* lengths,
                                 const unsigned* write_offsets, const unsigned* write_lengths,
                                 const unsigned char* const* write_bits, const unsigned* read_offsets,
                                 const unsigned* read_lengths, unsigned char* const* read_bits)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_access_dr_multiple", [&] { return std::to_string(count); });
        if (call.fault)
            return call.fault;
        if (count == 0)
            return HWL_OK;
        if (!lengths)
            return HWL_ERR_INVALID_ARGUMENT;
        HANDLE first;
        std::vector<std::size_t> taps;
        if (HWL_ERROR refused = resolve_many(call.server(), count, handles, first, taps))
            return refused;
        std::vector<JTL_DR_TARGET> targets(count);
        for (unsigned i = 0; i < count; ++i) {
            JTL_DR_TARGET& target = targets[i];
            target.tap = taps[i];
            target.length = lengths[i];
            if (write_lengths && write_bits) {
                target.write_offset = write_offsets ? write_offsets[i] : 0;
                target.write_length = write_lengths[i];
                target.write_bits = write_bits[i];
            }
            if (read_lengths && read_bits) {
                target.read_offset = read_offsets ? read_offsets[i] : 0;
                target.read_length = read_lengths[i];
                target.read_bits = read_bits[i];
            }
        }
        return JTL_SERVER::dr_scan(first.cable->chain(), *first.state, std::move(targets), flags);
    });
}

HWL_ERROR hwl_access_dr_repeat_multiple(unsigned count, unsigned flags, HWL_OPEN* const* handles, unsigned length,
                                        unsigned write_offset, unsigned write_length,
                                        const unsigned char* const* write_bits, unsigned read_offset,
                                        unsigned read_length, unsigned char* const* read_bits,
                                        const unsigned short* pattern_a, const unsigned short* pattern_b,
                                        const unsigned short* pattern_c, const unsigned short* pattern_d,
                                        unsigned limit)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_access_dr_repeat_multiple", [&] {
            return std::to_string(count) + ", limit " + std::to_string(limit);
        });
        if (call.fault)
            return call.fault;
        if (count == 0)
            return HWL_OK;
        if (!pattern_a || !pattern_b || read_length == 0 || read_length > 16 || (write_length > 0 && !write_bits))
            return HWL_ERR_INVALID_ARGUMENT;
        HANDLE first;
        std::vector<std::size_t> taps;
        if (HWL_ERROR refused = resolve_many(call.server(), count, handles, first, taps))
            return refused;
        std::vector<unsigned char> status(std::size_t(count) * 2);
        std::vector<JTL_DR_TARGET> targets(count);
        for (unsigned i = 0; i < count; ++i)
            targets[i] = JTL_DR_TARGET{taps[i], length, write_offset, write_length,
                                       write_length ? write_bits[i] : nullptr, read_offset, read_length, &status[2 * i]};
        for (unsigned attempt = 0; attempt < std::max(limit, 1u); ++attempt) {
            std::fill(status.begin(), status.end(), 0);
            if (HWL_ERROR failed = JTL_SERVER::dr_scan(first.cable->chain(), *first.state, targets, flags))
                return failed;
            bool all_match = true;
            for (unsigned i = 0; i < count; ++i) {
                unsigned bits = unsigned(status[2 * i]) | (unsigned(status[2 * i + 1]) << 8);
                if (read_bits && read_bits[i])
                    SIM_BITS::from_value(bits, read_length).copy_to_bytes(0, read_length, read_bits[i]);
                if (pattern_c && pattern_d && (bits & *pattern_c) == (*pattern_d & *pattern_c))
                    return HWL_ERR_FAILED;
                all_match = all_match && (bits & *pattern_a) == (*pattern_b & *pattern_a);
            }
            if (all_match)
                return HWL_OK;
        }
        return HWL_ERR_NOT_RESPONDING;
    });
}

HWL_ERROR hwl_any_sequence(HWL_OPEN* handle, unsigned length, const unsigned char* tdi, const unsigned char* tms,
                           unsigned char* tdo)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_any_sequence", [&] { return std::to_string(length) + " cycles"; });
        HANDLE target;
        if (HWL_ERROR refused = shift_handle("hwl_any_sequence", handle, target, call))
            return refused;
        SIM_BITS tms_bits = SIM_BITS::from_bytes(tms, length);
        SIM_BITS tdi_bits = SIM_BITS::from_bytes(tdi, length);
        SIM_BITS tdo_bits(length);
        target.cable->chain().clock(tms_bits, tdi_bits, tdo ? &tdo_bits : nullptr);
        if (tdo)
            tdo_bits.copy_to_bytes(0, length, tdo);
        return HWL_OK;
    });
}

HWL_ERROR hwl_run_test_idle(HWL_OPEN* handle, unsigned long clocks, unsigned long mode)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_run_test_idle", [&] { return std::to_string(clocks); });
        HANDLE target;
        if (HWL_ERROR refused = shift_handle("hwl_run_test_idle", handle, target, call))
            return refused;
        target.cable->chain().idle(clocks);
        return HWL_OK;
    });
}

HWL_ERROR hwl_test_logic_reset(HWL_OPEN* handle)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_test_logic_reset");
        HANDLE target;
        if (HWL_ERROR refused = shift_handle("hwl_test_logic_reset", handle, target, call))
            return refused;
        target.cable->chain().test_logic_reset();
        return HWL_OK;
    });
}

HWL_ERROR hwl_flush(HWL_OPEN* handle)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_flush");
        if (call.fault)
            return call.fault;
        HANDLE target;
        return resolve(call.server(), handle, target) ? HWL_OK : HWL_ERR_INVALID_HANDLE;
    });
}

HWL_ERROR hwl_delay(HWL_OPEN* handle, unsigned long microseconds)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_delay", [&] { return std::to_string(microseconds); });
        if (call.fault)
            return call.fault;
        HANDLE target;
        if (!resolve(call.server(), handle, target))
            return HWL_ERR_INVALID_HANDLE;
        call.lock.unlock();
        gen_clock_sleep_us(microseconds);
        return HWL_OK;
    });
}

// ---- Cable parameters, pins, progress ---------------------------------------------------------

HWL_ERROR hwl_get_parameter(HWL_CHAIN* chain, const char* name, unsigned long* value)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_get_parameter", [&] { return std::string(name ? name : ""); });
        if (call.fault)
            return call.fault;
        JTL_SESSION* session = call.server().session(chain);
        if (!session)
            return HWL_ERR_INVALID_HANDLE;
        if (!name || !value)
            return HWL_ERR_INVALID_ARGUMENT;
        return call.server().cable_of(*session)->get_parameter(name, *value) ? HWL_OK : HWL_ERR_NOT_SUPPORTED;
    });
}

HWL_ERROR hwl_get_parameter(HWL_CHAIN* chain, const char* name, unsigned char* buffer, unsigned long* length,
                            unsigned long payload_length)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_get_parameter", [&] {
            return std::string(name ? name : "") + ", " + std::to_string(payload_length) + " bytes";
        });
        if (call.fault)
            return call.fault;
        JTL_SESSION* session = call.server().session(chain);
        if (!session)
            return HWL_ERR_INVALID_HANDLE;
        if (!name || !length || (!buffer && (payload_length > 0 || *length > 0)) || payload_length > *length)
            return HWL_ERR_INVALID_ARGUMENT;
        std::vector<unsigned char> exchange(buffer, buffer + payload_length);
        if (!call.server().cable_of(*session)->exchange(name, exchange))
            return HWL_ERR_NOT_SUPPORTED;
        std::size_t answer = std::min<std::size_t>(exchange.size(), *length);
        std::copy(exchange.begin(), exchange.begin() + std::ptrdiff_t(answer), buffer);
        *length = static_cast<unsigned long>(answer);
        return HWL_OK;
    });
}

HWL_ERROR hwl_set_parameter(HWL_CHAIN* chain, const char* name, unsigned long value)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_set_parameter", [&] { return std::string(name ? name : "") + "=" + std::to_string(value); });
        if (call.fault)
            return call.fault;
        JTL_SESSION* session = call.server().session(chain);
        if (!session)
            return HWL_ERR_INVALID_HANDLE;
        if (!name || !*name)
            return HWL_ERR_INVALID_ARGUMENT;
        call.server().cable_of(*session)->set_parameter(name, value);
        return HWL_OK;
    });
}

HWL_ERROR hwl_set_parameter(HWL_CHAIN* chain, const char* name, const unsigned char* bytes, unsigned long length)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_set_parameter", [&] {
            return std::string(name ? name : "") + ", " + std::to_string(length) + " bytes";
        });
        if (call.fault)
            return call.fault;
        JTL_SESSION* session = call.server().session(chain);
        if (!session)
            return HWL_ERR_INVALID_HANDLE;
        if (!name || !*name || (length > 0 && !bytes))
            return HWL_ERR_INVALID_ARGUMENT;
        call.server().cable_of(*session)->set_byte_parameter(name, std::vector<unsigned char>(bytes, bytes + length));
        return HWL_OK;
    });
}

HWL_ERROR hwl_direct_pin_control(HWL_OPEN* handle, unsigned long mask, unsigned long value, unsigned long* readback)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_direct_pin_control", [&] { return std::to_string(mask) + ", " + std::to_string(value); });
        HANDLE target;
        if (HWL_ERROR refused = shift_handle("hwl_direct_pin_control", handle, target, call))
            return refused;
        target.cable->drive_pins(mask, value);
        if (readback)
            *readback = target.cable->pins();
        return HWL_OK;
    });
}

HWL_ERROR hwl_register_progress_callback(HWL_OPEN* handle, HWL_PROGRESS_CALLBACK callback, void* context)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_register_progress_callback");
        if (call.fault)
            return call.fault;
        HANDLE target;
        if (!resolve(call.server(), handle, target))
            return HWL_ERR_INVALID_HANDLE;
        target.open->progress = callback;
        target.open->progress_context = callback ? context : nullptr;
        return HWL_OK;
    });
}

// ---- Serial ports ------------------------------------------------------------------------------

HWL_ERROR hwl_passive_serial_download(HWL_OPEN* handle, const unsigned char* data, unsigned long length_bits,
                                      unsigned long* bits_sent)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_passive_serial_download", [&] { return std::to_string(length_bits) + " bits"; });
        if (bits_sent)
            *bits_sent = 0;
        HANDLE target;
        if (HWL_ERROR refused = shift_handle("hwl_passive_serial_download", handle, target, call))
            return refused;
        if (!bits_sent || (length_bits > 0 && !data))
            return HWL_ERR_INVALID_ARGUMENT;
        if (!target.open->whole_chain || target.open->chain_type != 2 ||
            !(target.cable->features() & HWL_FEATURE_PASSIVE_SERIAL))
            return HWL_ERR_NOT_SUPPORTED;

        std::vector<SIM_PASSIVE_SERIAL_TARGET*> devices = target.cable->passive_serial_targets();
        for (SIM_PASSIVE_SERIAL_TARGET* device : devices)
            device->ps_reset();
        std::size_t fail_after = target.cable->passive_serial_fail_after();
        HWL_PROGRESS_CALLBACK progress = target.open->progress;
        void* context = target.open->progress_context;
        constexpr unsigned long CHUNK_BITS = 1ul << 16;

        // The bits go to the devices in chain order, each taking its bitstream and passing the rest on.
        std::size_t current = 0;
        unsigned long sent = 0;
        HWL_ERROR result = HWL_OK;
        while (sent < length_bits && result == HWL_OK) {
            unsigned long chunk = std::min(CHUNK_BITS, length_bits - sent);
            if (fail_after != SIZE_MAX && sent + chunk > fail_after) {
                chunk = static_cast<unsigned long>(fail_after - sent);
                result = HWL_ERR_FAILED;
            }
            SIM_BITS bits(chunk);
            bits.copy_from_bytes(0, data, sent, chunk);
            std::size_t used = 0;
            while (used < chunk && current < devices.size()) {
                std::size_t taken = devices[current]->ps_receive(bits.slice(used, chunk - used));
                used += taken;
                if (devices[current]->ps_error()) {
                    chunk = static_cast<unsigned long>(used);
                    result = HWL_ERR_FAILED;
                    break;
                }
                if (used < chunk || devices[current]->ps_conf_done())
                    ++current;
            }
            sent += chunk;
            gen_clock_advance_us(chunk * 1000000ull / std::max(1ul, target.cable->chain().tck_hz()));
            *bits_sent = sent;
            if (progress) {
                call.lock.unlock();
                progress(context, sent);
                call.lock.lock();
            }
        }
        if (result != HWL_OK)
            return result;
        bool configured = !devices.empty() && std::all_of(devices.begin(), devices.end(), [](SIM_PASSIVE_SERIAL_TARGET* d) {
            return d->ps_conf_done();
        });
        return configured ? HWL_OK : HWL_ERR_NOT_RESPONDING;
    });
}

namespace {

HWL_ERROR active_serial_port(HWL_OPEN* handle, HANDLE& target, CALL& call, const char* operation)
{
    if (HWL_ERROR refused = shift_handle(operation, handle, target, call))
        return refused;
    if (!target.open->whole_chain || target.open->chain_type != 3 ||
        !(target.cable->features() & HWL_FEATURE_ACTIVE_SERIAL) || !target.cable->active_serial_target() ||
        (target.cable->pins() & HWL_PIN_AS_TARGET))
        return HWL_ERR_NOT_SUPPORTED;
    return HWL_OK;
}

} // namespace

HWL_ERROR hwl_active_serial_command(HWL_OPEN* handle, const unsigned char* command, unsigned command_bits,
                                    unsigned char* answer, unsigned answer_bits)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_active_serial_command", [&] { return std::to_string(command_bits) + " bits"; });
        HANDLE target;
        if (HWL_ERROR refused = active_serial_port(handle, target, call, "hwl_active_serial_command"))
            return refused;
        if ((command_bits > 0 && !command) || (answer_bits > 0 && !answer))
            return HWL_ERR_INVALID_ARGUMENT;
        target.cable->active_serial_target()->as_command(command, command_bits, answer, answer_bits);
        return HWL_OK;
    });
}

HWL_ERROR hwl_active_serial_command_repeat(HWL_OPEN* handle, const unsigned char* command, unsigned command_bits,
                                           unsigned answer_bits, unsigned char* answer, const unsigned char* mask,
                                           const unsigned char* expected, const unsigned char* aux_mask,
                                           const unsigned char* aux_value, unsigned long limit)
{
    return guarded([&]() -> HWL_ERROR {
        CALL call("hwl_active_serial_command_repeat", [&] { return std::to_string(limit); });
        HANDLE target;
        if (HWL_ERROR refused = active_serial_port(handle, target, call, "hwl_active_serial_command_repeat"))
            return refused;
        if (!command || command_bits == 0 || !answer || answer_bits < 8 || !mask || !expected)
            return HWL_ERR_INVALID_ARGUMENT;
        for (unsigned long attempt = 0; attempt < std::max(limit, 1ul); ++attempt) {
            target.cable->active_serial_target()->as_command(command, command_bits, answer, answer_bits);
            if ((answer[0] & *mask) == (*expected & *mask))
                return HWL_OK;
        }
        return HWL_ERR_NOT_RESPONDING;
    });
}
