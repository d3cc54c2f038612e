#include "platform/sim/sdm/sim_sdm_device.h"

#include "platform/sim/sim_world.h"

namespace {

using namespace sim_sdm_tap;

constexpr uint32_t DEFAULT_FLASH_ID = 0x0017BA20;
constexpr uint64_t DEFAULT_FLASH_BYTES = 8u << 20;

SIM_BITS words_to_bits(const std::vector<uint32_t>& words)
{
    SIM_BITS bits(words.size() * 32);
    for (size_t i = 0; i < words.size(); ++i)
        bits.set_bits(i * 32, 32, words[i]);
    return bits;
}

std::vector<uint32_t> bits_to_words(const SIM_BITS& bits)
{
    std::vector<uint32_t> words(bits.size() / 32);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = uint32_t(bits.get_bits(i * 32, 32));
    return words;
}

} // namespace

SIM_SDM_DEVICE::SIM_SDM_DEVICE(const SIM_DEVICE_DESCRIPTION& description)
    : SIM_TAP_DEVICE(description),
      m_header(32, {}, [this](const SIM_BITS& bits) { take_header(bits); }),
      m_args(32, {}, [this](const SIM_BITS& bits) { take_arguments(bits); }),
      m_status(32, [this] { return status_bits(); }),
      m_read(32, [this] { return response_bits(); }, [this](const SIM_BITS&) { drop_response(); })
{
    if (description.idcode)
        m_state.idcode = description.idcode;
    bool any = false;
    for (unsigned cs = 0; cs < m_state.qspi.size(); ++cs) {
        const std::string n = std::to_string(cs);
        const uint64_t size = option_number("qspi" + n + "_size", 0);
        const uint32_t id = uint32_t(option_number("qspi" + n + "_id", DEFAULT_FLASH_ID));
        any = any || !option("qspi" + n + "_size").empty();
        if (size)
            m_state.qspi[cs] = std::make_unique<SIM_SDM_QSPI_FLASH>(id, size);
    }
    m_state.sdmmc_capacity = option_number("sdmmc_capacity", 0);
    if (!any)
        m_state.qspi[0] = std::make_unique<SIM_SDM_QSPI_FLASH>(DEFAULT_FLASH_ID, DEFAULT_FLASH_BYTES);

    add_register(MBOX_HEADER, m_header);
    add_register(MBOX_ARGS, m_args);
    add_register(MBOX_STATUS, m_status);
    add_register(MBOX_READ, m_read);
}

void SIM_SDM_DEVICE::take_header(const SIM_BITS& bits)
{
    const uint32_t header = uint32_t(bits.get_bits(0, 32));
    m_command = {header};
    const uint32_t n_args = sim_mbox::length_of(header);
    if (n_args == 0) {
        run(std::move(m_command));
        return;
    }
    m_args.set_length(n_args * 32);
}

void SIM_SDM_DEVICE::take_arguments(const SIM_BITS& bits)
{
    if (m_command.empty())
        return; // arguments without a header: nothing to run
    const std::vector<uint32_t> args = bits_to_words(bits);
    m_command.insert(m_command.end(), args.begin(), args.end());
    run(std::move(m_command));
    m_command.clear();
}

void SIM_SDM_DEVICE::run(std::vector<uint32_t> command)
{
    std::vector<uint32_t> response = m_mailbox.execute(command);
    if (!response.empty())
        m_responses.push_back(std::move(response));
    fit_read_register();
}

void SIM_SDM_DEVICE::drop_response()
{
    if (!m_responses.empty())
        m_responses.pop_front();
    fit_read_register();
}

// The read register is as long as the response it hands out next (one empty word without one).
void SIM_SDM_DEVICE::fit_read_register()
{
    m_read.set_length(m_responses.empty() ? 32 : unsigned(m_responses.front().size() * 32));
}

SIM_BITS SIM_SDM_DEVICE::status_bits() const
{
    const uint32_t words = m_responses.empty() ? 0 : uint32_t(m_responses.front().size());
    return SIM_BITS::from_value((words ? 1u : 0u) | (words & 0xFFF) << 16, 32);
}

SIM_BITS SIM_SDM_DEVICE::response_bits() const
{
    return m_responses.empty() ? SIM_BITS(32) : words_to_bits(m_responses.front());
}

// The design takes over (and its TAP joins or leaves the chain) once the host lets go of the SDM's
// mailbox with a Test-Logic-Reset; until then the host still reads the SDM where it was. This runs
// while the chain walks its devices, so the change waits for the drive call to return.
void SIM_SDM_DEVICE::on_reset()
{
    if (SIM_CHAIN* on = chain(); on && tap_change_pending())
        on->defer([this, on] { apply_tap_change(*on); });
}

bool SIM_SDM_DEVICE::apply_tap_change(SIM_CHAIN& chain)
{
    size_t position = chain.size();
    for (size_t i = 0; i < chain.size(); ++i)
        if (&chain.device(i) == this)
            position = i;
    if (position == chain.size())
        return false;
    if (!tap_change_pending())
        return true;
    if (m_state.extra_tap.present) {
        const SIM_SDM_EXTRA_TAP& tap = m_state.extra_tap;
        SIM_DEVICE_DESCRIPTION description;
        description.kind = "generic";
        description.name = "SDM_DESIGN_TAP";
        description.idcode = tap.idcode;
        description.ir_length = tap.ir_length ? tap.ir_length : 10;
        chain.insert(position, sim_create_device(description));
    } else if (position > 0) {
        chain.remove(position - 1);
    }
    m_tap_on_chain = m_state.extra_tap.present;
    return true;
}

namespace {
SIM_MODEL_REGISTRAR s_sdm("sdm", sim_make_model<SIM_SDM_DEVICE>);
} // namespace
