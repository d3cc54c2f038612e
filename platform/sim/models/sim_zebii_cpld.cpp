/*
 * Keeps the flash of a simulated CPLD as vectors of 16-bit words and lets JTAG scans work on them.
 * The constructor sizes the arrays from the device database and ties instructions to registers
 * whose callbacks reach read_word, program_word and hub_read. An ISP entry instruction has to come
 * first, then an address scan. Reads and programming share m_address and step it on, while an
 * erase acts as soon as its instruction arrives, on the address as it stands.
 */
#include "platform/sim/models/sim_zebii_cpld.h"
#include "platform/sim/sim_state.h"

#include "platform/devdb/devdb_devices.h"
#include "platform/devdb/devdb_flash_cpld.h"
#include "platform/sim/sim_catalogue.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t ZEBII_ISP_ENTER = 0x1AC;
constexpr uint32_t ZEBII_ISP_EXIT = 0x1A1;
constexpr uint32_t BACKGROUND_ENTER = 0x1B9;
constexpr uint32_t BACKGROUND_EXIT = 0x1BA;
constexpr uint32_t OVERRIDE = 0x1BB;
constexpr uint32_t ZEBII_ADDRESS = 0x1A3;
constexpr uint32_t ZEBII_ERASE = 0x1B2;
constexpr uint32_t ZEBII_PROGRAM = 0x062;
constexpr uint32_t ZEBII_READ = 0x1A5;
constexpr uint32_t ZEBII_MARGIN_READS[] = {0x1A8, 0x1A9};
constexpr uint32_t ZEBII_USER1 = 0x04E;
constexpr uint32_t ZEBII_USER0 = 0x04C;
constexpr uint32_t ZEBII_SAMPLE_PRELOAD = 0x055;
constexpr unsigned ZEBII_WORD_BITS = 16;
constexpr unsigned OLDER_SILICON_PASSES = 10;
// The identification words of a configuration-device hub.
constexpr uint32_t k_zebii_hub_words[] = {0x8086E0A, 0x3806E00};

// The silicon IDs a part is made with: eight characters and the revision byte; older silicon of
// some parts needs repeated erase passes on its user flash.
struct ZEBII_SILICON
{
    const char* part;
    const char* text;
    uint8_t revision;
    bool older;
};

constexpr ZEBII_SILICON k_zebii_silicon[] = {
    {"zb2c240", "ZB2C240A", 0x24, false}, {"zb2c240", "ZB2C240B", 0x24, false},
    {"zb2c570", "ZB2C570A", 0x57, false}, {"zb2c1270", "ZB2C1270", 0x27, false},
    {"zb5c64", "ZB5C64AA", 1, false},     {"zb5c210", "ZB5C210B", 1, false},
    {"zb5c210", "ZB5C210A", 0, true},
};

// The && keeps nth from counting down on rows of other parts: for zb5c210 with nth 1, the first
// matching row takes nth to 0 and the second, ZB5C210A, is returned. An nth past the part's last
// row gives null.
const ZEBII_SILICON* find_silicon(const std::string& part, unsigned nth)
{
    for (const ZEBII_SILICON& silicon : k_zebii_silicon)
        if (sim_same_name(silicon.part, part) && nth-- == 0)
            return &silicon;
    return nullptr;
}

struct LAYOUT
{
    unsigned cfm_words = 0;
    unsigned ufm_base = 0;
    unsigned ufm_words = 0;
    unsigned address_bits = 16;
    const DEV_FLASH_CPLD_RECORD* record = nullptr;
};

// A name the database lacks gives the defaults: no flash words and a 16-bit address register. The
// user memory blocks are taken as one run from the first block's start address, so two blocks of
// 4096 bits make 512 words.
LAYOUT layout_of(const std::string& name)
{
    LAYOUT layout;
    const DEV_PART_RECORD* part = sim_find_part(name);
    if (part == nullptr)
        return layout;
    layout.cfm_words = unsigned(part->config_bits / ZEBII_WORD_BITS);
    layout.record = devdb_get_flash_cpld_record(part->device);
    const auto blocks = devdb_get_user_memory_blocks(part->device);
    if (!blocks.empty())
    {
        layout.ufm_base = blocks.front().start_word_address;
        layout.address_bits = blocks.front().address_register_bits;
    }
    for (const DEV_USER_MEMORY_BLOCK& block : blocks)
        layout.ufm_words += block.size_bits / ZEBII_WORD_BITS;
    return layout;
}


SIM_MODEL_REGISTRAR s_zebii_cpld("zebii_cpld", sim_make_model<SIM_ZEBII_CPLD>);

} // namespace

// Members are built in the order the class declares them, so m_address_bits must stay declared
// ahead of m_address_register, which takes its length from it. The default weak_word of all ones
// in 64 bits matches no address, as m_address is a 32-bit unsigned.
SIM_ZEBII_CPLD::SIM_ZEBII_CPLD(const SIM_DEVICE_DESCRIPTION& description)
    : SIM_TAP_DEVICE(description),
      m_address_bits(layout_of(description.name).address_bits),
      m_ufm_base(layout_of(description.name).ufm_base),
      m_siid_base(sim_flash_cpld_siid_address(description.name)),
      m_krne(option_number("krne", 0) != 0),
      m_done_stuck(option_number("done_stuck", 0) != 0),
      m_fail_erase(option_number("fail_erase", 0) != 0),
      m_fail_program(option_number("fail_program", 0) != 0),
      m_address_register(m_address_bits, {},
                         [this](const SIM_BITS& bits) { m_address = unsigned(sim_reverse_bits(bits.value(), m_address_bits)); }),
      m_weak_word(option_number("weak_word", ~0ull)),
      m_read_register(ZEBII_WORD_BITS, [this] { return SIM_BITS::from_value(read_word(false), ZEBII_WORD_BITS); }),
      m_margin_register(ZEBII_WORD_BITS, [this] { return SIM_BITS::from_value(read_word(true), ZEBII_WORD_BITS); }),
      m_program_register(ZEBII_WORD_BITS, {}, [this](const SIM_BITS& bits) { program_word(bits); }),
      m_user1(32, [] { return SIM_BITS(32); },
              [this](const SIM_BITS& bits) {
                  // A nonzero value ends the enumeration; either way the next one starts again at
                  // nibble 0.
                  m_hub_enumerating = m_krne && bits.value() == 0;
                  m_nibble = 0;
              }),
      m_user0(32, [this] { return SIM_BITS::from_value(hub_read(), 32); }),
      m_boundary(*this, sim_boundary_cells(description.name))
{
    const LAYOUT layout = layout_of(description.name);
    m_cfm.assign(layout.cfm_words, 0xFFFF);
    m_ufm.assign(layout.ufm_words, 0xFFFF);
    // Without a flash record the done and security bits all fall back to position 0.
    m_done_bit = layout.record ? layout.record->done_bit : 0;
    m_security_bits[0] = layout.record ? layout.record->security_bit_1 : 0;
    m_security_bits[1] = layout.record ? layout.record->security_bit_2 : 0;

    const ZEBII_SILICON* silicon = find_silicon(description.name, unsigned(option_number("silicon", 0)));
    unsigned char bytes[10];
    // A part or silicon number without a table row keeps all ten bytes at 0xFF, like erased flash.
    std::memset(bytes, 0xFF, sizeof bytes);
    if (silicon != nullptr)
    {
        std::memcpy(bytes, silicon->text, 8);
        bytes[8] = 0;
        bytes[9] = silicon->revision;
    }
    m_older = silicon != nullptr && silicon->older;
    // The lower byte comes first: "ZB" becomes 0x425A, and revision 0x24 after its zero byte
    // becomes 0x2400.
    for (unsigned j = 0; j < 5; ++j)
        m_siid[j] = uint16_t(bytes[2 * j] | (bytes[2 * j + 1] << 8));

    add_register(ZEBII_ADDRESS, m_address_register);
    add_register(ZEBII_READ, m_read_register);
    for (uint32_t read : ZEBII_MARGIN_READS)
        add_register(read, m_margin_register);
    add_register(ZEBII_PROGRAM, m_program_register);
    add_register(ZEBII_USER1, m_user1);
    add_register(ZEBII_USER0, m_user0);
    add_register(ZEBII_SAMPLE_PRELOAD, m_boundary);
}

// Data moves through the registers; what is handled here takes effect from the instruction alone.
// Leaving ISP does not touch m_background, which tells how ISP was last entered.
void SIM_ZEBII_CPLD::on_instruction(uint32_t instruction)
{
    switch (instruction)
    {
    case ZEBII_ISP_ENTER:
    case BACKGROUND_ENTER:
        sim_keep(m_isp, true);
        sim_keep(m_background, instruction == BACKGROUND_ENTER);
        break;
    case ZEBII_ISP_EXIT:
    case BACKGROUND_EXIT:
        sim_keep(m_isp, false);
        break;
    case OVERRIDE:
        ++m_overrides;
        break;
    case ZEBII_ERASE:
        if (m_isp)
            erase();
        break;
    default:
        break;
    }
}

// Each range is tested with address >= base before the subtraction, so the unsigned difference
// cannot wrap. The pointer goes straight into the arrays and holds until they are resized.
std::uint16_t* SIM_ZEBII_CPLD::word_at(unsigned address)
{
    if (address < m_cfm.size())
        return &m_cfm[address];
    if (address >= m_ufm_base && address - m_ufm_base < m_ufm.size())
        return &m_ufm[address - m_ufm_base];
    if (address >= m_siid_base && address - m_siid_base < 5)
        return &m_siid[address - m_siid_base];
    return nullptr;
}

// Outside ISP the address stays put as well. Inside, an address that belongs to no memory reads as
// erased, 0xFFFF, and still moves on.
uint64_t SIM_ZEBII_CPLD::read_word(bool margin)
{
    if (!m_isp)
        return 0;
    const std::uint16_t* word = word_at(m_address);
    std::uint16_t stored = word ? *word : 0xFFFF;
    // A weak cell reads right at the normal level only.
    if (margin && m_address == m_weak_word)
        stored ^= 1u;
    // The scan carries the word's top bit first: a stored 0x0001 goes out as 0x8000.
    const uint64_t value = sim_reverse_bits(stored, ZEBII_WORD_BITS);
    ++m_address;
    return value;
}

void SIM_ZEBII_CPLD::program_word(const SIM_BITS& bits)
{
    if (!m_isp)
        return;
    std::uint16_t* word = word_at(m_address);
    // The silicon ID is read-only.
    if (word != nullptr && (word < m_siid || word >= m_siid + 5))
    {
        std::uint16_t value = std::uint16_t(sim_reverse_bits(bits.value(), ZEBII_WORD_BITS));
        // A failing done-bit cell stays erased, and so does every cell of an array that fails.
        if (m_done_stuck && word == &m_cfm.at(m_done_bit / 16))
            value = std::uint16_t(value | (1u << (m_done_bit % 16)));
        if (m_fail_program)
            value = 0xFFFF;
        // Programming can clear bits but not set them: 0x00F0 over an erased word stores 0x00F0,
        // and 0x0F0F on top of that leaves 0x0000.
        sim_keep(*word, std::uint16_t(*word & value));
    }
    ++m_address;
}

// m_erases counts completed erases, so neither a failing one nor an early pass on older silicon
// adds to it.
void SIM_ZEBII_CPLD::erase()
{
    if (m_fail_erase)
        return;
    if (m_address < m_cfm.size())
    {
        m_cfm.assign(m_cfm.size(), 0xFFFF);
        sim_state_changed();
        ++m_erases[0];
        return;
    }
    if (m_address < m_ufm_base || m_address - m_ufm_base >= m_ufm.size())
        return;
    // Sector 2 starts half-way, rounded up.
    const unsigned half = unsigned(m_ufm.size() + 1) / 2;
    const unsigned offset = m_address - m_ufm_base;
    // With 5 words half is 3: offsets 0 to 2 are sector 1, offsets 3 and 4 sector 2.
    const int sector = offset < half ? 1 : 2;
    // Moving to the other UFM sector starts the count again at 1. On older silicon passes 1 to 9
    // return below with the data intact, and the tenth erases.
    m_passes = sector == m_erasing_sector ? m_passes + 1 : 1;
    m_erasing_sector = sector;
    if (m_older && m_passes < OLDER_SILICON_PASSES)
        return;
    const auto first = m_ufm.begin() + (sector == 1 ? 0 : half);
    const auto last = sector == 1 ? m_ufm.begin() + half : m_ufm.end();
    std::fill(first, last, 0xFFFF);
    sim_state_changed();
    ++m_erases[sector];
    m_erasing_sector = -1;
    m_passes = 0;
}

// Nibbles go out lowest first, eight to a word: 0x8086E0A gives A, 0, E, 6, 8, 0, 8, 0. After
// sixteen it answers 0 until USER1 restarts it.
uint64_t SIM_ZEBII_CPLD::hub_read()
{
    if (!m_hub_enumerating || m_nibble >= 16)
        return 0;
    const unsigned nibble = m_nibble++;
    return (k_zebii_hub_words[nibble / 8] >> (4 * (nibble % 8))) & 0xF;
}

// The flash arrays go without a keep flag, while the two ISP flags are marked as kept just while
// powered. The address and the erase pass count are not handed over.
void SIM_ZEBII_CPLD::visit_state(SIM_STATE_VISITOR& state)
{
    state.words("cfm", m_cfm);
    state.words("ufm", m_ufm);
    state.flag("isp", m_isp, SIM_KEPT::WHILE_POWERED);
    state.flag("background", m_background, SIM_KEPT::WHILE_POWERED);
}
