#include "platform/sim/models/sim_key_fpga.h"
#include "platform/sim/sim_state.h"

#include "platform/devdb/devdb_devices.h"
#include "platform/devdb/devdb_key_registers.h"
#include "platform/sim/sim_catalogue.h"
#include "platform/sim/sim_chain.h"

#include <algorithm>
#include <functional>
#include <iterator>

namespace {

// The device's own instruction codes (the algorithm takes its codes from the device database).
constexpr uint32_t FUSE_PROGRAM = 0x0F1;
constexpr uint32_t NONVOLATILE_ALLOW = 0x0F2;
constexpr uint32_t NONVOLATILE_KEY = 0x0F3;
constexpr uint32_t VOLATILE_KEY = 0x0F4;
constexpr uint32_t KEY_STATUS = 0x0F5;
constexpr uint32_t NONVOLATILE_SECURE = 0x0F6;
constexpr uint32_t VOLATILE_SECURE = 0x0F7;
constexpr uint32_t LOCK = 0x0F8;
constexpr uint32_t TAMPER_NONVOLATILE_ALLOW = 0x0FA;
constexpr uint32_t TAMPER_ALLOW = 0x0FB;
constexpr uint32_t TAMPER_PROGRAM = 0x0FC;

constexpr std::uint32_t VOLATILE_BIT = 0x01;
constexpr std::uint32_t LOCK_BIT = 0x02;
constexpr std::uint32_t NONVOLATILE_SECURE_BIT = 0x04;
constexpr std::uint32_t NONVOLATILE_BIT = 0x08;
constexpr std::uint32_t NONVOLATILE_PAIR = 0x0A;
constexpr std::uint32_t FUSE_OR_VOLATILE_SECURE_BIT = 0x10;

// The pins that must read 0x10 while the first kind programs: 0x08 low, 0x10 high.
constexpr unsigned long PIN_MASK = 0x18;
constexpr unsigned long PIN_PROGRAMMING = 0x10;

constexpr int FUSE_KIND = 0;
constexpr int VOLATILE_ONLY_KIND = 3;
constexpr int CHECKED_KIND = 4;
constexpr int TAMPER_KIND = 5;

struct KIND_ROW
{
    int family;
    int kind;
};
constexpr KIND_ROW k_kinds[] = {
    {6, 0},  {64, 0}, {65, 0}, {7, 1}, {70, 1}, {71, 1}, {58, 2}, {69, 3},
    {8, 4},  {9, 4},  {19, 4}, {66, 4}, {15, 5}, {54, 5},
};
constexpr unsigned k_status_widths[] = {4, 4, 6, 4, 9, 21};

int kind_of(const DEV_PART_RECORD* part)
{
    if (!part)
        return -1;
    const auto row = std::find_if(std::begin(k_kinds), std::end(k_kinds),
                                  [part](const KIND_ROW& r) { return r.family == part->family; });
    return row == std::end(k_kinds) ? -1 : row->kind;
}

// A key register: the bits of a scan are kept, and an update hands over the last `length` of
// them (the device's own bits come last; the bits of the devices around it come first). A scan
// shorter than that is a program pulse and hands over nothing.
class KEY_PORT : public SIM_DATA_REGISTER
{
public:
    KEY_PORT(std::size_t length, std::function<void(const SIM_BITS&)> take) : m_length(length), m_take(std::move(take)) {}

    void capture() override { m_scan.clear(); }
    void shift(const SIM_BITS& in, SIM_BITS& out) override
    {
        m_scan.append(in);
        out.fill(false);
    }
    void update() override
    {
        if (m_length != 0 && m_scan.size() >= m_length)
            m_take(m_scan.slice(m_scan.size() - m_length, m_length));
        m_scan.clear();
    }

private:
    std::size_t m_length;
    std::function<void(const SIM_BITS&)> m_take;
    SIM_BITS m_scan;
};

// The key-status register: n status bits, or, on a device with a check bit, n + 1 bits with the
// check bit (0: the device compared what came in) first when the host shifts n + 1 bits through
// it. The other devices are in BYPASS while it is read, one bit each.
class KEY_STATUS_PORT : public SIM_DATA_REGISTER
{
public:
    KEY_STATUS_PORT(const SIM_TAP_DEVICE& device, unsigned width, bool check_bit, std::function<std::uint32_t()> status)
        : m_device(device), m_width(width), m_check_bit(check_bit), m_status(std::move(status))
    {
    }

    void capture() override { m_fresh = true; }
    void shift(const SIM_BITS& in, SIM_BITS& out) override
    {
        if (m_fresh)
        {
            const std::size_t others = m_device.chain() ? m_device.chain()->size() - 1 : 0;
            const bool compare = m_check_bit && in.size() >= others && in.size() - others == m_width + 1;
            const std::uint64_t value = m_status() & ((std::uint64_t(1) << m_width) - 1);
            m_bits = compare ? SIM_BITS::from_value(value << 1, m_width + 1) : SIM_BITS::from_value(value, m_width);
            m_fresh = false;
        }
        sim_shift_through(m_bits, in, out);
    }

private:
    const SIM_TAP_DEVICE& m_device;
    unsigned m_width;
    bool m_check_bit;
    std::function<std::uint32_t()> m_status;
    SIM_BITS m_bits;
    bool m_fresh = false;
};

// The length of the part's key register in its device database record; 0 for a part without one.
std::size_t record_key_bits(const std::string& name)
{
    const DEV_PART_RECORD* part = sim_find_part(name);
    return part ? devdb_get_key_register_bits(part->device) : 0;
}

// A part without a record takes 256 bits unless told otherwise.
std::size_t default_key_bits(const std::string& name)
{
    constexpr std::size_t UNLISTED_KEY_BITS = 256;
    const std::size_t record = record_key_bits(name);
    return record != 0 ? record : UNLISTED_KEY_BITS;
}

} // namespace

SIM_KEY_FPGA::SIM_KEY_FPGA(const SIM_DEVICE_DESCRIPTION& description)
    : SIM_SRAM_FPGA(description), m_kind(kind_of(sim_find_part(description.name))),
      m_status_width(m_kind >= 0 ? k_status_widths[m_kind] : 4),
      m_check_bit(m_kind == CHECKED_KIND && option_number("check_bit", 1) != 0),
      m_key_length(std::size_t(option_number("key_bits", default_key_bits(description.name)))),
      m_fuse_length(std::size_t(option_number("fuse_bits", 32))), m_key_fault(option_number("key_fault", 0) != 0),
      m_status(std::uint32_t(option_number("status", 0)))
{
    // The engine shifts as many key bits as the part's record says: a register of another length
    // would keep a cut or shifted key.
    const std::size_t record = record_key_bits(description.name);
    if (m_key_length == 0)
        m_fault = "key_bits=0: a key register holds at least one bit";
    else if (record != 0 && m_key_length != record)
        m_fault = "key_bits=" + std::to_string(m_key_length) + ": the key register of " + description.name +
                  " holds " + std::to_string(record) + " bits (its device database record)";
    add_register(KEY_STATUS, std::make_unique<KEY_STATUS_PORT>(*this, m_status_width, m_check_bit,
                                                              [this] { return m_status; }));
    add_register(VOLATILE_KEY, std::make_unique<KEY_PORT>(m_key_length, [this](const SIM_BITS& bits) { take_volatile_key(bits); }));
    add_register(NONVOLATILE_KEY,
                 std::make_unique<KEY_PORT>(m_key_length, [this](const SIM_BITS& bits) { take_nonvolatile_key(bits); }));
    add_register(FUSE_PROGRAM, std::make_unique<KEY_PORT>(m_fuse_length, [this](const SIM_BITS& bits) { take_fuse_bits(bits); }));
    add_register(TAMPER_PROGRAM, std::make_unique<KEY_PORT>(1, [this](const SIM_BITS&) { blow_tamper_fuse(); }));
}

bool SIM_KEY_FPGA::tamper_fuse() const
{
    return m_kind == TAMPER_KIND && (m_status & FUSE_OR_VOLATILE_SECURE_BIT) != 0;
}

bool SIM_KEY_FPGA::programming_pins() const
{
    return chain() && (chain()->pins() & PIN_MASK) == PIN_PROGRAMMING;
}

bool SIM_KEY_FPGA::pins_allow() const
{
    return m_kind != FUSE_KIND || programming_pins();
}

std::uint32_t SIM_KEY_FPGA::nonvolatile_key_bits() const
{
    return m_kind == FUSE_KIND ? NONVOLATILE_BIT : NONVOLATILE_PAIR;
}

void SIM_KEY_FPGA::take_volatile_key(const SIM_BITS& bits)
{
    if (m_kind < 0 || m_key_fault)
        return;
    sim_keep(m_volatile_key, bits);
    sim_keep(m_status, m_status | VOLATILE_BIT);
}

void SIM_KEY_FPGA::take_nonvolatile_key(const SIM_BITS& bits)
{
    // One-time storage: a second key, or one not allowed first, changes nothing.
    const bool allowed = m_kind == FUSE_KIND ? programming_pins() : m_nonvolatile_allowed;
    if (m_kind < 0 || m_kind == VOLATILE_ONLY_KIND || m_key_fault || !allowed || !m_nonvolatile_key.empty())
        return;
    sim_state_changed();
    m_nonvolatile_key = bits;
    // The non-volatile key takes over from a volatile one (the tamper kind shows both).
    if (m_kind != TAMPER_KIND)
        m_status &= ~VOLATILE_BIT;
    m_status |= nonvolatile_key_bits();
    m_nonvolatile_tck_hz = chain() ? chain()->tck_hz() : 0;
}

void SIM_KEY_FPGA::take_fuse_bits(const SIM_BITS& bits)
{
    if (m_kind == FUSE_KIND && programming_pins())
        sim_keep(m_fuse_bits, bits);
}

void SIM_KEY_FPGA::blow_tamper_fuse()
{
    if (m_kind == TAMPER_KIND && m_tamper_allowed)
        sim_keep(m_status, m_status | FUSE_OR_VOLATILE_SECURE_BIT);
}

void SIM_KEY_FPGA::on_reset()
{
    sim_keep(m_nonvolatile_allowed, false);
    sim_keep(m_tamper_allowed, false);
    SIM_SRAM_FPGA::on_reset();
}

void SIM_KEY_FPGA::on_instruction(uint32_t instruction)
{
    if (instruction == NONVOLATILE_ALLOW)
        sim_keep(m_nonvolatile_allowed, m_kind != TAMPER_KIND);
    else if (instruction == TAMPER_NONVOLATILE_ALLOW)
        sim_keep(m_nonvolatile_allowed, m_kind == TAMPER_KIND);
    else if (instruction == TAMPER_ALLOW)
        sim_keep(m_tamper_allowed, true);
    SIM_SRAM_FPGA::on_instruction(instruction);
}

void SIM_KEY_FPGA::on_idle(unsigned long clocks)
{
    const bool has_nonvolatile = !m_nonvolatile_key.empty();
    if (clocks != 0 && pins_allow())
    {
        if (instruction() == NONVOLATILE_SECURE && has_nonvolatile && m_kind != TAMPER_KIND)
            sim_keep(m_status, m_status | NONVOLATILE_SECURE_BIT);
        else if (instruction() == VOLATILE_SECURE && (m_status & VOLATILE_BIT) && m_kind != TAMPER_KIND)
            sim_keep(m_status, m_status | FUSE_OR_VOLATILE_SECURE_BIT);
        else if (instruction() == LOCK && has_nonvolatile && m_kind == FUSE_KIND)
            sim_keep(m_status, m_status | LOCK_BIT);
    }
    SIM_SRAM_FPGA::on_idle(clocks);
}

bool SIM_KEY_FPGA::idle_clocks_matter() const
{
    const uint32_t now = instruction();
    return now == NONVOLATILE_SECURE || now == VOLATILE_SECURE || now == LOCK || SIM_SRAM_FPGA::idle_clocks_matter();
}

namespace {
SIM_MODEL_REGISTRAR s_key_fpga("key_fpga", sim_make_model<SIM_KEY_FPGA>);
} // namespace

// The volatile key and its status bits last while powered; the non-volatile key, the fuses and
// their status bits for good.
void SIM_KEY_FPGA::visit_state(SIM_STATE_VISITOR& state)
{
    SIM_SRAM_FPGA::visit_state(state);
    const std::uint32_t volatile_bits = VOLATILE_BIT | (m_kind == TAMPER_KIND ? 0u : FUSE_OR_VOLATILE_SECURE_BIT);
    std::uint32_t kept = m_status & ~volatile_bits;
    std::uint32_t powered = m_status & volatile_bits;
    state.number("status", kept, SIM_KEPT::NON_VOLATILE);
    state.number("volatile_status", powered, SIM_KEPT::WHILE_POWERED);
    m_status = (kept & ~volatile_bits) | (powered & volatile_bits);
    state.bits("volatile_key", m_volatile_key, m_key_length, SIM_KEPT::WHILE_POWERED);
    state.bits("nonvolatile_key", m_nonvolatile_key, m_key_length, SIM_KEPT::NON_VOLATILE);
    state.bits("fuse_bits", m_fuse_bits, m_fuse_length, SIM_KEPT::NON_VOLATILE);
    state.number("nonvolatile_tck_hz", m_nonvolatile_tck_hz, SIM_KEPT::NON_VOLATILE);
    state.flag("nonvolatile_allowed", m_nonvolatile_allowed, SIM_KEPT::WHILE_POWERED);
    state.flag("tamper_allowed", m_tamper_allowed, SIM_KEPT::WHILE_POWERED);
}
