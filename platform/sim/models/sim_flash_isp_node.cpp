/*
 * Carries out flash work for a debug-hub node, using the scans and idle clocks it receives. A mask
 * scan reaches start(), which clears the memories and sizes the data register; each data scan then
 * goes through take_transfer() to the next memory in turn. on_idle() counts that memory's busy
 * time down, and only at its end does finish() touch the attached flash. The host follows progress
 * through status(), and m_address, kept across operations, moves on with each accepted transfer.
 */
#include "platform/sim/models/sim_flash_isp_node.h"

#include <algorithm>

namespace {

constexpr uint32_t ISP_NODE_ADDRESS = 1;
constexpr uint32_t ISP_NODE_DATA = 2;
constexpr uint32_t ISP_NODE_STATUS = 3;
constexpr uint32_t ISP_NODE_INFO = 4;
constexpr uint32_t ISP_NODE_OPERATION = 5;
constexpr uint32_t ISP_NODE_WAIT_STEP = 6;
constexpr uint32_t ISP_NODE_RESET = 10;

constexpr unsigned ISP_NODE_ERASE = 1, ISP_NODE_BLANK_CHECK = 2, ISP_NODE_PROGRAM = 4, ISP_NODE_VERIFY = 8;
constexpr unsigned ISP_NODE_ADDRESS_BITS = 23;
constexpr unsigned MAX_DEPTH = 20;
// Doubles in finish() as the mask that leaves a programmed word unchanged.
constexpr uint32_t ERASED = 0xFFFFFFFF;
// A failing sector's cells: bit 0 programs to 0 whatever the data says.
constexpr uint32_t WEAK_CELL = 1;

} // namespace

// Memory count and depth are cut to 8 bits because each fills one byte of the info word. The
// defaults 2 and 8 read back as 0x0802 and give a status register of 3 * 2 + 12 = 18 bits.
SIM_FLASH_ISP_NODE::SIM_FLASH_ISP_NODE(const SIM_HUB_NODE_DESCRIPTION& description)
    : SIM_HUB_NODE(description),
      m_memories(unsigned(option_number("memories", 2) & 0xFF)),
      m_depth(unsigned(option_number("depth", 8) & 0xFF)),
      m_busy_clocks((unsigned long)option_number("busy_clocks", 40000)),
      m_never_done(option_number("never_done", 0) != 0),
      m_fail_block(unsigned(option_number("fail_block", 0))),
      m_fail_times(unsigned(option_number("fail_times", 1))),
      m_memory(m_memories),
      m_info(std::make_unique<SIM_REGISTER>(32, [this] { return SIM_BITS::from_value(m_memories | m_depth << 8, 32); })),
      m_mask_register(std::make_unique<SIM_REGISTER>(4, SIM_REGISTER::CAPTURE{},
                                                     [this](const SIM_BITS& bits) { start(unsigned(bits.value())); })),
      m_address_register(std::make_unique<SIM_REGISTER>(
          ISP_NODE_ADDRESS_BITS, SIM_REGISTER::CAPTURE{},
          [this](const SIM_BITS& bits) { m_address = uint32_t(bits.value() & ((1u << ISP_NODE_ADDRESS_BITS) - 1)); })),
      m_data(std::make_unique<SIM_REGISTER>(1, SIM_REGISTER::CAPTURE{},
                                            [this](const SIM_BITS& bits) { take_transfer(bits); })),
      m_status(std::make_unique<SIM_REGISTER>(3 * m_memories + count_bits(), [this] { return status(); })),
      m_bypass(std::make_unique<SIM_REGISTER>(1))
{
    count_idle_clocks(true);
}

SIM_FLASH_ISP_NODE::~SIM_FLASH_ISP_NODE() = default;

SIM_DATA_REGISTER& SIM_FLASH_ISP_NODE::on_dr()
{
    switch (instruction()) {
    case ISP_NODE_INFO: return *m_info;
    case ISP_NODE_OPERATION: return *m_mask_register;
    case ISP_NODE_ADDRESS: return *m_address_register;
    case ISP_NODE_DATA: return *m_data;
    case ISP_NODE_STATUS: return *m_status;
    default: return *m_bypass;
    }
}

void SIM_FLASH_ISP_NODE::on_ir(uint32_t instruction)
{
    if (instruction == ISP_NODE_RESET)
        reset();
    else if (instruction == ISP_NODE_WAIT_STEP)
        ++m_wait_steps;
}

// Drops transfers in flight without touching the flash, since their work would only happen in
// finish(). The address, the operation list and the failure counters survive.
void SIM_FLASH_ISP_NODE::reset()
{
    m_mask = 0;
    m_sent = m_done = 0;
    std::fill(m_memory.begin(), m_memory.end(), MEMORY{});
}

void SIM_FLASH_ISP_NODE::start(unsigned mask)
{
    reset();
    m_mask = mask & 0xF;
    // The list's size is the 1-based number of the running operation, which finish() compares with
    // m_failing_operation.
    m_operations.push_back(m_mask);
    // The option allows a depth up to 255, and shifting a 32-bit value that far is undefined.
    // Depth 8 gives 32 << 8 = 8192 bits, or 256 words.
    const unsigned depth = std::min(m_depth, MAX_DEPTH);
    m_data->set_length(m_mask & (ISP_NODE_PROGRAM | ISP_NODE_VERIFY) ? 32u << depth : 1u);
}

void SIM_FLASH_ISP_NODE::take_transfer(const SIM_BITS& bits)
{
    // With no memories the modulo below would divide by zero.
    if (m_memory.empty() || m_mask == 0)
        return;
    ++m_transfers;
    MEMORY& memory = m_memory[m_sent++ % m_memory.size()];
    if (memory.state == BUSY) {
        // The host overran the node: the transfer is lost.
        memory.state = FAILED;
        // The address stays put and m_done does not grow. The memory's earlier transfer is given
        // up too, as on_idle() skips a memory that is not BUSY.
        return;
    }
    memory.state = BUSY;
    memory.clocks_left = m_busy_clocks;
    memory.address = m_address;
    memory.words.clear();
    if (m_mask & (ISP_NODE_PROGRAM | ISP_NODE_VERIFY))
        for (unsigned i = 0; i < words_per_transfer(); ++i)
            memory.words.push_back(uint32_t(bits.get_bits(32 * std::size_t(i), 32)));
    m_address += words_per_transfer();
}

void SIM_FLASH_ISP_NODE::on_idle(unsigned long clocks)
{
    if (m_never_done)
        return;
    for (MEMORY& memory : m_memory) {
        if (memory.state != BUSY)
            continue;
        // Memories count the same clocks side by side. With 40000 busy clocks, a call with 25000
        // leaves 15000, and a second such call finishes the transfer.
        if (memory.clocks_left > clocks) {
            memory.clocks_left -= clocks;
            continue;
        }
        memory.state = finish(memory) ? IDLE : FAILED;
        ++m_done;
    }
}

bool SIM_FLASH_ISP_NODE::finish(MEMORY& memory)
{
    if (!m_target)
        return false;
    const uint32_t count = words_per_transfer();
    if (m_mask & ISP_NODE_ERASE)
        m_target->isp_erase(memory.address, count);
    bool ok = true;
    if (m_mask & ISP_NODE_BLANK_CHECK)
        for (uint32_t i = 0; i < count; ++i)
            ok = ok && m_target->isp_read(memory.address + i) == ERASED;
    if (m_mask & ISP_NODE_PROGRAM) {
        // Every transfer of a failing operation fails; the operation counts once.
        const bool failing_now = m_operations.size() == m_failing_operation;
        // With fail_block=3 and fail_times=2, the first two programming operations that reach
        // sector 3 are weak in all their transfers there, and the third programs normally.
        const bool weak = m_fail_block != 0 && m_target->isp_sector(memory.address) == m_fail_block &&
                          (failing_now || m_fail_times != 0);
        if (weak && !failing_now) {
            --m_fail_times;
            m_failing_operation = m_operations.size();
        }
        for (uint32_t i = 0; i < count && i < memory.words.size(); ++i)
            m_target->isp_program(memory.address + i, memory.words[i] & (weak ? ~WEAK_CELL : ERASED));
        ok = !weak;
    }
    if (m_mask & ISP_NODE_VERIFY)
        for (uint32_t i = 0; i < count && i < memory.words.size(); ++i)
            ok = ok && m_target->isp_read(memory.address + i) == memory.words[i];
    memory.words.clear();
    return ok;
}

// With two memories at depth 8, the first busy, the second idle and three transfers done, the
// value is 2 + (1 << 3) + (3 << 6) = 202.
SIM_BITS SIM_FLASH_ISP_NODE::status() const
{
    SIM_BITS bits(3 * m_memory.size() + count_bits());
    for (std::size_t i = 0; i < m_memory.size(); ++i)
        bits.set_bits(3 * i, 3, m_memory[i].state);
    if (count_bits() != 0)
        bits.set_bits(3 * m_memory.size(), count_bits(), m_done);
    return bits;
}

namespace {
SIM_HUB_NODE_REGISTRAR s_flash_isp_node("flash_isp", sim_make_hub_node<SIM_FLASH_ISP_NODE>);
} // namespace
