/*
 * Checks the simulated SDM device as part of a JTAG chain, along with the helper that writes
 * remote update structures into a flash image. Worlds come from hardware description text or from
 * a ready-made test world, and the tests then look at the device's state behind its TAP. A change
 * to the design's TAP is first recorded in that state and reaches the chain at the next
 * Test-Logic-Reset, which shifts the positions of the devices behind it. The layout test needs no
 * device: it writes to a flash object and reads the raw bytes back.
 */
#include "platform/sim/sdm/sim_sdm_device.h"

#include "platform/proglib/algo/pgmalgo_sdm_protocol.h"
#include "platform/sim/sim_hardware_file.h"
#include "support/sdm_direct_mailbox.h"
#include "support/sdm_rsu_layout.h"
#include "support/sdm_world.h"

#include <gtest/gtest.h>

namespace {

TEST(SdmDevice, DefaultWorldHasAnSdmWithQspiFlash)
{
    SIM_HARDWARE_FILE_ERROR error;
    std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(sim_default_hardware_text(), error);
    ASSERT_NE(world, nullptr) << error.message;
    SIM_CHAIN& chain = world->cable(0).chain();
    SIM_SDM_DEVICE* sdm = nullptr;
    // The SDM's position in the default chain is not assumed; the search stops at the first device
    // of that type.
    for (size_t i = 0; i < chain.size() && !sdm; ++i)
        sdm = dynamic_cast<SIM_SDM_DEVICE*>(&chain.device(i));
    ASSERT_NE(sdm, nullptr);
    ASSERT_NE(sdm->state().qspi[0], nullptr);
    // 8 << 20 is 8 MiB, or 8388608 bytes.
    EXPECT_EQ(sdm->state().qspi[0]->size(), 8u << 20);
    // The mailbox side and the JTAG side have to report the same idcode for one device.
    EXPECT_EQ(sdm->state().idcode, sdm->idcode());
}

TEST(SdmDevice, FlashOptionsOfTheDescription)
{
    SIM_HARDWARE_FILE_ERROR error;
    std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(
        "cable \"C\" pid=1 features=1\n"
        "device sdm name=s idcode=0x0341A0DD ir=10 qspi0_size=0 qspi2_size=65536 qspi2_id=0x0018BAC2\n",
        error);
    ASSERT_NE(world, nullptr) << error.message;
    auto& sdm = dynamic_cast<SIM_SDM_DEVICE&>(world->cable(0).chain().device(0));
    // A size of 0 leaves the chip select without a flash, seen as a null pointer rather than an
    // empty flash object.
    EXPECT_EQ(sdm.state().qspi[0], nullptr);
    ASSERT_NE(sdm.state().qspi[2], nullptr);
    EXPECT_EQ(sdm.state().qspi[2]->jedec_id(), 0x0018BAC2u);
}

// The design's TAP joins and leaves the chain at the Test-Logic-Reset that follows the design's change,
// not before.
TEST(SdmDevice, DesignTapGoesInFrontOfTheSdmAtTheNextReset)
{
    SIM_SDM_DEVICE& sdm = sdm_install_test_world();
    SIM_CHAIN& chain = sim_world().cable(0).chain();
    // Set directly in the state, as configuring a design would do: TAP present, its idcode, and 4
    // bits of instruction register.
    sdm.state().extra_tap = {true, 0x4BA06477, 4};
    ASSERT_TRUE(sdm.tap_change_pending());
    // Moving to Shift-DR does not pass through reset, so the chain keeps its three devices while
    // the change waits.
    chain.goto_state(SIM_TAP_DRSHIFT);
    EXPECT_EQ(chain.size(), 3u);
    // The generation has to differ once the chain is rebuilt, so a user of the chain can tell that
    // its device positions are out of date.
    const unsigned long generation = chain.generation();
    chain.test_logic_reset();
    EXPECT_NE(chain.generation(), generation);
    ASSERT_EQ(chain.size(), 4u);
    // The new TAP takes position 1, which was the SDM's, and pushes the SDM to position 2.
    EXPECT_EQ(chain.device(1).idcode(), 0x4BA06477u);
    EXPECT_EQ(&chain.device(2), &sdm);
    EXPECT_FALSE(sdm.tap_change_pending());

    PGMALGO_SIM_DIRECT direct;
    direct.attach_chain(chain);
    std::vector<uint32_t> response;
    // Mailbox access goes by chain position: the SDM answers at its new place, while the design's
    // TAP at position 1 has no mailbox.
    EXPECT_TRUE(direct.mailbox_exchange(2, {sdm_mbox::header(sdm_mbox::GET_IDCODE, 0)}, response));
    EXPECT_FALSE(direct.mailbox_exchange(1, {sdm_mbox::header(sdm_mbox::GET_IDCODE, 0)}, response));

    sdm.state().extra_tap.present = false;
    // Reaching the reset state by navigation applies the change just as test_logic_reset() does,
    // and the SDM returns to position 1.
    chain.goto_state(SIM_TAP_RESET);
    EXPECT_EQ(chain.size(), 3u);
    EXPECT_EQ(&chain.device(1), &sdm);
}

// Assembles a little-endian word. The caller must keep at + 3 inside the vector.
uint32_t read32(const std::vector<uint8_t>& bytes, size_t at)
{
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 | uint32_t(bytes[at + 3]) << 24;
}

TEST(SdmRsuLayout, StructuresLandAtTheirAddresses)
{
    SIM_SDM_QSPI_FLASH flash(0x0019BA20, 256 * 1024);
    SDM_RSU_LAYOUT layout;
    // The second slot is an unused pointer, all ones, to show that it is still written and
    // counted. The partition address 0x200000 lies beyond this 256 KiB flash, which does no harm
    // because the address is merely stored in the table.
    layout.pointer_slots = {0x100000, ~0ull};
    layout.partitions = {{"BOOT_INFO", 0x0, 0x10000, 1}, {"0123456789ABCDEF", 0x200000, 0x1000, 0}};
    sdm_write_rsu_layout(flash, layout);
    const std::vector<uint8_t>& b = flash.bytes();
    EXPECT_EQ(read32(b, 0x1F00 + 48), 0x10000u);
    EXPECT_EQ(read32(b, 0x1F00 + 88), 0x13000u);
    EXPECT_EQ(read32(b, 0x11000), SDM_RSU_LAYOUT::CPB_MAGIC);
    // Two slots are counted, the unused one included. Slots are 8 bytes each from offset 32, so
    // slot 0 is at 32 and slot 1 at 40.
    EXPECT_EQ(read32(b, 0x10000 + 20), 2u);
    EXPECT_EQ(read32(b, 0x10000 + 32), 0x100000u);
    EXPECT_EQ(read32(b, 0x10000 + 40), 0xFFFFFFFFu);
    EXPECT_EQ(read32(b, 0x12000), SDM_RSU_LAYOUT::SPT_MAGIC);
    EXPECT_EQ(read32(b, 0x12000 + 8), 2u);
    // Partition entries follow a 32-byte header and are 32 bytes long: entry 0 at 32, entry 1 at
    // 64. The name takes the first 16 bytes and the address follows at entry offset 16.
    // "BOOT_INFO" has nine letters, so its zero byte is at index 9.
    EXPECT_EQ(b[0x12000 + 32], 'B');
    EXPECT_EQ(b[0x12000 + 32 + 9], 0); // name ends with a zero byte
    EXPECT_EQ(b[0x12000 + 64 + 15], 'F'); // a 16-character name fills its field
    EXPECT_EQ(read32(b, 0x12000 + 64 + 16), 0x200000u);
}

} // namespace
