/*
 * Checks that a message printed through the package's debug call reaches the installed sink with
 * its module name, numeric level and formatted text.
 */
#include "pgm/pgmtcl/pgmtcl_debug.h"

#include "h/pgm_safe_format.h"
#include "platform/corelib/corelib_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct LINE
{
    std::string module;
    int level;
    std::string text;
};

TEST(PgmtclDebug, TracesUnderThePackageModule)
{
    std::vector<LINE> lines;
    MSG_DEBUG_SINK previous = msg_set_debug_sink(
        [&](const std::string& module, int level, const std::string& text) { lines.push_back({module, level, text}); });
    EXPECT_TRUE(pgmtcl_debug_print(MSG_D_LEVEL_2, "%s", safe_format("QSPI_SET_CS = %u", 1u).c_str()));
    // The sink holds a reference to the local lines, so the previous sink goes back before that
    // vector ends.
    msg_set_debug_sink(previous);

    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].module, "PGMTCL");
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].text, "QSPI_SET_CS = 1");
}

} // namespace
