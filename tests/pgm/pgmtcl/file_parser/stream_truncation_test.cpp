// Cut JIC and POF files end their reports cleanly: a report or a refusal, never a read outside the
// file's bytes or an internal error (this file also runs under AddressSanitizer, see extra.cmake).
#include "pgm/pgmtcl/pgmtcl_file_parser_jic.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_pof.h"
#include "report_test_env.h"
#include "support/sdm_flash_samples.h"
#include "support/sdm_packet_stream_builder.h"

namespace {

using StreamTruncation = REPORT_TEST;

template <typename PARSER>
void every_cut_ends_cleanly(REPORT_TEST& test, const REPORT_BYTES& whole, const std::string& name)
{
    for (std::size_t length = 0; length <= whole.size(); length += length < 64 ? 1 : 509) {
        const std::string path = test.path_of(name);
        report_write_file(path, REPORT_BYTES(whole.begin(), whole.begin() + std::ptrdiff_t(length)));
        PARSER parser{FIO_PATH(path), nullptr};
        std::string text;
        EXPECT_NO_THROW(parser.get_file_info(text)) << name << " cut at " << length;
    }
}

TEST_F(StreamTruncation, EveryCutEndsCleanly)
{
    const REPORT_BYTES plain = sdm_join(sdm_sample_bitstream(SDM_SAMPLE_TS1S40));
    const REPORT_BYTES jic = packet_stream("JIC", {text_packet(1, "Tool"), text_packet(27, "KRNQ128"),
                                                   generic_flash_packet(1, 5, 65536, plain), terminator_packet(7)});
    const REPORT_BYTES pof = packet_stream("POF", {text_packet(2, "ts1s40"),
                                                   flash_data_packet(17, pof_record_image({plain, plain}, 3000)),
                                                   asc_mode_packet(7), flash_data_packet(17, plain)});
    every_cut_ends_cleanly<PGMTCL_FILE_PARSER_JIC>(*this, jic, "cut.jic");
    every_cut_ends_cleanly<PGMTCL_FILE_PARSER_POF>(*this, pof, "cut.pof");
}

} // namespace
