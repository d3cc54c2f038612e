/*
 * Presents a simulated SDM FPGA as a TAP device: a scanned header and its argument words become
 * one mailbox command, and the response waits in a queue until the host reads it. The header scan
 * sets the length of the argument scan, so the header has to come first. The status and read
 * registers both describe the front of the queue, and finishing a read moves on to the next
 * response. The mailbox state also decides whether a design's TAP stands ahead of this one, which
 * is compared with the chain on a reset and after a restore.
 */
#include "platform/sim/sdm/sim_sdm_device.h"
#include "platform/sim/sim_state.h"

#include <sstream>

#include "platform/sim/sim_world.h"

namespace {

using namespace sim_sdm_tap;

constexpr uint32_t DEFAULT_FLASH_ID = 0x0017BA20;
constexpr uint64_t DEFAULT_FLASH_BYTES = 8u << 20;

// Word i takes bits 32*i to 32*i+31, the layout bits_to_words reads back.
SIM_BITS words_to_bits(const std::vector<uint32_t>& words)
{
    SIM_BITS bits(words.size() * 32);
    for (size_t i = 0; i < words.size(); ++i)
        bits.set_bits(i * 32, 32, words[i]);
    return bits;
}

// Bits past the last whole word are dropped, so 70 bits give two words. The argument register is
// sized in multiples of 32 and loses nothing.
std::vector<uint32_t> bits_to_words(const SIM_BITS& bits)
{
    std::vector<uint32_t> words(bits.size() / 32);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = uint32_t(bits.get_bits(i * 32, 32));
    return words;
}

} // namespace

// The callbacks tie the registers to the queue: m_header and m_args take in scanned bits, m_status
// supplies them, and m_read supplies the front response and then drops it.
SIM_SDM_DEVICE::SIM_SDM_DEVICE(const SIM_DEVICE_DESCRIPTION& description)
    : SIM_TAP_DEVICE(description),
      m_header(32, {}, [this](const SIM_BITS& bits) { take_header(bits); }),
      m_args(32, {}, [this](const SIM_BITS& bits) { take_arguments(bits); }),
      m_status(32, [this] { return status_bits(); }),
      m_read(32, [this] { return response_bits(); }, [this](const SIM_BITS&) { drop_response(); })
{
    // An idcode of 0 in the description keeps the value m_state starts with.
    if (description.idcode)
        m_state.idcode = description.idcode;
    // Records whether a size option was given at all, even 0, as that alone suppresses the default
    // flash: qspi1_size=65536 by itself fills chip select 1 and leaves 0 empty. An id without a
    // size has no effect.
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
    take_security_data();

    add_register(MBOX_HEADER, m_header);
    add_register(MBOX_ARGS, m_args);
    add_register(MBOX_STATUS, m_status);
    add_register(MBOX_READ, m_read);
}

// Starts a command, replacing one whose arguments never came. Without arguments it runs at once;
// otherwise m_args is resized to the announced count (2 words make 64 bits) and the command waits
// for take_arguments.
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
    // An empty m_command means that no header is waiting. Were old words left here, a second
    // argument scan would be appended to them and run.
    m_command.clear();
}

// An empty response is not queued, so the host sees no new one in the status register. Others join
// the back of the queue and leave the one being read in place.
void SIM_SDM_DEVICE::run(std::vector<uint32_t> command)
{
    std::vector<uint32_t> response = m_mailbox.execute(command);
    if (!response.empty())
        m_responses.push_back(std::move(response));
    fit_read_register();
}

// A read with nothing queued leaves the queue alone. The register is refitted because the next
// response may have another length.
void SIM_SDM_DEVICE::drop_response()
{
    if (!m_responses.empty())
        m_responses.pop_front();
    fit_read_register();
}

// The read register is as long as the response it hands out next (one empty word without one).
void SIM_SDM_DEVICE::fit_read_register()
{
    // A response of 3 words makes a 96-bit register, the same number of bits response_bits
    // supplies.
    m_read.set_length(m_responses.empty() ? 32 : unsigned(m_responses.front().size() * 32));
}

// Bit 0 says that a response waits and bits 16 to 27 give its length in words, header included, so
// the host knows how far to scan: 3 words read as 0x00030001. The mailbox's longest response, 2048
// words, still fits the 12 bits.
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
    // Two resets may both queue a change before either runs; apply_tap_change checks again whether
    // one is pending, so the second does nothing.
    if (SIM_CHAIN* on = chain(); on && tap_change_pending())
        on->defer([this, on] { apply_tap_change(*on); });
}

namespace {

// "TYPE:HEX,TYPE:HEX": the attestation certificates the device holds, by type.
bool certificates_of(const std::string& text, std::map<uint32_t, std::vector<uint8_t>>& certificates)
{
    std::istringstream items(text);
    for (std::string item; std::getline(items, item, ',');) {
        const std::size_t colon = item.find(':');
        // Wider than the map's key, so that a type above 32 bits is refused rather than cut short.
        unsigned long long type = 0;
        std::vector<uint8_t> bytes;
        if (colon == std::string::npos || !sim_parse_number(item.substr(0, colon), type) || type > 0xFFFFFFFFull ||
            !sim_parse_hex_bytes(item.substr(colon + 1), bytes))
            return false;
        // Items are stored as they parse: a bad item leaves the earlier ones in the map, and a
        // repeated type replaces the earlier bytes.
        certificates[static_cast<uint32_t>(type)] = std::move(bytes);
    }
    return true;
}

} // namespace

// Problems are kept in m_fault for description_fault to report. It holds one message, so a fault
// in certs replaces one in puf.
void SIM_SDM_DEVICE::take_security_data()
{
    const std::string puf = option("puf");
    if (!puf.empty() && !sim_parse_hex_bytes(puf, m_state.puf_data))
        m_fault = "puf takes hex digits, two per byte";
    else if (m_state.puf_data.size() > sim_mbox::COMMAND_BYTES_MOST)
        m_fault = "puf takes at most " + std::to_string(sim_mbox::COMMAND_BYTES_MOST) + " bytes";
    const std::string certs = option("certs");
    if (!certs.empty() && !certificates_of(certs, m_state.certificates))
        m_fault = "certs takes TYPE:HEX items apart by ',' (a certificate type, then hex digits two per byte)";
}

// The position is looked up on each call because the design's TAP shifts this device: inserted at
// position 2, it pushes the SDM to 3, and a later removal takes position 2 again. A call with
// nothing to change also returns true.
bool SIM_SDM_DEVICE::apply_tap_change(SIM_CHAIN& chain)
{
    // The chain's size stands for "not found", as no device has that index.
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
        description.options["added_by_design"] = "1";
        description.idcode = tap.idcode;
        description.ir_length = tap.ir_length ? tap.ir_length : 10;
        chain.insert(position, sim_create_device(description));
    } else if (position > 0) {
        chain.remove(position - 1);
    }
    // From here on no change is pending; without this the next reset would insert a second TAP.
    m_tap_on_chain = m_state.extra_tap.present;
    return true;
}

void SIM_SDM_DEVICE::visit_state(SIM_STATE_VISITOR& state)
{
    SIM_SDM_STATE& s = m_state;
    state.number("config_state", s.config_state, SIM_KEPT::WHILE_POWERED,
                 sim_number_range(SIM_SDM_CONFIG_STATE::UNCONFIGURED, SIM_SDM_CONFIG_STATE::FAILED));
    state.bytes("configured_design", s.configured_design, s.design_most(), SIM_KEPT::WHILE_POWERED);
    state.number("configurations", s.configurations, SIM_KEPT::WHILE_POWERED);
    state.number("usercode", s.usercode, SIM_KEPT::WHILE_POWERED);
    state.flag("extra_tap", s.extra_tap.present, SIM_KEPT::WHILE_POWERED);
    state.number("extra_tap_idcode", s.extra_tap.idcode, SIM_KEPT::WHILE_POWERED);
    // A length of 0 is valid here, as apply_tap_change turns it into 10.
    state.number("extra_tap_ir", s.extra_tap.ir_length, SIM_KEPT::WHILE_POWERED, {0, SIM_TAP_IR_MOST});
    // The device's banks and their sizes are its own: a state holds each of them, as it is.
    const auto bank_fits = [&s](uint32_t bank, const std::vector<uint32_t>& words) {
        const auto here = s.fuse_banks.find(bank);
        if (here == s.fuse_banks.end())
            return "bank " + std::to_string(bank) + ", which the device does not have";
        if (here->second.size() != words.size())
            return "bank " + std::to_string(bank) + " of " + std::to_string(words.size()) + " words, the device's has " +
                   std::to_string(here->second.size());
        // An empty text means that the bank fits; any other text tells why it does not.
        return std::string();
    };
    // The limits allow as many banks as the device has, none longer than its longest; bank_fits
    // then compares the exact length of each.
    std::size_t bank_most = 0;
    for (const auto& [bank, words] : s.fuse_banks)
        bank_most = std::max(bank_most, words.size());
    state.keyed("fuse_banks", s.fuse_banks, {s.fuse_banks.size(), bank_most}, SIM_KEPT::NON_VOLATILE, bank_fits);
    // Keys, certificates and the PUF's data come in one command each.
    constexpr uint64_t ONE_COMMAND = sim_mbox::COMMAND_BYTES_MOST;
    const SIM_STATE_VISITOR::MOST programmed{SIM_SDM_PROGRAMMED_MOST, ONE_COMMAND};
    state.strings("programmed_keys", s.programmed_keys, programmed, SIM_KEPT::NON_VOLATILE);
    state.bytes("volatile_key", s.volatile_key, ONE_COMMAND, SIM_KEPT::WHILE_POWERED);
    state.bytes("puf_data", s.puf_data, ONE_COMMAND, SIM_KEPT::NON_VOLATILE);
    state.bytes("wrapped_key", s.wrapped_key, ONE_COMMAND, SIM_KEPT::NON_VOLATILE);
    state.strings("programmed_certificates", s.programmed_certificates, programmed, SIM_KEPT::NON_VOLATILE);
    state.bytes("volatile_certificate", s.volatile_certificate, ONE_COMMAND, SIM_KEPT::WHILE_POWERED);
    // The remote update's state lasts while the board is powered, as the design it loaded does.
    state.number("rsu_current_image", s.rsu.current_image, SIM_KEPT::WHILE_POWERED);
    state.number("rsu_failing_image", s.rsu.failing_image, SIM_KEPT::WHILE_POWERED);
    state.number("rsu_state", s.rsu.state, SIM_KEPT::WHILE_POWERED);
    state.number("rsu_retry_counter", s.rsu.retry_counter, SIM_KEPT::WHILE_POWERED);
    state.number("rsu_error_location", s.rsu.error_location, SIM_KEPT::WHILE_POWERED);
    state.number("rsu_error_details", s.rsu.error_details, SIM_KEPT::WHILE_POWERED);
    for (std::size_t cs = 0; cs < s.qspi.size(); ++cs)
        if (s.qspi[cs]) {
            // The flashes use the same field names, so each gets a scope of its own. Empty chip
            // selects are left out.
            SIM_STATE_SCOPE flash(state, "qspi" + std::to_string(cs));
            s.qspi[cs]->visit_state(state);
        }
    state.sparse("sdmmc", s.sdmmc, SIM_SDM_STATE::SDMMC_BYTES);
    state.buffer("internal_flash", s.internal_flash.data(), s.internal_flash.size(), 0xFF);
}

// A design restored with its TAP puts the TAP on the chain as a new configuration would.
void SIM_SDM_DEVICE::state_restored()
{
    // m_tap_on_chain is not part of the visited state, so it still tells what this chain holds and
    // the restored design is compared with that. The change is made at once, not deferred as in
    // on_reset.
    if (SIM_CHAIN* on = chain())
        apply_tap_change(*on);
}

namespace {
SIM_MODEL_REGISTRAR s_sdm("sdm", sim_make_model<SIM_SDM_DEVICE>);
} // namespace
