/*
 * Drives JTAG programming of two device families in one of two ways. With a single device in a
 * socket adapter, the stages queue one-letter commands with a shared byte payload, and flush sends
 * them to the cable and sorts returned samples into row words. init must come first, because it
 * finds the adapter, resolves pin names to channels, matches the device identification and reads
 * the supply and pulse values that program, read_and_compare and secure rely on. For a chain,
 * exam_with_jam instead writes byte code to a temporary file, plays it in up to two passes and
 * credits the finished steps to the real devices.
 */
#include "pgm/pgme/pgme_kq2_algorithm.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_jbi.h"
#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_kq1_algorithm.h"
#include "pgm/pgme/pgme_messages.h"
#include "pgm/pgme/pgme_socket_adapter.h"
#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_jam.h"
#include "platform/proglib/proglib_messages.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace pgme_msg;

namespace
{
constexpr const char* KQ2_ALGORITHM_SOURCE = "pgm/pgme/pgme_kq2_algorithm";
constexpr unsigned FAMILY_KQ2_A = 46;
constexpr unsigned FAMILY_KQ2_B = 49;
constexpr int KQ2_DEVICE_NUMBER = 1;
constexpr int CODE_769 = 769;

// Words in a full-length row. Rows of SHORT_ROW_WORDS are the only other length that sample_index
// and the row stages accept.
constexpr unsigned COLUMN_WORDS = 80;
constexpr unsigned SHORT_ROW_WORDS = 16;
// Larger than the 80 words a row read fills, so signature lookups that land past word 79 still
// fall inside the table and find the zeros it was initialised with.
constexpr unsigned SPREAD_TABLE_WORDS = 120;
constexpr unsigned SIGNATURE_TABLE_WORDS = 256;
// Index of the first row that read_and_compare reads at the second voltage of a pair.
constexpr unsigned VOLTAGE_SWITCH_ROW = 89;
// Tested in the parameter flags of the current file entry; the result tells decode_timing_codes
// whether the code bytes read from the device may be used.
constexpr std::uint32_t KQ2_TIMING_CODES_VALID = 0x40000;

// Flags of the first position.
constexpr unsigned FLAG_ERASE = 4;
constexpr unsigned FLAG_BLANK_CHECK = 6;
constexpr unsigned FLAG_PROGRAM = 7;
constexpr unsigned FLAG_VERIFY = 11;
constexpr unsigned FLAG_SECURE = 13;

// Every pin name the stages drive; the LPT2 pin is not used on device code 769.
constexpr const char* k_used_pins[] = {"SK", "SCK", "SS", "MT", "TM", "BE", "BEM", "NTPW", "EDT", "MTIN", "RCK", "LPT1"};

// Place of one bit in the captured rows that fix_sbi_bit forces to 1, keyed by device code. A
// device code that is not in the table gets no change.
struct SBI_BIT
{
    int device_code;
    unsigned row;
    unsigned word;
    std::uint32_t bit;
};
constexpr SBI_BIT k_sbi_bits[] = {
    {758, 151, 3, 0x200}, {769, 146, 3, 0x2}, {770, 138, 1, 0x8},
    {771, 151, 3, 0x40},  {773, 151, 3, 0x100}, {774, 151, 3, 0x200},
};

// A null element yields family 0, which matches neither code, so callers may pass the result of
// first_element without checking it.
bool is_kq2_family(const PGM_CHAIN_ELEMENT* element)
{
    const unsigned family = element ? pgme_user_family(element->get_device()) : 0;
    return family == FAMILY_KQ2_A || family == FAMILY_KQ2_B;
}

// Payload numbers always travel as four bytes, lowest first: 0x12345678 is appended as 78 56 34
// 12.
void append_number(std::vector<unsigned char>& bytes, std::uint32_t value)
{
    const unsigned char little_endian[] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                           static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    bytes.insert(bytes.end(), std::begin(little_endian), std::end(little_endian));
}

// Where the k-th sample of a row read goes: the device gives the words of a 16-word row last
// first, and those of an 80-word row every fifth word, from word 75 down, then from 76 down...
bool sample_index(unsigned k, unsigned count, unsigned& index)
{
    // For 16 words, sample 0 goes to word 15 and sample 15 to word 0. For 80 words, sample 0 goes
    // to word 75, sample 15 to word 0, sample 16 to word 76 and sample 79 to word 4.
    if (count == SHORT_ROW_WORDS)
        index = SHORT_ROW_WORDS - 1 - k;
    else if (count == COLUMN_WORDS)
        index = COLUMN_WORDS - 5 - 5 * (k % 16) + k / 16;
    else
        return false;
    // The index is computed before this range check, so it may only be used when the result is
    // true: sample 80 of an 80-word row would give index 80, one past the end.
    return k < count;
}

// Raises a supply above 5 V by the adapter's drop over it.
unsigned raised(unsigned mv, unsigned divisor)
{
    // With divisor 50, 12000 mV becomes 12000 + 7000 / 50 = 12140 mV, while 5000 mV or less passes
    // unchanged, including the 0 used for a supply that is not wanted.
    return mv > 5000 ? mv + (mv - 5000) / divisor : mv;
}
} // namespace

// Without exactly one element of these families in the chain no socket adapter object exists, and
// init then refuses the in-socket work.
PGME_KQ2_ALGORITHM::PGME_KQ2_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* jtag_chain, HWL_CHAIN* hwl_chain)
    : PGME_JTAG_ALGORITHM(programmer, jtag_chain, hwl_chain, "KQ2", "JTAG ISP multi-device KQ2 programming algorithm",
                          "1.0", false),
      m_jtag_chain(jtag_chain)
{
    set_family(FAMILY_KQ2_A);
    set_family(FAMILY_KQ2_B);
    // In-socket work needs the device alone in the socket.
    if (m_device_chain->size() == 1 && is_kq2_family(m_device_chain->front()))
        m_socket_adapter = std::make_unique<PGME_SOCKET_ADAPTER>(nullptr, hwl_chain, m_device_chain->front());
}

PGME_KQ2_ALGORITHM::~PGME_KQ2_ALGORITHM() = default;

PGM_CHAIN_ELEMENT* PGME_KQ2_ALGORITHM::first_element() const
{
    return m_device_chain->empty() ? nullptr : m_device_chain->front();
}

// Gives the entry the current index selects in the first element's file data, or null when the
// chain is empty or the index lies past the entries. The pointer leads into the element itself, so
// writes through it change the element's rows.
PGMIO_PCF_FILE_INFO* PGME_KQ2_ALGORITHM::candidate() const
{
    PGM_CHAIN_ELEMENT* element = first_element();
    if (!element)
        return nullptr;
    PGMIO_PCF_INFO* pcf = element->get_pcf_info();
    return pcf->get_current_index() < pcf->entries.size() ? &pcf->entries[pcf->get_current_index()] : nullptr;
}

// Returns 0 when there is no element or no device.
int PGME_KQ2_ALGORITHM::device_code() const
{
    const PGM_CHAIN_ELEMENT* element = first_element();
    return element && element->get_device() ? element->get_device()->get_device_enum() : 0;
}

// ---- Command lists -------------------------------------------------------------------------------

void PGME_KQ2_ALGORITHM::queue(char letter, std::initializer_list<std::uint32_t> numbers)
{
    for (std::uint32_t number : numbers)
        append_number(m_payload, number);
    m_commands.push_back({letter, m_payload.size()});
}

bool PGME_KQ2_ALGORITHM::delay(unsigned microseconds)
{
    queue('y', {microseconds});
    return true;
}

// The level sits in the low byte and the channel above it: channel 5 at level 1 becomes 0x501.
// Success here means only that the command was queued; errors from the cable show up at flush.
bool PGME_KQ2_ALGORITHM::set_pin(int channel, unsigned level)
{
    queue('j', {level | static_cast<std::uint32_t>(channel) << 8});
    return true;
}

bool PGME_KQ2_ALGORITHM::set_pin_mode(int channel, unsigned value)
{
    queue('i', {value | static_cast<std::uint32_t>(channel) << 8});
    return true;
}

bool PGME_KQ2_ALGORITHM::pulse_pin(int channel, unsigned count)
{
    queue('L', {count | static_cast<std::uint32_t>(channel) << 8});
    return true;
}

// Packs three bytes into one number, z lowest: (2, 64, 0) becomes 0x024000.
bool PGME_KQ2_ALGORITHM::set_port_bits(unsigned x, unsigned y, unsigned z)
{
    queue('N', {z | y << 8 | x << 16});
    return true;
}

bool PGME_KQ2_ALGORITHM::write_port(unsigned port, unsigned value)
{
    queue('k', {port, value});
    return true;
}

// Unlike the other commands, this payload is made of single bytes: the number of sampled pins,
// then the port of each. flush reads that first byte back to know how many reply bytes belong to
// the sample.
bool PGME_KQ2_ALGORITHM::queue_sample()
{
    const std::vector<PGMIO_PIN_BIT_MASK> sco = m_adapter ? m_adapter->get_sco_list(device_code()) : std::vector<PGMIO_PIN_BIT_MASK>{};
    if (sco.empty())
        pgme_internal_error(KQ2_ALGORITHM_SOURCE, "sco != NULL", __LINE__);
    m_payload.push_back(static_cast<unsigned char>(sco.size()));
    for (const PGMIO_PIN_BIT_MASK& pin : sco)
        m_payload.push_back(static_cast<unsigned char>(port_of(pin.channel)));
    m_commands.push_back({'a', m_payload.size()});
    return true;
}

// Sends the queue in as many transfers as it needs and decodes the samples into data. The sample
// counter runs on across transfers, so a row split over several of them still lands in the right
// words. A list with samples needs data, and exactly count samples.
bool PGME_KQ2_ALGORITHM::flush(std::uint32_t* data, unsigned count)
{
    std::vector<std::uint8_t> sco_masks;
    if (m_adapter)
        for (const PGMIO_PIN_BIT_MASK& pin : m_adapter->get_sco_list(device_code()))
            sco_masks.push_back(pin.mask);
    unsigned samples = 0;
    bool ok = true;
    std::size_t next = 0;
    std::size_t payload_start = 0;   // where the payload of command `next` starts
    while (ok && next < m_commands.size())
    {
        // One transfer: at most 120 commands and 2999 payload bytes.
        std::string name;
        std::vector<std::size_t> sample_counts;
        // Payload offsets are absolute in the queue, so the size of this transfer is measured from
        // the first byte not yet sent.
        const std::size_t first = payload_start;
        while (next < m_commands.size() && name.size() < MAX_COMMANDS && m_commands[next].payload_end - first <= MAX_PAYLOAD)
        {
            const COMMAND& command = m_commands[next++];
            name += command.letter;
            // At this point payload_start is still the start of this command's payload, which
            // makes the byte there the pin count that queue_sample stored.
            if (command.letter == 'a')
                sample_counts.push_back(command.payload_end == payload_start ? 0 : m_payload[payload_start]);
            payload_start = command.payload_end;
        }
        // Each command string ends with this letter, after the queued commands; it is not counted
        // against MAX_COMMANDS in the loop above.
        name += 'M';
        std::vector<unsigned char> payload(m_payload.begin() + std::ptrdiff_t(first),
                                           m_payload.begin() + std::ptrdiff_t(payload_start));
        unsigned long length = static_cast<unsigned long>(payload.size());
        if (const int error = hwl_get_parameter(m_chain, name.c_str(), payload.data(), &length, length); error != 0)
        {
            report_hwl_error(error);
            ok = false;
            break;
        }
        // The samples come back at the start of the buffer, one byte per sampled pin.
        std::size_t at = 0;
        // The position in the reply restarts at 0 for each transfer, and every sample consumes as
        // many bytes as it has pins.
        for (const std::size_t n : sample_counts)
        {
            if (sco_masks.empty())
                pgme_internal_error(KQ2_ALGORITHM_SOURCE, "sco != NULL", __LINE__);
            if (!data)
                pgme_internal_error(KQ2_ALGORITHM_SOURCE, "data != NULL", __LINE__);
            std::uint32_t word = 0;
            // Pin number l of the list becomes bit l of the word, whatever bit it has on its port:
            // if the fourth pin has mask 0x40 and its byte is 0x40, the word gets 0x8. Bytes
            // beyond the returned length count as 0.
            for (std::size_t l = 0; l < n && l < sco_masks.size(); ++l, ++at)
                if (at < length && (payload[at] & sco_masks[l]))
                    word |= 1u << l;
            unsigned index = 0;
            // A row of another length, or more samples than it has words, is not read.
            if (!sample_index(samples++, count, index))
            {
                ok = false;
                break;
            }
            data[index] = word;
        }
    }
    // The queue is emptied on failure too, so commands of a failed sequence are not sent with the
    // next one.
    m_commands.clear();
    m_payload.clear();
    // A list without samples may be flushed with any count. A successful read that brought fewer
    // samples than the row has words is an internal error, since some words would be left unset.
    if (ok && samples != 0 && samples != count)
        pgme_internal_error(KQ2_ALGORITHM_SOURCE, "data_index == count", __LINE__);
    return ok;
}

// ---- Pins ------------------------------------------------------------------------------------------

int PGME_KQ2_ALGORITHM::find_pin(const std::string& name) const
{
    std::string query = name;
    std::transform(query.begin(), query.end(), query.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    int channel = -1;
    for (const PGMIO_CHANNEL_PIN_PAIR& pair : m_pins)
        if (pair.pin == query)
            channel = pair.channel;
    return channel;
}

// Uses the channels resolve_pins stored and falls back to the list search for other names; -1
// means the pin is unknown.
int PGME_KQ2_ALGORITHM::channel_of(const char* name) const
{
    const auto found = m_channels.find(name);
    return found == m_channels.end() ? find_pin(name) : found->second;
}

// Fails the whole start if one pin is missing, so the stages can address these pins by name
// without checking for -1 each time. A pin that a new stage drives belongs in k_used_pins for the
// same reason.
bool PGME_KQ2_ALGORITHM::resolve_pins()
{
    std::vector<const char*> names(std::begin(k_used_pins), std::end(k_used_pins));
    if (device_code() != CODE_769)
        names.push_back("LPT2");
    for (const char* name : names)
    {
        const int channel = find_pin(name);
        if (channel < 0)
        {
            // A command for channel -1 would reach whatever the cable makes of it.
            pgme_post_message(EPGME_WRONG_ADAPTER_ERROR, first_element()->get_device()->get_name());
            pgme_debug_print(2, "%s", safe_format("Adapter has no pin %s", name).c_str());
            return false;
        }
        m_channels[name] = channel;
    }
    return true;
}

// Eight channels share a port, and numbers 8 to 10 are skipped: channel 39 is on port 3 + 4 = 7,
// channel 40 on port 6 + 5 = 11.
unsigned PGME_KQ2_ALGORITHM::port_of(int channel)
{
    return (channel < 40 ? 3u : 6u) + static_cast<unsigned>(channel) / 8;
}

// Leaves out 8 to 10 to agree with port_of. Without an adapter the list is empty, so loops over it
// do nothing.
std::vector<unsigned> PGME_KQ2_ALGORITHM::ports() const
{
    std::vector<unsigned> list;
    for (unsigned port = 3; m_adapter && port <= m_adapter->highest_port; ++port)
        if (port < 8 || port > 10)
            list.push_back(port);
    return list;
}

// Builds the byte for one port with a 1 for each named pin that lies on it. Channel 42, for
// example, adds bit 2 (value 4) when the port is 11 and nothing for another port.
unsigned PGME_KQ2_ALGORITHM::port_bits(unsigned port, std::initializer_list<const char*> names) const
{
    unsigned bits = 0;
    for (const char* name : names)
    {
        const int channel = channel_of(name);
        if (channel >= 0 && port_of(channel) == port)
            bits |= 1u << (channel % 8);
    }
    return bits;
}

// Sets each pin to 1 when its mask overlaps the value, so 0 lowers the whole group and 0xFFFFFFFF
// raises every pin with a mask other than 0. An empty group is an internal error, because the data
// would silently go nowhere.
bool PGME_KQ2_ALGORITHM::set_pin_group(const std::vector<PGMIO_PIN_BIT_MASK>& pins, std::uint32_t value, const char* what)
{
    if (pins.empty())
        pgme_internal_error(KQ2_ALGORITHM_SOURCE, what, __LINE__);
    for (const PGMIO_PIN_BIT_MASK& pin : pins)
        set_pin(pin.channel, (value & pin.mask) != 0);
    return true;
}

bool PGME_KQ2_ALGORITHM::set_rdin(std::uint32_t value)
{
    return set_pin_group(m_adapter ? m_adapter->get_rdin_list(device_code()) : std::vector<PGMIO_PIN_BIT_MASK>{}, value,
                         "rdin != NULL");
}

bool PGME_KQ2_ALGORITHM::set_sdin(std::uint32_t value)
{
    return set_pin_group(m_adapter ? m_adapter->get_sdin_list(device_code()) : std::vector<PGMIO_PIN_BIT_MASK>{}, value,
                         "sdin != NULL");
}

bool PGME_KQ2_ALGORITHM::set_sk(unsigned level)
{
    const int sk = channel_of("SK");
    if (device_code() != CODE_769)
        return set_pin(sk, level);
    // On this device code the level cannot be set by a single pin command: the change is made
    // between two port commands, with the pin's mode at 0 while its level changes and back at 1
    // afterwards. The port argument depends on the level, 2 for level 1 and 9 otherwise. read_row
    // queues the same sequence inline for its clock.
    const unsigned port = level == 1 ? 2 : 9;
    set_port_bits(port, 64, 0);
    set_pin_mode(sk, 0);
    set_pin(sk, level != 0);
    set_pin_mode(sk, 1);
    return set_port_bits(port, 0, 64);
}

bool PGME_KQ2_ALGORITHM::set_lpt(unsigned level)
{
    set_pin("LPT1", level);
    if (device_code() != CODE_769)
        set_pin("LPT2", level);
    return true;
}

bool PGME_KQ2_ALGORITHM::set_bem(unsigned level)
{
    return set_pin("BEM", level & 1);
}

// Passes the count through to the cable, so a long run of clocks costs one command rather than one
// per clock.
bool PGME_KQ2_ALGORITHM::pulse_rck(unsigned count)
{
    return pulse_pin("RCK", count);
}

// ---- Rows ------------------------------------------------------------------------------------------

bool PGME_KQ2_ALGORITHM::load_row_address(unsigned row)
{
    set_rdin(0);
    pulse_rck(110);
    set_rdin(row < 128 ? 15 : 16);
    pulse_rck(1);
    set_rdin(0);
    return pulse_rck(row % 128);
}

// Reads the row that load_row_address selected. m_current_row must already be set, since row 0 is
// read with the LPT pins and other values, including the -1 of the identification, with MT. A
// count other than 16 or 80 fails in flush.
bool PGME_KQ2_ALGORITHM::read_row(std::uint32_t* data, unsigned count)
{
    set_sdin(0);
    // Clocks in a pattern with ones at clocks 4, 9, up to 79, so one word in five is selected.
    // That gives the 16 samples of a group, and the step of five in sample_index.
    for (unsigned clock = 0; clock < COLUMN_WORDS; ++clock)
    {
        const bool fifth = clock % 5 == 4;
        if (fifth)
            set_sdin(0xFFFFFFFF);
        pulse_pin("SCK", 1);
        if (fifth)
            set_sdin(0);
    }
    if (m_current_row == 0)
        set_lpt(1);
    else
        set_pin("MT", 1);
    // The queued row address and select pattern go out here, so if the cable refuses them no
    // samples are queued.
    if (!flush())
        return false;
    const int sk = channel_of("SK");
    for (unsigned j = 0; j < count; ++j)
    {
        // Samples come in groups of 16. Between groups one SCK clock moves the select pattern on
        // by a word, which is why sample 16 belongs to word 76 after sample 0 gave word 75. SK is
        // raised before SS and lowered after it, with delays between them.
        if (j % 16 == 0)
        {
            if (j > 0)
            {
                set_pin("SS", 0);
                delay(100);
                pulse_pin("SCK", 1);
                delay(100);
            }
            set_sk(1);
            delay(100);
            set_pin("SS", 1);
            delay(100);
            set_sk(0);
        }
        else if (device_code() == CODE_769)
        {
            // One clock on SK for device code 769: the high and then the low sequence of set_sk,
            // written out with the channel looked up once.
            set_port_bits(2, 64, 0);
            set_pin_mode(sk, 0);
            set_pin(sk, 1);
            set_pin_mode(sk, 1);
            set_port_bits(2, 0, 64);
            set_port_bits(9, 64, 0);
            set_pin_mode(sk, 0);
            set_pin(sk, 0);
            set_pin_mode(sk, 1);
            set_port_bits(9, 0, 64);
        }
        else
        {
            pulse_pin(sk, 1);
        }
        // The sample is taken after SK has returned low. Clearing the target word at once means
        // that a failed transfer leaves zeros instead of old contents.
        queue_sample();
        unsigned index = 0;
        if (sample_index(j, count, index))
            data[index] = 0;
    }
    const bool ok = flush(data, count);
    // These levels are only queued after the samples have been fetched; they reach the device with
    // the next flush.
    set_pin("SS", 0);
    set_pin("MT", 0);
    set_lpt(0);
    return ok;
}

// Bits outside the mask are sent as 1, which leaves them unprogrammed: data 0x05 with mask 0x0F
// becomes 0xFFFFFFF5. The change is made in the caller's array, so in program it alters the
// element's expected words too.
bool PGME_KQ2_ALGORITHM::write_row(unsigned n, const std::uint32_t* mask, std::uint32_t* data)
{
    for (unsigned i = 0; i < n; ++i)
        data[i] |= ~mask[i];
    return shift_and_pulse(data, n);
}

bool PGME_KQ2_ALGORITHM::shift_and_pulse(const std::uint32_t* data, unsigned n)
{
    // Declared outside the block because data may point into it until the last word has been
    // shifted.
    std::vector<std::uint32_t> spread;
    if (n == SHORT_ROW_WORDS)
    {
        // A short row still occupies 80 shift positions: word i goes to position 5 * i, so word 3
        // sits at 15, and the positions between hold ones so that they program nothing.
        spread.assign(SPREAD_TABLE_WORDS, 0xFFFFFFFF);
        for (unsigned i = 0; i < SHORT_ROW_WORDS; ++i)
            spread[5 * i] = data[i];
        data = spread.data();
        n = COLUMN_WORDS;
    }
    // The last word goes in first, so word 0 is the one clocked in last.
    for (unsigned i = n; i-- > 0;)
    {
        set_sdin(data[i]);
        pulse_pin("SCK", 1);
    }
    // The pulse is NTPW held low for m_pulse_time milliseconds; a value of 5 queues a delay of
    // 5000 microseconds. SS and TM must enclose it, and the data must already be shifted in.
    // set_timing or secure has to set the time first.
    set_pin("SS", 1);
    set_pin("TM", 1);
    set_pin("NTPW", 0);
    delay(m_pulse_time * 1000);
    set_pin("NTPW", 1);
    set_pin("TM", 0);
    set_pin("SS", 0);
    return pulse_pin("SCK", 1);
}

// Collects one identification byte from a row read with read_row. Its eight bits sit at the same
// bit position in eight words five apart, the first word giving the highest bit. Both the word and
// the bit position follow from the byte address and the block count.
std::uint8_t PGME_KQ2_ALGORITHM::get_signature_byte(const std::uint32_t* words, unsigned a) const
{
    if (!is_kq2_family(first_element()))
        pgme_internal_error(KQ2_ALGORITHM_SOURCE, "family of the first element", __LINE__);
    const PGMIO_PCF_FILE_INFO* info = candidate();
    const unsigned blocks = info && info->kq ? info->kq->block_count : 0;
    const int code = device_code();
    // Odd addresses use the upper 40 words. With 4 blocks, address 9 gives word 9 / 8 + 40 = 41,
    // so the bits come from words 41, 46 and so on up to 76.
    const unsigned w = blocks == 0 ? 0 : a / (2 * blocks) + (a % 2 ? 40 : 0);
    // A layout whose byte would lie outside the read table gives no byte (it cannot match).
    if (blocks == 0 || blocks > 32 || w + 35 >= SPREAD_TABLE_WORDS)
        return 0;
    // Two device codes order their bits differently: addresses 0, 2, 4 and 6 give bits 4, 0, 1 and
    // 5. For the others the bit runs through the blocks, so with 4 blocks address 6 gives bit 3
    // and address 8 bit 0. The limit of 32 blocks above keeps this second form inside a 32-bit
    // word.
    const unsigned b = code == 774 || code == 758 ? ((a >> 2) | (((a >> 1) & 1u) == ((a >> 2) & 1u) ? 4u : 0u))
                                                  : (a / 2) % blocks;
    std::uint8_t value = 0;
    for (unsigned i = 0; i < 8; ++i)
        value = static_cast<std::uint8_t>(value << 1 | ((words[w + 5 * i] >> b) & 1u));
    return value;
}

// ---- Start, supplies and identification ----------------------------------------------------------

bool PGME_KQ2_ALGORITHM::data_fit_devices() const
{
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain)
        if (is_kq2_family(element) && !pgme_described_array_fit(*element))
            return false;
    return true;
}

// Each step needs the one before it: the data check, the operation flags, the hardware, the
// adapter's identifier, its pin lists, the resolved pins and last the device identification, which
// already drives those pins. A failure at any point ends the start with false.
bool PGME_KQ2_ALGORITHM::init()
{
    PGM_CHAIN_ELEMENT* element = first_element();
    // Refused before any hardware is claimed, so data that do not fit cannot lead to a partly done
    // operation.
    if (!data_fit_devices())
        return false;
    const unsigned mask = element ? element->get_operation_mask() : 0;
    // Only ever grown, so that position 0 exists for the flags even if the base class prepared
    // fewer entries.
    if (m_op_mask.size() < m_device_chain->size())
        m_op_mask.resize(m_device_chain->size());
    if (is_kq2_family(element) && mask != 0)
    {
        PGME_ALG_OP_MASK& flags = m_op_mask[0];
        for (unsigned flag : {0u, 1u, 2u})
            flags.set(flag);
        struct OPERATION_FLAG
        {
            unsigned operation;
            unsigned flag;
        };
        // Programming appears twice because it also switches on the erase. An erase asked for
        // alone has no row here and sets only the three common flags.
        static constexpr OPERATION_FLAG operation_flags[] = {
            {PGM_OP_PROGRAM, FLAG_ERASE}, {PGM_OP_PROGRAM, FLAG_PROGRAM}, {PGM_OP_BLANK_CHECK, FLAG_BLANK_CHECK},
            {PGM_OP_VERIFY, FLAG_VERIFY}, {PGM_OP_EXAMINE, 12},           {PGM_OP_SECURE, FLAG_SECURE}};
        for (const OPERATION_FLAG& row : operation_flags)
            if (mask & row.operation)
                flags.set(row.flag);
    }
    PGMIO_ADAPTER_MANAGER::get_instance()->begin();
    // Remembered at once, so end_adapter can release the adapter manager even when a later step of
    // the start fails.
    m_manager_in_use = true;
    if (!m_socket_adapter || !request_hardware())
        return false;
    unsigned long id = 0;
    if (const int error = hwl_get_parameter(m_chain, "b", &id); error != 0)
    {
        report_hwl_error(error);
        return false;
    }
    m_adapter = PGMIO_ADAPTER_MANAGER::get_instance()->get_adapter_info(static_cast<unsigned>(id));
    if (!m_adapter)
    {
        // The adapter answered with an identifier no mapping has: outside input, not our fault.
        pgme_post_message(EPGME_UNSUPPORTED_ADAPTER);
        return false;
    }
    m_pins = m_adapter->get_channel_pin_list();
    const std::vector<PGMIO_CHANNEL_PIN_PAIR> device_pins = m_adapter->get_p2c_list(device_code());
    if (device_pins.empty())
        pgme_internal_error(KQ2_ALGORITHM_SOURCE, "dev_p2c != NULL", __LINE__);
    // The order matters: find_pin keeps the last match, so the device's pins must follow the
    // adapter's general ones.
    m_pins.insert(m_pins.end(), device_pins.begin(), device_pins.end());
    for (PGMIO_CHANNEL_PIN_PAIR& pair : m_pins)
        std::transform(pair.pin.begin(), pair.pin.end(), pair.pin.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return resolve_pins() && check_silicon_id();
}

// Joins two bytes into one parameter, so 255 and 4 become 1279. The queue is flushed first because
// parameters bypass it and would otherwise overtake commands queued earlier. Any result other than
// 0 is a failure.
int PGME_KQ2_ALGORITHM::send_t_parameter(unsigned low, unsigned high)
{
    if (!flush())
        return 1;
    return hwl_set_parameter(m_chain, "t", low + high * 256);
}

void PGME_KQ2_ALGORITHM::set_idle_pins()
{
    send_t_parameter(255, 4);
    if (!flush())
        return;
    hwl_set_parameter(m_chain, "x", 1);
    delay(10000);
    // Whole ports are written, so every pin not named here goes low. The write and the 150 ms
    // pause stay queued until the caller flushes.
    for (unsigned port : ports())
        write_port(port, port_bits(port, {"NTPW", "EDT", "MTIN", "SK"}));
    delay(150000);
}

// Brings the pins from idle to working levels in steps, with parameter changes between them. The
// final port writes are left in the queue, so the caller's next flush both sends them and reports
// their errors.
void PGME_KQ2_ALGORITHM::power_up_pins()
{
    if (!m_adapter || m_adapter->highest_port < 8)
        pgme_internal_error(KQ2_ALGORITHM_SOURCE, "invalid channel group", __LINE__);
    for (unsigned port : ports())
        queue('l', {port, port_bits(port, {"EDT", "NTPW"})});
    for (unsigned port : ports())
        write_port(port, port_bits(port, {"MTIN", "SK", "EDT", "NTPW"}));
    if (flush())
        hwl_set_parameter(m_chain, "t", 769);
    delay(1000);
    if (flush())
        hwl_set_parameter(m_chain, "t", 896);
    const int mtin = channel_of("MTIN");
    // Writes the complete port, so the other pins that share it with MTIN go low in this step.
    write_port(port_of(mtin), 1u << (mtin % 8));
    delay(1000);

    // Starts with all pins high and clears only the device's output pins, its sampled pins and
    // MTIN. Everything else, including the bulk-erase pins, therefore ends high; secure depends on
    // knowing this.
    std::map<unsigned, unsigned> values;
    for (unsigned port : ports())
        values[port] = 255;
    const auto clear = [&values](int channel) { values[port_of(channel)] &= ~(1u << (channel % 8)); };
    for (const PGMIO_PIN_BIT_MASK& pin : m_adapter->get_rdo_sdo_list(device_code()))
        clear(pin.channel);
    const std::vector<PGMIO_PIN_BIT_MASK> sco = m_adapter->get_sco_list(device_code());
    if (sco.empty())
        pgme_internal_error(KQ2_ALGORITHM_SOURCE, "dev_p2c != nullptr", __LINE__);
    for (const PGMIO_PIN_BIT_MASK& pin : sco)
        clear(pin.channel);
    clear(mtin);
    for (unsigned port : ports())
        write_port(port, values[port]);
}

// Sets supplies and pulse length for the stage that follows. Supply a is passed as given, b and d
// are raised with divisor 12 and c with divisor 50. The pulse length is stored even if the
// supplies are refused, so callers must stop on false.
bool PGME_KQ2_ALGORITHM::set_timing(bool program_mode, unsigned pulse_ms, unsigned a, unsigned b, unsigned c, unsigned d)
{
    d = raised(d, 12);
    b = raised(b, 12);
    c = raised(c, 50);
    m_pulse_time = pulse_ms;
    // Supplies the adapter did not take would leave the pulses that follow unset.
    bool ok = flush() && m_socket_adapter && m_socket_adapter->write_pin_timing(a, b, c, d) == 0;
    if (program_mode)
    {
        set_sdin(0);
        // Clocks zeros in through the sdin pins, with more clocks than the 80 words of a full row.
        pulse_pin("SCK", 120);
        delay(1000);
    }
    else
    {
        set_idle_pins();
    }
    ok = flush() && ok;
    return ok;
}

// Powers the device in stages, first with only vcc and then with the full socket voltages, and
// compares the bytes it reads with the current file entry. Only a match leads on to the timing
// codes. A failed read and a wrong device post the same message.
bool PGME_KQ2_ALGORITHM::check_silicon_id()
{
    PGMIO_PCF_FILE_INFO* info = candidate();
    if (!info || !info->kq)
        return false;
    const PGMIO_PCF_PARAMETERS& parameters = info->kq->parameters;
    // Zero until the device's own timing codes are known, so no pulse of an earlier length can be
    // given.
    m_pulse_time = 0;
    bool ok = flush() && m_socket_adapter->write_pin_timing(parameters.vcc, 0, 0, 0) == 0;
    set_idle_pins();
    ok = flush() && ok;
    power_up_pins();
    ok = ok && set_timing(true, 0, parameters.socket_mv[0], parameters.socket_mv[1], parameters.socket_mv[2],
                          parameters.socket_mv[3]);
    // The identification reads use the row pins of a row other than 0.
    m_current_row = -1;
    std::vector<std::uint32_t> signature;
    for (PGMIO_PCF_READ_STEP& step : info->isp.read_steps)
    {
        step.results.assign(step.word_count, 0);
        // Each byte selects and reads its row again. The list stops at 256 bytes, and results
        // beyond that or after a failed read keep the 0 they were assigned.
        for (std::uint32_t i = 0; ok && i < step.word_count && signature.size() < SIGNATURE_TABLE_WORDS; ++i)
        {
            std::uint32_t table[SPREAD_TABLE_WORDS] = {};
            ok = load_row_address(step.row) && read_row(table, COLUMN_WORDS);
            const std::uint8_t byte = get_signature_byte(table, step.first_word + i);
            signature.push_back(byte);
            step.results[i] = byte;
        }
    }
    // The match is tried only when every read succeeded, so zeros from a failed transfer are not
    // compared.
    if (ok && PGME_KQ1_ALGORITHM::match_candidate(signature, *info, KQ2_DEVICE_NUMBER))
        return read_timing_tables();
    pgme_post_message(EPGME_DEVICE_SIID_ERROR, KQ2_DEVICE_NUMBER);
    return false;
}

// Fills in the supply and pulse values for the later stages. An entry without read steps is
// accepted and leaves those values as they were; a failed read stops the start.
bool PGME_KQ2_ALGORITHM::read_timing_tables()
{
    const PGMIO_PCF_FILE_INFO* info = candidate();
    if (!info || !info->kq || info->isp.read_steps.empty())
        return true;
    m_vcc = info->kq->parameters.vcc;
    const unsigned signature_row = info->isp.read_steps.front().row;
    std::uint8_t codes[2] = {0, 0};
    for (unsigned i = 0; i < 2; ++i)
    {
        std::uint32_t table[SPREAD_TABLE_WORDS] = {};
        // Programming with other codes than the device's own would pulse it wrongly.
        if (!load_row_address(signature_row) || !read_row(table, COLUMN_WORDS))
            return false;
        // Bytes 8 and 9 of the first identification row hold the two codes. The row is read afresh
        // for each of them.
        codes[i] = get_signature_byte(table, 8 + i);
    }
    PGME_KQ1_ALGORITHM::decode_timing_codes(codes[0], codes[1], (info->kq->parameters.flags & KQ2_TIMING_CODES_VALID) != 0,
                                            m_vpp, m_tprogram, m_terase);
    return true;
}

// ---- Stages ------------------------------------------------------------------------------------

void PGME_KQ2_ALGORITHM::reset_progress()
{
    if (PGME_PROGRAMMER::get_last_percent() != 0)
        set_percent_complete(0);
}

// Gives the share of rows begun, so row 45 of 180 shows 25 percent and the last row stays below
// 100. False means the user asked to stop, and callers must treat it as a failure. n_rows must not
// be 0, which holds because it is called from loops over the rows.
bool PGME_KQ2_ALGORITHM::report_row(unsigned row, unsigned n_rows)
{
    set_percent_complete(100 * row / n_rows);
    return !user_stop();
}

// Bit 0 of mode sets BEM for the pulse and bit 1 sets MT after it. The NTPW pulse lasts 100 times
// unit_ms, so 10 gives one second. BE and TM are lowered only after NTPW is high again and the
// waits have passed. Everything is queued; the caller has to flush.
bool PGME_KQ2_ALGORITHM::bulk_erase(unsigned unit_ms, unsigned mode)
{
    // Tells secure that the erase pins will have been brought low and need no preparation there.
    m_erased = true;
    set_pin("TM", 1);
    set_pin("BE", 1);
    set_bem(mode & 1);
    delay(10);
    set_pin("NTPW", 0);
    for (unsigned i = 0; i < 100; ++i)
        delay(unit_ms * 1000);
    set_pin("NTPW", 1);
    delay(4000);
    set_pin("MT", (mode >> 1) & 1);
    delay(10);
    set_pin("BE", 0);
    set_pin("BEM", 0);
    delay(10);
    set_pin("TM", 0);
    return set_pin("MT", 0);
}

void PGME_KQ2_ALGORITHM::leave_erase_levels()
{
    for (const char* pin : {"TM", "BE", "BEM", "MT"})
        set_pin(pin, 0);
}

// Does nothing, successfully, when the operation was not asked for. It needs the values
// read_timing_tables stored, so the identification must have run.
bool PGME_KQ2_ALGORITHM::program()
{
    if (!first_flags().get(FLAG_PROGRAM))
        return true;
    PGMIO_PCF_FILE_INFO* info = candidate();
    if (!info)
        return false;
    pgme_post_message(IPGME_PERFORMING_PROGRAM_ON_DEVICE, KQ2_DEVICE_NUMBER);
    bool ok = set_timing(true, m_tprogram, m_vcc, 0, m_vpp, 0);
    std::vector<PGMIO_PCF_ROW>& rows = info->isp.rows;
    for (unsigned i = 0; ok && i < rows.size(); ++i)
    {
        PGMIO_PCF_ROW& row = rows[i];
        // Rows without data are skipped on the device but still reported, which keeps the
        // percentage and the stop check running.
        if (!row.expected.empty())
        {
            // A row the pins cannot carry fails rather than being cut.
            if (row.word_count != COLUMN_WORDS && row.word_count != SHORT_ROW_WORDS)
                ok = false;
            else
            {
                load_row_address(i);
                m_current_row = static_cast<int>(i);
                write_row(row.word_count, row.mask_a.data(), row.expected.edit().data());
                // Flushing row by row keeps the queue small and ends the loop at the first row the
                // cable refuses.
                ok = flush();
            }
        }
        // report_row is called first so that progress is shown for a failing row as well, while &&
        // ok keeps the failure.
        ok = report_row(i, unsigned(rows.size())) && ok;
    }
    reset_progress();
    return ok;
}

// Sets the one listed bit in the captured words of the element, whatever the device returned for
// it. Blank-check calls it before comparing, so where the mask covers this bit a 0 there does not
// count as programmed.
void PGME_KQ2_ALGORITHM::fix_sbi_bit(PGM_CHAIN_ELEMENT& element)
{
    const int code = element.get_device() ? element.get_device()->get_device_enum() : 0;
    PGMIO_PCF_INFO* pcf = element.get_pcf_info();
    if (pcf->get_current_index() >= pcf->entries.size())
        return;
    std::vector<PGMIO_PCF_ROW>& rows = pcf->entries[pcf->get_current_index()].isp.rows;
    for (const SBI_BIT& sbi : k_sbi_bits)
    {
        // A candidate without the row or word has no such bit.
        if (sbi.device_code != code || sbi.row >= rows.size() || sbi.word >= rows[sbi.row].captured.size())
            continue;
        std::uint32_t& word = rows[sbi.row].captured.edit()[sbi.word];
        if (!(word & sbi.bit))
        {
            word |= sbi.bit;
            pgme_debug_print(2, "%s", "SBI bit changed");
        }
    }
}

// Shared by verify and blank-check: both read each row with data and mask it into captured.
// Blank-check compares at once and stops after a bad row; verify only collects, and its caller
// counts the mismatches afterwards.
bool PGME_KQ2_ALGORITHM::read_and_compare(bool verify)
{
    PGM_CHAIN_ELEMENT* element = first_element();
    PGMIO_PCF_FILE_INFO* info = candidate();
    if (!element || !info || !info->kq)
        return false;
    pgme_debug_print(2, "%s", safe_format("exam for device %d", KQ2_DEVICE_NUMBER).c_str());
    m_current_row = 0;
    const PGMIO_PCF_PARAMETERS& parameters = info->kq->parameters;
    const unsigned single = verify ? PGM_OP_VERIFY : PGM_OP_BLANK_CHECK;
    const std::uint16_t* pair = verify ? parameters.verify_mv : parameters.blank_check_mv;
    // A single operation reads everything at read_mv. Combined with others, it uses its own pair
    // of voltages, the first for rows below 89 and the second from row 89 on.
    const bool alone = element->get_operation_mask() == single;
    const unsigned read_mv = alone ? parameters.read_mv : pair[0];
    const unsigned later_mv = alone ? parameters.read_mv : pair[1];
    bool ok = set_timing(true, 0, parameters.vcc, read_mv, m_vpp, 0);
    std::vector<PGMIO_PCF_ROW>& rows = info->isp.rows;
    for (unsigned i = 0; ok && i < rows.size(); ++i)
    {
        // A second voltage of 0 means no change, so the remaining rows keep the first one.
        if (i == VOLTAGE_SWITCH_ROW && later_mv != 0)
            ok = set_timing(true, 0, parameters.vcc, later_mv, m_vpp, 0);
        PGMIO_PCF_ROW& row = rows[i];
        if (ok && !row.expected.empty())
        {
            const PGMIO_PCF_WORDS& mask = verify ? row.mask_a : row.mask_b;
            ok = row.word_count == COLUMN_WORDS || row.word_count == SHORT_ROW_WORDS;
            std::vector<std::uint32_t>& captured = row.captured.edit();
            captured.resize(row.word_count);
            if (ok)
            {
                load_row_address(i);
                m_current_row = static_cast<int>(i);
                ok = read_row(captured.data(), row.word_count);
            }
            // Words beyond the end of the mask become 0 and so take no part in the comparison.
            for (unsigned j = 0; ok && j < row.word_count; ++j)
                captured[j] &= j < mask.size() ? mask[j] : 0;
            if (ok && !verify)
            {
                fix_sbi_bit(*element);
                // Blank means that every masked bit reads 1: mask 0xFF with 0xFE captured fails.
                // The inner loop runs on, so all bad words of the row are logged before the outer
                // loop ends.
                for (unsigned j = 0; j < row.word_count; ++j)
                    if (row.captured[j] != (j < mask.size() ? mask[j] : 0))
                    {
                        pgme_debug_print(2, "%s", safe_format("Blank-check failed at address %04X:%04X", i,
                                                              row.base_word + j).c_str());
                        ok = false;
                    }
            }
        }
        ok = report_row(i, unsigned(rows.size())) && ok;
    }
    // The fixed bits are filled in only after a complete read, so the caller's comparison works on
    // finished rows.
    if (ok && verify)
    {
        fix_sbi_bit(*element);
        PGME_KQ1_ALGORITHM::apply_fixed_bits(*element, false);
    }
    reset_progress();
    return ok;
}

// A failed or stopped read returns without the verify error, which is kept for data that were read
// and differ. The comparison covers all rows, since the rows are only collected during the read.
bool PGME_KQ2_ALGORITHM::verify()
{
    if (!first_flags().get(FLAG_VERIFY))
        return true;
    reset_progress();
    pgme_post_message(IPGME_PERFORMING_VERIFY_ON_DEVICE, "", KQ2_DEVICE_NUMBER);
    if (!read_and_compare(true))
        return false;
    if (PGME_KQ1_ALGORITHM::count_row_mismatches(*first_element(), true) == 0)
        return true;
    pgme_post_message(EPGME_DEVICE_VERIFY_ERROR, KQ2_DEVICE_NUMBER);
    return false;
}

// Writes the security lines with the same pulse as a program row. The supplies are given directly
// and not through set_timing, so neither the raise over 5 V nor the zero clocks are applied.
bool PGME_KQ2_ALGORITHM::secure()
{
    if (!first_flags().get(FLAG_SECURE))
        return true;
    PGMIO_PCF_FILE_INFO* info = candidate();
    if (!info)
        return false;
    pgme_debug_print(2, "%s", "secure device 1");
    // Power-up leaves the bulk-erase pins high, and a program pulse with BE high erases every row:
    // without an erase before it, the secure first puts them where the erase would have left them.
    if (!m_erased)
        leave_erase_levels();
    std::vector<std::uint32_t> table(SIGNATURE_TABLE_WORDS, 0);
    m_pulse_time = m_tprogram;
    // A pulse under supplies the adapter did not take is not given.
    if (!flush() || m_socket_adapter->write_pin_timing(m_vcc, 0, m_vpp, 0) != 0)
        return false;
    bool ok = true;
    for (const PGMIO_PCF_WORD_LINE& line : info->isp.security_lines)
    {
        // write_row indexes both the mask and the table up to word_count, so both must be that
        // long.
        if (line.word_count > SIGNATURE_TABLE_WORDS || line.mask.size() < line.word_count)
            return false;
        load_row_address(line.row);
        write_row(line.word_count, line.mask.data(), table.data());
        // Every line must take, not only the last.
        ok = flush() && ok;
    }
    return ok;
}

// Ends the adapter manager only if init began it, and clears the mark so that a second call does
// not end it twice.
void PGME_KQ2_ALGORITHM::end_adapter()
{
    if (m_manager_in_use)
        PGMIO_ADAPTER_MANAGER::get_instance()->end();
    m_manager_in_use = false;
    if (m_socket_adapter)
        m_socket_adapter->enable_adapter();
}

// ---- Mode 2: the chain's operations as a byte-code file ----------------------------------------

namespace
{
// The byte-code file of one pass: created exclusively (mode 0600, an unpredictable name) in a
// private folder of its own (mode 0700), written through the handle that created it, and removed
// with its folder when the pass ends, whatever happened.
class PASS_FILE
{
public:
    PASS_FILE()
    {
        // mkdtemp replaces the six X characters in place, so the string holds the real folder name
        // afterwards.
        std::string folder = gen_get_temp_path() + "/pgmeXXXXXX";
        if (!mkdtemp(folder.data()))
        {
            m_fault = std::string("no temporary folder can be made in it: ") + std::strerror(errno);
            return;
        }
        m_folder = folder;
        std::string name = m_folder + "/JAMXXXXXX.jbc";
        // The 4 is the length of the suffix ".jbc", which mkstemps leaves alone while it replaces
        // the X characters before it. The handle stays open for the life of the object, because
        // write and unchanged both work on it.
        m_handle = mkstemps(name.data(), 4);
        if (m_handle >= 0)
            m_path = name;
        else
            m_fault = std::string("no temporary file can be made in it: ") + std::strerror(errno);
    }
    // The file goes before the folder, since rmdir removes only an empty one. Each part is checked
    // by itself, so a folder is cleaned up even if no file could be made in it.
    ~PASS_FILE()
    {
        if (m_handle >= 0)
            close(m_handle);
        if (!m_path.empty())
            unlink(m_path.c_str());
        if (!m_folder.empty())
            rmdir(m_folder.c_str());
    }
    // A copy would close the same handle and remove the same file a second time.
    PASS_FILE(const PASS_FILE&) = delete;
    PASS_FILE& operator=(const PASS_FILE&) = delete;

    const std::string& path() const { return m_path; }
    // Why the file could not be made.
    const std::string& fault() const { return m_fault; }
    bool write(const std::string& content)
    {
        return m_handle >= 0 && fio_write_all(m_handle, content.data(), content.size()) == 0 && fsync(m_handle) == 0;
    }
    // The name still leads to the file the handle created (nothing was swapped in).
    bool unchanged() const
    {
        // lstat looks at the name itself, so a symbolic link put in its place fails the
        // regular-file test even if it points to the same file. Device and inode together identify
        // the file.
        struct stat by_handle{}, by_name{};
        return m_handle >= 0 && fstat(m_handle, &by_handle) == 0 && lstat(m_path.c_str(), &by_name) == 0 &&
               S_ISREG(by_name.st_mode) && by_handle.st_dev == by_name.st_dev && by_handle.st_ino == by_name.st_ino;
    }

private:
    std::string m_folder;
    std::string m_path;
    std::string m_fault;
    int m_handle = -1;
};

// What an examine pass reads: the byte code exports each row of the examined element it reads
// (key ROW_<row>, 640 bits: 80 column words of 8 bits). The element gets the rows once every row
// with data has come.
struct EXAMINED_ROWS
{
    PGM_CHAIN_ELEMENT* element;
    std::map<unsigned, std::vector<std::uint32_t>> rows;

    PGMIO_PCF_FILE_INFO* entry() const
    {
        if (!element)
            return nullptr;
        PGMIO_PCF_INFO* pcf = element->get_pcf_info();
        return pcf->get_current_index() < pcf->entries.size() ? &pcf->entries[pcf->get_current_index()] : nullptr;
    }

    // The export callback of the pass's player: a key or slice that names no row of the element
    // with data is left aside.
    static void receive(const char* key, const unsigned char* bits, std::int32_t first, std::int32_t second,
                        void* receiver)
    {
        auto* examined = static_cast<EXAMINED_ROWS*>(receiver);
        const std::string prefix = PGMIO_JAM::EXAMINED_ROW_KEY;
        if (!examined || !key || std::strncmp(key, prefix.c_str(), prefix.size()) != 0)
            return;
        char* end = nullptr;
        // The whole rest of the key must be a decimal number: ROW_12 is taken, while ROW_ and
        // ROW_12x are left aside.
        const unsigned long row = std::strtoul(key + prefix.size(), &end, 10);
        const PGMIO_PCF_FILE_INFO* entry = examined->entry();
        if (!entry || end == key + prefix.size() || *end != '\0' || row >= entry->isp.rows.size() ||
            entry->isp.rows[row].expected.empty() || !bits || first < 0 || second < 0)
            return;
        // The slice runs from its lower index to its higher, whichever the byte code named first.
        const std::uint32_t low = std::uint32_t(std::min(first, second));
        // Both ends belong to the slice, hence the + 1: indexes 639 and 0 give 640 bits.
        const std::uint32_t bit_count = std::uint32_t(std::max(first, second)) - low + 1;
        if (bit_count != COLUMN_WORDS * 8)
            return;
        std::vector<std::uint32_t> words(COLUMN_WORDS, 0);
        // Bit i goes to word i / 8, bit i % 8, so bit 13 of the slice is bit 5 of word 1. Only the
        // low 8 bits of each word are used.
        for (std::uint32_t i = 0; i < bit_count; ++i)
            if ((bits[(low + i) / 8] >> ((low + i) % 8)) & 1u)
                words[i / 8] |= 1u << (i % 8);
        // A short row keeps just its first words. If the same row is exported twice, the later one
        // replaces the earlier.
        words.resize(std::min<std::size_t>(words.size(), entry->isp.rows[row].word_count));
        examined->rows[unsigned(row)] = std::move(words);
    }

    // The rows read become the element's; false when a row with data did not come.
    bool hand_to_element() const
    {
        PGMIO_PCF_FILE_INFO* info = entry();
        if (!info)
            return false;
        // All rows are checked before the first is stored, so a partial read changes nothing in
        // the element.
        for (std::size_t r = 0; r < info->isp.rows.size(); ++r)
            if (!info->isp.rows[r].expected.empty() && rows.count(unsigned(r)) == 0)
                return false;
        for (const auto& [row, words] : rows)
            info->isp.rows[row].captured = words;
        PGME_KQ1_ALGORITHM::hand_examined_rows(*element);
        return true;
    }
};

// One action of the file for the pass's mask. A mask that selects no action (erase or secure
// alone) would do nothing: it fails.
bool play_action(PGME_JBI_PLAYER& player, PGM_CHAIN_ELEMENT* element, unsigned mask, PGM_CHAIN_ELEMENT* examine_element)
{
    if (mask != PGM_OP_EXAMINE)
        return pgme_play_byte_code_action(player, element, mask, true);
    EXAMINED_ROWS examined{examine_element, {}};
    if (!player.examine(element, &examined))
        return false;
    if (examined.hand_to_element())
        return true;
    pgme_debug_print(2, "%s", "The examine did not read every row of the device");
    pgme_post_message(EPGME_OPERATION_FAILED);
    return false;
}

// The list of a pass: the elements it takes, temporaries standing in for the others.
struct PASS_LIST
{
    std::vector<PGM_CHAIN_ELEMENT*> list;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> temporaries;

    bool add_temporary(const PGM_CHAIN_ELEMENT& element)
    {
        // Built from the device alone, with none of the original element's data or operations.
        auto temporary = std::make_unique<PGM_CHAIN_ELEMENT>(element.get_device());
        if (!PGM_CHAIN_ELEMENT::create_chain_element(temporary.get(), true, nullptr, false, PGMIO_CONFIG_SCHEME(0), false,
                                                     false, false))
            return false;
        list.push_back(temporary.get());
        temporaries.push_back(std::move(temporary));
        return true;
    }
};
} // namespace

// Tells whether a device asks for an erase without a program in one of the two JTAG modes; the
// byte-code passes have no action for an erase alone. The element must not be null, as its mask is
// read before the family test.
bool pgme_kq2_erase_needs_program(PGM_PROGRAMMING_MODE mode, const PGM_CHAIN_ELEMENT* element)
{
    const unsigned mask = element->get_operation_mask();
    return (mode == PGM_MODE_JTAG || mode == PGM_MODE_JTAG_SOCKET) && is_kq2_family(element) && (mask & PGM_OP_ERASE) &&
           !(mask & PGM_OP_PROGRAM);
}

namespace
{
// The elements the first pass takes: those that ask for a blank-check alone.
bool in_blank_check_pass(const PGM_CHAIN_ELEMENT* element)
{
    return is_kq2_family(element) && element->get_operation_mask() == PGM_OP_BLANK_CHECK;
}

// The action a pass plays for the operations of its devices, first match, and what its steps do to
// a device that asks for them in the byte code PGMIO_JAM writes (the player's choice by the mask);
// `written`, the steps the written action takes that the player's record of it does not know of.
struct PASS_ACTION
{
    unsigned chosen_by;   // the pass's operations hold one of these bits; 0: they are an examine alone
    int action;
    unsigned does;
    unsigned written = 0;
};
// The order decides: program comes first, so a pass with program and verify plays PROGRAM, which
// also verifies. Verify is reached only if neither program nor blank-check is asked for.
constexpr PASS_ACTION PASS_ACTIONS[] = {
    {0, PGME_JBI_PLAYER::ACTION_EXAMINE, PGM_OP_EXAMINE},
    {PGM_OP_PROGRAM, PGME_JBI_PLAYER::ACTION_PROGRAM,
     PGM_OP_ERASE | PGM_OP_BLANK_CHECK | PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_SECURE},
    // The written BLANKCHECK verifies the devices that ask for a verify too.
    {PGM_OP_BLANK_CHECK, PGME_JBI_PLAYER::ACTION_BLANKCHECK, PGM_OP_BLANK_CHECK | PGM_OP_VERIFY, PGM_OP_VERIFY},
    {PGM_OP_VERIFY, PGME_JBI_PLAYER::ACTION_VERIFY, PGM_OP_VERIFY},
};

// Returns null when no row fits, as for a secure alone.
const PASS_ACTION* pass_action(unsigned operations)
{
    for (const PASS_ACTION& row : PASS_ACTIONS)
        if (row.chosen_by == 0 ? operations == PGM_OP_EXAMINE : (operations & row.chosen_by) != 0)
            return &row;
    return nullptr;
}
} // namespace

// Predicts what exam_with_jam will do for one device, so the two must change together. The action
// follows from the operations of all devices in the second pass: if one asks for program, a device
// that only wants verify is played with PROGRAM too.
PGME_KQ2_PASS pgme_kq2_pass_of(const std::vector<PGM_CHAIN_ELEMENT*>& chain, const PGM_CHAIN_ELEMENT& element)
{
    PGME_KQ2_PASS pass;
    const unsigned asked = element.get_operation_mask() & ~PGM_OP_IGNORED;
    if (!is_kq2_family(&element) || asked == 0)
        return pass;
    if (in_blank_check_pass(&element))
        return {PGM_OP_BLANK_CHECK, PGME_JBI_PLAYER::ACTION_BLANKCHECK, PGM_OP_BLANK_CHECK, 0};
    for (const PGM_CHAIN_ELEMENT* other : chain)
        if (is_kq2_family(other) && !in_blank_check_pass(other))
            pass.operations |= other->get_operation_mask() & ~PGM_OP_IGNORED;
    if (const PASS_ACTION* row = pass_action(pass.operations))
    {
        pass.action = row->action;
        pass.does = row->does;
    }
    // What the device asked for but the action will not do. With verify and secure asked for and
    // no program in the pass, VERIFY is played and secure remains undone.
    pass.undone = asked & ~pass.does;
    return pass;
}

// Splits the chain's work into two passes because one byte-code file plays one action, and a
// blank-check alone would otherwise be swallowed by another device's program. The second pass runs
// only if the first succeeded.
bool PGME_KQ2_ALGORITHM::exam_with_jam()
{
    if (!data_fit_devices())
        return false;
    bool ok = true;
    // First pass: the blank-check-only elements.
    {
        // Scoped to this block, so the first pass's temporaries are freed before the second list
        // is built.
        PASS_LIST pass;
        bool wanted = false;
        for (PGM_CHAIN_ELEMENT* element : *m_device_chain)
        {
            if (in_blank_check_pass(element))
            {
                pass.list.push_back(element);
                wanted = true;
            }
            else if (!pass.add_temporary(*element))
                return false;
        }
        // Without a device for this pass nothing is written or played, and ok stays true.
        if (wanted)
            ok = write_and_play_jam(pass.list, false, 0, true, PGM_OP_BLANK_CHECK, nullptr);
    }
    if (!ok)
        return false;
    // Second pass: every other operation of these families.
    PASS_LIST pass;
    unsigned mask = 0;
    PGM_CHAIN_ELEMENT* examine_element = nullptr;
    unsigned examine_position = 0;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain)
    {
        const unsigned element_mask = element->get_operation_mask();
        if (!is_kq2_family(element) || in_blank_check_pass(element))
        {
            if (!pass.add_temporary(*element))
                return false;
            continue;
        }
        if (element_mask == PGM_OP_EXAMINE)
        {
            if (examine_element)
            {
                pgme_post_message(EPGME_MUTLIPLE_EXAMINE);
                return false;
            }
            examine_element = element;
            examine_position = element->get_position();
        }
        pass.list.push_back(element);
        mask |= element_mask;
    }
    // One pass plays one action: an examine beside other operations would be lost, so it is refused.
    if (examine_element && mask != PGM_OP_EXAMINE)
    {
        pgme_debug_print(2, "%s", "An examine cannot share a byte-code pass with other operations");
        pgme_post_message(EPGME_OPERATION_FAILED);
        return false;
    }
    // A chain in which no device asks for anything else ends here with the first pass's result.
    if (mask != 0)
        ok = write_and_play_jam(pass.list, examine_element != nullptr, examine_position, false, mask, examine_element);
    return ok;
}

// Writes the byte code for one pass, plays it and records the result. The list must have an entry
// for every chain position, as its length is used to look up the hidden TAPs. The mask chooses the
// action, while each device's own mask limits the stages it takes.
bool PGME_KQ2_ALGORITHM::write_and_play_jam(std::vector<PGM_CHAIN_ELEMENT*>& list, bool examine, unsigned position,
                                            bool blank_pass, unsigned mask, PGM_CHAIN_ELEMENT* examine_element)
{
    // Declared before the player, so it is destroyed after it and the file exists for as long as
    // the player may use it.
    PASS_FILE file;
    if (file.path().empty())
    {
        // The temporary folder (TMPDIR) is named, with what is wrong with it.
        pgmio_post_write_error(gen_get_temp_path(), file.fault());
        return false;
    }
    // The byte code is played on the whole chain: it pads over the TAPs the JTAG server hides too.
    PGMIO_HIDDEN_TAPS hidden;
    if (!read_hidden_taps(list.size(), hidden))
        return false;
    std::string content;
    PGMIO_JAM writer;
    writer.set_hidden_taps(std::move(hidden));
    writer.set_examine(examine, position);
    writer.set_blank_check_pass(blank_pass);
    // Each device of the pass takes only the stages its own element asks for.
    writer.set_every_stage(false);
    // The writer only fills content here for the given path; the bytes reach the disk through the
    // handle that created the file.
    if (!writer.create_output_content(list, true, file.path(), &content) || !file.write(content))
        return false;
    // The file is played as an element of its own, with its path as data and the mask of the pass
    // as its operation.
    PGM_CHAIN_ELEMENT element;
    element.set_path(FIO_PATH(file.path()));
    // The file played is the one this pass wrote: a name that leads elsewhere now is refused.
    if (!file.unchanged() ||
        !PGM_CHAIN_ELEMENT::create_chain_element(&element, true, nullptr, true, PGMIO_CONFIG_SCHEME(0), false, false, false))
        return false;
    element.set_operation_mask(mask);
    // The pass's own devices: the temporaries standing in for the others ask for nothing.
    std::vector<const PGM_CHAIN_ELEMENT*> played;
    for (const PGM_CHAIN_ELEMENT* device : list)
        if (is_kq2_family(device) && device->get_operation_mask() != 0)
            played.push_back(device);
    m_programmer->set_progress_devices(std::move(played), {.operations = mask});
    // The pass is one part of the run: its player posts no success of its own (the run's summary
    // does), prints the byte code's texts plainly and takes the rows an examine exports.
    PGME_JBI_PLAYER player(m_programmer);
    player.set_quiet(1);
    player.buffer()->m_plain_messages = true;
    player.buffer()->m_export_callback = &EXAMINED_ROWS::receive;
    bool ok = player.open_chain(m_chain) && player.lock_device();
    if (ok)
        ok = play_action(player, &element, mask, examine_element);
    // Runs on failure as well, after an open or lock that did not succeed.
    player.close_device();
    // The pass's file stood in for the CPLDs it was written for: its work is theirs, each device
    // taking the steps its own mask asked for.
    const PGME_WORK_DONE done = m_programmer->take_record(&element);
    const PASS_ACTION* played_action = pass_action(mask);
    // If a blank-check action served a device that also wanted verify, the player's record lacks
    // the verify; the written steps add it.
    const unsigned steps = done.operations | (played_action ? played_action->written : 0u);
    // Temporaries are not in the chain, so going through the chain and looking each device up in
    // the list credits only real devices. Nothing is recorded when the pass failed.
    for (const PGM_CHAIN_ELEMENT* device : *m_device_chain)
        if (ok && std::find(list.begin(), list.end(), device) != list.end())
            m_programmer->record_stage(*device, steps, PGME_STAGE_ON::DEVICE);
    return ok;
}
