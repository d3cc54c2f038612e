// A Tcl session repeated once per JTAG-client and debug-hub call of a good run, with that call
// failing: the script ends with a Tcl error that says what failed (or, where the session tried again,
// with what the good run gave); either way the session is ended, the chain is free, the SDM's flash
// interface is closed and the cable keeps its clock.
#include "support/fault_sweep.h"
#include "support/message_recorder.h"
#include "support/pgmtcl/tcl_test_interp.h"
#include "support/session_world.h"

#include "pgm/pgmtcl/pgmtcl_device.h"
#include "pgm/pgmtcl/pgmtcl_init.h"
#include "pgm/pgmtcl/pgmtcl_mgr.h"
#include "pgm/pgmtcl/pgmtcl_rsu.h"
#include "platform/corelib/corelib_general.h"
#include "platform/sim/sim_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace {

constexpr uint32_t FLASH_ADDRESS = 0x10000;
constexpr uint32_t FLASH_WORDS = 64;

// A session step beyond the mailbox command: run as a Tcl command of the test on the
// interpreter's session, started for the step and ended after it, as pgmtcl_send_command does.
struct SESSION_STEP {
    // Sets the step's result text.
    bool (*run)(PGMTCL_DEVICE& session, std::string& result);
};

std::vector<uint32_t> flash_words()
{
    std::vector<uint32_t> words(FLASH_WORDS);
    std::iota(words.begin(), words.end(), 0xC0DE0000u);
    return words;
}

bool qspi_round_trip(PGMTCL_DEVICE& session, std::string& result)
{
    const std::vector<uint32_t> words = flash_words();
    if (!session.qspi_erase_memory(FLASH_ADDRESS, 4) || !session.qspi_write_memory(FLASH_ADDRESS, FLASH_WORDS, words.data())) {
        return false;
    }
    uint32_t* read = nullptr;
    const bool ok = session.qspi_read_memory(FLASH_ADDRESS, FLASH_WORDS, &read);
    const std::unique_ptr<uint32_t[]> owned(read);
    if (ok) {
        result = read && std::equal(words.begin(), words.end(), read) ? "read back" : "read other words";
    }
    return ok;
}

bool rsu_query(PGMTCL_DEVICE& session, std::string& result)
{
    PGMTCL_RSU_STATUS status;
    if (!session.rsu_get_status(status)) {
        return false;
    }
    for (const auto& [field, value] : status) {
        result += value + " ";
    }
    return true;
}

const SESSION_STEP k_qspi_step{&qspi_round_trip};
const SESSION_STEP k_rsu_step{&rsu_query};

int run_session_step(ClientData data, Tcl_Interp* interp, int, const char**)
{
    PGMTCL_DEVICE* session = PGMTCL_MGR::get_manager().get_device(interp);
    Tcl_ResetResult(interp);
    std::string result;
    const bool ok = session && session->get_chain_element() && session->init() &&
                    static_cast<const SESSION_STEP*>(data)->run(*session, result);
    if (session) {
        session->terminate();
    }
    if (ok) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(result.c_str(), -1));
    }
    return ok ? TCL_OK : TCL_ERROR;
}

// Open the session, a few mailbox commands, the flash erased, written and read back, the remote
// system update status by the session and by a mailbox command, and the session closed whatever
// happened. The result: what each step gave.
constexpr const char* SCRIPT = R"(
namespace import -force ::pellwin::pgmtcl::*
set results {}
try {
    pgmtcl_start_pct -cable {USB-Zapline [USB-0]} -device_index 2
    lappend results [pgmtcl_send_command -cmd_code 0x10]
    lappend results [pgmtcl_send_command -cmd_code 0x12]
    lappend results [session_qspi_round_trip]
    lappend results [session_rsu_query]
    lappend results [pgmtcl_send_command -cmd_code 0x5B]
} finally {
    pgmtcl_end_pct
}
set results
)";

class TclSessionFaultSweep : public ::testing::Test {
protected:
    void SetUp() override { gen_clock_set_virtual(true); }
    void TearDown() override { gen_clock_set_virtual(false); }

    // A fresh world and interpreter with the test's session steps; the script is run by run().
    void prepare()
    {
        m_sdm = &session_install_world();
        m_interp = std::make_unique<TCL_TEST_INTERP>();
        ASSERT_EQ(Pgmtcl_Init(m_interp->get()), TCL_OK);
        Tcl_CreateCommand(m_interp->get(), "session_qspi_round_trip", &run_session_step,
                          const_cast<SESSION_STEP*>(&k_qspi_step), nullptr);
        Tcl_CreateCommand(m_interp->get(), "session_rsu_query", &run_session_step,
                          const_cast<SESSION_STEP*>(&k_rsu_step), nullptr);
        m_clock_before = jtag_clock();
    }

    int run() { return m_interp->eval(SCRIPT); }

    unsigned long jtag_clock() const
    {
        unsigned long value = 0;
        sim_world().cable(0).get_parameter("JtagClock", value);
        return value;
    }

    // Nothing of the session is left: it was ended, its engine is gone, the chain is free, the
    // flash interface closed and the clock as it was.
    void expect_session_left_nothing()
    {
        PGMTCL_MGR& manager = PGMTCL_MGR::get_manager();
        PGMTCL_DEVICE* session = manager.get_device(m_interp->get());
        EXPECT_TRUE(!session || !session->get_chain_element()) << "the session is still started";
        EXPECT_EQ(manager.get_programmer()->get_unified_custom_engine(), nullptr) << "an engine is still running";
        pgmtest_expect_chain_free(sim_world().cable(0).id(), sim_world().cable(0).chain().size());
        EXPECT_FALSE(m_sdm->state().qspi_open) << "the flash interface is still open";
        EXPECT_EQ(jtag_clock(), m_clock_before) << "the cable's clock changed";
    }

    void expect_flash_holds_the_words() const
    {
        std::vector<uint32_t> held(FLASH_WORDS);
        ASSERT_TRUE(m_sdm->state().qspi[0]->read(FLASH_ADDRESS, reinterpret_cast<uint8_t*>(held.data()), FLASH_WORDS * 4));
        EXPECT_EQ(held, flash_words());
    }

    PGMTEST_MESSAGE_RECORDER m_messages;
    SIM_SDM_DEVICE* m_sdm = nullptr;
    std::unique_ptr<TCL_TEST_INTERP> m_interp;
    unsigned long m_clock_before = 0;
};

// A script that completes past a failed call recovered from it (a release or an open tried once
// more, a clock read that only feeds a report): it gives what the good run gave, and the flash holds
// the words. The test lists those calls.
TEST_F(TclSessionFaultSweep, EveryFailedCallEndsTheScriptWithAnErrorOrIsRecoveredAndLeavesNothingHeld)
{
    prepare();
    sim_world().set_call_log(true);
    ASSERT_EQ(run(), TCL_OK) << m_interp->result();
    const std::string good_result = m_interp->result();
    const std::vector<std::string> log = sim_world().call_log();
    sim_world().set_call_log(false);
    EXPECT_NE(good_result.find("read back"), std::string::npos) << good_result;
    expect_flash_holds_the_words();
    expect_session_left_nothing();
    std::vector<PGMTEST_CALL> calls = pgmtest_calls_of(log);
    const std::vector<PGMTEST_CALL> hub_calls = pgmtest_calls_of(log, true);
    calls.insert(calls.end(), hub_calls.begin(), hub_calls.end());
    ASSERT_FALSE(calls.empty());

    std::string recovered;
    for (std::size_t i : pgmtest_calls_to_fail(calls)) {
        const PGMTEST_CALL& call = calls[i];
        const int code = pgmtest_fault_code(call, i);
        const std::string name = call.operation + " #" + std::to_string(call.nth);
        SCOPED_TRACE(name + " fails with " + std::to_string(code));
        prepare();
        sim_world().inject_error(call.operation, call.nth, code);
        if (run() == TCL_OK) {
            recovered += " " + name;
            EXPECT_EQ(m_interp->result(), good_result) << "the script completed with another result";
            expect_flash_holds_the_words();
        } else {
            EXPECT_FALSE(m_interp->result().empty()) << "the error says nothing";
        }
        expect_session_left_nothing();
    }
    std::printf("Tcl session: %zu calls, recovered from:%s\n", calls.size(), recovered.c_str());
}

}  // namespace
