// The JTAG chain of one simulated cable: the devices from TDI (index 0) to TDO and the one IEEE 1149.1
// TAP state machine they share.
//
// Everything that drives the chain - raw TMS/TDI cycles or the helpers below that the JTAG client's
// register accesses use - goes through the same state machine, so a device sees the same captures,
// shifts and updates whichever call made them. Runs of cycles in Shift-DR / Shift-IR and in
// Run-Test/Idle are handed to the devices whole; single cycles step the state machine.
//
// The chain walks its device list while it drives, so a device model never adds or removes a device
// from its own callbacks: it hands the change to defer(), which runs it once the drive call in
// progress returns.
#pragma once

#include "platform/corelib/corelib_general.h"
#include "platform/sim/sim_tap.h"

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <vector>

// States, numbered as the byte-code players number them.
enum SIM_TAP_STATE : int
{
    SIM_TAP_RESET = 0,
    SIM_TAP_IDLE = 1,
    SIM_TAP_DRSELECT = 2,
    SIM_TAP_DRCAPTURE = 3,
    SIM_TAP_DRSHIFT = 4,
    SIM_TAP_DREXIT1 = 5,
    SIM_TAP_DRPAUSE = 6,
    SIM_TAP_DREXIT2 = 7,
    SIM_TAP_DRUPDATE = 8,
    SIM_TAP_IRSELECT = 9,
    SIM_TAP_IRCAPTURE = 10,
    SIM_TAP_IRSHIFT = 11,
    SIM_TAP_IREXIT1 = 12,
    SIM_TAP_IRPAUSE = 13,
    SIM_TAP_IREXIT2 = 14,
    SIM_TAP_IRUPDATE = 15,
};

// The most TAPs a chain may hold: the JTAG server scans no more.
constexpr std::size_t SIM_CHAIN_MAX_DEVICES = 64;

// One register scan of a request (SIM_CHAIN::run): to Shift-IR or Shift-DR (straight from that
// register's Pause state when it continues a scan paused there, else by way of Run-Test/Idle), count
// bits from tdi words (tdo words, when given, receive as many), then to that Pause state when more
// follows, else to Run-Test/Idle. A plain aggregate, built whole where it is used (a cable makes
// one per scan it hands over).
struct SIM_SCAN
{
    bool instruction;
    bool continues;
    bool more;
    std::size_t count;
    const uint64_t* tdi;
    uint64_t* tdo;
};

// The state that one TCK cycle with this TMS leads to.
SIM_TAP_STATE sim_tap_next(SIM_TAP_STATE state, bool tms);
// The TMS bit of the next cycle on the shortest walk from state toward target.
bool sim_tap_walk_bit(SIM_TAP_STATE state, SIM_TAP_STATE target);

class SIM_CHAIN
{
public:
    SIM_CHAIN() { set_tck_hz(24000000); }
    SIM_CHAIN(const SIM_CHAIN&) = delete;
    SIM_CHAIN& operator=(const SIM_CHAIN&) = delete;

    // ---- Devices (index 0 is driven by the cable's TDI) ----
    std::size_t size() const { return m_devices.size(); }
    SIM_TAP_DEVICE& device(std::size_t index) const { return *m_devices.at(index); }
    // Between drive calls only; from inside one, through defer().
    SIM_TAP_DEVICE& add(std::unique_ptr<SIM_TAP_DEVICE> device);
    SIM_TAP_DEVICE& insert(std::size_t index, std::unique_ptr<SIM_TAP_DEVICE> device);
    std::unique_ptr<SIM_TAP_DEVICE> remove(std::size_t index);
    // Changes whenever a device is added or removed (a JTAG server rescans a chain that changed).
    unsigned long generation() const { return m_generation; }
    // Runs work when the outermost drive call in progress (clock, step, goto_state, shift, idle,
    // test_logic_reset) returns, in the order deferred; at once when the chain is not being driven.
    void defer(std::function<void()> work);

    // ---- Faults ----
    // A broken chain: TDO reads 0 whatever the devices do.
    void set_broken(bool broken) { m_broken = broken; }
    bool broken() const { return m_broken; }

    // ---- Pins ----
    // The cable's pins as a device sees them (HWL_PIN bits; all high without a cable).
    void set_pin_source(std::function<unsigned long()> source) { m_pin_source = std::move(source); }
    unsigned long pins() const { return m_pin_source ? m_pin_source() : ~0ul; }

    // ---- Time ----
    // TCK frequency; every cycle advances the platform clock by one period.
    void set_tck_hz(unsigned long hz);
    unsigned long tck_hz() const { return m_tck_hz; }
    unsigned long long cycles() const { return m_cycles; }

    // ---- Driving ----
    SIM_TAP_STATE state() const { return m_state; }
    // Raw cycles: cycle i drives tms bit i and tdi bit i; tdo (when given: same size, zeroed) receives
    // TDO, 0 for the cycles outside Shift-DR and Shift-IR.
    void clock(const SIM_BITS& tms, const SIM_BITS& tdi, SIM_BITS* tdo);
    // One cycle; returns TDO.
    bool step(bool tms, bool tdi = true);
    // Walks to target (TDI 1). From a Pause state toward Shift the walk skips Capture, as the state
    // machine does.
    void goto_state(SIM_TAP_STATE target);
    // In Shift-DR or Shift-IR: shifts tdi.size() bits, the last with TMS = exit (to Exit1); tdo (when
    // given) receives as many bits.
    void shift(const SIM_BITS& tdi, SIM_BITS* tdo, bool exit);
    // The same from and into word buffers (bit i is bit i % 64 of word i / 64); tdo may be null.
    void shift(const uint64_t* tdi, std::size_t count, uint64_t* tdo, bool exit);
    // Walks to Run-Test/Idle and spends clocks cycles there.
    void idle(unsigned long long clocks);
    // Five TMS-high cycles.
    void test_logic_reset();
    // A request, the scans a cable hands over at once, run in turn in one call: the same cycles,
    // device events, deferred work and time as the walks and shifts they stand for, each made by
    // its own drive call.
    void run(std::span<const SIM_SCAN> request);

private:
    friend class SIM_TAP_DEVICE; // marks the lists of listeners stale
    // Held by every drive call; the outermost one runs the deferred work as it returns.
    class DRIVE_SCOPE;

    // The steps of every scan, used only in sim_chain.cpp: declared inline so that the compiler may
    // fold them into the drive calls (a shared library's own functions are otherwise kept out of
    // line, as a library loaded before it could replace them).
    bool cycle(bool tms, bool tdi);
    // The walk of goto_state to any state but Test-Logic-Reset, as a drive call of its own.
    inline void walk(SIM_TAP_STATE target);
    // The same walk between two states known where it is written: its events are told one by one,
    // with no table look-up or loop (the walks into and out of a scan's Shift state).
    template <SIM_TAP_STATE FROM, SIM_TAP_STATE TO>
    void walk_planned();
    inline void run_scan(const SIM_SCAN& scan);
    void run_deferred();
    // The run in m_run as it leaves the chain; valid until the next run (without tdo_wanted, its
    // bits are not worked out past the last device that takes data). It and shift_loaded_run
    // are always inlined into the shifts: left to the compiler, whether they are depends on the
    // sources batched with this one, and a call per scan is about 1 % of a loader's run.
    [[gnu::always_inline]] inline const SIM_BITS& pass_run(bool instruction_register, bool tdo_wanted);
    const SIM_BITS& pass_instruction_run();
    const SIM_BITS& pass_long_run(bool tdo_wanted);
    inline std::size_t pass_bypassed(std::size_t first, const SIM_BITS& in, SIM_BITS& out, bool tdo_wanted);
    std::size_t pass_delay_lines(std::size_t first, const SIM_BITS& in, SIM_BITS& out, bool tdo_wanted);
    // The delay lines from device first on (pass_delay_lines), in chain order; returns the index past them.
    std::size_t gather_delay_lines(std::size_t first);
    struct DELAY_LINE;
    struct STREAM;
    DELAY_LINE& next_line();
    void load_delay_lines(SIM_BITS& bits) const;
    void tell_lines_entering(const STREAM& stream, std::size_t count) const;
    void queue_through_lines(const SIM_BITS& in, SIM_BITS& out, bool out_read);
    // Gives each delay line its bits back from the queue, where a long scan's pieces left them:
    // before anything else reads or changes a register (a capture, an update, a run device by
    // device, another set of lines, a device added or removed).
    void settle_delay_lines()
    {
        if (m_lines_queued) [[unlikely]]
            settle_queued_lines();
    }
    void settle_queued_lines();
    // The index past the devices in BYPASS side by side from first on.
    std::size_t bypassed_from(std::size_t first) const;
    void lay_out_bypass_bits();
    void lay_out_instruction_bits();
    // What the device at index holds after an Update-IR or a reset: its instruction in effect (in
    // m_ir_held), and whether every Update-IR is told to it.
    void note_instruction(std::size_t index);
    // Whether every Update-IR is told to the device at index, from its instruction in effect.
    void note_telling(std::size_t index)
    {
        const IR_PLACE& place = m_ir_places[index];
        const bool quiet = place.plain && m_devices[index]->instruction() == place.bypass;
        uint64_t& word = m_ir_always_told[index / 64];
        const uint64_t bit = uint64_t(1) << (index % 64);
        word = quiet ? word & ~bit : word | bit;
    }
    void capture_ir();
    void update_ir();
    void update_told_devices();
    inline void tell_update_ir(std::size_t index);
    void reset_devices();
    void forget_delay_lines() { m_lines_first = SIZE_MAX; }
    // The scan that queued the lines' bits ends at an update (a scan leaves Shift for Update, or
    // for Pause and back), and the devices change between drive calls: the lines take their bits
    // back then. A capture, a reset or an idle clock comes only after an update.
    void end_delay_lines()
    {
        settle_delay_lines();
        forget_delay_lines();
    }
    const SIM_BITS& shift_cycles(const SIM_BITS& in, bool exit);
    [[gnu::always_inline]] inline const SIM_BITS& shift_loaded_run(bool exit, bool tdo_wanted);
    inline void enter(SIM_TAP_STATE next);
    // What a cycle does to the devices (the table of walks in sim_chain.cpp).
    [[gnu::always_inline]] inline void play(uint8_t event);
    // A data-register capture or update, told to the devices that hear it (most of a chain's
    // devices are in BYPASS, and every scan brings both). A device changes what it hears at an
    // Update-IR or a reset, the first time it ignores idle clocks, or when its model says idle
    // clocks matter to it again or no longer (listening_changed): the lists are made again before
    // the next capture or idle clock, and at once when a device is added or removed.
    inline void capture_dr();
    inline void update_dr();
    inline void idle_devices(unsigned long long clocks);
    void refresh_listeners()
    {
        if (m_listeners_stale) [[unlikely]]
            list_listeners();
    }
    void list_listeners();
    bool shift_one_bit(bool tdi, bool instruction_register);
    // Counts cycles and passes their time to the platform clock; a short run (every scan's) is a
    // table look-up and an add.
    void account(unsigned long long cycles)
    {
        m_cycles += cycles;
        if (cycles >= m_short_run_ns.size()) {
            account_long_run(cycles);
            return;
        }
        m_pending_ns += m_short_run_ns[cycles];
        pass_pending_time();
    }
    void account_long_run(unsigned long long cycles);
    // The whole microseconds go to the platform clock, the rest waits. Most runs (a walk, a register
    // scan, a few idle clocks) complete no microsecond: they stop at one test rather than divide.
    // Chains are driven under the world's lock (the JTAG server runs every call on them holding
    // it), so no two chains pass time at once, as gen_clock_pass_us asks.
    void pass_pending_time()
    {
        if (m_pending_ns < 1000)
            return;
        const unsigned long long microseconds = m_pending_ns / 1000;
        m_pending_ns -= microseconds * 1000;
        gen_clock_pass_us(microseconds);
    }

    std::vector<std::unique_ptr<SIM_TAP_DEVICE>> m_devices;
    // The devices that hear data-register scans and idle clocks, in chain order: listed again after
    // a device changes what it hears (an instruction into or out of BYPASS, a model found to ignore
    // idle clocks, idle clocks that come to matter to a model or no longer) or the chain changes.
    std::vector<SIM_TAP_DEVICE*> m_dr_listeners;
    std::vector<SIM_TAP_DEVICE*> m_idle_listeners;
    std::vector<SIM_TAP_DEVICE*> m_scan_counters; // devices that stop answering after a number of scans
    // By device, the index past the devices in BYPASS side by side after it (bypassed_from), listed
    // with the listeners.
    std::vector<std::size_t> m_bypassed_end;
    bool m_any_bypassed = false;
    bool m_listeners_stale = true;
    SIM_TAP_STATE m_state = SIM_TAP_RESET;
    unsigned long m_generation = 0;
    bool m_broken = false;
    unsigned long m_tck_hz = 1;
    // The time of the short runs (walks, a few idle clocks), worked out once per TCK rate: the run
    // of every scan would otherwise cost a 64-bit division.
    std::array<unsigned long long, 64> m_short_run_ns{};
    unsigned long long m_cycles = 0;
    unsigned long long m_pending_ns = 0;
    unsigned m_drive_depth = 0;
    std::vector<std::function<void()>> m_deferred;
    // Exceptions in flight when the first work of m_deferred was deferred.
    int m_deferred_exceptions = 0;
    std::function<unsigned long()> m_pin_source;
    // Scratch runs kept between shifts, so long scans do not allocate.
    SIM_BITS m_run;
    SIM_BITS m_run_out;
    // The bits of the BYPASS registers side by side that a short run goes through, the one nearest TDO
    // first.
    SIM_BITS m_delay;
    // The BYPASS bits of the devices, the one nearest TDO first (lay_out_bypass_bits).
    SIM_BITS m_bypass_bits;
    // The delay lines a long run goes through at once: a register, or devices in BYPASS side by side.
    struct DELAY_LINE
    {
        SIM_DATA_REGISTER* reg = nullptr;   // a data register, or null
        SIM_BITS* bits = nullptr;           // a register's bits; null for devices in BYPASS
        bool watching = false;              // the data register looks at the bits entering it
        bool counting = false;              // the data register counts the bits moved through it
        std::size_t bypass_at = 0;          // where the devices in BYPASS keep theirs in m_bypass_bits
        std::size_t length = 0;
    };
    // Kept between runs with the buffers of their bits; the first m_line_count are in use, the
    // lines from device m_lines_first to m_lines_end (none when m_lines_first is SIZE_MAX).
    std::vector<DELAY_LINE> m_lines;
    std::size_t m_line_count = 0;
    std::size_t m_lines_first = SIZE_MAX;
    std::size_t m_lines_end = 0;
    std::size_t m_lines_total = 0;  // the bits of the lines in use
    bool m_lines_watched = false;   // a line in use watches what enters it
    // The lines' bits before a run, the last line's first: the run enters after them.
    SIM_BITS m_held;
    // While m_lines_queued, the lines' bits are those of m_queue from m_queue_at on, the last
    // line's first, not their registers' (queue_through_lines).
    SIM_BITS m_queue;
    std::size_t m_queue_at = 0;
    bool m_lines_queued = false;
    // The devices' instruction registers side by side, the one nearest TDO first (each device's bits
    // from m_ir_places[index].at); what Capture-IR loads into them where the model captures the usual value;
    // each device's instruction in effect, laid out the same way.
    SIM_BITS m_ir_bits;
    SIM_BITS m_ir_capture;
    SIM_BITS m_ir_held;
    SIM_BITS m_ir_next;   // scratch: the path's bits after a run shorter than it
    // By device: where its bits start, their length, its BYPASS code, plain_instruction_register().
    struct IR_PLACE
    {
        std::size_t at = 0;
        unsigned length = 0;
        uint32_t bypass = 0;
        bool plain = false;
    };
    std::vector<IR_PLACE> m_ir_places;
    std::vector<std::size_t> m_ir_captured_by_model; // the devices that capture a value of their own
    // Masks of devices (bit k of word k / 64: device k): those every Update-IR is told to (a model
    // not plain, or one whose instruction in effect is not BYPASS), and scratch for one update.
    std::vector<uint64_t> m_ir_always_told;
    std::vector<uint64_t> m_ir_told;
    // By word of m_ir_bits, the first and last device with bits in it, and (on a chain of at most 64
    // devices) the mask of them.
    std::vector<std::pair<std::size_t, std::size_t>> m_ir_word_devices;
    std::vector<uint64_t> m_ir_word_mask;
};
