/*
 * Checks the programming adapter and the device in its socket, then powers the socket up by
 * writing letter-named parameters to the chain. The adapter's identifier selects a channel
 * mapping, which serves the device support check, the continuity mask and the pin steps of the
 * power-up tables. Pin timing words come from the element's current file entry, and without them
 * both set-up paths refuse. The check_*_socket methods run identification, continuity and power-up
 * in one go, while prepare_for_player does its own identification under the chain lock and then
 * picks a prepare_*_socket method by device family. Identification has to come first, because
 * continuity fails without a mapping and pin steps are passed over.
 */
#include "pgm/pgme/pgme_socket_adapter.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_algorithm.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/proglib/proglib_adapter.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

using namespace pgme_msg;

namespace
{
using STEP = PGME_SOCKET_ADAPTER::STEP;
using KIND = PGME_SOCKET_ADAPTER::STEP_KIND;

constexpr unsigned ADAPTER_122 = 122;
// With this mode set_pin_timing sends the group's first word as the second one too; for other
// modes, such as the 0 and 1 used here, the second word comes from the group's own offset.
constexpr unsigned PIN_TIMING_MODE_B_IS_A = 16;

// Continuity: 128 words of 16 channels.
constexpr std::size_t MASK_WORDS = 128;
// Last bit of the mask: 128 * 16 - 1 = 2047. mark_channel relies on it to keep its array index
// below MASK_WORDS.
constexpr int HIGHEST_CHANNEL = 2047;
using CHANNEL_MASK = std::array<std::uint16_t, MASK_WORDS>;

// Devices whose continuity answer carries sense channels: word 1 bits 0-1 for the first group,
// bits 8-9 for the second. Their expected mask keeps only channel 18 of word 1.
constexpr int k_sense_low_devices[] = {322, 323, 324};
constexpr int k_sense_high_devices[] = {1380, 1381, 1382};
// Bit 2 of word 1 is channel 1 * 16 + 2 = 18; the other fifteen bits of that word are dropped from
// the expected mask, the sense bits among them.
constexpr std::uint16_t EXPECTED_WORD1_KEEP = 0x0004;

// Order matters in all these tables: run() sends the steps one after another and gives up at the
// first WRITE that fails. The "y" steps sit between the writes they separate.
constexpr STEP k_krn_power_up[] = {
    {KIND::WRITE, "t", 1279},    {KIND::WRITE, "x", 1},       {KIND::WRITE, "y", 10000},   {KIND::WRITE, "w", 0x305FA},
    {KIND::WRITE, "w", 0x400FF}, {KIND::WRITE, "w", 0x504FB}, {KIND::WRITE, "v", 0x30DF2}, {KIND::WRITE, "v", 0x400FF},
    {KIND::WRITE, "v", 0x504FB}, {KIND::WRITE, "y", 200000},  {KIND::WRITE, "w", 0x30001}, {KIND::WRITE, "y", 1000},
    {KIND::WRITE, "w", 0x30100}, {KIND::WRITE, "y", 200000},
};

constexpr STEP k_krn1_finish[] = {
    {KIND::WRITE, "x", 1},       {KIND::WRITE, "y", 10000},   {KIND::WRITE, "w", 0x305FA}, {KIND::WRITE, "w", 0x400FF},
    {KIND::WRITE, "w", 0x504FB}, {KIND::WRITE, "v", 0x30DF2}, {KIND::WRITE, "v", 0x400FF}, {KIND::WRITE, "v", 0x507F8},
    {KIND::WRITE, "t", 769},     {KIND::WRITE, "y", 1000},
};

constexpr STEP k_krn2_finish[] = {
    {KIND::WRITE, "w", 0x30400}, {KIND::WRITE, "w", 0x40000}, {KIND::WRITE, "w", 0x50400}, {KIND::WRITE, "v", 0x30DF2},
    {KIND::WRITE, "v", 0x400FF}, {KIND::WRITE, "v", 0x507F8}, {KIND::WRITE, "y", 1000},    {KIND::WRITE, "w", 0x30500},
    {KIND::WRITE, "y", 1000},    {KIND::WRITE, "t", 513},     {KIND::WRITE, "t", 770},     {KIND::WRITE, "y", 1000},
};

// WRITE_IGNORED steps let the sequence go on even if the chain rejects them, while the plain WRITE
// steps and the ADAPTER_122 step still end it on failure.
constexpr STEP k_kq1_power_up[] = {
    {KIND::WRITE, "t", 1279},           {KIND::ADAPTER_122, "", 0}, {KIND::WRITE, "x", 1},
    {KIND::WRITE_IGNORED, "y", 10000},  {KIND::WRITE, "D", 255},    {KIND::WRITE_IGNORED, "y", 150000},
};

// The programming-voltage pin, then the supplies settle.
constexpr STEP k_kq1_supply[] = {
    {KIND::PIN_ENABLE, "NTPW", 0}, {KIND::WRITE, "y", 10000}, {KIND::WRITE, "t", 769}, {KIND::WRITE, "y", 1000},
};

constexpr STEP k_kq1_finish_start[] = {
    {KIND::ADAPTER_122, "", 0}, {KIND::WRITE, "x", 1}, {KIND::WRITE_IGNORED, "y", 10000},
};

// The PIN_ROUTE steps look their pin up in the adapter's mapping, so the same table serves
// adapters that lack one of the pins: that step then counts as done.
constexpr STEP k_oskin_power_up[] = {
    {KIND::WRITE, "t", 1279},        {KIND::WRITE, "x", 1},          {KIND::WRITE, "y", 100000},
    {KIND::PIN_ROUTE, "NWPBBB", 1},  {KIND::PIN_ROUTE, "NBYTESELECT", 1},
    {KIND::WRITE, "y", 10000},       {KIND::WRITE, "A", 255},        {KIND::WRITE, "y", 10000},
};

constexpr STEP k_serial_flash_power_up[] = {
    {KIND::WRITE, "t", 1279},     {KIND::WRITE, "x", 1},         {KIND::WRITE, "y", 100000},
    {KIND::WRITE, "A", 255},      {KIND::PIN_ROUTE, "NWP", 0},   {KIND::PIN_ROUTE, "NHOLD", 0},
    {KIND::PIN_ROUTE, "NCS", 1},  {KIND::WRITE, "y", 10000},
};

bool is_one_of(int code, std::span<const int> codes)
{
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// A null element or an element without a device gives code 0, so the caller can use the result for
// list lookups without a check of its own.
int device_code_of(const PGM_CHAIN_ELEMENT* element)
{
    return element && element->get_device() ? element->get_device()->get_device_enum() : 0;
}

// Marks a channel in the mask; negative channels (no such pin) and channels past the mask are left out.
void mark_channel(CHANNEL_MASK& mask, int channel, int& highest)
{
    // The range check must precede the indexing, since a negative channel cast to size_t would
    // land far outside the array. Channel 18, for example, sets bit 2 of word 1 (18 / 16 = 1, 18 %
    // 16 = 2), and highest later decides how many words are sent.
    if (channel < 0 || channel > HIGHEST_CHANNEL)
        return;
    mask[std::size_t(channel) / 16] = std::uint16_t(mask[std::size_t(channel) / 16] | (1u << (channel % 16)));
    highest = std::max(highest, channel);
}

// The mask as the "g" parameter takes it: the word count, then the words, least significant byte first.
std::vector<unsigned char> continuity_payload(const CHANNEL_MASK& mask, std::size_t words)
{
    std::vector<unsigned char> bytes;
    // The count always takes four bytes, whatever the width of size_t. Two words with mask[0] =
    // 0x1234 give 02 00 00 00 34 12 and then the two bytes of mask[1], eight bytes in all.
    for (unsigned shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<unsigned char>(words >> shift));
    for (std::size_t i = 0; i < words; ++i)
    {
        bytes.push_back(static_cast<unsigned char>(mask[i] & 0xFF));
        bytes.push_back(static_cast<unsigned char>(mask[i] >> 8));
    }
    return bytes;
}

// Masks the answer with the expected channels; true when every expected channel answered.
bool answer_holds_expected(CHANNEL_MASK& answer, const CHANNEL_MASK& expected)
{
    bool holds = true;
    for (std::size_t i = 0; i < MASK_WORDS; ++i)
    {
        // The answer is narrowed in place, so the caller's later test for an empty socket sees the
        // expected channels only. The loop runs on after a mismatch so that every word gets
        // narrowed.
        answer[i] = std::uint16_t(answer[i] & expected[i]);
        if (answer[i] != expected[i])
            holds = false;
    }
    return holds;
}

// Pairs begin() and end() of the adapter manager over a scope, so every early return still ends
// the use. Copying is deleted because a copy would call end() a second time. Uses nest: a socket
// check holds one while check_adapter opens and closes its own.
class ADAPTER_MANAGER_USE
{
public:
    ADAPTER_MANAGER_USE() { PGMIO_ADAPTER_MANAGER::get_instance()->begin(); }
    ~ADAPTER_MANAGER_USE() { PGMIO_ADAPTER_MANAGER::get_instance()->end(); }
    ADAPTER_MANAGER_USE(const ADAPTER_MANAGER_USE&) = delete;
    ADAPTER_MANAGER_USE& operator=(const ADAPTER_MANAGER_USE&) = delete;
};
} // namespace

// The adapter speaks through the chain; the open client is not needed beyond it.
PGME_SOCKET_ADAPTER::PGME_SOCKET_ADAPTER(HWL_OPEN*, HWL_CHAIN* chain, PGM_CHAIN_ELEMENT* element)
    : m_chain(chain), m_element(element)
{
    // m_timing points into the file entry and is not a copy, so the entry has to outlive this
    // object. Without an element or a current entry no timing is set here.
    if (element)
        if (const PGMIO_PCF_FILE_INFO* entry = element->get_pcf_info()->get_current_entry())
            m_timing = &entry->pin_timing;
}

// Posts the reason for a refusal unless the object is quiet. It only reports; the caller still has
// to return its own failure.
template <typename... ARGS>
void PGME_SOCKET_ADAPTER::refuse(const PGME_MESSAGE& message, const ARGS&... args) const
{
    if (!m_quiet)
        pgme_post_message(message, args...);
}

// Without timing data each word reads as 0, so a caller that must not send zeros checks
// has_timing() first.
std::uint16_t PGME_SOCKET_ADAPTER::timing_word(std::size_t byte_offset) const
{
    return m_timing ? m_timing->word_at(byte_offset) : 0;
}

int PGME_SOCKET_ADAPTER::set(const char* name, unsigned long value)
{
    return hwl_set_parameter(m_chain, name, value);
}

int PGME_SOCKET_ADAPTER::get(const char* name, unsigned long& value)
{
    return hwl_get_parameter(m_chain, name, &value);
}

// ---- Pin timing ----

int PGME_SOCKET_ADAPTER::write_pin_timing(unsigned long a, unsigned long b, unsigned long c, unsigned long d)
{
    // The low byte of each "u" value selects which setting it carries (3, 0, 1 or 2) and the bits
    // above it hold the number, so a = 5 is sent as 5 * 256 + 3 = 1283. d is cut to 24 bits so
    // that the shifted value still fits in 32. The first "y" separates the a write from the
    // others.
    const std::pair<const char*, unsigned long> writes[] = {
        {"u", a * 256 + 3}, {"y", 1000}, {"u", c * 256}, {"u", (d & 0xFFFFFF) * 256 + 1}, {"u", b * 256 + 2}, {"y", 1000},
    };
    for (const auto& [name, value] : writes)
        if (const int error = set(name, value); error != 0)
            return error;
    return 0;
}

bool PGME_SOCKET_ADAPTER::set_pin_timing(unsigned group, unsigned mode)
{
    if (!has_timing())
        return false;
    // Group 0 has no offsets of its own: it sends the Z word as the first value and zeros for the
    // other three. The sequences use it before power-up and switch to group 1 afterwards.
    if (group == 0)
        return write_pin_timing(timing_word(PGMIO_PIN_TIMING::Z_OFFSET), 0, 0, 0) == 0;
    const std::array<std::size_t, 4>* offsets = PGMIO_PIN_TIMING::group_offsets(group);
    // An unknown group fails here, before anything is written to the chain.
    if (!offsets)
        return false;
    const unsigned long a = timing_word((*offsets)[0]);
    const unsigned long b = mode == PIN_TIMING_MODE_B_IS_A ? a : timing_word((*offsets)[1]);
    return write_pin_timing(a, b, timing_word((*offsets)[2]), timing_word((*offsets)[3])) == 0;
}

bool PGME_SOCKET_ADAPTER::enable_adapter()
{
    return set("E", 255) == 0;
}

// ---- Identification ----

bool PGME_SOCKET_ADAPTER::check_device_supported()
{
    // Needs identify() to have run, since the answer comes from the adapter's mapping. Dies are
    // matched by type code alone, other devices by code and variant.
    const ZOZ_EZIICE* device = m_element ? m_element->get_device() : nullptr;
    if (!has_timing() || !m_mapping || !device)
        return false;
    const int code = device->get_device_enum();
    const bool supported = device->get_record_kind() == DEV_RECORD_KIND_DIE
                               ? m_mapping->is_die_type_supported(code)
                               : m_mapping->is_device_supported(code, device->get_record_variant());
    if (!supported)
        refuse(EPGME_WRONG_ADAPTER_ERROR, device->get_name());
    return supported;
}

unsigned long PGME_SOCKET_ADAPTER::channel_routing() const
{
    // Packs four channels into one word, tck in the top byte, then tdi, tdo and tms. Channels 1,
    // 2, 3 and 4 give 0x01020304. The bytes stay apart only while each channel fits in 8 bits.
    const auto channel = [this](const char* pin) { return std::uint32_t(m_mapping->get_pin_to_channel(pin)); };
    const std::uint32_t routing =
        (((channel("tck") * 256u | channel("tdi")) * 256u | channel("tdo")) * 256u) | channel("tms");
    return routing;
}

// Looks up the mapping for an adapter identifier and keeps it in m_mapping, where the support
// check, the routing, continuity and the pin steps read it. An unknown identifier leaves it null.
bool PGME_SOCKET_ADAPTER::identify(unsigned long id)
{
    m_mapping = PGMIO_ADAPTER_MANAGER::get_instance()->get_adapter_info(static_cast<unsigned>(id));
    if (!m_mapping)
        refuse(EPGME_UNSUPPORTED_ADAPTER);
    return m_mapping != nullptr;
}

bool PGME_SOCKET_ADAPTER::check_adapter()
{
    if (!has_timing() || set("E", 255) != 0)
        return false;
    unsigned long id = 0;
    if (get("b", id) != 0)
        return false;
    pgme_debug_print(2, "%s", safe_format("Adapter Id %d", int(id)).c_str());
    ADAPTER_MANAGER_USE manager;
    if (!identify(id))
        return false;
    // The identifier is kept only once a mapping was found; prepare_adapter_122 compares against
    // it later. The routing word goes out last, as it needs the mapping and a supported device.
    m_adapter_id = static_cast<int>(id);
    return check_device_supported() && pgme_set_letter_parameter(m_chain, 'C', channel_routing()) == 0;
}

// Counterpart of check_adapter for the player path: a failed identifier read or routing write does
// not stop it, but an unknown adapter or unsupported device does.
bool PGME_SOCKET_ADAPTER::set_up_for_player()
{
    if (!has_timing())
        return false;
    // An adapter that does not answer reads as identifier 0, which no adapter has.
    unsigned long id = 0;
    get("b", id);
    ADAPTER_MANAGER_USE manager;
    if (!identify(id) || !check_device_supported())
        return false;
    pgme_set_letter_parameter(m_chain, 'C', channel_routing());
    return true;
}

int PGME_SOCKET_ADAPTER::prepare_adapter_122()
{
    // Other adapters report success without a write, so the tables can hold this step
    // unconditionally.
    if (!m_mapping || m_adapter_id != int(ADAPTER_122))
        return 0;
    const std::pair<const char*, unsigned long> writes[] = {{"u", 3300 * 256 + 2}, {"y", 1000}, {"t", 896}};
    for (const auto& [name, value] : writes)
        if (const int error = set(name, value); error != 0)
            return error;
    return 0;
}

// ---- Continuity ----

bool PGME_SOCKET_ADAPTER::check_continuity()
{
    if (!has_timing() || !m_mapping)
        return false;
    const int code = device_code_of(m_element);
    CHANNEL_MASK mask{};
    int highest = 0;
    // The mask is the union of the adapter's general pins and the device-specific lists. A channel
    // named by several lists is harmless, as setting its bit again changes nothing.
    for (const PGMIO_CHANNEL_PIN_PAIR& pin : m_mapping->get_channel_pin_list())
        mark_channel(mask, pin.channel, highest);
    for (const PGMIO_CHANNEL_PIN_PAIR& pin : m_mapping->get_p2c_list(code))
        mark_channel(mask, pin.channel, highest);
    for (const auto& list : {m_mapping->get_sdin_list(code), m_mapping->get_rdin_list(code), m_mapping->get_sco_list(code)})
        for (const PGMIO_PIN_BIT_MASK& entry : list)
            mark_channel(mask, entry.channel, highest);

    const bool sense_low = is_one_of(code, k_sense_low_devices);
    const bool sense_high = is_one_of(code, k_sense_high_devices);
    CHANNEL_MASK expected{};
    if (sense_low || sense_high)
    {
        expected = mask;
        expected[1] = std::uint16_t(expected[1] & EXPECTED_WORD1_KEEP);
    }
    // highest stays 0 when no channel was marked or only channel 0 was, and either case counts as
    // a failure before anything is sent.
    if (highest <= 0)
        return false;

    // Only words up to the highest channel are sent: channel 18 needs 18 / 16 + 1 = 2 words,
    // channel 2047 needs all 128.
    const std::size_t words = std::size_t(highest) / 16 + 1;
    const std::vector<unsigned char> payload = continuity_payload(mask, words);
    if (hwl_set_parameter(m_chain, "g", payload.data(), static_cast<unsigned long>(payload.size())) != 0)
        return false;
    unsigned long failing = 0;
    if (get("c", failing) != 0)
        return false;
    bool ok = failing == 0;

    // Words past those read stay 0, so the sense word reads as 0 when the mask has one word only.
    CHANNEL_MASK answer{};
    // The reads carry no index, so their order alone decides which word each one is, and as many
    // are made as words were sent.
    for (std::size_t i = 0; i < words; ++i)
    {
        unsigned long word = 0;
        if (get("d", word) != 0)
            return false;
        answer[i] = static_cast<std::uint16_t>(word);
    }

    if (sense_low)
    {
        const unsigned sense = answer[1] & 3u;
        // Both sense bits set, or one of them together with channel 1, means more than one device
        // and ends the check at once. Exactly one sense bit replaces the failure count with the
        // comparison against the expected channels; none leaves the count in force.
        if (sense == 3 || (sense != 0 && (answer[0] & 0x2)))
        {
            refuse(EPGME_MULTIPLE_DEVICES);
            return false;
        }
        if (sense == 1 || sense == 2)
            ok = answer_holds_expected(answer, expected);
    }
    else if (sense_high)
    {
        // Bits 8 and 9 of word 1 are channels 24 and 25. Here both bits set is no special case:
        // the failure count then decides, as it does with neither set.
        const unsigned sense = (answer[1] >> 8) & 3u;
        if (sense == 1 || sense == 2)
            ok = answer_holds_expected(answer, expected);
    }

    if (!ok)
    {
        // An answer of all zeros is reported as an empty socket, anything else as failed
        // continuity. For sense devices the answer may already be narrowed to the expected
        // channels.
        const bool nothing_answered = std::all_of(answer.begin(), answer.end(), [](std::uint16_t w) { return w == 0; });
        refuse(nothing_answered ? EPGME_SOCKET_EMPTY : EPGME_FAILED_CONTINUITY);
    }
    return ok;
}

// ---- Sequences ----

bool PGME_SOCKET_ADAPTER::run_step(const STEP& step, bool& ended)
{
    switch (step.kind)
    {
    case STEP_KIND::WRITE:
        return set(step.name, step.value) == 0;
    case STEP_KIND::WRITE_IGNORED:
        set(step.name, step.value);
        return true;
    case STEP_KIND::ADAPTER_122:
        return prepare_adapter_122() == 0;
    case STEP_KIND::PIN_ENABLE:
    case STEP_KIND::PIN_ROUTE:
        break;
    }
    // Both pin steps share this lookup and the "j" write; PIN_ENABLE is finished after it, while
    // PIN_ROUTE adds an "i" write with the step's value. On channel 5 with value 1 each write
    // carries 5 * 256 + 1 = 1281.
    const int channel = m_mapping ? m_mapping->get_pin_to_channel(step.name) : -1;
    // An adapter without the pin has nothing to enable or route.
    if (channel < 0)
        return true;
    if (set("j", static_cast<unsigned long>(channel) * 256 + 1) != 0)
        return false;
    if (step.kind == STEP_KIND::PIN_ENABLE)
        return true;
    // A routed pin on channel 0 ends the whole sequence as a success: no "i" write is made and
    // run() skips the remaining steps. PIN_ENABLE has returned before this test, so it never ends
    // a sequence.
    if (channel == 0)
    {
        ended = true;
        return true;
    }
    return set("i", static_cast<unsigned long>(channel) * 256 + step.value) == 0;
}

// Takes the table by reference to an array, so its length comes from the type and cannot disagree
// with the steps. True means that no step failed, which includes a sequence ended early.
template <std::size_t N>
bool PGME_SOCKET_ADAPTER::run(const STEP (&steps)[N])
{
    bool ended = false;
    for (const STEP& step : steps)
    {
        if (!run_step(step, ended))
            return false;
        if (ended)
            break;
    }
    return true;
}

bool PGME_SOCKET_ADAPTER::check_start()
{
    // The && chain fixes the order: the mapping from check_adapter is needed by check_continuity,
    // and group 0 timing is set only after the socket has passed.
    return check_adapter() && set("z", timing_word(PGMIO_PIN_TIMING::Z_OFFSET)) == 0 && check_continuity() &&
           set_pin_timing(0, 0);
}

bool PGME_SOCKET_ADAPTER::prepare_kq1_socket()
{
    if (!check_continuity())
        return false;
    set_pin_timing(0, 0);
    const bool powered = run(k_kq1_power_up);
    // Group 1 timing is set even if power-up failed, but the supply steps run only after a
    // complete power-up. Once continuity has passed, the result is true whatever these steps
    // return.
    set_pin_timing(1, 0);
    if (powered)
        run(k_kq1_supply);
    return true;
}

bool PGME_SOCKET_ADAPTER::prepare_krn_socket()
{
    if (!check_continuity())
    {
        // Comes on top of any message check_continuity has already posted, so the user may see
        // two.
        refuse(EPGME_BACKWARDS_CHECK_ERROR);
        return false;
    }
    set_pin_timing(0, 0);
    const bool powered = run(k_krn_power_up);
    // Set whether or not power-up succeeded, which is why the result is held in powered and tested
    // only afterwards.
    set_pin_timing(1, 0);
    return powered && run(k_krn2_finish);
}

bool PGME_SOCKET_ADAPTER::prepare_oskin_socket()
{
    if (!check_continuity())
        return false;
    set_pin_timing(0, 0);
    run(k_oskin_power_up);
    return true;
}

bool PGME_SOCKET_ADAPTER::check_kq1_socket()
{
    // This outer use covers the whole check. The one inside check_adapter ends before continuity
    // and the pin steps read the mapping.
    ADAPTER_MANAGER_USE manager;
    return check_start() && run(k_kq1_power_up) && set_pin_timing(1, 1) && run(k_kq1_finish_start) &&
           run(k_kq1_supply);
}

template <std::size_t N>
bool PGME_SOCKET_ADAPTER::check_then_power_up(const STEP (&steps)[N])
{
    ADAPTER_MANAGER_USE manager;
    if (!check_start())
        return false;
    // The result of the steps is dropped: the check passes or fails on check_start alone, and the
    // power-up is an attempt that follows it.
    run(steps);
    return true;
}

bool PGME_SOCKET_ADAPTER::check_serial_flash_socket()
{
    return check_then_power_up(k_serial_flash_power_up);
}

bool PGME_SOCKET_ADAPTER::check_krn_socket()
{
    ADAPTER_MANAGER_USE manager;
    if (!check_start() || !run(k_krn_power_up) || !set_pin_timing(1, 1))
        return false;
    // The KRN1 and base users set no KRN element: the device in the socket decides.
    const PGM_CHAIN_ELEMENT* krn = m_krn_element ? m_krn_element : m_element;
    // The family chooses only the closing steps; the checks, the power-up and the group 1 timing
    // before them are the same for both.
    return pgme_user_family(krn->get_device()) == DEV_FAMILY_KRN1 ? run(k_krn1_finish) : run(k_krn2_finish);
}

bool PGME_SOCKET_ADAPTER::check_oskin_socket()
{
    return check_then_power_up(k_oskin_power_up);
}

// ---- Preparation before a byte-code file plays ----

bool PGME_SOCKET_ADAPTER::prepare_for_player(HWL_OPEN* open, HWL_CHAIN* chain, PGM_CHAIN_ELEMENT* element)
{
    struct PREPARATION
    {
        unsigned family;
        bool (PGME_SOCKET_ADAPTER::*prepare)();
    };
    // Maps a device family to the method that readies its socket. A family without a row makes
    // prepare_for_player fail, so supporting another one takes a row here.
    static constexpr PREPARATION k_preparations[] = {
        {DEV_FAMILY_KRN1, &PGME_SOCKET_ADAPTER::prepare_krn_socket},
        {DEV_FAMILY_KRN2, &PGME_SOCKET_ADAPTER::prepare_krn_socket},
        {DEV_FAMILY_KQ1_B, &PGME_SOCKET_ADAPTER::prepare_kq1_socket},
        {DEV_FAMILY_KQ1_C, &PGME_SOCKET_ADAPTER::prepare_kq1_socket},
        {DEV_FAMILY_OSKIN, &PGME_SOCKET_ADAPTER::prepare_oskin_socket},
    };
    if (!element)
        return false;
    PGME_SOCKET_ADAPTER adapter(open, chain, element);
    ADAPTER_MANAGER_USE manager;
    // The lock is taken before the first exchange with the adapter. If it fails, nothing has been
    // sent and there is nothing to unlock, hence the direct return.
    if (const int error = hwl_lock_chain(chain, PGME_LOCK_TIMEOUT_MS); error != 0)
    {
        PGME_ALGORITHM::report_hwl_error(error);
        return false;
    }
    const unsigned family = pgme_user_family(element->get_device());
    bool ok = adapter.set_up_for_player();
    if (ok)
    {
        const PREPARATION* row = std::find_if(std::begin(k_preparations), std::end(k_preparations),
                                              [family](const PREPARATION& p) { return p.family == family; });
        // The end test must stay on the left of &&, as it keeps a missing row from being
        // dereferenced.
        ok = row != std::end(k_preparations) && (adapter.*(row->prepare))();
    }
    // Reached after success and failure alike once the lock is held, so a return added above would
    // have to unlock the chain itself.
    pgme_release_twice([&] { return hwl_unlock_chain(chain); });
    return ok;
}
