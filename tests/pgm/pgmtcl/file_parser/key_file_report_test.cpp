/*
 * Checks the report of a key file in its short and verbose forms, and how its failures reach the
 * caller. Each test writes a file made from the sample keychain, or a damaged or missing one, and
 * parses it with PGMTCL_FILE_PARSER_AKF. Without an interpreter the errors land in m_messages;
 * with one they become its result.
 */
#include "pgm/pgmtcl/pgmtcl_file_parser_akf.h"
#include "report_test_env.h"

#include <tcl.h>

namespace {

class KeyFileReport : public REPORT_TEST
{
protected:
    // A failed parse is expected to give back "untouched", the text as it was before the call.
    std::string report(const std::string& path, bool verbose, bool expected_result = true)
    {
        return report_text<PGMTCL_FILE_PARSER_AKF>(path, verbose, expected_result);
    }
};

TEST_F(KeyFileReport, ShortFormHasNoSignedLine)
{
    const std::string path = write("owner.akf", report_key_file_bytes(report_sample_keychain()));
    EXPECT_EQ(report(path, false),
              RULE + "General\n" + RULE + "Keychain permission: 0x00000006\nKeychain can be cancelled by ID: 7\n\n");
    EXPECT_TRUE(m_messages.empty());
}

TEST_F(KeyFileReport, VerboseFormListsTheChainThenItsKeys)
{
    // The title is the same as in the short form, but the rows carry the chain's number and the
    // fuse and key entries are added.
    const std::string path = write("owner.akf", report_key_file_bytes(report_sample_keychain()));
    const std::string expected = RULE + "General\n" + RULE +
        "Signature chain #0 Fuse: " + SAMPLE_FUSE + "\n"
        "Signature chain #0 Keychain permission: 0x00000006\n"
        "Signature chain #0 Keychain can be cancelled by ID: 7\n"
        + SAMPLE_KEY_ENTRY_LINES + "\n";
    EXPECT_EQ(report(path, true), expected);
}

TEST_F(KeyFileReport, MissingFileIsAnIoError)
{
    const std::string path = path_of("absent.akf");
    EXPECT_EQ(report(path, false, false), "untouched");
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].id, 22600u);
    EXPECT_EQ(m_messages[0].type, MSG_ERROR);
    EXPECT_EQ(m_messages[0].identifier, "EPGMTCL_FILE_IO_ERROR");
    EXPECT_EQ(m_messages[0].text, "Cannot save or open file " + path);
}

TEST_F(KeyFileReport, EveryTruncationIsReportedAsCorrupted)
{
    const REPORT_BYTES bytes = report_key_file_bytes(report_sample_keychain());
    // Runs from the empty file to one byte short of the whole, so each field is cut at every byte
    // it has.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        // The same list serves every length, and each must add exactly one message.
        m_messages.clear();
        const std::string path = write("cut.akf", REPORT_BYTES(bytes.begin(), bytes.begin() + std::ptrdiff_t(length)));
        EXPECT_EQ(report(path, false, false), "untouched") << length;
        ASSERT_EQ(m_messages.size(), 1u) << length;
        EXPECT_EQ(m_messages[0].id, 22650u);
        EXPECT_EQ(m_messages[0].text.rfind("File " + path + " is corrupted. ", 0), 0u) << m_messages[0].text;
    }
}

TEST_F(KeyFileReport, WithAnInterpreterTheErrorBecomesTheResult)
{
    Tcl_Interp* interp = Tcl_CreateInterp();
    const std::string path = write("empty.akf", {});
    PGMTCL_FILE_PARSER_AKF parser(FIO_PATH(path), interp);
    std::string text;
    EXPECT_FALSE(parser.get_file_info(text));
    // The result belongs to the interpreter, so it is copied before the interpreter is deleted.
    EXPECT_EQ(std::string(Tcl_GetStringResult(interp)), "File " + path + " is corrupted. The file is empty.");
    EXPECT_TRUE(m_messages.empty());
    Tcl_DeleteInterp(interp);
}

} // namespace
