/*
 * Models a node that gathers 16-bit words into a frame, checks the frame when an end marker
 * completes it, and keeps the accepted persona words per region. Three inputs drive one shared
 * state: instruction loads go through on_ir, passing time through on_idle, and updates of the data
 * register through take_word, which calls end_cycle at a marker. A transfer needs a request from
 * idle, enough idle clocks to reach RECEIVING, then the words, then the end-of-data instruction.
 * The status word is computed afresh from the state and the flag words each time it is captured.
 */
#include "platform/sim/models/sim_pr_ip_node.h"
#include "platform/sim/sim_state.h"

#include "platform/devdb/devdb_devices.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace {

// The most words a region's frame holds, and the personas of all the regions together (parts of
// one FPGA's configuration): the largest bitstream of the device database.
std::size_t region_words_most()
{
    // Halved because the database counts bytes and the frames here count 16-bit words; the static
    // evaluates the lookup on the first call only.
    static const std::size_t most = static_cast<std::size_t>(devdb_bitstream_most().bytes / 2);
    return most;
}

// The IP's own instruction codes and status bits.
constexpr uint32_t REQUEST_DOUBLE_CYCLE = 2;
constexpr uint32_t REQUEST = 3;
constexpr uint32_t RESET = 4;
constexpr uint32_t DATA = 5;
constexpr uint32_t END_OF_DATA = 6;
constexpr uint32_t STATUS = 7;
constexpr unsigned DATA_BITS = 16;

constexpr unsigned CRC_ERROR = 0;
constexpr unsigned PR_ERROR = 1;
constexpr unsigned PR_DONE = 2;
constexpr unsigned PR_READY = 3;
constexpr unsigned FREEZE = 4;
constexpr unsigned READY_FOR_DATA = 5;
constexpr unsigned IDLE = 6;
constexpr unsigned STATE_FIELD = 7;
constexpr unsigned CRC_ERROR_REG = 10;
constexpr unsigned PR_ERROR_REG = 11;
constexpr unsigned PR_DONE_REG = 12;
constexpr unsigned INTERNAL_HOST = 13;
constexpr unsigned INCOMPATIBLE_REG = 14;
constexpr unsigned ENHANCED_ENABLED = 15;
constexpr unsigned FIFO_EMPTY = 16;

constexpr std::array<uint16_t, 14> PLAIN_PR_DONE = {0xFBAE, 0, 0, 0, 0, 0x4460, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr std::array<uint16_t, 7> COMPRESSED_PR_DONE = {0xB43C, 0xBAEF, 0x000F, 0x46E0, 0x0004, 0x0000, 0x000E};
// Header words, base identifier, region, CRC.
constexpr std::size_t FRAME_OVERHEAD = 6;

constexpr uint32_t bit(unsigned n) { return uint32_t(1) << n; }

template <std::size_t N>
bool ends_with(const std::vector<uint16_t>& words, const std::array<uint16_t, N>& pattern)
{
    // The size test must come first: with fewer than N words, end() - N would point before the
    // start of the vector.
    return words.size() >= N && std::equal(pattern.begin(), pattern.end(), words.end() - N);
}

// Splits each word low byte first whatever the host's byte order, so 0x1234 enters the CRC as
// 0x34, 0x12. The caller must keep count within words.size().
uint32_t crc_of(const std::vector<uint16_t>& words, std::size_t count)
{
    std::vector<unsigned char> bytes;
    bytes.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<unsigned char>(words[i]));
        bytes.push_back(static_cast<unsigned char>(words[i] >> 8));
    }
    return uint32_t(crc32(crc32(0L, Z_NULL, 0), bytes.data(), uInt(bytes.size())));
}

bool is_enhanced_compressed(const std::vector<uint16_t>& frame)
{
    return frame.size() >= 2 && frame[0] == 0x0200 && frame[1] <= 1;
}

} // namespace

// The base is masked to 16 bits because it is compared with one frame word, and resets_needed is
// raised to at least 1. The register callbacks hold this node's pointer, so the node must stay at
// its address while they exist.
SIM_PR_IP_NODE::SIM_PR_IP_NODE(const SIM_HUB_NODE_DESCRIPTION& description)
    : SIM_HUB_NODE(description),
      m_base(unsigned(option_number("base", DEFAULT_BASE) & 0xFFFF)),
      m_regions(unsigned(option_number("regions", 1))),
      m_ready_clocks((unsigned long)option_number("ready_clocks", 0)),
      m_never_ready(option_number("never_ready", 0) != 0),
      m_resets_needed(unsigned(std::max<unsigned long long>(option_number("resets_needed", 1), 1))),
      m_fifo_clocks((unsigned long)option_number("fifo_clocks", 0)),
      m_data(std::make_unique<SIM_REGISTER>(DATA_BITS, SIM_REGISTER::CAPTURE{},
                                            [this](const SIM_BITS& bits) { take_word(uint16_t(bits.value())); })),
      m_status(std::make_unique<SIM_REGISTER>(status_bits(), [this] { return SIM_BITS::from_value(status(), status_bits()); },
                                              [](const SIM_BITS&) {})),
      m_bypass(std::make_unique<SIM_REGISTER>(1))
{
    count_idle_clocks(true);
    if (option_number("stale", 0) != 0)
        m_state = STATE::STALE;
}

SIM_PR_IP_NODE::~SIM_PR_IP_NODE() = default;

SIM_DATA_REGISTER& SIM_PR_IP_NODE::on_dr()
{
    if (instruction() == DATA)
        return *m_data;
    if (instruction() == STATUS)
        return *m_status;
    return *m_bypass;
}

uint32_t SIM_PR_IP_NODE::status() const
{
    // The live and sticky flags are already at their final bit positions. The state's enumerator
    // value is visible to the host, so reordering STATE changes the protocol; values above 7 would
    // spill into bit 10. RECEIVING is 2, giving 0x100, and with ready, freeze and ready-for-data
    // 0x138.
    uint32_t value = m_live | m_sticky | uint32_t(m_state) << STATE_FIELD;
    if (m_state == STATE::RECEIVING)
        value |= bit(PR_READY) | bit(READY_FOR_DATA);
    if (m_state == STATE::IDLE)
        value |= bit(IDLE);
    else
        value |= bit(FREEZE);
    if (option_number("internal_host", 0) != 0)
        value |= bit(INTERNAL_HOST);
    if (option_number("enhanced", 0) != 0)
        value |= bit(ENHANCED_ENABLED);
    if (m_fifo_busy == 0)
        value |= bit(FIFO_EMPTY);
    // Version 1 has 15 bits, so the mask drops the enhanced and FIFO flags there.
    return value & ((uint32_t(1) << status_bits()) - 1);
}

std::vector<uint16_t> SIM_PR_IP_NODE::region(unsigned index) const
{
    auto found = m_regions_loaded.find(index);
    return found == m_regions_loaded.end() ? std::vector<uint16_t>() : found->second;
}

void SIM_PR_IP_NODE::on_ir(uint32_t instruction)
{
    // Remembered only while idle, and consumed by the next accepted request.
    if (instruction == REQUEST_DOUBLE_CYCLE && m_state == STATE::IDLE)
        m_double_next = true;
    else if (instruction == REQUEST)
        request();
    else if (instruction == RESET)
        m_reset_armed = true;
    else if (instruction == END_OF_DATA && m_state == STATE::DONE)
        m_state = STATE::IDLE;
}

void SIM_PR_IP_NODE::on_idle(unsigned long clocks)
{
    // While the reset instruction is loaded, idle clocks advance neither the FIFO, the ready
    // countdown nor the double-cycle gap.
    if (instruction() == RESET) {
        // One attempt per load of the instruction, however the clocks that follow are split.
        if (m_reset_armed && clocks != 0)
            reset_attempt();
        // A call with zero clocks leaves the attempt pending; the first call with clocks uses it
        // up.
        m_reset_armed = m_reset_armed && clocks == 0;
        return;
    }
    // Subtracting the smaller value stops the unsigned counter at zero: 10 busy clocks less 25
    // idle ones leave 0 instead of wrapping.
    m_fifo_busy -= std::min(m_fifo_busy, clocks);
    if (m_state == STATE::REQUESTED && !m_never_ready) {
        m_clocks_to_ready -= std::min(m_clocks_to_ready, clocks);
        if (m_clocks_to_ready == 0)
            m_state = STATE::RECEIVING;
    }
    // The gap must fit in a single call: two calls of 3000 clocks do not add up to the required
    // 5000, unlike the ready countdown above, which accumulates.
    if (m_state == STATE::RECEIVING && m_double && m_done_count == 1 && !m_gap_seen && clocks >= DOUBLE_CYCLE_GAP) {
        m_gap_seen = true;
        m_gap_after_word = long(m_received.size()) - 1;
    }
}

void SIM_PR_IP_NODE::request()
{
    // A request while frozen is not taken: the IP never becomes ready.
    if (m_state != STATE::IDLE)
        return;
    ++m_requests;
    m_double = m_double_next;
    m_double_next = false;
    m_received.clear();
    m_frame.clear();
    m_done_count = 0;
    m_gap_seen = false;
    m_gap_after_word = -1;
    m_live = 0;
    m_sticky = 0;
    m_clocks_to_ready = m_ready_clocks;
    m_state = m_ready_clocks == 0 && !m_never_ready ? STATE::RECEIVING : STATE::REQUESTED;
}

void SIM_PR_IP_NODE::reset_attempt()
{
    ++m_reset_attempts;
    // With resets_needed=3 the first two attempts only count and the third restores idle. The
    // count then restarts, so a later freeze needs three again. Loaded personas survive a reset.
    if (++m_failed_resets < m_resets_needed)
        return;
    m_failed_resets = 0;
    m_state = STATE::IDLE;
    m_live = 0;
    m_sticky = 0;
    m_double_next = false;
    m_fifo_busy = 0;
}

// The state becomes FAILED, from which request() is refused, so both flags stay readable until a
// reset attempt succeeds.
void SIM_PR_IP_NODE::fail(unsigned sticky_bit, unsigned live_bit)
{
    m_sticky |= bit(sticky_bit);
    m_live |= bit(live_bit);
    m_state = STATE::FAILED;
}

void SIM_PR_IP_NODE::take_word(uint16_t word)
{
    // Recorded before the state checks, so drained and rejected words also appear in
    // received_words().
    m_received.push_back(word);
    if (m_state == STATE::DONE || m_state == STATE::FAILED)
        return;   // drained
    if (m_state != STATE::RECEIVING) {
        fail(PR_ERROR_REG, PR_ERROR);
        return;
    }
    m_live &= ~bit(PR_DONE);
    m_fifo_busy = m_fifo_clocks;
    // A region's frame holds at most the largest bitstream.
    if (m_frame.size() == region_words_most()) {
        fail(PR_ERROR_REG, PR_ERROR);
        return;
    }
    m_frame.push_back(word);
    // Tested exactly when the second word arrives, so an unsupported format fails before any
    // persona data is taken.
    if (m_frame.size() == 2 && is_enhanced_compressed(m_frame) && option_number("enhanced", 0) == 0) {
        fail(PR_ERROR_REG, PR_ERROR);
        return;
    }
    // The marker is cut off so that end_cycle sees only header, persona and CRC: 120 words ending
    // in the plain marker leave 106.
    if (ends_with(m_frame, PLAIN_PR_DONE))
        m_frame.resize(m_frame.size() - PLAIN_PR_DONE.size());
    else if (ends_with(m_frame, COMPRESSED_PR_DONE))
        m_frame.resize(m_frame.size() - COMPRESSED_PR_DONE.size());
    else
        return;
    end_cycle();
}

void SIM_PR_IP_NODE::end_cycle()
{
    ++m_done_count;
    const std::vector<uint16_t> frame = std::move(m_frame);
    // A moved-from vector has unspecified contents, so it is cleared before the next frame starts.
    m_frame.clear();
    // The length test guards the fixed indexes below: six words guarantee frame[2], frame[3] and a
    // CRC position of at least 4.
    if (frame.size() < FRAME_OVERHEAD || (m_double && m_done_count == 2 && !m_gap_seen))
        return fail(PR_ERROR_REG, PR_ERROR);
    if (frame[2] != m_base)
        return fail(INCOMPATIBLE_REG, PR_ERROR);
    if (frame[3] >= m_regions)
        return fail(PR_ERROR_REG, PR_ERROR);
    // For 106 words the CRC sits at 104 and 105 and the persona fills 4 to 103. CRC words 0x5678,
    // 0x1234 combine to 0x12345678.
    const std::size_t crc_at = frame.size() - 2;
    if (crc_of(frame, crc_at) != (uint32_t(frame[crc_at]) | uint32_t(frame[crc_at + 1]) << 16))
        return fail(CRC_ERROR_REG, CRC_ERROR);
    std::size_t others = 0;
    // The target region's old persona is left out of the sum because the new one replaces it.
    for (const auto& [region, persona] : m_regions_loaded)
        others += region == frame[3] ? 0 : persona.size();
    if (others + (crc_at - 4) > region_words_most())
        return fail(PR_ERROR_REG, PR_ERROR);
    m_regions_loaded[frame[3]].assign(frame.begin() + 4, frame.begin() + long(crc_at));
    sim_state_changed();
    m_live |= bit(PR_DONE);
    // The first frame of a double cycle is already loaded here, but the state stays RECEIVING and
    // the sticky done flag waits for the second.
    if (m_double && m_done_count == 1)
        return;
    m_sticky |= bit(PR_DONE_REG);
    m_state = STATE::DONE;
}

namespace {
SIM_HUB_NODE_REGISTRAR s_pr_ip("pr_ip", sim_make_hub_node<SIM_PR_IP_NODE>);
} // namespace

void SIM_PR_IP_NODE::visit_state(SIM_STATE_VISITOR& state)
{
    // These limits match what end_cycle enforces: region numbers below m_regions, and all personas
    // together within region_words_most().
    state.keyed("regions", m_regions_loaded, {m_regions, region_words_most(), region_words_most()},
                SIM_KEPT::WHILE_POWERED);
}
