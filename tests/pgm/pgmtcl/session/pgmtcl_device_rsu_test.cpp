// RSU through the session: status and notifications reach the device, and the pointer block and
// sub-partition table are read from a flash image the test writes, refusing what flash got wrong.
#include "support/session_rsu_image.h"
#include "support/session_world.h"

#include "pgm/pgmtcl/pgmtcl_messages.h"
#include "pgm/pgmtcl/pgmtcl_rsu.h"
#include "platform/proglib/algo/pgmalgo_sdm_protocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

// Checks what a session returns and reports for remote system update requests, against a simulated
// SDM and a flash image the test builds. SetUp opens the session; write_image then loads the built
// image at flash address 0, and cpb and spt ask the session to read it back, true and false
// choosing between two stored copies. Simulated state, injected mailbox failures and recorded
// messages are shared through the fixture, so a test that provokes several refusals clears the
// messages in between. A record that cannot be accepted comes back as null, with at least one
// message.
class SessionRsu : public ::testing::Test, public SESSION_FIXTURE {
protected:
    void SetUp() override { ASSERT_TRUE(open_sdm_session()); }

    void write_image(const SESSION_RSU_IMAGE& image) { flash().load(0, image.build()); }
    std::unique_ptr<PGMTCL_RSU_CONFIG_POINTER_BLOCK> cpb(bool first)
    {
        // The session hands out a raw pointer that the caller must delete; wrapping it at once
        // frees it even when an assertion leaves the test early.
        return std::unique_ptr<PGMTCL_RSU_CONFIG_POINTER_BLOCK>(session->rsu_get_configuration_pointer_block(first));
    }
    std::unique_ptr<PGMTCL_RSU_SUB_PARTITION_TABLE> spt(bool first)
    {
        return std::unique_ptr<PGMTCL_RSU_SUB_PARTITION_TABLE>(session->rsu_get_sub_partition_table(first));
    }
};

TEST_F(SessionRsu, StatusAndNotificationsReachTheDevice)
{
    state.rsu.current_image = 0x2000000;
    state.rsu.retry_counter = 2;
    PGMTCL_RSU_STATUS status;
    ASSERT_TRUE(session->rsu_get_status(status));
    EXPECT_EQ(status.size(), 15u);  // the device reports the extended texts
    EXPECT_EQ(status[PGMTCL_RSU_STATUS_CURRENT_IMAGE], "0x0000000002000000");
    EXPECT_EQ(status[PGMTCL_RSU_STATUS_RETRY_COUNTER], "0x00000002");

    ASSERT_TRUE(session->rsu_image_update(0x00080000ull));
    EXPECT_EQ(state.rsu.updates, std::vector<uint64_t>{0x00080000ull});
    ASSERT_TRUE(session->rsu_reset_retry_counter());
    ASSERT_TRUE(session->rsu_clean_log());
    EXPECT_EQ(state.rsu.retry_counter_resets, 1u);
    EXPECT_EQ(state.rsu.log_clears, 1u);

    mailbox.inject({sdm_mbox::RSU_STATUS, sdm_mbox::NOT_ALLOWED});
    // Emptied first, so that the emptiness checked below shows the refused request added no
    // fields.
    status.clear();
    EXPECT_FALSE(session->rsu_get_status(status));
    EXPECT_TRUE(status.empty());
    EXPECT_EQ(messages.all().size(), 1u);
}

TEST_F(SessionRsu, PointerBlockAndSubPartitionTableFromFlash)
{
    SESSION_RSU_IMAGE image;
    // The name has exactly sixteen characters, and all of them are expected back below, none lost
    // to a terminator. It joins two default partitions, so it lands at index 2.
    image.partitions.push_back({"SIXTEEN_CHARS_XY", 0x300000, 0x1000, 2});
    write_image(image);

    const auto block = cpb(true);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->get_total_pointer_slots(), 4u);
    EXPECT_EQ(block->get_header_size(), 24u);
    EXPECT_EQ(block->get_block_size(), 4096u);
    // Of the four slots two hold a pointer, and only those count: index 2 is out of range although
    // the block has a slot there.
    ASSERT_EQ(block->get_pointers_count(), 2u);
    EXPECT_EQ(block->get_pointer(0), 0x100000u);
    EXPECT_EQ(block->get_pointer(1), 0x2000000u);
    EXPECT_THROW(block->get_pointer(2), std::out_of_range);
    // The two copies differ in their first pointer, 0x100000 against 0x101000, which shows that
    // the argument really selects another copy. The table versions 1 and 2 do the same for the
    // sub-partition table.
    EXPECT_EQ(cpb(false)->get_pointer(0), 0x101000u);

    const auto table = spt(true);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->get_version(), 1u);
    EXPECT_EQ(table->get_checksum(), 0xC0FFEEu);
    ASSERT_EQ(table->get_partitions_count(), 3u);
    EXPECT_EQ(table->get_partition(1)->name, "FACTORY_IMAGE");
    EXPECT_EQ(table->get_partition(1)->offset, 0x110000u);
    EXPECT_EQ(table->get_partition(1)->length, 0x200000u);
    EXPECT_EQ(table->get_partition(1)->flags, 1u);
    EXPECT_EQ(table->get_partition(2)->name, "SIXTEEN_CHARS_XY");
    EXPECT_THROW(table->get_partition(3), std::out_of_range);
    EXPECT_EQ(spt(false)->get_version(), 2u);

    image.partitions.clear();
    write_image(image);
    // A table without partitions is valid and must not be confused with a refused one. The count
    // drops from 3 to 0 in the same session, so the table is read from flash again on each
    // request.
    ASSERT_NE(spt(true), nullptr);
    EXPECT_EQ(spt(true)->get_partitions_count(), 0u);
    EXPECT_TRUE(messages.all().empty());
    EXPECT_FALSE(state.qspi_open);
}

TEST_F(SessionRsu, RecordsThatFlashGotWrongAreRefused)
{
    struct CASE {
        const char* what;
        void (*spoil)(SESSION_RSU_IMAGE&);
        bool pointer_block;
    };
    // Each entry spoils one field of an otherwise good image. The huge values also catch bounds
    // sums that wrap in 32 bits: 0xFFFFFFFF slots of 8 bytes plus the 24-byte header come to 0x10.
    // The tight pointer block case is (4096 - 24) / 8 + 1 = 510 slots, which need 4104 bytes of a
    // 4096-byte block.
    const CASE cases[] = {
        {"CPB with the SPT's magic", [](SESSION_RSU_IMAGE& i) { i.cpb_magic = 0x57713427; }, true},
        {"SPT with a bad magic", [](SESSION_RSU_IMAGE& i) { i.spt_magic = 0; }, false},
        {"CPB copy 1 erased", [](SESSION_RSU_IMAGE& i) { i.cpb_address[1] = 0xFFFFFFFF; }, true},
        {"SPT copy 0 at address 0", [](SESSION_RSU_IMAGE& i) { i.spt_address[0] = 0; }, false},
        {"CPB slot count past the block", [](SESSION_RSU_IMAGE& i) { i.total_pointer_slots = 0xFFFFFFFF; }, true},
        {"CPB pointers past the block", [](SESSION_RSU_IMAGE& i) { i.offset_to_pointers = 0xFFFFFFF0; }, true},
        {"CPB one slot too many", [](SESSION_RSU_IMAGE& i) { i.total_pointer_slots = (4096 - 24) / 8 + 1; }, true},
        {"SPT partition count past the table", [](SESSION_RSU_IMAGE& i) { i.partition_count = 0x10000000; }, false},
        {"SPT one partition too many", [](SESSION_RSU_IMAGE& i) { i.partition_count = 128; }, false},
    };
    for (const CASE& c : cases) {
        // A fresh image for every case keeps the previous defect from causing this refusal.
        SESSION_RSU_IMAGE image;
        c.spoil(image);
        write_image(image);
        messages.clear();
        const bool refused = c.pointer_block ? cpb(true) == nullptr : spt(true) == nullptr;
        EXPECT_TRUE(refused) << c.what;
        // Must stop the test here, because the next check indexes the first message.
        ASSERT_FALSE(messages.all().empty()) << c.what;
        EXPECT_EQ(messages.ids()[0], c.pointer_block ? unsigned(EPGMTCL_RSU_CONFIG_POINTER_BLOCK_MISSING)
                                                     : unsigned(EPGMTCL_RSU_SUB_PARTITION_TABLE_MISSING))
            << c.what;
        EXPECT_FALSE(state.qspi_open) << c.what;
    }
    // The largest counts that fit are taken.
    SESSION_RSU_IMAGE image;
    // One below the refused 128, so the two cases together pin the exact limit.
    image.partition_count = 127;
    write_image(image);
    const auto table = spt(true);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->get_partitions_count(), 127u);
}

TEST_F(SessionRsu, UnreadableFlashIsTheDevicesFailure)
{
    write_image(SESSION_RSU_IMAGE());
    mailbox.inject({sdm_mbox::QSPI_READ, sdm_mbox::FLASH_FAILED});
    EXPECT_EQ(cpb(true), nullptr);
    // The order matters: the missing pointer block is reported first, then the device's own
    // failure under another message.
    ASSERT_EQ(messages.all().size(), 2u);
    EXPECT_EQ(messages.ids()[0], unsigned(EPGMTCL_RSU_CONFIG_POINTER_BLOCK_MISSING));
    EXPECT_NE(messages.ids()[1], unsigned(EPGMTCL_RSU_CONFIG_POINTER_BLOCK_MISSING));

    // The record itself cannot be read: only the device's failure.
    messages.clear();
    mailbox.inject({sdm_mbox::QSPI_READ, sdm_mbox::FLASH_FAILED, false, false, 1, 1});
    EXPECT_EQ(spt(true), nullptr);
    EXPECT_EQ(messages.all().size(), 1u);
    // The flash interface must be closed on the failure path too, not just after a good read.
    EXPECT_FALSE(state.qspi_open);
}

}  // namespace
