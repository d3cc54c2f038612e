/*
 * Runs the pgmrun program with --report on key files, certificates, bitstreams, flash images and
 * SOF or PMSF files, and checks its exit code and what it prints. A test writes its input through
 * the fixture or takes one from the examples directory, starts pgmrun as a child process and
 * compares the captured text with the expected rows. Tests that need standard error apart from the
 * report use pgmtest_run_process_apart and read run.errors. The last tests look at the program as
 * a whole: which libraries it loads, and whether its text equals what the parser classes give
 * inside the test process.
 */
#include "options.pb.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_pmsf.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_sof.h"
#include "report_test_env.h"

#include "support/process_run.h"
#include "support/proglib_files.h"
#include "support/sdm_flash_samples.h"
#include "support/sdm_packet_stream_builder.h"
#include "support/sdm_rbf_samples.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using PgmrunReport = REPORT_TEST;

// A mask file of one region, whose report reads its option records.
REPORT_BYTES sample_pmsf()
{
    PB::OPTIONS primary;
    primary.set_cvp_talmor_coords(1);
    PB::OPTIONS secondary;
    secondary.mutable_device()->set_enable_pr_pof_id(true);
    // One region entry gives the two POF0 rows that SofAndPmsfReportsAreTheLibrariesReports
    // expects: rid 7 prints as 0x00000007, and the single hash byte 0x10 prints as 10.
    PB::OPTIONS_PRPOF_ID* region = secondary.add_prpof_id();
    region->set_rid(7);
    region->set_hash("\x10");
    PGMTEST_PROGRAMMING_FILE file = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_PMSF, "ts1s40", 64);
    // The two records are serialised separately because the container stores them as separate byte
    // blocks; fields set in one are not found in the other.
    const std::string primary_bytes = primary.SerializeAsString();
    const std::string secondary_bytes = secondary.SerializeAsString();
    file.options.assign(primary_bytes.begin(), primary_bytes.end());
    file.secondary_options.assign(secondary_bytes.begin(), secondary_bytes.end());
    return file.bytes();
}

TEST_F(PgmrunReport, PrintsAKeyFilesReport)
{
    const std::string path = write("owner.akf", report_key_file_bytes(report_sample_keychain()));
    const PGMTEST_PROCESS_RESULT run = pgmtest_run_process(PGMRUN_PATH, {"--report", path});
    EXPECT_EQ(run.exit_code, 0);
    // The whole output is compared, so an added row, a changed blank line or a stray message fails
    // here. Most other tests pin only a part of a longer report.
    EXPECT_EQ(run.output,
              RULE + "General\n" + RULE + "Keychain permission: 0x00000006\nKeychain can be cancelled by ID: 7\n\n");
}

TEST_F(PgmrunReport, PrintsAnRbfReport)
{
    const std::string path = write("design.rbf", sdm_join(sdm_sample_bitstream(SDM_SAMPLE_TS1S40)));
    const PGMTEST_PROCESS_RESULT run = pgmtest_run_process(PGMRUN_PATH, {"--report", path});
    EXPECT_EQ(run.exit_code, 0);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // output begins with this text. The same prefix test is used throughout these tests.
    EXPECT_EQ(run.output.rfind(RULE + "General\n" + RULE + "Device name: ts1s40\n", 0), 0u) << run.output;
    // The IO section starts at 0x2000 because the firmware section in front of it takes 8192
    // bytes.
    EXPECT_NE(run.output.find(RULE + "IO Section\n" + RULE + "Offset: 0x00002000\nSigned: False\n\n"),
              std::string::npos)
        << run.output;
}

TEST_F(PgmrunReport, PrintsAFlashImageReport)
{
    const std::string path = write("flash.rpd", sdm_sample_rsu_image());
    const PGMTEST_PROCESS_RESULT run = pgmtest_run_process(PGMRUN_PATH, {"--report", path});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output.rfind(RULE + "CMF Section 1\n" + RULE + "Offset: 0x00000000\n", 0), 0u) << run.output;
    EXPECT_NE(run.output.find(BANNER + "Application Image #0\n" + BANNER), std::string::npos) << run.output;
}

TEST_F(PgmrunReport, PrintsJicAndPofReports)
{
    // Both containers wrap the same bitstream, so the rows after their own header must name the
    // same device.
    const REPORT_BYTES image = sdm_join(sdm_sample_bitstream(SDM_SAMPLE_TS1S40));
    const std::pair<std::string, REPORT_BYTES> files[] = {
        {"flash.jic", packet_stream("JIC", {text_packet(1, "Tool"), flash_data_packet(28, image)})},
        {"flash.pof", packet_stream("POF", {text_packet(1, "Tool"), asc_mode_packet(7), flash_data_packet(17, image)})},
    };
    for (const auto& [name, bytes] : files) {
        const PGMTEST_PROCESS_RESULT run = pgmtest_run_process(PGMRUN_PATH, {"--report", write(name, bytes)});
        EXPECT_EQ(run.exit_code, 0) << name;
        // Only the title of the first group depends on the container; the creator row below it
        // comes from the text packet that both files carry.
        const std::string header = name == "flash.jic" ? "JIC Header" : "POF Header";
        EXPECT_EQ(run.output.rfind(RULE + header + "\n" + RULE + "Creator: Tool\n", 0), 0u) << run.output;
        EXPECT_NE(run.output.find(RULE + "General\n" + RULE + "Device name: ts1s40\n"), std::string::npos) << run.output;
    }
}

TEST_F(PgmrunReport, TheEnginesOwnPofGetsTheReportOfAPof)
{
    // The example writer's SDM flash file: a programming-file container whose flash block holds two
    // firmware sections, DCIO, the factory design and, after erased padding, the application design.
    const PGMTEST_PROCESS_RESULT run =
        pgmtest_run_process_apart(PGMRUN_PATH, {"--report", std::string(PGM_EXAMPLES_DIR) + "/sdm_flash.pof"});
    EXPECT_EQ(run.exit_code, 0) << run.errors;
    // The prefix stops at "CRC: 0x" on purpose: the checksum's digits follow from the example's
    // content and are not pinned here.
    EXPECT_EQ(run.output.rfind(RULE + "POF Header\n" + RULE +
                                   "Device name: ts1s40\nCreator: pgm_make_example\nFlash device: ksc64\n"
                                   "Flash block 0 addresses: 0x00000000-0x00011FFF\nConfig scheme: Active Serial x4\nCRC: 0x",
                               0),
              0u)
        << run.output;
    std::vector<std::string> titles;
    // A title stands between two banners. The body reads the text from the end of the opening
    // banner to the line end, then moves to the closing banner, so that the loop's own step from
    // there finds the next opening one. Without that move each closing banner would be taken for
    // an opening one, and the text after it for a title.
    for (std::size_t at = run.output.find(BANNER); at != std::string::npos; at = run.output.find(BANNER, at + 1)) {
        const std::size_t title = at + BANNER.size();
        titles.push_back(run.output.substr(title, run.output.find('\n', title) - title));
        at = run.output.find(BANNER, title);
    }
    // The order matters as much as the names: the titles must follow the layout of the flash
    // block, with both firmware sections first.
    EXPECT_EQ(titles, (std::vector<std::string>{"Upgraded CMF", "DCMF", "DCIO", "Factory Image", "Application Image"}));
    EXPECT_EQ(run.errors, "");
}

TEST_F(PgmrunReport, AnImageStoredBitReversedIsTurnedAroundInMemoryNotInTheFile)
{
    // The report works on the file in place: turning the image around must not reach the file.
    const REPORT_BYTES image = sdm_sample_rsu_image();
    REPORT_BYTES reversed = image;
    // Mirrors each byte: bit 0 goes to bit 7, bit 1 to bit 6 and so on. For example 0x12
    // (00010010) becomes 0x48 (01001000).
    for (unsigned char& byte : reversed) {
        unsigned char turned = 0;
        for (int bit = 0; bit < 8; ++bit)
            turned = static_cast<unsigned char>(turned | ((byte >> bit) & 1) << (7 - bit));
        byte = turned;
    }
    const std::string path = write("reversed.rpd", reversed);
    // The report of the unreversed image is the reference. The two files have different names, so
    // the comparison below also requires that the report does not print its path.
    const PGMTEST_PROCESS_RESULT plain = pgmtest_run_process(PGMRUN_PATH, {"--report", write("plain.rpd", image)});
    // The second run reads the file as the first one left it, so a change written back by the
    // first would be part of its input.
    for (int run = 0; run < 2; ++run) {
        const PGMTEST_PROCESS_RESULT turned = pgmtest_run_process(PGMRUN_PATH, {"--report", path});
        EXPECT_EQ(turned.exit_code, 0) << turned.output;
        EXPECT_EQ(turned.output, plain.output) << "run " << run;
    }
    // Equal reports do not prove that the file is unchanged, so its bytes are compared with what
    // was written. Binary mode keeps the stream from translating any of them.
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(REPORT_BYTES(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), reversed);
}

TEST_F(PgmrunReport, TheLoaderExamplesGetTheirHeaderAndNameTheirFlashBlock)
{
    // The example writer's files for the flashes behind the loaders: an ar5c10 design and one flash
    // block whose image is for that flash, not an SDM bitstream.
    const std::pair<const char*, std::string> files[] = {{"serial_flash.pof", "ksc1"},
                                                         {"cfi_flash.pof", "FLASH_16MBIT"},
                                                         {"nand_flash.pof", "FLASH_128MBIT"},
                                                         {"qspi_flash.pof", "FLASH_128MBIT"}};
    // The four files share the device and creator rows and differ in the flash device, so the
    // expected header is put together from the pair.
    for (const auto& [name, flash] : files) {
        const PGMTEST_PROCESS_RESULT run =
            pgmtest_run_process_apart(PGMRUN_PATH, {"--report", std::string(PGM_EXAMPLES_DIR) + "/" + name});
        EXPECT_EQ(run.exit_code, 0) << name << run.errors;
        EXPECT_EQ(run.errors, "") << name;
        const std::string header = RULE + "POF Header\n" + RULE +
                                   "Device name: ar5c10\nCreator: pgm_make_example\nFlash device: " + flash + "\n";
        EXPECT_EQ(run.output.rfind(header, 0), 0u) << name << run.output;
        const std::string block = BANNER + "Flash block 0 holds no SDM flash image.\n" + BANNER;
        // Stops the test on a short output: the subtraction in the next check is unsigned and
        // would wrap, and substr would then throw for a position past the end.
        ASSERT_GE(run.output.size(), block.size()) << name;
        // Compares the tail, so the note on the flash block must be the last thing printed, with
        // nothing after its closing banner.
        EXPECT_EQ(run.output.substr(run.output.size() - block.size()), block) << name << run.output;
    }
}

TEST_F(PgmrunReport, AFileWithoutAReportSaysWhyInOneLine)
{
    // One refused file with the end of its message and the number of lines expected on standard
    // error.
    struct CASE
    {
        std::string file;
        std::string line; // the end of pgmrun's line
        long lines;       // on standard error
    };
    // The first file fails on its opening bytes, so pgmrun's line stands alone. The second is a
    // well-formed container around 8192 zero bytes: the container is read, the image is refused,
    // and two errors plus pgmrun's line make 3.
    const CASE cases[] = {
        {write("notes.pof", {'N', 'o', 't', 'e', 's'}), ": it does not begin as a .pof file does\n", 1},
        // An image the flash-image analyser refuses: its two errors come first.
        {write("refused.pof", packet_stream("POF", {asc_mode_packet(7), flash_data_packet(17, REPORT_BYTES(8192, 0))})),
         ": the errors above say why\n", 3},
    };
    for (const CASE& c : cases) {
        const PGMTEST_PROCESS_RESULT run = pgmtest_run_process_apart(PGMRUN_PATH, {"--report", c.file});
        EXPECT_EQ(run.exit_code, 1) << c.file;
        // Nothing may reach standard output when there is no report, so that a caller who
        // redirects it gets an empty file and not half a report.
        EXPECT_EQ(run.output, "") << c.file;
        EXPECT_NE(run.errors.find("pgmrun: no report on " + c.file + c.line), std::string::npos) << run.errors;
        // Counting newlines catches extra messages, which the search above would let through.
        EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), c.lines) << run.errors;
    }
}

TEST_F(PgmrunReport, RefusedAndMissingFilesFail)
{
    // Two bytes are too few to hold the header's length word at offset 4, so the file is refused
    // as corrupted.
    const std::string corrupted = write("cut.ccert", {0x43, 0x43});
    const PGMTEST_PROCESS_RESULT refused = pgmtest_run_process(PGMRUN_PATH, {"--report", corrupted});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.output.find("(22650): File " + corrupted + " is corrupted."), std::string::npos) << refused.output;

    // path_of only names a file in the test's directory and does not create it, unlike write.
    const PGMTEST_PROCESS_RESULT missing = pgmtest_run_process(PGMRUN_PATH, {"--report", path_of("absent.akf")});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.output.find("does not exist"), std::string::npos) << missing.output;
}

// A key file or a compact certificate is judged by its header before it is read: one whose header
// states a gibibyte, in a file of that size, is refused unread by the most its kind holds (a keychain
// of eight keys; what the one command that carries a certificate to a device takes). A certificate
// of that most gets its report, the payload's hex and all.
TEST_F(PgmrunReport, AKeyFileOrCertificateLongerThanItsKindHoldsIsRefusedUnread)
{
    constexpr std::uint32_t GIBIBYTE = 1u << 30;
    REPORT_BYTES certificate = report_ccert_bytes(10, 26, {}, {});
    // The length word lies at offset 4 in both kinds of file, so one stated size serves for both.
    report_put_u32(certificate, 4, GIBIBYTE);
    REPORT_BYTES key_file = report_key_file_bytes(report_sample_keychain());
    report_put_u32(key_file, 4, GIBIBYTE);
    const std::pair<std::string, std::string> cases[] = {
        {write("large.ccert", certificate), "The header gives 1073741824 bytes, more than a compact certificate holds "
                                            "(8180: what one certificate command carries to a device)"},
        {write("large.akf", key_file), "The header gives 1073741824 bytes, more than a key file holds (968: a keychain "
                                       "of 8 keys)"},
    };
    for (const auto& [path, fault] : cases) {
        // Extends the file with zero bytes to the length its header states. Without this the
        // header would disagree with the file size, and the refusal could come from that mismatch
        // instead of the limit for its kind.
        std::filesystem::resize_file(path, GIBIBYTE);
        const PGMTEST_PROCESS_RESULT refused = pgmtest_run_process(PGMRUN_PATH, {"--report", path});
        EXPECT_EQ(refused.exit_code, 1) << refused.output;
        EXPECT_NE(refused.output.find("File " + path + " is corrupted. " + fault), std::string::npos) << refused.output;
    }

    // The builder adds 20 bytes around the payload, so 8180 - 20 = 8160 payload bytes make a
    // certificate of exactly the limit. The assertion below checks that sum before the report is
    // judged.
    const REPORT_BYTES longest = report_ccert_bytes(10, 26, REPORT_BYTES(8180 - 20, 0xA5), {});
    ASSERT_EQ(longest.size(), 8180u);
    const PGMTEST_PROCESS_RESULT reported = pgmtest_run_process(PGMRUN_PATH, {"--report", write("longest.ccert", longest)});
    EXPECT_EQ(reported.exit_code, 0) << reported.output;
    EXPECT_NE(reported.output.find("Payload size: 8160\nPayload: A5A5"), std::string::npos) << reported.output;
}

// pgmrun carries all our code, the option reports' included. No road loads one of our shared
// libraries (a second copy of that code and its state), nor Tcl, nor a module of its own: the dynamic
// loader, where the program has one, names each file it loads on standard error.
TEST_F(PgmrunReport, NoRoadLoadsOurLibrariesNorTcl)
{
    const std::string examples = PGM_EXAMPLES_DIR;
    // Each road is the argument list of one pgmrun call, chosen so that the help, the commands and
    // the different report readers are each entered once or more.
    const std::vector<std::string> roads[] = {
        {"--help"},
        {"cables"},
        {"engage", examples + "/default_world.cdf"},
        {"--report", write("flash.rpd", sdm_sample_rsu_image())},
        {"--report", examples + "/sdm_flash.pof"},
        {"--report", examples + "/sdm_design.sof"},
        {"--report", write("region.pmsf", sample_pmsf())},
    };
    for (const std::vector<std::string>& road : roads) {
        // env sets LD_DEBUG for the child only and then runs pgmrun with the arguments added
        // below, so the test process itself is not traced.
        std::vector<std::string> args{"LD_DEBUG=files", PGMRUN_PATH};
        args.insert(args.end(), road.begin(), road.end());
        const PGMTEST_PROCESS_RESULT run = pgmtest_run_process_apart("env", args);
        // A road that fails early might not get as far as loading anything, so success is required
        // before a missing name counts as proof.
        EXPECT_EQ(run.exit_code, 0) << road.front() << run.output;
        // These are parts of file names, so they match whatever directory or version suffix the
        // loader prints with them.
        for (const char* library : {"libchainengine", "libpgmplatform", "libpgmtclreport", "libpgmtcloptions",
                                    "libchainshell", "libtcl", "pgmrun_options"})
            EXPECT_EQ(run.errors.find(library), std::string::npos) << road.back() << " loads " << library;
    }
}

// The option reports the program carries print what the shared libraries' print.
TEST_F(PgmrunReport, SofAndPmsfReportsAreTheLibrariesReports)
{
    // A file, the text its parser class gives in this process, and the rows that text must begin
    // with.
    struct CASE
    {
        std::string path;
        std::string library_text;
        std::string start;
    };
    const std::string sof = std::string(PGM_EXAMPLES_DIR) + "/sdm_design.sof";
    const std::string pmsf = write("region.pmsf", sample_pmsf());
    const CASE cases[] = {
        {sof, report_text<PGMTCL_FILE_PARSER_SOF>(sof, false), "Device name: TS1S40\n"},
        {pmsf, report_text<PGMTCL_FILE_PARSER_PMSF>(pmsf, false),
         "Device name: ts1s40\nSoftware version: test builder\nPOF0 region ID: 0x00000007\nPOF0 hash: 10\n"},
    };
    for (const CASE& c : cases) {
        // Checks the reference first: two texts that are both empty or both wrong would otherwise
        // pass the comparison below.
        EXPECT_EQ(c.library_text.rfind(RULE + "General\n" + RULE + c.start, 0), 0u) << c.library_text;
        const PGMTEST_PROCESS_RESULT run = pgmtest_run_process_apart(PGMRUN_PATH, {"--report", c.path});
        EXPECT_EQ(run.exit_code, 0) << c.path << run.errors;
        EXPECT_EQ(run.errors, "") << c.path;
        EXPECT_EQ(run.output, c.library_text) << c.path;
    }
}

} // namespace
