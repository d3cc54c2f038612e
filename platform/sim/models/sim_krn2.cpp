/*
 * Models a JTAG configuration flash as a set of data registers whose callbacks work on one memory
 * array. on_instruction does the work that loading an instruction triggers, while the register
 * callbacks serve the scans that follow; program_word and read_word convert between 64-bit words
 * and array bytes and step separate addresses. These paths share the programming mode and the busy
 * state, so a host has to send ENTER before erasing, programming or reading.
 */
#include "platform/sim/models/sim_krn2.h"
#include "platform/sim/sim_state.h"

namespace {

constexpr unsigned KRN2_WORD_BITS = 64;
constexpr unsigned KRN2_ADDRESS_BITS = 15;
constexpr unsigned STATUS_BITS = 3;
constexpr uint32_t BLOCK_WORDS = 128;
constexpr unsigned long long KRN2_ERASE_US = 50000;
constexpr unsigned long long KRN2_WORD_US = 300;
constexpr uint32_t SILICON_ID_TEXT = ('A' << 24) | ('9' << 16) | ('8' << 8);
constexpr unsigned long START_CLOCKS = 256;

} // namespace

SIM_KRN2_DEVICE::SIM_KRN2_DEVICE(const SIM_DEVICE_DESCRIPTION& description)
    : SIM_TAP_DEVICE(description), m_memory(WORDS * 8, WORDS * 8),
      m_rev_c(option_number("revision", 1) == 0), m_fail_erase(option_number("fail_erase", 0) != 0),
      m_stays_busy(option_number("stays_busy", 0) != 0), m_fail_program(option_number("fail_program", 0) != 0)
{
    // The low byte is the revision, 0x00 for rev C and 0x01 otherwise. A silicon_id option
    // replaces only the reported word; the read wrap still follows the revision option.
    const uint32_t silicon_id = uint32_t(option_number("silicon_id", SILICON_ID_TEXT | (m_rev_c ? 0 : 1)));
    add_register(SILICON_ID, std::make_unique<SIM_REGISTER>(32, [silicon_id] { return SIM_BITS::from_value(silicon_id, 32); }));
    add_register(STATUS, std::make_unique<SIM_REGISTER>(STATUS_BITS, [this] {
        unsigned status = (m_busy.is_busy() ? 4u : 0u) | (m_failed ? 1u : 0u);
        return SIM_BITS::from_value(status, STATUS_BITS);
    }));
    add_register(ADDRESS, std::make_unique<SIM_REGISTER>(KRN2_ADDRESS_BITS, SIM_REGISTER::CAPTURE{}, [this](const SIM_BITS& bits) {
        if (m_programming) {
            m_read_address = uint32_t(bits.value());
            ++m_address_loads;
        }
    }));
    m_first = std::make_unique<SIM_REGISTER>(KRN2_WORD_BITS, SIM_REGISTER::CAPTURE{},
                                             [this](const SIM_BITS& bits) { m_first_word = bits.value(); });
    add_register(FIRST, *m_first);
    add_register(PROGRAM, std::make_unique<SIM_REGISTER>(KRN2_WORD_BITS, SIM_REGISTER::CAPTURE{},
                                                         [this](const SIM_BITS& bits) { program_word(bits.value()); }));
    add_register(READ, std::make_unique<SIM_REGISTER>(KRN2_WORD_BITS, [this] { return read_word(); }));
}

void SIM_KRN2_DEVICE::on_instruction(uint32_t instruction)
{
    // Loading any instruction cancels a pending start, so the idle clocks must follow START
    // directly.
    m_starting = false;
    switch (instruction) {
    case ENTER:
        m_programming = true;
        break;
    case LEAVE:
        m_programming = false;
        break;
    case FIRST:
        m_program_address = 0;
        break;
    case ERASE:
        if (!m_programming)
            break;
        ++m_erases;
        m_memory.erase_all();
        m_failed = m_fail_erase;
        m_busy.set_busy_for_us(KRN2_ERASE_US);
        m_busy.set_stuck_busy(m_stays_busy);
        break;
    case PROGRAM:
        // The word held since FIRST goes to address 0.
        if (m_programming && m_program_address == 0 && m_first_word != ~uint64_t(0))
            program_word(m_first_word);
        // Dropped even when nothing was programmed, so loading PROGRAM again cannot write a stale
        // word. All ones stands for no held word.
        m_first_word = ~uint64_t(0);
        break;
    case START:
        m_starting = !m_programming;
        break;
    default:
        break;
    }
}

void SIM_KRN2_DEVICE::on_idle(unsigned long clocks)
{
    if (m_starting && clocks >= START_CLOCKS) {
        ++m_config_starts;
        m_starting = false;
    }
}

void SIM_KRN2_DEVICE::program_word(uint64_t word)
{
    // A lost word does not advance the address, so the next accepted word takes its place.
    if (!m_programming || m_busy.is_busy() || m_program_address >= WORDS) {
        ++m_lost_words;
        return;
    }
    unsigned char bytes[8];
    for (unsigned i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(word >> (8 * i));
    // With fail_program set, the address and the busy time still move on as for a good write.
    if (!m_fail_program)
        m_memory.program(std::size_t(m_program_address) * 8, bytes, 8);
    ++m_program_address;
    m_busy.set_busy_for_us(KRN2_WORD_US);
}

SIM_BITS SIM_KRN2_DEVICE::read_word()
{
    if (!m_programming)
        return SIM_BITS(KRN2_WORD_BITS);
    unsigned char bytes[8];
    m_memory.read(std::size_t(m_read_address) * 8, bytes, 8);
    uint64_t word = 0;
    for (unsigned i = 0; i < 8; ++i)
        word |= uint64_t(bytes[i]) << (8 * i);
    const uint32_t next = m_read_address + 1;
    // Rev C keeps the block part and wraps the low 7 bits: 255 goes back to 128, where the other
    // revision goes on to 256.
    m_read_address = m_rev_c ? (m_read_address & ~(BLOCK_WORDS - 1)) | (next & (BLOCK_WORDS - 1)) : next;
    return SIM_BITS::from_value(word, KRN2_WORD_BITS);
}

namespace {
SIM_MODEL_REGISTRAR s_krn2("krn2", sim_make_model<SIM_KRN2_DEVICE>);
} // namespace

void SIM_KRN2_DEVICE::visit_state(SIM_STATE_VISITOR& state)
{
    // Only the array is visited; the mode, addresses and counters are not.
    state.memory("memory", m_memory);
}
