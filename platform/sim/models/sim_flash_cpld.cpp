#include "platform/sim/models/sim_flash_cpld.h"
#include "platform/sim/sim_state.h"

#include "platform/devdb/devdb_devices.h"
#include "platform/sim/sim_catalogue.h"

#include <span>
#include <string>

namespace {

// The address register width of the part's user memory block in the device database; a part the
// database does not know gets a 9-bit register and its silicon ID at word 544.
constexpr unsigned DEFAULT_ADDRESS_BITS = 9;
constexpr unsigned DEFAULT_SIID_ADDRESS = 512 + 32;

// The hub's two identification words, read a nibble at a time, and the KRNE's JTAG ID.
constexpr uint32_t k_hub_words[] = {0x8086E0A, 0x3806E00};
constexpr uint32_t KRNE_IDCODE = 0x100A0DD;
constexpr unsigned KRNE_ENTRY = 1113;
constexpr unsigned KRNE_ENTRY_BITS = 11;
constexpr unsigned HUB_REGISTER_BITS = 32;

unsigned address_bits_of(const std::string& name)
{
    const DEV_PART_RECORD* part = sim_find_part(name);
    const auto blocks = part ? devdb_get_user_memory_blocks(part->device) : std::span<const DEV_USER_MEMORY_BLOCK>{};
    return blocks.empty() ? DEFAULT_ADDRESS_BITS : blocks.front().address_register_bits;
}

unsigned siid_address_of(const std::string& name)
{
    const unsigned address = sim_flash_cpld_siid_address(name);
    return address != 0 ? address : DEFAULT_SIID_ADDRESS;
}

SIM_MODEL_REGISTRAR s_flash_cpld("flash_cpld", sim_make_model<SIM_FLASH_CPLD>);

} // namespace

SIM_FLASH_CPLD::SIM_FLASH_CPLD(const SIM_DEVICE_DESCRIPTION& description)
    : SIM_TAP_DEVICE(description),
      m_address_bits(address_bits_of(description.name)),
      m_siid_address(siid_address_of(description.name) & ((1u << m_address_bits) - 1)),
      m_krne(option_number("krne", 0) != 0),
      // The address goes in most significant bit first.
      m_address_register(m_address_bits, {},
                         [this](const SIM_BITS& bits) { m_address = unsigned(sim_reverse_bits(bits.value(), m_address_bits)); }),
      m_read_register(16, [this] { return SIM_BITS::from_value(read_word(), 16); }),
      m_user1(HUB_REGISTER_BITS, [] { return SIM_BITS(HUB_REGISTER_BITS); }, [this](const SIM_BITS& bits) { hub_select(bits); }),
      m_user0(HUB_REGISTER_BITS, [this] { return SIM_BITS::from_value(hub_read(), HUB_REGISTER_BITS); })
{
    if (option_number("blank", 0) == 0)
    {
        const unsigned code = unsigned(option_number("siid_code", 5)) % 100;
        const unsigned serial = unsigned(option_number("siid_serial", 0)) & 0xFFFF;
        const unsigned char bytes[SIID_BYTES] = {'D', 'O', 'R', 'V', 'E', 'X', static_cast<unsigned char>('0' + code / 10),
                                                 static_cast<unsigned char>('0' + code % 10),
                                                 static_cast<unsigned char>(serial & 0xFF), static_cast<unsigned char>(serial >> 8)};
        for (unsigned j = 0; j < SIID_BYTES / 2; ++j)
            m_words[m_siid_address + j] = uint16_t(bytes[2 * j] | (bytes[2 * j + 1] << 8));
    }
    add_register(ADDRESS, m_address_register);
    add_register(READ, m_read_register);
    add_register(USER1, m_user1);
    add_register(USER0, m_user0);
}

void SIM_FLASH_CPLD::on_instruction(uint32_t instruction)
{
    if (instruction == ISP_ENABLE)
        sim_keep(m_isp, true);
    else if (instruction == ISP_DISABLE)
        sim_keep(m_isp, false);
}

// The word at the address, most significant bit first; the address then moves on. Outside ISP the
// flash does not answer.
uint64_t SIM_FLASH_CPLD::read_word()
{
    if (!m_isp)
        return 0;
    auto found = m_words.find(m_address);
    const uint16_t word = found != m_words.end() ? found->second : 0xFFFF;
    m_address = (m_address + 1) & ((1u << m_address_bits) - 1);
    ++m_words_read;
    return sim_reverse_bits(word, 16);
}

void SIM_FLASH_CPLD::hub_select(const SIM_BITS& value)
{
    // A short scan leaves its bits at the register's TDI end.
    const uint64_t bits = value.value();
    m_nibble = 0;
    if (!m_krne)
        m_hub = HUB::NONE;
    else if (bits == 0)
        m_hub = HUB::ENUMERATE;
    else if ((bits >> (HUB_REGISTER_BITS - KRNE_ENTRY_BITS)) == KRNE_ENTRY)
        m_hub = HUB::KRNE_ID;
    else
        m_hub = HUB::NONE;
}

uint64_t SIM_FLASH_CPLD::hub_read()
{
    if (m_hub == HUB::KRNE_ID)
        return KRNE_IDCODE;
    if (m_hub != HUB::ENUMERATE || m_nibble >= 16)
        return 0;
    const unsigned nibble = m_nibble++;
    return (k_hub_words[nibble / 8] >> (4 * (nibble % 8))) & 0xF;
}

void SIM_FLASH_CPLD::visit_state(SIM_STATE_VISITOR& state)
{
    // Its silicon ID is the factory's (the description's): only ISP mode lasts, while powered.
    state.flag("isp", m_isp, SIM_KEPT::WHILE_POWERED);
}
