// A Tcl session that polls its device, command after command: each command selects the session's
// cable again and opens and closes the device, and none of that leaves a record behind in the JTAG
// server (a session's record is its cable's, a closed handle is forgotten), so a session that polls
// for hours, or a script that starts and ends sessions for hours, keeps the memory it had. The peak
// memory over a million commands is the bench row BM_TclSessionMemoryOverAMillionCommands.
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgmtcl/pgmtcl_mgr.h"
#include "platform/jtaglink/jtaglink_server.h"
#include "support/pgmtcl/sdm_state_session.h"
#include "support/process_memory.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr unsigned GET_CHIPID = 0x012;


#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

} // namespace

TEST(PgmtclCommandsPolling, ASessionPollingItsDeviceLeavesNoRecordPerCommand)
{
    SDM_STATE_SESSION session("");
    ASSERT_TRUE(session.started());
    ASSERT_FALSE(session.send(GET_CHIPID).empty());
    const std::size_t opens = JTL_SERVER::current().opens().size();
    for (int n = 0; n < 50; ++n)
        ASSERT_FALSE(session.send(GET_CHIPID).empty()) << n;
    EXPECT_EQ(JTL_SERVER::current().session_records(), 1u) << "one record for the cable, whatever its sessions";
    EXPECT_EQ(JTL_SERVER::current().opens().size(), opens) << "handles closed and kept";
}

// What a script does to a package for hours: sessions started and ended, starts that fail on the
// cable's name or the device's index, and commands that succeed or fail, in one process. Once the
// first starts have warmed the allocator, none of it may grow the memory.
TEST(PgmtclCommandsPolling, StartsEndsAndCommandsOfEveryKindKeepTheMemoryTheProcessHad)
{
    if (SANITIZED)
        GTEST_SKIP() << "a sanitizer's allocator holds freed memory back";
    SDM_STATE_SESSION session("");
    ASSERT_TRUE(session.started());
    TCL_TEST_INTERP& interp = session.interp();
    const char* const scripts[] = {
        "::pellwin::pgmtcl::pgmtcl_send_command -cmd_code 0x12",
        "::pellwin::pgmtcl::pgmtcl_send_command -cmd_code 0x7FF",        // the device refuses it
        "::pellwin::pgmtcl::pgmtcl_send_command -cmd_code 0x800",        // refused before it is sent
        "::pellwin::pgmtcl::pgmtcl_send_command -cmd_code 0x10 -cmd_param {1 2 3}",
        "::pellwin::pgmtcl::pgmtcl_start_pct -cable {USB-Zapline [USB-0]} -device_index 99",  // no device
        "::pellwin::pgmtcl::pgmtcl_start_pct -cable {No such cable} -device_index 3",
    };
    const auto round = [&](unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            if (interp.eval("::pellwin::pgmtcl::pgmtcl_start_pct -cable {USB-Zapline [USB-0]} -device_index 3") != TCL_OK)
                return false;
            interp.eval(scripts[i % std::size(scripts)]);
            if (interp.eval("::pellwin::pgmtcl::pgmtcl_end_pct") != TCL_OK)
                return false;
            interp.eval("::pellwin::pgmtcl::pgmtcl_send_command -cmd_code 0x12");  // no session
        }
        return true;
    };
    ASSERT_TRUE(round(2'000));
    const long warm_kb = pgmtest_status_kb("VmRSS");
    ASSERT_TRUE(round(20'000));
    EXPECT_LE(pgmtest_status_kb("VmRSS") - warm_kb, 256) << "KB grown over 20,000 starts, ends and 40,000 commands";
}
