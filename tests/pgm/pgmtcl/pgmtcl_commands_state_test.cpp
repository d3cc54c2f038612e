// The Tcl commands with the devices' state kept in a folder: a command that changes what the SDM
// keeps saves the cable's state as it returns, so a process ended at once after it (Ctrl-C in
// tclsh) leaves it for the next process: a remote update sent in one process shows in the RSU
// status of the next. Commands that only read save nothing.
#include "pgm/pgmtcl/pgmtcl_init.h"
#include "platform/corelib/corelib_general.h"
#include "platform/sim/sim_state.h"
#include "platform/sim/sim_world.h"
#include "support/file_size_limit.h"
#include "support/message_recorder.h"
#include "support/pgmtcl/sdm_state_session.h"
#include "support/pgmtcl/tcl_test_interp.h"
#include "support/proglib_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr unsigned GET_IDCODE = 0x010;
constexpr unsigned RSU_STATUS = 0x05B;
constexpr unsigned RSU_UPDATE = 0x05C;
constexpr unsigned WRAPPED_KEY_WRITE = 0x70A;
constexpr const char* NEW_IMAGE = "00340000";
constexpr int UPDATE_SENT = 7;

using SDM_SESSION = SDM_STATE_SESSION;

// The process that sends the update ends at once after the command, as Ctrl-C ends tclsh: no
// clean-up, no save at its exit.
[[noreturn]] void send_update_and_vanish(const std::string& folder)
{
    SDM_SESSION session(folder);
    const bool sent = session.started() && !session.send(RSU_UPDATE, "0x" + std::string(NEW_IMAGE) + " 0x0").empty();
    std::_Exit(sent ? UPDATE_SENT : 1);
}

}  // namespace

TEST(PgmtclCommandsState, AnUpdateSentInOneProcessShowsInTheRsuStatusOfTheNext)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    PGMTEST_TEMP_DIR state;
    EXPECT_EXIT(send_update_and_vanish(state.path()), ::testing::ExitedWithCode(UPDATE_SENT), "");

    SDM_SESSION next(state.path());
    ASSERT_TRUE(next.started());
    const std::string status = next.send(RSU_STATUS);
    // The response's header word, then the current image's low and high words.
    EXPECT_NE(status.find(std::string("RESPONSE {00009000 ") + NEW_IMAGE + " 00000000"), std::string::npos)
        << status;
}

TEST(PgmtclCommandsState, CommandsThatOnlyReadSaveNothingAndAWriteSavesOnce)
{
    PGMTEST_TEMP_DIR state;
    SDM_SESSION session(state.path());
    ASSERT_TRUE(session.started());
    const unsigned long before = sim_state_files_written();
    for (int i = 0; i < 5; ++i) {
        EXPECT_NE(session.send(RSU_STATUS), "");
        EXPECT_NE(session.send(GET_IDCODE), "");
    }
    EXPECT_EQ(sim_state_files_written() - before, 0u);
    EXPECT_NE(session.send(WRAPPED_KEY_WRITE, "4 0x04030201"), "");
    EXPECT_EQ(sim_state_files_written() - before, 1u);
}

// A write whose state cannot be kept (a full disk) fails the command with the state file and the
// reason said once, and no success.
TEST(PgmtclCommandsState, AWriteWhoseStateCannotBeKeptFailsWithTheReasonSaidOnce)
{
    PGMTEST_TEMP_DIR state;
    SDM_SESSION session(state.path());
    ASSERT_TRUE(session.started());
    PGMTEST_MESSAGE_RECORDER recorder;
    int status = TCL_OK;
    int ended = TCL_ERROR;
    pgmtest_with_file_size_limit(1024, [&] {
        status = session.interp().eval(fmt::format("::pellwin::pgmtcl::pgmtcl_send_command -cmd_code {:#x} "
                                                   "-cmd_param {{0x{} 0x0}}", RSU_UPDATE, NEW_IMAGE));
        // The session ends all the same, without a second error.
        ended = session.interp().eval("::pellwin::pgmtcl::pgmtcl_end_pct");
    });
    EXPECT_EQ(status, TCL_ERROR);
    EXPECT_EQ(ended, TCL_OK) << session.interp().result();
    const std::vector<unsigned> ids = recorder.ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 290002u), 1) << recorder.errors();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 209011u), 0) << recorder.errors();
    EXPECT_NE(recorder.errors().find("Simulated state file " + state.file("cable-1.state") +
                                     ": it cannot be written: File too large"),
              std::string::npos)
        << recorder.errors();
}

// The default world's SDM device has an 8 MB boot flash: an update to an image past it is refused by
// the device, the command fails, and the RSU status keeps the image it had.
TEST(PgmtclCommandsState, AnUpdatePastTheBootFlashIsRefusedByTheDevice)
{
    PGMTEST_TEMP_DIR state;
    SDM_SESSION session(state.path());
    ASSERT_TRUE(session.started());
    const std::string before = session.send(RSU_STATUS);
    ASSERT_NE(before, "");
    PGMTEST_MESSAGE_RECORDER recorder;
    for (const char* past : {"0x7FFFFFFF 0x0", "0x00800000 0x0", "0x0 0x1"})
    {
        SCOPED_TRACE(past);
        EXPECT_EQ(session.send(RSU_UPDATE, past), "");
        EXPECT_EQ(session.send(RSU_STATUS), before);
    }
    EXPECT_NE(session.send(RSU_UPDATE, "0x007F0000 0x0"), "");
    EXPECT_NE(session.send(RSU_STATUS).find("RESPONSE {00009000 007F0000 00000000"), std::string::npos);
}
