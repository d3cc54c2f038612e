// The player's JTAG layer: TAP walks, the growth of the bit buffers, batched scans and the calls
// they make, preambles and postambles.
#include "jbi_fixture.h"

#include <cstring>

namespace
{
// Renders bits first to first + n - 1 as text in shift order: bit 0 of a byte is its least
// significant bit, and the leftmost character is the first bit clocked. Three bits of 0b10110000
// from bit 4 read "110".
std::string bits_of(const unsigned char* bytes, std::uint64_t first, std::uint64_t n)
{
    std::string out;
    for (std::uint64_t i = first; i < first + n; ++i)
        out += (bytes[i / 8] >> (i % 8)) & 1 ? '1' : '0';
    return out;
}

// Keeps the whole log line, cycle count included, so a test can check how the bits were split
// between calls as well as how many calls were made.
std::vector<std::string> sequence_calls(const SIM_WORLD& world)
{
    std::vector<std::string> calls;
    for (const std::string& line : world.call_log())
        if (line.rfind("hwl_any_sequence", 0) == 0)
            calls.push_back(line);
    return calls;
}
} // namespace

// Calls goto_state directly and reads the queued bits back, one TMS character per clock. Nothing
// is flushed, so the start state can simply be written into m_tap_state for each case.
TEST_F(JBI_TEST, WalksFollowTheTapTable)
{
    struct CASE
    {
        int from, to;
        // Clocks spent in the end state after the walk, at the TMS level that holds it: RESET to
        // IDLE with 16 gives 1 + 16 = 17 zeros, RESET to RESET with 3 gives three ones.
        std::uint64_t extra;
        const char* tms;
        int end;
    };
    const CASE cases[] = {
        {JBI_DRPAUSE, JBI_DRSHIFT, 0, "11100", JBI_DRSHIFT},   // through DREXIT2, DRUPDATE, DRSELECT, DRCAPTURE
        {JBI_IDLE, JBI_RESET, 0, "111", JBI_RESET},
        {JBI_RESET, JBI_IDLE, 16, "00000000000000000", JBI_IDLE},
        {JBI_IDLE, JBI_DRSHIFT, 5, "100", JBI_DRSHIFT},        // no extra clocks outside a stable state
        {JBI_IDLE, JBI_IRPAUSE, 0, "11010", JBI_IRPAUSE},
        {JBI_IREXIT2, JBI_IRSHIFT, 0, "11100", JBI_IRSHIFT},   // leaving EXIT2 passes IRUPDATE
        {JBI_RESET, JBI_RESET, 3, "111", JBI_RESET},
        {JBI_DRSHIFT, JBI_IRSHIFT, 0, "111100", JBI_IRSHIFT},
    };
    PGME_JBI_JTAG_BUFFER& buffer = m_rig->buffer();
    for (const CASE& c : cases)
    {
        buffer.m_tap_state = c.from;
        ASSERT_EQ(buffer.goto_state(c.to, c.extra), 0);
        const std::uint64_t n = buffer.m_pending_bits;
        EXPECT_EQ(bits_of(buffer.m_tms_bits.get(), 0, n), c.tms) << c.from << " -> " << c.to;
        // TDI is held at 1 for each clock of a walk.
        EXPECT_EQ(bits_of(buffer.m_tdi_bits.get(), 0, n), std::string(n, '1'));
        EXPECT_EQ(buffer.m_tap_state, c.end);
        // Drop the pending bits without sending them.
        std::memset(buffer.m_tms_bits.get(), 0, 16);
        // Both buffers are zeroed along with the count, so that no set bit of this walk shows up
        // in the next case. 16 bytes hold 128 bits; the longest walk here is 17.
        std::memset(buffer.m_tdi_bits.get(), 0, 16);
        buffer.m_pending_bits = 0;
    }
}

TEST_F(JBI_TEST, BuffersGrowKeepingWhatIsPending)
{
    PGME_JBI_JTAG_BUFFER& buffer = m_rig->buffer();
    EXPECT_EQ(buffer.m_capacity_bits, 8192u);
    std::vector<unsigned char> pattern(1000);
    // Neighbouring bytes differ, so a shifted or shortened copy would fail the comparison after
    // the growth.
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<unsigned char>(i * 7 + 1);
    buffer.m_tap_state = JBI_DRSHIFT;
    std::memcpy(buffer.m_tdi_bits.get(), pattern.data(), pattern.size());
    buffer.m_pending_bits = 8000;
    // 8000 pending bits and 200 more make 8200, just over the 8192 available, which forces the
    // growth. The same request afterwards fits in the new 16608 bits.
    ASSERT_EQ(buffer.ensure_capacity(200), 0);
    EXPECT_EQ(buffer.m_capacity_bits, 2076u * 8);
    EXPECT_EQ(std::memcmp(buffer.m_tdi_bits.get(), pattern.data(), pattern.size()), 0);
    EXPECT_EQ(buffer.m_tdi_bits[2075], 0);
    ASSERT_EQ(buffer.ensure_capacity(200), 0);
    EXPECT_EQ(buffer.m_capacity_bits, 2076u * 8) << "room enough: no second growth";
}

TEST_F(JBI_TEST, ACaptureSendsTheWalkAloneThenExactlyTheScannedBits)
{
    PGME_JBI_JTAG_BUFFER& buffer = m_rig->buffer();
    HWL_OPEN* open = m_rig->player().opened();
    // As a run starts: both devices select IDCODE, the chain waits in IDLE.
    ASSERT_EQ(hwl_test_logic_reset(open), HWL_OK);
    ASSERT_EQ(hwl_run_test_idle(open, 16), HWL_OK);
    buffer.m_tap_state = JBI_IDLE;
    m_rig->world().set_call_log(true);

    unsigned char out[4] = {};
    const unsigned char ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(buffer.scan(JBI_DRSHIFT, 32, ones, out), 0);
    // IDLE to DRSHIFT takes three clocks. They go out in a call of their own, so the captured data
    // starts at bit 0 of out.
    EXPECT_EQ(sequence_calls(m_rig->world()),
              (std::vector<std::string>{"hwl_any_sequence(3 cycles)", "hwl_any_sequence(32 cycles)"}));
    // The first bits out come from the device nearest TDO.
    EXPECT_EQ(std::uint32_t(out[0]) | std::uint32_t(out[1]) << 8 | std::uint32_t(out[2]) << 16 |
                  std::uint32_t(out[3]) << 24,
              FAR_IDCODE);
    // The last scanned bit already leaves DRSHIFT, so two clocks remain, through DRUPDATE to IDLE.
    // m_tap_state names the state reached once the pending bits are sent.
    EXPECT_EQ(buffer.m_pending_bits, 2u) << "the walk to IDLE waits";
    EXPECT_EQ(buffer.m_tap_state, JBI_IDLE);

    // Without capture, scans and walks only queue.
    m_rig->world().clear_call_log();
    ASSERT_EQ(buffer.scan(JBI_IRSHIFT, 18, ones, nullptr), 0);
    EXPECT_TRUE(sequence_calls(m_rig->world()).empty());
    // The 2 bits left over from the capture, 4 to walk from IDLE to IRSHIFT, 18 of data and 2 back
    // to IDLE: 26 in all.
    EXPECT_EQ(buffer.m_pending_bits, 2u + 4 + 18 + 2);
}

TEST_F(JBI_TEST, RegisterScansWrapTheDataInPreambleAndPostamble)
{
    PGME_JBI_JTAG_BUFFER& buffer = m_rig->buffer();
    const unsigned char source[2] = {0b10110000, 0b00000001};
    // Takes 3 bits of the source starting at bit 4, so the preamble need not begin on a byte
    // boundary.
    ASSERT_EQ(buffer.set_dr_preamble(3, 4, source), 0);
    EXPECT_EQ(bits_of(buffer.m_dr_pre.bits.get(), 0, 3), "110");
    ASSERT_EQ(buffer.set_dr_postamble(2, 0, nullptr), 0);
    EXPECT_EQ(buffer.set_dr_postamble(-1, 0, nullptr), 0);
    EXPECT_EQ(buffer.m_dr_post.length, 2u) << "a negative length changes nothing";

    buffer.m_tap_state = JBI_IDLE;
    const unsigned char data[1] = {0b00000101};
    ASSERT_EQ(buffer.dr_scan(3, data, 0), 0);
    // Preamble "110", data "101", then postamble "11": a postamble set without a source is filled
    // with ones.
    EXPECT_EQ(bits_of(buffer.m_dr_buffer.get(), 0, 8), "11010111");
    EXPECT_EQ(buffer.m_dr_buffer_bits, 8u);
    // The scan's bits follow the three-cycle walk to DRSHIFT.
    EXPECT_EQ(bits_of(buffer.m_tdi_bits.get(), 3, 8), "11010111");
    // TMS rises only on the last of the 8 bits, so the preamble, data and postamble pass in a
    // single stay in DRSHIFT.
    EXPECT_EQ(bits_of(buffer.m_tms_bits.get(), 3, 8), "00000001");
}

TEST_F(JBI_TEST, AFailedSequenceLosesThePendingBitsAndIsReported)
{
    PGME_JBI_JTAG_BUFFER& buffer = m_rig->buffer();
    buffer.m_tap_state = JBI_IDLE;
    ASSERT_EQ(buffer.goto_state(JBI_DRPAUSE, 0), 0);
    m_rig->world().inject_error("hwl_any_sequence", 1, HWL_ERR_HARDWARE_UNAVAILABLE);
    EXPECT_EQ(buffer.flush(nullptr), 25);
    EXPECT_EQ(buffer.m_pending_bits, 0u);
    // The walk to DRPAUSE had set ones among these bits; a failed flush must clear them as well as
    // the count.
    EXPECT_EQ(bits_of(buffer.m_tms_bits.get(), 0, 8), "00000000");
    EXPECT_EQ(m_recorder.records.size(), 1u);
}
