// The multi-device shifter over a simulated chain of three devices.
#include "sim_fixture.h"

#include "platform/proglib/proglib_bit_array.h"

namespace
{
// Shifts instructions and data through three simulated devices and compares what arrives in their
// registers with what was sent. SetUp builds the chain, the shifter and an algorithm that opens
// the devices and supplies the handles. A typical test marks positions inactive, calls open_with
// to select a register, and then uses the shifter directly. Data arguments are indexed by chain
// position, whereas the handle list holds the active devices only.
class JTAG_CHAIN_TEST : public SIM_TEST
{
protected:
    void SetUp() override
    {
        SIM_TEST::SetUp();
        install({sim_device("ar5c10", AR5C10_IDCODE), sim_device("ar5c10", AR5C10_IDCODE), sim_device("ar5c10", AR5C10_IDCODE)});
        m_chain = description(3);
        m_jtag = std::make_unique<PGME_JTAG_CHAIN>(m_chain);
        m_algorithm = std::make_unique<TEST_JTAG_ALGORITHM>(nullptr, m_jtag.get(), m_hardware.chain);
    }

    // Opens the devices and selects the register of `code` in every active device.
    void open_with(uint32_t code)
    {
        ASSERT_TRUE(m_algorithm->open());
        PGM_BIT_ARRAY instruction(10, code);
        // An inactive device gets BYPASS whatever its slot holds, so the same instruction can fill
        // all three slots.
        ASSERT_TRUE(m_jtag->load_ir({&instruction, &instruction, &instruction}, 0, m_algorithm->handles(), 0, nullptr));
    }

    static std::vector<unsigned char> pattern(std::size_t bytes, unsigned seed)
    {
        std::vector<unsigned char> made(bytes);
        // The value wraps at 256: seed 7 gives 7, 138, 13 and so on. As 131 is odd, no value
        // repeats within 256 bytes, so a lost or misplaced piece cannot go unnoticed.
        for (std::size_t i = 0; i < bytes; ++i)
            made[i] = static_cast<unsigned char>(i * 131 + seed);
        return made;
    }

    std::vector<PGM_CHAIN_ELEMENT*> m_chain;
    std::unique_ptr<PGME_JTAG_CHAIN> m_jtag;
    std::unique_ptr<TEST_JTAG_ALGORITHM> m_algorithm;
};
} // namespace

TEST_F(JTAG_CHAIN_TEST, ChunkedLoadIsOneScanWithContinuationFlags)
{
    // One device takes the data; the others are in BYPASS.
    m_algorithm->m_inactive = {0, 2};
    open_with(CODE_CONFIGURE);
    // Only position 1 is active, so its handle is the first in the list, not the second.
    HWL_OPEN* device = m_algorithm->handles()[0];
    const std::vector<unsigned char> data = pattern(DATA_BITS / 8, 7);
    // A piece size of 0 sends everything in one access. With 256 the 1000 bits go out as three
    // pieces of 256 and a rest of 232.
    for (unsigned chunk_bits : {0u, 256u})
    {
        m_world->clear_call_log();
        m_world->set_call_log(true);
        // The counter runs on across both passes, so it is compared with its value before the
        // load. Four separate scans would raise it by 4 instead of 1.
        const unsigned long updates = m_taps[1]->m_data.updates();
        ASSERT_TRUE(m_jtag->load_dr(DATA_BITS, data.data(), 0, device, 0, chunk_bits));
        m_world->set_call_log(false);

        // The pieces join into one scan: the register holds all 1000 bits after one update.
        EXPECT_EQ(m_taps[1]->m_data.updates(), updates + 1) << chunk_bits;
        std::vector<unsigned char> held(DATA_BITS / 8);
        m_taps[1]->m_data.value().copy_to_bytes(0, DATA_BITS, held.data());
        EXPECT_EQ(held, data) << chunk_bits;

        // The opening bracket in the prefix keeps out calls whose names merely begin the same way,
        // such as hwl_access_dr_multiple.
        std::vector<std::string> accesses;
        for (const std::string& line : m_world->call_log())
            if (line.rfind("hwl_access_dr(", 0) == 0)
                accesses.push_back(line);
        const std::vector<std::string> expected =
            chunk_bits == 0 ? std::vector<std::string>{"hwl_access_dr(1000 bits)"}
                            : std::vector<std::string>{"hwl_access_dr(256 bits)", "hwl_access_dr(256 bits)",
                                                       "hwl_access_dr(256 bits)", "hwl_access_dr(232 bits)"};
        EXPECT_EQ(accesses, expected);
    }
}

TEST_F(JTAG_CHAIN_TEST, VectorLoadAndSwapReachOnlyTheActiveDevices)
{
    m_algorithm->m_inactive = {1};
    open_with(CODE_CONFIGURE);
    PGM_BIT_ARRAY first(DATA_BITS), third(DATA_BITS), unused(DATA_BITS);
    first.init_array(pattern(DATA_BITS / 8, 1).data(), DATA_BITS);
    third.init_array(pattern(DATA_BITS / 8, 3).data(), DATA_BITS);
    // The arrays are given by chain position, so the inactive middle device needs a slot too,
    // though its contents go nowhere.
    ASSERT_TRUE(m_jtag->load_dr({&first, &unused, &third}, 0, m_algorithm->handles(), 0));
    EXPECT_EQ(m_taps[0]->m_data.updates(), 1u);
    EXPECT_EQ(m_taps[1]->m_data.updates(), 0u);
    EXPECT_EQ(m_taps[2]->m_data.updates(), 1u);

    // A swap hands back what the last update left in each register.
    PGM_BIT_ARRAY out_first(DATA_BITS), out_third(DATA_BITS), out_unused(DATA_BITS);
    // The patterns are sent crosswise, so each output must show the old contents of its own
    // register, not the data just shifted in.
    ASSERT_TRUE(m_jtag->swap_dr({&third, &unused, &first}, {&out_first, &out_unused, &out_third}, 0,
                                m_algorithm->handles(), 0));
    EXPECT_EQ(out_first, first);
    EXPECT_EQ(out_third, third);

    PGM_BIT_ARRAY read_first(DATA_BITS), read_third(DATA_BITS);
    // Reading back shows that the swap also stored its input: the two registers have now exchanged
    // contents.
    ASSERT_TRUE(m_jtag->read_dr({&read_first, &out_unused, &read_third}, false, 0, m_algorithm->handles(), 0));
    EXPECT_EQ(read_first, third);
    EXPECT_EQ(read_third, first);
}

TEST_F(JTAG_CHAIN_TEST, InstructionVectorLeavesInactiveDevicesInBypass)
{
    m_algorithm->m_inactive = {1};
    ASSERT_TRUE(m_algorithm->open());
    PGM_BIT_ARRAY configure(10, CODE_CONFIGURE), bypass(10, CODE_BYPASS);
    // Starts with a value the scan cannot return, so that the 1 checked below must have been
    // written by the call.
    unsigned long captured = 0xFFFF;
    ASSERT_TRUE(m_jtag->load_ir({&configure, &configure, &configure}, 0, m_algorithm->handles(), 0, &captured));
    EXPECT_EQ(m_taps[0]->instruction(), CODE_CONFIGURE);
    EXPECT_EQ(m_taps[1]->instruction(), CODE_BYPASS);
    EXPECT_EQ(m_taps[2]->instruction(), CODE_CONFIGURE);
    EXPECT_EQ(captured, 1u);  // what Capture-IR loads
}

TEST_F(JTAG_CHAIN_TEST, ReadLoopPacksTheBitsAfterTheSkippedOnes)
{
    m_algorithm->m_inactive = {0};
    open_with(CODE_STATUS);
    // The filler makes a byte that was never written stand out from the expected ones.
    std::vector<unsigned char> second(3, 0xEE), third(3, 0xEE);
    // The buffers are indexed by chain position, and the inactive device may have a null one.
    unsigned char* out[] = {nullptr, second.data(), third.data()};
    ASSERT_TRUE(m_jtag->read_dr_loop(out, READ_LOOP_BITS, m_algorithm->handles(), 3, 2));

    // Each scan captures 0x2A5 * k + 0x13 (k = 1, 2, 3); the 8 bits after the first 2 are kept.
    std::vector<unsigned char> expected;
    // For k = 1 the capture is 0x2B8, which gives 0xAE. For k = 2 the sum 0x55D is cut to the 10
    // bits 0x15D and gives 0x57. For k = 3 the sum 0x802 is cut to 2, and both of its low-order
    // bits are skipped, giving 0.
    for (unsigned k = 1; k <= 3; ++k)
        expected.push_back(static_cast<unsigned char>(((0x2A5u * k + 0x13u) & 0x3FF) >> 2));
    EXPECT_EQ(second, expected);
    EXPECT_EQ(third, expected);
}

TEST_F(JTAG_CHAIN_TEST, WriteLoopSendsEveryBlockAndTheLastTwice)
{
    open_with(CODE_USER0);
    const std::vector<unsigned char> blocks = {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A};
    const unsigned char* data[] = {blocks.data(), blocks.data() + 2, blocks.data() + 4};
    // A count of 0 succeeds and sends nothing, not even the repeat of the last block.
    ASSERT_TRUE(m_jtag->load_dr_loop(data, WRITE_LOOP_BITS, m_algorithm->handles(), 0, 0));
    for (TEST_TAP* tap : m_taps)
        EXPECT_TRUE(tap->m_blocks.empty());

    const unsigned char* two_blocks[] = {blocks.data(), blocks.data(), blocks.data()};
    // Blocks are read low byte first, so 0x34, 0x12 becomes 0x1234. With a count of 2 the second
    // block, 0x5678, is sent again at the end, and the third block in the buffer is not used.
    ASSERT_TRUE(m_jtag->load_dr_loop(two_blocks, WRITE_LOOP_BITS, m_algorithm->handles(), 2, 0));
    EXPECT_EQ(m_taps[0]->m_blocks, (std::vector<uint64_t>{0x1234, 0x5678, 0x5678}));
}

TEST_F(JTAG_CHAIN_TEST, ClientErrorsAreReportedAndFailTheShift)
{
    open_with(CODE_CONFIGURE);
    const std::vector<unsigned char> data(DATA_BITS / 8, 0x55);
    // The second access is the second of four pieces, so the failure comes in the middle of a
    // scan. One message is posted for it.
    m_world->inject_error("hwl_access_dr", 2, HWL_ERR_BAD_JTAG_CHAIN);
    EXPECT_FALSE(m_jtag->load_dr(DATA_BITS, data.data(), 0, m_algorithm->handles()[0], 0, 256));
    EXPECT_EQ(posted_ids(), (std::vector<unsigned>{209040}));
}

TEST_F(JTAG_CHAIN_TEST, ShapesTheClientCannotTakeAreProgrammingMistakes)
{
    ASSERT_TRUE(m_algorithm->open());
    PGM_BIT_ARRAY wide(33, 1);
    // Unlike a client error, which posts a message and returns false, a wrong shape raises an
    // internal error. The three cases are a 33-bit instruction, a piece of 12 bits, which is not a
    // whole number of bytes, and a swap whose output is shorter than its input.
    EXPECT_THROW(m_jtag->load_ir({&wide, &wide, &wide}, 0, m_algorithm->handles(), 0, nullptr), INTERNAL_ERROR);
    const std::vector<unsigned char> data(DATA_BITS / 8);
    EXPECT_THROW(m_jtag->load_dr(DATA_BITS, data.data(), 0, m_algorithm->handles()[0], 0, 12), INTERNAL_ERROR);
    PGM_BIT_ARRAY in(16), out(8);
    EXPECT_THROW(m_jtag->swap_dr(in, out, 0, m_algorithm->handles()[0], 0), INTERNAL_ERROR);
}

TEST_F(JTAG_CHAIN_TEST, PaddingCountsTheDevicesAroundAPosition)
{
    const PGM_JTAG_INFO tap8(8, 0x8, 0xFFFFFFFF), tap6(6, 0x6, 0xFFFFFFFF);
    const ZOZ_EZIICE* ir8 = ZOZ_EZIICE_INDEX::add_user_device("TEST_IR8", &tap8);
    const ZOZ_EZIICE* ir6 = ZOZ_EZIICE_INDEX::add_user_device("TEST_IR6", &tap6);
    ASSERT_TRUE(ir8 && ir6);
    PGM_CHAIN_ELEMENT a(ZOZ_EZIICE_INDEX::lookup_device("ar5c10")), b(ir8), c(ir6);
    std::vector<PGM_CHAIN_ELEMENT*> chain = chain_of({&a, &b, &c});
    PGME_JTAG_CHAIN shifter(chain);
    // Starting at 9 proves that the zeros expected further down are written by get_padding and
    // were not there already.
    unsigned after = 9, ir_after = 9, before = 9, ir_before = 9;
    shifter.set_padding(1);
    shifter.get_padding(after, ir_after, before, ir_before);
    // Seen from position 1, one device with a 6-bit instruction register lies after it, and one
    // with 10 bits, the ar5c10, lies before it.
    EXPECT_EQ((std::vector<unsigned>{after, ir_after, before, ir_before}), (std::vector<unsigned>{1, 6, 1, 10}));
    // DEFAULT_STATE stands for no single position and resets the four counts to 0.
    shifter.set_padding(static_cast<unsigned>(DEFAULT_STATE));
    shifter.get_padding(after, ir_after, before, ir_before);
    EXPECT_EQ((std::vector<unsigned>{after, ir_after, before, ir_before}), (std::vector<unsigned>{0, 0, 0, 0}));
}

TEST_F(JTAG_CHAIN_TEST, WithNoActivePositionNothingIsRead)
{
    m_algorithm->m_inactive = {0, 1, 2};
    // The devices are not opened in this test, so there are no handles. The shifter must succeed
    // without touching the null handle list or the null arrays, and must leave the capture
    // variable as it was.
    m_algorithm->set_active_device(DEFAULT_STATE, 0);
    const std::vector<const PGM_BIT_ARRAY*> none(3, nullptr);
    const std::vector<PGM_BIT_ARRAY*> no_captures(3, nullptr);
    unsigned long captured = 0xABCD;
    EXPECT_TRUE(m_jtag->load_ir(none, 0, nullptr, 16, &captured));
    EXPECT_EQ(captured, 0xABCDu);
    EXPECT_TRUE(m_jtag->load_dr(none, 0, nullptr, 16));
    EXPECT_TRUE(m_jtag->read_dr(no_captures, false, 0, nullptr, 16));
    EXPECT_TRUE(m_jtag->swap_dr(none, no_captures, 0, nullptr, 16));
    EXPECT_TRUE(m_posted.empty());
}

TEST_F(JTAG_CHAIN_TEST, ShifterBuiltWithAFlagArrayShiftsItsActivePositionsAtOnce)
{
    // The handle list comes from the algorithm while the flags below are set by hand, so both must
    // leave out the same position, or handles and devices would no longer match.
    m_algorithm->m_inactive = {1};
    ASSERT_TRUE(m_algorithm->open());
    // A caller's own flag array, given at construction instead of through set_mask.
    PGME_ALG_OP_MASK flags[3];
    flags[0].set_active(true);
    flags[2].set_active(true);
    // flags[1] is not set, and the shifter treats that position as inactive. No call to set_mask
    // is needed before the first shift.
    PGME_JTAG_CHAIN shifter(&m_chain, flags);
    EXPECT_EQ(shifter.size(), 3u);
    PGM_BIT_ARRAY configure(10, CODE_CONFIGURE);
    ASSERT_TRUE(shifter.load_ir({&configure, &configure, &configure}, 0, m_algorithm->handles(), 0, nullptr));
    EXPECT_EQ(m_taps[0]->instruction(), CODE_CONFIGURE);
    EXPECT_EQ(m_taps[1]->instruction(), CODE_BYPASS);
    EXPECT_EQ(m_taps[2]->instruction(), CODE_CONFIGURE);
}
