/*
 * Builds messages through their creator functions and compares them with expected numbers, kinds
 * and texts, then follows them through pgmtcl_post_message. The route depends on the interpreter
 * and the kind: without an interpreter the message reaches the recorder, with one an error becomes
 * the Tcl result and information goes to standard output. Null and suppressed messages show up in
 * none of these places. Suppression is a flag in the process-wide default index, so the tests that
 * set it also clear it again.
 */
#include "pgm/pgmtcl/pgmtcl_messages.h"

#include "support/message_recorder.h"
#include "support/pgmtcl/tcl_test_interp.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

struct CATALOGUE_ROW {
    // A factory rather than a finished message, so the row can stay constant while each use builds
    // and owns a fresh object.
    std::function<MSG_POST*()> create;
    unsigned id;
    MSG_POST_TYPE type;
    const char* identifier;
    const char* text;
};

// The sample arguments reappear in the expected texts: -7 shows that the sign is kept, and "/tmp/a
// b.sof" that a path with a space is inserted without quotes. The table is a function-local
// static, so the returned reference stays valid.
const std::vector<CATALOGUE_ROW>& catalogue()
{
    static const std::vector<CATALOGUE_ROW> rows = {
        {[] { return new_epgmtcl_invalid_device_index(0); }, 22583, MSG_ERROR, "EPGMTCL_INVALID_DEVICE_INDEX",
         "Device index 0 is invalid. The device index must start with 1."},
        {[] { return new_epgmtcl_unsupported_operation_on_device(3); }, 22584, MSG_ERROR,
         "EPGMTCL_UNSUPPORTED_OPERATION_ON_DEVICE",
         "Requested operation is not supported for the target device at device index 3."},
        {[] { return new_epgmtcl_chain_is_smaller(5); }, 22585, MSG_ERROR, "EPGMTCL_CHAIN_IS_SMALLER",
         "Device index 5 must be less than device index of physical JTAG chain. Check board or choose legal device "
         "index."},
        {[] { return new_epgmtcl_no_hardware_cable(); }, 22586, MSG_ERROR, "EPGMTCL_NO_HARDWARE_CABLE",
         "Programming hardware cable not detected"},
        {[] { return new_epgmtcl_multiple_hardware_cables(); }, 22587, MSG_ERROR, "EPGMTCL_MULTIPLE_HARDWARE_CABLES",
         "More than one programming cable found in available hardware list but correct programming cable is not "
         "specified"},
        {[] { return new_ipgmtcl_hardware_frequency_auto_adjusted("16 MHz"); }, 22588, MSG_INFO,
         "IPGMTCL_HARDWARE_FREQUENCY_AUTO_ADJUSTED", "Hardware frequency is auto-adjusted to 16 MHz"},
        {[] { return new_epgmtcl_fail_to_scan_chain(-7); }, 22589, MSG_ERROR, "EPGMTCL_FAIL_TO_SCAN_CHAIN",
         "Fail to scan JTAG chain. Error code -7."},
        {[] { return new_epgmtcl_file_io_error("/tmp/a b.sof"); }, 22600, MSG_ERROR, "EPGMTCL_FILE_IO_ERROR",
         "Cannot save or open file /tmp/a b.sof"},
        {[] { return new_epgmtcl_rsu_sub_partition_table_missing(); }, 22613, MSG_ERROR,
         "EPGMTCL_RSU_SUB_PARTITION_TABLE_MISSING",
         "Failed to find the Remote System Update (RSU) sub-partition table (SPT) from flash. Ensure the flash "
         "device is formatted with the RSU layout."},
        {[] { return new_epgmtcl_rsu_config_pointer_block_missing(); }, 22614, MSG_ERROR,
         "EPGMTCL_RSU_CONFIG_POINTER_BLOCK_MISSING",
         "Failed to find the Remote System Update (RSU) configuration pointer block (CPB) from flash. Ensure the "
         "flash device is formatted with the RSU layout."},
        {[] { return new_epgmtcl_corrupted_file("a.sof", "corrupted", "Bad header"); }, 22650, MSG_ERROR,
         "EPGMTCL_CORRUPTED_FILE", "File a.sof is corrupted. Bad header."},
    };
    return rows;
}

TEST(PgmtclMessages, CreatorsBuildTheCatalogue)
{
    for (const CATALOGUE_ROW& row : catalogue()) {
        const std::unique_ptr<MSG_POST> message(row.create());
        EXPECT_EQ(message->get_id(), row.id);
        EXPECT_EQ(message->get_type(), row.type) << row.id;
        EXPECT_EQ(message->get_identifier(), row.identifier);
        EXPECT_STREQ(message->get_msg_text_c_str(), row.text);
        // A creator can also hand back a null message, as it does for a suppressed number, so this
        // confirms that a real one was built.
        EXPECT_FALSE(message->is_null());
    }
}

// The list holds one number more than catalogue(): 22582 is registered but has no creator row
// there.
TEST(PgmtclMessages, TwelveNumbersRegisteredAtLoad)
{
    const std::vector<std::pair<unsigned, MSG_POST_TYPE>> expected = {
        {22582, MSG_ERROR}, {22583, MSG_ERROR}, {22584, MSG_ERROR}, {22585, MSG_ERROR},
        {22586, MSG_ERROR}, {22587, MSG_ERROR}, {22588, MSG_INFO},  {22589, MSG_ERROR},
        {22600, MSG_ERROR}, {22613, MSG_ERROR}, {22614, MSG_ERROR}, {22650, MSG_ERROR},
    };
    for (const auto& [id, type] : expected) {
        // Starts as a kind that no row expects, so a lookup that returned true without writing the
        // kind would fail the comparison below.
        MSG_POST_TYPE kind = MSG_PROMPT;
        ASSERT_TRUE(msg_get_registered_kind(id, &kind)) << id;
        EXPECT_EQ(kind, type) << id;
    }
    MSG_POST_TYPE kind;
    // 22590 falls in the gap between 22589 and 22600; only the return value is read here.
    EXPECT_FALSE(msg_get_registered_kind(22590, &kind));
}

TEST(PgmtclMessages, SuppressedInformationIsTheNullMessage)
{
    MSG_INDEX::get_default_index().set_suppressed(22588, true);
    const std::unique_ptr<MSG_POST> message(new_ipgmtcl_hardware_frequency_auto_adjusted("6 MHz"));
    // Cleared before the expectations run. The message must still be null afterwards, which shows
    // that suppression is decided when the message is created, not when it is queried.
    MSG_INDEX::get_default_index().set_suppressed(22588, false);
    EXPECT_TRUE(message->is_null());
    EXPECT_EQ(message->get_type(), MSG_INFO);
}

class PgmtclPosting : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_interp.capture_stdout();
        // Tcl's set returns the value it stores, so the interpreter result is now "untouched";
        // tests use that to see whether posting replaced the result.
        m_interp.eval("set keep untouched");
    }

    PGMTEST_MESSAGE_RECORDER m_recorder;
    // Bound to a member of m_recorder, so it must be declared after it. Reads through it see
    // messages as they are recorded.
    std::vector<MSG_RECORD>& m_posted = m_recorder.records;
    TCL_TEST_INTERP m_interp;
};

TEST_F(PgmtclPosting, WithoutInterpreterTheMessageServiceGetsIt)
{
    pgmtcl_post_message(new_epgmtcl_chain_is_smaller(5), nullptr);
    ASSERT_EQ(m_posted.size(), 1u);
    EXPECT_EQ(m_posted[0].id, 22585u);
    EXPECT_EQ(m_posted[0].type, MSG_ERROR);
    // rfind with position 0 can match only at the start, so this is a prefix test and the advice
    // that ends the text is not compared.
    EXPECT_EQ(m_posted[0].text.rfind("Device index 5 must be less than device index of physical JTAG chain", 0), 0u);
}

TEST_F(PgmtclPosting, ErrorBecomesTheResultVerbatim)
{
    // The file name carries %d and %s, which would be altered if the text were ever used as a
    // format string on its way to the result.
    pgmtcl_post_message(new_epgmtcl_file_io_error("50%d%s.sof"), m_interp.get());
    EXPECT_EQ(m_interp.result(), "Cannot save or open file 50%d%s.sof");
    EXPECT_EQ(m_interp.printed(), "");
    EXPECT_TRUE(m_posted.empty());
}

TEST_F(PgmtclPosting, InformationIsPrintedAndLeavesTheResult)
{
    pgmtcl_post_message(new_ipgmtcl_hardware_frequency_auto_adjusted("6 MHz"), m_interp.get());
    // Posting adds the newline; the message text itself has none, as its catalogue row shows.
    EXPECT_EQ(m_interp.printed(), "Hardware frequency is auto-adjusted to 6 MHz\n");
    EXPECT_EQ(m_interp.result(), "untouched");
    EXPECT_TRUE(m_posted.empty());
}

TEST_F(PgmtclPosting, NullAndSuppressedMessagesShowNothing)
{
    pgmtcl_post_message(nullptr, m_interp.get());
    pgmtcl_post_message(nullptr, nullptr);
    // Stays set until both messages below are created, one for each route, since creation is where
    // suppression takes effect.
    MSG_INDEX::get_default_index().set_suppressed(22588, true);
    pgmtcl_post_message(new_ipgmtcl_hardware_frequency_auto_adjusted("6 MHz"), m_interp.get());
    pgmtcl_post_message(new_ipgmtcl_hardware_frequency_auto_adjusted("6 MHz"), nullptr);
    MSG_INDEX::get_default_index().set_suppressed(22588, false);
    EXPECT_EQ(m_interp.printed(), "");
    EXPECT_EQ(m_interp.result(), "untouched");
    EXPECT_TRUE(m_posted.empty());
}

}  // namespace
