#include "platform/sim/sim_chain.h"

#include "platform/corelib/corelib_general.h"

#include <algorithm>
#include <bit>
#include <array>
#include <exception>
#include <utility>

namespace {

constexpr int STATE_COUNT = 16;

// Runs longer than this go through the delay lines side by side at once (pass_delay_lines); shorter
// ones, nearly every register scan, device by device, each shift a few word operations. A device
// alone on its chain gains only the bits it hands on, when nobody reads them: it takes longer runs
// only (a configuration stream, not a loader's chunk of a few hundred bits).
constexpr std::size_t LONG_RUN_BITS = 64;
constexpr std::size_t LONG_RUN_ALONE_BITS = 4096;

// Successor of each state for TMS 0 and TMS 1 (IEEE 1149.1).
constexpr SIM_TAP_STATE NEXT[STATE_COUNT][2] = {
    {SIM_TAP_IDLE, SIM_TAP_RESET},         {SIM_TAP_IDLE, SIM_TAP_DRSELECT},
    {SIM_TAP_DRCAPTURE, SIM_TAP_IRSELECT}, {SIM_TAP_DRSHIFT, SIM_TAP_DREXIT1},
    {SIM_TAP_DRSHIFT, SIM_TAP_DREXIT1},    {SIM_TAP_DRPAUSE, SIM_TAP_DRUPDATE},
    {SIM_TAP_DRPAUSE, SIM_TAP_DREXIT2},    {SIM_TAP_DRSHIFT, SIM_TAP_DRUPDATE},
    {SIM_TAP_IDLE, SIM_TAP_DRSELECT},      {SIM_TAP_IRCAPTURE, SIM_TAP_RESET},
    {SIM_TAP_IRSHIFT, SIM_TAP_IREXIT1},    {SIM_TAP_IRSHIFT, SIM_TAP_IREXIT1},
    {SIM_TAP_IRPAUSE, SIM_TAP_IRUPDATE},   {SIM_TAP_IRPAUSE, SIM_TAP_IREXIT2},
    {SIM_TAP_IRSHIFT, SIM_TAP_IRUPDATE},   {SIM_TAP_IDLE, SIM_TAP_DRSELECT},
};

// WALK[from][to]: the TMS bit of the first cycle of a shortest walk, found by a breadth-first search
// backwards from every target. Built at compile time: a walk looks it up once per cycle.
using WALK_TABLE = std::array<std::array<bool, STATE_COUNT>, STATE_COUNT>;

constexpr WALK_TABLE build_walk_table()
{
    WALK_TABLE table{};
    for (int target = 0; target < STATE_COUNT; ++target) {
        std::array<int, STATE_COUNT> distance{};
        distance.fill(-1);
        distance[target] = 0;
        std::array<int, STATE_COUNT> queue{};
        int head = 0, tail = 0;
        queue[tail++] = target;
        while (head < tail) {
            const int at = queue[head++];
            for (int from = 0; from < STATE_COUNT; ++from)
                for (int tms = 0; tms < 2; ++tms)
                    if (NEXT[from][tms] == at && distance[from] < 0) {
                        distance[from] = distance[at] + 1;
                        queue[tail++] = from;
                    }
        }
        for (int from = 0; from < STATE_COUNT; ++from) {
            const int via0 = distance[NEXT[from][0]];
            const int via1 = distance[NEXT[from][1]];
            table[from][target] = via1 >= 0 && (via0 < 0 || via1 < via0);
        }
    }
    return table;
}

constexpr WALK_TABLE WALK = build_walk_table();

// What a cycle does to the devices: in the state it leaves (a capture, one shifted bit, an idle
// clock), then in the state it enters (an update, a reset).
enum WALK_EVENT : uint8_t
{
    EVENT_IDLE_CLOCK,
    EVENT_CAPTURE_DR,
    EVENT_CAPTURE_IR,
    EVENT_SHIFT_DR,
    EVENT_SHIFT_IR,
    EVENT_UPDATE_DR,
    EVENT_UPDATE_IR,
    EVENT_RESET,
    EVENT_NONE,
};

constexpr WALK_EVENT LEAVE_EVENT[STATE_COUNT] = {
    EVENT_NONE,       EVENT_IDLE_CLOCK, EVENT_NONE,     EVENT_CAPTURE_DR, EVENT_SHIFT_DR, EVENT_NONE,
    EVENT_NONE,       EVENT_NONE,       EVENT_NONE,     EVENT_NONE,       EVENT_CAPTURE_IR, EVENT_SHIFT_IR,
    EVENT_NONE,       EVENT_NONE,       EVENT_NONE,     EVENT_NONE,
};

constexpr WALK_EVENT enter_event(int state)
{
    return state == SIM_TAP_DRUPDATE ? EVENT_UPDATE_DR
           : state == SIM_TAP_IRUPDATE ? EVENT_UPDATE_IR
           : state == SIM_TAP_RESET    ? EVENT_RESET
                                       : EVENT_NONE;
}

// A whole walk from one state to another, worked out once: its cycles and what the devices see on
// the way, so a walk is one table look-up and a few calls rather than a loop over its cycles.
struct WALK_PLAN
{
    static constexpr int MAX_EVENTS = 16;
    uint8_t cycles = 0;
    uint8_t event_count = 0;
    std::array<WALK_EVENT, MAX_EVENTS> events{};
};

using WALK_PLANS = std::array<std::array<WALK_PLAN, STATE_COUNT>, STATE_COUNT>;

constexpr WALK_PLANS build_walk_plans()
{
    WALK_PLANS plans{};
    for (int from = 0; from < STATE_COUNT; ++from)
        for (int target = 0; target < STATE_COUNT; ++target) {
            WALK_PLAN& plan = plans[from][target];
            for (int state = from; state != target; ++plan.cycles) {
                const int next = NEXT[state][WALK[state][target] ? 1 : 0];
                if (LEAVE_EVENT[state] != EVENT_NONE)
                    plan.events[plan.event_count++] = LEAVE_EVENT[state];
                if ((next != state || next == SIM_TAP_RESET) && enter_event(next) != EVENT_NONE)
                    plan.events[plan.event_count++] = enter_event(next);
                state = next;
            }
        }
    return plans;
}

constexpr WALK_PLANS WALK_PLAN_TABLE = build_walk_plans();

bool is_shift(SIM_TAP_STATE state) { return state == SIM_TAP_DRSHIFT || state == SIM_TAP_IRSHIFT; }
bool is_stable(SIM_TAP_STATE state)
{
    return state == SIM_TAP_RESET || state == SIM_TAP_IDLE || state == SIM_TAP_DRPAUSE || state == SIM_TAP_IRPAUSE;
}

} // namespace

SIM_TAP_STATE sim_tap_next(SIM_TAP_STATE state, bool tms) { return NEXT[state][tms ? 1 : 0]; }

bool sim_tap_walk_bit(SIM_TAP_STATE state, SIM_TAP_STATE target) { return WALK[state][target]; }

SIM_TAP_DEVICE& SIM_CHAIN::add(std::unique_ptr<SIM_TAP_DEVICE> device) { return insert(m_devices.size(), std::move(device)); }

SIM_TAP_DEVICE& SIM_CHAIN::insert(std::size_t index, std::unique_ptr<SIM_TAP_DEVICE> device)
{
    end_delay_lines();
    if (index > m_devices.size())
        index = m_devices.size();
    device->m_chain = this;
    m_devices.insert(m_devices.begin() + std::ptrdiff_t(index), std::move(device));
    lay_out_bypass_bits();
    ++m_generation;
    return *m_devices[index];
}

std::unique_ptr<SIM_TAP_DEVICE> SIM_CHAIN::remove(std::size_t index)
{
    if (index >= m_devices.size())
        return nullptr;
    end_delay_lines();  // the bits a long scan left queued go back to their registers first
    std::unique_ptr<SIM_TAP_DEVICE> device = std::move(m_devices[index]);
    device->m_bypass.keep_bit_here();
    device->keep_ir_here();
    m_devices.erase(m_devices.begin() + std::ptrdiff_t(index));
    lay_out_bypass_bits();
    device->m_chain = nullptr;
    ++m_generation;
    return device;
}

// Each device's BYPASS bit lies in m_bypass_bits, the device nearest TDO's first: devices in BYPASS
// side by side hold one run of those bits, which a scan moves as a whole.
void SIM_CHAIN::lay_out_bypass_bits()
{
    end_delay_lines();
    for (auto& device : m_devices)
        device->m_bypass.keep_bit_here();
    const std::size_t count = m_devices.size();
    m_bypass_bits.resize(count);
    for (std::size_t index = 0; index < count; ++index) {
        const std::size_t at = count - 1 - index;
        m_devices[index]->m_bypass.keep_bit_at(m_bypass_bits.words() + at / 64, unsigned(at % 64));
    }
    lay_out_instruction_bits();
    // At once: work deferred between a scan's capture and its update may add or remove a device,
    // and the update tells the devices listed at the capture.
    list_listeners();
}

namespace {

// Bits first to last of a word.
uint64_t bit_range(std::size_t first, std::size_t last)
{
    return (last == 63 ? ~uint64_t(0) : (uint64_t(1) << (last + 1)) - 1) & ~((uint64_t(1) << first) - 1);
}

// Sets bits first to last of a mask of devices (bit k of word k / 64: device k).
void mark_devices(std::vector<uint64_t>& mask, std::size_t first, std::size_t last)
{
    for (std::size_t word = first / 64; word <= last / 64; ++word)
        mask[word] |= bit_range(word == first / 64 ? first % 64 : 0, word == last / 64 ? last % 64 : 63);
}

} // namespace

// Each device's instruction register lies in m_ir_bits, the device nearest TDO's first, its bit 0
// nearest TDO: the instruction path is one delay line, which a scan of any length moves as a whole.
void SIM_CHAIN::lay_out_instruction_bits()
{
    for (auto& device : m_devices)
        device->keep_ir_here();
    const std::size_t count = m_devices.size();
    m_ir_places.assign(count, {});
    std::size_t total = 0;
    for (std::size_t index = count; index-- > 0;) {
        const SIM_TAP_DEVICE& device = *m_devices[index];
        m_ir_places[index] = {total, device.ir_length(), device.bypass_instruction(), device.plain_instruction_register()};
        total += device.ir_length();
    }
    m_ir_bits.resize(total);
    m_ir_capture.resize(total);
    m_ir_held.resize(total);
    m_ir_captured_by_model.clear();
    m_ir_always_told.assign((count + 63) / 64, 0);
    m_ir_told.assign(m_ir_always_told.size(), 0);
    m_ir_word_devices.assign((total + 63) / 64, {count, 0});
    m_ir_word_mask.assign(m_ir_word_devices.size(), 0);
    for (std::size_t index = 0; index < count; ++index) {
        SIM_TAP_DEVICE& device = *m_devices[index];
        const std::size_t at = m_ir_places[index].at;
        const unsigned length = m_ir_places[index].length;
        device.keep_ir_at(m_ir_bits.words(), at);
        if (m_ir_places[index].plain)
            sim_set_field_bits(m_ir_capture.words(), at, length, device.ir_capture_value());
        else
            m_ir_captured_by_model.push_back(index);
        note_instruction(index);
        for (std::size_t word = at / 64; word <= (at + length - 1) / 64; ++word) {
            m_ir_word_devices[word].first = std::min(m_ir_word_devices[word].first, index);
            m_ir_word_devices[word].second = std::max(m_ir_word_devices[word].second, index);
            if (index < 64)
                m_ir_word_mask[word] |= uint64_t(1) << index;
        }
    }
}

void SIM_CHAIN::note_instruction(std::size_t index)
{
    const IR_PLACE& place = m_ir_places[index];
    const uint32_t instruction = m_devices[index]->instruction();
    sim_set_field_bits(m_ir_held.words(), place.at, place.length, instruction);
    note_telling(index);
}

// Capture-IR: the usual value, laid out once, and each model's own where it has one.
void SIM_CHAIN::capture_ir()
{
    const std::size_t words = (m_ir_capture.size() + 63) / 64;
    if (words == 1)
        m_ir_bits.words()[0] = m_ir_capture.words()[0];
    else
        std::copy(m_ir_capture.words(), m_ir_capture.words() + words, m_ir_bits.words());
    for (const std::size_t index : m_ir_captured_by_model)
        m_devices[index]->tap_capture_ir();
}

// Update-IR, told in chain order to the devices it may change: those whose register holds other
// bits than their instruction in effect (a device that shares a word of them with one is told too,
// which changes nothing for a plain one), and those told every Update-IR. A plain device in BYPASS
// that is loaded BYPASS again is not told: nothing would change. Every device then holds as its
// instruction the bits it was loaded.
void SIM_CHAIN::update_ir()
{
    update_told_devices();
    const std::size_t words = (m_ir_bits.size() + 63) / 64;
    if (words == 1)
        m_ir_held.words()[0] = m_ir_bits.words()[0];
    else
        std::copy(m_ir_bits.words(), m_ir_bits.words() + words, m_ir_held.words());
}

void SIM_CHAIN::update_told_devices()
{
    const std::size_t words = m_ir_word_devices.size();
    const uint64_t* shifted = m_ir_bits.words();
    const uint64_t* held = m_ir_held.words();
    const auto changed = [&](std::size_t word) {
        const uint64_t valid = word + 1 == words ? sim_low_bits(m_ir_bits.size() - word * 64) : ~uint64_t(0);
        return ((shifted[word] ^ held[word]) & valid) != 0;
    };
    if (m_ir_always_told.size() == 1) [[likely]] {
        // At most 64 devices: their mask is one word.
        uint64_t told = m_ir_always_told[0];
        for (std::size_t word = 0; word < words; ++word)
            if (changed(word))
                told |= m_ir_word_mask[word];
        for (; told != 0; told &= told - 1)
            tell_update_ir(std::size_t(std::countr_zero(told)));
        return;
    }
    std::copy(m_ir_always_told.begin(), m_ir_always_told.end(), m_ir_told.begin());
    for (std::size_t word = 0; word < words; ++word)
        if (changed(word))
            mark_devices(m_ir_told, m_ir_word_devices[word].first, m_ir_word_devices[word].second);
    for (std::size_t word = 0; word < m_ir_told.size(); ++word)
        for (uint64_t told = m_ir_told[word]; told != 0; told &= told - 1)
            tell_update_ir(word * 64 + std::size_t(std::countr_zero(told)));
}

void SIM_CHAIN::tell_update_ir(std::size_t index)
{
    m_devices[index]->tap_update_ir();
    note_telling(index);
}

void SIM_CHAIN::reset_devices()
{
    for (std::size_t index = 0; index < m_devices.size(); ++index) {
        m_devices[index]->tap_reset();
        note_instruction(index);
    }
}

class SIM_CHAIN::DRIVE_SCOPE
{
public:
    explicit DRIVE_SCOPE(SIM_CHAIN& chain) : m_chain(chain) { ++m_chain.m_drive_depth; }
    // Two tests inline: every scan leaves a few scopes, and rarely with work deferred.
    [[gnu::always_inline]] ~DRIVE_SCOPE()
    {
        if (--m_chain.m_drive_depth == 0 && !m_chain.m_deferred.empty())
            m_chain.run_deferred();
    }
    DRIVE_SCOPE(const DRIVE_SCOPE&) = delete;
    DRIVE_SCOPE& operator=(const DRIVE_SCOPE&) = delete;

private:
    SIM_CHAIN& m_chain;
};

void SIM_CHAIN::defer(std::function<void()> work)
{
    if (m_drive_depth == 0) {
        work();
        return;
    }
    if (m_deferred.empty())
        m_deferred_exceptions = std::uncaught_exceptions();
    m_deferred.push_back(std::move(work));
}

void SIM_CHAIN::run_deferred()
{
    // Work left over by a call that ends in an exception waits for the next drive call: more
    // exceptions in flight than when the work was deferred (counted then, not on every drive call).
    if (std::uncaught_exceptions() != m_deferred_exceptions)
        return;
    // Work may defer more work: it runs after the batch that deferred it.
    while (!m_deferred.empty()) {
        std::vector<std::function<void()>> batch;
        batch.swap(m_deferred);
        for (auto& work : batch)
            work();
    }
}

void SIM_CHAIN::set_tck_hz(unsigned long hz)
{
    m_tck_hz = hz ? hz : 1;
    for (unsigned long long cycles = 0; cycles < m_short_run_ns.size(); ++cycles)
        m_short_run_ns[cycles] = cycles * 1000000000ull / m_tck_hz;
}

void SIM_CHAIN::account_long_run(unsigned long long cycles)
{
    m_pending_ns += cycles * 1000000000ull / m_tck_hz;
    pass_pending_time();
}

// The chain's data or instruction path: the run enters device 0 and leaves the last device.
// The two scratch runs take turns as a device's input and output, so no bits move between devices
// but those the devices shift.
const SIM_BITS& SIM_CHAIN::pass_run(bool instruction_register, bool tdo_wanted)
{
    if (instruction_register)
        return pass_instruction_run();
    // A run after one that left the lines' bits queued goes through the queue too, whatever its length.
    if (m_run.size() > (m_devices.size() > 1 ? LONG_RUN_BITS : LONG_RUN_ALONE_BITS) || m_lines_queued) [[unlikely]]
        return pass_long_run(tdo_wanted);
    SIM_BITS* in = &m_run;
    SIM_BITS* out = &m_run_out;
    out->resize(in->size());
    for (std::size_t index = 0; index < m_devices.size(); std::swap(in, out)) {
        SIM_TAP_DEVICE& device = *m_devices[index];
        if (device.bypassed())
            index = pass_bypassed(index, *in, *out, tdo_wanted);
        else
            device.tap_shift_dr(*in, *out), ++index;
    }
    if (m_broken)
        in->fill(false);
    return *in;
}

// The instruction registers lie side by side (m_ir_bits): a run of any length goes through all of
// them in one shift, whatever the chain's length.
const SIM_BITS& SIM_CHAIN::pass_instruction_run()
{
    if (m_devices.empty()) {
        if (m_broken)
            m_run.fill(false);
        return m_run;
    }
    m_run_out.resize(m_run.size());
    const std::size_t length = m_ir_bits.size();
    const std::size_t count = m_run.size();
    if (count > length || (length <= 64 && count <= 64)) {
        sim_shift_through(m_ir_bits, m_run, m_run_out);
    } else if (count == length) {
        // The usual scan: every register's bits out, the new ones in.
        m_run_out.copy_from(0, m_ir_bits, 0, count);
        m_ir_bits.copy_from(0, m_run, 0, count);
    } else {
        // A run shorter than the path: the devices keep their bits where they lie, so the path's
        // words move in place (sim_shift_through would give it new ones).
        m_run_out.copy_from(0, m_ir_bits, 0, count);
        m_ir_next.resize(length);
        m_ir_next.copy_from(0, m_ir_bits, count, length - count);
        m_ir_next.copy_from(length - count, m_run, 0, count);
        std::copy(m_ir_next.words(), m_ir_next.words() + (length + 63) / 64, m_ir_bits.words());
    }
    if (m_broken)
        m_run_out.fill(false);
    return m_run_out;
}

// A long run goes through the delay lines side by side at once, and device by device only where a
// register is none.
const SIM_BITS& SIM_CHAIN::pass_long_run(bool tdo_wanted)
{
    SIM_BITS* in = &m_run;
    SIM_BITS* out = &m_run_out;
    out->resize_to_overwrite(in->size());
    for (std::size_t index = 0; index < m_devices.size(); std::swap(in, out)) {
        if (const std::size_t end = pass_delay_lines(index, *in, *out, tdo_wanted); end != index)
            index = end;
        else
            m_devices[index]->tap_shift_dr(*in, *out), ++index;
    }
    if (m_broken)
        in->fill(false);
    return *in;
}

// The devices in BYPASS side by side from first on are one delay line of a bit each: the run goes
// through all of them in one shift, so a long scan of one device costs its neighbours two moves of
// its words at most, not one per device; when they end the chain and TDO is not wanted, only their
// bits change. Returns the index past them.
std::size_t SIM_CHAIN::pass_bypassed(std::size_t first, const SIM_BITS& in, SIM_BITS& out, bool tdo_wanted)
{
    const std::size_t end = bypassed_from(first);
    const std::size_t length = end - first;
    const std::size_t at = m_devices.size() - end;
    m_delay.resize(length);
    m_delay.copy_from(0, m_bypass_bits, at, length);
    if (!tdo_wanted && end == m_devices.size() && in.size() >= length)
        m_delay.copy_from(0, in, in.size() - length, length);  // the run's last bits stay in the line
    else
        sim_shift_through(m_delay, in, out);
    m_bypass_bits.copy_from(at, m_delay, 0, length);
    return end;
}

std::size_t SIM_CHAIN::bypassed_from(std::size_t first) const
{
    if (!m_listeners_stale) [[likely]]
        return m_bypassed_end[first];
    std::size_t end = first + 1;
    while (end < m_devices.size() && m_devices[end]->bypassed())
        ++end;
    return end;
}

// The stream that moves through delay lines side by side: their bits, the one nearest TDO first,
// then the run. count bits of it from bit start on, into words from bit offset on; or, without
// words, each piece to a register entering them. A piece lies in two parts at most.
struct SIM_CHAIN::STREAM
{
    SIM_BITS_VIEW held;
    SIM_BITS_VIEW run;

    void copy(std::size_t start, std::size_t count, uint64_t* words, std::size_t offset = 0,
              SIM_DATA_REGISTER* entering = nullptr) const
    {
        if (start < held.size()) {
            const std::size_t n = std::min(count, held.size() - start);
            copy_piece(held, start, n, words, offset, entering);
            start += n;
            offset += n;
            count -= n;
        }
        if (count > 0)
            copy_piece(run, start - held.size(), count, words, offset, entering);
    }

private:
    static void copy_piece(const SIM_BITS_VIEW& from, std::size_t start, std::size_t count, uint64_t* words,
                           std::size_t offset, SIM_DATA_REGISTER* entering)
    {
        if (entering)
            entering->entering(SIM_BITS_VIEW(from.words(), from.offset() + start, count));
        else
            sim_copy_bits(words, offset, from.words(), from.offset() + start, count);
    }
};

// The data-register delay lines side by side from device first on: each register that says it is
// one, and each stretch of devices in BYPASS. The pieces of one long scan go through the same lines:
// they are kept until a capture, an update or a reset may change them (forget_delay_lines).
std::size_t SIM_CHAIN::gather_delay_lines(std::size_t first)
{
    if (m_lines_first == first)
        return m_lines_end;
    settle_delay_lines();
    m_lines_first = first;
    m_line_count = 0;
    m_lines_watched = false;
    std::size_t end = first;
    while (end < m_devices.size()) {
        if (m_devices[end]->bypassed()) {
            const std::size_t stop = bypassed_from(end);
            DELAY_LINE& line = next_line();
            line.reg = nullptr;
            line.bits = nullptr;
            line.watching = false;
            line.counting = false;
            line.bypass_at = m_devices.size() - stop;
            line.length = stop - end;
            end = stop;
            continue;
        }
        SIM_TAP_DEVICE& device = *m_devices[end];
        SIM_BITS* held = device.m_selected->delay_line();
        if (!held)
            break;
        DELAY_LINE& line = next_line();
        line.reg = device.m_selected;
        line.bits = held;
        line.watching = line.reg && line.reg->watches_entering();
        line.counting = line.reg && line.reg->counts_shifts();
        m_lines_watched = m_lines_watched || line.watching;
        line.length = held->size();
        ++end;
    }
    m_lines_end = end;
    m_lines_total = 0;
    for (std::size_t i = 0; i < m_line_count; ++i)
        m_lines_total += m_lines[i].length;
    return end;
}

SIM_CHAIN::DELAY_LINE& SIM_CHAIN::next_line()
{
    if (m_line_count == m_lines.size())
        m_lines.emplace_back();
    return m_lines[m_line_count++];
}

// A long run through delay lines side by side: what leaves them is the last one's bits, ..., the
// first one's, then the run, cut to the run's length; each keeps the bits of that stream that end
// in it. The lines' bits are set side by side once, so that each line takes its new bits, and the
// caller what leaves, in two pieces at most, however many lines the run crosses: a long scan
// through many registers (a frame for each device of a chain) costs its length and a few word
// moves per register, not a walk of the chain per register; the registers that watch what enters
// them (a stream port) see it where it lies. A run shorter than the lines (a piece of a scan longer
// than a cable hands over at once) joins their queue instead (queue_through_lines).
std::size_t SIM_CHAIN::pass_delay_lines(std::size_t first, const SIM_BITS& in, SIM_BITS& out, bool tdo_wanted)
{
    const std::size_t end = gather_delay_lines(first);
    if (m_line_count == 0)
        return first;
    const std::size_t total = m_lines_total;
    const std::size_t count = in.size();
    const bool out_read = tdo_wanted || end < m_devices.size();
    if (m_lines_queued || count < total) {
        queue_through_lines(in, out, out_read);
        return end;
    }
    m_held.resize(total);
    // The first line's bits lie just before the run; each line before it, nearer TDO. A run at least
    // as long as the lines, which nobody reads past them nor watches enter, leaves none of their bits
    // to be read: each takes the run's.
    if (out_read || m_lines_watched)
        load_delay_lines(m_held);
    const STREAM stream{m_held, in};
    tell_lines_entering(stream, count);
    std::size_t at = total;
    for (std::size_t i = 0; i < m_line_count; ++i) {
        const DELAY_LINE& line = m_lines[i];
        at -= line.length;
        if (line.bits)
            stream.copy(at + count, line.length, line.bits->words());
        else
            stream.copy(at + count, line.length, m_bypass_bits.words(), line.bypass_at);
    }
    if (out_read)
        stream.copy(0, count, out.words());
    return end;
}

// The lines' bits side by side into bits from its start, the last line's first.
void SIM_CHAIN::load_delay_lines(SIM_BITS& bits) const
{
    std::size_t at = m_lines_total;
    for (std::size_t i = 0; i < m_line_count; ++i) {
        const DELAY_LINE& line = m_lines[i];
        at -= line.length;
        if (line.bits)
            sim_copy_bits(bits.words(), at, line.bits->words(), 0, line.length);
        else
            sim_copy_bits(bits.words(), at, m_bypass_bits.words(), line.bypass_at, line.length);
    }
}

// What a run through the lines tells their registers: the bits entering each that watches them, the
// length to each that counts it. The stream holds the lines' bits before the run, then the run.
void SIM_CHAIN::tell_lines_entering(const STREAM& stream, std::size_t count) const
{
    std::size_t at = m_lines_total;
    for (std::size_t i = 0; i < m_line_count; ++i) {
        const DELAY_LINE& line = m_lines[i];
        at -= line.length;
        if (line.watching)
            stream.copy(at + line.length, count, nullptr, 0, line.reg);
        if (line.counting)
            line.reg->shifted(count);
    }
}

// A run shorter than the lines: the lines' bits wait side by side in m_queue (from m_queue_at on)
// until the scan ends, the run joins them at the TDI end and what leaves is taken from the TDO end.
// The pieces of a scan longer than one run then cost their own length each, and the lines' length
// twice for the whole scan (settle_delay_lines gives each line its bits back), not once per piece.
void SIM_CHAIN::queue_through_lines(const SIM_BITS& in, SIM_BITS& out, bool out_read)
{
    const std::size_t total = m_lines_total;
    const std::size_t count = in.size();
    if (!m_lines_queued) {
        m_queue.resize(std::max(m_queue.size(), total));
        load_delay_lines(m_queue);
        m_queue_at = 0;
        m_lines_queued = true;
    } else if (m_queue_at >= total) {
        // Past the lines' length the queue moves back to its start, once per as many bits shifted.
        sim_copy_bits(m_queue.words(), 0, m_queue.words(), m_queue_at, total);
        m_queue_at = 0;
    }
    if (m_queue.size() < m_queue_at + total + count)
        m_queue.resize(m_queue_at + total + count);
    sim_copy_bits(m_queue.words(), m_queue_at + total, in.words(), 0, count);
    const STREAM stream{SIM_BITS_VIEW(m_queue.words(), m_queue_at, total + count), {}};
    tell_lines_entering(stream, count);
    if (out_read)
        stream.copy(0, count, out.words());
    m_queue_at += count;
}

void SIM_CHAIN::settle_queued_lines()
{
    m_lines_queued = false;
    std::size_t at = m_queue_at + m_lines_total;
    for (std::size_t i = 0; i < m_line_count; ++i) {
        const DELAY_LINE& line = m_lines[i];
        at -= line.length;
        if (line.bits)
            sim_copy_bits(line.bits->words(), 0, m_queue.words(), at, line.length);
        else
            sim_copy_bits(m_bypass_bits.words(), line.bypass_at, m_queue.words(), at, line.length);
    }
}

// Shift cycles in Shift-DR or Shift-IR; with exit, the last one has TMS high and leaves for Exit1.
const SIM_BITS& SIM_CHAIN::shift_cycles(const SIM_BITS& in, bool exit)
{
    m_run = in;
    return shift_loaded_run(exit, true);
}

const SIM_BITS& SIM_CHAIN::shift_loaded_run(bool exit, bool tdo_wanted)
{
    const SIM_BITS& out = pass_run(m_state == SIM_TAP_IRSHIFT, tdo_wanted);
    account(out.size());
    static_assert(enter_event(SIM_TAP_DREXIT1) == EVENT_NONE && enter_event(SIM_TAP_IREXIT1) == EVENT_NONE,
                  "entering Exit1 tells the devices nothing");
    if (exit)
        m_state = m_state == SIM_TAP_DRSHIFT ? SIM_TAP_DREXIT1 : SIM_TAP_IREXIT1;
    return out;
}

void SIM_CHAIN::enter(SIM_TAP_STATE next)
{
    m_state = next;
    play(enter_event(next));
}

bool SIM_CHAIN::step(bool tms, bool tdi)
{
    DRIVE_SCOPE scope(*this);
    const bool tdo = cycle(tms, tdi);
    account(1);
    return tdo;
}

bool SIM_CHAIN::cycle(bool tms, bool tdi)
{
    bool tdo = false;
    if (is_shift(m_state))
        tdo = shift_one_bit(tdi, m_state == SIM_TAP_IRSHIFT);
    else
        play(LEAVE_EVENT[m_state]);
    SIM_TAP_STATE next = NEXT[m_state][tms ? 1 : 0];
    if (next != m_state || next == SIM_TAP_RESET)
        enter(next);
    return tdo;
}

void SIM_CHAIN::clock(const SIM_BITS& tms, const SIM_BITS& tdi, SIM_BITS* tdo)
{
    DRIVE_SCOPE scope(*this);
    std::size_t count = tms.size();
    std::size_t index = 0;
    while (index < count) {
        if (is_shift(m_state)) {
            // A run of shift cycles up to and including the one with TMS high.
            std::size_t high = tms.find(true, index);
            std::size_t end = high < count ? high + 1 : count;
            const SIM_BITS& out = shift_cycles(tdi.slice(index, end - index), high < count);
            if (tdo)
                tdo->copy_from(index, out, 0, out.size());
            index = end;
        } else if (is_stable(m_state) && !tms.get(index) && m_state != SIM_TAP_RESET) {
            // A run of cycles that stay in Idle or a Pause state.
            std::size_t high = tms.find(true, index);
            std::size_t run = high - index;
            if (m_state == SIM_TAP_IDLE)
                idle_devices(run);
            account(run);
            index = high;
        } else if (m_state == SIM_TAP_RESET && tms.get(index)) {
            // A run of cycles held in Test-Logic-Reset: the devices are reset once, as often as
            // that is asked, so a long hold costs no more than one reset.
            std::size_t low = tms.find(false, index);
            std::size_t end = low < count ? low : count;
            enter(SIM_TAP_RESET);
            account(end - index);
            index = end;
        } else {
            bool bit = cycle(tms.get(index), tdi.get(index));
            account(1);
            if (tdo)
                tdo->set(index, bit);
            ++index;
        }
    }
}

void SIM_CHAIN::goto_state(SIM_TAP_STATE target)
{
    if (target == SIM_TAP_RESET) {
        test_logic_reset();
        return;
    }
    walk(target);
}

// A walk is a few cycles: its time is accounted once, at its end.
void SIM_CHAIN::walk(SIM_TAP_STATE target)
{
    DRIVE_SCOPE scope(*this);
    const WALK_PLAN& plan = WALK_PLAN_TABLE[m_state][target];
    for (int i = 0; i < plan.event_count; ++i)
        play(plan.events[i]);
    m_state = target;
    account(plan.cycles);
}

template <SIM_TAP_STATE FROM, SIM_TAP_STATE TO>
void SIM_CHAIN::walk_planned()
{
    static constexpr WALK_PLAN plan = WALK_PLAN_TABLE[FROM][TO];
    DRIVE_SCOPE scope(*this);
    [this]<std::size_t... EVENT>(std::index_sequence<EVENT...>) {
        (play(plan.events[EVENT]), ...);
    }(std::make_index_sequence<plan.event_count>{});
    m_state = TO;
    account(plan.cycles);
}

void SIM_CHAIN::capture_dr()
{
    refresh_listeners();
    if (m_any_bypassed)
        m_bypass_bits.fill(false);
    for (SIM_TAP_DEVICE* device : m_scan_counters)
        ++device->m_dr_scans;
    for (SIM_TAP_DEVICE* device : m_dr_listeners)
        device->tap_capture_dr();
}

// A capture comes before every update, and a device added or removed is listed at once: the lists hold.
void SIM_CHAIN::update_dr()
{
    for (SIM_TAP_DEVICE* device : m_dr_listeners)
        device->tap_update_dr();
}

void SIM_CHAIN::list_listeners()
{
    m_listeners_stale = false;
    m_dr_listeners.clear();
    m_idle_listeners.clear();
    m_scan_counters.clear();
    for (const auto& device : m_devices) {
        if (device->hears_dr_scans())
            m_dr_listeners.push_back(device.get());
        device->m_idle_listed = device->hears_idle();
        if (device->m_idle_listed)
            m_idle_listeners.push_back(device.get());
        if (device->counts_dr_scans())
            m_scan_counters.push_back(device.get());
    }
    m_any_bypassed = m_dr_listeners.size() < m_devices.size();
    // Only an Update-IR or a reset moves a device into BYPASS or out of it, and either lists again.
    m_bypassed_end.resize(m_devices.size());
    for (std::size_t index = m_devices.size(); index-- > 0;)
        m_bypassed_end[index] =
            index + 1 < m_devices.size() && m_devices[index + 1]->bypassed() ? m_bypassed_end[index + 1] : index + 1;
}

void SIM_CHAIN::play(uint8_t event)
{
    switch (WALK_EVENT(event)) {
    case EVENT_IDLE_CLOCK: idle_devices(1); break;
    case EVENT_CAPTURE_DR: forget_delay_lines(); capture_dr(); break;
    case EVENT_CAPTURE_IR: forget_delay_lines(); capture_ir(); break;
    // A walk leaves Shift with TDI high; what comes out is not kept.
    case EVENT_SHIFT_DR: shift_one_bit(true, false); break;
    case EVENT_SHIFT_IR: shift_one_bit(true, true); break;
    case EVENT_UPDATE_DR: end_delay_lines(); update_dr(); break;
    case EVENT_UPDATE_IR: end_delay_lines(); update_ir(); break;
    case EVENT_RESET: forget_delay_lines(); reset_devices(); break;
    default: break;
    }
}


void SIM_CHAIN::idle_devices(unsigned long long clocks)
{
    forget_delay_lines();
    refresh_listeners();
    for (SIM_TAP_DEVICE* device : m_idle_listeners)
        device->tap_idle(static_cast<unsigned long>(clocks));
}

// One cycle in Shift-DR or Shift-IR: its TDO.
bool SIM_CHAIN::shift_one_bit(bool tdi, bool instruction_register)
{
    m_run = SIM_BITS::from_value(tdi, 1);
    return pass_run(instruction_register, true).get(0);
}

void SIM_CHAIN::shift(const SIM_BITS& tdi, SIM_BITS* tdo, bool exit)
{
    if (!is_shift(m_state) || tdi.empty())
        return;
    DRIVE_SCOPE scope(*this);
    const SIM_BITS& out = shift_cycles(tdi, exit);
    if (tdo)
        *tdo = out;
}

void SIM_CHAIN::shift(const uint64_t* tdi, std::size_t count, uint64_t* tdo, bool exit)
{
    if (!is_shift(m_state) || count == 0)
        return;
    DRIVE_SCOPE scope(*this);
    m_run.assign_words(tdi, count);
    const SIM_BITS& out = shift_loaded_run(exit, tdo != nullptr);
    if (tdo)
        std::copy(out.words(), out.words() + (count + 63) / 64, tdo);
}

void SIM_CHAIN::idle(unsigned long long clocks)
{
    DRIVE_SCOPE scope(*this);
    if (m_state != SIM_TAP_IDLE)
        walk(SIM_TAP_IDLE);
    if (clocks == 0)
        return;
    idle_devices(clocks);
    account(clocks);
}

void SIM_CHAIN::test_logic_reset()
{
    DRIVE_SCOPE scope(*this);
    for (int i = 0; i < 5; ++i)
        cycle(true, true);
    account(5);
}

void SIM_CHAIN::run(std::span<const SIM_SCAN> request)
{
    for (const SIM_SCAN& scan : request)
        run_scan(scan);
}

// The calls a cable would make for the scan, in turn: each is a drive call of its own, so work a
// device defers runs between them as it would.
void SIM_CHAIN::run_scan(const SIM_SCAN& scan)
{
    const SIM_TAP_STATE pause = scan.instruction ? SIM_TAP_IRPAUSE : SIM_TAP_DRPAUSE;
    if (!(scan.continues && m_state == pause) && m_state != SIM_TAP_IDLE && m_state != SIM_TAP_RESET)
        walk(SIM_TAP_IDLE);
    if (m_state == SIM_TAP_IDLE)
        scan.instruction ? walk_planned<SIM_TAP_IDLE, SIM_TAP_IRSHIFT>() : walk_planned<SIM_TAP_IDLE, SIM_TAP_DRSHIFT>();
    else
        walk(scan.instruction ? SIM_TAP_IRSHIFT : SIM_TAP_DRSHIFT);
    shift(scan.tdi, scan.count, scan.tdo, true);
    if (scan.more)
        walk(pause);
    else if (m_state == SIM_TAP_DREXIT1)
        walk_planned<SIM_TAP_DREXIT1, SIM_TAP_IDLE>();
    else if (m_state == SIM_TAP_IREXIT1)
        walk_planned<SIM_TAP_IREXIT1, SIM_TAP_IDLE>();
    else
        walk(SIM_TAP_IDLE);
}
