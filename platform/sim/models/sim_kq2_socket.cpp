/*
 * Simulates the part in its adapter by turning command strings into pin activity. exchange walks
 * the letters, run takes each one's numbers from the payload, and set_level and pulse keep the pin
 * levels, row counter and shift register that program_pulse and output_word work from. Before a
 * program edge the row must be clocked in, the column words shifted in and the supplies set
 * through on_parameter. bulk_erase and program_row hold the cell rules and can also be called
 * directly.
 */
#include "platform/sim/models/sim_kq2_socket.h"
#include "platform/sim/sim_state.h"

#include "platform/sim/sim_tap.h"

#include <algorithm>
#include <sstream>

namespace {

constexpr int NTPW = 5, SCK = 14, SS = 15, MT = 19, TM = 21, BE = 22, LPT1 = 28, LPT2 = 29, RCK = 30;
constexpr int RDIN_FIRST = 32, SDIN_FIRST = 40, OUTPUT_FIRST = 48;
constexpr unsigned RDIN_PINS = 5, DATA_PINS = 8;
constexpr unsigned FROM_ROW_0 = 15, FROM_ROW_128 = 16;
constexpr int DEVICE_769 = 769;

// The timing codes the signature row holds: program pulse code 4 and erase code 0 (byte 8),
// programming-voltage code 3 (byte 9).
constexpr std::uint8_t PULSE_CODES = 4;
constexpr std::uint8_t VOLTAGE_CODES = 3 << 5;

unsigned port_of(int channel)
{
    // The numbering jumps between the two ranges: channel 39 is on port 7 and channel 40 on port
    // 11.
    return (channel < 40 ? 3u : 6u) + static_cast<unsigned>(channel) / 8;
}

int first_channel_of_port(unsigned port)
{
    return port <= 7 ? int(port - 3) * 8 : int(port - 6) * 8;
}

std::uint32_t number_at(const std::vector<unsigned char>& bytes, std::size_t at)
{
    // The caller must make sure that four bytes remain; nothing is checked here.
    return bytes[at] | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
           std::uint32_t{bytes[at + 3]} << 24;
}

const DEV_KQ1_RECORD* record_named(const std::string& name)
{
    // A part counts only if it also has a KQ2 supply record; a name match without one lets the
    // search go on.
    for (const DEV_PART_RECORD& part : devdb_get_part_records())
        if (name == part.name && devdb_get_kq2_supply_record(part.device))
            return devdb_get_kq1_record(part.device);
    return nullptr;
}

} // namespace

SIM_KQ2_SOCKET_DEVICE::SIM_KQ2_SOCKET_DEVICE(std::string name, const DEV_KQ1_RECORD& record)
    : m_name(std::move(name)), m_record(record)
{
    for (std::size_t r = 0; r < record.rows; ++r)
        m_rows.push_back(erased_row(r));
    // The signature: byte a is bit (a / 2) mod 8 of words w, w + 5, ... w + 35 (w = 0, or 40 for an
    // odd a), most significant bit first.
    ROW& signature = m_rows.back();
    signature.fill(0);
    std::uint8_t bytes[11] = {};
    for (unsigned i = 0; i < 8; ++i)
        bytes[i] = static_cast<std::uint8_t>(record.silicon_id[i]);
    bytes[8] = PULSE_CODES;
    bytes[9] = VOLTAGE_CODES;
    bytes[10] = record.revision;
    for (unsigned a = 0; a < 11; ++a) {
        // Byte 9 holds 0x60: bit is 4 and w is 40, and the ones at i = 1 and 2 put 0x10 into words
        // 45 and 50.
        const unsigned bit = (a / 2) % DATA_PINS, w = a / (2 * DATA_PINS) + (a % 2 ? 40 : 0);
        for (unsigned i = 0; i < 8; ++i)
            if ((bytes[a] >> (7 - i)) & 1u)
                signature[w + 5 * i] = static_cast<std::uint8_t>(signature[w + 5 * i] | (1u << bit));
    }
}

std::unique_ptr<SIM_KQ2_SOCKET_DEVICE> SIM_KQ2_SOCKET_DEVICE::from_options(const std::map<std::string, std::string>& options,
                                                                           std::string& fault)
{
    const auto name = options.find("name");
    const DEV_KQ1_RECORD* record = name == options.end() ? nullptr : record_named(name->second);
    if (!record) {
        fault = "a kq2 socket device needs the name of a device the KQ2 socket takes";
        return nullptr;
    }
    auto device = std::make_unique<SIM_KQ2_SOCKET_DEVICE>(name->second, *record);
    for (const auto& [key, value] : options) {
        if (key == "name")
            continue;
        unsigned long long on = 0;
        if ((key != "fail_erase" && key != "fail_program") || !sim_parse_number(value, on) || on > 1) {
            fault = "a kq2 socket device takes name, fail_erase=1 and fail_program=1, found '" + key + "=" + value + "'";
            return nullptr;
        }
        (key == "fail_erase" ? device->m_fail_erase : device->m_fail_program) = on != 0;
    }
    return device;
}

SIM_KQ2_SOCKET_DEVICE::ROW SIM_KQ2_SOCKET_DEVICE::erased_row(std::size_t row) const
{
    (void)row;
    ROW erased;
    erased.fill(0xFF);
    return erased;
}

unsigned SIM_KQ2_SOCKET_DEVICE::commands(char letter) const
{
    return m_commands[static_cast<unsigned char>(letter)];
}

void SIM_KQ2_SOCKET_DEVICE::on_parameter(const std::string& name, unsigned long value)
{
    // The adapter's pin-timing values: the low byte says which (3 a, 2 b, 0 c, 1 d).
    static constexpr unsigned roles[] = {2, 3, 1, 0};
    // The value 0x1203 sets role a (index 0) to 0x12; a low byte above 3 is ignored.
    if (name == "u" && (value & 0xFF) < 4)
        m_supply[roles[value & 0xFF]] = value >> 8;
}

bool SIM_KQ2_SOCKET_DEVICE::level(int channel) const
{
    return channel >= 0 && channel < int(m_levels.size()) && m_levels[std::size_t(channel)];
}

void SIM_KQ2_SOCKET_DEVICE::set_level(int channel, bool value)
{
    if (channel < 0 || channel >= int(m_levels.size()))
        return;
    // Only a change from low to high counts, so driving a high pin high again does not program
    // twice.
    const bool rising = value && !m_levels[std::size_t(channel)];
    m_levels[std::size_t(channel)] = value;
    if (channel == NTPW && rising)
        program_pulse();
}

unsigned SIM_KQ2_SOCKET_DEVICE::group_value(int first, unsigned count) const
{
    unsigned value = 0;
    for (unsigned i = 0; i < count; ++i)
        if (level(first + int(i)))
            value |= 1u << i;
    return value;
}

unsigned SIM_KQ2_SOCKET_DEVICE::pulses(int channel) const
{
    return channel >= 0 && channel < int(m_pulses.size()) ? m_pulses[std::size_t(channel)] : 0;
}

// Pulses leave m_levels alone, so pulsing NTPW here does not start programming; that takes a
// rising edge in set_level.
void SIM_KQ2_SOCKET_DEVICE::pulse(int channel, unsigned count)
{
    if (channel >= 0 && channel < int(m_pulses.size()))
        m_pulses[std::size_t(channel)] += count;
    for (unsigned n = 0; n < count; ++n) {
        if (channel == RCK) {
            const unsigned input = group_value(RDIN_FIRST, RDIN_PINS);
            // One pulse with input 16, then 18 pulses with input 0, address row 128 + 18 = 146.
            // Only the restart clears m_sample, so reading a row from its first word needs a fresh
            // load; counting on does not rewind it.
            if (input == FROM_ROW_0 || input == FROM_ROW_128) {
                m_bank = input == FROM_ROW_0 ? 0 : 1;
                m_count = 0;
                m_sample = 0;
            } else {
                ++m_count;
            }
        } else if (channel == SCK && !level(SS)) {
            // The column words move up by one, the word on the data pins comes in at the bottom.
            std::copy_backward(m_shift.begin(), m_shift.end() - 1, m_shift.end());
            // After 80 pulses the first word sent sits at index 79, so a row is shifted in from
            // its last word to its first.
            m_shift[0] = static_cast<std::uint8_t>(group_value(SDIN_FIRST, DATA_PINS));
        }
    }
}

void SIM_KQ2_SOCKET_DEVICE::program_pulse()
{
    if (!level(TM) || !m_powered)
        return;
    // The supplies must be set before the array is touched.
    if (m_supply[0] == 0 || m_supply[2] == 0) {
        ++m_refused;
        return;
    }
    // BE is looked at before SS, so with both high the pulse erases and does not program.
    if (level(BE)) {
        bulk_erase();
        return;
    }
    if (level(SS))
        program_row(std::size_t{m_bank} * 128 + m_count % 128, m_shift);
}

void SIM_KQ2_SOCKET_DEVICE::bulk_erase()
{
    // An erase that the fault suppresses is counted too.
    ++m_erases;
    if (m_fail_erase)
        return;
    for (std::size_t r = 0; r + 1 < m_rows.size(); ++r)
        m_rows[r] = erased_row(r);
    sim_state_changed();
}

bool SIM_KQ2_SOCKET_DEVICE::program_row(std::size_t row, const ROW& data)
{
    if (row + 1 >= m_rows.size())
        return false;
    ++m_programs;
    // True here means that the row was acceptable, not that the data took; the fault shows only
    // when the row is read back.
    if (m_fail_program)
        return true;
    // A cell word of 0xF0 programmed with 0x3C becomes 0x30; a bit at 0 needs a bulk erase to
    // return to 1.
    for (std::size_t i = 0; i < ROW_WORDS; ++i)
        m_rows[row][i] = static_cast<std::uint8_t>(m_rows[row][i] & data[i]);
    sim_state_changed();
    return true;
}

std::uint8_t SIM_KQ2_SOCKET_DEVICE::output_word()
{
    const std::size_t row = std::size_t{m_bank} * 128 + m_count % 128;
    const bool selected = row == 0 ? level(LPT1) && level(LPT2) : level(MT);
    // The counter moves even when the read is not selected and gives 0, so such a read uses up a
    // word position.
    const unsigned k = m_sample++;
    if (!m_powered || !level(SS) || !selected || row >= m_rows.size() || k >= ROW_WORDS)
        return 0;
    // k = 0 gives word 75, k = 15 word 0, k = 16 word 76 and k = 79 word 4.
    const unsigned word = ROW_WORDS - 5 - 5 * (k % 16) + k / 16;
    // The SBI bit of device 769 never reads as 1.
    if (m_record.device == static_cast<DEV_DEVICE_ENUM>(DEVICE_769) && row == 146 && word == 3)
        return static_cast<std::uint8_t>(m_rows[row][word] & ~0x2);
    return m_rows[row][word];
}

bool SIM_KQ2_SOCKET_DEVICE::run(char letter, const std::vector<unsigned char>& payload, std::size_t& at,
                                std::vector<unsigned char>& samples)
{
    ++m_commands[static_cast<unsigned char>(letter)];
    const auto take = [&](std::uint32_t& value) {
        if (at + 4 > payload.size())
            return false;
        value = number_at(payload, at);
        at += 4;
        return true;
    };
    std::uint32_t first = 0, second = 0;
    switch (letter) {
    case 'y':
    case 'i':
    case 'N':
        return take(first);
    case 'j':
        if (!take(first))
            return false;
        set_level(int(first >> 8), (first & 0xFF) != 0);
        return true;
    case 'L':
        if (!take(first))
            return false;
        // 0x1E12 means channel 30 with 18 pulses.
        pulse(int(first >> 8), first & 0xFF);
        return true;
    case 'k':
    case 'l':
        if (!take(first) || !take(second))
            return false;
        // Power comes on before the pins are driven, so the levels of the same pattern already act
        // on a powered device.
        if (letter == 'l')
            m_powered = true;
        for (int bit = 0; bit < 8; ++bit)
            set_level(first_channel_of_port(first) + bit, (second >> bit) & 1u);
        return true;
    case 'a': {
        if (at >= payload.size())
            return false;
        const unsigned n = payload[at++];
        if (at + n > payload.size())
            return false;
        // One column word is sampled per command whatever n is, so the next word needs another
        // 'a'.
        const std::uint8_t word = output_word();
        for (unsigned l = 0; l < n; ++l) {
            const int channel = OUTPUT_FIRST + int(l);
            // Word 0x05 with every port given as 12 yields the bytes 1, 0, 4, 0 and so on; an
            // entry with another port, or past the eighth, yields 0.
            const bool on = l < DATA_PINS && ((word >> l) & 1u) && payload[at + l] == port_of(channel);
            samples.push_back(on ? static_cast<unsigned char>(1u << (channel % 8)) : 0);
        }
        at += n;
        return true;
    }
    default:
        return false;
    }
}

bool SIM_KQ2_SOCKET_DEVICE::exchange(const std::string& name, std::vector<unsigned char>& buffer)
{
    if (name.empty() || name.back() != 'M')
        return false;
    // The samples go back into the same buffer, so the commands read from a copy.
    const std::vector<unsigned char> payload = buffer;
    m_transfers.push_back(name.size() - 1);
    std::vector<unsigned char> samples;
    std::size_t at = 0;
    // A failed command ends the exchange with the buffer unchanged, but what earlier commands did
    // to the device stays.
    for (std::size_t i = 0; i + 1 < name.size(); ++i)
        if (!run(name[i], payload, at, samples))
            return false;
    for (std::size_t i = 0; i < samples.size() && i < buffer.size(); ++i)
        buffer[i] = samples[i];
    return true;
}

std::string SIM_KQ2_SOCKET_DEVICE::describe() const
{
    return "socket_device kq2 name=" + m_name + (m_fail_erase ? " fail_erase=1" : "") +
           (m_fail_program ? " fail_program=1" : "");
}

void SIM_KQ2_SOCKET_DEVICE::visit_state(SIM_STATE_VISITOR& state)
{
    // Every row but the factory's signature row, kept sparse.
    static_assert(sizeof(ROW) == ROW_WORDS);
    // The rows lie end to end in the vector, and the size check on ROW rules out padding between
    // them, so they form one run of bytes; size() - 1 stops before the signature.
    state.buffer("rows", m_rows.front().data(), (m_rows.size() - 1) * sizeof(ROW), 0xFF);
}
