// Every JTAG-client call of a configuration run failing once in turn: the run fails with a message,
// leaves nothing locked or open, and never reaches an internal error. Each algorithm's run joins the
// table of runs below.
#include "engage_fixture.h"

#include "platform/jtaglink/jtaglink_client.h"

#include <map>

namespace
{
constexpr unsigned SUCCEEDED = 209011;

// The codes the calls fail with, in turn.
constexpr int k_codes[] = {HWL_ERR_FAILED, HWL_ERR_NOT_RESPONDING, HWL_ERR_INVALID_HANDLE, HWL_ERR_CHAIN_IN_USE,
                           HWL_ERR_HARDWARE_UNAVAILABLE};

struct RUN
{
    const char* name;
    const char* kind;
    const char* part;
    PGM_PROGRAMMING_MODE mode;
};

const RUN k_runs[] = {
    {"JTAG SRAM configuration", "sram_fpga", "ar5c10", PGM_MODE_JTAG},
    {"passive-serial configuration", "ps_fpga", "ar5c10", PGM_MODE_PASSIVE_SERIAL},
};

// A call of the log: its operation and which call of that operation it was (1 = the first).
struct CALL
{
    std::string operation;
    unsigned nth;
};

std::vector<CALL> calls_of(const std::vector<std::string>& log)
{
    std::vector<CALL> calls;
    std::map<std::string, unsigned> seen;
    for (const std::string& line : log)
    {
        const std::string operation = line.substr(0, line.find('('));
        calls.push_back({operation, ++seen[operation]});
    }
    return calls;
}

// Calls whose failure leaves the run whole: the result of the cable-name read only tells an old
// network cable apart, and the unregistration after the shift only keeps the client from calling back.
bool harmless(const CALL& call)
{
    return call.operation == "hwl_print_hardware_name" ||
           (call.operation == "hwl_register_progress_callback" && call.nth % 2 == 0);
}
} // namespace

TEST_F(ENGAGE_TEST, EveryClientCallOfAConfigurationRunFailingOnceFailsTheRunCleanly)
{
    for (const RUN& run : k_runs)
    {
        SCOPED_TRACE(run.name);
        install({run.part}, run.kind);
        PGMTEST_CDF cdf;
        cdf.add(run.part, PGM_OP_PROGRAM, sof(run.part, 21));
        chain(cdf);
        m_world->set_call_log(true);
        ASSERT_TRUE(engage(run.mode));
        const std::vector<CALL> calls = calls_of(m_world->call_log());
        ASSERT_FALSE(calls.empty());

        for (std::size_t i = 0; i < calls.size(); ++i)
        {
            const CALL& call = calls[i];
            const int code = k_codes[i % std::size(k_codes)];
            SCOPED_TRACE(call.operation + " #" + std::to_string(call.nth) + " fails with " + std::to_string(code));
            install({run.part}, run.kind);
            m_world->inject_error(call.operation, call.nth, code);
            bool result = true;
            EXPECT_NO_THROW(result = engage(run.mode));
            if (!harmless(call))
            {
                EXPECT_FALSE(result);
                EXPECT_EQ(count(SUCCEEDED), 0u);
                EXPECT_TRUE(std::any_of(m_posted.begin(), m_posted.end(),
                                        [](const MSG_RECORD& r) { return r.type == MSG_ERROR; }));
            }
            expect_nothing_held();
        }
    }
}

TEST_F(ENGAGE_TEST, DeviceWhoseCloseFailsTwiceIsStillReleasedByTheRunsEnd)
{
    install({"ar5c10"});
    PGMTEST_CDF cdf;
    cdf.add("ar5c10", PGM_OP_PROGRAM, sof("ar5c10", 22));
    chain(cdf);
    m_world->inject_error("hwl_close_device", 1, HWL_ERR_FAILED);
    m_world->inject_error("hwl_close_device", 2, HWL_ERR_FAILED);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(SUCCEEDED), 0u);
    expect_nothing_held();
}
