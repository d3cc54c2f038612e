// The simulated world: the cables attached to this machine, each with its JTAG chain, parameters,
// pins and serial ports, plus fault injection and a call log.
//
// One world serves the process (sim_world()). Programs get it from the hardware description file
// named by PGM_SIM_HARDWARE, or else from the embedded default world (sim_hardware_file.h). A test
// builds its own in C++ and installs it:
//
//   auto world = std::make_unique<SIM_WORLD>();
//   SIM_CABLE& cable = world->add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG);
//   cable.chain().add(sim_create_device({"generic", "PART_A", 0x020F30DD, 10}));
//   sim_install_world(std::move(world));
//
// Model kinds register themselves by name (SIM_MODEL_REGISTRAR) so that description files can name
// them; sim_create_device builds one from its description.
#pragma once

#include "platform/sim/sim_chain.h"
#include "platform/sim/sim_world_lock.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// ---- Serial ports ------------------------------------------------------------------------------

// A device on the cable's passive-serial chain. A device model that can be configured passively
// derives from this too. The port is wired as on a board (SIM_CABLE::ps_send): the download reaches
// the devices in chain order, a device passing the data on only once it is configured, and CONF_DONE
// is shared (high only when every device on the port is configured).
class SIM_PASSIVE_SERIAL_TARGET
{
public:
    virtual ~SIM_PASSIVE_SERIAL_TARGET() = default;
    // nCONFIG pulse before a download.
    virtual void ps_reset() = 0;
    // Offers bits from the download; returns how many the device took (it passes the rest on).
    virtual std::size_t ps_receive(const SIM_BITS& bits) = 0;
    // nSTATUS low: the device refused the data it took.
    virtual bool ps_error() const = 0;
    virtual bool ps_conf_done() const = 0;
};

// A ready-made passive-serial part: expects a bitstream of a given length, keeps what it received,
// and is configured when it has it all (a model may check the content in accept).
class SIM_PS_CONFIGURATION : public SIM_PASSIVE_SERIAL_TARGET
{
public:
    explicit SIM_PS_CONFIGURATION(std::size_t bitstream_bits) : m_expected(bitstream_bits) {}
    void ps_reset() override;
    std::size_t ps_receive(const SIM_BITS& bits) override;
    bool ps_error() const override { return m_error; }
    bool ps_conf_done() const override { return !m_error && m_expected > 0 && m_received.size() == m_expected; }
    const SIM_BITS& received() const { return m_received; }
    // Fault injection: refuse the data after this many bits of this device.
    void fail_after(std::size_t bits) { m_fail_after = bits; }
    // The bits received last while the board is powered (sim_state.h).
    void visit_ps_state(SIM_STATE_VISITOR& state);

private:
    std::size_t m_expected;
    std::size_t m_fail_after = SIZE_MAX;
    SIM_BITS m_received;
    bool m_error = false;
};

// The device on the cable's active-serial header (a serial configuration flash).
class SIM_ACTIVE_SERIAL_TARGET
{
public:
    virtual ~SIM_ACTIVE_SERIAL_TARGET() = default;
    // One command: command_bits bits (byte 0 first), then answer_bits bits into answer.
    virtual void as_command(const unsigned char* command, unsigned command_bits, unsigned char* answer,
                            unsigned answer_bits) = 0;
    // The keys of its "active_serial" line in a hardware description file; empty: none.
    virtual std::string as_description() const { return ""; }
    // What it keeps from one process to the next (sim_state.h).
    virtual void visit_state(SIM_STATE_VISITOR& state) { (void)state; }
};

// A device behind the cable's parameters (an in-socket programming adapter): it sees every
// parameter written and answers the reads it knows. The cable still keeps and logs what is written.
class SIM_PARAMETER_TARGET
{
public:
    virtual ~SIM_PARAMETER_TARGET() = default;
    virtual void on_parameter(const std::string& name, unsigned long value) = 0;
    virtual void on_byte_parameter(const std::string& name, const std::vector<unsigned char>& bytes) = 0;
    // True when the target answers the read; false leaves it to the cable's stored value.
    virtual bool read_parameter(const std::string& name, unsigned long& value) = 0;
    // A byte exchange (hwl_get_parameter with a buffer): true when the target answers it, the
    // answer left in the buffer.
    virtual bool exchange(const std::string& name, std::vector<unsigned char>& buffer)
    {
        (void)name;
        (void)buffer;
        return false;
    }
    // Whether the target sits on the socket's pins for the adapter's command exchanges (names made
    // of command letters ended by 'M'); a device reached only through parameters does not.
    virtual bool takes_command_exchanges() const { return false; }
    // The target as a line of the hardware description file.
    virtual std::string describe() const = 0;
    // What it keeps from one process to the next (sim_state.h).
    virtual void visit_state(SIM_STATE_VISITOR& state) { (void)state; }
};

// ---- Cables ------------------------------------------------------------------------------------

class SIM_CABLE
{
public:
    SIM_CABLE(unsigned long id, std::string name, unsigned long pid, unsigned long features);
    SIM_CABLE(const SIM_CABLE&) = delete;
    SIM_CABLE& operator=(const SIM_CABLE&) = delete;

    unsigned long id() const { return m_id; }
    const std::string& name() const { return m_name; }
    unsigned long pid() const { return m_pid; }
    unsigned long features() const { return m_features; }
    SIM_CHAIN& chain() { return m_chain; }

    // Numeric parameters ("JtagClock", "JtagClockAutoAdjust", "MaxShiftLen", one-letter commands).
    // "JtagClock" drives the chain's TCK. With "JtagClockAutoAdjust" on, a chain scan sets "JtagClock"
    // to "JtagClockAdjusted" when that is given (the clock the board allows).
    bool get_parameter(const std::string& name, unsigned long& value) const;
    // False (nothing written) for a parameter the cable does not have. "Set_TCK_Frequency_Control" 1
    // fixes the chain's TCK at "Set_TCK_Frequency_KHz", 0 gives it back to "JtagClock".
    bool set_parameter(const std::string& name, unsigned long value);
    // A cable without the fixed test clock has neither of those two parameters.
    void set_fixed_tck_supported(bool supported) { m_fixed_tck = supported; }
    bool fixed_tck_supported() const { return m_fixed_tck; }
    const std::map<std::string, unsigned long>& parameters() const { return m_parameters; }
    // Byte-array parameters as last written.
    void set_byte_parameter(const std::string& name, std::vector<unsigned char> bytes);
    const std::vector<unsigned char>* byte_parameter(const std::string& name) const;
    // The answer of a byte exchange (hwl_get_parameter with a buffer); none installed: not supported.
    using EXCHANGE = std::function<bool(const std::string& name, std::vector<unsigned char>& buffer)>;
    void set_exchange_handler(EXCHANGE handler) { m_exchange = std::move(handler); }
    bool exchange(const std::string& name, std::vector<unsigned char>& buffer) const;
    // Every numeric parameter written, in order (a socket adapter's command history).
    const std::vector<std::pair<std::string, unsigned long>>& parameter_writes() const { return m_writes; }

    void set_parameter_target(std::unique_ptr<SIM_PARAMETER_TARGET> target) { m_parameter_target = std::move(target); }
    SIM_PARAMETER_TARGET* parameter_target() const { return m_parameter_target.get(); }

    // Pins (HWL_PIN bits); all high at power-up, so the target owns the active-serial pins.
    unsigned long pins() const { return m_pins; }
    void drive_pins(unsigned long mask, unsigned long value) { m_pins = (m_pins & ~mask) | (value & mask); }

    void set_active_serial_target(std::unique_ptr<SIM_ACTIVE_SERIAL_TARGET> target) { m_as_target = std::move(target); }
    SIM_ACTIVE_SERIAL_TARGET* active_serial_target() const { return m_as_target.get(); }
    // The passive-serial devices of the chain, in chain order, and their names.
    std::vector<SIM_PASSIVE_SERIAL_TARGET*> passive_serial_targets() const;
    std::vector<std::string> passive_serial_names() const;
    // A download on the passive-serial port: nCONFIG pulsed on every device of the port, then the
    // bits in pieces. ps_send clocks out up to `count` bits and says in `sent` how many went out:
    // fewer when the devices refused the data (nSTATUS low: false), or when data follow once every
    // device is configured (true). Once CONF_DONE is high the devices ignore the clocks, so the
    // cable goes on clocking padding (bits of 1, such as the 0xFF bytes a file may carry after its
    // data); it stops at the first bit of data, which no device of the port takes (a download
    // meant for more devices than the port holds).
    void ps_begin();
    bool ps_send(const uint64_t* words, std::size_t count, std::size_t& sent);
    // CONF_DONE: every device of the port is configured (low on a port without devices).
    bool ps_conf_done() const;
    // Fault injection: the passive-serial download is refused after this many bits (SIZE_MAX: never).
    void fail_passive_serial_after(std::size_t bits) { m_ps_fail_after = bits; }
    std::size_t passive_serial_fail_after() const { return m_ps_fail_after; }
    // Fault injection: another application holds the cable's chain, so every lock on it is refused.
    void set_in_use_by(std::string application) { m_in_use_by = std::move(application); }
    const std::string& in_use_by() const { return m_in_use_by; }
    // Fault injection: the cable goes away (is unplugged) after this many client calls on it (0: never).
    void set_calls_before_gone(unsigned long calls) { m_calls_left = calls; m_goes_away = calls != 0; }
    // Set while its devices hold something their saved state lacks (sim_state.h): a model's change
    // marks it, a save clears it.
    bool& changed_since_saved() { return m_changed_since_saved; }
    // Counts one client call: false once the cable has gone.
    bool take_call()
    {
        if (!m_goes_away)
            return true;
        if (m_calls_left == 0)
            return false;
        --m_calls_left;
        return true;
    }

private:
    static constexpr const char* FIXED_TCK_KHZ = "Set_TCK_Frequency_KHz";
    static constexpr const char* FIXED_TCK_CONTROL = "Set_TCK_Frequency_Control";
    void apply_tck();

    unsigned long m_id;
    std::string m_name;
    unsigned long m_pid;
    unsigned long m_features;
    SIM_CHAIN m_chain;
    std::map<std::string, unsigned long> m_parameters;
    std::map<std::string, std::vector<unsigned char>> m_byte_parameters;
    std::vector<std::pair<std::string, unsigned long>> m_writes;
    EXCHANGE m_exchange;
    std::unique_ptr<SIM_PARAMETER_TARGET> m_parameter_target;
    unsigned long m_pins = ~0ul;
    bool m_fixed_tck = true;
    std::unique_ptr<SIM_ACTIVE_SERIAL_TARGET> m_as_target;
    std::size_t m_ps_fail_after = SIZE_MAX;
    // The download in progress: the devices of the port, the one taking bits, the bits sent so far.
    std::vector<SIM_PASSIVE_SERIAL_TARGET*> m_ps_devices;
    std::size_t m_ps_current = 0;
    std::size_t m_ps_sent = 0;
    std::string m_in_use_by;
    unsigned long m_calls_left = 0;
    bool m_goes_away = false;
    bool m_changed_since_saved = false;
};

// ---- The world ---------------------------------------------------------------------------------

class SIM_WORLD
{
public:
    SIM_WORLD();
    SIM_WORLD(const SIM_WORLD&) = delete;
    SIM_WORLD& operator=(const SIM_WORLD&) = delete;

    // A new cable; identifiers count from 1 in the order cables are added unless one is given.
    SIM_CABLE& add_cable(const std::string& name, unsigned long pid, unsigned long features, unsigned long id = 0);
    std::size_t cable_count() const { return m_cables.size(); }
    SIM_CABLE& cable(std::size_t index) const { return *m_cables.at(index); }
    SIM_CABLE* find_cable(unsigned long id) const;
    // Distinguishes worlds, so that handles of a replaced world are refused.
    unsigned long serial() const { return m_serial; }

    // Fault injection: the nth call (1 = the next) of the client operation ("hwl_access_dr", ...)
    // fails with code before doing anything.
    void inject_error(const std::string& operation, unsigned nth_call, int code);
    // Called by the client at the start of every operation: the injected code, or 0. Looked up by
    // the name as it comes, so that a call copies no string.
    int take_fault(std::string_view operation);
    bool faults_pending() const { return !m_faults.empty(); }

    // The call log (off by default): one line per client call, "hwl_lock_chain(USB-Zapline [USB-0])".
    void set_call_log(bool on) { m_log_on = on; }
    bool call_log_on() const { return m_log_on; }
    void log_call(std::string line);
    const std::vector<std::string>& call_log() const { return m_log; }
    void clear_call_log() { m_log.clear(); }

private:
    struct FAULT
    {
        unsigned remaining;
        int code;
    };

    std::vector<std::unique_ptr<SIM_CABLE>> m_cables;
    unsigned long m_serial;
    std::multimap<std::string, FAULT, std::less<>> m_faults;
    bool m_log_on = false;
    std::vector<std::string> m_log;
};

// The process's world: installed by a test, else read from PGM_SIM_HARDWARE, else the default world.
// Callers hold sim_world_mutex() while they use it. Every JTAG call asks for it, so once a world is
// there the answer is one load inline; the first use loads the world.
namespace sim_detail
{
// The installed world as a plain pointer, null until there is one.
extern std::atomic<SIM_WORLD*> g_world;
SIM_WORLD& load_world();
} // namespace sim_detail
inline SIM_WORLD& sim_world()
{
    if (SIM_WORLD* world = sim_detail::g_world.load(std::memory_order_acquire))
        return *world;
    return sim_detail::load_world();
}
void sim_install_world(std::unique_ptr<SIM_WORLD> world);

// ---- Model kinds -------------------------------------------------------------------------------

using SIM_MODEL_FACTORY = std::unique_ptr<SIM_TAP_DEVICE> (*)(const SIM_DEVICE_DESCRIPTION& description);

template <typename MODEL>
std::unique_ptr<SIM_TAP_DEVICE> sim_make_model(const SIM_DEVICE_DESCRIPTION& description)
{
    return std::make_unique<MODEL>(description);
}

// Registers a model kind under a name (a static object in the model's source file). default_device,
// when given, is the rest of a description line ("name=ts1s40 idcode=0x0341A0DD ir=10") for a device of
// this kind in the embedded default world; it takes the place of the default world's device of the
// same name, or joins the chain after the built-in ones.
class SIM_MODEL_REGISTRAR
{
public:
    SIM_MODEL_REGISTRAR(const char* kind, SIM_MODEL_FACTORY factory, const char* default_device = nullptr);
};

// A device of description.kind, or null for an unknown kind.
std::unique_ptr<SIM_TAP_DEVICE> sim_create_device(const SIM_DEVICE_DESCRIPTION& description);
bool sim_is_model_kind(const std::string& kind);
// Every registered model kind, in alphabetical order.
std::vector<std::string> sim_model_kinds();
// The registered default-world devices: kind and the rest of the line, ordered by kind.
std::vector<std::pair<std::string, std::string>> sim_model_default_devices();

// What the JTAG server knows of an IDCODE: the device of the world (any cable) that carries it,
// unless that device's description says "known=0".
struct SIM_KNOWN_DEVICE
{
    unsigned ir_length = 0;
    std::string name;
    bool dummy = false;
};
bool sim_lookup_known_device(const SIM_WORLD& world, uint32_t idcode, SIM_KNOWN_DEVICE& known);
