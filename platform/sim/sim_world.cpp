/*
 * Simulates the cables of a machine: their parameters, their passive-serial downloads, the world
 * that owns them and the registry that builds their devices. A parameter write is stored, passed
 * to the cable's parameter target if there is one, and may then change the chain's TCK. A download
 * starts with ps_begin, which fixes the list of devices, and each ps_send then walks that list
 * from where the last one stopped. The current world is held by an owning pointer and mirrored in
 * the atomic g_world, and both change only under the world's lock. Model kinds must be registered
 * before sim_create_device can build them.
 */
#include "platform/sim/sim_world.h"

#include "platform/sim/sim_hardware_file.h"
#include "platform/sim/sim_state.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <type_traits>

namespace {

std::atomic<unsigned long> g_next_world_serial{1};

// The process-wide objects are never destroyed: threads still at work as the process ends (a Tcl
// session's) go on using the world.
std::map<std::string, SIM_MODEL_FACTORY>& model_registry()
{
    // Built on first use, because registrars are static objects that may run before the other
    // statics of this file are initialised.
    static auto* const registry = new std::map<std::string, SIM_MODEL_FACTORY>;
    return *registry;
}

std::map<std::string, std::string>& default_device_registry()
{
    static auto* const registry = new std::map<std::string, std::string>;
    return *registry;
}

std::unique_ptr<SIM_WORLD>& installed_world()
{
    static auto* const world = new std::unique_ptr<SIM_WORLD>;
    return *world;
}

} // namespace

// Constant-initialised, so it is there before any static constructor asks for the world.
constinit std::atomic<SIM_WORLD*> sim_detail::g_world{nullptr};

// ---- Passive serial ----------------------------------------------------------------------------

void SIM_PS_CONFIGURATION::ps_reset()
{
    // Reports a change only when there is something to clear. The limit set by fail_after survives
    // the reset, so it applies to the next download too.
    if (!m_received.empty() || m_error)
        sim_state_changed();
    m_received.clear();
    m_error = false;
}

void SIM_PS_CONFIGURATION::visit_ps_state(SIM_STATE_VISITOR& state)
{
    state.bits("ps_received", m_received, m_expected, SIM_KEPT::WHILE_POWERED);
    state.flag("ps_error", m_error, SIM_KEPT::WHILE_POWERED);
}

// Takes no more than the device still lacks and returns that number, so the caller can offer the
// rest to the next device. After an error, or once full, it takes nothing until ps_reset.
std::size_t SIM_PS_CONFIGURATION::ps_receive(const SIM_BITS& bits)
{
    if (m_error || m_received.size() >= m_expected)
        return 0;
    std::size_t take = std::min(bits.size(), m_expected - m_received.size());
    // With 100 bits expected, 90 received and a limit of 95, an offer of 64 is first cut to 10; 90
    // + 10 passes 95, so 5 are taken and the error is set. Reaching the limit exactly is no error
    // yet.
    if (m_fail_after != SIZE_MAX && m_received.size() + take > m_fail_after) {
        take = m_fail_after > m_received.size() ? m_fail_after - m_received.size() : 0;
        m_error = true;
    }
    m_received.append(bits.slice(0, take));
    sim_state_changed();
    return take;
}

// ---- Cables ------------------------------------------------------------------------------------

SIM_CABLE::SIM_CABLE(unsigned long id, std::string name, unsigned long pid, unsigned long features)
    : m_id(id), m_name(std::move(name)), m_pid(pid), m_features(features)
{
    m_parameters["JtagClock"] = 24000000;
    m_parameters["JtagClockAutoAdjust"] = 0;
    m_chain.set_tck_hz(24000000);
    // The chain reads the pins through this pointer, so the cable must stay at one address;
    // copying is deleted and the world holds each cable by unique_ptr.
    m_chain.set_pin_source([this] { return m_pins; });
}

bool SIM_CABLE::get_parameter(const std::string& name, unsigned long& value) const
{
    // The target's answer wins over the stored value, so a read may differ from what was last
    // written.
    if (m_parameter_target && m_parameter_target->read_parameter(name, value))
        return true;
    auto found = m_parameters.find(name);
    if (found == m_parameters.end())
        return false;
    value = found->second;
    return true;
}

bool SIM_CABLE::set_parameter(const std::string& name, unsigned long value)
{
    const bool fixed_tck_parameter = name == FIXED_TCK_KHZ || name == FIXED_TCK_CONTROL;
    if (fixed_tck_parameter && !m_fixed_tck)
        return false;
    m_parameters[name] = value;
    m_writes.emplace_back(name, value);
    if (m_parameter_target)
        m_parameter_target->on_parameter(name, value);
    // Comes after the target has seen the write, because apply_tck reads back through
    // get_parameter and the target may answer there.
    if (name == "JtagClock" || fixed_tck_parameter)
        apply_tck();
    return true;
}

void SIM_CABLE::apply_tck()
{
    unsigned long control = 0, khz = 0, hz = 0;
    // Control 1 with 6000 kHz gives 6000000 Hz. If the control is on but the frequency is missing
    // or 0, "JtagClock" still applies. While the fixed clock holds, a write to "JtagClock" is
    // stored but leaves TCK alone.
    if (get_parameter(FIXED_TCK_CONTROL, control) && control != 0 && get_parameter(FIXED_TCK_KHZ, khz) && khz != 0)
        m_chain.set_tck_hz(khz * 1000);
    else if (get_parameter("JtagClock", hz))
        m_chain.set_tck_hz(hz);
}

void SIM_CABLE::set_byte_parameter(const std::string& name, std::vector<unsigned char> bytes)
{
    // The target must see the bytes before they are moved into the map.
    if (m_parameter_target)
        m_parameter_target->on_byte_parameter(name, bytes);
    m_byte_parameters[name] = std::move(bytes);
}

// Null when the name was never written. The pointer leads into the cable's own map, so a later
// write under the same name changes what it shows.
const std::vector<unsigned char>* SIM_CABLE::byte_parameter(const std::string& name) const
{
    auto found = m_byte_parameters.find(name);
    return found == m_byte_parameters.end() ? nullptr : &found->second;
}

// The parameter target is asked first, then the installed handler; false when neither answers.
bool SIM_CABLE::exchange(const std::string& name, std::vector<unsigned char>& buffer) const
{
    if (m_parameter_target && m_parameter_target->exchange(name, buffer))
        return true;
    return m_exchange && m_exchange(name, buffer);
}

std::vector<SIM_PASSIVE_SERIAL_TARGET*> SIM_CABLE::passive_serial_targets() const
{
    std::vector<SIM_PASSIVE_SERIAL_TARGET*> targets;
    // The cast goes sideways, from the chain's device type to the passive-serial interface a model
    // may also derive from; other devices are skipped. The pointers do not own the devices.
    for (std::size_t i = 0; i < m_chain.size(); ++i)
        if (auto* target = dynamic_cast<SIM_PASSIVE_SERIAL_TARGET*>(&m_chain.device(i)))
            targets.push_back(target);
    return targets;
}

std::vector<std::string> SIM_CABLE::passive_serial_names() const
{
    std::vector<std::string> names;
    for (std::size_t i = 0; i < m_chain.size(); ++i)
        if (dynamic_cast<const SIM_PASSIVE_SERIAL_TARGET*>(&m_chain.device(i)))
            names.push_back(m_chain.device(i).name());
    return names;
}

namespace {

// How many of `count` bits from `from` on are 1s: padding, which configured devices ignore.
std::size_t padding_bits_at(const SIM_BITS& bits, std::size_t from, std::size_t count)
{
    std::size_t ones = 0;
    while (ones < count) {
        const unsigned n = unsigned(std::min<std::size_t>(64, count - ones));
        // A run shorter than the piece read means a 0 was met, which ends the padding. For 70 bits
        // of 1 the loop reads 64, then 6, and returns 70.
        const unsigned run = unsigned(std::countr_one(bits.get_bits(from + ones, n)));
        if (run < n)
            return ones + run;
        ones += n;
    }
    return ones;
}

} // namespace

void SIM_CABLE::ps_begin()
{
    // The list is taken once per download, so a device added to the chain later gets no bits until
    // the next ps_begin.
    m_ps_devices = passive_serial_targets();
    for (SIM_PASSIVE_SERIAL_TARGET* device : m_ps_devices)
        device->ps_reset();
    m_ps_current = 0;
    m_ps_sent = 0;
}

// The data reach the first device; a device passes them on (nCEO to the next one's nCE) only once it
// is configured; CONF_DONE is shared, so it is high only when every device on the port is configured.
bool SIM_CABLE::ps_send(const uint64_t* words, std::size_t count, std::size_t& sent)
{
    bool ok = true;
    // With a limit of 100 and 90 bits already sent, a call with 64 sends 10 and returns false.
    // Later calls in that download send 0 and return false again.
    if (m_ps_fail_after != SIZE_MAX && m_ps_sent + count > m_ps_fail_after) {
        count = m_ps_fail_after - m_ps_sent;
        ok = false;
    }
    SIM_BITS bits;
    bits.assign_words(words, count);
    std::size_t used = 0;
    while (used < count && m_ps_current < m_ps_devices.size()) {
        SIM_PASSIVE_SERIAL_TARGET* device = m_ps_devices[m_ps_current];
        used += device->ps_receive(bits.slice(used, count - used));
        // Only the bits taken up to the refusal count as sent. The refusing device stays current,
        // so further calls fail until ps_begin resets it.
        if (device->ps_error()) {
            count = used;
            ok = false;
            break;
        }
        // A device still waiting for data keeps the rest of the chain from seeing any; the whole
        // piece counts as sent.
        if (!device->ps_conf_done())
            break;
        ++m_ps_current;
    }
    // Every device configured: the clocks of padding go out and are ignored, data do not.
    if (!m_ps_devices.empty() && m_ps_current == m_ps_devices.size())
        count = used + padding_bits_at(bits, used, count - used);
    m_ps_sent += count;
    sent = count;
    return ok;
}

bool SIM_CABLE::ps_conf_done() const
{
    // all_of is true for an empty list, hence the separate test; it also keeps the result false
    // before the first ps_begin.
    return !m_ps_devices.empty() && std::all_of(m_ps_devices.begin(), m_ps_devices.end(),
                                                [](SIM_PASSIVE_SERIAL_TARGET* device) { return device->ps_conf_done(); });
}

// ---- The world ---------------------------------------------------------------------------------

SIM_WORLD::SIM_WORLD() : m_serial(g_next_world_serial++) {}

SIM_CABLE& SIM_WORLD::add_cable(const std::string& name, unsigned long pid, unsigned long features, unsigned long id)
{
    // One above the highest identifier in use, so with cables 1 and 7 the next is 8. A given
    // identifier is used as it is.
    if (id == 0) {
        id = 1;
        for (const auto& cable : m_cables)
            id = std::max(id, cable->id() + 1);
    }
    m_cables.push_back(std::make_unique<SIM_CABLE>(id, name, pid, features));
    return *m_cables.back();
}

SIM_CABLE* SIM_WORLD::find_cable(unsigned long id) const
{
    for (const auto& cable : m_cables)
        if (cable->id() == id)
            return cable.get();
    return nullptr;
}

void SIM_WORLD::inject_error(const std::string& operation, unsigned nth_call, int code)
{
    // 0 is stored as 1, because take_fault decrements before it compares and an unsigned 0 would
    // wrap round to a huge count.
    m_faults.emplace(operation, FAULT{nth_call == 0 ? 1 : nth_call, code});
}

// Every pending fault of the operation counts down on each call, so each nth_call is counted from
// its own injection. Faults for calls 1 and 3 fire on the first and third call. If several fall
// due together, all are removed and the code of the one injected first is returned.
int SIM_WORLD::take_fault(std::string_view operation)
{
    auto range = m_faults.equal_range(operation);
    int code = 0;
    for (auto it = range.first; it != range.second;) {
        if (--it->second.remaining == 0) {
            if (code == 0)
                code = it->second.code;
            it = m_faults.erase(it);
        } else {
            ++it;
        }
    }
    return code;
}

void SIM_WORLD::log_call(std::string line)
{
    if (m_log_on)
        m_log.push_back(std::move(line));
}

constinit THR_REENTRANT_LOCK sim_detail::g_world_lock;
static_assert(std::is_trivially_destructible_v<THR_REENTRANT_LOCK>, "the world's lock outlives the process's end");

// Callers hold the world's mutex (the JTAG client on every call), so an installed world is read
// without taking it again; only the first use, which loads the world, locks here.
SIM_WORLD& sim_detail::load_world()
{
    // The lock is reentrant because callers normally hold it already.
    std::lock_guard<THR_REENTRANT_LOCK> lock(sim_world_mutex());
    std::unique_ptr<SIM_WORLD>& world = installed_world();
    // Tested again under the lock, since another thread may have loaded or installed a world in
    // the meantime.
    if (!world)
        world = sim_load_process_world();
    // The release store pairs with the acquire load in sim_world(), so a thread that sees the
    // pointer also sees the finished world.
    g_world.store(world.get(), std::memory_order_release);
    return *world;
}

void sim_install_world(std::unique_ptr<SIM_WORLD> world)
{
    std::lock_guard<THR_REENTRANT_LOCK> lock(sim_world_mutex());
    // Destroys the previous world with its cables, so references into it end here. Installing null
    // makes the next sim_world() load the process's world.
    installed_world() = std::move(world);
    sim_detail::g_world.store(installed_world().get(), std::memory_order_release);
}

// ---- Model kinds -------------------------------------------------------------------------------

SIM_MODEL_REGISTRAR::SIM_MODEL_REGISTRAR(const char* kind, SIM_MODEL_FACTORY factory, const char* default_device)
{
    // Registering a kind again replaces its factory; an earlier default device stays unless a new
    // one is given.
    model_registry()[kind] = factory;
    if (default_device)
        default_device_registry()[kind] = default_device;
}

std::vector<std::pair<std::string, std::string>> sim_model_default_devices()
{
    return {default_device_registry().begin(), default_device_registry().end()};
}

std::unique_ptr<SIM_TAP_DEVICE> sim_create_device(const SIM_DEVICE_DESCRIPTION& description)
{
    auto found = model_registry().find(description.kind);
    return found == model_registry().end() ? nullptr : found->second(description);
}

bool sim_is_model_kind(const std::string& kind) { return model_registry().count(kind) != 0; }

std::vector<std::string> sim_model_kinds()
{
    std::vector<std::string> kinds;
    for (const auto& [kind, factory] : model_registry())
        kinds.push_back(kind);
    return kinds;
}

bool sim_lookup_known_device(const SIM_WORLD& world, uint32_t idcode, SIM_KNOWN_DEVICE& known)
{
    // Bit 0 is ignored in the comparison below, so 0 would otherwise match a device whose
    // description has idcode 0 or 1.
    if (idcode == 0)
        return false;
    for (std::size_t c = 0; c < world.cable_count(); ++c) {
        SIM_CHAIN& chain = world.cable(c).chain();
        for (std::size_t d = 0; d < chain.size(); ++d) {
            const SIM_DEVICE_DESCRIPTION& description = chain.device(d).description();
            // 0x020F30DC and 0x020F30DD count as the same device. One marked "known=0" is passed
            // over and the search goes on, so a later device with that IDCODE can still answer.
            if ((description.idcode | 1u) != (idcode | 1u) || chain.device(d).option("known", "1") == "0")
                continue;
            known.ir_length = chain.device(d).ir_length();
            known.name = description.name;
            known.dummy = description.kind == "dummy" || chain.device(d).option("dummy", "0") == "1";
            return true;
        }
    }
    return false;
}
