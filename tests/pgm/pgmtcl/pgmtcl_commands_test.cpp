// A Tcl session that polls its device, command after command: each command selects the session's
// cable again and opens and closes the device, and none of that leaves a record behind in the JTAG
// server (the session of the cable is the one found first, a closed handle is forgotten), so a
// session that polls for hours keeps the memory it had. The peak memory over a million commands is
// the bench row BM_TclSessionMemoryOverAMillionCommands.
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgmtcl/pgmtcl_mgr.h"
#include "platform/jtaglink/jtaglink_server.h"
#include "support/pgmtcl/sdm_state_session.h"

#include <gtest/gtest.h>

namespace {

constexpr unsigned GET_CHIPID = 0x012;

} // namespace

TEST(PgmtclCommandsPolling, ASessionPollingItsDeviceLeavesNoRecordPerCommand)
{
    SDM_STATE_SESSION session("");
    ASSERT_TRUE(session.started());
    ASSERT_FALSE(session.send(GET_CHIPID).empty());
    const HWL_CHAIN* chain = PGMTCL_MGR::get_manager().get_programmer()->get_chain_id();
    const std::size_t opens = JTL_SERVER::current().opens().size();
    for (int n = 0; n < 50; ++n)
        ASSERT_FALSE(session.send(GET_CHIPID).empty()) << n;
    EXPECT_EQ(PGMTCL_MGR::get_manager().get_programmer()->get_chain_id(), chain) << "a new session on the cable";
    EXPECT_EQ(JTL_SERVER::current().opens().size(), opens) << "handles closed and kept";
}
