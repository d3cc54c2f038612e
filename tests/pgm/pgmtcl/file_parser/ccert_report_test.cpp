/*
 * Checks the text report of compact certificates line by line, and the message that takes its
 * place when a file is refused. The tests write certificate bytes to a temporary file, run the
 * parser over it through report() and compare the complete text. On refused input the caller's
 * text must stay as it was and exactly one message must be posted.
 */
#include "pgm/pgmtcl/pgmtcl_file_parser_ccert.h"
#include "report_test_env.h"

namespace {

class CcertReport : public REPORT_TEST
{
protected:
    std::string report(const std::string& path, bool verbose, bool expected_result = true)
    {
        return report_text<PGMTCL_FILE_PARSER_CCERT>(path, verbose, expected_result);
    }

    // A certificate with a two-byte payload and one signature block, whose signature cancel id of
    // 3 reappears in the reports below.
    static REPORT_BYTES signed_cert()
    {
        return report_ccert_bytes(10, 26, {0xDE, 0xAD}, {report_signature_block_bytes(report_sample_keychain(), 3)});
    }

    // The lines both report forms share for signed_cert(); the payload bytes DE AD are printed as
    // hex without a prefix.
    static inline const std::string FIELDS =
        "Certificate type: 10\nCertificate subtype: 26\nPayload size: 2\nPayload: DEAD\n";
};

TEST_F(CcertReport, ShortForm)
{
    const std::string path = write("unlock.ccert", signed_cert());
    EXPECT_EQ(report(path, false), RULE + "General\n" + RULE + FIELDS +
                                       "Signed: True\n"
                                       "Keychain permission: 0x00000006\n"
                                       "Keychain can be cancelled by ID: 7\n"
                                       "Signature can be cancelled by ID: 3\n\n");
    EXPECT_TRUE(m_messages.empty());
}

TEST_F(CcertReport, VerboseFormEndsWithTheChainLines)
{
    const std::string path = write("unlock.ccert", signed_cert());
    const std::string expected = RULE + "General\n" + RULE + FIELDS +
        "Signature chain #0 Fuse: " + SAMPLE_FUSE + "\n"
        "Signature chain #0 Keychain permission: 0x00000006\n"
        "Signature chain #0 Keychain can be cancelled by ID: 7\n"
        "Signature chain #0 Signature can be cancelled by ID: 3\n"
        + SAMPLE_KEY_ENTRY_LINES + "\n";
    // The verbose form has no Signed line; the numbered chain lines take its place.
    EXPECT_EQ(report(path, true), expected);
}

TEST_F(CcertReport, UnsignedCertificateEndsWithSignedFalse)
{
    const std::string path = write("plain.ccert", report_ccert_bytes(2, 1, {}, {}));
    EXPECT_EQ(report(path, false),
              RULE + "General\n" + RULE + "Certificate type: 2\nCertificate subtype: 1\nPayload size: 0\nSigned: False\n\n");
}

TEST_F(CcertReport, ZeroByteFileIsCorrupted)
{
    const std::string path = write("empty.ccert", {});
    // The third argument expects the read to fail, and "untouched" is the text as it was before
    // the call.
    EXPECT_EQ(report(path, false, false), "untouched");
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].id, 22650u);
    EXPECT_EQ(m_messages[0].identifier, "EPGMTCL_CORRUPTED_FILE");
    EXPECT_EQ(m_messages[0].text, "File " + path + " is corrupted. The file is empty or cannot be opened..");
}

TEST_F(CcertReport, MissingFileIsAnIoError)
{
    const std::string path = path_of("absent.ccert");
    EXPECT_EQ(report(path, false, false), "untouched");
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].id, 22600u);
    EXPECT_EQ(m_messages[0].text, "Cannot save or open file " + path);
}

TEST_F(CcertReport, EveryTruncationIsRefusedWithAReason)
{
    const REPORT_BYTES bytes = signed_cert();
    // Stops one byte short of the full length, which is the valid certificate. Length 0 is
    // included and gives the empty-file message.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        m_messages.clear();
        const std::string path =
            write("cut.ccert", REPORT_BYTES(bytes.begin(), bytes.begin() + std::ptrdiff_t(length)));
        EXPECT_EQ(report(path, false, false), "untouched") << length;
        ASSERT_EQ(m_messages.size(), 1u) << length;
        EXPECT_EQ(m_messages[0].id, 22650u);
        // Compares only the beginning, because the reason after it depends on where the cut falls.
        EXPECT_EQ(m_messages[0].text.rfind("File " + path + " is corrupted. ", 0), 0u) << m_messages[0].text;
    }
}

TEST_F(CcertReport, ABadSignatureIsRefusedThoughTheHeaderIsGood)
{
    REPORT_BYTES bytes = signed_cert();
    // Zeroes four bytes at offset 22 + 16 = 38 and leaves everything before them intact.
    report_put_u32(bytes, 22 + 16, 0); // the keychain tag of the first signature block
    const std::string path = write("bad.ccert", bytes);
    EXPECT_EQ(report(path, false, false), "untouched");
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].text,
              "File " + path + " is corrupted. Signature block 0: The keychain does not start with its tag.");
}

} // namespace
