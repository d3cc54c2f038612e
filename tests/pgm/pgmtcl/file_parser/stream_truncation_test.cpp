// Cut JIC and POF files are refused: every cut of a packet stream fails its report with one message
// that names the packet the cut falls in, and never reads outside the file's bytes (this file also
// runs under AddressSanitizer, see extra.cmake).
#include "pgm/pgmtcl/pgmtcl_file_parser_jic.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_pof.h"
#include "report_test_env.h"
#include "support/sdm_flash_samples.h"
#include "support/sdm_packet_stream_builder.h"

#include <cstdio>

namespace {

constexpr std::size_t FIRST_PACKET = 12; // after the tag, 4 bytes and the packet count

// What the walk says of a stream of these packets cut to length bytes.
std::string refusal_of_cut(const std::vector<REPORT_BYTES>& packets, std::size_t length)
{
    if (length < 4)
        return "The file is too short for its tag";
    if (length < FIRST_PACKET)
        return "The file is too short for its packet count";
    std::size_t start = FIRST_PACKET, number = 1;
    while (start + packets[number - 1].size() <= length) {
        start += packets[number - 1].size();
        ++number;
    }
    char detail[96];
    std::snprintf(detail, sizeof detail, "Packet %zu of %zu at offset 0x%08zX runs past the end of the file", number,
                  packets.size(), start);
    return detail;
}

class StreamTruncation : public REPORT_TEST
{
protected:
    template <typename PARSER>
    void every_cut_is_refused(const std::string& magic, const std::vector<REPORT_BYTES>& packets,
                              const std::string& name)
    {
        const REPORT_BYTES whole = packet_stream(magic, packets);
        for (std::size_t length = 1; length < whole.size(); length += length < 64 ? 1 : 509) {
            SCOPED_TRACE(name + " cut at " + std::to_string(length));
            const std::string path = write(name, REPORT_BYTES(whole.begin(), whole.begin() + std::ptrdiff_t(length)));
            PARSER parser{FIO_PATH(path), nullptr};
            std::string text = "untouched";
            EXPECT_FALSE(parser.get_file_info(text));
            EXPECT_EQ(text, "untouched");
            expect_corrupted(path, {refusal_of_cut(packets, length)});
        }
    }
};

TEST_F(StreamTruncation, EveryCutIsRefusedByThePacketItFallsIn)
{
    const REPORT_BYTES plain = sdm_join(sdm_sample_bitstream(SDM_SAMPLE_TS1S40));
    every_cut_is_refused<PGMTCL_FILE_PARSER_JIC>("JIC",
                                                 {text_packet(1, "Tool"), text_packet(27, "KRNQ128"),
                                                  generic_flash_packet(1, 5, 65536, plain), terminator_packet(7)},
                                                 "cut.jic");
    // Both kinds of record: one split by its address table, one whole after the ASC Mode packet.
    every_cut_is_refused<PGMTCL_FILE_PARSER_POF>("POF",
                                                 {text_packet(2, "ts1s40"),
                                                  flash_data_packet(17, pof_record_image({plain, plain}, 3000)),
                                                  asc_mode_packet(7), flash_data_packet(17, plain)},
                                                 "cut.pof");
}

} // namespace
