/*
 * Simulates a debug hub that shares two JTAG user instructions of a device among several nodes. A
 * scan of the USER1 register selects a node by address and gives it an instruction; scans of USER0
 * then go to that node's data register. With address 0 selected, USER0 instead reads out records
 * that describe the hub and its nodes, a nibble per scan. Node kinds are created by name through a
 * registry that registrar objects fill.
 */
#include "platform/sim/models/sim_debug_hub.h"

#include <algorithm>
#include <cstdlib>

namespace {

// The map is built on first use, so registrars that run during static initialisation in other
// source files find it ready whatever their order.
std::map<std::string, SIM_HUB_NODE_FACTORY>& node_registry()
{
    static std::map<std::string, SIM_HUB_NODE_FACTORY> registry;
    return registry;
}

constexpr unsigned RECORD_BITS = 32;

} // namespace

// Base 0 lets the text choose: "0x10" gives 16 and "010" gives 8. Text that is no number gives 0;
// the fallback serves only a missing key.
unsigned long long SIM_HUB_NODE::option_number(const std::string& key, unsigned long long fallback) const
{
    auto found = m_description.options.find(key);
    return found == m_description.options.end() ? fallback : std::strtoull(found->second.c_str(), nullptr, 0);
}

// A kind registered twice keeps the later factory.
SIM_HUB_NODE_REGISTRAR::SIM_HUB_NODE_REGISTRAR(const char* kind, SIM_HUB_NODE_FACTORY factory)
{
    node_registry()[kind] = factory;
}

// An unknown kind gives null, which add_node() refuses.
std::unique_ptr<SIM_HUB_NODE> sim_create_hub_node(const SIM_HUB_NODE_DESCRIPTION& description)
{
    auto found = node_registry().find(description.kind);
    return found == node_registry().end() ? nullptr : found->second(description);
}

bool sim_is_hub_node_kind(const std::string& kind) { return node_registry().count(kind) != 0; }

// USER1: the node address and the node's instruction.
class SIM_DEBUG_HUB::INSTRUCTION_REGISTER : public SIM_DATA_REGISTER
{
public:
    explicit INSTRUCTION_REGISTER(SIM_DEBUG_HUB& hub) : m_hub(hub) {}

    // Loads the current address above the selected node's instruction bits. With three nodes and a
    // longest instruction of 5 bits the register has 2 + 5 bits, and node 2 appears as 0x40 plus
    // its captured instruction. An inactive hub is a single bit long.
    void capture() override
    {
        m_shifted = 0;
        if (!m_hub.active()) {
            m_shift = SIM_BITS(1);
            return;
        }
        const unsigned node_bits = m_hub.node_ir_bits();
        uint64_t value = uint64_t(m_hub.m_address) << node_bits;
        if (SIM_HUB_NODE* node = m_hub.selected())
            value |= node->ir_capture() & sim_low_bits(node_bits);
        m_shift = SIM_BITS::from_value(value, m_hub.address_bits() + node_bits);
    }
    void shift(const SIM_BITS& in, SIM_BITS& out) override
    {
        m_shifted += in.size();
        sim_shift_through(m_shift, in, out);
    }
    // A long scan through the hubs of a chain moves through this register as a delay line, counted.
    SIM_BITS* delay_line() override { return &m_shift; }
    bool counts_shifts() const override { return true; }
    // When the bits move through the delay line, shift() does not see them; this count lets
    // update() still tell a full scan from a short one.
    void shifted(std::size_t count) override { m_shifted += count; }
    void update() override
    {
        if (!m_hub.active())
            return;
        const std::size_t length = m_shift.size();
        // In a scan longer than the register the early bits have passed through, and the last ones
        // remain as address and instruction. Bits enter at the top, so a 5-bit scan into a 7-bit
        // register is found in bits 2 to 6. Scans of other short lengths change nothing.
        if (m_shifted >= length) {
            m_hub.update_instruction(m_shift);
            return;
        }
        // A scan as long as the selected node's instruction (a loader driven through the device's own
        // USER1, without the hub's address field) hands that node the bits scanned in.
        SIM_HUB_NODE* node = m_hub.selected();
        if (node && m_shifted == std::clamp(node->ir_length(), 1u, 32u))
            node->take_instruction(uint32_t(m_shift.get_bits(length - m_shifted, unsigned(m_shifted))));
    }

private:
    SIM_DEBUG_HUB& m_hub;
    SIM_BITS m_shift;
    std::size_t m_shifted = 0;
};

// USER0: the selected node's data register, or the hub's information records.
class SIM_DEBUG_HUB::DATA_REGISTER : public SIM_DATA_REGISTER
{
public:
    explicit DATA_REGISTER(SIM_DEBUG_HUB& hub) : m_hub(hub) {}

    // Picks the target once per scan, so the shifts and the update that follow reach the same
    // register that was captured.
    void capture() override
    {
        m_target = nullptr;
        if (!m_hub.active()) {
            m_shift = SIM_BITS(1);
            return;
        }
        if (SIM_HUB_NODE* node = m_hub.selected()) {
            m_target = &node->on_dr();
            m_target->capture();
            return;
        }
        const std::vector<uint32_t> records = m_hub.records();
        // Each capture moves on by one nibble, low nibble first: with 4-bit nibbles, number 10 is
        // bits 8 to 11 of the second record. Past the last record the scans read 0.
        const std::size_t nibble = m_hub.m_next_nibble++;
        const std::size_t per_word = RECORD_BITS / NIBBLE_BITS;
        const uint32_t word = nibble / per_word < records.size() ? records[nibble / per_word] : 0;
        m_shift = SIM_BITS::from_value(word >> (NIBBLE_BITS * (nibble % per_word)) & 0xF, NIBBLE_BITS);
    }
    void shift(const SIM_BITS& in, SIM_BITS& out) override
    {
        if (m_target)
            m_target->shift(in, out);
        else
            sim_shift_through(m_shift, in, out);
    }
    // This and the calls below pass on to the node's register, so a long scan treats it as if it
    // were connected to the device directly.
    SIM_BITS* delay_line() override { return m_target ? m_target->delay_line() : &m_shift; }
    bool watches_entering() const override { return m_target && m_target->watches_entering(); }
    void entering(const SIM_BITS_VIEW& bits) override
    {
        if (m_target)
            m_target->entering(bits);
    }
    bool counts_shifts() const override { return m_target && m_target->counts_shifts(); }
    void shifted(std::size_t count) override
    {
        if (m_target)
            m_target->shifted(count);
    }
    // The records are read-only, so without a node there is nothing to update.
    void update() override
    {
        if (m_target)
            m_target->update();
    }

private:
    SIM_DEBUG_HUB& m_hub;
    SIM_DATA_REGISTER* m_target = nullptr;
    SIM_BITS m_shift;
};

SIM_DEBUG_HUB::SIM_DEBUG_HUB(SIM_TAP_DEVICE& device, uint32_t user0, uint32_t user1, unsigned version, ACTIVE active)
    : m_device(device), m_version(version), m_active(active),
      m_instruction_register(std::make_unique<INSTRUCTION_REGISTER>(*this)),
      m_data_register(std::make_unique<DATA_REGISTER>(*this))
{
    device.add_register(user1, *m_instruction_register);
    device.add_register(user0, *m_data_register);
}

SIM_DEBUG_HUB::~SIM_DEBUG_HUB() = default;

// A node gets its idle clocks only while the hub is active.
void SIM_DEBUG_HUB::idle_counting_node(SIM_HUB_NODE& node, unsigned long clocks)
{
    if (active())
        node.on_idle(clocks);
}

// A node's address is its place in the order of adding, from 1, since 0 is the hub itself. Adding
// one can widen both fields of the instruction register. A refused node is destroyed.
bool SIM_DEBUG_HUB::add_node(std::unique_ptr<SIM_HUB_NODE> node)
{
    if (!node || m_nodes.size() >= MAX_NODES)
        return false;
    node->m_device = &m_device;
    m_nodes.push_back(std::move(node));
    return true;
}

// All nodes share one instruction field as wide as the longest of them needs; a hub without nodes
// still has one bit.
unsigned SIM_DEBUG_HUB::node_ir_bits() const
{
    unsigned bits = 1;
    for (const auto& node : m_nodes)
        bits = std::max(bits, std::clamp(node->ir_length(), 1u, 32u));
    return bits;
}

// Finds the fewest bits that hold every address from 0 to the node count: 2 bits for three nodes,
// 3 for four.
unsigned SIM_DEBUG_HUB::address_bits() const
{
    unsigned bits = 1;
    while ((std::size_t(1) << bits) <= m_nodes.size())
        ++bits;
    return bits;
}

// The hub's own record comes first, then one for each node in address order. All share a layout,
// from the top: 5, 8, 11 and 8 bits; the masks keep an oversized value out of its neighbour's
// field.
std::vector<uint32_t> SIM_DEBUG_HUB::records() const
{
    std::vector<uint32_t> words;
    words.push_back((m_version & 0x1F) << 27 | uint32_t(m_nodes.size() & 0xFF) << 19 | MANUFACTURER << 8 |
                    (node_ir_bits() & 0xFF));
    for (const auto& node : m_nodes) {
        const SIM_HUB_NODE_DESCRIPTION& d = node->description();
        words.push_back((d.version & 0x1F) << 27 | (d.type & 0xFF) << 19 | (d.manufacturer & 0x7FF) << 8 |
                        (d.instance & 0xFF));
    }
    return words;
}

void SIM_DEBUG_HUB::update_instruction(const SIM_BITS& value)
{
    const unsigned node_bits = node_ir_bits();
    const std::size_t address = std::size_t(value.get_bits(node_bits, address_bits()));
    const uint32_t instruction = uint32_t(value.get_bits(0, node_bits));
    if (address > m_nodes.size())
        return;  // no node there: the selection stays
    // Whether idle clocks matter can change with the selected node, so the answer is taken before
    // and after the switch, and the device is told only when it differs.
    const bool counted = counts_idle_clocks();
    m_address = address;
    if (counts_idle_clocks() != counted)
        m_device.listening_changed();
    // Selecting the hub restarts the records from their first nibble, so a host does this before
    // reading them.
    if (address == 0) {
        m_next_nibble = 0;
        return;
    }
    // The shared field may be wider than this node's instruction; the node gets only its own low
    // bits.
    SIM_HUB_NODE& node = *m_nodes[address - 1];
    node.take_instruction(uint32_t(instruction & sim_low_bits(std::clamp(node.ir_length(), 1u, 32u))));
}
