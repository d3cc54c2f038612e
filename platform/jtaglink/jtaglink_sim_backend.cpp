// The simulated cables as the JTAG server's hardware: each SIM_CABLE of the process's world behind the
// back-end interface. The only file of the JTAG client that reaches the simulated chain.
#include "platform/jtaglink/jtaglink_backend.h"

#include "platform/jtaglink/jtaglink_client.h"
#include "platform/sim/sim_state.h"
#include "platform/sim/sim_world.h"

#include <algorithm>
#include <memory>
#include <utility>

// Checked at compile time: raising the simulator's limit above the server's stops the build, so a
// chain that overruns JTL_MAX_TAPS never gets as far as a scan.
static_assert(SIM_CHAIN_MAX_DEVICES <= JTL_MAX_TAPS, "a simulated chain the JTAG server cannot scan");

namespace {

// Keeps no state of its own beyond the reference, so the SIM_CABLE must outlive the adapter. Plain
// queries go straight to the cable, while operations such as shifts, parameter writes and pin
// changes first put a SIM_STATE_CHANGES_GO_TO on the stack, which has to live until the cable call
// returns.
class JTL_SIM_CABLE final : public JTL_CABLE_BACKEND
{
public:
    explicit JTL_SIM_CABLE(SIM_CABLE& cable) : m_cable(cable) {}

    unsigned long id() const override { return m_cable.id(); }
    const std::string& name() const override { return m_cable.name(); }
    unsigned long pid() const override { return m_cable.pid(); }
    unsigned long features() const override { return m_cable.features(); }

    // The cast carries the number over unchanged, here and in goto_state, so JTL_TAP_STATE and
    // SIM_TAP_STATE must give each state the same value. Reordering one enum alone would still
    // compile and would mistranslate states.
    JTL_TAP_STATE tap_state() const override { return static_cast<JTL_TAP_STATE>(chain().state()); }
    void goto_state(JTL_TAP_STATE target) override
    {
        drive([target](SIM_CHAIN& chain) { chain.goto_state(static_cast<SIM_TAP_STATE>(target)); });
    }
    void test_logic_reset() override { drive([](SIM_CHAIN& chain) { chain.test_logic_reset(); }); }
    void shift(const uint64_t* tdi, uint64_t* tdo, std::size_t count, bool exit) override
    {
        // The chain takes count before tdo, unlike this interface. Capturing by reference is fine
        // because drive runs the lambda before it returns.
        drive([&](SIM_CHAIN& chain) { chain.shift(tdi, count, tdo, exit); });
    }
    void idle(unsigned long long clocks) override { drive([clocks](SIM_CHAIN& chain) { chain.idle(clocks); }); }
    void clock(const uint64_t* tms, const uint64_t* tdi, uint64_t* tdo, std::size_t cycles) override
    {
        const SIM_STATE_CHANGES_GO_TO changes(m_cable);
        // The chain clocks SIM_BITS, not raw words, so the buffers are converted on the way in and
        // out. With a null tdi, tdi_bits stays as constructed for that number of cycles.
        SIM_BITS tms_bits, tdi_bits(cycles), tdo_bits(cycles);
        tms_bits.assign_words(tms, cycles);
        if (tdi)
            tdi_bits.assign_words(tdi, cycles);
        chain().clock(tms_bits, tdi_bits, tdo ? &tdo_bits : nullptr);
        // Whole words are copied, rounded up: 64 cycles write one word and 65 write two. The
        // caller's tdo needs room for that, and bits of the last word beyond cycles are
        // overwritten too.
        if (tdo)
            std::copy(tdo_bits.words(), tdo_bits.words() + (cycles + 63) / 64, tdo);
    }
    void run(std::span<const JTL_SCAN> request) override
    {
        const SIM_STATE_CHANGES_GO_TO changes(m_cable);
        for (const JTL_SCAN& scan : request) {
            // The fields are filled by position, so their order must follow SIM_SCAN. The tdi and
            // tdo pointers are passed on without copying the data, and continues and more go along
            // because each scan reaches the chain in a run call of its own. One change guard
            // covers the whole request.
            const SIM_SCAN same{scan.instruction, scan.continues, scan.more, scan.count, scan.tdi, scan.tdo};
            chain().run(std::span(&same, 1));
        }
    }
    unsigned long tck_hz() const override { return chain().tck_hz(); }
    unsigned long chain_generation() const override { return chain().generation(); }

    bool get_parameter(const std::string& name, unsigned long& value) const override
    {
        return m_cable.get_parameter(name, value);
    }
    bool set_parameter(const std::string& name, unsigned long value) override
    {
        const SIM_STATE_CHANGES_GO_TO changes(m_cable);
        return m_cable.set_parameter(name, value);
    }
    void set_byte_parameter(const std::string& name, std::vector<unsigned char> bytes) override
    {
        const SIM_STATE_CHANGES_GO_TO changes(m_cable);
        m_cable.set_byte_parameter(name, std::move(bytes));
    }
    bool exchange(const std::string& name, std::vector<unsigned char>& buffer) const override
    {
        // The method is const but the exchange may still change the cable: constness of the
        // adapter does not extend through the m_cable reference. Hence the guard here as well.
        const SIM_STATE_CHANGES_GO_TO changes(m_cable);
        return m_cable.exchange(name, buffer);
    }
    unsigned long pins() const override { return m_cable.pins(); }
    void drive_pins(unsigned long mask, unsigned long value) override
    {
        const SIM_STATE_CHANGES_GO_TO changes(m_cable);
        m_cable.drive_pins(mask, value);
    }

    void ps_begin() override
    {
        const SIM_STATE_CHANGES_GO_TO changes(m_cable);
        m_cable.ps_begin();
    }
    bool ps_send(const uint64_t* bits, std::size_t count, std::size_t& accepted) override
    {
        const SIM_STATE_CHANGES_GO_TO changes(m_cable);
        return m_cable.ps_send(bits, count, accepted);
    }
    bool ps_conf_done() const override { return m_cable.ps_conf_done(); }
    std::vector<std::string> ps_device_names() const override { return m_cable.passive_serial_names(); }

    int claim(std::string& holder) override
    {
        // There is no default case, so a value added to SIM_CLAIM would end in HWL_OK until it
        // gets a case of its own.
        switch (sim_state_claim(m_cable, holder)) {
        case SIM_CLAIM::IN_USE:
            return HWL_ERR_CHAIN_IN_USE;
        case SIM_CLAIM::REFUSED:
            return HWL_ERR_HARDWARE_UNAVAILABLE;
        case SIM_CLAIM::TAKEN:
            break;
        }
        return HWL_OK;
    }
    bool take_call() override { return m_cable.take_call(); }
    bool tap_answers(std::size_t tap) const override
    {
        // A position past the end counts as answering, and the size test must come first so that
        // device() is not asked for it. In a chain of two, tap 2 gives true without a look-up.
        return tap >= chain().size() || chain().device(tap).answering();
    }

    bool as_attached() const override { return m_cable.active_serial_target() != nullptr; }
    void as_command(const unsigned char* command, unsigned command_bits, unsigned char* answer,
                    unsigned answer_bits) override
    {
        const SIM_STATE_CHANGES_GO_TO changes(m_cable);
        // The target is dereferenced directly, so callers must have seen as_attached() return true
        // for this cable.
        m_cable.active_serial_target()->as_command(command, command_bits, answer, answer_bits);
    }

private:
    // Asked of the cable at each use and not stored. It returns a non-const chain even from const
    // methods, which the getters above rely on.
    SIM_CHAIN& chain() const { return m_cable.chain(); }
    // A move of the chain: what its devices mark changed is the cable's (sim_state.h).
    template <typename MOVE>
    void drive(MOVE move)
    {
        // Must be declared before the move and stay in scope until it ends, or changes marked
        // during the move would fall outside it.
        const SIM_STATE_CHANGES_GO_TO changes(m_cable);
        move(chain());
    }

    SIM_CABLE& m_cable;
};

// Hands the world's serial to its base at construction. jtl_attached_hardware later compares that
// number with the current world to tell whether this object still fits.
class JTL_SIM_HARDWARE final : public JTL_HARDWARE
{
public:
    explicit JTL_SIM_HARDWARE(SIM_WORLD& world) : JTL_HARDWARE(world.serial()), m_world(world) {}

    std::size_t cable_count() const override { return m_world.cable_count(); }
    JTL_CABLE_BACKEND& cable(std::size_t index) override { return adapter(index); }
    JTL_CABLE_BACKEND* find_cable(unsigned long id) override
    {
        // Searches the world's cables and not the adapters, so a cable that has no adapter yet is
        // found too. The first matching id wins, and null means no such cable.
        for (std::size_t index = 0; index < m_world.cable_count(); ++index)
            if (m_world.cable(index).id() == id)
                return &adapter(index);
        return nullptr;
    }
    bool known_device(uint32_t idcode, JTL_KNOWN_DEVICE& known) const override
    {
        SIM_KNOWN_DEVICE found;
        // On a failed look-up the caller's known is left untouched.
        if (!sim_lookup_known_device(m_world, idcode, found))
            return false;
        known = JTL_KNOWN_DEVICE{found.ir_length, found.name, found.dummy};
        return true;
    }

    // Most runs inject nothing: they skip the look-up on every call.
    int take_fault(const char* operation) override
    {
        return m_world.faults_pending() ? m_world.take_fault(operation) : 0;
    }
    bool call_log_on() const override { return m_world.call_log_on(); }
    void log_call(std::string line) override { m_world.log_call(std::move(line)); }
    bool test_bench_armed() const override { return m_world.faults_pending() || m_world.call_log_on(); }

private:
    // Cables join a world after it is installed too (a world only gains cables), so adapters are
    // made as cables are asked for, by the cable's index.
    JTL_CABLE_BACKEND& adapter(std::size_t index)
    {
        // Fills the gaps as well: asking for index 2 first makes adapters 0, 1 and 2, which keeps
        // a slot's position equal to its cable's index. The unique_ptr keeps each adapter at a
        // fixed address while the vector grows, so references handed out earlier stay valid.
        while (m_adapters.size() <= index)
            m_adapters.push_back(std::make_unique<JTL_SIM_CABLE>(m_world.cable(m_adapters.size())));
        return *m_adapters[index];
    }

    SIM_WORLD& m_world;
    std::vector<std::unique_ptr<JTL_SIM_CABLE>> m_adapters;
};

} // namespace

namespace {
// Never destroyed: threads still at work as the process ends go on using it. A plain pointer, as
// every client call asks for it.
JTL_SIM_HARDWARE* g_attached = nullptr;
} // namespace

namespace {
// Kept out of the check that every client call makes, which then saves no registers.
[[gnu::noinline]] JTL_HARDWARE& attach(SIM_WORLD& world)
{
    // The pointer is cleared before the old object goes, so it never dangles if the construction
    // below throws. References to the former hardware or its cables end here and must not be kept
    // across a change of world.
    delete std::exchange(g_attached, nullptr);
    g_attached = new JTL_SIM_HARDWARE(world);
    return *g_attached;
}
} // namespace

JTL_HARDWARE& jtl_attached_hardware()
{
    SIM_WORLD& world = sim_world();
    // The first call and a changed serial both lead to attach; otherwise the existing object is
    // returned. The serial decides, not the address of the world.
    return g_attached && g_attached->serial() == world.serial() ? *g_attached : attach(world);
}


// The same lock as the simulated world's, so holding it also keeps out code that locks the world
// directly.
THR_REENTRANT_LOCK& jtl_hardware_mutex() { return sim_world_mutex(); }
