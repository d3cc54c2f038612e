// The interpreter on a simulated chain: programs that read and write the devices, the player's own
// instructions (PRINT, EXPORT, WAIT, TAP states), procedures chosen by the init list, progress and
// stop, TCK frequency control, and malformed files.
#include "jbi_fixture.h"
#include "platform/proglib/proglib_jbi.h"

namespace jbc = pgmtest_jbc;

namespace
{
constexpr unsigned PLAIN = 209006;
const std::string NO_KEY_TEXT = "Current hardware doesn't support security key programming";

int count_calls(const SIM_WORLD& world, const std::string& operation)
{
    return static_cast<int>(std::count_if(world.call_log().begin(), world.call_log().end(),
                                          [&](const std::string& line) { return line.rfind(operation + "(", 0) == 0; }));
}
} // namespace

TEST_F(JBI_TEST, ReadsAndPrintsTheNearDevicesIdcode)
{
    const int result = run(R"(
ACTION RUN MAIN
BOOLEAN ONES[32] = 0xFFFFFFFF
BOOLEAN ID[32]
PROCEDURE MAIN
  PSHL 8
  IPR              ; the far device's instruction bits: BYPASS
  PSHL 1
  DPR              ; its BYPASS bit
  PSHL 10
  PSHL 0x059
  ISS              ; IDCODE into the near device
  PSHL 32
  PSHL 31
  PSHL 0
  PSHL 31
  PSHL 0
  DSC ONES ID      ; DRSCAN 32, ONES[31..0], CAPTURE ID[31..0]
  PSTR "IDCODE "
  PSHL 31
  PSHL 0
  PSHA ID          ; ID[31..0]
  PINT
  PRNT
  PSHL 0
  EXIT
)");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(m_exit_code, 0);
    EXPECT_EQ(status_lines(), std::vector<std::string>{"IDCODE " + std::to_string(NEAR_IDCODE)});
}

TEST_F(JBI_TEST, WritesTheFarUserRegisterAndChecksTheCapture)
{
    const std::string listing = std::string(R"(
ACTION RUN MAIN
PROCEDURE MAIN
)") + SELECT_FAR_USER + R"(
  PSHL 32
  PSHL 0xCAFEF00D
  DSS              ; write
  PSHL 32
  PSHL 0x12345678
  DSSC             ; write again, capturing what the first scan left
  PSHL 0xCAFEF00D
  EQU
  JMPZ bad
  PSHL 0
  EXIT
bad:
  PSHL 6
  EXIT
)";
    EXPECT_EQ(run(listing), 0);
    EXPECT_EQ(m_exit_code, 0);
    EXPECT_EQ(far_user_register(), 0x12345678u);
}

TEST_F(JBI_TEST, FormatOneRunsFromTheCodeStartWithTheInitListBound)
{
    // The action name is not used; DO_PROGRAM comes from the init list.
    const char* listing = R"(
FORMAT 1
SCALAR DO_PROGRAM
SCALAR DO_VERIFY = 7
  PSHV DO_PROGRAM
  PINT
  PSHV DO_VERIFY
  PINT
  PRNT
)";
    EXPECT_EQ(run(listing, "ANYTHING", {"do_program=1", "DO_VERIFY", "UNKNOWN=3"}), 0);
    EXPECT_EQ(m_exit_code, 0);
    EXPECT_EQ(status_lines(), std::vector<std::string>{"17"});
}

TEST_F(JBI_TEST, ArithmeticLoopsAndCallsFollowTheByteCodeForm)
{
    // Sum 1..10 in a FOR loop (55), a subroutine that doubles it, then the rest of a few operators.
    const int result = run(R"(
FORMAT 1
SCALAR I
SCALAR SUM
INTEGER T[3] = 5 -7 9
  PSHL 1
  POPV I
  PSHL top
  PSHL 10
  PSHL 1
top:
  PSHV SUM
  PSHV I
  ADD
  POPV SUM
  NEXT I
  PSHV SUM
  CALL double
  PINT
  PSHL 32
  PCHR
  PSHL -7
  PSHL 2
  DIV
  PINT
  PSHL 32
  PCHR
  PSHL -7
  PSHL 2
  MOD
  PINT
  PSHL 32
  PCHR
  PSHL 1
  PSHE T
  ABS
  PSHL 2
  SHL
  PINT
  PRNT
  PSHL 0
  EXIT
double:
  SWP
  DUP
  ADD
  SWP
  RET
)");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(status_lines(), std::vector<std::string>{"110 -3 -1 28"});
}

TEST_F(JBI_TEST, OptionalAndRecommendedProceduresFollowTheInitList)
{
    const char* listing = R"(
ACTION RUN ALWAYS OPT REC
PROCEDURE ALWAYS
  PSTR "always"
  PRNT
  RET
PROCEDURE OPT OPTIONAL
  PSTR "optional"
  PRNT
  RET
PROCEDURE REC RECOMMENDED
  PSTR "recommended"
  PRNT
  RET
)";
    struct CASE
    {
        std::vector<const char*> init;
        std::vector<std::string> printed;
    };
    const CASE cases[] = {
        {{}, {"always", "recommended"}},
        {{"OPT=1"}, {"always", "optional", "recommended"}},
        {{"opt=0", "REC=0"}, {"always"}},
        {{"REC=5"}, {"always", "recommended"}},
    };
    for (const CASE& c : cases)
    {
        m_recorder.clear();
        EXPECT_EQ(run(listing, "run", c.init), 0);
        EXPECT_EQ(m_exit_code, 0);
        EXPECT_EQ(status_lines(), c.printed) << (c.init.empty() ? "no init list" : c.init[0]);
    }
}

TEST_F(JBI_TEST, AnActionWithNothingToRunEndsAtOnce)
{
    EXPECT_EQ(run("ACTION RUN OPT\nPROCEDURE OPT OPTIONAL\n  PSHL 3\n  EXIT\n"), 0);
    EXPECT_EQ(m_exit_code, 0);
}

TEST_F(JBI_TEST, ExitCodesOfFormatTwoAreRenumbered)
{
    const int codes[][2] = {{4, 8}, {6, 2}, {11, 6}, {15, 10}, {22, 16}, {3, 3}, {0, 0}};
    for (const auto& code : codes)
    {
        EXPECT_EQ(run("ACTION RUN M\nPROCEDURE M\n  PSHL " + std::to_string(code[0]) + "\n  EXIT\n"), 0);
        EXPECT_EQ(m_exit_code, code[1]) << code[0];
        EXPECT_EQ(run("FORMAT 1\n  PSHL " + std::to_string(code[0]) + "\n  EXIT\n"), 0);
        EXPECT_EQ(m_exit_code, code[0]);
    }
}

TEST_F(JBI_TEST, PrintLinesAreCleanedCutAndCaptureTheSiliconId)
{
    const std::string long_text(1100, 'x');
    const std::string listing = "FORMAT 1\n"
                                "  PSTR \"Silicon ID is A98(0b)\"\n  PRNT\n"
                                "  PSHL 0x141\n  PCHR\n  PSHL 200\n  PCHR\n  PSHL 256\n  PCHR\n  PRNT\n"
                                "  PSTR \"" + long_text + "\"\n  PRNT\n";
    EXPECT_EQ(run(listing), 0);
    const std::vector<std::string> printed = status_lines();
    ASSERT_EQ(printed.size(), 3u);
    EXPECT_EQ(printed[0], "Silicon ID is A98(0b)");
    EXPECT_STREQ(m_rig->buffer().m_silicon_id_text, "A98 (B)");
    // DEL is a control byte: the message shows it escaped.
    EXPECT_EQ(printed[1], "A\\x7f\\x7f");
    EXPECT_EQ(printed[2], std::string(1024, 'x'));

    run("FORMAT 1\n  PSTR \"Copyright 2026 DORVEX12(7f)\"\n  PRNT\n");
    EXPECT_STREQ(m_rig->buffer().m_silicon_id_text, "DORVEX12 (7F)");
}

TEST_F(JBI_TEST, ExportOfSetNcsDrivesThePinAndOtherKeysOnlyTrace)
{
    SIM_CABLE& cable = m_rig->cable();
    EXPECT_EQ(run("FORMAT 1\n  PSHL 0\n  EXPT \"SET_NCS\"\n"), 0);
    EXPECT_EQ(cable.pins() & HWL_PIN_NCS, 0ul);
    EXPECT_EQ(run("FORMAT 1\n  PSHL 5\n  EXPT \"set_ncs\"\n"), 0);
    EXPECT_EQ(cable.pins() & HWL_PIN_NCS, HWL_PIN_NCS);
    const unsigned long pins = cable.pins();
    EXPECT_EQ(run("FORMAT 1\n  PSHL 0\n  EXPT \"USERCODE\"\n"), 0);
    EXPECT_EQ(cable.pins(), pins);

    // A pin the cable refuses fails the instruction with a client error and no message.
    m_rig->world().inject_error("hwl_direct_pin_control", 1, HWL_ERR_NOT_SUPPORTED);
    m_recorder.clear();
    EXPECT_EQ(run("FORMAT 1\n  PSHL 1\n  EXPT \"SET_NCS\"\n"), 25);
    EXPECT_TRUE(m_recorder.records.empty());
}

TEST_F(JBI_TEST, BooleanArrayExportReachesTheCallback)
{
    struct SEEN
    {
        std::string key;
        unsigned first_byte;
        int a, b;
        void* receiver;
    };
    static SEEN s_seen;
    s_seen = {};
    m_rig->buffer().m_export_callback = [](const char* key, const unsigned char* bits, std::int32_t a, std::int32_t b,
                                           void* receiver) { s_seen = {key, bits[0], a, b, receiver}; };
    const auto file = jbc::assemble(R"(
FORMAT 1
SCALAR S
BOOLEAN DATA[16] = 0xA55A
  PSHL 7
  PSHL 9
  PSHL DATA
  EXPV "BITS"
  PSHL 1
  PSHL 2
  PSHL S
  EXPV "BITS"
)");
    int receiver = 0;
    const char* const init[] = {nullptr};
    int exit_code = -1;
    EXPECT_EQ(PGME_JBI_PLAYER::execute(m_rig->buffer(), file.data(), file.size(), "X", init, &exit_code, &receiver),
              11);  // the second export names a scalar
    EXPECT_EQ(s_seen.key, "BITS");
    EXPECT_EQ(s_seen.first_byte, 0x5Au);
    EXPECT_EQ(s_seen.a, 9);
    EXPECT_EQ(s_seen.b, 7);
    EXPECT_EQ(s_seen.receiver, &receiver);

    // The callback reads the bits between the indices: an index outside the array is refused.
    for (const char* indices : {"  PSHL 16\n  PSHL 0\n", "  PSHL 3\n  PSHL -1\n"})
    {
        s_seen = {};
        const auto outside = jbc::assemble(std::string("FORMAT 1\nBOOLEAN DATA[16] = 0xA55A\n") + indices +
                                           "  PSHL DATA\n  EXPV \"BITS\"\n");
        EXPECT_EQ(PGME_JBI_PLAYER::execute(m_rig->buffer(), outside.data(), outside.size(), "X", init, &exit_code,
                                           &receiver),
                  11)
            << indices;
        EXPECT_EQ(s_seen.key, "") << indices;
    }
}

TEST_F(JBI_TEST, WaitQueuesClocksAndFlushesBeforeADelay)
{
    SIM_WORLD& world = m_rig->world();
    world.set_call_log(true);
    EXPECT_EQ(run("FORMAT 1\n  PSHL 0\n  PSHL 100\n  WAIT IDLE IDLE\n  PSHL 0\n  EXIT\n"), 0);
    // Only the run's final flush reaches the cable.
    EXPECT_EQ(count_calls(world, "hwl_any_sequence"), 1);
    EXPECT_EQ(count_calls(world, "hwl_delay"), 0);

    // A very long wait goes out in pieces of a million clocks.
    world.clear_call_log();
    EXPECT_EQ(run("FORMAT 1\n  PSHL 0\n  PSHL 2500000\n  WAIT IDLE IDLE\n"), 0);
    EXPECT_EQ(count_calls(world, "hwl_any_sequence"), 3);

    // A delay sends what is pending first; the run's last walk goes out at its end.
    world.clear_call_log();
    EXPECT_EQ(run("FORMAT 1\n  ST DRPAUSE\n  PSHL 1000\n  PSHL 0\n  WAIT IDLE IRPAUSE\n"), 0);
    const std::vector<std::string>& log = world.call_log();
    const auto delay = std::find(log.begin(), log.end(), "hwl_delay(1000)");
    ASSERT_NE(delay, log.end());
    EXPECT_EQ(std::count_if(log.begin(), delay, [](const std::string& l) { return l.rfind("hwl_any_sequence", 0) == 0; }), 1);
    EXPECT_EQ(std::count_if(delay, log.end(), [](const std::string& l) { return l.rfind("hwl_any_sequence", 0) == 0; }), 1);
}

TEST_F(JBI_TEST, ProgressCreepsWithoutAnEstimate)
{
    static std::vector<unsigned> s_progress;
    s_progress.clear();
    m_rig->programmer().set_progress_func([](unsigned percent) { s_progress.push_back(percent); });
    // 3000 instructions: 1500 pairs of PSH0, POPT.
    std::string listing = "FORMAT 1\n";
    for (int i = 0; i < 1500; ++i)
        listing += "  PSH0\n  POPT\n";
    EXPECT_EQ(run(listing), 0);
    std::vector<unsigned> expected;
    for (unsigned p = 1; p <= 20; ++p)
        expected.push_back(p);
    EXPECT_EQ(s_progress, expected);
    EXPECT_EQ(PGME_JBI_PLAYER::s_expected_ticks, 300);
}

TEST_F(JBI_TEST, AStopRequestEndsTheRunWithinAHundredInstructions)
{
    m_rig->programmer().set_user_stop(true);
    std::string listing = "FORMAT 1\nloop:\n  JMP loop\n";
    EXPECT_EQ(run(listing), 19);
}

TEST_F(JBI_TEST, KeyProgrammingControlsTheTckFrequency)
{
    const std::string notes = R"(
NOTE MAX_FREQUENCY "10000000"
NOTE MIN_FREQUENCY "1000000"
NOTE NOM_FREQUENCY "6000000"
)";
    const std::string body = R"(
ACTION KEY_PROGRAM M
ACTION PROGRAM M
PROCEDURE M
  PSTR "keys"
  PRNT
)";
    SIM_CABLE& cable = m_rig->cable();
    const std::size_t set_up_writes = cable.parameter_writes().size();
    EXPECT_EQ(run(notes + body, "key_program"), 0);
    const std::vector<std::pair<std::string, unsigned long>> engaged = {
        {"Set_TCK_Frequency_KHz", 6000}, {"Set_TCK_Frequency_Control", 1}, {"Set_TCK_Frequency_Control", 0}};
    EXPECT_EQ(std::vector(cable.parameter_writes().begin() + long(set_up_writes), cable.parameter_writes().end()),
              engaged);
    EXPECT_EQ(texts(PLAIN), std::vector<std::string>{"keys"});
    EXPECT_TRUE(m_rig->buffer().m_plain_messages);

    // Not needed, not key programming, or a NOTE missing: the frequency stays alone.
    const struct
    {
        std::string listing;
        const char* action;
    } untouched[] = {
        {notes + "NOTE NEED_FREQUENCY_CONTROL \"0\"\n" + body, "KEY_PROGRAM"},
        {notes + body, "PROGRAM"},
        {"NOTE MAX_FREQUENCY \"1\"\nNOTE NOM_FREQUENCY \"6000000\"\n" + body, "KEY_PROGRAM"},
    };
    for (const auto& c : untouched)
    {
        const std::size_t before = cable.parameter_writes().size();
        EXPECT_EQ(run(c.listing, c.action), 0);
        EXPECT_EQ(cable.parameter_writes().size(), before);
    }
}

TEST_F(JBI_TEST, AFailedFrequencySetUpGivesTheChainBackAndKeepsTheDeviceLocked)
{
    m_rig->world().inject_error("hwl_set_parameter", 1, HWL_ERR_NOT_SUPPORTED);
    const char* listing = R"(
NOTE MAX_FREQUENCY "10000000"
NOTE MIN_FREQUENCY "1000000"
NOTE NOM_FREQUENCY "6000000"
ACTION KEY_PROGRAM M
PROCEDURE M
  PSHL 0
  EXIT
)";
    EXPECT_EQ(run(listing, "KEY_PROGRAM"), 25);
    EXPECT_EQ(texts(PLAIN), std::vector<std::string>{NO_KEY_TEXT});

    HWL_HARDWARE other{};
    ASSERT_EQ(hwl_find_hardware(1ul, &other, 0), HWL_OK);
    EXPECT_NE(hwl_lock_chain(other.chain, 0), HWL_OK) << "the player's device lock is back";
    hwl_unlock(m_rig->player().opened());
    EXPECT_EQ(hwl_lock_chain(other.chain, 0), HWL_OK) << "the chain lock was given back";
    hwl_unlock_chain(other.chain);
    EXPECT_EQ(hwl_lock(m_rig->player().opened(), 0, HWL_PACK_NONE), HWL_OK);
}

TEST_F(JBI_TEST, CompressedArraysExpandToTheirData)
{
    // 64 bytes of a repeating pattern compress to back references.
    std::string hex = "0x";
    for (int i = 0; i < 64; ++i)
        hex += i % 2 ? "3C" : "A5";
    const std::string listing = R"(
FORMAT 1
BOOLEAN DATA[512] COMPRESSED = )" + hex + R"(
  PSHL 32
  PSHL 480
  PSHA DATA
  PINT
  PRNT
)";
    const auto file = jbc::assemble(listing);
    EXPECT_LT(file.size(), 52u + 64u + 40u);
    EXPECT_EQ(m_rig->execute(file, "X"), 0);
    // Bits 480..511: the last four bytes of the hexadecimal text read as a little-endian word.
    EXPECT_EQ(status_lines(), std::vector<std::string>{std::to_string(static_cast<std::int32_t>(0xA53CA53Cu))});
}

namespace
{
using BYTES = std::vector<unsigned char>;

// Byte code written out by hand: an opcode and its operands, each a big-endian 32-bit word.
BYTES op(unsigned char code, std::initializer_list<std::uint32_t> operands = {})
{
    BYTES bytes = {code};
    for (const std::uint32_t operand : operands)
        for (const int shift : {24, 16, 8, 0})
            bytes.push_back(static_cast<unsigned char>(operand >> shift));
    return bytes;
}
BYTES pshl(std::uint32_t value) { return op(0x40, {value}); }
BYTES code_of(std::initializer_list<BYTES> instructions)
{
    BYTES code;
    for (const BYTES& instruction : instructions)
        code.insert(code.end(), instruction.begin(), instruction.end());
    return code;
}

// A format 2 file laid out by hand: a 68-byte header, the strings "RUN" and "MAIN", the action RUN
// of the one procedure MAIN, a symbol per Boolean array (initial bytes, least significant bit
// first; none: zeroed), the data section, the code and the CRC.
BYTES format_2_file(const std::vector<std::pair<std::uint32_t, BYTES>>& arrays, const BYTES& code)
{
    BYTES file(68, 0);
    const auto put = [&file](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            file[at + std::size_t(i)] = static_cast<unsigned char>(value >> (24 - 8 * i));
    };
    const auto append = [&file](std::uint32_t value) {
        for (const int shift : {24, 16, 8, 0})
            file.push_back(static_cast<unsigned char>(value >> shift));
    };
    const std::uint32_t strings = 68, actions = strings + 9, procedures = actions + 12, symbols = procedures + 13;
    const std::uint32_t data = symbols + 13 * std::uint32_t(arrays.size());
    for (const char c : std::string("RUN\0MAIN\0", 9))
        file.push_back(static_cast<unsigned char>(c));
    append(0), append(0), append(0);                         // RUN: its first procedure is 0
    append(4), append(0xFFFFFFFF), file.push_back(0), append(0); // MAIN: no next, always runs, code 0
    std::uint32_t offset = 0;
    for (const auto& [bits, initial] : arrays)
    {
        file.push_back(initial.empty() ? 0x08 : 0x0C);       // a Boolean array, initialised or not
        append(0), append(offset), append(bits);
        offset += std::uint32_t(initial.size());
    }
    for (const auto& array : arrays)
        file.insert(file.end(), array.second.begin(), array.second.end());
    const std::uint32_t code_start = std::uint32_t(file.size());
    file.insert(file.end(), code.begin(), code.end());
    put(0, 0x4A414D01);
    put(4, actions), put(8, procedures), put(12, strings), put(16, strings), put(24, symbols), put(28, data);
    put(32, code_start), put(36, std::uint32_t(file.size()));
    put(48, 1), put(52, 1), put(64, std::uint32_t(arrays.size()));
    jbc::seal(file);
    return file;
}
} // namespace

// Format 2 names an array slice by its two indices, A[left..right] with the right one on top; a
// right index above the left one reverses the slice. CDATA is 96 bits: 0x01234567, 0x89ABCDEF,
// 0x0F1E2D3C from bit 0 up; R 64 zeroed bits, ONES 32 set bits.
TEST_F(JBI_TEST, FormatTwoSlicesTakeTheirTwoIndices)
{
    const BYTES cdata = {0x67, 0x45, 0x23, 0x01, 0xEF, 0xCD, 0xAB, 0x89, 0x3C, 0x2D, 0x1E, 0x0F};
    const std::uint32_t CDATA = 0, R = 1, ONES = 2;
    // The far device's USER register selected, the near device in BYPASS behind it (IPO 10, DPO 1).
    const BYTES select_far = code_of({pshl(10), op(0x22), pshl(1), op(0x1E), pshl(8), pshl(0x0E), op(0x17)});
    const BYTES print_r = code_of({pshl(31), pshl(0), op(0x59, {R}), op(0x13), op(0x14)}); // PSHA R[31..0], PINT, PRNT
    struct CASE
    {
        const char* name;
        BYTES code;
        std::uint32_t far_user;
        std::vector<std::string> printed;
    };
    const CASE cases[] = {
        // DRSCAN 32, CDATA[63..32] (format 1 would read 63 bits from index 32).
        {"DS of CDATA[63..32]", code_of({select_far, pshl(63), pshl(32), op(0x51, {CDATA})}), 0x89ABCDEF, {}},
        {"DS of CDATA[32..63]", code_of({select_far, pshl(32), pshl(63), op(0x51, {CDATA})}), 0xF7B3D591, {}},
        // DSS 32, 0xCAFEF00D; then DRSCAN 32, CDATA[95..64], CAPTURE R[63..32] (or R[32..63]).
        {"DSC into R[63..32]",
         code_of({select_far, pshl(32), pshl(0xCAFEF00D), op(0x15), pshl(32), pshl(95), pshl(64), pshl(63), pshl(32),
                  op(0x82, {CDATA, R}), pshl(63), pshl(32), op(0x59, {R}), op(0x13), op(0x14)}),
         0x0F1E2D3C, {"-889262067"}},
        {"DSC into R[32..63]",
         code_of({select_far, pshl(32), pshl(0xCAFEF00D), op(0x15), pshl(32), pshl(95), pshl(64), pshl(32), pshl(63),
                  op(0x82, {CDATA, R}), pshl(63), pshl(32), op(0x59, {R}), op(0x13), op(0x14)}),
         0x0F1E2D3C, {"-1341161645"}},
        // R[15..8] = 0x12345678 (its low 8 bits), R[16..23] = 1 (bit 0 to index 23); R[31..0], R[0..31].
        {"POPA and PSHA",
         code_of({pshl(0x12345678), pshl(15), pshl(8), op(0x4F, {R}), pshl(1), pshl(16), pshl(23), op(0x4F, {R}), print_r,
                  pshl(0), pshl(31), op(0x59, {R}), op(0x13), op(0x14)}),
         0, {"8419328", "1966336"}},
        // R[31..0] = CDATA[95..64]; then R[0..31] = CDATA[95..64].
        {"COPY", code_of({pshl(31), pshl(0), pshl(95), pshl(64), op(0x80, {R, CDATA}), print_r}), 0, {"253635900"}},
        {"COPY reversed", code_of({pshl(0), pshl(31), pshl(95), pshl(64), op(0x80, {R, CDATA}), print_r}), 0,
         {"1018460400"}},
        // R[31..0] = CDATA[63..32]; CDATA[63..32] == R[31..0] under ONES[31..0], then CDATA[31..0].
        {"CMPA",
         code_of({pshl(31), pshl(0), pshl(63), pshl(32), op(0x80, {R, CDATA}), pshl(31), pshl(0), pshl(31), pshl(0),
                  pshl(63), pshl(32), op(0xC0, {CDATA, R, ONES}), op(0x13), op(0x14), pshl(31), pshl(0), pshl(31),
                  pshl(0), pshl(31), pshl(0), op(0xC0, {CDATA, R, ONES}), op(0x13), op(0x14)}),
         0, {"1", "0"}},
        // POSTDR CDATA[63..32] behind 32 zero bits: the far register keeps the last 32 bits but one.
        {"DPOA of CDATA[63..32]",
         code_of({pshl(10), op(0x22), pshl(63), pshl(32), op(0x54, {CDATA}), pshl(8), pshl(0x0E), op(0x17), pshl(32),
                  pshl(0), op(0x15)}),
         0x13579BDE, {}},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_recorder.clear();
        // The far register first holds a value no case leaves there.
        ASSERT_EQ(m_rig->execute(format_2_file({}, code_of({select_far, pshl(32), pshl(0x5A5A5A5A), op(0x15)})), "RUN"), 0);
        const BYTES file = format_2_file({{96, cdata}, {64, {}}, {32, {0xFF, 0xFF, 0xFF, 0xFF}}}, c.code);
        EXPECT_EQ(m_rig->execute(file, "RUN"), 0);
        EXPECT_EQ(status_lines(), c.printed);
        EXPECT_EQ(far_user_register(), c.far_user ? c.far_user : 0x5A5A5A5Au);
    }
}

// Every malformed file is refused with its result code, and nothing outlives the run. The files
// changed after the assembler made them get their CRC anew, so that the player reads past it; a
// file whose CRC does not match, or that has none, is refused before anything of it is read.
TEST_F(JBI_TEST, MalformedFilesAreRefused)
{
    const auto file_of = [](const std::string& listing) { return jbc::assemble(listing); };
    const auto patched = [&](const std::string& listing, unsigned offset, std::uint32_t value) {
        auto file = file_of(listing);
        jbc::put_word(file, offset, value);
        jbc::seal(file);
        return file;
    };
    const auto truncated = [&](const std::string& listing, std::size_t size) {
        auto file = file_of(listing);
        file.resize(size);
        jbc::seal(file);
        return file;
    };
    // A byte flipped (counted from the end: the CRC's two, then the code), or the header's word
    // that names where the CRC is set; the CRC left as the assembler wrote it.
    const auto flipped = [&](const std::string& listing, std::size_t from_end) {
        auto file = file_of(listing);
        file[file.size() - from_end] ^= 0xFF;
        return file;
    };
    const auto crc_at = [&](const std::string& listing, std::uint32_t offset) {
        auto file = file_of(listing);
        jbc::put_word(file, PGMIO_JBI_JTAG::crc_word_offset(2), offset);
        return file;
    };
    const std::string simple = "ACTION RUN M\nPROCEDURE M\n  PSHL 0\n  EXIT\n";
    const std::string with_array = "FORMAT 1\nBOOLEAN D[64] = 0x1234\n  PSHL 0\n  EXIT\n";
    const std::string compressed = "FORMAT 1\nBOOLEAN D[64] COMPRESSED = 0x1234\n  PSHL 0\n  EXIT\n";
    auto long_array = file_of(with_array);
    jbc::put_word(long_array, jbc::get_word(long_array, 16) + 7, 0xFFFFFFF0);   // the array's size
    auto bad_compressed = file_of(compressed);
    jbc::put_word(bad_compressed, jbc::get_word(bad_compressed, 20), 1000);   // more than the stream holds
    auto cyclic = file_of("ACTION RUN A B\nPROCEDURE A OPTIONAL\n  RET\nPROCEDURE B OPTIONAL\n  RET\n");
    jbc::put_word(cyclic, jbc::get_word(cyclic, 8) + 13 + 4, 0);   // B's next is A again
    auto far_procedure = file_of(simple);
    jbc::put_word(far_procedure, jbc::get_word(far_procedure, 8) + 9, 0x10000);
    for (auto* file : {&long_array, &bad_compressed, &cyclic, &far_procedure})
        jbc::seal(*file);

    struct CASE
    {
        const char* what;
        std::vector<unsigned char> file;
        int result;
        const char* action = "RUN";
    };
    const CASE cases[] = {
        {"a flipped byte of the code", flipped(simple, 3), 9},
        {"a flipped byte of the CRC", flipped(simple, 1), 9},
        {"no CRC", crc_at(simple, 0), 9},
        {"a CRC in the header", crc_at(simple, 60), 9},
        {"a CRC past the end", crc_at(simple, 0xFFFFFFFF), 9},
        {"a bare format 1 header", truncated("FORMAT 1\n", 52), 2},
        {"an unknown format", patched(simple, 0, 0x4A414D02), 2},
        {"a truncated format 2 header", truncated(simple, 60), 2},
        {"a truncated table", truncated(simple, 90), 2},
        {"a symbol table past the end", patched(with_array, jbc::symbol_count_offset(1), 0x10000000), 2},
        {"a code end past the file", patched(simple, jbc::code_end_offset(2), 0xFFFFFFF0), 2},
        {"a code section after its end", patched(simple, jbc::code_section_offset(2), 0xFFFFFFFF), 2},
        {"a string table past the end", patched(simple, 12, 0x7FFFFFFF), 2},
        {"an array past the end", long_array, 2},
        {"a compressed array of the wrong length", bad_compressed, 2},
        {"an absurd array", file_of("FORMAT 1\nINTEGER T[2000000000]\n"), 1},
        {"an opcode the player refuses", file_of("FORMAT 1\n  BYTES 0x19\n"), 21},
        {"an opcode of the vector signals", file_of("FORMAT 1\n  BYTES 0x85 0 0 0 0 0 0 0 0\n"), 21},
        {"an instruction cut by the code end", file_of("FORMAT 1\n  BYTES 0x40 0 0\n"), 11},
        {"a stack underflow", file_of("FORMAT 1\n  PSHL 1\n  ADD\n"), 20},
        {"a stack overflow", file_of("FORMAT 1\nloop:\n  PSH0\n  JMP loop\n"), 20},
        {"a division by zero", file_of("FORMAT 1\n  PSHL 1\n  PSH0\n  DIV\n"), 8},
        {"a remainder by zero", file_of("FORMAT 1\n  PSHL 1\n  PSH0\n  MOD\n"), 8},
        {"an overflowing quotient", file_of("FORMAT 1\n  PSHL 0x80000000\n  PSHL -1\n  DIV\n"), 7},
        {"a jump out of the code", file_of("FORMAT 1\n  JMP 0x7FFFFFFF\n"), 11},
        {"a return out of the code", file_of("FORMAT 1\n  PSHL 5000\n  RET\n"), 11},
        {"a return with nothing to return to", file_of("FORMAT 1\n  RET\n"), 20},
        {"an array index out of bounds", file_of("FORMAT 1\nINTEGER T[2] = 1 2\n  PSHL 2\n  PSHE T\n"), 11},
        {"a negative array index", file_of("FORMAT 1\nBOOLEAN B[8]\n  PSHL 1\n  PSHL -1\n  POPE B\n"), 11},
        {"a scan slice past the array", file_of("FORMAT 1\nBOOLEAN B[8]\n  PSHL 9\n  PSHL 0\n  DS B\n"), 11},
        {"a short scan of 33 bits", file_of("FORMAT 1\n  PSHL 33\n  PSHL 0\n  DSS\n"), 11},
        {"an unknown symbol", file_of("FORMAT 1\n  PSHV 7\n"), 11},
        {"a scalar used as an array", file_of("FORMAT 1\nSCALAR S\n  PSHL 0\n  PSHE S\n"), 11},
        {"a string past the file", file_of("FORMAT 1\n  PSTR 0xFFFFFF\n"), 11},
        {"a TAP state 16", file_of("FORMAT 1\n  ST 16\n"), 11},
        {"an IRSTOP state 99", file_of("FORMAT 1\n  ISTP 99\n"), 11},
        {"a DRSTOP state -1", file_of("FORMAT 1\n  DSTP -1\n"), 11},
        {"a WAIT end state 16", file_of("FORMAT 1\n  PSH0\n  PSHL 5\n  WAIT IDLE 16\n"), 11},
        {"a procedure chain in a circle", cyclic, 11},
        {"a procedure beyond the code", far_procedure, 11},
        {"no such action", file_of(simple), 24, "VERIFY"},
        {"no action name", file_of(simple), 24, nullptr},
    };
    for (const CASE& c : cases)
    {
        m_recorder.clear();
        int exit_code = -1;
        const char* const init[] = {nullptr};
        EXPECT_EQ(PGME_JBI_PLAYER::execute(m_rig->buffer(), c.file.data(), c.file.size(), c.action, init, &exit_code,
                                           nullptr),
                  c.result)
            << c.what;
        const bool set_up_failed = c.result == 1 || c.result == 2;
        EXPECT_EQ(status_lines(), set_up_failed ? std::vector<std::string>{NO_KEY_TEXT} : std::vector<std::string>{})
            << c.what;
        EXPECT_EQ(m_rig->buffer().m_pending_bits, 0u) << c.what;
        EXPECT_EQ(m_rig->buffer().m_dr_buffer, nullptr) << c.what;
    }
}
