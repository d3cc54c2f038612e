// Cut and hostile bitstreams: a cut inside a section is refused with one message, or, at a whole
// number of blocks, described from the firmware header the file begins with; hostile option-block
// fields only leave rows out. Never a read outside the file's bytes or an internal error (this file
// also runs under AddressSanitizer, see extra.cmake).
#include "pgm/pgmtcl/pgmtcl_file_parser_rbf.h"
#include "report_test_env.h"
#include "support/sdm_rbf_samples.h"

#include <functional>
#include <set>

namespace {

constexpr std::size_t BLOCK = 4096;

class RbfTruncation : public REPORT_TEST
{
protected:
    // The report's text, or "untouched"; the result and the messages are checked by the caller.
    std::string report(const REPORT_BYTES& bytes, bool& result)
    {
        m_path = write("cut.rbf", bytes);
        PGMTCL_FILE_PARSER_RBF parser{FIO_PATH(m_path), nullptr};
        std::string text = "untouched";
        result = parser.get_file_info(text);
        return text;
    }

    std::string m_path;
};

// Where each section of the bitstream starts, and its end.
std::set<std::size_t> section_bounds(const REPORT_BYTES& bytes)
{
    std::set<std::size_t> bounds = {0};
    for (std::size_t offset = 0; offset + 16 <= bytes.size();) {
        const std::size_t header = bytes[offset] == 0x95 ? offset + 1024 : offset; // firmware magic ends in 0x95
        const uint32_t size = uint32_t(bytes[header + 8]) | uint32_t(bytes[header + 9]) << 8 |
                              uint32_t(bytes[header + 10]) << 16 | uint32_t(bytes[header + 11]) << 24;
        offset += size;
        bounds.insert(offset);
    }
    return bounds;
}

TEST_F(RbfTruncation, ACutInsideASectionIsRefusedOrDescribedFromItsFirmware)
{
    const REPORT_BYTES bytes = sdm_sample_rich_bitstream();
    const std::set<std::size_t> bounds = section_bounds(bytes);
    std::set<std::size_t> cuts;
    for (std::size_t length = 1; length < bytes.size(); length += 61)
        cuts.insert(length);
    for (std::size_t block = BLOCK; block < bytes.size(); block += BLOCK)
        for (std::size_t length : {block - 1, block, block + 1})
            cuts.insert(length);
    for (std::size_t length : cuts) {
        if (bounds.count(length))
            continue;
        SCOPED_TRACE("cut at " + std::to_string(length));
        bool result = false;
        const std::string text = report(REPORT_BYTES(bytes.begin(), bytes.begin() + std::ptrdiff_t(length)), result);
        if (length >= 2 * BLOCK && length % BLOCK == 0) {
            EXPECT_TRUE(result);
            EXPECT_NE(text.find(RULE + "CMF Section\n" + RULE), std::string::npos) << text;
            EXPECT_TRUE(m_messages.empty());
        } else {
            EXPECT_FALSE(result);
            EXPECT_EQ(text, "untouched");
            ASSERT_EQ(m_messages.size(), 1u);
            EXPECT_EQ(m_messages[0].id, 22650u);
            EXPECT_EQ(m_messages[0].text.rfind("File " + m_path + " is invalid. ", 0), 0u) << m_messages[0].text;
        }
        m_messages.clear();
    }
}

// Lists, texts and blocks that point past their section leave their rows out; the report stands.
TEST_F(RbfTruncation, HostileFieldsOnlyLeaveRowsOut)
{
    constexpr std::size_t IO = 8192, CORE = 16384, FIRMWARE = 0;
    const std::vector<std::pair<const char*, std::function<void(REPORT_BYTES&)>>> spoils = {
        {"lists at the section's end", [](REPORT_BYTES& b) {
             for (std::size_t field : {168u, 172u, 176u, 180u}) {
                 report_put_u32(b, IO + field, 0xFFFFFFFF);
                 report_put_u32(b, CORE + field, 0xFFFF0000u | 8170u);
             }
         }},
        {"zero-length entries", [](REPORT_BYTES& b) {
             report_put_u32(b, CORE + 176, 8191 | 0xFFFFu << 16);
             sdm_put_u8(b, CORE + 8191, 0);
         }},
        {"attestation texts past the end", [](REPORT_BYTES& b) {
             sdm_put_u16(b, IO + 174, 8185);
             report_put_u32(b, IO + 8185, 0xFFFFFFF0);
         }},
        {"attestation lengths past the end", [](REPORT_BYTES& b) {
             sdm_put_u8(b, IO + 708, 255);
             sdm_put_u8(b, IO + 709, 255);
             sdm_put_u8(b, IO + 710, 255);
             report_put_u32(b, IO + 700, 7000);
         }},
        {"power block at the end", [](REPORT_BYTES& b) { report_put_u32(b, IO + 172, 8180); }},
        {"signature slots past the data", [](REPORT_BYTES& b) {
             for (std::size_t i = 0; i < 8; ++i)
                 report_put_u32(b, FIRMWARE + 4096 + 64 + 4 * i, 4090 + uint32_t(i));
         }},
        {"signature block length past the data", [](REPORT_BYTES& b) {
             report_put_u32(b, CORE + 4096 + 256 + 4, 0xFFFFFFF0);
         }},
        {"sections not whole blocks", [](REPORT_BYTES& b) {
             report_put_u32(b, IO + 8, 6000);
             b.resize(IO + 6000 + 8192 + 2192);
             std::copy(b.begin() + CORE, b.begin() + CORE + 8192, b.begin() + IO + 6000);
             report_put_u32(b, IO + 6000 + 8, 8192 + 2192);
         }},
    };
    for (const auto& [what, spoil] : spoils) {
        SCOPED_TRACE(what);
        REPORT_BYTES bytes = sdm_sample_rich_bitstream();
        spoil(bytes);
        bool result = false;
        const std::string text = report(bytes, result);
        EXPECT_TRUE(result);
        EXPECT_EQ(text.rfind(RULE + "General\n" + RULE, 0), 0u) << text;
        EXPECT_TRUE(m_messages.empty());
        m_messages.clear();
    }
}

} // namespace
