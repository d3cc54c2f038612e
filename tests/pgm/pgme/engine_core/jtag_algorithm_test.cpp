// The JTAG algorithm base over a simulated chain: opening and closing devices, the instruction
// loader and the IDCODE check.
#include "sim_fixture.h"

#include "platform/proglib/proglib_bit_array.h"

namespace
{
// Runs a JTAG algorithm against simulated devices and checks its handles, instructions and IDCODE
// results. A test calls build, may mark positions inactive, opens the devices and then performs
// the operation under test. Outcomes are read from the simulated taps, the posted messages and the
// simulator's call log.
class JTAG_ALGORITHM_TEST : public SIM_TEST
{
protected:
    // The description always expects ar5c10, whatever IDCODE a simulated device is given, so a
    // differing value shows up as a mismatch. The algorithm is made last because it takes the
    // shifter and the hardware chain as plain pointers.
    void build(const std::vector<uint32_t>& idcodes)
    {
        std::vector<SIM_DEVICE_DESCRIPTION> devices;
        for (uint32_t idcode : idcodes)
            devices.push_back(sim_device("ar5c10", idcode));
        install(devices);
        m_chain = description(static_cast<unsigned>(idcodes.size()));
        m_jtag = std::make_unique<PGME_JTAG_CHAIN>(m_chain);
        m_algorithm = std::make_unique<TEST_JTAG_ALGORITHM>(nullptr, m_jtag.get(), m_hardware.chain);
    }

    std::vector<std::string> close_calls() const
    {
        std::vector<std::string> calls;
        // Searching backwards from offset 0 can match only at the start of the line, which makes
        // this a prefix test. The log holds lines only for the time it was switched on.
        for (const std::string& line : m_world->call_log())
            if (line.rfind("hwl_close_device", 0) == 0)
                calls.push_back(line);
        return calls;
    }

    std::vector<PGM_CHAIN_ELEMENT*> m_chain;
    // Members are destroyed in reverse order, so the algorithm goes before the shifter it points
    // to. Keep this order.
    std::unique_ptr<PGME_JTAG_CHAIN> m_jtag;
    std::unique_ptr<TEST_JTAG_ALGORITHM> m_algorithm;
};
} // namespace

TEST_F(JTAG_ALGORITHM_TEST, InstructionLoaderPutsTheOthersInBypassAndKeepsThePadding)
{
    build({AR5C10_IDCODE, AR5C10_IDCODE, AR5C10_IDCODE});
    m_algorithm->m_inactive = {1};
    ASSERT_TRUE(m_algorithm->open());
    // Four different values, so that a loader which alters the padding and fails to restore it, or
    // swaps two entries, is noticed at the end of the test.
    m_jtag->set_padding(1, 2, 3, 4);

    // Mode 1 spends 16 more clocks in Run-Test/Idle than any other mode.
    const unsigned long idle_before = m_taps[0]->m_idle_clocks;
    ASSERT_TRUE(m_algorithm->load_instruction(PGM_INSTR_STATUS, 2, nullptr));
    EXPECT_EQ(m_taps[0]->instruction(), CODE_STATUS);
    EXPECT_EQ(m_taps[1]->instruction(), CODE_BYPASS);
    EXPECT_EQ(m_taps[2]->instruction(), CODE_STATUS);
    const unsigned long idle_mode2 = m_taps[0]->m_idle_clocks - idle_before;

    unsigned long captured = 0;
    ASSERT_TRUE(m_algorithm->load_instruction(PGM_INSTR_CONFIGURE, 1, &captured));
    EXPECT_EQ(m_taps[0]->instruction(), CODE_CONFIGURE);
    EXPECT_EQ(m_taps[1]->instruction(), CODE_BYPASS);
    EXPECT_EQ(m_taps[2]->instruction(), CODE_CONFIGURE);
    // idle_before was taken ahead of both loads, so the share of mode 2 is subtracted to leave
    // that of mode 1. If mode 2 took n clocks, mode 1 must take n + 16.
    EXPECT_EQ(m_taps[0]->m_idle_clocks - idle_before - idle_mode2, idle_mode2 + 16);
    // JTAG requires the two lowest bits captured in Capture-IR to be 01.
    EXPECT_EQ(captured, 1u);

    unsigned padding[4];
    m_jtag->get_padding(padding[0], padding[1], padding[2], padding[3]);
    EXPECT_EQ((std::vector<unsigned>(padding, padding + 4)), (std::vector<unsigned>{1, 2, 3, 4}));
}

TEST_F(JTAG_ALGORITHM_TEST, IdcodeOfEveryDeviceIsReportedAndCounted)
{
    build({AR5C10_IDCODE, AR5C10_IDCODE | 0x30000000, AR5C10_IDCODE});  // the revision bits do not count
    ASSERT_TRUE(m_algorithm->open());
    // With DEFAULT_STATE the whole chain is checked, and the result is the number of devices that
    // matched.
    EXPECT_EQ(m_algorithm->read_idcode(DEFAULT_STATE, true, true), 3u);
    EXPECT_EQ(posted_ids(), (std::vector<unsigned>{209017, 209017, 209017}));
    // Messages number devices from 1, so index 1 is device 2. Its code is 0x020B10DD with
    // 0x30000000 added, and the text shows it as read, with the revision bits left in.
    EXPECT_EQ(m_posted[1].text, "Device 2 contains JTAG ID code 0x320B10DD");

    m_posted.clear();
    EXPECT_EQ(m_algorithm->read_idcode(DEFAULT_STATE, false, false), 3u);
    EXPECT_TRUE(m_posted.empty());

    // A position instead of DEFAULT_STATE checks that device alone: position 2 is reported as
    // device 3, and the count is 1.
    EXPECT_EQ(m_algorithm->read_idcode(2, true, true), 1u);
    EXPECT_EQ(posted_ids(), (std::vector<unsigned>{209017}));
    EXPECT_EQ(m_posted[0].text, "Device 3 contains JTAG ID code 0x020B10DD");
}

TEST_F(JTAG_ALGORITHM_TEST, WrongIdcodeStopsTheCheck)
{
    build({AR5C10_IDCODE, 0x0E0020DD, AR5C10_IDCODE});
    m_chain[1]->set_operation_mask(0);  // lets the physical check at open pass
    ASSERT_TRUE(m_algorithm->open());
    // The result is 0 although device 1 matched, so a mismatch discards the count. Device 1 is
    // reported, device 2 gives the error, and device 3 is not reported at all.
    EXPECT_EQ(m_algorithm->read_idcode(DEFAULT_STATE, true, true), 0u);
    ASSERT_EQ(posted_ids(), (std::vector<unsigned>{209017, 209015}));
    EXPECT_NE(m_posted[1].text.find("Expected JTAG ID code 0x020B10DD for device 2, but found JTAG ID code 0x0E0020DD"),
              std::string::npos);
}

TEST_F(JTAG_ALGORITHM_TEST, FailedIdcodeReadComparesNothing)
{
    build({AR5C10_IDCODE, AR5C10_IDCODE});
    ASSERT_TRUE(m_algorithm->open());
    ASSERT_EQ(m_algorithm->read_idcode(DEFAULT_STATE, false, false), 2u);  // the captures now hold good IDCODEs
    // The number selects which call fails, counted from here, so 1 means the next one. Comparing
    // the stale captures would give 2 instead of 0.
    m_world->inject_error("hwl_access_dr_multiple", 1, HWL_ERR_BAD_JTAG_CHAIN);
    EXPECT_EQ(m_algorithm->read_idcode(DEFAULT_STATE, true, true), 0u);
    EXPECT_EQ(posted_ids(), (std::vector<unsigned>{209040}));
}

TEST_F(JTAG_ALGORITHM_TEST, OpeningStopsAtTheFirstFailureAndClosingFollowsOpenOrder)
{
    build({AR5C10_IDCODE, AR5C10_IDCODE, AR5C10_IDCODE});
    m_world->inject_error("hwl_open_device", 2, HWL_ERR_DEVICE_IN_USE);
    EXPECT_FALSE(m_algorithm->open());
    // The list keeps one slot for each position even after a failure. Slots from the failed device
    // onwards are null, and closing accepts them.
    ASSERT_EQ(m_algorithm->open_ids().size(), 3u);
    EXPECT_NE(m_algorithm->open_ids()[0], nullptr);
    EXPECT_EQ(m_algorithm->open_ids()[1], nullptr);
    EXPECT_EQ(m_algorithm->open_ids()[2], nullptr);
    EXPECT_EQ(posted_ids(), (std::vector<unsigned>{209042}));
    EXPECT_TRUE(m_algorithm->close_devices(true));

    m_posted.clear();
    ASSERT_TRUE(m_algorithm->open());
    // A copy is needed because close_devices empties the algorithm's list, even when it leaves a
    // handle open.
    const std::vector<HWL_OPEN*> opened = m_algorithm->open_ids();
    m_algorithm->m_inactive = {0};
    m_algorithm->set_active_device(DEFAULT_STATE, 0);
    m_world->clear_call_log();
    m_world->set_call_log(true);
    EXPECT_TRUE(m_algorithm->close_devices(false));
    m_world->set_call_log(false);
    EXPECT_EQ(close_calls().size(), 2u);  // the handles of the two active positions
    EXPECT_TRUE(m_algorithm->open_ids().empty());
    // The first handle is still open: closing it now succeeds, closing a closed one does not.
    EXPECT_EQ(hwl_close_device(opened[0]), 0);
    EXPECT_NE(hwl_close_device(opened[1]), 0);
}

TEST_F(JTAG_ALGORITHM_TEST, RemovingAnElementClosesItsOpenDevice)
{
    build({AR5C10_IDCODE, AR5C10_IDCODE, AR5C10_IDCODE});
    ASSERT_TRUE(m_algorithm->open());
    const std::vector<HWL_OPEN*> opened = m_algorithm->open_ids();
    // The element leaves the chain first; update_chain_position then closes its handle and closes
    // the gap in the list, so that handles and elements match by index again.
    m_chain.erase(m_chain.begin() + 1);
    ASSERT_TRUE(m_algorithm->update_chain_position(2, true));
    EXPECT_EQ(m_algorithm->open_ids(), (std::vector<HWL_OPEN*>{opened[0], opened[2]}));
    EXPECT_NE(hwl_close_device(opened[1]), 0);  // already closed
    EXPECT_TRUE(m_posted.empty());
}
