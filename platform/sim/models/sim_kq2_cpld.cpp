/*
 * Puts a KQ2 array on a JTAG chain by tying data registers to instruction codes. A scan under the
 * address instruction stores the row number that the read and program registers then use, so the
 * address has to be loaded first. Erase has no data register and acts from the instruction hook.
 * The cell rules, the faults and the signature row's protection come from SIM_KQ2_SOCKET_DEVICE,
 * entered here past its pin, power and supply checks.
 */
#include "platform/sim/models/sim_kq2_cpld.h"
#include "platform/sim/sim_state.h"

namespace {

constexpr uint32_t KQ2_ADDRESS = 0x2A3;
constexpr uint32_t KQ2_READ = 0x2A5;
constexpr uint32_t KQ2_PROGRAM = 0x2A6;
constexpr uint32_t KQ2_ERASE = 0x2B2;
constexpr unsigned KQ2_ADDRESS_BITS = 8;
constexpr unsigned ROW_BITS = SIM_KQ2_SOCKET_DEVICE::ROW_WORDS * 8;

SIM_MODEL_REGISTRAR s_kq2_cpld("kq2_cpld", sim_make_model<SIM_KQ2_CPLD>);

} // namespace

SIM_KQ2_CPLD::SIM_KQ2_CPLD(const SIM_DEVICE_DESCRIPTION& description)
    : SIM_TAP_DEVICE(description)
    , m_address_register(KQ2_ADDRESS_BITS, {}, [this](const SIM_BITS& bits) { m_address = unsigned(bits.get_bits(0, KQ2_ADDRESS_BITS)); })
    , m_read_register(ROW_BITS, [this] { return row_bits(); })
    , m_program_register(ROW_BITS, {}, [this](const SIM_BITS& bits) { program(bits); })
{
    // The array, with the faults of the description's line.
    std::map<std::string, std::string> options{{"name", description.name}};
    // from_options returns no array for a key it does not know, so other options are kept out.
    for (const char* key : {"fail_erase", "fail_program"})
        if (description.options.count(key) != 0)
            options[key] = description.options.at(key);
    std::string fault;
    m_array = SIM_KQ2_SOCKET_DEVICE::from_options(options, fault);
    add_register(KQ2_ADDRESS, m_address_register);
    add_register(KQ2_READ, m_read_register);
    add_register(KQ2_PROGRAM, m_program_register);
}

SIM_BITS SIM_KQ2_CPLD::row_bits() const
{
    // Starting from ones makes a missing array or a row past the end read as erased.
    SIM_BITS bits(ROW_BITS, true);
    if (!m_array || m_address >= m_array->rows().size())
        return bits;
    const SIM_KQ2_SOCKET_DEVICE::ROW& row = m_array->rows()[m_address];
    for (unsigned w = 0; w < SIM_KQ2_SOCKET_DEVICE::ROW_WORDS; ++w)
        bits.set_bits(8 * w, 8, row[w]);
    return bits;
}

void SIM_KQ2_CPLD::program(const SIM_BITS& bits)
{
    if (!m_array || bits.size() < ROW_BITS)
        return;
    SIM_KQ2_SOCKET_DEVICE::ROW data{};
    for (unsigned w = 0; w < SIM_KQ2_SOCKET_DEVICE::ROW_WORDS; ++w)
        data[w] = static_cast<std::uint8_t>(bits.get_bits(8 * w, 8));
    // program_row turns away the signature row and rows past the end, so the address needs no
    // check here.
    m_array->program_row(m_address, data);
}

void SIM_KQ2_CPLD::on_instruction(uint32_t instruction)
{
    if (instruction == KQ2_ERASE && m_array)
        m_array->bulk_erase();
}

void SIM_KQ2_CPLD::visit_state(SIM_STATE_VISITOR& state)
{
    if (m_array)
        m_array->visit_state(state);
}
