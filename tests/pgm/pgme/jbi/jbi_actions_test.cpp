// The action runners: init lists, results and their messages, progress around a run, and a player
// used the way the socket-adapter algorithm uses one.
#include "jbi_fixture.h"
#include "support/pgme_programmer_access.h"

namespace jbc = pgmtest_jbc;

namespace
{
constexpr unsigned SUCCEEDED = 209011;
constexpr unsigned FAILED = 209012;
constexpr unsigned CANCELLED = 209028;
// Runs the interpreter itself gives up on are posted under this id with the reason in the text; a
// nonzero exit code from the program gets one of the other ids.
constexpr unsigned PROCESSING = 209004;

// The names the list sets to 1, in its order.
std::vector<std::string> set_names(const char* const* list)
{
    std::vector<std::string> names;
    // Stops at INIT_LIST_VARIABLES because the entries after it are null, and a std::string can't
    // be built from a null pointer.
    for (int i = 0; i < PGME_JBI_PLAYER::INIT_LIST_VARIABLES; ++i)
    {
        const std::string text = list[i];
        // Each entry is a name, '=' and a digit, so "DO_ERASE=1" ends in '1' and is cut at the '='
        // to "DO_ERASE"; "DO_ERASE=0" is skipped.
        if (text.back() == '1')
            names.push_back(text.substr(0, text.find('=')));
    }
    return names;
}

// A program of every action whose procedure spends n instructions, then exits with code.
std::vector<unsigned char> busy_program(int pairs, int exit_code = 0)
{
    // All three actions name the one procedure M, so the same program suits program(), verify()
    // and blank_check() alike.
    std::string listing = "ACTION PROGRAM M\nACTION VERIFY M\nACTION BLANKCHECK M\nPROCEDURE M\n";
    // A pair is two instructions, a push and the pop that drops it, so the stack stays level
    // however long the program is: 1500 pairs spend 3000 instructions.
    for (int i = 0; i < pairs; ++i)
        listing += "  PSH0\n  POPT\n";
    listing += "  PSHL " + std::to_string(exit_code) + "\n  EXIT\n";
    return jbc::assemble(listing);
}
} // namespace

TEST_F(JBI_TEST, InitListsFollowTheActionTheMaskAndTheElement)
{
    struct CASE
    {
        int action;
        unsigned mask;
        std::uint8_t options;
        std::vector<std::string> expected;
    };
    using P = PGME_JBI_PLAYER;
    // The action decides which bits count. For ACTION_PROGRAM, mask 0x17 (0x10, 0x04, 0x02 and
    // 0x01) adds secure, blank-check and verify to what 0x01 gives, and option 0x01 adds
    // DO_INIT_CONFIGURATION. ACTION_READ_CHECKSUM sets nothing even with mask 0xFF and the same
    // option.
    const CASE cases[] = {
        {P::ACTION_PROGRAM, 0x01, 0, {"DO_ERASE", "DO_PROGRAM", "DO_READ_USERCODE", "DO_READ_UES"}},
        {P::ACTION_PROGRAM, 0x17, 0x01,
         {"DO_ERASE", "DO_BLANKCHECK", "DO_PROGRAM", "DO_VERIFY", "DO_SECURE", "DO_SECURE_ALL", "DO_BLANK_CHECK",
          "DO_READ_USERCODE", "DO_READ_UES", "DO_INIT_CONFIGURATION"}},
        {P::ACTION_VERIFY, 0x02, 0, {"DO_VERIFY", "DO_READ_USERCODE", "DO_READ_UES"}},
        {P::ACTION_BLANKCHECK, 0x04, 0x02, {"DO_BLANKCHECK", "DO_BLANK_CHECK", "DO_REAL_TIME_ISP"}},
        {P::ACTION_CONFIGURE, 0x01, 0x80, {"DO_CONFIGURE", "DO_READ_USERCODE", "DO_HALT_ON_CHIP_CC"}},
        {P::ACTION_READ_CHECKSUM, 0xFF, 0x01, {}},
        {P::ACTION_EXAMINE, 0x08, 0, {"DO_EXAMINE"}},
        {P::ACTION_KEY_PROGRAM, 0x01, 0, {}},
        {P::ACTION_ERASE, 0x84, 0, {"DO_ERASE", "DO_BLANKCHECK", "DO_BLANK_CHECK"}},
        {P::ACTION_ERASE, 0x80, 0x02, {"DO_ERASE", "DO_REAL_TIME_ISP"}},
    };
    PGM_CHAIN_ELEMENT& element = m_rig->element(busy_program(0));
    for (const CASE& c : cases)
    {
        element.set_option_byte(c.options);
        const char* list[PGME_JBI_PLAYER::INIT_LIST_ENTRIES];
        m_rig->player().make_jam_init_list(list, c.action, c.mask, &element);
        EXPECT_EQ(set_names(list), c.expected) << "action " << c.action << " mask " << c.mask;
        // set_names() shows only the names set to 1, so this also pins the spelling of a cleared
        // entry. The empty() test comes first because expected[0] must not be read from an empty
        // vector.
        EXPECT_STREQ(list[0], c.expected.empty() || c.expected[0] != "DO_ERASE" ? "DO_ERASE=0" : "DO_ERASE=1");
        EXPECT_STREQ(list[15], "DO_PFL_AT_HIGH_SPEED=0");
        // The array starts uninitialised, so these nulls must have been written by
        // make_jam_init_list() itself.
        for (int i = PGME_JBI_PLAYER::INIT_LIST_VARIABLES; i < PGME_JBI_PLAYER::INIT_LIST_ENTRIES; ++i)
            EXPECT_EQ(list[i], nullptr);
    }

    // The setting halts the on-chip CC when the element does not say so; a file with a key-secure
    // procedure sets DO_KEY_SECURE for the key actions.
    element.set_option_byte(0);
    // With the option byte at 0, the 1 in entry 14 can come only from this setting. It stays on
    // until TearDown clears the settings.
    cfg_set_on("HALT_ON_CHIP_CC", true);
    const char* list[PGME_JBI_PLAYER::INIT_LIST_ENTRIES];
    m_rig->player().make_jam_init_list(list, PGME_JBI_PLAYER::ACTION_CONFIGURE, 0, &element);
    EXPECT_STREQ(list[14], "DO_HALT_ON_CHIP_CC=1");
    PGM_CHAIN_ELEMENT& keyed =
        m_rig->element(jbc::assemble("ACTION KEY_PROGRAM DO_KEY_SECURE\nPROCEDURE DO_KEY_SECURE OPTIONAL\n  RET\n"));
    m_rig->player().make_jam_init_list(list, PGME_JBI_PLAYER::ACTION_KEY_CONFIGURE, 0, &keyed);
    // HALT_ON_CHIP_CC is still on here, so the exact match also shows that it doesn't reach the
    // key actions.
    EXPECT_EQ(set_names(list), std::vector<std::string>{"DO_KEY_SECURE"});
}

TEST_F(JBI_TEST, InitListsRefuseANullElementAndAnUnknownAction)
{
    const char* list[PGME_JBI_PLAYER::INIT_LIST_ENTRIES];
    EXPECT_THROW(
        try { m_rig->player().make_jam_init_list(list, 1, 0, nullptr); } catch (const JBI_INTERNAL_ERROR& e) {
            // The fixture's hook turns an internal error into this exception. The text is checked
            // inside the try, then the exception is rethrown so that EXPECT_THROW still sees its
            // type.
            EXPECT_STREQ(e.what(), "element != NULL");
            throw;
        },
        JBI_INTERNAL_ERROR);
    PGM_CHAIN_ELEMENT& element = m_rig->element(busy_program(0));
    // The element is valid this time, which leaves the action number as the only reason to refuse.
    EXPECT_THROW(m_rig->player().make_jam_init_list(list, 10, 0, &element), JBI_INTERNAL_ERROR);
}

TEST_F(JBI_TEST, AFastJtagClockAsksForHighSpeed)
{
    // Assigning straight away would build the new rig while the old one still existed; the reset
    // destroys the old one first.
    m_rig.reset();
    m_rig = std::make_unique<PGMTEST_JBI_RIG>(
        std::vector<SIM_DEVICE_DESCRIPTION>{sim_spec("generic", "near", NEAR_IDCODE, 10)}, 24000000);
    ASSERT_TRUE(m_rig->ready());
    EXPECT_TRUE(m_rig->player().is_high_speed());
    const char* list[PGME_JBI_PLAYER::INIT_LIST_ENTRIES];
    m_rig->player().make_jam_init_list(list, PGME_JBI_PLAYER::ACTION_READ_CHECKSUM, 0,
                                       &m_rig->element(busy_program(0)));
    EXPECT_STREQ(list[15], "DO_PFL_AT_HIGH_SPEED=1");
}

TEST_F(JBI_TEST, FailedActionsPostTheirMessage)
{
    struct CASE
    {
        int result;
        int exit_code;
        unsigned id;
        std::string text;
    };
    // The exit code picks the message only when the result is 0; a nonzero result is posted as
    // PROCESSING with its own reason. An empty text means that only the id is checked.
    const CASE cases[] = {
        {0, 2, 209001, ""},
        {0, 4, FAILED, "Operation failed"},
        {0, 10, FAILED, "Operation failed"},
        {0, 5, 209002, "Blank-Check failed on device"},
        {0, 6, 209000, "Can't verify device"},
        {0, 7, 209008, "Configuration failed"},
        {0, 9, 209008, "Configuration failed"},
        {0, 3, FAILED, "Operation failed"},   // an exit code the table does not list still fails loudly
        {1, 0, PROCESSING, "Programming error: Out of memory"},
        {2, 0, PROCESSING, "Programming error: File I/O error"},
        {8, 0, PROCESSING, "Programming error: Division by zero"},
        {11, 0, PROCESSING, "Programming error: Bounds error"},
        {20, 0, PROCESSING, "Programming error: Stack error"},
        {21, 0, PROCESSING, "Programming error: Illegal instruction code"},
        {24, 0, PROCESSING, "Programming error: ACTION statement not found"},
        {25, 0, PROCESSING, "Programming error: Unknown error"},
    };
    for (const CASE& c : cases)
    {
        m_recorder.clear();
        PGME_JBI_PLAYER::report_jbi_error(&m_rig->player(), c.result, c.exit_code);
        // The whole id list is compared, so a second message would fail too. ASSERT stops the test
        // before records[0] is read from an empty list.
        ASSERT_EQ(m_recorder.ids(), std::vector<unsigned>{c.id}) << c.result << "/" << c.exit_code;
        if (!c.text.empty())
        {
            EXPECT_EQ(m_recorder.records[0].text, c.text);
        }
    }
}

TEST_F(JBI_TEST, RunnersReportTheirOutcome)
{
    static std::vector<unsigned> s_progress;
    s_progress.clear();
    m_rig->programmer().set_progress_func([](unsigned percent) { s_progress.push_back(percent); });
    PGME_JBI_PLAYER& player = m_rig->player();

    // A blank-check that finds the device programmed: the blank-check message only, and 100 %.
    EXPECT_FALSE(player.blank_check(&m_rig->element(busy_program(1, 5))));
    EXPECT_EQ(m_recorder.ids(), std::vector<unsigned>{209002});
    EXPECT_EQ(s_progress.back(), 100u);
    // A failed run leaves the code at the 0 from SetUp; the successful program() below stores its
    // action.
    EXPECT_EQ(PGME_JBI_PLAYER::s_last_action_code, 0);

    m_recorder.clear();
    EXPECT_TRUE(player.program(&m_rig->element(busy_program(1))));
    EXPECT_EQ(m_recorder.ids(), std::vector<unsigned>{SUCCEEDED});
    EXPECT_EQ(PGME_JBI_PLAYER::s_last_action_code, PGME_JBI_PLAYER::ACTION_PROGRAM);

    m_recorder.clear();
    player.set_quiet(1);
    EXPECT_TRUE(player.verify(&m_rig->element(busy_program(1))));
    EXPECT_TRUE(m_recorder.records.empty());

    // A file that is not byte code.
    EXPECT_FALSE(player.program(&m_rig->element(std::vector<unsigned char>(100, 'J'))));
    // The player is still quiet, yet the error is posted: quiet drops the success message, not
    // this one.
    EXPECT_EQ(texts(PROCESSING), std::vector<std::string>{"Programming error: File I/O error"});
}

TEST_F(JBI_TEST, AStoppedRunIsCancelledAndLosesItsEstimate)
{
    static std::vector<unsigned> s_progress;
    s_progress.clear();
    m_rig->programmer().set_progress_func([](unsigned percent) { s_progress.push_back(percent); });
    // Plants what an earlier program run would have left, so the zero checked below must come from
    // the cancelled run.
    PGME_JBI_PLAYER::s_expected_ticks = 50;
    PGME_JBI_PLAYER::s_last_action_code = PGME_JBI_PLAYER::ACTION_PROGRAM;
    m_rig->programmer().set_user_stop(true);
    EXPECT_FALSE(m_rig->player().program(&m_rig->element(busy_program(100))));
    EXPECT_EQ(m_recorder.ids(), std::vector<unsigned>{CANCELLED});
    EXPECT_EQ(PGME_JBI_PLAYER::s_expected_ticks, 0);
    EXPECT_EQ(s_progress.back(), 100u);
}

TEST_F(JBI_TEST, ARepeatedActionFollowsThePreviousRunsTicks)
{
    static std::vector<unsigned> s_progress;
    m_rig->programmer().set_progress_func([](unsigned percent) { s_progress.push_back(percent); });
    PGM_CHAIN_ELEMENT& element = m_rig->element(busy_program(1500));
    // Each run gets a player of its own, as the byte-code road of engage does.
    const auto play = [&](bool (PGME_JBI_PLAYER::*runner)(PGM_CHAIN_ELEMENT*)) {
        s_progress.clear();
        // The programmer outlives each player, so the percent left by the previous run has to be
        // put back by hand.
        PGME_PROGRAMMER_TEST_ACCESS::set_last_percent(0);
        // The rig's own player holds the chain, and its lock must go before another player can
        // take one.
        hwl_unlock(m_rig->player().opened());
        PGME_JBI_PLAYER player(&m_rig->programmer());
        EXPECT_TRUE(player.open_chain(m_rig->programmer().get_chain_id()));
        EXPECT_TRUE(player.lock_device());
        EXPECT_TRUE((player.*runner)(&element));
        player.close_device();
        // Returned by value, so the next run's clear() leaves the earlier results intact.
        return s_progress;
    };
    // Without an estimate the bar creeps; 3000 instructions end at 20 % before the final 100.
    const std::vector<unsigned> first = play(&PGME_JBI_PLAYER::verify);
    // The 21 values are 1 to 20 and the closing 100. The 3000 instructions counted 300 ticks,
    // about one for every ten, and that count becomes the next run's estimate.
    EXPECT_EQ(first.size(), 21u);
    EXPECT_EQ(first[19], 20u);
    EXPECT_EQ(PGME_JBI_PLAYER::s_expected_ticks, 300);
    // The same action again: a percent every three ticks of the 300 expected, up to 99.
    const std::vector<unsigned> second = play(&PGME_JBI_PLAYER::verify);
    // 300 ticks at three to a percent would reach 100, but the running bar stops at 99; the
    // closing 100 makes it 100 values.
    ASSERT_EQ(second.size(), 100u);
    EXPECT_EQ(second[0], 1u);
    EXPECT_EQ(second[98], 99u);
    EXPECT_EQ(second[99], 100u);
    // Another action starts without one.
    EXPECT_EQ(play(&PGME_JBI_PLAYER::program), first);
}

TEST_F(JBI_TEST, APlayerOfTheSocketAdapterPlaysUnderItsOwnLock)
{
    // The socket-adapter algorithm plays byte code of its own making: a callback that does
    // nothing, plain messages, and the opened chain locked directly with pack style 0.
    hwl_unlock(m_rig->player().opened());
    PGME_JBI_PLAYER player(&m_rig->programmer());
    // EXPV in the listing below hands its data to this callback, which ignores it.
    player.buffer()->m_export_callback = [](const char*, const unsigned char*, std::int32_t, std::int32_t, void*) {};
    player.buffer()->m_plain_messages = true;
    ASSERT_TRUE(player.open_chain(m_rig->programmer().get_chain_id()));
    // Takes the lock through hwl_lock() on the opened handle, where the test above goes through
    // lock_device().
    ASSERT_EQ(hwl_lock(player.opened(), 10000, HWL_PACK_NONE), HWL_OK);
    // M shifts 0x600DF00D into the far device's 32-bit USER register, then exports and prints.
    // PROGRAM and EXAMINE both run it, so each message is expected twice.
    const std::string listing = std::string(R"(
ACTION PROGRAM M
ACTION EXAMINE M
BOOLEAN DATA[8] = 0x5A
PROCEDURE M
)") + SELECT_FAR_USER + R"(
  PSHL 32
  PSHL 0x600DF00D
  DSS
  PSHL 1
  PSHL 2
  PSHL DATA
  EXPV "DATA"
  PSTR "done"
  PRNT
)";
    PGM_CHAIN_ELEMENT& element = m_rig->element(jbc::assemble(listing));
    EXPECT_TRUE(player.program(&element));
    int receiver = 0;
    EXPECT_TRUE(player.examine(&element, &receiver));
    // Plain messages arrive under 209006 as the bare text, without the "Programming status: "
    // prefix that status_lines() strips from 209005.
    EXPECT_EQ(texts(209006), (std::vector<std::string>{"done", "done"}));
    EXPECT_EQ(count(SUCCEEDED), 2u);
    // Closed before the register is read, because far_user_register() opens a session of its own
    // and then locks the rig's handle again.
    player.close_device();
    EXPECT_EQ(far_user_register(), 0x600DF00Du);
}
