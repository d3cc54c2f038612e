// The seam between the JTAG server and the cables: what the server asks of a cable's hardware (TAP
// state moves, shifts, idle clocks, raw cycles, parameters, pins and the serial ports) and of the set
// of cables attached. The server keeps everything else itself (the chain it scanned, the instruction
// each TAP holds, locks and handles). The simulated cables implement it (jtaglink_sim_backend.cpp); a
// real cable driver would stand in their place.
//
// Bits travel in word buffers: bit i is bit (i % 64) of word i / 64, least significant first, the
// layout of the client's byte buffers on a little-endian host; a shift moves whole words.
#pragma once

#include "platform/corelib/corelib_reentrant_lock.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

// The most TAPs on a chain that the server scans.
constexpr std::size_t JTL_MAX_TAPS = 64;
// The lengths of a TAP's instruction register the server serves (IEEE 1149.1 gives it two bits at
// least).
constexpr unsigned JTL_IR_LEAST = 2;
constexpr unsigned JTL_IR_MOST = 32;

// TAP states, numbered as the byte-code players number them.
enum JTL_TAP_STATE : int
{
    JTL_TAP_RESET = 0,
    JTL_TAP_IDLE = 1,
    JTL_TAP_DRSHIFT = 4,
    JTL_TAP_DRPAUSE = 6,
    JTL_TAP_IRSHIFT = 11,
    JTL_TAP_IRPAUSE = 13,
};

// One register scan of a request (JTL_CABLE_BACKEND::run): to Shift-IR or Shift-DR (straight from
// that register's Pause state when it continues a scan paused there, else by way of Run-Test/Idle),
// count bits (at least one) from tdi (tdo, when given, receives as many), then to that Pause state
// when more follows, else to Run-Test/Idle.
struct JTL_SCAN
{
    bool instruction = false;
    bool continues = false;
    bool more = false;
    std::size_t count = 0;
    const uint64_t* tdi = nullptr;
    uint64_t* tdo = nullptr;
};

class JTL_CABLE_BACKEND
{
public:
    virtual ~JTL_CABLE_BACKEND() = default;

    virtual unsigned long id() const = 0;
    virtual const std::string& name() const = 0;
    virtual unsigned long pid() const = 0;
    virtual unsigned long features() const = 0;

    // ---- TAP ----
    virtual JTL_TAP_STATE tap_state() const = 0;
    // The shortest walk to target; from a Pause state toward Shift it skips Capture.
    virtual void goto_state(JTL_TAP_STATE target) = 0;
    // Five TMS-high cycles.
    virtual void test_logic_reset() = 0;
    // In Shift-DR or Shift-IR: shifts count bits, the last with TMS = exit (to Exit1); tdo, when
    // given, receives as many bits (its bits past count in the last word are cleared).
    virtual void shift(const uint64_t* tdi, uint64_t* tdo, std::size_t count, bool exit) = 0;
    // Walks to Run-Test/Idle and spends clocks cycles there.
    virtual void idle(unsigned long long clocks) = 0;
    // Raw cycles: cycle i drives TMS bit i and TDI bit i (0 without tdi); tdo, when given, receives
    // TDO (0 for the cycles outside Shift-DR and Shift-IR).
    virtual void clock(const uint64_t* tms, const uint64_t* tdi, uint64_t* tdo, std::size_t cycles) = 0;
    // The scans of one client access handed over at once, a request: the same cycles, in the same
    // order, as the moves and shifts above made one by one.
    virtual void run(std::span<const JTL_SCAN> request) = 0;
    virtual unsigned long tck_hz() const = 0;
    // Changes whenever the cable's chain may have changed, so that the server scans it again.
    virtual unsigned long chain_generation() const = 0;

    // ---- Parameters and pins ----
    virtual bool get_parameter(const std::string& name, unsigned long& value) const = 0;
    // False when the cable has no parameter of that name to write.
    virtual bool set_parameter(const std::string& name, unsigned long value) = 0;
    virtual void set_byte_parameter(const std::string& name, std::vector<unsigned char> bytes) = 0;
    // A byte exchange (a parameter read with a buffer); false when the cable has none of that name.
    virtual bool exchange(const std::string& name, std::vector<unsigned char>& buffer) const = 0;
    virtual unsigned long pins() const = 0;
    virtual void drive_pins(unsigned long mask, unsigned long value) = 0;

    // ---- Passive-serial port ----
    // nCONFIG pulse before a download.
    virtual void ps_begin() = 0;
    // Sends count bits of the download; accepted receives how many went out: fewer than count when
    // the devices refused the data (nSTATUS low: false) or when data follow once CONF_DONE is high
    // (true). Clocks of padding after CONF_DONE (bits of 1) go out: configured devices ignore them.
    virtual bool ps_send(const uint64_t* bits, std::size_t count, std::size_t& accepted) = 0;
    // CONF_DONE: every device on the port is configured.
    virtual bool ps_conf_done() const = 0;
    // The names of the port's devices in the order a download reaches them: a simulated port knows
    // its devices; a real one, which cannot ask them, has none to give.
    virtual std::vector<std::string> ps_device_names() const = 0;

    // ---- Sharing and faults ----
    // Takes the cable for this process before a lock on its chain: HWL_OK, HWL_ERR_CHAIN_IN_USE
    // while another process or application holds it (who, in holder), or
    // HWL_ERR_HARDWARE_UNAVAILABLE when the cable cannot be taken (the reason is posted).
    virtual int claim(std::string& holder) = 0;
    // Counts one call on the cable: false once the cable has gone (unplugged).
    virtual bool take_call() = 0;
    // False for a TAP that has stopped answering.
    virtual bool tap_answers(std::size_t tap) const = 0;

    // ---- Active-serial port ----
    // A device is attached to the port.
    virtual bool as_attached() const = 0;
    // One command: command_bits bits (byte 0 first), then answer_bits bits into answer.
    virtual void as_command(const unsigned char* command, unsigned command_bits, unsigned char* answer,
                            unsigned answer_bits) = 0;
};

// What the server knows of a device by its IDCODE (its library of devices).
struct JTL_KNOWN_DEVICE
{
    unsigned ir_length = 0;
    std::string name;
    bool dummy = false;
};

// The cables attached to the machine.
class JTL_HARDWARE
{
public:
    explicit JTL_HARDWARE(unsigned long serial) : m_serial(serial) {}
    virtual ~JTL_HARDWARE() = default;
    // Distinguishes attached sets of cables: handles of a replaced set are refused. Asked on every
    // client call, so it is a plain field.
    unsigned long serial() const { return m_serial; }
    virtual std::size_t cable_count() const = 0;
    virtual JTL_CABLE_BACKEND& cable(std::size_t index) = 0;
    virtual JTL_CABLE_BACKEND* find_cable(unsigned long id) = 0;
    virtual bool known_device(uint32_t idcode, JTL_KNOWN_DEVICE& known) const = 0;

    // Test-bench hooks: an injected error code for the client operation (0: none), and a log of calls.
    virtual int take_fault(const char* operation) = 0;
    virtual bool call_log_on() const = 0;
    virtual void log_call(std::string line) = 0;
    // A fault waits to be injected or the log records: only then does a call need the hooks.
    virtual bool test_bench_armed() const = 0;

    // The hooks of one client call: "operation(detail)" joins the log while it records (detail() is
    // only built then), and the result is the error injected for the call (0: none).
    template <typename DETAIL>
    int test_bench(const char* operation, DETAIL detail)
    {
        if (!test_bench_armed())
            return 0;
        if (call_log_on())
            log_call(std::string(operation) + "(" + detail() + ")");
        return take_fault(operation);
    }

private:
    unsigned long m_serial;
};

// The hardware of this process, used under jtl_hardware_mutex(); the back end provides both. Its lock
// is taken once per client call (taking it is inline), and the thread holding it may take it again.
JTL_HARDWARE& jtl_attached_hardware();
THR_REENTRANT_LOCK& jtl_hardware_mutex();
