// Cut and hostile flash images: each fails the bitstream it reaches into, with the two messages of
// that bitstream (its label, then what the analysis found), and never reads outside the image's
// bytes or hits an internal error (this file also runs under AddressSanitizer, see extra.cmake).
// Each image is handed over in a buffer of exactly its size.
#include "pgm/pgmtcl/pgmtcl_file_parser_pof.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_rpd.h"
#include "report_test_env.h"
#include "support/sdm_flash_samples.h"
#include "support/sdm_packet_stream_builder.h"

#include <functional>
#include <memory>
#include <set>
#include <tuple>

namespace {

// Stands for the second message of a bitstream that was not found: what its analysis said.
const std::string ANALYSIS_TEXT = "(the analysis's text)";

// The messages of a bitstream that was not found.
std::vector<std::string> not_found(const std::string& label) { return {label, ANALYSIS_TEXT}; }

std::vector<std::string> operator+(std::vector<std::string> first, const std::vector<std::string>& more)
{
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

struct OUTCOME
{
    bool result;
    std::vector<std::string> details; // of the corrupted-file messages, in order
};

class RpdTruncation : public REPORT_TEST
{
protected:
    void expect_outcome(const REPORT_BYTES& bytes, const OUTCOME& expected)
    {
        // Its sections are views into it, as a loaded file's are.
        const std::shared_ptr<unsigned char[]> image(new unsigned char[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), image.get());
        PGMTCL_FILE_PARSER_RPD parser{FIO_PATH("cut.rpd"), nullptr};
        std::vector<PGMTCL_FILE_INFO_SECTION> sections;
        const BITASM_DATA view{uint32_t(bytes.size()), image.get(), 0, image};
        EXPECT_EQ(parser.analyze_flash_image("cut.rpd", sections, view), expected.result);
        ASSERT_EQ(m_messages.size(), expected.details.size());
        for (std::size_t i = 0; i < m_messages.size(); ++i) {
            EXPECT_EQ(m_messages[i].id, 22650u);
            if (expected.details[i] != ANALYSIS_TEXT) {
                EXPECT_EQ(m_messages[i].text, "File cut.rpd is corrupted. " + expected.details[i] + ".");
            }
        }
        m_messages.clear();
    }
};

template <typename PARSER>
std::unique_ptr<PGMTCL_FILE_PARSER_RBF> report_of(const std::string& path)
{
    return std::make_unique<PARSER>(FIO_PATH(path), nullptr);
}

// A file that shrinks after it was opened, before its report has read it: the bytes it lost read
// as zeros, and instead of what the analysis finds wrong with them (or a report of them) each
// flash-image and bitstream report gives one message that says the file changed.
TEST_F(RpdTruncation, AFileThatShrinksWhileItIsReadGetsOneMessageThatSaysSo)
{
    const REPORT_BYTES bitstream = sdm_join(sdm_sample_bitstream(SDM_SAMPLE_TS1S40));
    using NEW_PARSER = std::unique_ptr<PGMTCL_FILE_PARSER_RBF> (*)(const std::string&);
    const std::tuple<const char*, REPORT_BYTES, std::size_t, NEW_PARSER> files[] = {
        // Only the first firmware copy is left.
        {"shrinking.rpd", sdm_sample_rsu_image(), SDM_SAMPLE_COPY_DISTANCE, &report_of<PGMTCL_FILE_PARSER_RPD>},
        {"shrinking.rbf", bitstream, bitstream.size() / 2, &report_of<PGMTCL_FILE_PARSER_RBF>},
        {"shrinking.jic",
         packet_stream("JIC", {text_packet(1, "Tool"), text_packet(27, "KRNQ128"),
                               generic_flash_packet(1, 5, 65536, bitstream), terminator_packet(7)}),
         bitstream.size() / 2, &report_of<PGMTCL_FILE_PARSER_JIC>},
        {"shrinking.pof", packet_stream("POF", {text_packet(2, "ts1s40"), flash_data_packet(17, bitstream)}),
         bitstream.size() / 2, &report_of<PGMTCL_FILE_PARSER_POF>},
    };
    for (const auto& [name, bytes, left, new_parser] : files) {
        SCOPED_TRACE(name);
        const std::string path = write(name, bytes);
        const auto file = std::make_shared<BITASM_FILE_SOURCE>();
        ASSERT_TRUE(file->open(path));
        std::filesystem::resize_file(path, left);
        std::vector<PGMTCL_FILE_INFO_SECTION> sections;
        EXPECT_FALSE(new_parser(path)->read_opened_file(file, sections));
        ASSERT_EQ(m_messages.size(), 1u);
        EXPECT_EQ(m_messages[0].id, 22650u);
        EXPECT_EQ(m_messages[0].text, "File " + path + " is invalid. It changed while it was read.");
        m_messages.clear();
    }
}

// The cuts in [from, to): both ends, a few bytes in, the middle and a coarse grid.
std::set<std::size_t> cuts_in(std::size_t from, std::size_t to)
{
    std::set<std::size_t> cuts = {from, from + 1, from + 3, (from + to) / 2, to - 1};
    for (std::size_t length = from; length < to; length += 0x20000)
        cuts.insert(length);
    std::erase_if(cuts, [&](std::size_t length) { return length < from || length >= to; });
    return cuts;
}

struct CUT_RANGE
{
    const char* what;
    std::size_t from, to;
    OUTCOME outcome;
};

TEST_F(RpdTruncation, ACutFailsTheBitstreamItFallsIn)
{
    const std::string DEVICE = "Device information is not found";
    // The RSU sample: copies 256 KB apart, the main design at 0x100000, the factory image at
    // 0x300000, the RSU records from 0x310000 and the application image at 0x320000. Up to the
    // size of four copies it is no RSU image, and one bitstream. Cuts through the RSU records
    // leave records out, as the report's own tests show.
    const std::vector<CUT_RANGE> rsu = {
        {"too short for four copies", 1, 0xC0004, {false, not_found(DEVICE)}},
        {"in the main design", 0xC0004, 0x102000, {false, not_found("DCIO/Main section data information is not found")}},
        {"in the factory image", 0x102000, 0x302000, {false, not_found("Factory image information is not found")}},
        // The application image lies beyond the data of the one flash: the report stands.
        {"in the application image", 0x316000, 0x330000, {true, {"Application Image #0 information is not found"}}},
    };
    // The DCIO-first sample: two firmware sections of 8 KB, DCIO at 0x4000, the factory image at
    // 0x6000 up to 0x8000. Without the name of DCIO it is one bitstream.
    const std::vector<CUT_RANGE> dcio_first = {
        {"before the name of DCIO", 1, 0x4010, {false, not_found(DEVICE)}},
        // No device is named, so neither firmware section is found.
        {"in DCIO", 0x4010, 0x6000,
         {false, not_found("DCIO information is not found") + not_found("Upgraded CMF information is not found") +
                     not_found("DCMF information is not found")}},
        {"at the end of DCIO", 0x6000, 0x6001, {true, {}}},
        {"in the factory image", 0x600C, 0x8000, {false, not_found("Factory Image information is not found")}},
    };
    const std::pair<REPORT_BYTES, std::vector<CUT_RANGE>> images[] = {{sdm_sample_rsu_image(), rsu},
                                                                      {sdm_sample_dcio_first_image(), dcio_first}};
    for (const auto& [whole, ranges] : images)
        for (const CUT_RANGE& range : ranges)
            for (std::size_t length : cuts_in(range.from, range.to)) {
                SCOPED_TRACE(std::string(range.what) + ", cut at " + std::to_string(length));
                expect_outcome(REPORT_BYTES(whole.begin(), whole.begin() + std::ptrdiff_t(length)), range.outcome);
            }
}

TEST_F(RpdTruncation, HostileFieldsFailOnlyTheBitstreamTheyReachInto)
{
    auto pointers = [](const std::function<void(SDM_POINTER_BLOCK&)>& change) {
        SDM_FLASH_SAMPLE sample;
        change(sample.pointers);
        return sdm_sample_rsu_image(sample);
    };
    auto spoiled = [](REPORT_BYTES image, const std::function<void(REPORT_BYTES&)>& spoil) {
        spoil(image);
        return image;
    };
    const OUTCOME MAIN_FAILS = {false, not_found("DCIO/Main section data information is not found")};
    const OUTCOME FACTORY_FAILS = {false, not_found("Factory image information is not found")};
    const OUTCOME STANDS = {true, {}};
    const REPORT_BYTES RSU = sdm_sample_rsu_image();
    const std::vector<std::tuple<const char*, REPORT_BYTES, OUTCOME>> images = {
        {"main sections past the end", pointers([](SDM_POINTER_BLOCK& p) {
             p.main_sections[0] = 0x32FFF0;
             p.main_sections[1] = ~uint64_t(0);
             p.main_sections[2] = 0xFFFFFFF0;
         }),
         MAIN_FAILS},
        // The run of main sections ends at the first one the image does not hold.
        {"endless section count", pointers([](SDM_POINTER_BLOCK& p) { p.section_count = 0xFFFFFFFF; }), STANDS},
        {"section of size 0", spoiled(RSU, [](REPORT_BYTES& b) { report_put_u32(b, 0x100000 + 8, 0); }), MAIN_FAILS},
        {"section past the end", spoiled(RSU, [](REPORT_BYTES& b) { report_put_u32(b, 0x100000 + 8, 0xFFFFFFF0); }),
         MAIN_FAILS},
        {"factory past the end", pointers([](SDM_POINTER_BLOCK& p) { p.factory = 0xFFFFFFF0; }), FACTORY_FAILS},
        {"factory after its table", pointers([](SDM_POINTER_BLOCK& p) { p.spt[0] = 0x1000; }), FACTORY_FAILS},
        // Records read within their bytes and the image only leave rows out.
        {"records at the end", pointers([](SDM_POINTER_BLOCK& p) {
             p.cpb[0] = 0x32FFF8;
             p.cpb[1] = ~uint64_t(0);
             p.spt[1] = 0x32FFF0;
             p.puf[0] = 0x32FFF0;
         }),
         STANDS},
        {"records far away", pointers([](SDM_POINTER_BLOCK& p) {
             p.cpb[0] = 0xFFFFFFFFFFFFFF00ull;
             p.spt[1] = 0x7FFFFFFFFFFFFFFFull;
             p.puf[0] = 0xFFFFFFFFFFFFFFF0ull;
         }),
         STANDS},
        {"slot offset and counts", spoiled(RSU,
                                           [](REPORT_BYTES& b) {
                                               report_put_u32(b, 0x312000 + 16, 0xFFFFFFF8);
                                               report_put_u32(b, 0x313000 + 16, 1020);
                                               report_put_u32(b, 0x313000 + 20, 0xFFFFFFFF);
                                               report_put_u32(b, 0x311000 + 8, 0xFFFFFFFF);
                                           }),
         STANDS},
        // Its last section counts whole and runs past the image; an application image never fails
        // the report.
        {"application image past the end", spoiled(RSU, [](REPORT_BYTES& b) { report_put_u32(b, 0x320000 + 8, 0x20000); }),
         {true, not_found("Application Image #0 information is not found")}},
        {"BOS block sizes", spoiled(RSU, [](REPORT_BYTES& b) { report_put_u32(b, 0x200000 + 8, 0xFFFFF000); }), STANDS},
    };
    for (const auto& [what, image, outcome] : images) {
        SCOPED_TRACE(what);
        expect_outcome(image, outcome);
    }
}

TEST_F(RpdTruncation, HostileSizesOfADcioFirstImage)
{
    // A size of either firmware section that does not lead to DCIO leaves one bitstream.
    const REPORT_BYTES image = sdm_sample_dcio_first_image();
    for (uint32_t size : {0u, 4u, 0x1000u, 0xFFFFFFF0u})
        for (std::size_t field : {std::size_t(1032), std::size_t(8192 + 1032)}) {
            SCOPED_TRACE("size " + std::to_string(size) + " at " + std::to_string(field));
            REPORT_BYTES spoiled = image;
            report_put_u32(spoiled, field, size);
            expect_outcome(spoiled, {false, not_found("Device information is not found")});
        }
    // DCIO's own size: DCIO and so both firmware sections are not found; what follows a DCIO of
    // size 0 is measured as nothing, so the factory and application images are not found either.
    const std::vector<std::string> dcio_and_firmware = not_found("DCIO information is not found") +
                                                       not_found("Upgraded CMF information is not found") +
                                                       not_found("DCMF information is not found");
    const std::pair<uint32_t, OUTCOME> dcio_sizes[] = {
        {0u,
         {false, dcio_and_firmware + not_found("Factory Image information is not found") +
                     not_found("Application Image information is not found")}},
        {0xFFFFFFF0u, {false, dcio_and_firmware}},
    };
    for (const auto& [size, outcome] : dcio_sizes) {
        SCOPED_TRACE("DCIO size " + std::to_string(size));
        REPORT_BYTES spoiled = image;
        report_put_u32(spoiled, 16384 + 8, size);
        expect_outcome(spoiled, outcome);
    }
}

} // namespace
