// Cut and spoiled SOF and PMSF containers end their reports cleanly (this file also runs under
// AddressSanitizer, see extra.cmake).
#include "options.pb.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_pmsf.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_sof.h"
#include "report_test_env.h"
#include "support/proglib_files.h"

namespace {

using SofTruncation = REPORT_TEST;

// Fills both records and adds named values, so that the cuts can fall in every one of these parts.
// The two records are identical, which lets one sample serve both container kinds.
PGMTEST_PROGRAMMING_FILE sample_file(PGMIO_CONTAINER_KIND kind)
{
    PB::OPTIONS options;
    options.mutable_device()->mutable_sdm()->add_pinmux()->set_usage("AS_CLK");
    options.add_prpof_id()->set_hash("\x01\x02");
    PGMTEST_PROGRAMMING_FILE file = PGMTEST_PROGRAMMING_FILE::make(kind, "ts1s40", 256);
    const std::string bytes = options.SerializeAsString();
    file.options.assign(bytes.begin(), bytes.end());
    file.secondary_options = file.options;
    file.named_int("prog_mode", 99);
    file.named_bytes("device_design_akf", report_key_file_bytes(report_sample_keychain()));
    return file;
}

TEST_F(SofTruncation, EveryCutIsRefusedCleanly)
{
    for (PGMIO_CONTAINER_KIND kind : {PGMIO_CONTAINER_SOF, PGMIO_CONTAINER_PMSF}) {
        const std::vector<std::uint8_t> bytes = sample_file(kind).bytes();
        // Starts with the empty file and stops one byte short of the whole, since the complete
        // file is not a cut.
        for (std::size_t length = 0; length < bytes.size(); ++length) {
            const std::string path =
                write("cut.sof", REPORT_BYTES(bytes.begin(), bytes.begin() + std::ptrdiff_t(length)));
            // Both parsers read every cut of both kinds, so each also meets the container meant
            // for the other.
            EXPECT_EQ(report_text<PGMTCL_FILE_PARSER_SOF>(path, false, false), "untouched") << length;
            EXPECT_EQ(report_text<PGMTCL_FILE_PARSER_PMSF>(path, false, false), "untouched") << length;
        }
    }
}

// Records and named values that do not parse are refused; the container's CRC is made to agree.
TEST_F(SofTruncation, MalformedRecordsAreRefusedCleanly)
{
    // Each breaks off inside a protobuf field: a tag that never ends, a length of 5 with one byte
    // behind it, and a tag without its value.
    const std::vector<std::vector<std::uint8_t>> spoiled_records = {{0xFF}, {0x0A, 0x05, 0x01}, {0x08}};
    for (const std::vector<std::uint8_t>& record : spoiled_records) {
        PGMTEST_PROGRAMMING_FILE file = sample_file(PGMIO_CONTAINER_SOF);
        file.secondary_options = record;
        const std::string path = write("spoiled.sof", file.bytes());
        EXPECT_EQ(report_text<PGMTCL_FILE_PARSER_SOF>(path, false, false), "untouched");
    }
    for (const std::vector<std::uint8_t>& named : std::vector<std::vector<std::uint8_t>>{
             {}, {1}, {1, 0}, {1, 9, 'p'}, {1, 1, 'p', 1, 2}, {0, 1, 'f', 2}, {7, 1, 'x'}}) {
        PGMTEST_PROGRAMMING_FILE file = sample_file(PGMIO_CONTAINER_SOF);
        // Pushed in raw, because named_int and named_bytes would build a well-formed entry. The
        // sample's other values stay valid, so the refusal comes from this one.
        file.named_values.push_back(named);
        const std::string path = write("named.sof", file.bytes());
        EXPECT_EQ(report_text<PGMTCL_FILE_PARSER_SOF>(path, false, false), "untouched");
    }
}

} // namespace
