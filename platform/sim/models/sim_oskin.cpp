/*
 * Simulates a flash configuration device that is read, erased and programmed by scans, either
 * under its own instructions or through a bridge in a flash CPLD. The instruction fixes what
 * capture() answers and what update() makes of the bits shifted in, and idle() counts the clocks
 * that turn a waiting ERASE or PROGRAM into a change of the memory. Both devices own one logic and
 * reach it through captured registers. Reads and programmed words share and advance one word
 * address, so an ADDRESS scan has to set it first.
 */
#include "platform/sim/models/sim_oskin.h"
#include "platform/sim/sim_state.h"

#include <functional>

namespace {

// 65536 words: four boot blocks of 0x2000 words up to 0x8000, then two main blocks of 0x4000.
constexpr std::size_t DEFAULT_BYTES = 131072;
constexpr uint16_t DEFAULT_SILICON_ID = 0x0A01;
constexpr uint32_t BOOT_AREA_END = 0x8000;      // words
constexpr uint32_t BOOT_BLOCK_WORDS = 0x2000;
constexpr uint32_t MAIN_BLOCK_WORDS = 0x4000;
constexpr unsigned long long OSKIN_ERASE_US = 100000;
constexpr unsigned long long OSKIN_WORD_US = 20;
constexpr unsigned long COMMIT_IDLE_CLOCKS = 2;
constexpr unsigned OSKIN_ADDRESS_BITS = 23;
constexpr unsigned OSKIN_WORD_BITS = 16;
constexpr unsigned OSKIN_MODE_BITS = 2;
constexpr unsigned OSKIN_READ_BITS = 18;
constexpr unsigned OSKIN_STATUS_BUSY = 1, OSKIN_STATUS_DONE = 2, OSKIN_STATUS_FAILED = 3;
constexpr uint32_t BRIDGE_SELECT = 0x400;
constexpr unsigned BRIDGE_INSTRUCTION_BITS = 11;

// A data register whose length is that of the value it captures (the selected register of the
// logic): it shifts like any fixed register and hands its content, and how many bits went through
// it, to the update.
class SIM_CAPTURED_REGISTER : public SIM_DATA_REGISTER
{
public:
    SIM_CAPTURED_REGISTER(std::function<SIM_BITS()> on_capture,
                          std::function<void(const SIM_BITS&, std::size_t)> on_update)
        : m_on_capture(std::move(on_capture)), m_on_update(std::move(on_update))
    {
    }
    void capture() override
    {
        // The length is settled at each capture, so one register object can serve a 2-bit mode
        // scan and a 23-bit address scan alike.
        m_bits = m_on_capture();
        m_shifted = 0;
    }
    void shift(const SIM_BITS& in, SIM_BITS& out) override
    {
        sim_shift_through(m_bits, in, out);
        // Summed, so that a scan shifted in pieces still counts as one.
        m_shifted += in.size();
    }
    void update() override { m_on_update(m_bits, m_shifted); }

private:
    std::function<SIM_BITS()> m_on_capture;
    std::function<void(const SIM_BITS&, std::size_t)> m_on_update;
    SIM_BITS m_bits;
    std::size_t m_shifted = 0;
};

// Both block sizes are powers of two, which the masks rely on. 0x2345 gives 0x2000; 0xD000 lies
// 0x5000 into the main area, which rounds down to 0x4000 and gives 0xC000.
uint32_t block_start_of(uint32_t address)
{
    if (address < BOOT_AREA_END)
        return address & ~(BOOT_BLOCK_WORDS - 1);
    return BOOT_AREA_END + ((address - BOOT_AREA_END) & ~(MAIN_BLOCK_WORDS - 1));
}

uint32_t block_words_of(uint32_t start)
{
    return start < BOOT_AREA_END ? BOOT_BLOCK_WORDS : MAIN_BLOCK_WORDS;
}

// Changes its own copy, so that the base class can be given the CPLD's IDCODE instruction in the
// initialiser list, before the constructor body runs.
SIM_DEVICE_DESCRIPTION with_idcode_instruction(SIM_DEVICE_DESCRIPTION description, uint32_t instruction)
{
    description.idcode_instruction = instruction;
    return description;
}

} // namespace

// ---- The logic ---------------------------------------------------------------------------------

SIM_OSKIN_LOGIC::SIM_OSKIN_LOGIC(const SIM_TAP_DEVICE& device, bool needs_prestep)
    : m_memory(std::size_t(device.option_number("size", DEFAULT_BYTES)), 2 * BOOT_BLOCK_WORDS),
      m_silicon_id(uint16_t(device.option_number("silicon_id", DEFAULT_SILICON_ID))),
      m_isp_capture(unsigned(device.option_number("isp_capture", 2)) & 3),
      m_fail_erase(device.option_number("fail_erase", 0) != 0),
      m_stays_busy(device.option_number("stays_busy", 0) != 0),
      m_fail_program(device.option_number("fail_program", 0) != 0), m_needs_prestep(needs_prestep)
{
}

const std::vector<uint32_t>& SIM_OSKIN_LOGIC::instructions()
{
    // Never destroyed: a thread may still build a device while the process exits.
    static const auto* codes = new std::vector<uint32_t>{ENABLE_ISP,   EXIT_ISP,   ADDRESS,      ERASE,   PROGRAM,
                                                         READ,         START_CONFIG, SILICON_ID, ERASE_PRESTEP};
    return *codes;
}

// Counts also a scan that was too short to be obeyed. 0 stands for a code not scanned yet.
std::size_t SIM_OSKIN_LOGIC::last_scan_bits(uint32_t code) const
{
    auto found = m_scan_bits.find(code);
    return found == m_scan_bits.end() ? 0 : found->second;
}

// Any new instruction drops a command still waiting for its idle clocks. ENABLE_ISP starts afresh
// even when ISP is already on: failure, pre-step and set-up blocks are forgotten, but the address
// stays. EXIT_ISP leaves the failure flag as it is.
void SIM_OSKIN_LOGIC::instruction(uint32_t code)
{
    m_instruction = code;
    m_pending = PENDING::NONE;
    switch (code) {
    case ENABLE_ISP:
        sim_keep(m_in_isp, true);
        sim_keep(m_mode, 3u);
        m_failed = false;
        m_armed = false;
        m_set_up.clear();
        ++m_isp_entries;
        break;
    case EXIT_ISP:
        sim_keep(m_in_isp, false);
        sim_keep(m_mode, 0u);
        break;
    case START_CONFIG:
        if (!m_in_isp)
            ++m_config_starts;
        break;
    default:
        break;
    }
}

SIM_BITS SIM_OSKIN_LOGIC::capture()
{
    // A scan that begins before the idle clocks are complete cancels the waiting command. The
    // zeros a status poll leaves behind as a command go the same way.
    m_pending = PENDING::NONE;
    switch (m_instruction) {
    // Reached through the bridge: instructions() lacks this code, so the classic part makes no
    // register of the logic for it.
    case IDCODE:
        return SIM_BITS::from_value(LOGIC_IDCODE, 32);
    case ENABLE_ISP:
        return SIM_BITS::from_value(m_isp_capture, OSKIN_MODE_BITS);
    case ADDRESS:
        return SIM_BITS::from_value(m_in_isp ? 2 : 0, OSKIN_ADDRESS_BITS);
    case ERASE:
    case PROGRAM: {
        // Busy hides a failure until the time is up. The failure then shows until the next
        // ENABLE_ISP, since no later success clears it.
        unsigned status = busy() ? OSKIN_STATUS_BUSY : m_failed ? OSKIN_STATUS_FAILED : OSKIN_STATUS_DONE;
        return SIM_BITS::from_value(status, m_instruction == ERASE ? OSKIN_ADDRESS_BITS : OSKIN_WORD_BITS);
    }
    case READ: {
        if (!m_in_isp)
            return SIM_BITS(OSKIN_READ_BITS);
        unsigned char bytes[2];
        // The low byte comes first: bytes 0x34 0x12 are the word 0x1234, captured as 0x1234 << 2 |
        // 2 = 0x48D2. The address steps at the capture, however many bits are then shifted out.
        m_memory.read(std::size_t(m_address) * 2, bytes, 2);
        ++m_address;
        return SIM_BITS::from_value((uint64_t(bytes[0] | bytes[1] << 8) << 2) | 2, OSKIN_READ_BITS);
    }
    case SILICON_ID: {
        if (!m_in_isp)
            return SIM_BITS(OSKIN_READ_BITS);
        // The address does not step here, and any address but 0 gives the low byte. The ID 0x0A01
        // is captured as 0x2A at address 0 and as 0x06 at address 1.
        unsigned byte = m_address == 0 ? m_silicon_id >> 8 : m_silicon_id & 0xFF;
        return SIM_BITS::from_value((uint64_t(byte) << 2) | 2, OSKIN_READ_BITS);
    }
    default:
        return SIM_BITS(OSKIN_MODE_BITS);   // the erase pre-step and the start of configuration
    }
}

void SIM_OSKIN_LOGIC::update(const SIM_BITS& content, std::size_t shifted)
{
    m_scan_bits[m_instruction] = shifted;
    // A scan shorter than the register leaves part of it as captured: no command.
    if (shifted < content.size())
        return;
    const uint32_t value = uint32_t(content.get_bits(0, 32));
    switch (m_instruction) {
    case ENABLE_ISP:
        if (m_in_isp)
            sim_keep(m_mode, value & 3);
        break;
    case ADDRESS:
        if (m_in_isp)
            m_address = value;
        break;
    case ERASE:
        {
            // Only noted here; commit_erase() decides whether ISP, the mode and the block allow
            // it.
            m_pending = PENDING::ERASE;
            m_pending_value = value;
            m_idle_since_update = 0;
        }
        break;
    case PROGRAM:
        {
            m_pending = PENDING::PROGRAM;
            m_pending_value = value & 0xFFFF;
            m_idle_since_update = 0;
        }
        break;
    case ERASE_PRESTEP:
        // Other values do not disarm. The arming lasts for one erase or until the next ENABLE_ISP.
        if ((value & 3) == 1 && m_in_isp)
            m_armed = true;
        break;
    default:
        break;
    }
}

void SIM_OSKIN_LOGIC::idle(unsigned long clocks)
{
    if (m_pending == PENDING::NONE)
        return;
    // Separate idle periods add up as long as no scan or instruction comes between them.
    m_idle_since_update += clocks;
    if (m_idle_since_update >= COMMIT_IDLE_CLOCKS)
        commit();
}

void SIM_OSKIN_LOGIC::commit()
{
    PENDING pending = m_pending;
    // Cleared first, so that further idle clocks do not carry out the same command again.
    m_pending = PENDING::NONE;
    if (pending == PENDING::ERASE)
        commit_erase(m_pending_value);
    else if (pending == PENDING::PROGRAM)
        commit_program(uint16_t(m_pending_value));
}

// The address must be the exact start of a block. 0x2001 sets nothing up when the pre-step is
// missing, and counts as a failed erase otherwise.
void SIM_OSKIN_LOGIC::commit_erase(uint32_t address)
{
    const bool writable = m_in_isp && (m_mode == 1 || m_mode == 2);
    const uint32_t start = block_start_of(address);
    if (m_needs_prestep && !m_armed) {
        // Without the pre-step the command sets the block up for programming.
        if (writable && start == address)
            m_set_up.insert(start);
        return;
    }
    // Used up even if the erase then fails, so a retry needs the pre-step again.
    m_armed = false;
    if (!writable || start != address || std::size_t(start) * 2 >= m_memory.size() || m_fail_erase) {
        m_failed = true;
        return;
    }
    const std::size_t first = std::size_t(start) * 2;
    // Keeps the erase inside a memory that ends in the middle of a block.
    const std::size_t bytes = std::min<std::size_t>(std::size_t(block_words_of(start)) * 2, m_memory.size() - first);
    std::vector<unsigned char> erased(bytes, 0xFF);
    m_memory.write(first, erased.data(), bytes);
    m_erased.push_back(start);
    m_status.set_busy_for_us(OSKIN_ERASE_US);
    m_status.set_stuck_busy(m_stays_busy);
}

void SIM_OSKIN_LOGIC::commit_program(uint16_t word)
{
    const bool set_up = !m_needs_prestep || m_set_up.count(block_start_of(m_address)) != 0;
    if (!m_in_isp || m_mode == 3 || busy() || !set_up) {
        // The address does not step for a lost word, so the next accepted word lands where the
        // lost one was meant to go.
        ++m_lost_words;
        return;
    }
    const unsigned char bytes[2] = {static_cast<unsigned char>(word & 0xFF), static_cast<unsigned char>(word >> 8)};
    // program() stands first in the condition, so the memory is given the word even with
    // fail_program set. After a failure the address steps all the same.
    if (!m_memory.program(std::size_t(m_address) * 2, bytes, 2) || m_fail_program)
        m_failed = true;
    ++m_address;
    m_status.set_busy_for_us(OSKIN_WORD_US);
}

// ---- The classic part --------------------------------------------------------------------------

SIM_OSKIN_DEVICE::SIM_OSKIN_DEVICE(const SIM_DEVICE_DESCRIPTION& description)
    : SIM_TAP_DEVICE(description), m_logic(*this, false)
{
    // The callbacks do not say which code they serve: the logic goes by the instruction that
    // on_instruction() gave it before the scan.
    for (uint32_t code : SIM_OSKIN_LOGIC::instructions())
        add_register(code, std::make_unique<SIM_CAPTURED_REGISTER>(
                               [this] { return m_logic.capture(); },
                               [this](const SIM_BITS& bits, std::size_t shifted) { m_logic.update(bits, shifted); }));
}

// ---- The flash-CPLD-based part -----------------------------------------------------------------

SIM_OSKIN_CPLD_DEVICE::SIM_OSKIN_CPLD_DEVICE(const SIM_DEVICE_DESCRIPTION& description)
    : SIM_TAP_DEVICE(with_idcode_instruction(description, OWN_IDCODE_INSTRUCTION)), m_logic(*this, true),
      m_hub_words{uint32_t(option_number("hub_a", 0x08086E0A)), uint32_t(option_number("hub_b", 0x03806E00))}
{
    // Unlike the logic's update(), the bridge ignores the shift count and takes its instruction
    // from a scan of any length.
    add_register(BRIDGE_IR, std::make_unique<SIM_CAPTURED_REGISTER>(
                                [] { return SIM_BITS(BRIDGE_INSTRUCTION_BITS); },
                                [this](const SIM_BITS& bits, std::size_t) { bridge_instruction(bits); }));
    add_register(BRIDGE_DR, std::make_unique<SIM_CAPTURED_REGISTER>(
                                [this] { return bridge_capture(); },
                                [this](const SIM_BITS& bits, std::size_t shifted) {
                                    // While the hub is selected, the bits shifted in must not
                                    // become a command of the logic.
                                    if (!m_hub)
                                        m_logic.update(bits, shifted);
                                }));
}

void SIM_OSKIN_CPLD_DEVICE::bridge_instruction(const SIM_BITS& shifted)
{
    // 0x6F4 has bit 10 set and hands 0x2F4, PROGRAM, to the logic. Selecting the hub leaves the
    // logic's instruction alone; either choice restarts the identification at its first four bits.
    const uint32_t value = uint32_t(shifted.get_bits(0, 32));
    m_hub = (value & BRIDGE_SELECT) == 0;
    m_hub_nibble = 0;
    if (!m_hub)
        m_logic.instruction(value & 0x3FF);
}

SIM_BITS SIM_OSKIN_CPLD_DEVICE::bridge_capture()
{
    if (!m_hub)
        return m_logic.capture();
    // Lowest four bits first, hub_a before hub_b: the default 0x08086E0A answers 0xA, 0x0, 0xE and
    // so on. The ninth scan begins hub_b and the seventeenth starts over.
    const unsigned index = m_hub_nibble++ % 16;
    return SIM_BITS::from_value((m_hub_words[index / 8] >> (4 * (index % 8))) & 0xF, 4);
}

namespace {
SIM_MODEL_REGISTRAR s_oskin("oskin", sim_make_model<SIM_OSKIN_DEVICE>);
SIM_MODEL_REGISTRAR s_oskin_cpld("oskin_cpld", sim_make_model<SIM_OSKIN_CPLD_DEVICE>);
} // namespace

// The address, the failure flag, the pre-step and the set-up blocks are not part of the visited
// state.
void SIM_OSKIN_LOGIC::visit_state(SIM_STATE_VISITOR& state)
{
    state.memory("memory", m_memory);
    state.flag("in_isp", m_in_isp, SIM_KEPT::WHILE_POWERED);
    // The two mode bits ISP entry takes.
    state.number("isp_mode", m_mode, SIM_KEPT::WHILE_POWERED, {0, 3});
}
