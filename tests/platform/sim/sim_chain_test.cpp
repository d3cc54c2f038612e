#include "platform/sim/sim_chain.h"

#include "platform/sim/sim_world.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A device whose register (instruction 0x0AA) counts captures and updates.
class COUNTING_DEVICE : public SIM_TAP_DEVICE
{
public:
    explicit COUNTING_DEVICE(const SIM_DEVICE_DESCRIPTION& description) : SIM_TAP_DEVICE(description)
    {
        add_register(0x0AA, std::make_unique<SIM_REGISTER>(
                                8, [this] { ++captures; return SIM_BITS::from_value(0x5A, 8); },
                                [this](const SIM_BITS& value) { updates.push_back(value.value()); }));
    }
    int captures = 0;
    std::vector<uint64_t> updates;
    unsigned long idle_clocks = 0;
    int resets = 0;

protected:
    void on_idle(unsigned long clocks) override { idle_clocks += clocks; }
    void on_reset() override { ++resets; }
};

// A device to which idle clocks matter under instruction 0x0BB, or while a job runs: an update of its
// register (instruction 0x0AA) starts one that lasts as many idle clocks as the value written. Each
// instruction selects a register of its own, so none of them puts the device in BYPASS.
class TIMED_DEVICE : public COUNTING_DEVICE
{
public:
    explicit TIMED_DEVICE(const SIM_DEVICE_DESCRIPTION& description) : COUNTING_DEVICE(description)
    {
        add_register(0x0AA, m_job_register);
        add_register(0x0BB, std::make_unique<SIM_REGISTER>(8));
    }

protected:
    void on_idle(unsigned long clocks) override
    {
        COUNTING_DEVICE::on_idle(clocks);
        if (m_job == 0)
            return;
        m_job -= std::min<unsigned long>(m_job, clocks);
        if (m_job == 0)
            listening_changed();
    }
    bool idle_clocks_matter() const override { return instruction() == 0x0BB || m_job != 0; }

private:
    unsigned long m_job = 0;
    SIM_REGISTER m_job_register{8, SIM_REGISTER::CAPTURE{}, [this](const SIM_BITS& value) {
                                    m_job = static_cast<unsigned long>(value.value());
                                    listening_changed();
                                }};
};

// A device that, on each update of its register (instruction 0x0AA), defers adding a device behind
// itself; the deferred work notes how far the chain had got when it ran.
class GROWING_DEVICE : public COUNTING_DEVICE
{
public:
    explicit GROWING_DEVICE(const SIM_DEVICE_DESCRIPTION& description) : COUNTING_DEVICE(description)
    {
        add_register(0x0AA, m_grow);
    }
    std::vector<unsigned long long> grown_at_cycle;
    std::vector<unsigned long> grown_after_idle;

private:
    void grow()
    {
        SIM_CHAIN* on = chain();
        on->defer([this, on] {
            grown_at_cycle.push_back(on->cycles());
            grown_after_idle.push_back(idle_clocks);
            on->add(std::make_unique<COUNTING_DEVICE>(sim_spec("counting", "g", 0x020B20DD, 10)));
        });
    }
    SIM_REGISTER m_grow{8, {}, [this](const SIM_BITS&) { grow(); }};
};

TEST(SimChain, DeferredWorkRunsWhenTheOutermostDriveCallReturns)
{
    SIM_CHAIN chain;
    auto& device = static_cast<GROWING_DEVICE&>(chain.add(std::make_unique<GROWING_DEVICE>(
        sim_spec("growing", "d", 0x020B10DD, 10))));
    const unsigned long generation = chain.generation();
    chain.test_logic_reset();
    chain.goto_state(SIM_TAP_IRSHIFT);
    chain.shift(SIM_BITS::from_value(0x0AA, 10), nullptr, true);

    // One raw call (from Exit1-IR): two DR scans, each through Update-DR, then Idle. The work both
    // updates defer runs once the whole call is over.
    const unsigned long long before = chain.cycles();
    const std::string tms = "1100" "00000001" "1" "100" "00000001" "1" "0";
    SIM_BITS tms_bits(tms.size());
    for (std::size_t i = 0; i < tms.size(); ++i)
        tms_bits.set(i, tms[i] == '1');
    chain.clock(tms_bits, SIM_BITS(tms.size()), nullptr);
    ASSERT_EQ(device.grown_at_cycle.size(), 2u);
    EXPECT_EQ(device.grown_at_cycle[0], before + tms.size());
    EXPECT_EQ(device.grown_at_cycle[1], before + tms.size());
    EXPECT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain.generation(), generation + 2);

    // A walk nested in a drive call does not run the work: idle() walks through Update-DR and only
    // then spends its clocks.
    chain.goto_state(SIM_TAP_DRSHIFT);
    chain.shift(SIM_BITS(30), nullptr, true);
    chain.idle(100);
    ASSERT_EQ(device.grown_after_idle.size(), 3u);
    EXPECT_EQ(device.grown_after_idle[2], device.idle_clocks);
    EXPECT_GE(device.idle_clocks, 100u);
    EXPECT_EQ(chain.size(), 4u);

    // Outside a drive call, work runs at once.
    bool ran = false;
    chain.defer([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(SimChain, EveryStateReachesEveryOtherWithinEightCycles)
{
    for (int from = 0; from < 16; ++from)
        for (int to = 0; to < 16; ++to) {
            SIM_TAP_STATE state = SIM_TAP_STATE(from);
            int steps = 0;
            while (state != to && steps <= 8) {
                state = sim_tap_next(state, sim_tap_walk_bit(state, SIM_TAP_STATE(to)));
                ++steps;
            }
            EXPECT_EQ(to, state) << from << " -> " << to;
        }
}

// A device that notes, in order, everything the chain does to it: captures, shifted bits, updates,
// idle clocks and resets.
class LOGGING_DEVICE : public SIM_TAP_DEVICE
{
public:
    explicit LOGGING_DEVICE(const SIM_DEVICE_DESCRIPTION& description) : SIM_TAP_DEVICE(description)
    {
        add_register(0x0AA, m_register);
    }
    std::string log;

protected:
    void on_idle(unsigned long clocks) override { log += "idle" + std::to_string(clocks) + " "; }
    void on_reset() override { log += "reset "; }
    void on_instruction(uint32_t instruction) override { log += "ir" + std::to_string(instruction) + " "; }

private:
    class REGISTER : public SIM_DATA_REGISTER
    {
    public:
        explicit REGISTER(std::string& log) : m_log(log) {}
        void capture() override { m_log += "capture "; }
        void shift(const SIM_BITS& in, SIM_BITS& out) override
        {
            m_log += "shift" + in.to_string() + " ";
            out.fill(false);
        }
        void update() override { m_log += "update "; }

    private:
        std::string& m_log;
    };
    REGISTER m_register{log};
};

// A chain of one logging device with its register selected, stepped to state; the log starts there.
LOGGING_DEVICE& logging_device_at(SIM_CHAIN& chain, SIM_TAP_STATE state)
{
    auto& device = static_cast<LOGGING_DEVICE&>(
        chain.add(std::make_unique<LOGGING_DEVICE>(sim_spec("logging", "l", 0, 8))));
    chain.test_logic_reset();
    chain.goto_state(SIM_TAP_IRSHIFT);
    chain.shift(SIM_BITS::from_value(0x0AA, 8), nullptr, true);
    while (chain.state() != state)
        chain.step(sim_tap_walk_bit(chain.state(), state));
    device.log.clear();
    return device;
}

// goto_state plays a walk from a table: each walk must do to the devices what its cycles, stepped
// one by one, do.
TEST(SimChain, AWalkDoesWhatItsCyclesDo)
{
    for (int from = 0; from < 16; ++from)
        for (int to = 1; to < 16; ++to) {
            SIM_CHAIN walked, stepped;
            LOGGING_DEVICE* devices[2] = {&logging_device_at(walked, SIM_TAP_STATE(from)),
                                          &logging_device_at(stepped, SIM_TAP_STATE(from))};
            walked.goto_state(SIM_TAP_STATE(to));
            while (stepped.state() != SIM_TAP_STATE(to))
                stepped.step(sim_tap_walk_bit(stepped.state(), SIM_TAP_STATE(to)));
            EXPECT_EQ(devices[1]->log, devices[0]->log) << from << " -> " << to;
            EXPECT_EQ(stepped.cycles(), walked.cycles()) << from << " -> " << to;
            EXPECT_EQ(SIM_TAP_STATE(to), walked.state());
            if (from == SIM_TAP_IDLE && to == SIM_TAP_DRSHIFT) {
                EXPECT_EQ("idle1 capture ", devices[0]->log);
            }
            if (from == SIM_TAP_DRSHIFT && to == SIM_TAP_IDLE) {
                EXPECT_EQ("shift1 update ", devices[0]->log);
            }
        }
}

// A request hands the chain at once what a cable would drive call by call: for each scan a walk to
// its Shift state (straight from its own Pause state when it continues a scan paused there, else by
// way of Run-Test/Idle), the bits, a walk to Pause or Run-Test/Idle.
TEST(SimChain, ARequestDoesWhatItsCallsDo)
{
    struct CASE
    {
        SIM_TAP_STATE from;
        SIM_SCAN scan;  // its bits are set below
        const char* log;  // what the device sees, where it tells the case apart
    } cases[] = {
        {SIM_TAP_IDLE, {false, false, false, 12, nullptr, nullptr}, "idle1 capture shift000000000000 update "},
        {SIM_TAP_RESET, {true, false, false, 8, nullptr, nullptr}, "idle1 ir170 "},
        {SIM_TAP_DRPAUSE, {false, true, true, 5, nullptr, nullptr}, "shift00000 "},
        {SIM_TAP_DRPAUSE, {false, false, false, 5, nullptr, nullptr}, "update idle1 capture shift00000 update "},
        {SIM_TAP_IRPAUSE, {false, true, false, 4, nullptr, nullptr}, nullptr},
        {SIM_TAP_DREXIT1, {true, false, true, 8, nullptr, nullptr}, nullptr},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + (c.scan.instruction ? " IR" : " DR") +
                     (c.scan.continues ? " continues" : "") + (c.scan.more ? " more" : ""));
        SIM_CHAIN requested, called;
        LOGGING_DEVICE* devices[2] = {&logging_device_at(requested, c.from), &logging_device_at(called, c.from)};
        const uint64_t tdi = c.scan.instruction ? 0x0AA : 0;
        uint64_t requested_tdo = ~uint64_t(0), called_tdo = ~uint64_t(0);
        SIM_SCAN scan = c.scan;
        scan.tdi = &tdi;
        scan.tdo = &requested_tdo;
        requested.run(std::span(&scan, 1));

        const SIM_TAP_STATE pause = scan.instruction ? SIM_TAP_IRPAUSE : SIM_TAP_DRPAUSE;
        if (!(scan.continues && c.from == pause) && c.from != SIM_TAP_IDLE && c.from != SIM_TAP_RESET)
            called.goto_state(SIM_TAP_IDLE);
        called.goto_state(scan.instruction ? SIM_TAP_IRSHIFT : SIM_TAP_DRSHIFT);
        called.shift(&tdi, scan.count, &called_tdo, true);
        called.goto_state(scan.more ? pause : SIM_TAP_IDLE);

        EXPECT_EQ(devices[1]->log, devices[0]->log);
        if (c.log) {
            EXPECT_EQ(c.log, devices[0]->log);
        }
        EXPECT_EQ(called.cycles(), requested.cycles());
        EXPECT_EQ(called.state(), requested.state());
        EXPECT_EQ(called_tdo, requested_tdo);
    }
}

// An access hands over its instruction load and its data scan as one request.
TEST(SimChain, ARequestRunsItsScansInTurn)
{
    SIM_CHAIN chain;
    LOGGING_DEVICE& device = logging_device_at(chain, SIM_TAP_IDLE);
    const unsigned long long before = chain.cycles();
    const uint64_t instruction = 0x0AA, data = 0x2D;
    uint64_t captured = ~uint64_t(0);
    const SIM_SCAN scans[] = {{true, false, false, 8, &instruction, nullptr},
                              {false, false, false, 6, &data, &captured}};
    chain.run(scans);
    EXPECT_EQ("idle1 ir170 idle1 capture shift101101 update ", device.log);
    // Each scan: Select-DR(, Select-IR), Capture, its bits (the last to Exit1), Update, Idle.
    EXPECT_EQ((4 + 8 + 2) + (3 + 6 + 2), chain.cycles() - before);
    EXPECT_EQ(SIM_TAP_IDLE, chain.state());
    EXPECT_EQ(0u, captured) << "the register shifts out zeros, and the word past the scan is cleared";
}

TEST(SimChain, RawCyclesDriveCaptureShiftUpdateAndIdle)
{
    SIM_CHAIN chain;
    auto& device = static_cast<COUNTING_DEVICE&>(chain.add(std::make_unique<COUNTING_DEVICE>(
        sim_spec("counting", "c", 0x020B10DD, 10))));
    int resets_before = device.resets;

    // IR scan of 0x0AA, then a DR scan of 8 bits that writes 0xC3 and reads the capture 0x5A, then
    // Pause-DR and back to Shift-DR without a second capture, then 4 idle clocks.
    std::string tms, tdi;
    auto cycles = [&](const char* t, const char* d) { tms += t; tdi += d; };
    cycles("11111", "00000");           // reset
    cycles("01100", "00000");           // Idle, Select-DR, Select-IR, Capture-IR, Shift-IR
    cycles("0000000001", "0101010100"); // 10 IR bits of 0x0AA (bit 0 first), last with TMS 1
    cycles("10", "00");                 // Update-IR, Idle
    cycles("100", "000");               // Select-DR, Capture-DR, Shift-DR
    cycles("00000001", "11000011");     // 0xC3 bit 0 first
    cycles("0", "0");                   // Pause-DR
    cycles("10", "00");                 // Exit2-DR, Shift-DR: no capture
    cycles("1", "0");                   // one more shift bit, Exit1-DR
    cycles("10", "00");                 // Update-DR, Idle
    cycles("0000", "0000");             // idle clocks
    SIM_BITS tms_bits(tms.size()), tdi_bits(tdi.size()), tdo(tms.size());
    for (std::size_t i = 0; i < tms.size(); ++i) {
        tms_bits.set(i, tms[i] == '1');
        tdi_bits.set(i, tdi[i] == '1');
    }
    chain.clock(tms_bits, tdi_bits, &tdo);

    EXPECT_GT(device.resets, resets_before);
    EXPECT_EQ(0x0AAu, device.instruction());
    EXPECT_EQ(1, device.captures);
    EXPECT_EQ(0x5Au, tdo.get_bits(5 + 5 + 10 + 2 + 3, 8)) << tdo.to_string();
    ASSERT_EQ(1u, device.updates.size());
    EXPECT_EQ(0x61u, device.updates[0]) << "9 bits shifted through 8 keep the last 8";
    EXPECT_EQ(SIM_TAP_IDLE, chain.state());
    EXPECT_GE(device.idle_clocks, 4u);
    EXPECT_EQ(tms.size(), chain.cycles());
}

// Most devices of a chain sit in BYPASS through a scan: such a device captures its 0 and hears no
// capture or update of its own, a device that counts the scans it answers counts them in BYPASS too,
// and a device whose register is selected again hears the next scan. Idle clocks reach every model
// that listens for them, also one added between scans.
TEST(SimChain, DevicesInBypassCaptureTheirZeroAndTheOthersHearTheirScans)
{
    SIM_CHAIN chain;
    auto& first = static_cast<COUNTING_DEVICE&>(
        chain.add(std::make_unique<COUNTING_DEVICE>(sim_spec("counting", "a", 0x020B10DD, 10))));
    auto& second = static_cast<COUNTING_DEVICE&>(chain.add(std::make_unique<COUNTING_DEVICE>(
        sim_spec("counting", "b", 0x020B20DD, 10, {{"stops_answering", "3"}}))));
    chain.add(std::make_unique<SIM_TAP_DEVICE>(sim_spec("plain", "c", 0x020B30DD, 10)));
    chain.test_logic_reset();
    // The instructions, the device nearest TDO first: the plain device in BYPASS, then second, first.
    const auto load = [&chain](uint32_t first_ir, uint32_t second_ir) {
        chain.goto_state(SIM_TAP_IRSHIFT);
        chain.shift(SIM_BITS::from_value(0x3FF | uint64_t(second_ir) << 10 | uint64_t(first_ir) << 20, 30), nullptr, true);
        chain.goto_state(SIM_TAP_IDLE);
    };
    // A scan of ones through the chain; what comes out, bit 0 nearest TDO.
    const auto scan = [&chain](std::size_t bits) {
        SIM_BITS out(bits);
        chain.goto_state(SIM_TAP_DRSHIFT);
        chain.shift(SIM_BITS::from_value(~uint64_t(0), bits), &out, true);
        chain.goto_state(SIM_TAP_IDLE);
        return out.value();
    };

    load(0x0AA, 0x3FF);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(0x5Au << 2, scan(10)) << "scan " << i << ": both BYPASS bits captured 0, the ones left in them gone";
    EXPECT_EQ(2, first.captures);
    EXPECT_EQ(2u, first.updates.size());
    EXPECT_EQ(0, second.captures);
    EXPECT_TRUE(second.answering());
    scan(10);
    EXPECT_FALSE(second.answering()) << "its third scan, in BYPASS";

    load(0x3FF, 0x0AA);
    EXPECT_EQ(0x5Au << 1, scan(10));
    EXPECT_EQ(3, first.captures) << "in BYPASS";
    EXPECT_EQ(1, second.captures);
    EXPECT_EQ(1u, second.updates.size());

    const unsigned long first_idle = first.idle_clocks;
    chain.idle(100);
    EXPECT_EQ(first_idle + 100, first.idle_clocks);
    auto& added = static_cast<COUNTING_DEVICE&>(
        chain.add(std::make_unique<COUNTING_DEVICE>(sim_spec("counting", "d", 0x020B40DD, 10))));
    chain.idle(7);
    EXPECT_EQ(first_idle + 107, first.idle_clocks);
    EXPECT_EQ(7u, added.idle_clocks);

    // A device that hears the scan, removed between its capture and its update (as deferred work
    // may): the update goes to the devices still on the chain.
    load(0x0AA, 0x0AA);
    chain.goto_state(SIM_TAP_DRSHIFT);
    chain.remove(0);
    chain.goto_state(SIM_TAP_IDLE);
    EXPECT_EQ(2u, second.updates.size());
}

// Idle clocks reach a model only while they matter to it: under an instruction, or while a job it
// started on an update runs; it hears every clock of the job, and none once it ends.
TEST(SimChain, IdleClocksReachAModelOnlyWhileTheyMatterToIt)
{
    SIM_CHAIN chain;
    auto& timed = static_cast<TIMED_DEVICE&>(
        chain.add(std::make_unique<TIMED_DEVICE>(sim_spec("timed", "t", 0x020B10DD, 10))));
    chain.test_logic_reset();
    const auto load = [&chain](uint32_t instruction) {
        chain.goto_state(SIM_TAP_IRSHIFT);
        chain.shift(SIM_BITS::from_value(instruction, 10), nullptr, true);
        chain.goto_state(SIM_TAP_IDLE);
    };

    // What the model hears of 50 idle clocks.
    const auto heard = [&] {
        const unsigned long before = timed.idle_clocks;
        chain.idle(50);
        return timed.idle_clocks - before;
    };
    EXPECT_EQ(0u, heard()) << "IDCODE: no job, not 0x0BB";
    load(0x0BB);
    EXPECT_EQ(50u, heard());
    load(0x0AA);
    EXPECT_EQ(0u, heard()) << "0x0AA without a job";

    chain.goto_state(SIM_TAP_DRSHIFT);
    chain.shift(SIM_BITS::from_value(30, 8), nullptr, true);
    chain.goto_state(SIM_TAP_IDLE);
    const unsigned long started = timed.idle_clocks;
    chain.idle(20);
    EXPECT_EQ(started + 20, timed.idle_clocks) << "within the job";
    chain.idle(20);
    EXPECT_EQ(started + 40, timed.idle_clocks) << "the clocks that end the job, all of them";
    chain.idle(20);
    EXPECT_EQ(started + 40, timed.idle_clocks) << "after the job";
}

// A byte-code WAIT may hold the chain in Test-Logic-Reset for billions of cycles: the hold resets the
// devices, counts every cycle towards the run's time, and costs one reset, not one per cycle.
TEST(SimChain, ALongHoldInResetResetsOnceAndCountsEveryCycle)
{
    SIM_CHAIN chain;
    auto& device = static_cast<COUNTING_DEVICE&>(chain.add(std::make_unique<COUNTING_DEVICE>(
        sim_spec("counting", "c", 0x020B10DD, 10))));
    chain.test_logic_reset();
    chain.goto_state(SIM_TAP_IRSHIFT);
    chain.shift(SIM_BITS::from_value(0x0AA, 10), nullptr, true);
    chain.goto_state(SIM_TAP_IDLE);
    ASSERT_EQ(0x0AAu, device.instruction());

    const std::size_t hold = std::size_t(1) << 22;
    SIM_BITS tms(hold + 4), tdi(hold + 4), tdo(hold + 4);
    tms.fill(true);
    tms.set(hold + 3, false); // the last cycle leaves for Idle
    const unsigned long long cycles_before = chain.cycles();
    const int resets_before = device.resets;
    chain.clock(tms, tdi, &tdo);

    EXPECT_NE(0x0AAu, device.instruction()) << "the reset loads the device's default instruction";
    EXPECT_EQ(SIM_TAP_IDLE, chain.state());
    EXPECT_EQ(hold + 4, chain.cycles() - cycles_before);
    EXPECT_GE(device.resets - resets_before, 1);
    EXPECT_LE(device.resets - resets_before, 2);
}


// A register that moves its bits as a delay line but does not say so: the chain shifts a run through
// it alone.
class OPAQUE_REGISTER : public SIM_DATA_REGISTER
{
public:
    explicit OPAQUE_REGISTER(std::size_t length) : m_bits(length) {}
    void capture() override { m_bits.fill(false); }
    void shift(const SIM_BITS& in, SIM_BITS& out) override { sim_shift_through(m_bits, in, out); }

private:
    SIM_BITS m_bits;
};

// A delay line that counts the bits a scan moves through it (a debug hub's instruction register).
class COUNTED_REGISTER : public SIM_DATA_REGISTER
{
public:
    explicit COUNTED_REGISTER(std::size_t length, std::size_t& shifted) : m_bits(length), m_shifted(shifted) {}
    void capture() override { m_bits.fill(false); }
    void shift(const SIM_BITS& in, SIM_BITS& out) override
    {
        m_shifted += in.size();
        sim_shift_through(m_bits, in, out);
    }
    SIM_BITS* delay_line() override { return &m_bits; }
    bool counts_shifts() const override { return true; }
    void shifted(std::size_t count) override { m_shifted += count; }

private:
    SIM_BITS m_bits;
    std::size_t& m_shifted;
};

// The registers a device of the tests below may put between TDI and TDO, by letter: 'S' a one-bit
// stream port that keeps every bit it is handed and captures 1; 'r', 'R', 'L' registers of 5, 100
// and 300 bits that capture 0; 'O' an opaque one of 70 bits; 'C' a counted one of 9 bits; 'B'
// BYPASS, which captures 0.
struct PORT_KIND
{
    char letter;
    uint32_t instruction;
    std::size_t length;
};
constexpr PORT_KIND PORT_KINDS[] = {{'S', 0x2, 1},   {'r', 0x3, 5},  {'R', 0x4, 100}, {'L', 0x5, 300},
                                    {'O', 0x6, 70}, {'C', 0x7, 9}, {'B', 0xF, 1}};

const PORT_KIND& port_kind(char letter)
{
    for (const PORT_KIND& kind : PORT_KINDS)
        if (kind.letter == letter)
            return kind;
    throw std::invalid_argument(std::string("no register ") + letter);
}

class PORT_DEVICE : public SIM_TAP_DEVICE
{
public:
    static constexpr uint32_t STREAM = 0x2;
    explicit PORT_DEVICE(const SIM_DEVICE_DESCRIPTION& description) : SIM_TAP_DEVICE(description)
    {
        add_register(STREAM, std::make_unique<SIM_STREAM_REGISTER>(
                                 [this](const SIM_BITS_VIEW& bits) { received.append(bits); }, true));
        for (const PORT_KIND& kind : PORT_KINDS)
            if (kind.letter == 'O')
                add_register(kind.instruction, std::make_unique<OPAQUE_REGISTER>(kind.length));
            else if (kind.letter == 'C')
                add_register(kind.instruction, std::make_unique<COUNTED_REGISTER>(kind.length, shifted));
            else if (kind.letter != 'S' && kind.letter != 'B')
                registers[kind.letter] = static_cast<SIM_REGISTER*>(
                    &add_register(kind.instruction, std::make_unique<SIM_REGISTER>(unsigned(kind.length))));
    }
    std::map<char, SIM_REGISTER*> registers;   // the plain registers, by letter
    SIM_BITS received;
    std::size_t shifted = 0;   // the bits a scan moved through the counted register
};

// The chain as the standard defines it, one TCK at a time: every device holds the bits of its
// register between TDI and TDO; a cycle moves the bit entering a device into it and hands on the
// one nearest TDO.
struct BIT_BY_BIT_CHAIN
{
    std::string layout;                    // a register letter per device, from TDI
    std::vector<std::deque<bool>> held;    // after Capture-DR, the bit nearest TDO first
    std::vector<std::string> received;

    explicit BIT_BY_BIT_CHAIN(const std::string& devices) : layout(devices), received(devices.size())
    {
        for (const char device : devices)
            held.emplace_back(port_kind(device).length, device == 'S');
    }
    // The same for the instruction registers, each of `length` bits holding `captured`.
    BIT_BY_BIT_CHAIN(std::size_t devices, std::size_t length, uint32_t captured) : held(devices)
    {
        for (std::deque<bool>& bits : held)
            for (std::size_t i = 0; i < length; ++i)
                bits.push_back((captured >> i) & 1);
    }
    bool cycle(bool tdi)
    {
        bool bit = tdi;
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (i < layout.size() && layout[i] == 'S')
                received[i] += bit ? '1' : '0';
            held[i].push_back(bit);
            bit = held[i].front();
            held[i].pop_front();
        }
        return bit;
    }
};

// Pieces of one long scan (about a word's edges, about where the chain starts moving a run through
// its registers together, and long odd ones), each shifted with its TDO read or not; the next piece
// read shows what one not read left behind.
const std::vector<std::size_t> PIECES = {0, 1, 7, 8, 63, 64, 65, 255, 256, 257, 1001, 3, 70001, 2, 300, 4000};

void expect_pieces_as_bit_by_bit(SIM_CHAIN& chain, BIT_BY_BIT_CHAIN& reference, unsigned seed)
{
    std::mt19937 random(seed);
    for (std::size_t piece = 0; piece < PIECES.size(); ++piece) {
        const std::size_t length = PIECES[piece];
        SIM_BITS tdi(length);
        std::string expected_tdo;
        for (std::size_t i = 0; i < length; ++i) {
            tdi.set(i, random() & 1);
            expected_tdo += reference.cycle(tdi.get(i)) ? '1' : '0';
        }
        const unsigned long long cycles = chain.cycles();
        if (piece % 2 == 0) {
            SIM_BITS tdo;
            chain.shift(tdi, &tdo, false);
            EXPECT_EQ(expected_tdo, tdo.to_string()) << "piece of " << length;
        } else {
            // A cable's scan that reads no TDO.
            chain.shift(tdi.words(), length, nullptr, false);
        }
        EXPECT_EQ(length, chain.cycles() - cycles) << "piece of " << length;
    }
}

// Registers of any length, ports that watch what enters them and devices in BYPASS pass a long
// data scan on as the definition does, alone or side by side: every piece gives the TDO, the data
// each port receives and the TCK cycles of the definition, and each plain register hands over at
// Update-DR the bits the definition leaves in it.
TEST(SimChain, ALongRunThroughRegistersAndBypassIsTheDefinitionsDelay)
{
    const std::vector<std::string> layouts = {"B",     "S",      "BB",       "BS",   "SB",          "BBBBB",
                                              "BBSBB", "SBBBS",  "BSBSBB",   "BBBSBBBBBBBBBBBB", "r",
                                              "RL",    "BrSRLB", "ORO",      "SOBS", "LLLLLLLLLLLLLLLL",
                                              "SS" + std::string(62, 'B'),   "RBSOLBr" + std::string(40, 'R'),
                                              "C",     "BCRCB",  std::string(64, 'C'),
                                              std::string(30, 'B') + "L" + std::string(33, 'B')};
    for (const std::string& layout : layouts) {
        SCOPED_TRACE(layout);
        SIM_CHAIN chain;
        std::vector<PORT_DEVICE*> devices;
        for (std::size_t i = 0; i < layout.size(); ++i)
            devices.push_back(&static_cast<PORT_DEVICE&>(
                chain.add(std::make_unique<PORT_DEVICE>(sim_spec("stream", "s", 0, 4)))));
        // The instructions: the first bits shifted reach the device nearest TDO.
        SIM_BITS instructions(4 * layout.size());
        for (std::size_t i = 0; i < layout.size(); ++i)
            instructions.set_bits(4 * (layout.size() - 1 - i), 4, port_kind(layout[i]).instruction);
        chain.test_logic_reset();
        chain.goto_state(SIM_TAP_IRSHIFT);
        chain.shift(instructions, nullptr, true);
        chain.goto_state(SIM_TAP_DRSHIFT);

        BIT_BY_BIT_CHAIN reference(layout);
        expect_pieces_as_bit_by_bit(chain, reference, unsigned(layout.size()));
        const std::size_t shifted = std::accumulate(PIECES.begin(), PIECES.end(), std::size_t(0));
        for (std::size_t i = 0; i < layout.size(); ++i) {
            EXPECT_EQ(reference.received[i], devices[i]->received.to_string()) << "device " << i;
            EXPECT_EQ(layout[i] == 'C' ? shifted : 0, devices[i]->shifted) << "device " << i;
        }
        // The walk to Update-DR leaves Shift-DR with one more cycle, TDI high.
        chain.goto_state(SIM_TAP_DRUPDATE);
        reference.cycle(true);
        for (std::size_t i = 0; i < layout.size(); ++i)
            if (const auto plain = devices[i]->registers.find(layout[i]); plain != devices[i]->registers.end()) {
                std::string expected;
                for (const bool bit : reference.held[i])
                    expected += bit ? '1' : '0';
                EXPECT_EQ(expected, plain->second->value().to_string()) << "device " << i;
            }
    }
}

// The instruction registers of a long chain are one delay line too: long instruction scans give the
// definition's TDO and cycles, and each device takes the instruction that ends in it.
TEST(SimChain, ALongInstructionRunIsTheDefinitionsDelay)
{
    constexpr std::size_t DEVICES = 64, IR = 10;
    SIM_CHAIN chain;
    for (std::size_t i = 0; i < DEVICES; ++i)
        chain.add(std::make_unique<COUNTING_DEVICE>(sim_spec("counting", "c", 0, IR)));
    chain.test_logic_reset();
    chain.goto_state(SIM_TAP_IRSHIFT);
    BIT_BY_BIT_CHAIN reference(DEVICES, IR, 1);  // Capture-IR loads 01
    expect_pieces_as_bit_by_bit(chain, reference, 5);

    // A whole scan that gives every device its instruction: the first bits reach the device
    // nearest TDO.
    SIM_BITS instructions(IR * DEVICES);
    for (std::size_t i = 0; i < DEVICES; ++i)
        instructions.set_bits(IR * (DEVICES - 1 - i), IR, 0x0AA + i);
    chain.goto_state(SIM_TAP_IRSHIFT);
    chain.shift(instructions, nullptr, true);
    chain.goto_state(SIM_TAP_IDLE);
    for (std::size_t i = 0; i < DEVICES; ++i)
        EXPECT_EQ(0x0AA + i, chain.device(i).instruction()) << "device " << i;
}

// Devices whose instruction register is plain, on a chain of more than 64 among others that are
// not: each instruction scan leaves every device holding the code that ends in it, whether it loads
// one device or many, BYPASS again or another code. A device taken off the chain keeps its register
// while the chain changes, and works on another chain.
TEST(SimChain, EveryDeviceHoldsTheInstructionItWasLoaded)
{
    SIM_CHAIN chain;
    std::vector<unsigned> lengths;
    for (std::size_t i = 0; i < 70; ++i) {
        const unsigned length = i % 3 == 0 ? 4 : 10;
        if (i % 17 == 5)
            chain.add(std::make_unique<COUNTING_DEVICE>(sim_spec("counting", "c", 0, length)));
        else
            chain.add(sim_create_device(sim_spec("generic", "g", 0, length)));
        lengths.push_back(length);
    }
    chain.test_logic_reset();
    const auto bypass = [&](std::size_t i) { return uint32_t(sim_low_bits(lengths[i])); };
    std::vector<uint32_t> loaded(lengths.size());
    const auto load = [&] {
        const std::size_t total = std::accumulate(lengths.begin(), lengths.end(), std::size_t(0));
        SIM_BITS bits(total);
        for (std::size_t i = 0, at = total; i < lengths.size(); ++i) {
            at -= lengths[i];
            bits.set_bits(at, lengths[i], loaded[i]);
        }
        chain.goto_state(SIM_TAP_IRSHIFT);
        chain.shift(bits, nullptr, true);
        chain.goto_state(SIM_TAP_IDLE);
        for (std::size_t i = 0; i < lengths.size(); ++i)
            ASSERT_EQ(loaded[i], chain.device(i).instruction()) << "device " << i;
    };
    std::mt19937 random(7);
    for (int scan = 0; scan < 40; ++scan) {
        for (std::size_t i = 0; i < lengths.size(); ++i)
            loaded[i] = bypass(i);
        // One device loaded alone, a few together, or every one BYPASS.
        for (int picked = scan % 4 == 3 ? 0 : 1 + scan % 3; picked > 0; --picked) {
            const std::size_t i = random() % lengths.size();
            loaded[i] = uint32_t(random() & sim_low_bits(lengths[i]));
        }
        load();
    }

    for (std::size_t i = 0; i < lengths.size(); ++i)
        loaded[i] = i == 1 ? 0x2A : bypass(i);
    load();
    std::unique_ptr<SIM_TAP_DEVICE> removed = chain.remove(1);
    for (int i = 0; i < 100; ++i)
        chain.add(sim_create_device(sim_spec("generic", "g", 0, 10)));
    SIM_CHAIN other;
    SIM_TAP_DEVICE& moved = other.add(std::move(removed));
    EXPECT_EQ(0x2Au, moved.instruction());
    other.goto_state(SIM_TAP_IRSHIFT);
    SIM_BITS captured;
    other.shift(SIM_BITS::from_value(0x155, 10), &captured, true);
    other.goto_state(SIM_TAP_IDLE);
    EXPECT_EQ(1u, captured.value()) << "Capture-IR loads 01";
    EXPECT_EQ(0x155u, moved.instruction());
}

} // namespace

TEST(SimChain, IdcodeSurvivesAUserRegisterOnTheSameInstruction)
{
    // A debug port whose IDCODE instruction is the generic USER register's default instruction.
    for (const char* kind : {"generic", "dummy"}) {
        SIM_CHAIN chain;
        SIM_DEVICE_DESCRIPTION description = sim_spec(kind, "DAP", 0x4BA00477, 4);
        description.idcode_instruction = 0xE;
        chain.add(sim_create_device(description));
        chain.test_logic_reset();
        chain.goto_state(SIM_TAP_DRSHIFT);
        SIM_BITS tdo;
        chain.shift(SIM_BITS(32), &tdo, true);
        EXPECT_EQ(0x4BA00477u, tdo.get_bits(0, 32)) << kind;
    }
}
