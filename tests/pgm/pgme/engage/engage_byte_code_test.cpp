// The byte-code road of engage: a chain of one JBC file played by the byte-code player, the actions
// chosen by the element's operation mask and by what the file offers.
#include "engage_fixture.h"
#include "support/jbc_assembler.h"

#include <fstream>

namespace
{
constexpr unsigned STATUS = 209005;

// Every action checks the device's IDCODE (exit code 2 when it is not idcode), then prints its
// own name.
std::string program(const std::vector<std::string>& actions, std::uint32_t idcode = 0)
{
    // ONES is shifted out while ID takes what the device returns. The listing loads no
    // instruction, so it relies on the IDCODE register being selected, as it is after a JTAG
    // reset.
    std::string listing = "BOOLEAN ONES[32] = 0xFFFFFFFF\nBOOLEAN ID[32]\n";
    // Each action runs its own _CHECK before its _BODY, so its name is printed only when the
    // IDCODE matched.
    for (const std::string& action : actions)
        listing += "ACTION " + action + " " + action + "_CHECK " + action + "_BODY\n";
    // EQU leaves 0 when ID is not idcode, and JMPZ then goes to the exit with code 2. With the
    // default idcode of 0 the check fails on the installed part, so that default suits only files
    // that are refused before they play.
    for (const std::string& action : actions)
        listing += "PROCEDURE " + action + "_CHECK\n"
                   "  PSHL 32\n  PSHL 31\n  PSHL 0\n  PSHL 31\n  PSHL 0\n  DSC ONES ID\n"
                   "  PSHL 31\n  PSHL 0\n  PSHA ID\n  PSHL " + std::to_string(idcode) + "\n  EQU\n"
                   "  JMPZ " + action + "_wrong\n  RET\n" +
                   action + "_wrong:\n  PSHL 2\n  EXIT\n"
                   "PROCEDURE " + action + "_BODY\n  PSTR \"" + action + "\"\n  PRNT\n  RET\n";
    return listing;
}
} // namespace

class ENGAGE_BYTE_CODE_TEST : public ENGAGE_TEST
{
protected:
    static constexpr std::uint32_t IDCODE = 0x020B10DD;

    void SetUp() override
    {
        ENGAGE_TEST::SetUp();
        install({"ar5c10"}, "generic");
    }

    std::string jbc(const std::string& listing) { return file(pgmtest_jbc::assemble(listing), ".jbc"); }

    std::string file(const std::vector<unsigned char>& bytes, const std::string& extension)
    {
        const std::string path = m_dir.file("player" + std::to_string(++m_files) + extension);
        // Binary mode keeps the bytes as they are. The stream is a temporary that closes at the
        // end of this statement, so the file is complete before its path is handed out.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
        return path;
    }

    bool play(unsigned mask, const std::string& listing) { return play_file(mask, jbc(listing)); }

    bool play_file(unsigned mask, const std::string& path)
    {
        PGMTEST_CDF cdf;
        cdf.add("MULTIPLE", mask, path);
        chain(cdf);
        return engage(PGM_MODE_JTAG);
    }

    // What the byte code prints arrives as STATUS messages behind a fixed prefix. Cutting it off
    // leaves the action names in the order they played. A STATUS text shorter than the prefix
    // would make substr throw.
    std::vector<std::string> printed() const
    {
        std::vector<std::string> lines;
        for (const MSG_RECORD& r : m_posted)
            if (r.id == STATUS)
                lines.push_back(r.text.substr(std::string("Programming status: ").size()));
        return lines;
    }

private:
    unsigned m_files = 0;
};

TEST_F(ENGAGE_BYTE_CODE_TEST, TheMaskChoosesTheActions)
{
    const std::vector<std::string> all = {"ERASE", "CONFIGURE", "PROGRAM", "BLANKCHECK", "VERIFY", "READ_CHECKSUM"};
    struct CASE
    {
        unsigned mask;
        std::vector<std::string> played;
    };
    // Masks that combine bits show the precedence: 0x81 is 0x80 and 0x01, and only the erase
    // plays; 0x06 is 0x04 and 0x02, and the blank check plays without the verify. Mask 0x08
    // selects nothing, and the run still succeeds.
    const CASE cases[] = {
        {0x81, {"ERASE"}},                   // erase wins over program
        {0x01, {"CONFIGURE", "PROGRAM"}},     // the file offers both
        {0x06, {"BLANKCHECK"}},
        {0x02, {"VERIFY"}},
        {0x20, {"READ_CHECKSUM"}},
        {0x08, {}},
    };
    for (const CASE& c : cases)
    {
        EXPECT_TRUE(play(c.mask, program(all, IDCODE))) << c.mask;
        EXPECT_EQ(printed(), c.played) << c.mask;
        // Mask 0x01 therefore gives two success messages and mask 0x08 none.
        EXPECT_EQ(count(SUCCEEDED), c.played.size()) << "each action posts its own success";
        EXPECT_EQ(ids().front(), START);
        EXPECT_EQ(ids().back(), END);
        EXPECT_EQ(s_progress.back(), 100u);
        expect_nothing_held();
    }
}

TEST_F(ENGAGE_BYTE_CODE_TEST, AProgramRequestTheFileOffersNoActionForFails)
{
    // Unlike mask 0x08 above, which plays nothing and succeeds, a program request without a
    // matching action is an error.
    EXPECT_FALSE(play(0x01, program({"READ_IDCODE"}, IDCODE)));
    EXPECT_EQ(ids(), (std::vector<unsigned>{START, FAILED, END}));
    expect_nothing_held();
}

TEST_F(ENGAGE_BYTE_CODE_TEST, AFileThatIsNoByteCodeIsReportedWhateverTheMask)
{
    const std::vector<unsigned char> valid = pgmtest_jbc::assemble(program({"PROGRAM", "VERIFY"}, IDCODE));
    // One changed byte in an otherwise valid file, so nothing but the magic can be the reason for
    // the refusal.
    std::vector<unsigned char> bad_magic = valid;
    bad_magic[3] = 0x02;
    const std::string jam_text = "ACTION PROGRAM = DO_PROGRAM;\nPROCEDURE DO_PROGRAM;\nENDPROC;\n";
    const struct
    {
        const char* name;
        std::string path;
    } cases[] = {
        {"bad magic", file(bad_magic, ".jbc")},
        {"shorter than its header", file(std::vector<unsigned char>(valid.begin(), valid.begin() + 40), ".jbc")},
        {"text JAM file", file(std::vector<unsigned char>(jam_text.begin(), jam_text.end()), ".jam")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(play_file(PGM_OP_VERIFY, c.path));
        // Kept before the second run replaces the posted messages, to compare both runs below.
        const std::vector<unsigned> verify_ids = ids();
        EXPECT_FALSE(play_file(PGM_OP_PROGRAM, c.path));
        EXPECT_EQ(text_of(209004), "Programming error: File I/O error");
        EXPECT_EQ(ids(), verify_ids) << "a program request is reported as a verify is";
        // FAILED belongs to a readable file that lacks the action; a file that cannot be read gets
        // the File I/O error instead.
        EXPECT_EQ(count(FAILED), 0u);
        expect_nothing_held();
    }
}

TEST_F(ENGAGE_BYTE_CODE_TEST, TheProgramsExitCodeDecidesTheMessage)
{
    // The device is not the one the file expects: exit code 2.
    EXPECT_FALSE(play(0x01, program({"PROGRAM"}, 0x12345678)));
    EXPECT_EQ(ids(), (std::vector<unsigned>{START, 209001, END}));

    // This listing has no IDCODE check, so exit code 5 comes from the action itself and maps to
    // 209002, where code 2 above gave 209001.
    EXPECT_FALSE(play(0x04, "ACTION BLANKCHECK M\nPROCEDURE M\n  PSHL 5\n  EXIT\n"));
    EXPECT_EQ(ids(), (std::vector<unsigned>{START, 209002, END}));
    expect_nothing_held();
}

TEST_F(ENGAGE_BYTE_CODE_TEST, AJbcFileBesideAnotherIsRefused)
{
    PGMTEST_CDF cdf;
    // Neither file gets to play, so the default idcode does no harm here.
    cdf.add("MULTIPLE", 0x01, jbc(program({"PROGRAM"}))).add("MULTIPLE", 0x01, jbc(program({"PROGRAM"})));
    chain(cdf);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(ids(), (std::vector<unsigned>{START, 209055, END}));
}

TEST_F(ENGAGE_BYTE_CODE_TEST, KeysAreProgrammedOrConfiguredAsTheElementAsks)
{
    // The file offers both key actions, so the element's flag alone decides which one follows
    // PROGRAM.
    const std::string listing = program({"PROGRAM", "KEY_PROGRAM", "KEY_CONFIGURE"}, IDCODE);
    for (const bool volatile_key : {false, true})
    {
        PGMTEST_CDF cdf;
        cdf.add("MULTIPLE", 0x01, jbc(listing));
        chain(cdf).front()->set_configure_volatile_security_key(volatile_key);
        EXPECT_TRUE(engage(PGM_MODE_JTAG));
        EXPECT_EQ(printed(), (std::vector<std::string>{"PROGRAM", volatile_key ? "KEY_CONFIGURE" : "KEY_PROGRAM"}));
    }
}

TEST_F(ENGAGE_BYTE_CODE_TEST, InSocketDeviceIsPreparedBeforeItsByteCodePlays)
{
    // A KRN2 in the configuration-device socket of an adapter cable, its JBC file played in mode 1.
    constexpr std::uint32_t KRN2_IDCODE = 0x0E0030DD;
    for (const SIM_SOCKET_CONTENT content : {SIM_SOCKET_CONTENT::DEVICE, SIM_SOCKET_CONTENT::EMPTY})
    {
        SIM_SOCKET_ADAPTER& socket = install_adapter_cable(HWL_FEATURE_JTAG, 0x31, content);
        SIM_CABLE& cable = m_world->cable(0);
        // The device is on the chain in both passes, so the failure with an empty socket comes
        // from the socket and not from a device that does not answer.
        cable.chain().add(sim_create_device(SIM_DEVICE_DESCRIPTION{"generic", "KRN2", KRN2_IDCODE, 10, 0x059, {}}));
        PGMTEST_CDF cdf;
        cdf.mode = PGM_MODE_JTAG_SOCKET;
        cdf.add("KRN2", PGM_OP_PROGRAM, jbc(program({"PROGRAM"}, KRN2_IDCODE)));
        chain(cdf);
        // Leaves only the messages of the engage for the counts below.
        m_posted.clear();

        const bool device = content == SIM_SOCKET_CONTENT::DEVICE;
        EXPECT_EQ(engage(PGM_MODE_JTAG_SOCKET), device);
        if (device)
        {
            EXPECT_EQ(printed(), (std::vector<std::string>{"PROGRAM"}));
            // The KRN power-up ended with pin group 1 of the device's timing and the KRN2 finish.
            EXPECT_EQ(socket.pin_timing(), (SIM_SOCKET_ADAPTER::PIN_TIMING{0x0105, 0x0106, 0x0064, 0x00C8}));
            EXPECT_EQ(cable.parameter_writes().back(), (std::pair<std::string, unsigned long>{"y", 1000}));
        }
        else
        {
            // The socket is checked before playing starts, so no action may have printed anything.
            EXPECT_TRUE(printed().empty());
            EXPECT_EQ(count(209050), 1u);
            EXPECT_EQ(count(209045), 1u);
        }
        expect_nothing_held();
    }
}
