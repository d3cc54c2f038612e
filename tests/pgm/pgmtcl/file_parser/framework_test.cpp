/*
 * Checks what the reports have in common: laying out sections, groups and items as text,
 * formatting values, reading version numbers and describing signature chains. A parser with canned
 * sections stands in for a real file format, so the base class does the work under test. The
 * signature tests skip the rendering and look at the item pairs directly.
 */
#include "pgm/pgmtcl/pgmtcl_file_parser.h"
#include "report_test_env.h"

#include <cstdint>

namespace {

// A report whose content is given by the test, with the protected helpers opened up.
class CANNED_PARSER : public PGMTCL_FILE_PARSER
{
public:
    // The path is never opened here; its extension matters only to the signature lines, which
    // treat key files differently.
    explicit CANNED_PARSER(const std::string& path = "canned.rbf") : PGMTCL_FILE_PARSER(FIO_PATH(path), nullptr) {}

    bool read_file_info(std::vector<PGMTCL_FILE_INFO_SECTION>& sections) override
    {
        sections = m_sections;
        return m_result;
    }

    using PGMTCL_FILE_PARSER::bool_to_string;
    using PGMTCL_FILE_PARSER::dword_to_hex_string;
    using PGMTCL_FILE_PARSER::int_to_string;
    using PGMTCL_FILE_PARSER::qword_to_hex_string;
    using PGMTCL_FILE_PARSER::read_signature_chain;
    using PGMTCL_FILE_PARSER::uint_to_string;
    using PGMTCL_FILE_PARSER::version_from_text;
    using PGMTCL_FILE_PARSER::word_to_hex_string;

    std::vector<PGMTCL_FILE_INFO_SECTION> m_sections;
    bool m_result = true;
};

TEST(ReportFramework, RendersSectionsGroupsAndItems)
{
    CANNED_PARSER parser;
    // An empty section title leaves out the banner, while an empty group name still gets its two
    // rules around a blank line. The percent signs must come out unchanged, so values may not be
    // used as a format. The explicit lengths 5 and 6 keep the embedded zero in the strings; the
    // report cuts each text there, giving "Na: val".
    parser.m_sections = {
        {"", {{"JIC Header", {{"Creator", "Tool"}, {"CRC", "0x1A2B"}}}}},
        {"Device 1", {{"", {{"Load", "100%s %d"}}}, {"Empty group", {}}}},
        {"", {{"Cut", {{std::string("Na\0me", 5), std::string("val\0ue", 6)}}}}},
    };
    std::string text = "old";
    ASSERT_TRUE(parser.get_file_info(text));
    const std::string expected = RULE + "JIC Header\n" + RULE + "Creator: Tool\nCRC: 0x1A2B\n\n" +
                                 BANNER + "Device 1\n" + BANNER +
                                 RULE + "\n" + RULE + "Load: 100%s %d\n\n" +
                                 RULE + "Empty group\n" + RULE + "\n" +
                                 RULE + "Cut\n" + RULE + "Na: val\n\n";
    EXPECT_EQ(text, expected);
}

TEST(ReportFramework, AFailedReadLeavesTheTextAndNoSectionsGiveNone)
{
    CANNED_PARSER parser;
    parser.m_sections = {{"Title", {{"Group", {{"a", "b"}}}}}};
    parser.m_result = false;
    std::string text = "kept";
    EXPECT_FALSE(parser.get_file_info(text));
    // The sections were filled in before the failure and must still not reach the caller's text.
    EXPECT_EQ(text, "kept");

    parser.m_sections.clear();
    parser.m_result = true;
    EXPECT_TRUE(parser.get_file_info(text));
    // A successful read without sections is different from a failed one: the old text is replaced
    // by an empty one.
    EXPECT_EQ(text, "");
}

TEST(ReportFramework, ValueHelpers)
{
    EXPECT_EQ(CANNED_PARSER::bool_to_string(true), "TRUE");
    EXPECT_EQ(CANNED_PARSER::bool_to_string(false), "FALSE");
    EXPECT_EQ(CANNED_PARSER::word_to_hex_string(0), "0x0000");
    EXPECT_EQ(CANNED_PARSER::word_to_hex_string(0xAB), "0x00AB");
    EXPECT_EQ(CANNED_PARSER::dword_to_hex_string(0x1F), "0x0000001F");
    EXPECT_EQ(CANNED_PARSER::dword_to_hex_string(0xFFFFFFFF), "0xFFFFFFFF");
    EXPECT_EQ(CANNED_PARSER::qword_to_hex_string(1), "0x0000000000000001");
    EXPECT_EQ(CANNED_PARSER::qword_to_hex_string(UINT64_MAX), "0xFFFFFFFFFFFFFFFF");
    EXPECT_EQ(CANNED_PARSER::int_to_string(-5), "-5");
    EXPECT_EQ(CANNED_PARSER::int_to_string(INT32_MIN), "-2147483648");
    // Unsigned values stay unsigned.
    EXPECT_EQ(CANNED_PARSER::uint_to_string(4294967295u), "4294967295");
    // One more than the largest signed 32-bit value, so a detour through int would print a minus
    // sign.
    EXPECT_EQ(CANNED_PARSER::uint_to_string(2147483648u), "2147483648");
}

TEST(ReportFramework, VersionTextsAreReadWithoutThrowing)
{
    // The second argument, 1.0, is the value to fall back on. Text after a number is ignored, but
    // text before it makes the number unusable, and so do a value too large for the type and
    // "nan".
    const struct
    {
        const char* text;
        float expected;
    } rows[] = {
        // Numbers, as far as they go.
        {"1.5", 1.5f}, {"  2.25 rev B", 2.25f}, {"3", 3.0f},
        // No usable number: the current value stays.
        {"", 1.0f}, {"rev 2", 1.0f}, {"1e999", 1.0f}, {"nan", 1.0f},
    };
    for (const auto& row : rows)
        EXPECT_EQ(CANNED_PARSER::version_from_text(row.text, 1.0f), row.expected) << '"' << row.text << '"';
}

BITASM_SIGNATURE_CHAIN_INFO chain_named(const std::string& tag, std::size_t entries)
{
    BITASM_SIGNATURE_CHAIN_INFO chain;
    chain.fuse = tag + "-fuse";
    chain.keychain_permission = tag + "-perm";
    chain.keychain_cancel_id = tag + "-kc";
    chain.signature_cancel_id = tag + "-sc";
    // The first entry gets no permission and no cancellation, the later ones get both, so the
    // tests can see that empty fields produce no line.
    for (std::size_t i = 0; i < entries; ++i)
        chain.entries.push_back({"curve", "x", "y", i ? "p" : "", i ? "c" : ""});
    return chain;
}

using ITEMS = std::vector<std::pair<std::string, std::string>>;

ITEMS lines_of(const CANNED_PARSER& parser, const std::vector<BITASM_SIGNATURE_CHAIN_INFO>& chains)
{
    // Starts with a line of its own to show that read_signature_chain appends and keeps what is
    // there.
    ITEMS items{{"Before", "1"}};
    parser.read_signature_chain(chains, items);
    return items;
}

TEST(SignatureChainLines, UnsignedFilesSayFalseInBothForms)
{
    CANNED_PARSER parser;
    EXPECT_EQ(lines_of(parser, {}), (ITEMS{{"Before", "1"}, {"Signed", "False"}}));
    parser.set_verbose(true);
    EXPECT_EQ(lines_of(parser, {}), (ITEMS{{"Before", "1"}, {"Signed", "False"}}));
}

TEST(SignatureChainLines, ShortFormDescribesTheLastChainOnly)
{
    CANNED_PARSER parser;
    BITASM_SIGNATURE_CHAIN_INFO last = chain_named("c", 2);
    // An empty field drops its line altogether rather than printing an empty value.
    last.keychain_cancel_id.clear();
    EXPECT_EQ(lines_of(parser, {chain_named("a", 1), chain_named("b", 1), last}),
              (ITEMS{{"Before", "1"},
                     {"Signed", "True"},
                     {"Keychain permission", "c-perm"},
                     {"Signature can be cancelled by ID", "c-sc"}}));

    // A key file is a keychain, not a signed file: no Signed line.
    CANNED_PARSER key_file("dir/keys.AKF");
    EXPECT_EQ(lines_of(key_file, {chain_named("k", 1)}),
              (ITEMS{{"Before", "1"},
                     {"Keychain permission", "k-perm"},
                     {"Keychain can be cancelled by ID", "k-kc"},
                     {"Signature can be cancelled by ID", "k-sc"}}));
}

TEST(SignatureChainLines, VerboseFormListsEveryChainAndKey)
{
    CANNED_PARSER parser;
    parser.set_verbose(true);
    // Both cancel ids are empty and there are no entries, so chain #0 comes down to two lines.
    // Chains and entries are numbered from zero, with the entry count starting again in each
    // chain.
    BITASM_SIGNATURE_CHAIN_INFO bare;
    bare.fuse = "f";
    bare.keychain_permission = "p";
    EXPECT_EQ(lines_of(parser, {bare, chain_named("b", 2)}),
              (ITEMS{{"Before", "1"},
                     {"Signature chain #0 Fuse", "f"},
                     {"Signature chain #0 Keychain permission", "p"},
                     {"Signature chain #1 Fuse", "b-fuse"},
                     {"Signature chain #1 Keychain permission", "b-perm"},
                     {"Signature chain #1 Keychain can be cancelled by ID", "b-kc"},
                     {"Signature chain #1 Signature can be cancelled by ID", "b-sc"},
                     {"Signature chain #1 Entry#0 Curve", "curve"},
                     {"Signature chain #1 Entry#0 X", "x"},
                     {"Signature chain #1 Entry#0 Y", "y"},
                     {"Signature chain #1 Entry#1 Curve", "curve"},
                     {"Signature chain #1 Entry#1 X", "x"},
                     {"Signature chain #1 Entry#1 Y", "y"},
                     {"Signature chain #1 Entry#1 Permission", "p"},
                     {"Signature chain #1 Entry#1 Cancellation", "c"}}));
}

} // namespace
