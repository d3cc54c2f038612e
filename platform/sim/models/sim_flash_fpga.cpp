// The simulated flash FPGA (kind flash_fpga): an SRAM FPGA whose configuration memory is configured
// over JTAG like the others, plus the control block of its configuration flash, reached through the
// ISP instructions. JTAG configuration in SRAM mode works only once the control block holds the
// family's marker and settings words; until then the captured instruction shows bit 2 clear.
//
//   ISC_ADDRESS             23-bit address register, bits reversed (bit 22 is address bit 0)
//   ISC_READ                32-bit read of the addressed word (the flash identifier at its address)
//   DSM_CLEAR               clears the control block (the flash stays busy for 300 ms)
//   DSM_ICB_PROGRAM         32-bit word written to the addressed control word (busy for 300 us)
//   ISP_STATUS              1 bit: 1 when the flash is ready
//
// Options: flash_ready=1 starts with a prepared control block; flash_id overrides the identifier.
#include "platform/sim/models/sim_flash_fpga.h"

#include <algorithm>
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
};

constexpr FLASH_PART k_flash_parts[] = {
    {"zb10s04", 64, 0x4000, 0x3C5A96E1, 0x00000C11},
    {"zb10m08", 64, 0x8000, 0x3C5A96E1, 0x00000C21},
    {"zb10m16", 128, 0x10000, 0x3C5A96E1, 0x00000C21},
};

const FLASH_PART& flash_part_of(const std::string& name)
{
    for (const FLASH_PART& part : k_flash_parts)
        if (name == part.name)
            return part;
    return k_flash_parts[1];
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
      m_flash_id(uint32_t(option_number("flash_id", description.idcode & 0x0FFFFFFF)))
{
    add_register(ISC_ADDRESS,
                 std::make_unique<SIM_REGISTER>(ADDRESS_BITS, SIM_REGISTER::CAPTURE{}, [this](const SIM_BITS& bits) {
                     m_address = reversed(uint32_t(bits.value()), ADDRESS_BITS);
                 }));
    add_register(ISC_READ,
                 std::make_unique<SIM_REGISTER>(32, [this] { return SIM_BITS::from_value(read_word(m_address), 32); }));
    add_register(DSM_ICB_PROGRAM,
                 std::make_unique<SIM_REGISTER>(32, SIM_REGISTER::CAPTURE{}, [this](const SIM_BITS& bits) {
                     program_word(uint32_t(bits.value()));
                 }));
    add_register(ISP_STATUS, m_flash_status);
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
    m_control[m_address] = word;
    ++m_words_written;
    m_flash_status.set_busy_for_us(WORD_BUSY_US);
}

void SIM_FLASH_FPGA::on_instruction(uint32_t instruction)
{
    SIM_SRAM_FPGA::on_instruction(instruction);
    if (instruction == CONFIGURE)
        configuration().set_blocked(!flash_prepared());
    if (instruction == DSM_CLEAR) {
        m_control.clear();
        ++m_clears;
        m_flash_status.set_busy_for_us(CLEAR_BUSY_US);
    }
}

uint32_t SIM_FLASH_FPGA::ir_capture_value() const
{
    return 1 | (flash_prepared() ? READY_IN_CAPTURE : 0);
}

namespace {
SIM_MODEL_REGISTRAR s_flash_fpga("flash_fpga", sim_make_model<SIM_FLASH_FPGA>);
} // namespace
