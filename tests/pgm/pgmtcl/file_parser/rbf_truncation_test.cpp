// Cut and hostile bitstreams end the RBF report cleanly: a report or a refusal, never a read outside
// the file's bytes or an internal error (this file also runs under AddressSanitizer, see extra.cmake).
#include "pgm/pgmtcl/pgmtcl_file_parser_rbf.h"
#include "report_test_env.h"
#include "support/sdm_rbf_samples.h"

#include <functional>
#include <set>

namespace {

class RbfTruncation : public REPORT_TEST
{
protected:
    void report_ends_cleanly(const REPORT_BYTES& bytes, const std::string& what)
    {
        const std::string path = write("cut.rbf", bytes);
        PGMTCL_FILE_PARSER_RBF parser{FIO_PATH(path), nullptr};
        std::string text;
        EXPECT_NO_THROW(parser.get_file_info(text)) << what;
    }
};

// Where the last section that begins before length starts, so that its size can be made to agree.
std::size_t last_section_start(const REPORT_BYTES& bytes, std::size_t length)
{
    std::size_t start = 0;
    for (std::size_t offset = 0; offset < length && offset + 16 <= bytes.size();) {
        start = offset;
        const std::size_t header = bytes[offset] == 0x95 ? offset + 1024 : offset; // firmware magic ends in 0x95
        const uint32_t size = uint32_t(bytes[header + 8]) | uint32_t(bytes[header + 9]) << 8 |
                              uint32_t(bytes[header + 10]) << 16 | uint32_t(bytes[header + 11]) << 24;
        offset += size;
    }
    return start;
}

TEST_F(RbfTruncation, EveryCutEndsCleanly)
{
    const REPORT_BYTES bytes = sdm_sample_rich_bitstream();
    std::set<std::size_t> cuts;
    for (std::size_t length = 0; length < bytes.size(); length += 61)
        cuts.insert(length);
    for (std::size_t block = 4096; block < bytes.size(); block += 4096)
        for (std::size_t length : {block - 1, block, block + 1})
            cuts.insert(length);
    for (std::size_t length : cuts) {
        REPORT_BYTES cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(length));
        report_ends_cleanly(cut, "cut at " + std::to_string(length));
        // The same cut with the last section's size made to fit, so that the analyser accepts it.
        const std::size_t start = last_section_start(bytes, length);
        const std::size_t size_field = (start == 0 ? 1024 : start) + 8;
        if (size_field + 4 <= length) {
            report_put_u32(cut, size_field, uint32_t(length - start));
            report_ends_cleanly(cut, "agreeing cut at " + std::to_string(length));
        }
    }
}

TEST_F(RbfTruncation, HostileFieldsEndCleanly)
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
        REPORT_BYTES bytes = sdm_sample_rich_bitstream();
        spoil(bytes);
        report_ends_cleanly(bytes, what);
    }
}

} // namespace
