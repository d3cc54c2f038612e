/*
 * Drives the multi-device engine against a simulated chain of three TAPs with ten-bit instruction
 * registers. The engine works in stages: positions are set up, the devices opened, accesses
 * described per position, then sends are queued and flush() runs them. Both tests look at the
 * simulated instruction registers before and after the flush to show when the hardware is really
 * touched.
 */
#include "platform/jtagapi/jtagapi_rudu_engine.h"

#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

class RuduEngineTest : public SIM_WORLD_TEST
{
protected:
    void SetUp() override
    {
        SIM_WORLD_TEST::SetUp();
        SIM_CABLE& cable = world().add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG);
        for (uint32_t idcode : {0x020B10DDu, 0x020A10DDu, 0x0341A0DDu})
            sim_add_device(cable, sim_spec("generic", "part", idcode, 10));
    }
};

TEST_F(RuduEngineTest, QueuedAccessesOfSetUpPositionsGoOutInOneScan)
{
    HWL_HARDWARE cable = find_cable();
    RUDU_ENGINE engine("JTAG ISP multi-device test", cable.chain, 3, HWL_PACK_MULTIPLE);
    // Position 1 is left out on purpose. It stays inactive in the engine, and the flushed
    // instruction scan puts it in BYPASS, ten ones or 0x3FF.
    engine.setup_element(0, 77, HWL_CLAIM_EXCLUSIVE);
    engine.setup_element(2, 77, HWL_CLAIM_EXCLUSIVE);
    EXPECT_FALSE(engine.is_possible_active(1));
    ASSERT_EQ(HWL_OK, engine.open_hwl_devices(-1));

    for (unsigned long position : {0ul, 2ul}) {
        engine.set_instruction(10, 0x00E, position);
        engine.set_dr_access(32, 32, 32, position, 0);
    }
    // Taken after opening, so that a difference later can come only from the queued instruction
    // scan.
    const uint32_t before = world().cable(0).chain().device(2).instruction();
    ASSERT_EQ(HWL_OK, engine.send_instruction(16, false));
    EXPECT_EQ(before, world().cable(0).chain().device(2).instruction()) << "shifted before flush";
    ASSERT_EQ(HWL_OK, engine.flush());
    EXPECT_EQ(0x00Eu, world().cable(0).chain().device(2).instruction());
    EXPECT_EQ(0x3FFu, world().cable(0).chain().device(1).instruction());

    const uint32_t first = 0x12345678, last = 0x9ABCDEF0;
    // The write buffers belong to the engine, one per position, and must be filled before the send
    // that uses them.
    std::memcpy(engine.get_element_write_dr_data(0), &first, 4);
    std::memcpy(engine.get_element_write_dr_data(2), &last, 4);
    ASSERT_EQ(HWL_OK, engine.send_dr(1));

    // The same accesses again, reading into a caller's buffer for position 2.
    uint32_t caller = 0;
    // Position 2 now reads straight into caller, while position 0 keeps the engine's own buffer.
    // The variable has to outlive the flush, which is when the scan is sure to have run.
    engine.set_dr_read_access_ptr(32, reinterpret_cast<unsigned char*>(&caller), 2);
    ASSERT_EQ(HWL_OK, engine.send_dr(3));
    ASSERT_EQ(HWL_OK, engine.flush());
    uint32_t own = 0;
    std::memcpy(&own, engine.get_element_read_dr_data(0), 4);
    // The second scan captures what the first one wrote, so each position reads back its own
    // earlier value.
    EXPECT_EQ(first, own);
    EXPECT_EQ(last, caller);

    engine.reset(-1);
    // After a reset of all positions (-1) the engine has no data buffer left to hand out.
    EXPECT_EQ(nullptr, engine.get_element_write_dr_data(0));
    EXPECT_EQ(HWL_OK, engine.close_hwl_devices(-1));
    // A second lookup of the cable gives a separate session, so its lock with a timeout of 0
    // succeeds only if the engine let go.
    HWL_HARDWARE other = find_cable();
    EXPECT_EQ(HWL_OK, hwl_lock_chain(other.chain, 0)) << "closing released the engine's lock";
}

TEST_F(RuduEngineTest, QueuedWorkRunsOnlyAtFlushAndItsErrorsComeFromThere)
{
    HWL_HARDWARE cable = find_cable();
    RUDU_ENGINE engine("JTAG ISP multi-device test", cable.chain, 3, HWL_PACK_MULTIPLE);
    engine.setup_element(1, 77, HWL_CLAIM_EXCLUSIVE);
    ASSERT_EQ(HWL_OK, engine.open_hwl_devices(-1));
    const uint32_t before = world().cable(0).chain().device(1).instruction();
    engine.set_instruction(10, 0x00E, 1);
    engine.set_dr_access(32, 32, 32, 1, 0);
    ASSERT_EQ(HWL_OK, engine.send_instruction(16, false));
    // Each queued step returns HWL_OK without having run, so success here says nothing yet about
    // the hardware.
    ASSERT_EQ(HWL_OK, engine.send_dr(1));
    ASSERT_EQ(HWL_OK, engine.delay(100));
    EXPECT_EQ(before, world().cable(0).chain().device(1).instruction());
    // The handle goes away before the queue runs: the failure shows at flush.
    engine.close_hwl_devices(-1);
    EXPECT_NE(HWL_OK, engine.flush());
}

} // namespace
