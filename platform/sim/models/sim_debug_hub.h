// A debug hub: the part of a configured FPGA's design that fans the device's two USER instructions
// out to the nodes of the design (loader IP, reconfiguration IP, test nodes).
//
// The hub answers only while its device says it is active (a configured FPGA in user mode); an
// inactive hub leaves both USER registers one bit long, capturing 0.
//
//   USER1  the hub's instruction register, address_bits + node_ir_bits long: the high field selects
//          a node (address 1..n; 0 is the hub itself), the low field is the selected node's
//          instruction. Capture loads the selected address and that node's captured instruction;
//          Update selects the node and hands it the instruction (on_ir).
//   USER0  the selected node's data register (on_dr). With the hub itself selected, the register is
//          four bits long and every Capture-DR loads the next nibble of the hub's information
//          records (below, each word low nibble first); an update of USER1 to address 0 starts
//          them again.
//
// Information records, one 32-bit word each: the hub word, then one word per node in address order.
//   hub word   bits 0-7 node_ir_bits, 8-18 manufacturer 110, 19-26 node count, 27-31 hub version
//   node word  bits 0-7 instance, 8-18 manufacturer, 19-26 node type, 27-31 node version
// The hub keeps its selection across Test-Logic-Reset (it lives in the device's fabric).
//
// Node models are classes derived from SIM_HUB_NODE and registered by kind (SIM_HUB_NODE_REGISTRAR),
// so that the hardware description file can put them on a device:
//
//   device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10 hub_version=1
//   node loopback type=5 version=3 instance=0 ir=8
#pragma once

#include "platform/sim/sim_tap.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// How a hardware description names one node: its kind, its information record and model keys.
struct SIM_HUB_NODE_DESCRIPTION
{
    std::string kind;
    unsigned manufacturer = 110;
    unsigned type = 0;
    unsigned version = 0;
    unsigned instance = 0;
    std::map<std::string, std::string> options;
};

class SIM_HUB_NODE
{
public:
    explicit SIM_HUB_NODE(const SIM_HUB_NODE_DESCRIPTION& description) : m_description(description) {}
    virtual ~SIM_HUB_NODE() = default;
    SIM_HUB_NODE(const SIM_HUB_NODE&) = delete;
    SIM_HUB_NODE& operator=(const SIM_HUB_NODE&) = delete;

    const SIM_HUB_NODE_DESCRIPTION& description() const { return m_description; }
    unsigned long long option_number(const std::string& key, unsigned long long fallback) const;
    // The instruction in effect (the last one the hub handed over).
    uint32_t instruction() const { return m_instruction; }

    // Width of the node's instruction (1 to 32 bits).
    virtual unsigned ir_length() const = 0;
    // What the node's instruction field captures; the instruction in effect by default.
    virtual uint32_t ir_capture() const { return m_instruction; }
    // The data register of the instruction in effect: USER0 scans go to it while the node is selected.
    virtual SIM_DATA_REGISTER& on_dr() = 0;
    // Run-Test/Idle clocks while the node is selected and counts them (count_idle_clocks).
    virtual void on_idle(unsigned long clocks) {}
    // Whether idle clocks change the node now. Every scan brings some, so the hub hands them only to
    // a node that says so (for good, or while a job of its own runs), and its device hears them only
    // while the selected node does.
    bool counts_idle_clocks() const { return m_counts_idle_clocks; }
    // What the node keeps from one process to the next (sim_state.h): the flash behind a loader.
    virtual void visit_state(SIM_STATE_VISITOR& state) { (void)state; }
    // What is wrong with the node's description ("" when nothing): the hardware description file
    // refuses the line.
    virtual std::string description_fault() const { return ""; }

    // Called by the hub after an update of USER1 that selects this node.
    void take_instruction(uint32_t instruction)
    {
        m_instruction = instruction;
        on_ir(instruction);
    }

protected:
    virtual void on_ir(uint32_t instruction) {}
    void count_idle_clocks(bool on)
    {
        if (on == m_counts_idle_clocks)
            return;
        m_counts_idle_clocks = on;
        if (m_device)
            m_device->listening_changed();
    }

private:
    friend class SIM_DEBUG_HUB;

    const SIM_TAP_DEVICE* m_device = nullptr; // the device whose hub holds the node
    SIM_HUB_NODE_DESCRIPTION m_description;
    uint32_t m_instruction = 0;
    bool m_counts_idle_clocks = false;
};

using SIM_HUB_NODE_FACTORY = std::unique_ptr<SIM_HUB_NODE> (*)(const SIM_HUB_NODE_DESCRIPTION& description);

template <typename NODE>
std::unique_ptr<SIM_HUB_NODE> sim_make_hub_node(const SIM_HUB_NODE_DESCRIPTION& description)
{
    return std::make_unique<NODE>(description);
}

// Registers a node kind under a name (a static object in the node's source file).
class SIM_HUB_NODE_REGISTRAR
{
public:
    SIM_HUB_NODE_REGISTRAR(const char* kind, SIM_HUB_NODE_FACTORY factory);
};

// A node of description.kind, or null for an unknown kind.
std::unique_ptr<SIM_HUB_NODE> sim_create_hub_node(const SIM_HUB_NODE_DESCRIPTION& description);
bool sim_is_hub_node_kind(const std::string& kind);

class SIM_DEBUG_HUB
{
public:
    static constexpr uint32_t MANUFACTURER = 110;
    static constexpr unsigned NIBBLE_BITS = 4;
    // What the 8-bit fields of the hub word can hold.
    static constexpr std::size_t MAX_NODES = 255;

    // Whether the device's design answers; asked on every capture and idle, so a plain function.
    using ACTIVE = bool (*)(const SIM_TAP_DEVICE& device);

    // Adds the USER0 and USER1 registers to the device; active says when the hub answers.
    SIM_DEBUG_HUB(SIM_TAP_DEVICE& device, uint32_t user0, uint32_t user1, unsigned version, ACTIVE active);
    ~SIM_DEBUG_HUB();
    SIM_DEBUG_HUB(const SIM_DEBUG_HUB&) = delete;
    SIM_DEBUG_HUB& operator=(const SIM_DEBUG_HUB&) = delete;

    // False when the hub is full.
    bool add_node(std::unique_ptr<SIM_HUB_NODE> node);
    std::size_t node_count() const { return m_nodes.size(); }
    SIM_HUB_NODE& node(std::size_t index) const { return *m_nodes.at(index); }
    unsigned version() const { return m_version; }
    bool active() const { return m_active(m_device); }

    unsigned node_ir_bits() const;
    unsigned address_bits() const;
    // The selected node (address - 1), or null while the hub itself is selected.
    SIM_HUB_NODE* selected() const { return m_address == 0 ? nullptr : m_nodes[m_address - 1].get(); }
    // The information records (hub word first).
    std::vector<uint32_t> records() const;

    // Whether the selected node counts idle clocks (the device tells the hub of them only then).
    bool counts_idle_clocks() const { return m_address != 0 && m_nodes[m_address - 1]->counts_idle_clocks(); }
    // The device's Run-Test/Idle clocks (its model forwards them): every scan brings some, so the
    // node is asked whether it counts them before the device is asked whether the hub answers.
    void idle(unsigned long clocks)
    {
        if (m_address == 0)
            return;
        SIM_HUB_NODE& node = *m_nodes[m_address - 1];
        if (node.counts_idle_clocks())
            idle_counting_node(node, clocks);
    }

private:
    class INSTRUCTION_REGISTER;
    class DATA_REGISTER;

    // Out of line, so that the usual idle clocks, which no node counts, cost a model no call.
    void idle_counting_node(SIM_HUB_NODE& node, unsigned long clocks);

    void update_instruction(const SIM_BITS& value);

    const SIM_TAP_DEVICE& m_device;
    unsigned m_version;
    ACTIVE m_active;
    std::vector<std::unique_ptr<SIM_HUB_NODE>> m_nodes;
    std::size_t m_address = 0;
    std::size_t m_next_nibble = 0;
    std::unique_ptr<INSTRUCTION_REGISTER> m_instruction_register;
    std::unique_ptr<DATA_REGISTER> m_data_register;
};
