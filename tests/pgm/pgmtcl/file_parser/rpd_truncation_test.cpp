// Cut and hostile flash images end the flash-image analyser cleanly: a report or a refusal, never a
// read outside the image's bytes or an internal error (this file also runs under AddressSanitizer,
// see extra.cmake). Each image is handed over in a buffer of exactly its size.
#include "pgm/pgmtcl/pgmtcl_file_parser_rpd.h"
#include "report_test_env.h"
#include "support/sdm_flash_samples.h"

#include <functional>
#include <memory>
#include <set>

namespace {

class RpdTruncation : public REPORT_TEST
{
protected:
    void analysis_ends_cleanly(const REPORT_BYTES& bytes, const std::string& what)
    {
        // Its sections are views into it, as a loaded file's are.
        const std::shared_ptr<unsigned char[]> image(new unsigned char[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), image.get());
        PGMTCL_FILE_PARSER_RPD parser{FIO_PATH("cut.rpd"), nullptr};
        std::vector<PGMTCL_FILE_INFO_SECTION> sections;
        const BITASM_DATA view{uint32_t(bytes.size()), image.get(), 0, image};
        EXPECT_NO_THROW(parser.analyze_flash_image("cut.rpd", sections, view)) << what;
        m_messages.clear();
    }
};

TEST_F(RpdTruncation, EveryCutEndsCleanly)
{
    // Cuts on a coarse grid and around every structure of the samples.
    const std::vector<std::size_t> marks = {0,        4,        1032,     4096,     7936,     8188,     8192,
                                            0x40000,  0xC0000,  0xC2000,  0x100000, 0x102000, 0x200000, 0x200200,
                                            0x201000, 0x300000, 0x302000, 0x310000, 0x310400, 0x311000, 0x312000,
                                            0x312400, 0x313000, 0x314000, 0x314018, 0x320000, 0x322000};
    for (const REPORT_BYTES& whole : {sdm_sample_rsu_image(), sdm_sample_dcio_first_image()}) {
        std::set<std::size_t> cuts;
        for (std::size_t length = 0; length < whole.size(); length += 0x20000)
            cuts.insert(length);
        for (std::size_t mark : marks)
            for (std::size_t length : {mark - 1, mark, mark + 1, mark + 3})
                if (length < whole.size())
                    cuts.insert(length);
        for (std::size_t length : cuts)
            analysis_ends_cleanly(REPORT_BYTES(whole.begin(), whole.begin() + std::ptrdiff_t(length)),
                                  "cut at " + std::to_string(length));
    }
}

TEST_F(RpdTruncation, HostileFieldsEndCleanly)
{
    auto pointers = [](const std::function<void(SDM_POINTER_BLOCK&)>& change) {
        SDM_FLASH_SAMPLE sample;
        change(sample.pointers);
        return sdm_sample_rsu_image(sample);
    };
    auto spoiled = [](const std::function<void(REPORT_BYTES&)>& spoil) {
        REPORT_BYTES image = sdm_sample_rsu_image();
        spoil(image);
        return image;
    };
    const std::vector<std::pair<const char*, REPORT_BYTES>> images = {
        {"main sections past the end", pointers([](SDM_POINTER_BLOCK& p) {
             p.main_sections[0] = 0x32FFF0;
             p.main_sections[1] = ~uint64_t(0);
             p.main_sections[2] = 0xFFFFFFF0;
         })},
        {"endless section count", pointers([](SDM_POINTER_BLOCK& p) { p.section_count = 0xFFFFFFFF; })},
        {"section of size 0", spoiled([](REPORT_BYTES& b) { report_put_u32(b, 0x100000 + 8, 0); })},
        {"section past the end", spoiled([](REPORT_BYTES& b) { report_put_u32(b, 0x100000 + 8, 0xFFFFFFF0); })},
        {"factory past the end", pointers([](SDM_POINTER_BLOCK& p) { p.factory = 0xFFFFFFF0; })},
        {"factory after its table", pointers([](SDM_POINTER_BLOCK& p) { p.spt[0] = 0x1000; })},
        {"records at the end", pointers([](SDM_POINTER_BLOCK& p) {
             p.cpb[0] = 0x32FFF8;
             p.cpb[1] = ~uint64_t(0);
             p.spt[1] = 0x32FFF0;
             p.puf[0] = 0x32FFF0;
         })},
        {"records far away", pointers([](SDM_POINTER_BLOCK& p) {
             p.cpb[0] = 0xFFFFFFFFFFFFFF00ull;
             p.spt[1] = 0x7FFFFFFFFFFFFFFFull;
             p.puf[0] = 0xFFFFFFFFFFFFFFF0ull;
         })},
        {"slot offset and counts", spoiled([](REPORT_BYTES& b) {
             report_put_u32(b, 0x312000 + 16, 0xFFFFFFF8);
             report_put_u32(b, 0x313000 + 16, 1020);
             report_put_u32(b, 0x313000 + 20, 0xFFFFFFFF);
             report_put_u32(b, 0x311000 + 8, 0xFFFFFFFF);
         })},
        {"application image longer than its partition", spoiled([](REPORT_BYTES& b) {
             report_put_u32(b, 0x320000 + 8, 0x20000);
         })},
        {"BOS block sizes", spoiled([](REPORT_BYTES& b) { report_put_u32(b, 0x200000 + 8, 0xFFFFF000); })},
    };
    for (const auto& [what, image] : images)
        analysis_ends_cleanly(image, what);
    // The sizes of a DCIO-first image's sections.
    for (uint32_t size : {0u, 4u, 0x1000u, 0xFFFFFFF0u}) {
        REPORT_BYTES image = sdm_sample_dcio_first_image();
        for (std::size_t field : {std::size_t(1032), std::size_t(8192 + 1032), std::size_t(16384 + 8)}) {
            REPORT_BYTES spoiled_image = image;
            report_put_u32(spoiled_image, field, size);
            analysis_ends_cleanly(spoiled_image, "DCIO-first size field " + std::to_string(field));
        }
    }
}

} // namespace
