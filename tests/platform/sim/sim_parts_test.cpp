/*
 * Exercises the building blocks of a simulated device: memory with flash behaviour, a status
 * register timed by the virtual clock, and a register that hands scanned bits to a callback. The
 * first two are called directly, while the last is reached through the hardware layer, from
 * opening the device through an instruction scan to a data scan across a chain of three.
 */
#include "platform/sim/sim_tap.h"

#include "platform/corelib/corelib_general.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

namespace {

TEST(SimParts, MemoryArrayKeepsWhatWasProgrammedWithFlashSemantics)
{
    // 64 bytes in blocks of 16, so block 1 spans addresses 16 to 31.
    SIM_MEMORY_ARRAY flash(64, 16);
    EXPECT_TRUE(flash.is_blank());
    const unsigned char first[2] = {0xF0, 0x0F}, second[2] = {0x3C, 0xFF};
    ASSERT_TRUE(flash.program(16, first, 2));
    // Programming ANDs into what is there: 0xF0 with 0x3C leaves 0x30, and 0x0F with 0xFF stays
    // 0x0F.
    ASSERT_TRUE(flash.program(16, second, 2));
    unsigned char read[3];
    flash.read(16, read, 2);
    EXPECT_EQ(0x30, read[0]) << "programming only clears bits";
    EXPECT_EQ(0x0F, read[1]);
    EXPECT_FALSE(flash.is_blank(16, 16));
    EXPECT_TRUE(flash.is_blank(0, 16));

    flash.set_block_failing(1, true);
    EXPECT_FALSE(flash.erase_block(1));
    EXPECT_FALSE(flash.program(30, first, 2)) << "a range that touches the failing block";
    EXPECT_TRUE(flash.program(32, first, 2));
    // The result is false because of block 1, but the erase must not stop there: the bytes just
    // programmed at 32 have to be blank again.
    EXPECT_FALSE(flash.erase_all());
    EXPECT_TRUE(flash.is_blank(32, 2)) << "the other blocks were erased";
    EXPECT_FALSE(flash.program(63, first, 2)) << "past the end";
    // Only read[0] comes from the array; the other two bytes lie past address 63.
    flash.read(63, read, 3);
    EXPECT_EQ(0xFF, read[1]) << "outside reads as erased";
    EXPECT_TRUE(flash.write(0, first, 2));
}

TEST(SimParts, StatusRegisterIsBusyForATimeOrForEver)
{
    gen_clock_set_virtual(true);
    SIM_STATUS_REGISTER status(8, 1, 0);
    status.set_flag(5, true);
    // 0x22 is flag 5 plus bit 1, which is set while ready; when busy, bit 1 gives way to bit 0 and
    // the value becomes 0x21.
    EXPECT_EQ(0x22u, status.captured_value().value());
    status.set_busy_for_us(100);
    EXPECT_EQ(0x21u, status.captured_value().value());
    // Exactly the stated time is enough to end the busy state.
    gen_clock_advance_us(100);
    EXPECT_FALSE(status.is_busy());
    status.set_stuck_busy(true);
    gen_clock_advance_us(1000000);
    EXPECT_TRUE(status.is_busy());
}

// A configuration port sees every bit of a long scan in order, whatever the chain around it.
class STREAM_DEVICE : public SIM_TAP_DEVICE
{
public:
    explicit STREAM_DEVICE(const SIM_DEVICE_DESCRIPTION& description) : SIM_TAP_DEVICE(description)
    {
        // The callback holds this, so the device must stay at one address, as it does behind its
        // unique_ptr. Appending keeps the order even if bits arrive in pieces.
        add_register(0x002, std::make_unique<SIM_STREAM_REGISTER>([this](const SIM_BITS_VIEW& bits) { received.append(bits); }));
    }
    SIM_BITS received;
};

class SimPartsWorld : public SIM_WORLD_TEST
{
};

TEST_F(SimPartsWorld, StreamRegisterReceivesAWholeBitstreamInOneScan)
{
    SIM_CABLE& sim_cable = world().add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG);
    sim_add_device(sim_cable, sim_spec("generic", "before", 0x020B10DD, 10));
    auto& device = static_cast<STREAM_DEVICE&>(
        sim_cable.chain().add(std::make_unique<STREAM_DEVICE>(sim_spec("stream", "config", 0x020A10DD, 10))));
    sim_add_device(sim_cable, sim_spec("generic", "after", 0x0341A0DD, 6));
    HWL_HARDWARE cable = find_cable();
    HWL_OPEN* handle = nullptr;
    // Index 1 is the middle device, which leaves one TAP on each side of it.
    ASSERT_EQ(HWL_OK, hwl_open_device(cable.chain, 1, &handle, nullptr, 0, "test"));
    ASSERT_EQ(HWL_OK, hwl_access_ir(handle, 0x002, nullptr, 0));
    std::vector<unsigned char> bitstream(12500);
    // Mixing in the shifted index keeps the pattern from repeating every 256 bytes (byte 0 is 0,
    // byte 256 is 8), so a lost or swapped block would show.
    for (std::size_t i = 0; i < bitstream.size(); ++i)
        bitstream[i] = static_cast<unsigned char>(i ^ (i >> 5));
    ASSERT_EQ(HWL_OK, hwl_access_dr(handle, 100000, 0, 0, 100000, bitstream.data(), 0, 0, nullptr));
    // Every bit that passes the port reaches it: the capture of the TAP on its TDI side and the padding
    // bit meant for the TAP nearer TDO come first, then the bitstream.
    ASSERT_EQ(100002u, device.received.size());
    EXPECT_EQ(SIM_BITS::from_bytes(bitstream.data(), 100000), device.received.slice(2, 100000));
}

} // namespace
