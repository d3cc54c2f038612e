#include "platform/sim/models/sim_sfl_node.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr uint32_t ACCESS_REQUEST = 0xFFF;
constexpr uint32_t LEGACY_ACCESS_REQUEST = 2;
constexpr uint32_t CONTROL_REGISTER = 0xA00;
constexpr uint32_t ADDRESS_MODE = 273;
constexpr uint8_t GATE_OPEN = 0xA5;
constexpr uint8_t GATE_CLOSED = 0x00;

// Load instructions and the frame length each takes.
struct LOAD
{
    uint32_t instruction;
    unsigned frame_bits;
};
// 4 and 8 (enhanced loader) load a page program and a page read: opcode, 24-bit address and one
// 256-byte page, the largest page the loader's command register holds.
constexpr unsigned PAGE_FRAME_BITS = 8 * (4 + 256);
constexpr LOAD k_loads[] = {
    {1, 8}, {2, 40}, {4, PAGE_FRAME_BITS}, {8, PAGE_FRAME_BITS}, {11, 24}, {256, 16}, {1024, 32},
};
constexpr uint32_t k_executes[] = {16, 27, 32, 64, 128, 512, 2048};

// Read commands: opcode, command bytes before the answer (address bytes added where marked).
struct READ_COMMAND
{
    uint8_t opcode;
    unsigned command_bytes;
    bool addressed;
};
constexpr READ_COMMAND k_reads[] = {
    {0xAB, 4, false}, {0x9F, 1, false}, {0x05, 1, false}, {0x70, 1, false}, {0x35, 1, false},
    {0xB5, 1, false}, {0x85, 1, false}, {0x65, 1, false}, {0x03, 1, true},  {0x0B, 2, true},
};

const LOAD* find_load(uint32_t instruction)
{
    auto found = std::find_if(std::begin(k_loads), std::end(k_loads), [&](const LOAD& l) { return l.instruction == instruction; });
    return found == std::end(k_loads) ? nullptr : found;
}

bool is_execute(uint32_t instruction)
{
    return std::find(std::begin(k_executes), std::end(k_executes), instruction) != std::end(k_executes);
}

const READ_COMMAND* find_read(uint8_t opcode)
{
    auto found = std::find_if(std::begin(k_reads), std::end(k_reads), [&](const READ_COMMAND& r) { return r.opcode == opcode; });
    return found == std::end(k_reads) ? nullptr : found;
}

unsigned clamp_option(unsigned long long value, unsigned low, unsigned high)
{
    return unsigned(std::clamp<unsigned long long>(value, low, high));
}

} // namespace

// The node's data register: its length and behaviour follow the instruction in effect.
class SIM_SFL_NODE::FRAME_REGISTER : public SIM_DATA_REGISTER
{
public:
    explicit FRAME_REGISTER(SIM_SFL_NODE& node) : m_node(node) {}

    void capture() override
    {
        const uint32_t instruction = m_node.instruction();
        m_executed_bits = 0;
        if (const LOAD* load = find_load(instruction); load && !m_node.legacy()) {
            m_shift = SIM_BITS(load->frame_bits);
        } else if (is_execute(instruction)) {
            m_executed_bits = unsigned(m_node.m_pending.size());
            m_shift = m_node.run_pending();
        } else if (instruction == CONTROL_REGISTER) {
            m_shift = SIM_BITS(8);
        } else {
            m_shift = SIM_BITS(1);
        }
    }
    void shift(const SIM_BITS& in, SIM_BITS& out) override { sim_shift_through(m_shift, in, out); }
    void update() override
    {
        const uint32_t instruction = m_node.instruction();
        if (const LOAD* load = find_load(instruction); load && !m_node.legacy())
            m_node.latch(m_shift, load->frame_bits);
        else if (is_execute(instruction))
            m_node.latch(m_shift, m_executed_bits);
        else if (instruction == CONTROL_REGISTER)
            m_node.write_control(uint8_t(m_shift.get_bits(0, 8)));
        else if (instruction == ADDRESS_MODE)
            m_node.m_four_byte_addresses = m_shift.get(0);
    }

private:
    SIM_SFL_NODE& m_node;
    SIM_BITS m_shift;
    unsigned m_executed_bits = 0;
};

SIM_SFL_NODE::SIM_SFL_NODE(const SIM_HUB_NODE_DESCRIPTION& description)
    : SIM_HUB_NODE(description),
      m_chip_selects(clamp_option(option_number("chip_selects", 1), 1, MAX_CHIP_SELECTS)),
      m_grant_after(clamp_option(option_number("grant_after", 0), 0, 1000000)),
      m_never_grant(option_number("never_grant", 0) != 0), m_multi_io(option_number("multi_io", 0) != 0),
      m_register(std::make_unique<FRAME_REGISTER>(*this))
{
    const unsigned count = clamp_option(option_number("flashes", 1), 0, m_chip_selects);
    auto part = description.options.find("flash");
    const std::string name = part == description.options.end() ? "KRNQ256" : part->second;
    if (const SIM_SERIAL_FLASH_PART* found = sim_serial_flash_part(name))
        for (unsigned i = 0; i < count; ++i)
            m_flashes.push_back(std::make_unique<SIM_SERIAL_FLASH>(*found));
}

SIM_SFL_NODE::~SIM_SFL_NODE() = default;

bool SIM_SFL_NODE::legacy() const { return description().version == 0; }

SIM_SERIAL_FLASH* SIM_SFL_NODE::flash(unsigned chip_select) const
{
    return chip_select < m_flashes.size() ? m_flashes[chip_select].get() : nullptr;
}

uint32_t SIM_SFL_NODE::ir_capture() const
{
    const uint32_t instruction = this->instruction();
    const bool request = legacy() ? instruction == LEGACY_ACCESS_REQUEST : instruction == ACCESS_REQUEST;
    if (!request)
        return instruction;
    ++m_access_requests;
    const bool granted = !m_never_grant && m_access_requests > m_grant_after;
    if (legacy())
        return granted ? 1u << 3 : 0u;
    return (granted ? 1u << 11 : 0u) | (m_multi_io ? 1u << 10 : 0u) | (m_chip_selects & 0xF) << 6;
}

SIM_DATA_REGISTER& SIM_SFL_NODE::on_dr() { return *m_register; }

void SIM_SFL_NODE::on_ir(uint32_t instruction)
{
    if (instruction == ACCESS_REQUEST || instruction == 0xF00)
        m_pending.clear();
}

std::vector<uint8_t> SIM_SFL_NODE::frame_bytes(const SIM_BITS& frame)
{
    std::vector<uint8_t> bytes(frame.size() / 8, 0);
    for (std::size_t bit = 0; bit < bytes.size() * 8; ++bit)
        if (frame.get(bit))
            bytes[bit / 8] = uint8_t(bytes[bit / 8] | 0x80u >> (bit % 8));
    return bytes;
}

SIM_BITS SIM_SFL_NODE::run_pending()
{
    if (m_pending.size() < 8)
        return SIM_BITS(1);
    const std::vector<uint8_t> bytes = frame_bytes(m_pending);
    SIM_SERIAL_FLASH* target = m_selected < 0 ? nullptr : flash(unsigned(m_selected));
    ++m_frames_run;
    const READ_COMMAND* read = find_read(bytes[0]);
    if (!read) {
        if (target)
            target->as_command(bytes.data(), unsigned(bytes.size() * 8), nullptr, 0);
        return SIM_BITS(m_pending.size());
    }
    unsigned command_bytes = read->command_bytes;
    if (read->addressed)
        command_bytes += target && target->four_byte_mode() ? 4 : 3;
    command_bytes = std::min<unsigned>(command_bytes, unsigned(bytes.size()));
    std::vector<uint8_t> answer(bytes.size() - command_bytes, 0xFF);
    if (target)
        target->as_command(bytes.data(), command_bytes * 8, answer.data(), unsigned(answer.size() * 8));
    SIM_BITS out(m_pending.size() + 1);
    for (std::size_t a = 0; a < answer.size(); ++a)
        for (unsigned j = 0; j < 8; ++j)
            out.set((command_bytes + a) * 8 + j + 1, (answer[a] >> (7 - j)) & 1);
    return out;
}

void SIM_SFL_NODE::latch(const SIM_BITS& frame, unsigned expected_length)
{
    if (expected_length == 0)
        return;
    if (frame.size() != expected_length) {
        m_pending.clear();
        return;
    }
    m_pending = frame;
}

void SIM_SFL_NODE::write_control(uint8_t value)
{
    m_pending.clear();
    if (value == GATE_OPEN || value == GATE_CLOSED) {
        m_gate = value == GATE_OPEN;
        return;
    }
    m_selected = -1;
    for (unsigned cs = 0; cs < MAX_CHIP_SELECTS; ++cs)
        if (value == 1u << cs)
            m_selected = int(cs);
}

namespace {
SIM_HUB_NODE_REGISTRAR s_sfl("sfl", sim_make_hub_node<SIM_SFL_NODE>);
}
