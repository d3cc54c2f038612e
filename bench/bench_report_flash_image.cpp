// The flash-image analysis of the RPD, JIC and POF reports, from memory: a plain image of one large
// design, and the RSU sample image with its factory design grown. The analysis reads only the records
// it needs (section headers, pointer blocks), so its time does not grow with the image and a rate
// per image byte would be meaningless: each run gives its time and the image size. The report of a
// whole file, read from disk, is measured by bench_pgmrun.
#include "pgm/pgmtcl/pgmtcl_file_parser_rpd.h"
#include "platform/corelib/corelib_messages.h"
#include "support/sdm_flash_samples.h"

#include <benchmark/benchmark.h>

namespace {

// The sample design followed by "CORE" sections of 1 MB up to the size.
REPORT_BYTES large_plain_image(std::size_t size)
{
    std::vector<REPORT_BYTES> sections = sdm_sample_bitstream(SDM_SAMPLE_TS1S40);
    std::size_t total = 2 * 8192;
    while (total + (1u << 20) <= size) {
        sections.push_back(sdm_section("CORE", 1u << 20));
        total += 1u << 20;
    }
    return sdm_join(sections);
}

// The image is shared with its sections, as a report's loaded file is.
void analyse(benchmark::State& state, REPORT_BYTES bytes)
{
    msg_set_sink([](const MSG_RECORD&) {});
    const auto image = std::make_shared<REPORT_BYTES>(std::move(bytes));
    const BITASM_DATA view{uint32_t(image->size()), image->data(), 0, {image, image->data()}};
    PGMTCL_FILE_PARSER_RPD parser{FIO_PATH("bench.rpd"), nullptr};
    for (auto _ : state) {
        std::vector<PGMTCL_FILE_INFO_SECTION> sections;
        if (!parser.analyze_flash_image("bench.rpd", sections, view))
            state.SkipWithError("the image was refused");
        benchmark::DoNotOptimize(sections);
    }
    state.counters["image_MB"] = double(image->size()) / (1 << 20);
}

} // namespace

static void BM_FlashImageReportPlain(benchmark::State& state)
{
    analyse(state, large_plain_image(std::size_t(state.range(0)) << 20));
}
BENCHMARK(BM_FlashImageReportPlain)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

static void BM_FlashImageReportRsu(benchmark::State& state)
{
    REPORT_BYTES image = sdm_sample_rsu_image();
    image.resize(std::size_t(state.range(0)) << 20, 0xFF);
    benchmark::DoNotOptimize(image.data());
    analyse(state, std::move(image));
}
BENCHMARK(BM_FlashImageReportRsu)->Arg(256)->Unit(benchmark::kMillisecond);
