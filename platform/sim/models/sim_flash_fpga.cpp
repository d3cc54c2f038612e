// The simulated flash FPGA (kind flash_fpga): an SRAM FPGA whose configuration memory is configured
// over JTAG like the others, plus the control block of its configuration flash, reached through the
// ISP instructions. JTAG configuration in SRAM mode works only once the control block holds the
// family's marker and settings words; until then the captured instruction shows bit 2 clear.
//
//   ISC_ADDRESS             23-bit address register, bits reversed (bit 22 is address bit 0)
//   ISC_READ                32-bit read of the addressed word (the flash identifier at its address)
//   DSM_CLEAR               clears the control block (the flash stays busy for 300 ms)
//   DSM_ICB_PROGRAM         32-bit word written to the addressed control word (busy for 300 us)
//   ISP_STATUS              1 bit: 1 when the flash is ready (0 after a refused ISP entry)
//   ISC_PROGRAM             32-bit word written to the addressed flash word; the address moves on
//   ISC_READ                also reads the configuration and user flash; the address moves on
//   ISC_ERASE               sector address (sector << 20 | 0x7FFFF) erases a sector, any other
//                           address the 2048-byte page holding it
//   ENABLE_ISP, ISP_CLAMP, BGP_ENABLE enter ISP; ISP_EXIT and BGP_EXIT leave it; the design that
//                           runs stops at ENABLE_ISP and ISP_CLAMP (background ISP keeps it)
//   SAMPLE_PRELOAD, CLAMP_RELEASE the boundary-scan register (the part's cells): it samples the
//                           board's pin levels and logs what it takes, with the time
//   ISC_READ_HIGH/LOW_MARGIN read as ISC_READ does (the cells hold their level at both margins)
//
// The flash is one array of 32-bit words by word address: the ICB at 0, the check words at the
// control block's end, then the user-flash and configuration-flash sectors (k_flash_parts), and the
// key area at KEY_ADDRESS. A word written anywhere else is lost, as past the end of a real array.
// Options: flash_ready=1 starts with a prepared control block; flash_id overrides the identifier;
// isp_refused=1 makes the status bit read 0 (as with JTAG secure mode on); key_read_fault=1 makes
// reads of the key area (4 words at KEY_ADDRESS) return bit 0 of each word inverted; fail_sector=N
// (1..5) makes sector N keep its cells erased when programmed; fail_erase=1 makes every erase (a
// sector, a page, the whole flash) leave the cells as they were.
//
// The speed-mode design (a configuration payload starting with SPEED_DESIGN_TAG) carries the debug
// hub with the flash-programming node (sim_flash_isp_node.h), which works on this flash; no other
// design of the device has a hub.
#include "platform/sim/models/sim_flash_fpga.h"
#include "platform/sim/sim_state.h"

#include "platform/sim/sim_catalogue.h"

#include <algorithm>
#include <vector>
#include <string>

namespace {

// The device's own instruction codes: the configuration algorithm takes its codes from the device
// database, so the two check each other.
constexpr uint32_t CONFIGURE = 0x062;
constexpr uint32_t ISC_ADDRESS = 0x1A3;
constexpr uint32_t ISC_READ = 0x1A5;
constexpr uint32_t DSM_ICB_PROGRAM = 0x1F5;
constexpr uint32_t DSM_CLEAR = 0x1F7;
constexpr uint32_t ISP_STATUS = 0x1F8;
constexpr uint32_t ISC_PROGRAM = 0x1F4;
constexpr uint32_t ISC_ERASE = 0x1B2;
constexpr uint32_t ENABLE_ISP = 0x1AC;
constexpr uint32_t ISP_CLAMP = 0x1CC;
constexpr uint32_t ISP_EXIT = 0x1A1;
constexpr uint32_t BGP_ENABLE = 0x1B9;
constexpr uint32_t BGP_EXIT = 0x1BA;
constexpr uint32_t SAMPLE_PRELOAD = 0x055;
constexpr uint32_t CLAMP_RELEASE = 0x05F;
constexpr uint32_t MARGIN_READS[] = {0x1A8, 0x1A9};
constexpr uint32_t PAGE_WORDS = 2048 / 4;
constexpr uint32_t SECTOR_ADDRESS_LOW = 0x7FFFF;
constexpr unsigned ADDRESS_BITS = 23;
constexpr uint32_t ID_ADDRESS = 0x80000;
constexpr unsigned long long CLEAR_BUSY_US = 300000;
constexpr unsigned long long WORD_BUSY_US = 300;
constexpr uint32_t READY_IN_CAPTURE = 0x4;

// The flash geometry and control words of the parts this model knows.
struct FLASH_PART
{
    const char* name;
    unsigned width;           // bits per flash word
    uint32_t control_bytes;   // size of the control block
    uint32_t marker;
    uint32_t settings;
    uint32_t sector_start[6];  // bytes, by sector 1..5 (index 0 unused)
    uint32_t sector_size[6];
};

constexpr FLASH_PART k_flash_parts[] = {
    {"zb10s04", 64, 0x4000, 0x3C5A96E1, 0x00000C11,
     {0, 0x8000, 0x9000, 0, 0, 0xA000}, {0, 0x1000, 0x1000, 0, 0, 0x4000}},
    {"zb10m08", 64, 0x8000, 0x3C5A96E1, 0x00000C21,
     {0, 0x10000, 0x12000, 0x14000, 0x18000, 0x1C000}, {0, 0x2000, 0x2000, 0x4000, 0x4000, 0x4000}},
    {"zb10m16", 128, 0x10000, 0x3C5A96E1, 0x00000C21,
     {0, 0x20000, 0x22000, 0x24000, 0x28000, 0x2C000}, {0, 0x2000, 0x2000, 0x4000, 0x4000, 0x4000}},
};

const FLASH_PART& flash_part_of(const std::string& name)
{
    for (const FLASH_PART& part : k_flash_parts)
        if (name == part.name)
            return part;
    return k_flash_parts[1];
}

// The words of the part's flash array: the control block and the sectors after it, to the end of the
// last sector.
uint32_t array_words(const FLASH_PART& part)
{
    uint32_t end = part.control_bytes;
    for (unsigned sector = 1; sector <= 5; ++sector)
        end = std::max(end, part.sector_start[sector] + part.sector_size[sector]);
    return end / 4;
}

uint32_t reversed(uint32_t value, unsigned bits)
{
    uint32_t out = 0;
    for (unsigned bit = 0; bit < bits; ++bit)
        if (value & (1u << bit))
            out |= 1u << (bits - 1 - bit);
    return out;
}

} // namespace

SIM_FLASH_FPGA::SIM_FLASH_FPGA(const SIM_DEVICE_DESCRIPTION& description)
    : SIM_SRAM_FPGA(description),
      m_flash_id(uint32_t(option_number("flash_id", description.idcode & 0x0FFFFFFF))),
      m_boundary(*this, sim_boundary_cells(description.name))
{
    add_register(SAMPLE_PRELOAD, m_boundary);
    add_register(CLAMP_RELEASE, m_boundary);
    add_register(ISC_ADDRESS,
                 std::make_unique<SIM_REGISTER>(ADDRESS_BITS, SIM_REGISTER::CAPTURE{}, [this](const SIM_BITS& bits) {
                     m_address = reversed(uint32_t(bits.value()), ADDRESS_BITS);
                 }));
    m_key_read_fault = option_number("key_read_fault", 0) != 0;
    m_failing_sector = unsigned(option_number("fail_sector", 0));
    m_fail_erase = option_number("fail_erase", 0) != 0;
    for (const uint32_t read : {ISC_READ, MARGIN_READS[0], MARGIN_READS[1]})
        add_register(read, std::make_unique<SIM_REGISTER>(32, [this] {
                         const bool key = m_address - KEY_ADDRESS < KEY_WORDS;
                         const uint32_t word = read_word(m_address) ^ (m_key_read_fault && key ? 1u : 0u);
                         ++m_address;
                         return SIM_BITS::from_value(word, 32);
                     }));
    add_register(DSM_ICB_PROGRAM,
                 std::make_unique<SIM_REGISTER>(32, SIM_REGISTER::CAPTURE{}, [this](const SIM_BITS& bits) {
                     program_word(uint32_t(bits.value()));
                 }));
    m_isp_refused = option_number("isp_refused", 0) != 0;
    add_register(ISP_STATUS, std::make_unique<SIM_REGISTER>(1, [this] {
                     return SIM_BITS::from_value(!m_flash_status.is_busy() && !m_isp_refused ? 1 : 0, 1);
                 }));
    add_register(ISC_PROGRAM,
                 std::make_unique<SIM_REGISTER>(32, SIM_REGISTER::CAPTURE{}, [this](const SIM_BITS& bits) {
                     program_word(uint32_t(bits.value()));
                 }));

    if (option_number("flash_ready", 0) != 0)
        for (const auto& [address, word] : expected_control_words())
            m_control[address] = word;
}

std::map<uint32_t, uint32_t> SIM_FLASH_FPGA::expected_control_words() const
{
    const FLASH_PART& part = flash_part_of(name());
    const uint32_t s = part.control_bytes / 4;
    const uint32_t w = part.width;
    return {{s - w / 32 - 1, part.marker}, {w / 64 * 14, part.settings}, {s, part.marker}, {s + w / 32, part.marker}};
}

bool SIM_FLASH_FPGA::flash_prepared() const
{
    for (const auto& [address, word] : expected_control_words()) {
        auto found = m_control.find(address);
        if (found == m_control.end() || found->second != word)
            return false;
    }
    return true;
}

bool SIM_FLASH_FPGA::holds(uint32_t word_address) const
{
    return word_address < array_words(flash_part_of(name())) || word_address - KEY_ADDRESS < KEY_WORDS;
}

uint32_t SIM_FLASH_FPGA::read_word(uint32_t address) const
{
    const FLASH_PART& part = flash_part_of(name());
    if (address == part.width / 64 * 4 + 1 + ID_ADDRESS)
        return m_flash_id;
    auto found = m_control.find(address);
    return found == m_control.end() ? 0xFFFFFFFF : found->second;
}

void SIM_FLASH_FPGA::program_word(uint32_t word)
{
    // A word written while the flash is busy is lost.
    if (m_flash_status.is_busy())
        return;
    // A failing sector keeps its cells erased.
    const FLASH_PART& part = flash_part_of(name());
    const bool failing = m_failing_sector >= 1 && m_failing_sector <= 5 &&
                         m_address - part.sector_start[m_failing_sector] / 4 < part.sector_size[m_failing_sector] / 4;
    if (!failing)
        SIM_FLASH_FPGA::isp_program(m_address, word);
    ++m_address;
    ++m_words_written;
    m_flash_status.set_busy_for_us(WORD_BUSY_US);
}

void SIM_FLASH_FPGA::on_instruction(uint32_t instruction)
{
    SIM_SRAM_FPGA::on_instruction(instruction);
    if (instruction == CONFIGURE)
        configuration().set_blocked(!flash_prepared());
    if (instruction == ENABLE_ISP || instruction == ISP_CLAMP)
        configuration().begin();
    if (instruction == ENABLE_ISP || instruction == ISP_CLAMP || instruction == BGP_ENABLE) {
        sim_keep(m_in_isp, true);
        sim_keep(m_background_isp, instruction == BGP_ENABLE);
        sim_keep(m_clamp_isp, instruction == ISP_CLAMP);
    }
    if (instruction == ISP_EXIT || instruction == BGP_EXIT)
        sim_keep(m_in_isp, false);
    if (instruction == ISC_ERASE)
        erase_at(m_address);
    if (instruction == DSM_CLEAR) {
        if (!m_fail_erase) {
            m_control.clear();
            sim_state_changed();
        }
        ++m_clears;
        m_flash_status.set_busy_for_us(CLEAR_BUSY_US);
    }
}

void SIM_FLASH_FPGA::erase_range(uint32_t first_word, uint32_t words)
{
    if (m_fail_erase)
        return;
    m_control.erase(m_control.lower_bound(first_word), m_control.lower_bound(first_word + words));
    sim_state_changed();
}

void SIM_FLASH_FPGA::erase_at(uint32_t address)
{
    const FLASH_PART& part = flash_part_of(name());
    const uint32_t sector = address >> 20;
    if ((address & 0xFFFFF) == SECTOR_ADDRESS_LOW && sector >= 1 && sector <= 5) {
        erase_range(part.sector_start[sector] / 4, part.sector_size[sector] / 4);
        ++m_sector_erases;
    } else {
        erase_range(address / PAGE_WORDS * PAGE_WORDS, PAGE_WORDS);
    }
    m_flash_status.set_busy_for_us(CLEAR_BUSY_US);
}

void SIM_FLASH_FPGA::isp_program(uint32_t word_address, uint32_t word)
{
    if (!holds(word_address))
        return;
    auto found = m_control.find(word_address);
    m_control[word_address] = found == m_control.end() ? word : (found->second & word);
    sim_state_changed();
}

unsigned SIM_FLASH_FPGA::isp_sector(uint32_t word_address) const
{
    const FLASH_PART& part = flash_part_of(name());
    for (unsigned sector = 1; sector <= 5; ++sector)
        if (part.sector_size[sector] != 0 && word_address - part.sector_start[sector] / 4 < part.sector_size[sector] / 4)
            return sector;
    return 0;
}

std::vector<uint8_t> SIM_FLASH_FPGA::speed_design_payload(std::vector<uint8_t> payload)
{
    for (unsigned i = 0; i < 8 && i < payload.size(); ++i)
        payload[i] = uint8_t(SPEED_DESIGN_TAG >> (8 * i));
    return payload;
}

bool SIM_FLASH_FPGA::speed_design_running() const
{
    // The payload follows the 32-bit sync word.
    return configuration().user_mode() && configuration().received_bits() >= 96 &&
           configuration().received_head() == SPEED_DESIGN_TAG;
}

bool SIM_FLASH_FPGA::hub_answers() const { return speed_design_running(); }

void SIM_FLASH_FPGA::on_idle(unsigned long clocks)
{
    SIM_SRAM_FPGA::on_idle(clocks);
    if (!m_isp_nodes_attached && speed_design_running()) {
        attach_flash_isp_nodes();
        listening_changed();
    }
}

bool SIM_FLASH_FPGA::idle_clocks_matter() const
{
    return SIM_SRAM_FPGA::idle_clocks_matter() || (!m_isp_nodes_attached && speed_design_running());
}

void SIM_FLASH_FPGA::attach_flash_isp_nodes()
{
    // The nodes a description put on the hub are there by now; a hub without one gets the default.
    m_isp_nodes_attached = true;
    SIM_DEBUG_HUB& hub = *debug_hub();
    bool found = false;
    for (std::size_t n = 0; n < hub.node_count(); ++n)
        if (auto* node = dynamic_cast<SIM_FLASH_ISP_NODE*>(&hub.node(n))) {
            node->attach(this);
            found = true;
        }
    if (found)
        return;
    SIM_HUB_NODE_DESCRIPTION description;
    description.kind = "flash_isp";
    description.type = SIM_FLASH_ISP_NODE::TYPE;
    auto node = std::make_unique<SIM_FLASH_ISP_NODE>(description);
    node->attach(this);
    hub.add_node(std::move(node));
}

std::vector<uint8_t> SIM_FLASH_FPGA::flash_bytes(uint32_t byte_address, uint32_t count) const
{
    std::vector<uint8_t> bytes(count, 0xFF);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t word = read_word((byte_address + i) / 4);
        bytes[i] = uint8_t(word >> (8 * ((byte_address + i) % 4)));
    }
    return bytes;
}

uint32_t SIM_FLASH_FPGA::flash_word(uint32_t word_address) const { return read_word(word_address); }

std::vector<uint32_t> SIM_FLASH_FPGA::key_words() const
{
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < KEY_WORDS; ++i)
        words.push_back(read_word(KEY_ADDRESS + i));
    return words;
}

void SIM_FLASH_FPGA::write_flash_bytes(uint32_t byte_address, const std::vector<uint8_t>& bytes)
{
    for (uint32_t i = 0; i < bytes.size(); ++i) {
        const uint32_t address = (byte_address + i) / 4;
        if (!holds(address))
            continue;
        const unsigned shift = 8 * ((byte_address + i) % 4);
        uint32_t word = read_word(address);
        word = (word & ~(0xFFu << shift)) | (uint32_t(bytes[i]) << shift);
        m_control[address] = word;
    }
    sim_state_changed();
}

uint32_t SIM_FLASH_FPGA::ir_capture_value() const
{
    return 1 | (flash_prepared() ? READY_IN_CAPTURE : 0);
}

namespace {
SIM_MODEL_REGISTRAR s_flash_fpga("flash_fpga", sim_make_model<SIM_FLASH_FPGA>);
} // namespace

void SIM_FLASH_FPGA::visit_state(SIM_STATE_VISITOR& state)
{
    SIM_SRAM_FPGA::visit_state(state);
    state.map("flash", m_control, array_words(flash_part_of(name())) + KEY_WORDS, SIM_KEPT::NON_VOLATILE);
    state.flag("in_isp", m_in_isp, SIM_KEPT::WHILE_POWERED);
    state.flag("background_isp", m_background_isp, SIM_KEPT::WHILE_POWERED);
    state.flag("clamp_isp", m_clamp_isp, SIM_KEPT::WHILE_POWERED);
}
