// The JTAG client's calls: argument and handle checks, locks, fault injection and the call log, then
// the work on the cable's back end (jtaglink_server.cpp for scans and register accesses).
#include "platform/jtaglink/jtaglink_client.h"

#include "platform/corelib/corelib_general.h"
#include "platform/jtaglink/jtaglink_run.h"
#include "platform/jtaglink/jtaglink_server.h"
#include "platform/sim/sim_bits.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>
#include <type_traits>

namespace {

// Text that goes with the last refusal on this thread: the client or application holding a lock or
// claim, or the reason a scan failed. Successful calls do not clear it, so it means something only
// straight after a call that failed with such a code.
thread_local std::string t_error_info;

using CALL = JTL_CALL;
using CHAIN = JTL_CHAIN_TARGET;
using HANDLE = JTL_HANDLE_TARGET;

// The detail for operations that have nothing to add to their name in the call log, which then
// shows empty parentheses.
const auto NO_DETAIL = [] { return std::string(); };

// No exception leaves the client: a scan too large for memory is the server's out-of-memory error.
template <typename WORK>
HWL_ERROR without_exceptions(WORK work)
{
    // Containers report the two cases differently: bad_alloc when the memory is refused,
    // length_error when the requested size is beyond what a vector or string can hold. Both become
    // the same error code.
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return HWL_ERR_SERVER_OUT_OF_MEMORY;
    } catch (const std::length_error&) {
        return HWL_ERR_SERVER_OUT_OF_MEMORY;
    }
}

// Every call: an injected fault answers before anything is looked at. The detail of the call-log
// line is only built while the log is on.
template <typename DETAIL, typename WORK>
HWL_ERROR client_call(const char* operation, DETAIL detail, WORK work)
{
    return without_exceptions([&]() -> HWL_ERROR {
        // Lives until the work returns, so the lock it carries covers the fault check, the handle
        // lookup and the work, unless the work releases it for a wait.
        CALL call;
        if (const int fault = call.test_bench(operation, detail))
            return fault;
        return work(call);
    });
}

// Turns a chain handle into its session, cable and scanned state. The handle's numeric value is
// the session token, which the lock fields store and compare, so locks belong to sessions and not
// to threads or single device handles.
bool resolve(JTL_SERVER& server, HWL_CHAIN* chain, CHAIN& out)
{
    out.session = server.session(chain);
    if (!out.session)
        return false;
    out.token = reinterpret_cast<unsigned long>(chain);
    out.cable = out.session->cable;
    out.state = out.session->state;
    return true;
}

bool resolve(JTL_SERVER& server, HWL_OPEN* handle, HANDLE& out) { return server.find_handle(handle, out); }

// Zero stands for a free lock. A session is never refused by its own lock: holder 7 refuses
// session 9, but neither holder 0 nor holder 9 does.
bool held_by_other(unsigned long holder, unsigned long session) { return holder != 0 && holder != session; }

bool locked_by_other(const CHAIN& chain)
{
    // A chain has two locks, one taken by hwl_lock_chain and one by hwl_lock through an opened
    // handle. Either one in another session's hands counts here.
    return held_by_other(chain.state->chain_lock, chain.token) || held_by_other(chain.state->access_lock, chain.token);
}

// Shifting is refused while another session holds either lock of the chain.
HWL_ERROR may_shift(const HANDLE& handle) { return locked_by_other(handle) ? HWL_ERR_NOT_LOCKED : HWL_OK; }

// A call through a chain handle (a session) that shifts nothing.
template <typename DETAIL, typename WORK>
HWL_ERROR handle_call(const char* operation, HWL_CHAIN* token, DETAIL detail, WORK work)
{
    // The checks run in a fixed order: injected fault, handle, cable, then the work. The cable
    // counts a call only once the handle is known to be good, and the work can rely on a resolved
    // target.
    return client_call(operation, detail, [&](CALL& call) -> HWL_ERROR {
        CHAIN target;
        if (!resolve(call.server(), token, target))
            return HWL_ERR_INVALID_HANDLE;
        return target.cable->take_call() ? work(call, target) : HWL_ERR_HARDWARE_UNAVAILABLE;
    });
}

// A device handle's TAP that has stopped answering gives no answer to a scan.
inline HWL_ERROR answers(const HANDLE& handle)
{
    // SIZE_MAX is no TAP, so the back end is not asked about it. Such a handle passes here, and
    // device_tap reports HWL_ERR_NO_DEVICE later if the work needs a single device.
    return handle.tap != SIZE_MAX && !handle.cable->tap_answers(handle.tap) ? HWL_ERR_NOT_RESPONDING : HWL_OK;
}

} // namespace

// Found once for a run: nothing a step does closes a handle or changes the chain's TAPs.
[[gnu::always_inline]] inline bool JTL_HANDLE_RUN::found()
{
    // A failed lookup is remembered as well as a successful one: after NO, later steps of the run
    // return HWL_ERR_INVALID_HANDLE without searching again.
    if (m_found == FOUND::NOT_YET)
        m_found = resolve(server(), m_handle, m_target) ? FOUND::YES : FOUND::NO;
    return m_found == FOUND::YES;
}

// One step of a run, with the same order of checks as a single client call. The lookup result is
// shared between steps, but the fault hook and the cable's call count are applied to each step, so
// a run looks like separate calls in the log.
template <typename DETAIL, typename WORK>
HWL_ERROR JTL_HANDLE_RUN::call(const char* operation, DETAIL detail, WORK work)
{
    return without_exceptions([&]() -> HWL_ERROR {
        if (const int fault = test_bench(operation, detail))
            return fault;
        if (!found())
            return HWL_ERR_INVALID_HANDLE;
        return m_target.cable->take_call() ? work(static_cast<CALL&>(*this), m_target) : HWL_ERR_HARDWARE_UNAVAILABLE;
    });
}

// Adds the checks a step needs before it drives the chain. The locks are looked at before the TAP,
// so a caller kept out by another session gets HWL_ERR_NOT_LOCKED even when the device is also
// silent.
template <typename DETAIL, typename WORK>
HWL_ERROR JTL_HANDLE_RUN::shift(const char* operation, DETAIL detail, WORK work)
{
    return call(operation, detail, [&](CALL& call, HANDLE& target) -> HWL_ERROR {
        if (HWL_ERROR refused = may_shift(target))
            return refused;
        if (HWL_ERROR silent = answers(target))
            return silent;
        return work(call, target);
    });
}

namespace {

// A call through a device or whole-chain handle that shifts nothing.
template <typename DETAIL, typename WORK>
HWL_ERROR handle_call(const char* operation, HWL_OPEN* handle, DETAIL detail, WORK work)
{
    // A single call is a run of one step, so both forms share the same checks.
    return JTL_HANDLE_RUN(handle).call(operation, detail, work);
}

// A call through a handle that drives the chain.
template <typename DETAIL, typename WORK>
HWL_ERROR shift_call(const char* operation, HWL_OPEN* handle, DETAIL detail, WORK work)
{
    return JTL_HANDLE_RUN(handle).shift(operation, detail, work);
}

// The TAP of a device handle's device; HWL_ERR_NO_DEVICE when the chain no longer has it.
HWL_ERROR device_tap(const HANDLE& handle, std::size_t& tap)
{
    // Keeps SIZE_MAX from reaching code that uses the TAP as an index into the chain's records.
    tap = handle.tap;
    return tap == SIZE_MAX ? HWL_ERR_NO_DEVICE : HWL_OK;
}

// The targets of a multi-device access, all device handles on one chain; 0 or an error code.
HWL_ERROR resolve_many(JTL_SERVER& server, unsigned count, HWL_OPEN* const* handles, HANDLE& first,
                       std::vector<std::size_t>& taps)
{
    if (!handles)
        return HWL_ERR_INVALID_ARGUMENT;
    // Builds taps in the order of the handles, so taps[i] goes with the caller's i-th value or
    // buffer. It stops at the first handle that fails a check, before anything is shifted.
    for (unsigned i = 0; i < count; ++i) {
        HANDLE handle;
        if (!resolve(server, handles[i], handle))
            return HWL_ERR_INVALID_HANDLE;
        if (handle.open->whole_chain)
            return HWL_ERR_INVALID_ARGUMENT;
        // The first handle fixes the session for the rest. Tokens are compared, not cables, so
        // handles opened through two sessions on the same cable are refused as well.
        if (i == 0)
            first = handle;
        else if (handle.token != first.token)
            return HWL_ERR_INVALID_ARGUMENT;
        if (HWL_ERROR refused = may_shift(handle))
            return refused;
        std::size_t tap = 0;
        if (HWL_ERROR missing = device_tap(handle, tap))
            return missing;
        if (!handle.cable->tap_answers(tap))
            return HWL_ERR_NOT_RESPONDING;
        taps.push_back(tap);
    }
    return HWL_OK;
}

// A call that addresses count device handles of one chain in one scan: none is nothing to do, the
// other arguments are checked before the handles.
template <typename DETAIL, typename WORK>
HWL_ERROR devices_call(const char* operation, unsigned count, HWL_OPEN* const* handles, bool arguments_ok,
                       DETAIL detail, WORK work)
{
    return client_call(operation, detail, [&](CALL& call) -> HWL_ERROR {
        // A count of zero succeeds even with null arrays, because this test comes before the
        // argument check. With a nonzero count, a bad argument is reported before any handle is
        // looked up.
        if (count == 0)
            return HWL_OK;
        if (!arguments_ok)
            return HWL_ERR_INVALID_ARGUMENT;
        HANDLE first;
        std::vector<std::size_t> taps;
        HWL_ERROR refused = resolve_many(call.server(), count, handles, first, taps);
        return refused ? refused : work(first, taps);
    });
}

// Scans and definitions are refused while another session holds a lock; opens only while another
// session holds the chain lock (an open shifts nothing unless the chain must be scanned first).
HWL_ERROR may_use_chain(const CHAIN& chain) { return locked_by_other(chain) ? HWL_ERR_CHAIN_IN_USE : HWL_OK; }

// Picks the check by what the open will do. If the chain must be scanned first, either lock held
// elsewhere refuses it. If the chain is already known, another session may hold the access lock
// and the open still goes through, since only its chain lock counts.
HWL_ERROR may_open(const CHAIN& chain)
{
    if (JTL_SERVER::needs_scan(*chain.cable, *chain.state))
        return may_use_chain(chain);
    return held_by_other(chain.state->chain_lock, chain.token) ? HWL_ERR_CHAIN_IN_USE : HWL_OK;
}

// Stamps the open with its session and client name before the server stores it. The handle given
// to the caller is the server's token in pointer form and must not be dereferenced. A null client
// name is stored as empty text.
HWL_OPEN* add_open(JTL_SERVER& server, const CHAIN& chain, const char* client_name, JTL_OPEN open)
{
    open.session = chain.token;
    open.client = client_name ? client_name : "";
    return reinterpret_cast<HWL_OPEN*>(server.add_open(std::move(open)));
}

// Clears the owning session and the handle that took the lock together. If only one were cleared,
// a later close could release a lock by a stale handle token, or an error text could name the
// wrong client.
void release_access_lock(JTL_CABLE_STATE& state)
{
    state.access_lock = 0;
    state.access_lock_open = 0;
}

std::string client_of_open(JTL_SERVER& server, unsigned long token)
{
    // Looks the token up instead of assuming it exists: a token with no open entry gives an empty
    // name, not an exception.
    auto found = server.opens().find(token);
    return found == server.opens().end() ? std::string() : found->second.client;
}

// Waits on the platform clock until try_take() takes the lock (returns 0) or the time-out passes
// (returns the refusal try_take gave last). The world is unlocked while waiting.
template <typename TRY_TAKE>
HWL_ERROR wait_for_lock(CALL& call, unsigned long timeout_ms, TRY_TAKE try_take)
{
    // The start is taken once, so the time-out covers all attempts together and not each attempt
    // by itself.
    unsigned long long start = gen_clock_now_us();
    for (;;) {
        // Each attempt asks for the server afresh and resolves the handle again, because other
        // threads may close handles or change locks while the world is unlocked. Nothing found by
        // an earlier attempt is carried over.
        HWL_ERROR result = try_take(call.server());
        // Only the three refusals that mean "held by someone else" are worth waiting for. Success
        // and other errors, such as an invalid handle, end the wait at once.
        if (result != HWL_ERR_CHAIN_IN_USE && result != HWL_ERR_CHAIN_LOCKED && result != HWL_ERR_DEVICE_LOCKED)
            return result;
        // Turns milliseconds into microseconds and caps the result, since a huge time-out would
        // wrap round in the multiplication and end the wait early. For example, 250 ms becomes
        // 250000 us.
        unsigned long long limit_us = timeout_ms > ~0ull / 1000 ? ~0ull : timeout_ms * 1000ull;
        // Tested after an attempt, so a time-out of 0 still tries once and then returns the
        // refusal without sleeping.
        if (gen_clock_now_us() - start >= limit_us)
            return result;
        // Releases the lock for the pause of 1 ms, so that the thread holding the chain can make
        // the call that frees it. Sleeping with the lock held would block that call until the
        // time-out.
        call.lock.unlock();
        gen_clock_sleep_us(1000);
        call.relock();
    }
}

// The two-call protocol of the list calls: *count receives how many there are; a null or too small
// buffer asks for one of that size, and nothing found needs none.
template <typename RECORD>
HWL_ERROR hand_over(const std::vector<RECORD>& found, unsigned long* count, RECORD* records)
{
    // *count is the capacity on entry and the number found on return, so the capacity is saved
    // before it is overwritten. With 3 found, a capacity of 2 gives *count = 3 and
    // HWL_ERR_NEED_BUFFER with nothing copied; a capacity of 5 gives *count = 3 and 3 records.
    unsigned long capacity = *count;
    *count = static_cast<unsigned long>(found.size());
    if (found.empty())
        return HWL_OK;
    if (!records || capacity < found.size())
        return HWL_ERR_NEED_BUFFER;
    std::copy(found.begin(), found.end(), records);
    return HWL_OK;
}

HWL_ERROR fill_hardware(JTL_SERVER& server, JTL_CABLE_BACKEND& cable, HWL_HARDWARE* record)
{
    // The chain handle in the record stands for a session on the cable, registered here. It is the
    // token that later locks and opens are attributed to.
    record->chain = reinterpret_cast<HWL_CHAIN*>(server.add_session(cable));
    record->id = cable.id();
    record->pid = cable.pid();
    // The record holds a bare pointer, so the name is interned instead of pointing into the
    // cable's own string.
    record->name = jtl_intern(cable.name());
    record->features = cable.features();
    return HWL_OK;
}

bool starts_with_ignoring_case(const std::string& text, const std::string& start)
{
    if (start.size() > text.size())
        return false;
    // The casts to unsigned char are needed because std::tolower is undefined for negative values,
    // which a plain char above 127 can be.
    for (std::size_t i = 0; i < start.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(start[i])))
            return false;
    return true;
}

HWL_DEVICE to_record(const JTL_TAP& tap)
{
    HWL_DEVICE record{};
    record.idcode = tap.idcode;
    // A TAP with an IDCODE is to be matched on all 32 bits; one without has a mask of 0, so the
    // zero in idcode is not taken for a real code.
    record.idcode_mask = tap.idcode ? 0xFFFFFFFFu : 0;
    record.ir_length = static_cast<uint8_t>(tap.ir_length);
    record.features = (tap.defined ? uint32_t(HWL_DEVICE_FEATURE_DEFINED) : 0u) |
                      (tap.dummy ? uint32_t(HWL_DEVICE_FEATURE_DUMMY) : 0u);
    record.name = tap.name ? tap.name : "";
    return record;
}

// Common to the device list and the TAP list, which differ only in whether dummy TAPs are kept.
// Positions in the two lists therefore differ as soon as a dummy TAP precedes a device.
HWL_ERROR read_chain(const char* operation, HWL_CHAIN* chain, unsigned long* count, HWL_DEVICE* records,
                     bool auto_scan, bool with_dummies)
{
    return handle_call(operation, chain, NO_DETAIL, [&](CALL& call, CHAIN& target) -> HWL_ERROR {
        if (!count)
            return HWL_ERR_INVALID_ARGUMENT;
        // A chain that is already known is listed from the stored records without shifting, even
        // while another session holds a lock. Only when a scan is due do the locks matter, and
        // without auto_scan the answer is then HWL_ERR_NO_DEVICE.
        if (JTL_SERVER::needs_scan(*target.cable, *target.state)) {
            if (!auto_scan)
                return HWL_ERR_NO_DEVICE;
            if (HWL_ERROR refused = may_use_chain(target))
                return refused;
            if (HWL_ERROR failed = call.server().scan(*target.cable, *target.state)) {
                // The scan leaves its reason in the chain's state; it is copied to the thread's
                // text so that hwl_get_error_info can return it after the lock is released.
                t_error_info = target.state->scan_fault;
                return failed;
            }
        }
        std::vector<HWL_DEVICE> found;
        for (const JTL_TAP& tap : target.state->taps)
            if (with_dummies || !tap.dummy)
                found.push_back(to_record(tap));
        return hand_over(found, count, records);
    });
}

// A data-register scan through a handle: the raw bits of the whole chain, or its device's register
// (the other TAPs in BYPASS).
[[gnu::always_inline]] inline HWL_ERROR handle_dr_scan(const HANDLE& target, unsigned flags, JTL_DR_TARGET window)
{
    // The callback registered on the handle goes along with the scan, so a long shift can report
    // to the handle's owner.
    JTL_PROGRESS progress{target.open->progress, target.open->progress_context};
    if (target.open->whole_chain)
        return JTL_SERVER::raw_scan(*target.cable, *target.state, false, flags, window, progress);
    // The window comes in by value with a placeholder TAP, and the handle's real one is filled in
    // here. A whole-chain handle has returned above, as its bits are not tied to one TAP.
    if (HWL_ERROR missing = device_tap(target, window.tap))
        return missing;
    return JTL_SERVER::dr_scan(*target.cable, *target.state, &window, 1, flags, progress);
}

// An instruction scan of raw bits through the whole chain.
HWL_ERROR chain_ir_scan(const HANDLE& target, unsigned length, const unsigned char* tdi, unsigned char* tdo,
                        unsigned flags)
{
    // Both the write and the read window cover the full length from bit 0. Without a tdo buffer
    // the read length is 0, so nothing is captured.
    JTL_DR_TARGET window{0, length, 0, length, tdi, 0, tdo ? length : 0, tdo};
    return JTL_SERVER::raw_scan(*target.cable, *target.state, true, flags, window);
}

} // namespace

// ---- Cables ------------------------------------------------------------------------------------

HWL_ERROR hwl_find_hardware(unsigned long hardware_id, HWL_HARDWARE* record, unsigned long timeout_ms)
{
    auto detail = [&] { return std::to_string(hardware_id); };
    return client_call("hwl_find_hardware", detail, [&](CALL& call) -> HWL_ERROR {
        if (!record)
            return HWL_ERR_INVALID_ARGUMENT;
        JTL_CABLE_BACKEND* cable = call.server().hardware().find_cable(hardware_id);
        if (!cable)
            return HWL_ERR_UNKNOWN_HARDWARE;
        return fill_hardware(call.server(), *cable, record);
    });
}

HWL_ERROR hwl_find_hardware(const char* name, HWL_HARDWARE* record, unsigned long timeout_ms)
{
    auto detail = [&] { return std::string(name ? name : ""); };
    return client_call("hwl_find_hardware", detail, [&](CALL& call) -> HWL_ERROR {
        if (!record || !name || !*name)
            return HWL_ERR_INVALID_ARGUMENT;
        JTL_HARDWARE& world = call.server().hardware();
        JTL_CABLE_BACKEND* match = nullptr;
        unsigned matches = 0;
        for (std::size_t i = 0; i < world.cable_count(); ++i) {
            // An exact, case-sensitive name wins at once, whatever prefixes were met before it.
            // With cables "Probe" and "Probe 2", the name "Probe" finds the first one, "probe 2"
            // finds the second as its only prefix match, and "probe" matches both and fails.
            if (world.cable(i).name() == name)
                return fill_hardware(call.server(), world.cable(i), record);
            if (starts_with_ignoring_case(world.cable(i).name(), name)) {
                match = &world.cable(i);
                ++matches;
            }
        }
        // An ambiguous prefix is an error of its own, distinct from HWL_ERR_UNKNOWN_HARDWARE, so
        // no cable is chosen by its place in the list.
        if (matches > 1)
            return HWL_ERR_FAILED;
        if (!match)
            return HWL_ERR_UNKNOWN_HARDWARE;
        return fill_hardware(call.server(), *match, record);
    });
}

HWL_ERROR hwl_list_hardware(unsigned long* count, unsigned long* ids)
{
    return client_call("hwl_list_hardware", NO_DETAIL, [&](CALL& call) -> HWL_ERROR {
        if (!count)
            return HWL_ERR_INVALID_ARGUMENT;
        JTL_HARDWARE& world = call.server().hardware();
        std::vector<unsigned long> found;
        for (std::size_t i = 0; i < world.cable_count(); ++i)
            found.push_back(world.cable(i).id());
        return hand_over(found, count, ids);
    });
}

HWL_ERROR hwl_print_hardware_name(HWL_CHAIN* chain, char* buffer, unsigned long size)
{
    return handle_call("hwl_print_hardware_name", chain, NO_DETAIL, [&](CALL&, CHAIN& target) -> HWL_ERROR {
        if (!buffer || size == 0)
            return HWL_ERR_INVALID_ARGUMENT;
        const std::string& name = target.cable->name();
        // Keeps one byte for the terminator, so a long name is cut and still ends in NUL: "Probe"
        // into 4 bytes gives "Pro". The size of 0 was refused above, which keeps size - 1 from
        // wrapping.
        std::size_t length = std::min<std::size_t>(name.size(), size - 1);
        std::memcpy(buffer, name.data(), length);
        buffer[length] = '\0';
        return HWL_OK;
    });
}

// ---- Chain -------------------------------------------------------------------------------------

HWL_ERROR hwl_lock_chain(HWL_CHAIN* chain, unsigned long timeout_ms)
{
    return client_call("hwl_lock_chain", NO_DETAIL, [&](CALL& call) -> HWL_ERROR {
        // The lock is taken in the last step of an attempt, after the handle, the cable, this
        // process's locks and the claim on the cable. A refused attempt thus leaves the chain lock
        // as it was. A session that already holds it succeeds again.
        return wait_for_lock(call, timeout_ms, [&](JTL_SERVER& server) -> HWL_ERROR {
            CHAIN target;
            if (!resolve(server, chain, target))
                return HWL_ERR_INVALID_HANDLE;
            if (!target.cable->take_call())
                return HWL_ERR_HARDWARE_UNAVAILABLE;
            if (HWL_ERROR refused = may_use_chain(target))
                return refused;
            // Another process (or application) holding the cable holds its chain; who, as for a device.
            std::string holder;
            // Asked only once no other session of this process stands in the way. A refusal of
            // HWL_ERR_CHAIN_IN_USE is retried by the wait, and the holder's name is renewed with
            // each attempt.
            if (HWL_ERROR refused = target.cable->claim(holder)) {
                t_error_info = holder;
                return refused;
            }
            target.state->chain_lock = target.token;
            return HWL_OK;
        });
    });
}

HWL_ERROR hwl_unlock_chain(HWL_CHAIN* chain)
{
    return handle_call("hwl_unlock_chain", chain, NO_DETAIL, [&](CALL&, CHAIN& target) -> HWL_ERROR {
        // Unlocking a chain that this session does not hold succeeds and changes nothing, so
        // clean-up code may call it without knowing whether the lock was taken. Locks are not
        // counted: one unlock undoes several locks by the same session.
        if (target.state->chain_lock != target.token)
            return HWL_OK;
        target.state->chain_lock = 0;
        return HWL_OK;
    });
}

HWL_ERROR hwl_read_device_chain(HWL_CHAIN* chain, unsigned long* count, HWL_DEVICE* records, bool auto_scan)
{
    return read_chain("hwl_read_device_chain", chain, count, records, auto_scan, false);
}

HWL_ERROR hwl_read_tap_chain(HWL_CHAIN* chain, unsigned long* count, HWL_DEVICE* records, bool auto_scan)
{
    return read_chain("hwl_read_tap_chain", chain, count, records, auto_scan, true);
}

HWL_ERROR hwl_scan_device_chain(HWL_CHAIN* chain)
{
    return handle_call("hwl_scan_device_chain", chain, NO_DETAIL, [&](CALL& call, CHAIN& target) -> HWL_ERROR {
        // An explicit scan shifts through the whole chain even if its records are current, so
        // another session's lock of either kind refuses it.
        if (HWL_ERROR refused = may_use_chain(target))
            return refused;
        const HWL_ERROR result = call.server().scan(*target.cable, *target.state);
        if (result != HWL_OK)
            t_error_info = target.state->scan_fault;
        return result;
    });
}

HWL_ERROR hwl_define_device(HWL_CHAIN* chain, unsigned long position, const HWL_DEVICE* record)
{
    auto detail = [&] { return std::to_string(position); };
    return handle_call("hwl_define_device", chain, detail, [&](CALL& call, CHAIN& target) -> HWL_ERROR {
        // Bounds the length to what the server serves, 2 to 32 bits. The range also lets the
        // length fit the record's 8-bit field when the device is listed later.
        if (!record || record->ir_length < JTL_IR_LEAST || record->ir_length > JTL_IR_MOST)
            return HWL_ERR_INVALID_ARGUMENT;
        JTL_CABLE_STATE& state = *target.state;
        if (HWL_ERROR refused = may_use_chain(target))
            return refused;
        if (HWL_ERROR failed = call.server().scan_if_needed(*target.cable, state))
            return failed;
        // The caller counts devices while the state counts TAPs, so the position is translated
        // before the records are indexed.
        std::size_t tap = JTL_SERVER::tap_of_position(state, position);
        if (tap == SIZE_MAX)
            return HWL_ERR_NO_DEVICE;
        JTL_TAP defined;
        // The IDCODE stays the one read from the chain, and the one in the caller's record is
        // ignored. Only the instruction length and the name are taken from the caller.
        defined.idcode = state.taps[tap].idcode;
        defined.ir_length = record->ir_length;
        defined.name = jtl_intern(record->name ? record->name : "");
        defined.defined = true;
        // Stored by position as well as applied to the current TAP: the entry in definitions is
        // the lasting form, and redefine_tap brings the already scanned chain into line with it.
        state.definitions[position] = defined;
        JTL_SERVER::redefine_tap(state, tap, defined);
        return HWL_OK;
    });
}

HWL_ERROR hwl_measure_ir_length(HWL_CHAIN* chain, unsigned long* total)
{
    return handle_call("hwl_measure_ir_length", chain, NO_DETAIL, [&](CALL&, CHAIN& target) -> HWL_ERROR {
        if (!total)
            return HWL_ERR_INVALID_ARGUMENT;
        // Measuring shifts through the instruction registers of the whole chain, so it is held
        // back by the same locks as a scan.
        if (HWL_ERROR refused = may_use_chain(target))
            return refused;
        return JTL_SERVER::measure_ir_length(*target.cable, *target.state, *total);
    });
}

// ---- Opened devices ----------------------------------------------------------------------------

HWL_ERROR hwl_open_device(HWL_CHAIN* chain, unsigned long position, HWL_OPEN** handle, const HWL_CLAIM* claims,
                          unsigned long claim_count, const char* client_name)
{
    auto detail = [&] { return std::to_string(position) + ", " + (client_name ? client_name : ""); };
    // Opening goes from cheap to binding: arguments, locks, a scan if one is due, the device
    // itself, then the claims of other sessions. The handle is created last, so a refusal at an
    // earlier step leaves no open behind and *handle null.
    return handle_call("hwl_open_device", chain, detail, [&](CALL& call, CHAIN& target) -> HWL_ERROR {
        if (!handle || (claim_count > 0 && !claims))
            return HWL_ERR_INVALID_ARGUMENT;
        *handle = nullptr;
        JTL_SERVER& server = call.server();
        if (HWL_ERROR refused = may_open(target))
            return refused;
        if (HWL_ERROR failed = server.scan_if_needed(*target.cable, *target.state))
            return failed;
        std::size_t tap = JTL_SERVER::tap_of_position(*target.state, position);
        // A device whose instruction length is not known cannot be opened, since its instruction
        // register could not be loaded. Defining it with hwl_define_device supplies the length.
        if (tap == SIZE_MAX || target.state->taps[tap].ir_length == 0)
            return HWL_ERR_NO_DEVICE;

        // An instruction that another session's open of this device claims, exclusively on either side.
        for (const unsigned long token : server.open_devices(target.session->cable_id)) {
            const JTL_OPEN& other = server.opens().at(token);
            // Opens of the same session do not conflict with each other, whatever they claim.
            // Opens at other positions are of no interest, since a claim concerns one device's
            // instruction.
            if (other.position != position || other.session == target.token)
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
        open.position = position;
        open.claims.assign(claims, claims + claim_count);
        *handle = add_open(server, target, client_name, std::move(open));
        return HWL_OK;
    });
}

HWL_ERROR hwl_open_entire_device_chain(HWL_CHAIN* chain, HWL_OPEN** handle, unsigned long chain_type,
                                       const char* client_name)
{
    auto detail = [&] { return std::to_string(chain_type) + ", " + (client_name ? client_name : ""); };
    return handle_call("hwl_open_entire_device_chain", chain, detail, [&](CALL& call, CHAIN& target) -> HWL_ERROR {
        if (!handle || chain_type < 1 || chain_type > 3)
            return HWL_ERR_INVALID_ARGUMENT;
        *handle = nullptr;
        // Chain types 1, 2 and 3: the cable's JTAG, passive-serial and active-serial port.
        constexpr unsigned long PORT_FEATURES[] = {HWL_FEATURE_JTAG, HWL_FEATURE_PASSIVE_SERIAL, HWL_FEATURE_ACTIVE_SERIAL};
        // chain_type runs from 1 to 3, checked above, so chain_type - 1 is a valid index: type 2
        // picks the passive-serial feature.
        if (HWL_ERROR refused = JTL_SERVER::require_feature(*target.cable, PORT_FEATURES[chain_type - 1]))
            return refused;
        // Nothing is scanned or shifted here, so only the chain lock matters. Another session's
        // access lock does not stop the open, but it will stop shifts through the new handle.
        if (held_by_other(target.state->chain_lock, target.token))
            return HWL_ERR_CHAIN_IN_USE;
        JTL_OPEN open;
        open.whole_chain = true;
        open.chain_type = chain_type;
        *handle = add_open(call.server(), target, client_name, std::move(open));
        return HWL_OK;
    });
}

HWL_ERROR hwl_close_device(HWL_OPEN* handle)
{
    return handle_call("hwl_close_device", handle, NO_DETAIL, [&](CALL& call, HANDLE& target) -> HWL_ERROR {
        // The access lock goes only if this very handle took it. When a session has two handles
        // and the first took the lock, closing the second leaves the lock in place. The test must
        // come before close_open, which ends the token's life.
        if (target.state->access_lock_open == target.open_token)
            release_access_lock(*target.state);
        call.server().close_open(target.open_token);
        return HWL_OK;
    });
}

HWL_ERROR hwl_lock(HWL_OPEN* handle, unsigned long timeout_ms, unsigned pack_style)
{
    return client_call("hwl_lock", NO_DETAIL, [&](CALL& call) -> HWL_ERROR {
        return wait_for_lock(call, timeout_ms, [&](JTL_SERVER& server) -> HWL_ERROR {
            HANDLE target;
            if (!resolve(server, handle, target))
                return HWL_ERR_INVALID_HANDLE;
            if (!target.cable->take_call())
                return HWL_ERR_HARDWARE_UNAVAILABLE;
            // A chain locked by another session and a device locked by one get different codes,
            // and the wait retries on both. The chain lock is looked at first, so it is the one
            // reported when both are held.
            if (held_by_other(target.state->chain_lock, target.token))
                return HWL_ERR_CHAIN_LOCKED;
            if (held_by_other(target.state->access_lock, target.token)) {
                t_error_info = client_of_open(server, target.state->access_lock_open);
                return HWL_ERR_DEVICE_LOCKED;
            }
            // Another process (or application) holding the cable holds its devices.
            std::string holder;
            if (HWL_ERROR refused = target.cable->claim(holder)) {
                t_error_info = holder;
                // The claim speaks of the chain, but the caller asked for a device, so the code is
                // translated. Both codes are in the set that wait_for_lock retries; a cable that
                // cannot be taken at all ends the wait.
                return refused == HWL_ERR_CHAIN_IN_USE ? HWL_ERR_DEVICE_LOCKED : refused;
            }
            // Records the session, which decides who may shift, and the handle, which decides
            // whose close releases the lock and whose client name others see. A second handle of
            // the same session that locks again becomes the recorded handle.
            target.state->access_lock = target.token;
            target.state->access_lock_open = target.open_token;
            return HWL_OK;
        });
    });
}

HWL_ERROR hwl_unlock(HWL_OPEN* handle)
{
    return handle_call("hwl_unlock", handle, NO_DETAIL, [&](CALL&, HANDLE& target) -> HWL_ERROR {
        // Compared by session, so another handle of the session that took the lock may release it.
        // This differs from closing, which goes by the handle.
        if (target.state->access_lock != target.token)
            return HWL_OK;
        release_access_lock(*target.state);
        return HWL_OK;
    });
}

// The pointer goes into this thread's text and holds only until a later call on the thread
// replaces it, so a caller that wants to keep the text copies it at once.
const char* hwl_get_error_info() { return t_error_info.c_str(); }

// ---- Shifts ------------------------------------------------------------------------------------

namespace {

HWL_ERROR load_chain_instruction(HANDLE& target, unsigned long value, unsigned long* captured, unsigned flags);

// The work of the value form of hwl_access_ir once the handle is checked; held: the TAP held the
// instruction already and was asked to keep it, so nothing was driven. Folded into each step that
// loads an instruction: a loader's every data scan asks it.
[[gnu::always_inline]] inline HWL_ERROR load_instruction(HANDLE& target, unsigned long value, unsigned long* captured,
                                                         unsigned flags, bool& held)
{
    held = false;
    if (target.open->whole_chain)
        return load_chain_instruction(target, value, captured, flags);
    std::size_t tap = 0;
    if (HWL_ERROR missing = device_tap(target, tap))
        return missing;
    // Skipping the scan needs all three: the caller allows it, wants no captured bits (which only
    // a real scan can give), and the server knows that the addressed TAP holds this value as
    // holds_only requires.
    if ((flags & HWL_ACCESS_KEEP_HELD) && !captured && JTL_SERVER::holds_only(*target.cable, *target.state, tap, value)) {
        held = true;
        return HWL_OK;
    }
    return JTL_SERVER::ir_scan(*target.cable, *target.state, std::span(&tap, 1), &value, captured);
}

// The value form of hwl_access_ir through a whole-chain handle.
HWL_ERROR load_chain_instruction(HANDLE& target, unsigned long value, unsigned long* captured, unsigned flags)
{
    // The value spans the instruction registers of the whole chain as one number. Registers of 10,
    // 10 and 8 bits give a total of 28, so the low 28 bits of value are shifted. More than 64 bits
    // would not fit the value or the 8-byte buffers, and 0 means there is nothing to load.
    unsigned total = JTL_SERVER::total_ir_length(*target.state);
    if (total == 0 || total > 64)
        return HWL_ERR_BAD_JTAG_CHAIN;
    // out starts at zero because the scan fills only total bits, yet all 64 are read back below;
    // the bits above total must be 0 in the captured value.
    unsigned char in[8], out[8] = {};
    SIM_BITS::from_value(value, 64).copy_to_bytes(0, 64, in);
    HWL_ERROR result = chain_ir_scan(target, total, in, out, flags);
    if (captured && result == HWL_OK)
        *captured = static_cast<unsigned long>(SIM_BITS::from_bytes(out, 64).value());
    return result;
}

} // namespace

// The load goes through shift, so locks and the TAP's answer are checked before the instruction is
// compared or driven. Whether the scan was skipped is of no use to this caller, so held is
// dropped.
HWL_ERROR JTL_HANDLE_RUN::access_ir(unsigned long value, unsigned long* captured, unsigned flags)
{
    auto detail = [&] { return std::to_string(value); };
    return shift("hwl_access_ir", detail, [&](CALL&, HANDLE& target) -> HWL_ERROR {
        bool held = false;
        return load_instruction(target, value, captured, flags, held);
    });
}

// Loads an instruction unless the TAP holds it already, then scans the data register: two steps of
// the run, which count as two calls on the cable. If the first step fails, its error is returned
// and no data are shifted.
HWL_ERROR JTL_HANDLE_RUN::access_held_dr(unsigned long instruction, unsigned length, const unsigned char* tdi,
                                         unsigned char* tdo)
{
    auto detail = [&] { return std::to_string(instruction); };
    bool held = false;
    if (HWL_ERROR loaded = shift("hwl_access_ir", detail, [&](CALL&, HANDLE& target) -> HWL_ERROR {
            return load_instruction(target, instruction, nullptr, HWL_ACCESS_KEEP_HELD, held);
        }))
        return loaded;
    // A null buffer turns its side off through a length of 0. The TAP stays a placeholder until
    // handle_dr_scan fills it in.
    const JTL_DR_TARGET window{0, length, 0, tdi ? length : 0, tdi, 0, tdo ? length : 0, tdo};
    // The full step is taken if the instruction had to be driven, or if the run is not quiet(),
    // because the short way below does not pass through test_bench and so would neither log the
    // data scan nor inject a fault into it.
    if (!held || !quiet())
        return access_dr(length, 0, 0, window.write_length, tdi, 0, window.read_length, tdo);
    // The handle, its locks and its TAP's answer are as the first step found them.
    return without_exceptions([&]() -> HWL_ERROR {
        // Still counts the call, so a cable that goes away between the two steps is noticed and
        // the count is the same on both ways.
        return m_target.cable->take_call() ? handle_dr_scan(m_target, 0, window) : HWL_ERR_HARDWARE_UNAVAILABLE;
    });
}

HWL_ERROR hwl_access_ir(HWL_OPEN* handle, unsigned long value, unsigned long* captured, unsigned flags)
{
    return JTL_HANDLE_RUN(handle).access_ir(value, captured, flags);
}

HWL_ERROR hwl_access_ir(HWL_OPEN* handle, unsigned length, const unsigned char* tdi, unsigned char* tdo, unsigned flags)
{
    auto detail = [&] { return std::to_string(length) + " bits"; };
    return shift_call("hwl_access_ir", handle, detail, [&](CALL&, HANDLE& target) -> HWL_ERROR {
        if (!tdi)
            return HWL_ERR_INVALID_ARGUMENT;
        // Through a whole-chain handle the bits are raw and may have a length of the caller's
        // choosing. Through a device handle they are one instruction, so below the length must
        // equal the TAP's instruction register.
        if (target.open->whole_chain)
            return chain_ir_scan(target, length, tdi, tdo, flags);
        std::size_t tap = 0;
        if (HWL_ERROR missing = device_tap(target, tap))
            return missing;
        if (length != target.state->taps[tap].ir_length)
            return HWL_ERR_INVALID_ARGUMENT;
        unsigned long value = static_cast<unsigned long>(SIM_BITS::from_bytes(tdi, length).value());
        unsigned long captured = 0;
        HWL_ERROR result = JTL_SERVER::ir_scan(*target.cable, *target.state, std::span(&tap, 1), &value, &captured);
        // tdo is written only after a successful scan, so on an error the caller's buffer keeps
        // what it had.
        if (tdo && result == HWL_OK)
            SIM_BITS::from_value(captured, length).copy_to_bytes(0, length, tdo);
        return result;
    });
}

HWL_ERROR hwl_access_ir_multiple(unsigned count, HWL_OPEN* const* handles, const unsigned long* values,
                                 unsigned long* captured)
{
    auto detail = [&] { return std::to_string(count); };
    return devices_call("hwl_access_ir_multiple", count, handles, values != nullptr, detail,
                        [&](HANDLE& first, std::vector<std::size_t>& taps) -> HWL_ERROR {
        // Sorts a copy to find duplicates, since taps must stay in step with values. For taps 2,
        // 0, 2 the copy becomes 0, 2, 2 and the neighbours match. One scan can load only one
        // instruction into a TAP, so a repeated device is refused.
        std::vector<std::size_t> sorted = taps;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
            return HWL_ERR_INVALID_ARGUMENT;
        return JTL_SERVER::ir_scan(*first.cable, *first.state, taps, values, captured);
    });
}

HWL_ERROR JTL_HANDLE_RUN::access_dr(unsigned length, unsigned flags, unsigned write_offset, unsigned write_length,
                                    const unsigned char* write_bits, unsigned read_offset, unsigned read_length,
                                    unsigned char* read_bits)
{
    auto detail = [&] { return std::to_string(length) + " bits"; };
    // The lambda gives the window with TAP 0 as a placeholder. Offsets and lengths pass through
    // unchanged: the write and read windows are parts of a register of length bits.
    return shift("hwl_access_dr", detail, [&](CALL&, HANDLE& target) -> HWL_ERROR {
        return handle_dr_scan(target, flags,
                              {0, length, write_offset, write_length, write_bits, read_offset, read_length, read_bits});
    });
}

HWL_ERROR hwl_access_dr(HWL_OPEN* handle, unsigned length, unsigned flags, unsigned write_offset,
                        unsigned write_length, const unsigned char* write_bits, unsigned read_offset,
                        unsigned read_length, unsigned char* read_bits)
{
    return JTL_HANDLE_RUN(handle).access_dr(length, flags, write_offset, write_length, write_bits, read_offset,
                                            read_length, read_bits);
}

HWL_ERROR hwl_access_dr_multiple(unsigned count, unsigned flags, HWL_OPEN* const* handles, const unsigned* lengths,
                                 const unsigned* write_offsets, const unsigned* write_lengths,
                                 const unsigned char* const* write_bits, const unsigned* read_offsets,
                                 const unsigned* read_lengths, unsigned char* const* read_bits)
{
    auto detail = [&] { return std::to_string(count); };
    return devices_call("hwl_access_dr_multiple", count, handles, lengths != nullptr, detail,
                        [&](HANDLE& first, std::vector<std::size_t>& taps) -> HWL_ERROR {
        std::vector<JTL_DR_TARGET> targets(count);
        // Puts the parallel arrays together as one window per device. A side takes part only when
        // both its lengths and its buffers are given; otherwise the window keeps its defaults. A
        // missing offset array means that the windows start at bit 0.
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
        return JTL_SERVER::dr_scan(*first.cable, *first.state, std::move(targets), flags);
    });
}

// Repeats one data scan over several devices until the status each one returns matches in the same
// pass. A match of the failure pattern on one device ends it early with HWL_ERR_FAILED, and
// running out of attempts gives HWL_ERR_NOT_RESPONDING. Devices that matched in an earlier pass
// are scanned and tested again.
HWL_ERROR hwl_access_dr_repeat_multiple(unsigned count, unsigned flags, HWL_OPEN* const* handles, unsigned length,
                                        unsigned write_offset, unsigned write_length,
                                        const unsigned char* const* write_bits, unsigned read_offset,
                                        unsigned read_length, unsigned char* const* read_bits,
                                        const unsigned short* pattern_a, const unsigned short* pattern_b,
                                        const unsigned short* pattern_c, const unsigned short* pattern_d,
                                        unsigned limit)
{
    auto detail = [&] { return std::to_string(count) + ", limit " + std::to_string(limit); };
    // Patterns are 16 bits wide and each device has 2 status bytes, so a longer read would not
    // fit. At least one bit must be read, as there would be nothing to compare otherwise.
    bool arguments_ok =
        pattern_a && pattern_b && read_length > 0 && read_length <= 16 && (write_length == 0 || write_bits);
    return devices_call("hwl_access_dr_repeat_multiple", count, handles, arguments_ok, detail,
                        [&](HANDLE& first, std::vector<std::size_t>& taps) -> HWL_ERROR {
        // Device i owns bytes 2i and 2i + 1, and the targets keep pointers to them. The vector
        // must therefore not be resized while the loop runs.
        std::vector<unsigned char> status(std::size_t(count) * 2);
        std::vector<JTL_DR_TARGET> targets(count);
        for (unsigned i = 0; i < count; ++i)
            targets[i] = JTL_DR_TARGET{taps[i], length, write_offset, write_length,
                                       write_length ? write_bits[i] : nullptr, read_offset, read_length, &status[2 * i]};
        // A limit of 0 still makes one attempt. There is no pause between attempts, so the time
        // covered by the limit depends on how long a scan takes.
        for (unsigned attempt = 0; attempt < std::max(limit, 1u); ++attempt) {
            // Clears the bits of the previous pass. With fewer than 16 bits read, the bits above
            // read_length also have to be 0 when they meet the patterns.
            std::fill(status.begin(), status.end(), 0);
            // Passes the targets by copy, not moved as in hwl_access_dr_multiple, because the next
            // attempt needs them again.
            if (HWL_ERROR failed = JTL_SERVER::dr_scan(*first.cable, *first.state, targets, flags))
                return failed;
            bool all_match = true;
            for (unsigned i = 0; i < count; ++i) {
                // The first byte holds the low bits: bytes 0x34 and 0x12 give 0x1234.
                unsigned bits = unsigned(status[2 * i]) | (unsigned(status[2 * i + 1]) << 8);
                if (read_bits && read_bits[i])
                    SIM_BITS::from_value(bits, read_length).copy_to_bytes(0, read_length, read_bits[i]);
                // Tested before the success pattern, so a status that meets both counts as a
                // failure. The caller's buffer for this device is already filled by then, while
                // those of later devices still hold the previous pass.
                if (pattern_c && pattern_d && (bits & *pattern_c) == (*pattern_d & *pattern_c))
                    return HWL_ERR_FAILED;
                // Pattern a is the mask and b the value wanted under it. With a = 0x3 and b = 0x1,
                // a status of 0x5 matches, as 0x5 & 0x3 is 0x1, and 0x2 does not. The loop goes on
                // after a mismatch so that the other devices' buffers are filled and their failure
                // patterns tested.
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
    auto detail = [&] { return std::to_string(length) + " cycles"; };
    return shift_call("hwl_any_sequence", handle, detail, [&](CALL&, HANDLE& target) -> HWL_ERROR {
        // The caller's byte buffers are copied into word buffers, the form in which the back end
        // takes bits.
        SIM_BITS tms_bits = SIM_BITS::from_bytes(tms, length);
        SIM_BITS tdi_bits = SIM_BITS::from_bytes(tdi, length);
        SIM_BITS tdo_bits(length);
        // Goes through the server and not straight to the cable: raw TMS cycles can move the TAPs
        // to other states and load instructions, and the server needs the chance to keep its
        // record of the chain in step.
        JTL_SERVER::clock_raw(*target.cable, *target.state, tms_bits.words(), tdi_bits.words(),
                              tdo ? tdo_bits.words() : nullptr, length);
        if (tdo)
            tdo_bits.copy_to_bytes(0, length, tdo);
        return HWL_OK;
    });
}

HWL_ERROR JTL_HANDLE_RUN::run_test_idle(unsigned long clocks)
{
    auto detail = [&] { return std::to_string(clocks); };
    return shift("hwl_run_test_idle", detail, [&](CALL&, HANDLE& target) -> HWL_ERROR {
        // The back end walks to Run-Test/Idle by itself before it spends the clocks, so the caller
        // need not care in which state the last scan ended.
        target.cable->idle(clocks);
        return HWL_OK;
    });
}

HWL_ERROR hwl_run_test_idle(HWL_OPEN* handle, unsigned long clocks, unsigned long mode)
{
    return JTL_HANDLE_RUN(handle).run_test_idle(clocks);
}

HWL_ERROR hwl_test_logic_reset(HWL_OPEN* handle)
{
    return shift_call("hwl_test_logic_reset", handle, NO_DETAIL, [&](CALL&, HANDLE& target) -> HWL_ERROR {
        // Handed to the server together with the chain's state, because a reset replaces the
        // instructions the TAPs hold; a stale record could make a later load be skipped as already
        // held.
        JTL_SERVER::test_logic_reset(*target.cable, *target.state);
        return HWL_OK;
    });
}

HWL_ERROR hwl_flush(HWL_OPEN* handle)
{
    // The calls above do their work before they return, so nothing is waiting to be sent. What is
    // left is the check that the handle is valid and the cable is still there.
    return handle_call("hwl_flush", handle, NO_DETAIL, [&](CALL&, HANDLE&) -> HWL_ERROR { return HWL_OK; });
}

HWL_ERROR hwl_delay(HWL_OPEN* handle, unsigned long microseconds)
{
    auto detail = [&] { return std::to_string(microseconds); };
    return handle_call("hwl_delay", handle, detail, [&](CALL& call, HANDLE&) -> HWL_ERROR {
        // The sleep needs no access to the cable, so other threads may use the client meanwhile.
        // The target is not touched after this point, since it may have changed or been closed by
        // then.
        call.lock.unlock();
        gen_clock_sleep_us(microseconds);
        return HWL_OK;
    });
}

// ---- Cable parameters, pins, progress ---------------------------------------------------------

HWL_ERROR hwl_get_parameter(HWL_CHAIN* chain, const char* name, unsigned long* value)
{
    auto detail = [&] { return std::string(name ? name : ""); };
    return handle_call("hwl_get_parameter", chain, detail, [&](CALL&, CHAIN& target) -> HWL_ERROR {
        if (!name || !value)
            return HWL_ERR_INVALID_ARGUMENT;
        return target.cable->get_parameter(name, *value) ? HWL_OK : HWL_ERR_NOT_SUPPORTED;
    });
}

HWL_ERROR hwl_get_parameter(HWL_CHAIN* chain, const char* name, unsigned char* buffer, unsigned long* length,
                            unsigned long payload_length)
{
    auto detail = [&] { return std::string(name ? name : "") + ", " + std::to_string(payload_length) + " bytes"; };
    return handle_call("hwl_get_parameter", chain, detail, [&](CALL&, CHAIN& target) -> HWL_ERROR {
        // buffer serves both directions: payload_length bytes go out from it and up to *length
        // bytes come back into it. It may be null only when both are 0, and the payload may not
        // exceed the capacity.
        if (!name || !length || (!buffer && (payload_length > 0 || *length > 0)) || payload_length > *length)
            return HWL_ERR_INVALID_ARGUMENT;
        std::vector<unsigned char> exchange(buffer, buffer + payload_length);
        if (!target.cable->exchange(name, exchange))
            return HWL_ERR_NOT_SUPPORTED;
        // An answer longer than the buffer is cut without an error: 6 bytes into a capacity of 4
        // copy 4 and set *length to 4. A shorter one sets *length to its real size.
        std::size_t answer = std::min<std::size_t>(exchange.size(), *length);
        std::copy(exchange.begin(), exchange.begin() + std::ptrdiff_t(answer), buffer);
        *length = static_cast<unsigned long>(answer);
        return HWL_OK;
    });
}

HWL_ERROR hwl_set_parameter(HWL_CHAIN* chain, const char* name, unsigned long value)
{
    auto detail = [&] { return std::string(name ? name : "") + "=" + std::to_string(value); };
    return handle_call("hwl_set_parameter", chain, detail, [&](CALL&, CHAIN& target) -> HWL_ERROR {
        // An empty name is refused as an argument error, so HWL_ERR_NOT_SUPPORTED is left to mean
        // that the cable has no such parameter to write.
        if (!name || !*name)
            return HWL_ERR_INVALID_ARGUMENT;
        return target.cable->set_parameter(name, value) ? HWL_OK : HWL_ERR_NOT_SUPPORTED;
    });
}

HWL_ERROR hwl_set_parameter(HWL_CHAIN* chain, const char* name, const unsigned char* bytes, unsigned long length)
{
    auto detail = [&] { return std::string(name ? name : "") + ", " + std::to_string(length) + " bytes"; };
    return handle_call("hwl_set_parameter", chain, detail, [&](CALL&, CHAIN& target) -> HWL_ERROR {
        if (!name || !*name || (length > 0 && !bytes))
            return HWL_ERR_INVALID_ARGUMENT;
        // The bytes are copied into a vector that the back end takes over, so the caller's buffer
        // is free once the call returns. This form has no result from the back end, unlike the one
        // for numbers.
        target.cable->set_byte_parameter(name, std::vector<unsigned char>(bytes, bytes + length));
        return HWL_OK;
    });
}

HWL_ERROR hwl_direct_pin_control(HWL_OPEN* handle, unsigned long mask, unsigned long value, unsigned long* readback)
{
    auto detail = [&] { return std::to_string(mask) + ", " + std::to_string(value); };
    return shift_call("hwl_direct_pin_control", handle, detail, [&](CALL&, HANDLE& target) -> HWL_ERROR {
        // Drives first and reads afterwards, so readback shows the pins as they are after the
        // change. The call counts as a shift, so another session's lock refuses it.
        target.cable->drive_pins(mask, value);
        if (readback)
            *readback = target.cable->pins();
        return HWL_OK;
    });
}

HWL_ERROR hwl_register_progress_callback(HWL_OPEN* handle, HWL_PROGRESS_CALLBACK callback, void* context)
{
    return handle_call("hwl_register_progress_callback", handle, NO_DETAIL, [&](CALL&, HANDLE& target) -> HWL_ERROR {
        target.open->progress = callback;
        // Clearing the callback clears the context too, so no pointer to the caller's data stays
        // behind on the handle.
        target.open->progress_context = callback ? context : nullptr;
        return HWL_OK;
    });
}

// ---- Serial ports ------------------------------------------------------------------------------

HWL_ERROR hwl_read_passive_serial_chain(HWL_CHAIN* chain, unsigned long* count, HWL_DEVICE* records)
{
    return handle_call("hwl_read_passive_serial_chain", chain, NO_DETAIL, [&](CALL&, CHAIN& target) -> HWL_ERROR {
        if (!count)
            return HWL_ERR_INVALID_ARGUMENT;
        // The cable must have the port, but no lock is asked for: the names come from the back end
        // and nothing is shifted. A port that cannot name its devices gives a count of 0 and
        // HWL_OK.
        if (HWL_ERROR refused = JTL_SERVER::require_feature(*target.cable, HWL_FEATURE_PASSIVE_SERIAL))
            return refused;
        std::vector<HWL_DEVICE> found;
        for (const std::string& name : target.cable->ps_device_names()) {
            // Only the name is known on this port; the other fields stay zero, including the
            // IDCODE and the instruction length.
            HWL_DEVICE record{};
            record.name = jtl_intern(name);
            found.push_back(record);
        }
        return hand_over(found, count, records);
    });
}

HWL_ERROR hwl_passive_serial_download(HWL_OPEN* handle, const unsigned char* data, unsigned long length_bits,
                                      unsigned long* bits_sent)
{
    // Done before the checks, so a call refused for its handle, a lock or an injected fault also
    // reports 0 bits and not an old value.
    if (bits_sent)
        *bits_sent = 0;
    auto detail = [&] { return std::to_string(length_bits) + " bits"; };
    return shift_call("hwl_passive_serial_download", handle, detail, [&](CALL& call, HANDLE& target) -> HWL_ERROR {
        if (!bits_sent || (length_bits > 0 && !data))
            return HWL_ERR_INVALID_ARGUMENT;
        // Only a whole-chain handle opened with chain type 2, the passive-serial port, may
        // download; a JTAG handle on the same cable is refused before nCONFIG is pulsed.
        if (!target.open->whole_chain || target.open->chain_type != 2 ||
            !(target.cable->features() & HWL_FEATURE_PASSIVE_SERIAL))
            return HWL_ERR_NOT_SUPPORTED;

        JTL_CABLE_BACKEND& cable = *target.cable;
        cable.ps_begin();
        // Read once for the whole download, so a callback registered while it runs takes effect
        // with the next one.
        HWL_PROGRESS_CALLBACK progress = target.open->progress;
        void* context = target.open->progress_context;
        constexpr unsigned long CHUNK_BITS = 1ul << 16;

        unsigned long sent = 0;
        HWL_ERROR result = HWL_OK;
        SIM_BITS bits;
        while (sent < length_bits && result == HWL_OK) {
            // Sends pieces of up to 65536 bits, so progress is reported along the way and only one
            // piece is held as words. 100000 bits go as 65536 and then 34464.
            unsigned long chunk = std::min(CHUNK_BITS, length_bits - sent);
            bits.resize(chunk);
            // Takes the piece that starts at bit sent of the data and puts it at bit 0 of the
            // buffer, which was resized to fit, so the shorter last piece carries no bits of the
            // one before.
            bits.copy_from_bytes(0, data, sent, chunk);
            std::size_t accepted = 0;
            // Refused data, or data left once CONF_DONE is high (padding after it goes out): the
            // devices did not take the download as it was meant, so it stops there.
            if (!cable.ps_send(bits.words(), chunk, accepted) || accepted < chunk)
                result = HWL_ERR_FAILED;
            // Counts what went out and not what was offered, also for the piece that failed, so
            // the caller can see where the devices stopped.
            sent += static_cast<unsigned long>(accepted);
            // Moves the platform clock on by the time the bits take at the cable's rate: 65536
            // bits at 1 MHz are 65536 us. The 64-bit factor keeps the product from overflowing,
            // and the lower bound of 1 avoids a division by zero.
            gen_clock_advance_us(accepted * 1000000ull / std::max(1ul, cable.tck_hz()));
            *bits_sent = sent;
            if (progress) {
                call.lock.unlock();
                progress(context, sent);
                call.lock.lock();
            }
        }
        if (result != HWL_OK)
            return result;
        // Sending all the bits is not enough: without CONF_DONE the devices are not configured,
        // and that gets a different code from data refused on the way. An empty download still
        // pulses nCONFIG and is judged by this test alone.
        return cable.ps_conf_done() ? HWL_OK : HWL_ERR_NOT_RESPONDING;
    });
}

namespace {

// A call on the active-serial port: a whole-chain handle of chain type 3 on a cable with the port and
// a device behind it, with the pins taken from the target.
template <typename DETAIL, typename WORK>
HWL_ERROR active_serial_call(const char* operation, HWL_OPEN* handle, DETAIL detail, WORK work)
{
    // Built on shift_call, so locks are checked as for a JTAG shift. The port is tested before the
    // work looks at its arguments, so a wrong handle gives HWL_ERR_NOT_SUPPORTED even when the
    // buffers are wrong too.
    return shift_call(operation, handle, detail, [&](CALL&, HANDLE& target) -> HWL_ERROR {
        if (!target.open->whole_chain || target.open->chain_type != 3 ||
            !(target.cable->features() & HWL_FEATURE_ACTIVE_SERIAL) || !target.cable->as_attached() ||
            (target.cable->pins() & HWL_PIN_AS_TARGET))
            return HWL_ERR_NOT_SUPPORTED;
        return work(*target.cable);
    });
}

} // namespace

HWL_ERROR hwl_active_serial_command(HWL_OPEN* handle, const unsigned char* command, unsigned command_bits,
                                    unsigned char* answer, unsigned answer_bits)
{
    auto detail = [&] { return std::to_string(command_bits) + " bits"; };
    return active_serial_call("hwl_active_serial_command", handle, detail,
                              [&](JTL_CABLE_BACKEND& device) -> HWL_ERROR {
        // A buffer may be null only if its bit count is 0, which allows a command without an
        // answer.
        if ((command_bits > 0 && !command) || (answer_bits > 0 && !answer))
            return HWL_ERR_INVALID_ARGUMENT;
        device.as_command(command, command_bits, answer, answer_bits);
        return HWL_OK;
    });
}

// Sends the same command again until the first answer byte shows the expected bits under the mask,
// as in polling a status register. The answer buffer is overwritten by each attempt and holds the
// last one on return, whether the call succeeded or ran out of attempts.
HWL_ERROR hwl_active_serial_command_repeat(HWL_OPEN* handle, const unsigned char* command, unsigned command_bits,
                                           unsigned answer_bits, unsigned char* answer, const unsigned char* mask,
                                           const unsigned char* expected, const unsigned char* aux_mask,
                                           const unsigned char* aux_value, unsigned long limit)
{
    auto detail = [&] { return std::to_string(limit); };
    return active_serial_call("hwl_active_serial_command_repeat", handle, detail,
                              [&](JTL_CABLE_BACKEND& device) -> HWL_ERROR {
        // At least 8 answer bits are required because the comparison below uses the whole of
        // answer[0].
        if (!command || command_bits == 0 || !answer || answer_bits < 8 || !mask || !expected)
            return HWL_ERR_INVALID_ARGUMENT;
        // As with the repeated data scan, a limit of 0 makes one attempt, and attempts follow each
        // other without a pause.
        for (unsigned long attempt = 0; attempt < std::max(limit, 1ul); ++attempt) {
            device.as_command(command, command_bits, answer, answer_bits);
            // Both sides are masked, so expected may have bits set outside the mask. With mask
            // 0x01 and expected 0x00, an answer of 0x02 matches and 0x03 does not.
            if ((answer[0] & *mask) == (*expected & *mask))
                return HWL_OK;
        }
        return HWL_ERR_NOT_RESPONDING;
    });
}
