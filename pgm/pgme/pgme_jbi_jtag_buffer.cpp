// PGME_JBI_JTAG_BUFFER: TAP walks, scans and their preambles and postambles, batched into one raw
// TMS/TDI sequence for the JTAG client.
#include "pgm/pgme/pgme_algorithm.h"
#include "pgm/pgme/pgme_jbi.h"
#include "platform/proglib/proglib_bits.h"

#include <cstring>
#include <new>

namespace
{
// Per state: the successors for TMS 0 and TMS 1, and the mask whose bit t is the next TMS bit on the
// way to state t.
struct TAP_STEP
{
    // Indexed by the TMS level, so next[0] and next[1] are where one clock with that level leads.
    int next[2];
    std::uint16_t toward;
};

// Rows stand in the numeric order of the states. From IDLE (1) to DRSHIFT (4), bit 4 of the masks
// reads 1 in IDLE, 0 in DRSELECT and 0 in DRCAPTURE, so the walk is TMS 1, 0, 0. A way out of
// DRPAUSE leads through DREXIT2 and DRUPDATE, so a scan begun there passes DRCAPTURE again instead
// of resuming the paused one.
constexpr TAP_STEP TAP_TABLE[JBI_TAP_STATE_COUNT] = {
    {{1, 0}, 0x0001},    // RESET
    {{1, 2}, 0xFFFD},    // IDLE
    {{3, 9}, 0xFE01},    // DRSELECT
    {{4, 5}, 0xFFEF},    // DRCAPTURE
    {{4, 5}, 0xFFEF},    // DRSHIFT
    {{6, 8}, 0xFF0F},    // DREXIT1
    {{6, 7}, 0xFFBF},    // DRPAUSE
    {{4, 8}, 0xFFFF},    // DREXIT2
    {{1, 2}, 0xFEFD},    // DRUPDATE
    {{10, 0}, 0x0001},   // IRSELECT
    {{11, 12}, 0xF7FF},  // IRCAPTURE
    {{11, 12}, 0xF7FF},  // IRSHIFT
    {{13, 15}, 0x87FF},  // IREXIT1
    {{13, 14}, 0xDFFF},  // IRPAUSE
    {{11, 15}, 0xFFFF},  // IREXIT2
    {{1, 2}, 0x7FFD},    // IRUPDATE
};

// The longest walk between two states.
constexpr int MAX_WALK = 8;

// States in which extra clocks may be spent: a constant TMS level holds them and no data moves.
// The shift states also hold at TMS 0, but each clock there would shift a bit.
bool is_stable(int state)
{
    return state == JBI_RESET || state == JBI_IDLE || state == JBI_DRPAUSE || state == JBI_IRPAUSE;
}

std::uint64_t bytes_for(std::uint64_t bits) { return (bits + 7) / 8; }

// Zeroed memory is required because set_bit only turns bits on. A size of 0 still yields one byte,
// so a null result means that the allocation failed.
std::unique_ptr<unsigned char[]> zeroed_area(std::uint64_t bytes)
{
    return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[bytes ? bytes : 1]());
}

void set_bit(unsigned char* bits, std::uint64_t index) { bits[index >> 3] |= static_cast<unsigned char>(1u << (index & 7)); }

// Sets bits first .. first + n - 1.
void fill_ones(unsigned char* bits, std::uint64_t first, std::uint64_t n)
{
    // Single bits up to a byte boundary, whole bytes, then the rest. With first 5 and n 20, bits 5
    // to 7 are set singly, bytes 1 and 2 by memset, and bit 24 by the last loop.
    for (; n > 0 && first % 8 != 0; --n)
        set_bit(bits, first++);
    std::memset(bits + first / 8, 0xFF, n / 8);
    for (std::uint64_t i = first + n / 8 * 8; i < first + n; ++i)
        set_bit(bits, i);
}
} // namespace

// A failed allocation is not reported here; the null areas make the first ensure_capacity return
// JBIC_OUT_OF_MEMORY. Each area holds 8192 bits, which m_capacity_bits must not exceed at the
// start.
PGME_JBI_JTAG_BUFFER::PGME_JBI_JTAG_BUFFER(PGME_PROGRAMMER* programmer)
    : m_programmer(programmer), m_tms_bits(zeroed_area(1024)), m_tdi_bits(zeroed_area(1024))
{
}

int PGME_JBI_JTAG_BUFFER::ensure_capacity(std::uint64_t n)
{
    // The 100 spare bits let scan reserve its data first and still have room for the TAP walk that
    // is queued before it.
    if (m_pending_bits + n > m_capacity_bits - 100)
    {
        // Doubling keeps repeated growth rare. With nothing pending and n 10000, this gives 2 *
        // 1263 = 2526 bytes, or 20208 bits.
        const std::uint64_t bytes = 2 * ((m_pending_bits + n + 107) / 8);
        std::unique_ptr<unsigned char[]> tdi = zeroed_area(bytes);
        std::unique_ptr<unsigned char[]> tms = zeroed_area(bytes);
        // Both areas must exist before either member is replaced, so a failure leaves the queued
        // sequence intact.
        if (!tdi || !tms)
            return JBIC_OUT_OF_MEMORY;
        std::memcpy(tdi.get(), m_tdi_bits.get(), bytes_for(m_pending_bits));
        std::memcpy(tms.get(), m_tms_bits.get(), bytes_for(m_pending_bits));
        m_tdi_bits = std::move(tdi);
        m_tms_bits = std::move(tms);
        m_capacity_bits = 8 * bytes;
    }
    return m_tdi_bits && m_tms_bits ? JBIC_SUCCESS : JBIC_OUT_OF_MEMORY;
}

// Queues the walk to target and then the extra clocks. Nothing is sent here unless idle_clocks has
// to split a long wait.
int PGME_JBI_JTAG_BUFFER::goto_state(int target, std::uint64_t extra_clocks)
{
    if (target < 0 || target >= JBI_TAP_STATE_COUNT || m_tap_state < 0 || m_tap_state >= JBI_TAP_STATE_COUNT)
        return JBIC_BOUNDS_ERROR;
    if (!is_stable(target))
        extra_clocks = 0;
    int walk[MAX_WALK + 1];
    int steps = 0;
    // The step limit keeps the loop inside walk even if an edit to the table made a path circular.
    for (int s = m_tap_state; s != target && steps <= MAX_WALK; ++steps)
    {
        walk[steps] = (TAP_TABLE[s].toward >> target) & 1;
        s = TAP_TABLE[s].next[walk[steps]];
    }
    if (const int status = ensure_capacity(std::uint64_t(steps)); status != JBIC_SUCCESS)
        return status;
    // TDI stays 1 throughout.
    for (int i = 0; i < steps; ++i)
    {
        if (walk[i])
            set_bit(m_tms_bits.get(), m_pending_bits);
        set_bit(m_tdi_bits.get(), m_pending_bits++);
    }
    // This is the state the chain will be in once the queued bits are sent, not necessarily the
    // one it is in now.
    m_tap_state = target;
    return idle_clocks(extra_clocks);
}

int PGME_JBI_JTAG_BUFFER::idle_clocks(std::uint64_t clocks)
{
    // Clocks stay queued; a very long wait goes out in pieces, so the buffers stay small.
    while (clocks > 0)
    {
        const std::uint64_t n = clocks < MAX_QUEUED_CLOCKS ? clocks : MAX_QUEUED_CLOCKS;
        if (const int status = ensure_capacity(n); status != JBIC_SUCCESS)
            return status;
        const std::uint64_t first = m_pending_bits;
        fill_ones(m_tdi_bits.get(), first, n);
        // RESET is held by TMS 1. The other stable states need TMS 0, which the cleared buffer
        // already holds.
        if (m_tap_state == JBI_RESET)
            fill_ones(m_tms_bits.get(), first, n);
        m_pending_bits += n;
        clocks -= n;
        // Only the pieces before the last are sent; the last stays queued with whatever follows
        // it.
        if (clocks > 0)
            if (const int status = flush(nullptr); status != JBIC_SUCCESS)
                return status;
    }
    return JBIC_SUCCESS;
}

// Makes no room itself: the caller must have reserved n bits. last_tms raises TMS on the final
// bit, which is shifted and leaves the shift state on the same clock.
void PGME_JBI_JTAG_BUFFER::append(std::uint64_t n, const unsigned char* tdi, bool last_tms)
{
    pgm_bits_copy(m_tdi_bits.get(), m_pending_bits, tdi, 0, n);
    if (last_tms && n > 0)
        set_bit(m_tms_bits.get(), m_pending_bits + n - 1);
    m_pending_bits += n;
}

int PGME_JBI_JTAG_BUFFER::scan(int shift_state, std::uint64_t n, const unsigned char* bits, unsigned char* capture)
{
    if (int status = ensure_capacity(n); status != JBIC_SUCCESS)
        return status;
    const bool instruction = shift_state == JBI_IRSHIFT;
    const int end_state = instruction ? m_ir_end_state : m_dr_end_state;
    if (int status = goto_state(shift_state, 0); status != JBIC_SUCCESS)
        return status;
    if (n == 0)
        return goto_state(end_state, 0);
    int status = JBIC_SUCCESS;
    // The capture covers the whole sequence sent, so earlier bits, including the walk just queued,
    // must go out first. Otherwise bit 0 of capture would not belong to the first scanned bit.
    if (capture != nullptr && m_pending_bits > 0)
        if (status = flush(nullptr); status != JBIC_SUCCESS)
            return status;
    append(n, bits, true);
    // bits and capture may be the same memory, because append has already copied the outgoing
    // data.
    if (capture != nullptr)
        status = flush(capture);
    // The last scanned bit left the shift state.
    m_tap_state = instruction ? JBI_IREXIT1 : JBI_DREXIT1;
    // The walk is queued even after a failed capture, and the earlier error is the one returned.
    if (end_state != m_tap_state)
        if (const int walk = goto_state(end_state, 0); walk != JBIC_SUCCESS && status == JBIC_SUCCESS)
            status = walk;
    return status;
}

int PGME_JBI_JTAG_BUFFER::flush(unsigned char* capture)
{
    if (m_pending_bits == 0)
        return JBIC_SUCCESS;
    const HWL_ERROR error = hwl_any_sequence(m_open, static_cast<unsigned>(m_pending_bits), m_tdi_bits.get(),
                                             m_tms_bits.get(), capture);
    // Only the pending bytes were ever set; clearing them leaves the whole capacity at 0.
    const std::uint64_t used = bytes_for(m_pending_bits);
    // Done on failure too: the bits are dropped, not sent again by the next flush.
    std::memset(m_tdi_bits.get(), 0, used);
    std::memset(m_tms_bits.get(), 0, used);
    m_pending_bits = 0;
    if (error != HWL_OK)
    {
        PGME_ALGORITHM::report_hwl_error(error);
        return JBIC_HARDWARE_ERROR;
    }
    return JBIC_SUCCESS;
}

// Joins preamble, data and postamble into one scan. With lengths 3, 8 and 2, the total is 13 bits
// in 2 bytes, the data lies at bits 3 to 10, and captured data is taken from there. out stays
// untouched when the scan fails.
int PGME_JBI_JTAG_BUFFER::register_scan(bool instruction, std::uint64_t n, const unsigned char* data,
                                        std::uint64_t start, unsigned char* out, std::uint64_t out_start)
{
    const AMBLE& pre = instruction ? m_ir_pre : m_dr_pre;
    const AMBLE& post = instruction ? m_ir_post : m_dr_post;
    std::unique_ptr<unsigned char[]>& area = instruction ? m_ir_buffer : m_dr_buffer;
    std::uint64_t& area_bits = instruction ? m_ir_buffer_bits : m_dr_buffer_bits;

    const std::uint64_t total = pre.length + n + post.length;
    area.reset();
    area = zeroed_area(bytes_for(total));
    if (!area)
        return JBIC_OUT_OF_MEMORY;
    area_bits = bytes_for(total) * 8;
    pgm_bits_copy(area.get(), 0, pre.bits.get(), 0, pre.length);
    pgm_bits_copy(area.get(), pre.length, data, start, n);
    pgm_bits_copy(area.get(), pre.length + n, post.bits.get(), 0, post.length);

    const int status = scan(instruction ? JBI_IRSHIFT : JBI_DRSHIFT, total, area.get(), out ? area.get() : nullptr);
    if (out != nullptr && status == JBIC_SUCCESS)
        pgm_bits_copy(out, out_start, area.get(), pre.length, n);
    return status;
}

// Without a capture the scan is normally just queued, so a hardware error may first show up in a
// later flush.
int PGME_JBI_JTAG_BUFFER::dr_scan(std::uint64_t n, const unsigned char* data, std::uint64_t start)
{
    return register_scan(false, n, data, start, nullptr, 0);
}

int PGME_JBI_JTAG_BUFFER::ir_scan(std::uint64_t n, const unsigned char* data, std::uint64_t start)
{
    return register_scan(true, n, data, start, nullptr, 0);
}

int PGME_JBI_JTAG_BUFFER::dr_scan_capture(std::uint64_t n, const unsigned char* data, std::uint64_t start,
                                          unsigned char* out, std::uint64_t out_start)
{
    return register_scan(false, n, data, start, out, out_start);
}

int PGME_JBI_JTAG_BUFFER::ir_scan_capture(std::uint64_t n, const unsigned char* data, std::uint64_t start,
                                          unsigned char* out, std::uint64_t out_start)
{
    return register_scan(true, n, data, start, out, out_start);
}

int PGME_JBI_JTAG_BUFFER::set_amble(AMBLE& amble, std::int64_t n, std::uint64_t start, const unsigned char* data)
{
    // A negative length leaves the present amble as it is and counts as success.
    if (n < 0)
        return JBIC_SUCCESS;
    const auto length = static_cast<std::uint64_t>(n);
    // Storage is reused when it is large enough; length, not capacity, decides how many bits a
    // scan takes.
    if (length > amble.capacity_bits || !amble.bits)
    {
        std::unique_ptr<unsigned char[]> area = zeroed_area(bytes_for(length));
        if (!area)
            return JBIC_OUT_OF_MEMORY;
        amble.bits = std::move(area);
        amble.capacity_bits = bytes_for(length) * 8;
    }
    amble.length = length;
    if (data != nullptr)
    {
        pgm_bits_copy(amble.bits.get(), 0, data, start, length);
    }
    else
    {
        // Without data the amble is all ones. In an instruction scan that gives the other devices
        // of the chain BYPASS, whose JTAG code is all ones.
        fill_ones(amble.bits.get(), 0, length);
    }
    return JBIC_SUCCESS;
}

int PGME_JBI_JTAG_BUFFER::set_dr_preamble(std::int64_t n, std::uint64_t start, const unsigned char* data)
{
    return set_amble(m_dr_pre, n, start, data);
}

int PGME_JBI_JTAG_BUFFER::set_dr_postamble(std::int64_t n, std::uint64_t start, const unsigned char* data)
{
    return set_amble(m_dr_post, n, start, data);
}

int PGME_JBI_JTAG_BUFFER::set_ir_preamble(std::int64_t n, std::uint64_t start, const unsigned char* data)
{
    return set_amble(m_ir_pre, n, start, data);
}

int PGME_JBI_JTAG_BUFFER::set_ir_postamble(std::int64_t n, std::uint64_t start, const unsigned char* data)
{
    return set_amble(m_ir_post, n, start, data);
}

// Leaves the queued bits and m_tap_state alone, so execute can call it before its final flush and
// the last scans still go out.
void PGME_JBI_JTAG_BUFFER::reset_registers()
{
    m_dr_end_state = JBI_IDLE;
    m_ir_end_state = JBI_IDLE;
    for (AMBLE* amble : {&m_dr_pre, &m_dr_post, &m_ir_pre, &m_ir_post})
        *amble = AMBLE();
    m_dr_buffer.reset();
    m_ir_buffer.reset();
    m_dr_buffer_bits = 0;
    m_ir_buffer_bits = 0;
}
