/*
 * Tests the manual chain probe and the helper that opens and locks a device, on a simulated chain
 * whose middle TAP is a dummy. The probe counts every TAP, while device positions skip the dummy,
 * so the third TAP is device position 1. The other tests use two lookups of the same cable as
 * rival sessions and check which error the loser gets.
 */
#include "platform/jtagapi/jtagapi_rudu.h"
#include "platform/jtagapi/jtagapi_rudu_manual.h"

#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class RuduTest : public SIM_WORLD_TEST
{
protected:
    void SetUp() override
    {
        SIM_WORLD_TEST::SetUp();
        SIM_CABLE& cable = world().add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG);
        sim_add_device(cable, sim_spec("generic", "ar5c10", 0x020B10DD, 10));
        // The dummy has a four-bit instruction register between two of ten bits, so a client that
        // forgot to pad over it would shift the wrong bits into its neighbours.
        sim_add_device(cable, sim_spec("dummy", "DAP", 0x4BA00477, 4));
        sim_add_device(cable, sim_spec("generic", "zb2c240", 0x020A10DD, 10));
    }
};

TEST_F(RuduTest, ManualProbeReportsDummyTaps)
{
    HWL_HARDWARE cable = find_cable();
    RUDU_MANUAL probe("Pellwin Programmer", cable.chain);
    ASSERT_TRUE(probe.open_chain("Pellwin Programmer"));
    unsigned long taps = 0, devices = 0;
    // The caller owns the returned array and must free it with delete[], which the array form of
    // unique_ptr does.
    std::unique_ptr<RUDU_TAP_INFO[]> info(probe.get_chain_info(&taps, &devices));
    ASSERT_TRUE(info);
    EXPECT_EQ(3ul, taps);
    EXPECT_EQ(2ul, devices);
    EXPECT_FALSE(info[0].is_dummy);
    EXPECT_TRUE(info[1].is_dummy);
    EXPECT_EQ(4u, info[1].ir_length);
    EXPECT_FALSE(info[2].is_dummy);
    EXPECT_EQ(0x020A10DDu, info[2].idcode);
    probe.close_chain();
    // Chain information is available only while the probe has the chain open.
    EXPECT_EQ(nullptr, probe.get_chain_info(&taps, &devices));

    // The scan's device positions skip the dummy TAP, and the client pads over it.
    unsigned long count = 0;
    EXPECT_EQ(HWL_ERR_NEED_BUFFER, hwl_read_device_chain(cable.chain, &count, nullptr, true));
    EXPECT_EQ(2ul, count);
    HWL_OPEN* last = nullptr;
    // Position 1 is the part behind the dummy TAP, as the IDCODE read below confirms.
    ASSERT_EQ(HWL_OK, RUDU::open_hwl_device(cable.chain, 1, &last, nullptr, 0, "test", true, true));
    uint32_t idcode = 0;
    ASSERT_EQ(HWL_OK, hwl_access_ir(last, 0x006, nullptr, 0));
    ASSERT_EQ(HWL_OK, hwl_access_dr(last, 32, 0, 0, 0, nullptr, 0, 32, reinterpret_cast<unsigned char*>(&idcode)));
    EXPECT_EQ(0x020A10DDu, idcode);
}

TEST_F(RuduTest, ManualProbeDoesNotOpenAChainInUse)
{
    HWL_HARDWARE owner = find_cable(), prober = find_cable();
    ASSERT_EQ(HWL_OK, hwl_lock_chain(owner.chain, 0));
    RUDU_MANUAL probe("probe", prober.chain);
    // With the chain locked by the other session the open fails, and the probe then has no
    // information to give.
    EXPECT_FALSE(probe.open_chain("probe"));
    unsigned long taps = 0, devices = 0;
    EXPECT_EQ(nullptr, probe.get_chain_info(&taps, &devices));
}

TEST_F(RuduTest, OpenHwlDeviceOpensAndLocksOrLeavesNothingOpen)
{
    HWL_HARDWARE alpha = find_cable(), beta = find_cable();
    HWL_OPEN* first = nullptr;
    ASSERT_EQ(HWL_OK, RUDU::open_hwl_device(alpha.chain, 0, &first, nullptr, 0, "Alpha", true, true));
    EXPECT_EQ(HWL_ERR_NOT_LOCKED, [&] {
        // Beta may not use the chain even through a handle to another device, because Alpha locked
        // its device.
        HWL_OPEN* other = nullptr;
        hwl_open_device(beta.chain, 1, &other, nullptr, 0, "Beta");
        return hwl_access_ir(other, 0x006, nullptr, 0);
    }()) << "the device lock holds the chain for Alpha";

    // Starts as a non-null junk value, so the null check after the failed open proves that the
    // helper clears the pointer.
    HWL_OPEN* second = reinterpret_cast<HWL_OPEN*>(1);
    // The flag after the client name decides which lock is refused: with false the device lock
    // fails, with true the chain lock already does.
    EXPECT_EQ(HWL_ERR_DEVICE_LOCKED, RUDU::open_hwl_device(beta.chain, 1, &second, nullptr, 0, "Beta", false, true));
    EXPECT_EQ(nullptr, second);
    EXPECT_EQ(HWL_ERR_CHAIN_IN_USE, RUDU::open_hwl_device(beta.chain, 1, &second, nullptr, 0, "Beta", true, true));
    EXPECT_EQ(HWL_OK, hwl_unlock(first));
    // Alpha's lock is released first, so that the missing position is the error reported. Three
    // TAPs less the dummy leave positions 0 and 1.
    EXPECT_EQ(HWL_ERR_NO_DEVICE, RUDU::open_hwl_device(beta.chain, 2, &second, nullptr, 0, "Beta", true, true));
}

} // namespace
