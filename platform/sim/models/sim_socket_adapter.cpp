/*
 * Simulates the adapter's side of the cable parameters: it keeps the settings written to it, works
 * out pin continuity from a channel mask, and passes other traffic to the device in the socket. A
 * continuity test runs in order: a "g" write stores the mask, a "c" read computes the failure
 * count and all answer words, then "d" reads hand those words out one by one. The identifier and
 * the continuity test answer whether or not the adapter is switched on, while forwarding to the
 * device depends on powered_device().
 */
#include "platform/sim/models/sim_socket_adapter.h"
#include "platform/sim/sim_state.h"

#include "platform/sim/sim_hardware_file.h"

#include <algorithm>
#include <bit>
#include <sstream>

namespace {

struct CONTENT_NAME
{
    SIM_SOCKET_CONTENT content;
    const char* name;
};

// One table serves both directions: from_options() looks up the content by name and describe() the
// name by content, so a new content needs a row here.
constexpr CONTENT_NAME k_contents[] = {
    {SIM_SOCKET_CONTENT::EMPTY, "empty"},
    {SIM_SOCKET_CONTENT::DEVICE, "device"},
    {SIM_SOCKET_CONTENT::BACKWARDS, "backwards"},
    {SIM_SOCKET_CONTENT::SEVERAL, "several"},
};

// Sense channels: the first pair for a device the right way round, the second for one turned round.
constexpr unsigned k_sense_forward[] = {16, 24};
constexpr unsigned k_sense_backward[] = {17, 25};

// Sets a channel's bit, 16 channels to a word: channel 24 is bit 8 of word 1. A channel past the
// end is dropped, so a one-word mask gets answers without the sense channels, which lie in word 1.
void set_channel(std::vector<std::uint16_t>& words, unsigned channel)
{
    if (channel / 16 < words.size())
        words[channel / 16] = static_cast<std::uint16_t>(words[channel / 16] | (1u << (channel % 16)));
}

} // namespace

SIM_SOCKET_ADAPTER::SIM_SOCKET_ADAPTER(unsigned long id, SIM_SOCKET_CONTENT content, std::set<unsigned> open_channels)
    : m_id(id), m_content(content), m_open(std::move(open_channels))
{
}

std::unique_ptr<SIM_SOCKET_ADAPTER> SIM_SOCKET_ADAPTER::from_options(const std::map<std::string, std::string>& options,
                                                                     std::string& fault)
{
    unsigned long long id = 0;
    SIM_SOCKET_CONTENT content = SIM_SOCKET_CONTENT::DEVICE;
    // A set, so repeated channels collapse and describe() lists them in ascending order.
    std::set<unsigned> open;
    bool has_id = false;
    for (const auto& [key, value] : options) {
        if (key == "id") {
            if (!sim_parse_number(value, id) || id > 0xFFFFFFFFull) {
                fault = "'" + value + "' is not a number for id";
                return nullptr;
            }
            has_id = true;
        } else if (key == "socket") {
            bool known = false;
            for (const CONTENT_NAME& row : k_contents)
                if (value == row.name) {
                    content = row.content;
                    known = true;
                }
            if (!known) {
                fault = "socket must be device, empty, backwards or several, found '" + value + "'";
                return nullptr;
            }
        } else if (key == "open") {
            std::istringstream list(value);
            std::string item;
            while (std::getline(list, item, ',')) {
                unsigned long long channel = 0;
                // 2047 is the last channel a continuity mask can reach: on_byte_parameter() takes
                // at most 128 words of 16 channels.
                if (!sim_parse_number(item, channel) || channel > 2047) {
                    fault = "open takes channels 0 to 2047, found '" + item + "'";
                    return nullptr;
                }
                open.insert(static_cast<unsigned>(channel));
            }
        } else {
            fault = "unknown adapter key '" + key + "'";
            return nullptr;
        }
    }
    if (!has_id) {
        fault = "an adapter needs an id";
        return nullptr;
    }
    return std::make_unique<SIM_SOCKET_ADAPTER>(static_cast<unsigned long>(id), content, std::move(open));
}

// Null unless the adapter is on, the content is DEVICE and a device is fitted. Callers must check
// it, because set_content() and an "E" write can change the answer between calls.
SIM_PARAMETER_TARGET* SIM_SOCKET_ADAPTER::powered_device() const
{
    return m_enabled && m_content == SIM_SOCKET_CONTENT::DEVICE ? m_device.get() : nullptr;
}

void SIM_SOCKET_ADAPTER::on_parameter(const std::string& name, unsigned long value)
{
    if (name == "E") {
        // Any value other than 255 switches the adapter off; the channels, timing and mask stay as
        // they were.
        m_enabled = value == 255;
    } else if (name == "C") {
        // One byte per signal from the top down, in the order tck, tdi, tdo, tms: 0x10111213 gives
        // channels 16, 17, 18 and 19.
        m_channels = {int((value >> 24) & 0xFF), int((value >> 16) & 0xFF), int((value >> 8) & 0xFF), int(value & 0xFF)};
    } else if (name == "z") {
        m_z = value;
    } else if (name == "u") {
        // The low byte says which value the rest is: 3 a, 2 b, 0 c, 1 d.
        unsigned long* roles[] = {&m_timing.c, &m_timing.d, &m_timing.b, &m_timing.a};
        // 0x1203 has low byte 3 and so stores 0x12 in a. A low byte of 4 or more changes no timing
        // here, but the device still receives the write.
        if ((value & 0xFF) < 4)
            *roles[value & 0xFF] = value >> 8;
    }
    // The device sees the supplies and timing too.
    if (name != "E" && name != "C" && name != "z")
        if (SIM_PARAMETER_TARGET* device = powered_device())
            device->on_parameter(name, value);
}

bool SIM_SOCKET_ADAPTER::exchange(const std::string& name, std::vector<unsigned char>& buffer)
{
    SIM_PARAMETER_TARGET* device = powered_device();
    if (!device)
        return false;
    if (device->takes_command_exchanges())
        return device->exchange(name, buffer);
    // The adapter drives and samples the socket's pins itself; a device that is not on them leaves
    // every sampled pin low, as an adapter finds it with any device that does not answer its commands.
    if (name.empty() || name.back() != 'M')
        return false;
    // The buffer keeps its size; its contents are overwritten with zeros as the sampled pins.
    std::fill(buffer.begin(), buffer.end(), static_cast<unsigned char>(0));
    return true;
}

void SIM_SOCKET_ADAPTER::on_byte_parameter(const std::string& name, const std::vector<unsigned char>& bytes)
{
    if (name != "g") {
        if (SIM_PARAMETER_TARGET* device = powered_device())
            device->on_byte_parameter(name, bytes);
        return;
    }
    // The old mask goes first, so a malformed write leaves an empty mask rather than the previous
    // one.
    m_mask.clear();
    if (bytes.size() < 4)
        return;
    const unsigned long count = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<unsigned long>(bytes[3]) << 24);
    // The length must match the count exactly. The bytes 01 00 00 00 34 12 pass, as 4 + 2 * 1 = 6,
    // and give the single word 0x1234.
    if (count == 0 || count > 128 || bytes.size() != 4 + 2 * count)
        return;
    for (unsigned long i = 0; i < count; ++i)
        m_mask.push_back(static_cast<std::uint16_t>(bytes[4 + 2 * i] | (bytes[5 + 2 * i] << 8)));
}

bool SIM_SOCKET_ADAPTER::read_parameter(const std::string& name, unsigned long& value)
{
    if (name == "b") {
        value = m_id;
        return true;
    }
    if (name == "c") {
        // Reading "c" runs the test afresh and rewinds the "d" answers, so it has to come before
        // them.
        answer_continuity();
        value = m_failing;
        return true;
    }
    if (name == "d") {
        // Each word is answered once; past the last the adapter has nothing to say.
        if (m_next_answer >= m_answer.size())
            return false;
        value = m_answer[m_next_answer++];
        return true;
    }
    SIM_PARAMETER_TARGET* device = powered_device();
    return device && device->read_parameter(name, value);
}

void SIM_SOCKET_ADAPTER::answer_continuity()
{
    // One zeroed answer word per mask word; the cases below only set bits, and EMPTY leaves them
    // all zero.
    m_answer.assign(m_mask.size(), 0);
    m_next_answer = 0;
    unsigned long mask_channels = 0, open_in_mask = 0;
    for (std::size_t w = 0; w < m_mask.size(); ++w) {
        mask_channels += unsigned(std::popcount(m_mask[w]));
        for (unsigned bit = 0; bit < 16; ++bit)
            if ((m_mask[w] >> bit) & 1u && m_open.count(unsigned(w * 16 + bit)))
                ++open_in_mask;
    }
    switch (m_content) {
    case SIM_SOCKET_CONTENT::EMPTY:
        m_failing = mask_channels;
        return;
    case SIM_SOCKET_CONTENT::BACKWARDS: {
        // Each pin lands on its neighbour's channel: a channel answers only when the channel below it
        // is in the mask too. The sense shows the turn.
        unsigned long answering = 0;
        for (std::size_t w = 0; w < m_mask.size(); ++w)
            for (unsigned bit = 0; bit < 16; ++bit) {
                const unsigned channel = unsigned(w * 16 + bit);
                // Channel 0 has no lower neighbour, and the check also keeps channel - 1 from
                // wrapping round to a huge index. The lower neighbour may sit in the previous
                // word: channel 16 looks at bit 15 of word 0. With mask 0x0007, channels 1 and 2
                // answer and channel 0 does not, so the failing count is 3 - 2 = 1. The open
                // channels play no part here.
                if ((m_mask[w] >> bit) & 1u && channel > 0 && (m_mask[(channel - 1) / 16] >> ((channel - 1) % 16)) & 1u) {
                    set_channel(m_answer, channel);
                    ++answering;
                }
            }
        m_failing = mask_channels - answering;
        for (unsigned channel : k_sense_backward)
            set_channel(m_answer, channel);
        return;
    }
    case SIM_SOCKET_CONTENT::DEVICE:
    case SIM_SOCKET_CONTENT::SEVERAL:
        for (std::size_t w = 0; w < m_mask.size(); ++w)
            for (unsigned bit = 0; bit < 16; ++bit)
                if ((m_mask[w] >> bit) & 1u && !m_open.count(unsigned(w * 16 + bit)))
                    set_channel(m_answer, unsigned(w * 16 + bit));
        for (unsigned channel : k_sense_forward)
            set_channel(m_answer, channel);
        // Counted from the mask alone, so the sense bits do not affect it. Mask 0x000F with
        // channel 2 open answers 0x000B and counts 1.
        m_failing = open_in_mask;
        if (m_content == SIM_SOCKET_CONTENT::SEVERAL) {
            for (unsigned channel : k_sense_backward)
                set_channel(m_answer, channel);
            // The extra one keeps the count above zero even when no masked channel is open.
            m_failing += 1;
        }
        return;
    }
}

std::string SIM_SOCKET_ADAPTER::describe() const
{
    std::ostringstream line;
    // The keys and socket names are those from_options() reads. The switch back to decimal matters
    // for the open channels printed later on the same stream.
    line << "adapter id=0x" << std::hex << std::uppercase << m_id << std::dec << " socket=";
    for (const CONTENT_NAME& row : k_contents)
        if (row.content == m_content)
            line << row.name;
    if (!m_open.empty()) {
        line << " open=";
        const char* separator = "";
        for (unsigned channel : m_open) {
            line << separator << channel;
            separator = ",";
        }
    }
    if (m_device)
        line << "\n" << m_device->describe();
    return line.str();
}

void SIM_SOCKET_ADAPTER::visit_state(SIM_STATE_VISITOR& state)
{
    if (m_device)
        m_device->visit_state(state);
}
