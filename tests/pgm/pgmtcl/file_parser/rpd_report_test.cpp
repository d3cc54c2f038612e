/*
 * Checks the text and the messages that the RPD parser gives for flash images built in memory. A
 * table pairs image builders with expected sections; each image is written to a file and parsed,
 * and the report is compared with the rendered sections as one string, so order and blank lines
 * count too. The later tests call single steps of the parser through a subclass, on images that
 * stay in memory. There the order of calls matters: layout detection sets the copy distance before
 * pointer blocks are checked, and the image pointers gathered from the pointer blocks are handed
 * to the step that reads the sub-partition tables.
 */
#include "pgm/pgmtcl/pgmtcl_file_parser_rpd.h"
#include "report_test_env.h"
#include "sdm_expected_groups.h"
#include "support/pgmtcl/tcl_test_interp.h"
#include "support/sdm_flash_samples.h"

#include <algorithm>
#include <functional>

namespace {

using namespace sdm_expected;

// One part of a report: groups of rows under an optional banner.
struct EXPECTED_SECTION
{
    // Empty for a part that has no banner of its own, such as the firmware copies and the main
    // image.
    std::string title;
    // May be empty too: an application image outside the file is reported by its banner alone.
    std::vector<GROUP> groups;
};

// Joins the sections without a separator, since render_groups already ends each group with a blank
// line.
std::string render_sections(const std::vector<EXPECTED_SECTION>& sections)
{
    std::string text;
    for (const EXPECTED_SECTION& section : sections) {
        // Without this test an untitled section would print two banner rules around an empty line,
        // which the report does not have.
        if (!section.title.empty())
            text += BANNER + section.title + "\n" + BANNER;
        text += render_groups(section.groups);
    }
    return text;
}

// The analysis of data that do not begin with a section.
const std::string NO_SDM_BITSTREAM = "No SDM bitstream: the data do not begin with a firmware section (0x62294895) "
                                     "or an option section (0x97566593)";
// The copies lie 0x40000 (262144) bytes apart. The array is indexed from 0 while the report
// numbers the copies from 1.
const std::string COPY_OFFSETS[] = {"0x00000000", "0x00040000", "0x00080000", "0x000C0000"};

// How the copies of a variant of the RSU sample differ from it: their extra rows and their factory
// address.
struct COPY_ROWS
{
    // Rows placed right after "Number of sections following"; empty when the sample names no
    // flash.
    LINES flash_connected;
    // Rows placed after the flash row and before the address of CMF pointer block 0.
    LINES main_section;
    // Replaced by the case without a factory image, where the erased pointer 0xFFFFFFFF is still
    // printed, widened to 16 digits.
    std::string factory = "0x0000000000300000";
};

// The "CMF Section" group of copy `number` (1 to 4) of the RSU sample.
GROUP cmf_group(int number, const COPY_ROWS& rows = {})
{
    // The number must be from 1 to 4, as it picks the offset: copy 3 takes COPY_OFFSETS[2],
    // 0x00080000. Any other number would index outside the array.
    return {"CMF Section " + std::to_string(number),
            LINES{"Offset: " + COPY_OFFSETS[number - 1], "Version: 0x14030100 (20.3.1)", "Type: 0 (UNSIGNED)",
                  "Support firmware upgrade: FALSE", "Number of sections following: 1"} +
                rows.flash_connected + rows.main_section +
                LINES{"Address of CMF pointer block 0: 0x0000000000312000",
                      "Address of CMF pointer block 1: 0x0000000000313000", "Address of factory CMF: " + rows.factory,
                      "Address of sub-partition table 0: 0x0000000000310000",
                      "Address of sub-partition table 1: 0x0000000000311000",
                      "Address of PUF data block 0: 0x0000000000314000",
                      "Address of PUF data block 1: 0x0000000000315000", "Address of file system: 0x0000000000380000",
                      "Size of file system: 4096", "Signed: False"}};
}

std::vector<GROUP> copies(const std::vector<int>& numbers, const COPY_ROWS& rows = {})
{
    // A skipped copy leaves a gap instead of renumbering the rest: {1, 2, 4} ends with "CMF
    // Section 4" at 0x000C0000.
    std::vector<GROUP> groups;
    for (int number : numbers)
        groups.push_back(cmf_group(number, rows));
    return groups;
}

// The title appears twice in the report, once in the banner and once as the name of the only
// group.
const EXPECTED_SECTION PUF_SECTION = {"PUF Data Block Allocation Table",
                                      {{"PUF Data Block Allocation Table",
                                        {"Offset of USER IID PUF help data: 0x00000100",
                                         "Offset of USER IID PUF Wrapped User AES Root Key: 0x00000200",
                                         "Offset of UDS IID PUF Wrapped User AES Root Key: 0x00000400"}}}};

// Object numbers restart in each block. The second object of block 0 has a type the parser has no
// name for, so the expected row shows the raw value after UNKNOWN.
const EXPECTED_SECTION BOS_SECTION = {
    "BOS Partition Block",
    {{"BOS Partition block 0",
      {"Offset: 0x00000010", "Size: 0x00001000", "Checksum: 0x0000ABCD", "BOS Object #1 type: UDS VOKRA PUF",
       "BOS Object #1 start block: 0x00000001", "BOS Object #1 size: 0x00000002", "BOS Object #1 checksum: 0x00000003",
       "BOS Object #2 type: UNKNOWN (0x12345678)", "BOS Object #2 start block: 0x00000004",
       "BOS Object #2 size: 0x00000005", "BOS Object #2 checksum: 0x00000006"}},
     {"BOS Partition block 1",
      {"Offset: 0x00000020", "Size: 0x00001000", "Checksum: 0x00001234", "BOS Object #1 type: UDS IID PUF",
       "BOS Object #1 start block: 0x00000007", "BOS Object #1 size: 0x00000008",
       "BOS Object #1 checksum: 0x00000009"}}}};

// The length is the same for each partition of the sample. with_short_partition searches for this
// exact row text, so a change of wording here has to be made there too.
LINES partition_rows(int number, const std::string& name, const std::string& start)
{
    const std::string title = "Sub-partition #" + std::to_string(number);
    return {title + " name: " + name, title + " start offset: " + start, title + " length: 0x00010000",
            title + " flags: 0x00000000"};
}

// APP_FAR lies beyond the data of the sample, which makes it the image that cannot be read; APP1
// lies inside.
const std::string APP1 = "0x0000000000320000", APP_FAR = "0x0000000000800000";

// The pointer blocks and tables of the RSU sample, with the far application image or without.
EXPECTED_SECTION rsu_section(bool far)
{
    // There are three slots but two rows: slot 1 gives no row, and slot 2 keeps its own number.
    // Without the far image, slot 2 points to 0x500000, which no table entry starts at, so no
    // application image is expected for it.
    const LINES pointer_block = {"Header size: 0x00000018",
                                 "Block size: 0x00001000",
                                 "Image pointer offset: 0x00000020",
                                 "Number of image pointer slots: 0x00000003",
                                 "Image Pointer #0: " + (far ? APP_FAR : APP1),
                                 "Image Pointer #2: " + (far ? APP1 : "0x0000000000500000")};
    LINES table = LINES{"Version: 1", std::string("Number of entries: ") + (far ? "0x00000003" : "0x00000002"),
                        "Checksum: 0x00C0FFEE"} +
                  partition_rows(1, "FACTORY_IMAGE", "0x0000000000300000");
    // The far partition comes before APP1 here, as it does in the pointer slots, so APP1 moves
    // from sub-partition 2 to 3 and its image from #0 to #1.
    table = far ? table + partition_rows(2, "APP_FAR", APP_FAR) + partition_rows(3, "APP1", APP1)
                : table + partition_rows(2, "APP1", APP1);
    // Both pointer blocks and both tables of the sample hold the same content, so one set of rows
    // serves each pair.
    return {"Sub Partition Table and Configuration Pointer Block",
            {{"Configuration pointer block 0", pointer_block},
             {"Configuration pointer block 1", pointer_block},
             {"Sub-partition table 0", table},
             {"Sub-partition table 1", table}}};
}

// The main and the factory image hold the same design; only the banner tells them apart in the
// report.
const EXPECTED_SECTION MAIN = {"", io_design()};
const EXPECTED_SECTION FACTORY = {"Factory Image", io_design()};

// Only the firmware groups vary between the callers. The order of the list is the order the report
// must have.
std::vector<EXPECTED_SECTION> rsu_expected(const std::vector<GROUP>& firmware)
{
    return {{"", firmware}, MAIN, FACTORY, PUF_SECTION, BOS_SECTION, rsu_section(false),
            {"Application Image #0", io_design()}};
}

// The RSU sample whose application sub-partition "APP1" (entry 1 of both tables) is 0x1000 bytes
// long, shorter than the design in it, and the report's rows of it.
constexpr uint32_t SHORT_PARTITION = 0x1000;
// Builds the case where a table claims less room than the image needs: 0x1000 bytes instead of
// 0x10000.
REPORT_BYTES rsu_image_with_short_partition()
{
    REPORT_BYTES image = sdm_sample_rsu_image();
    // Skips the table's 32-byte header and the 32-byte entry 0, then goes 24 bytes into entry 1 to
    // its length: 0x310000 + 88 = 0x310058. Both tables are changed, because the expected rows of
    // both are.
    for (std::size_t table : {0x310000u, 0x311000u})
        report_put_u32(image, table + 32 + 32 + 24, SHORT_PARTITION);
    return image;
}

// Edits a finished expectation instead of building another. The row occurs once in each of the two
// tables, and std::replace changes each line that equals it as a whole; if the text no longer
// matched, nothing would be replaced and the comparison would fail.
std::vector<EXPECTED_SECTION> with_short_partition(std::vector<EXPECTED_SECTION> sections)
{
    for (EXPECTED_SECTION& section : sections)
        for (GROUP& group : section.groups)
            std::replace(group.lines.begin(), group.lines.end(), std::string("Sub-partition #2 length: 0x00010000"),
                         std::string("Sub-partition #2 length: 0x00001000"));
    return sections;
}

// Starts from the default sample and applies one change, so a case states just what differs from
// it.
SDM_FLASH_SAMPLE sample_with(const std::function<void(SDM_FLASH_SAMPLE&)>& change)
{
    SDM_FLASH_SAMPLE sample;
    change(sample);
    return sample;
}

// Takes the image by value, so a builder can damage a fresh image in a single expression and the
// caller's image stays as it was.
REPORT_BYTES rpd_changed(REPORT_BYTES image, const std::function<void(REPORT_BYTES&)>& change)
{
    change(image);
    return image;
}

REPORT_BYTES rpd_plain_image() { return sdm_join(sdm_sample_bitstream(SDM_SAMPLE_TS1S40)); }

// A firmware section described alone: it names the device, and the option block lies elsewhere.
std::vector<GROUP> firmware_design(const std::string& version)
{
    // The version text carries the raw word and its decoded bytes: 0x14030100 gives 0x14, 0x03,
    // 0x01, which is 20.3.1.
    return {{"General", {"Device name: ts1s40"}},
            {"Configuration", {"Configuration scheme: SDMMC x8"}},
            {"Security", {"Bitstream signed: FALSE", "Bitstream encrypted: FALSE"}},
            {"CMF Section",
             {"Offset: 0x00000000", "Version: " + version, "Type: 0 (UNSIGNED)", "Support firmware upgrade: FALSE",
              "Number of sections following: 0", "Signed: False"}}};
}

std::vector<GROUP> dcio_design()
{
    // Derived from the IO design by position: one row becomes the second of group 1, and the last
    // group is replaced. Reordering the groups of io_design, or leaving group 1 without a row,
    // breaks this.
    std::vector<GROUP> groups = io_design();
    groups[1].lines.insert(groups[1].lines.begin() + 1, "Direct Factory Image Fallback: FALSE");
    groups.back() = section_group("DCIO", "0x00000000");
    return groups;
}

// The different versions prove which firmware was described under which banner. Both expect offset
// 0 although the second firmware starts at byte 8192 of the file, since each is described as a
// bitstream of its own.
const EXPECTED_SECTION UPGRADED = {"Upgraded CMF", firmware_design("0x14030100 (20.3.1)")};
const EXPECTED_SECTION DCMF = {"DCMF", firmware_design("0x15000000 (21.0.0)")};

// Two messages for one failure: first what could not be described, then the reason.
const std::vector<std::string> FACTORY_FAILS = {"Factory image information is not found", "The bitstream is empty"};

// One image with the outcome expected of it. A case can succeed and still expect messages, as when
// one bad firmware copy is skipped.
struct RPD_CASE
{
    // Also the name of the file the image is written to, so it must be unique and fit for a file
    // name.
    const char* name;
    // A function rather than the bytes, so an image is built when its case runs and not held for
    // the whole table.
    std::function<REPORT_BYTES()> build;
    // False means that the report text must be left untouched; the expected sections are then not
    // looked at.
    bool result;
    std::vector<EXPECTED_SECTION> expected;
    std::vector<std::string> details; // of the corrupted-file messages, in order
};

const std::vector<RPD_CASE>& rpd_cases()
{
    // Each set bit of the flash mask gives one name: 0x3 gives nCS0 and nCS1. The blank after the
    // last name is part of the row.
    const COPY_ROWS two_flashes{{"Flash connected: nCS0 nCS1 "}, {}};
    static const std::vector<RPD_CASE> cases = {
        {"RsuImage", [] { return sdm_sample_rsu_image(); }, true, rsu_expected(copies({1, 2, 3, 4})), {}},
        {"BitReversedRsuImage", [] { return sdm_bit_reversed(sdm_sample_rsu_image()); }, true,
         rsu_expected(copies({1, 2, 3, 4})), {}},
        {"MainSectionsAtTheAddressOfThePointerBlock",
         [] {
             // A main section address in the pointer block adds a row to each copy, while the
             // sections that follow stay those of the plain sample.
             return sdm_sample_rsu_image(sample_with([](SDM_FLASH_SAMPLE& s) { s.pointers.main_sections[0] = 0x100000; }));
         },
         true, rsu_expected(copies({1, 2, 3, 4}, {{}, {"Address of first main section: 0x0000000000100000"}})), {}},
        {"BadThirdCopyIsSkipped",
         [] { return rpd_changed(sdm_sample_rsu_image(), [](REPORT_BYTES& b) { b[2 * SDM_SAMPLE_COPY_DISTANCE + 8188] ^= 1; }); },
         true, rsu_expected(copies({1, 2, 4})), {"CMF/DCMF 3 is corrupted"}},
        {"NoFactoryImage",
         [] { return sdm_sample_rsu_image(sample_with([](SDM_FLASH_SAMPLE& s) { s.pointers.factory = 0xFFFFFFFF; })); },
         true,
         {{"", copies({1, 2, 3, 4}, {{}, {}, "0x00000000FFFFFFFF"})},
          MAIN, PUF_SECTION, BOS_SECTION, rsu_section(false), {"Application Image #0", io_design()}},
         {}},
        {"FactoryImageNotFound",
         [] { return rpd_changed(sdm_sample_rsu_image(), [](REPORT_BYTES& b) { report_put_u32(b, SDM_SAMPLE_FACTORY, 0); }); },
         false, {}, FACTORY_FAILS},
        {"ApplicationImageBeyondTheDataOfTwoFlashes",
         [] {
             // The far image lies outside the data in this case and the next, but the outcome
             // differs. With two flashes connected it gets a banner saying so and APP1 is still
             // described as #1. With none named, a message is posted and no application image is
             // described, not even APP1.
             return sdm_sample_rsu_image(sample_with([](SDM_FLASH_SAMPLE& s) {
                 s.pointers.flash_connected = 0x3;
                 s.far_application = true;
             }));
         },
         true,
         {{"", copies({1, 2, 3, 4}, two_flashes)},
          MAIN,
          FACTORY,
          PUF_SECTION,
          BOS_SECTION,
          rsu_section(true),
          {"Application Image #0 is not located within this file.", {}},
          {"Application Image #1", io_design()}},
         {}},
        {"ApplicationImageBeyondTheDataOfOneFlash",
         [] { return sdm_sample_rsu_image(sample_with([](SDM_FLASH_SAMPLE& s) { s.far_application = true; })); }, true,
         {{"", copies({1, 2, 3, 4})}, MAIN, FACTORY, PUF_SECTION, BOS_SECTION, rsu_section(true)},
         {"Application Image #0 information is not found"}},
        // The application image is measured section by section, its last section whole also where
        // it runs past the sub-partition, and described.
        {"ApplicationImageLongerThanItsSubPartition", rsu_image_with_short_partition, true,
         with_short_partition(rsu_expected(copies({1, 2, 3, 4}))), {}},
        {"DcioFirstImage", [] { return sdm_sample_dcio_first_image(); }, true,
         {UPGRADED, DCMF, {"DCIO", dcio_design()}, FACTORY}, {}},
        // The second firmware decides unless a factory image follows; the factory run takes every
        // section up to the end, so no application image is left.
        {"DcioFirstImageWhoseSecondFirmwareFails",
         [] { return rpd_changed(sdm_sample_dcio_first_image(), [](REPORT_BYTES& b) { report_put_u32(b, 8192 + 1024, 0); }); },
         true, {UPGRADED, {"DCIO", dcio_design()}, FACTORY},
         {"DCMF information is not found", NO_SDM_BITSTREAM}},
        {"DcioFirstImageEndingAfterItsSecondFirmware",
         [] { return rpd_changed(sdm_sample_dcio_first_image(), [](REPORT_BYTES& b) { b.resize(3 * 8192); }); }, true,
         {UPGRADED, DCMF, {"DCIO", dcio_design()}}, {}},
        // The factory image ends where its sections end: the next section that carries an identity
        // record starts the application image, right after it or after erased padding.
        {"DcioFirstImageWithAnApplicationImage",
         [] { return sdm_join({sdm_sample_dcio_first_image(), sdm_sample_io_design()}); }, true,
         {UPGRADED, DCMF, {"DCIO", dcio_design()}, FACTORY, {"Application Image", io_design()}}, {}},
        {"DcioFirstImageWithPaddingBeforeItsApplicationImage",
         [] { return sdm_join({sdm_sample_dcio_first_image(), REPORT_BYTES(0x5000, 0xFF), sdm_sample_io_design()}); },
         true, {UPGRADED, DCMF, {"DCIO", dcio_design()}, FACTORY, {"Application Image", io_design()}}, {}},
        {"DcioFirstImageWithPaddingAndNoApplicationImage",
         [] { return rpd_changed(sdm_sample_dcio_first_image(), [](REPORT_BYTES& b) { b.resize(b.size() + 0x5000, 0xFF); }); },
         true, {UPGRADED, DCMF, {"DCIO", dcio_design()}, FACTORY}, {}},
        {"DcioFirstImageWithATrailingWord",
         [] { return rpd_changed(sdm_sample_dcio_first_image(), [](REPORT_BYTES& b) { b.resize(b.size() + 4, 0); }); },
         false, {},
         {"Application Image information is not found", "The bitstream is empty"}},
        {"PlainImage", rpd_plain_image, true, {{"", plain_older("ts1s40")}}, {}},
        {"BitReversedPlainImage", [] { return sdm_bit_reversed(rpd_plain_image()); }, true,
         {{"", plain_older("ts1s40")}}, {}},
        {"RefusedPlainImage", [] { return REPORT_BYTES(8192, 0); }, false, {},
         {"Device information is not found", NO_SDM_BITSTREAM}},
        {"ImageOfThreeBytesIsPlain", [] { return REPORT_BYTES{0x95, 0x48, 0x29}; }, false, {},
         {"Device information is not found", NO_SDM_BITSTREAM}},
        {"FirstSizeOfZeroIsPlain",
         [] { return rpd_changed(rpd_plain_image(), [](REPORT_BYTES& b) { report_put_u32(b, 1032, 0); }); }, false, {},
         {"Device information is not found", "The section at offset 0x00000000 has the size 0, which does not fit the bitstream"}},
    };
    return cases;
}

// Runs the parser without an interpreter, so its messages land in the recorder of the base class.
class RpdReport : public REPORT_TEST
{
protected:
    // The report's text ("untouched" when it fails), checking its result and the messages' details.
    std::string report(const std::string& name, const REPORT_BYTES& bytes, bool result,
                       const std::vector<std::string>& details)
    {
        const std::string path = write(name + ".rpd", bytes);
        PGMTCL_FILE_PARSER_RPD parser{FIO_PATH(path), nullptr};
        // A marker the parser would not write, so a refused file can be shown to leave the
        // caller's text alone.
        std::string text = "untouched";
        EXPECT_EQ(parser.get_file_info(text), result);
        // Compares the full list of messages, so empty details demand that none was posted, and
        // then empties the record for the next case in the loop.
        expect_corrupted(path, details);
        return text;
    }
};

TEST_F(RpdReport, RendersTheSectionsOfTheBuiltImages)
{
    for (const RPD_CASE& rpd : rpd_cases()) {
        SCOPED_TRACE(rpd.name);
        const std::string text = report(rpd.name, rpd.build(), rpd.result, rpd.details);
        // Repeats the result check on the text: a report must match to the last character, and a
        // refusal must leave the marker.
        EXPECT_EQ(text, rpd.result ? render_sections(rpd.expected) : "untouched");
    }
}

// With an interpreter, the messages are collected in its result: the note on the skipped copy must
// survive the two errors that follow it.
TEST_F(RpdReport, AnInterpreterKeepsEveryMessageOfTheRead)
{
    const std::string path = write("factory.rpd", rpd_changed(sdm_sample_rsu_image(), [](REPORT_BYTES& b) {
                                       // The check word is the last word of a copy's 8192 bytes,
                                       // at offset 8188; clearing it spoils the third copy, which
                                       // starts at twice the copy distance.
                                       report_put_u32(b, 2 * SDM_SAMPLE_COPY_DISTANCE + 8188, 0);
                                       report_put_u32(b, SDM_SAMPLE_FACTORY, 0);
                                   }));
    // Declared before the parser, so it is destroyed after the parser that was given its pointer.
    TCL_TEST_INTERP interp;
    PGMTCL_FILE_PARSER_RPD parser{FIO_PATH(path), interp.get()};
    std::string text;
    EXPECT_FALSE(parser.get_file_info(text));
    const std::string file = "File " + path + " is corrupted. ";
    // The messages are separated by a line break, in the order posted, with none after the last.
    EXPECT_EQ(interp.result(), file + "CMF/DCMF 3 is corrupted.\n" + file + "Factory image information is not found.\n" +
                                   file + "The bitstream is empty.");
    // A second read starts afresh.
    EXPECT_FALSE(parser.get_file_info(text));
    EXPECT_EQ(interp.result().rfind(file + "CMF/DCMF 3", 0), 0u);
}

} // namespace

namespace {

// Reaches the analyser's steps directly.
class RPD_PROBE : public PGMTCL_FILE_PARSER_RPD
{
public:
    // The path is just a label: no such file is written, and the tests pass the image to each step
    // as a view.
    RPD_PROBE() : PGMTCL_FILE_PARSER_RPD(FIO_PATH("probe.rpd"), nullptr) {}
    using PGMTCL_FILE_PARSER_RPD::check_pointer_blocks;
    using PGMTCL_FILE_PARSER_RPD::describe_bos_partition;
    using PGMTCL_FILE_PARSER_RPD::describe_config_pointer_blocks;
    using PGMTCL_FILE_PARSER_RPD::describe_puf_table;
    using PGMTCL_FILE_PARSER_RPD::describe_sub_partition_tables;
    using PGMTCL_FILE_PARSER_RPD::detect_rsu_layout;
    using PGMTCL_FILE_PARSER_RPD::m_copy_stride;
    using PGMTCL_FILE_PARSER_RPD::m_layout_family;
    using PGMTCL_FILE_PARSER_RPD::measure_image;
};

// Holds the address and size of the moment without owning the bytes. Make a new view after any
// resize, because that may move the data.
BITASM_DATA view(REPORT_BYTES& bytes) { return {uint32_t(bytes.size()), bytes.data(), 0}; }

// Flattens groups to plain strings so that a mismatch prints readably. A group without rows still
// leaves its bracketed name, which tells it from a missing group.
std::vector<std::string> rpd_lines_of(const std::vector<PGMTCL_FILE_INFO_GROUP>& groups)
{
    std::vector<std::string> lines;
    for (const PGMTCL_FILE_INFO_GROUP& group : groups) {
        lines.push_back("[" + group.name + "]");
        for (const auto& [name, value] : group.items)
            lines.push_back(name + ": " + value);
    }
    return lines;
}

// The word at offset 4 sets distance and family even when the image is then found not to be an RSU
// image.
TEST(RpdLayout, LayoutWordChoosesTheCopyDistanceAndFamily)
{
    struct CASE
    {
        uint32_t word;
        std::size_t size;
        // The stride counts units of 262144 bytes between copies.
        uint32_t stride, family;
        bool rsu;
    };
    // The sizes sit at the edge where the fourth copy's magic word just fits. At stride 1 it
    // starts at 3 * 262144 = 786432, so 786436 bytes hold it while 786435 do not; at stride 2 it
    // starts at 1572864 and needs 1572868.
    const CASE cases[] = {
        {16, 786436, 1, 52, true}, {0, 786432, 1, 52, false}, {0, 786435, 1, 52, false}, {48, 1572868, 2, 29, true},
        {64, 1572868, 2, 23, true}, {80, 1572868, 2, 0, true}, {48, 1572864, 2, 29, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.word);
        REPORT_BYTES image(c.size, 0xFF);
        const std::size_t distance = 262144 * c.stride;
        // The bound keeps the write inside the image: with 786435 bytes, copy 3 would end at
        // 786436, so three magic words are written and the image must be refused as RSU.
        for (std::size_t k = 0; k < 4 && k * distance + 4 <= c.size; ++k)
            report_put_u32(image, k * distance, 0x62294895);
        report_put_u32(image, 4, c.word);
        RPD_PROBE probe;
        EXPECT_EQ(probe.detect_rsu_layout(view(image)), c.rsu);
        EXPECT_EQ(probe.m_copy_stride, c.stride);
        EXPECT_EQ(probe.m_layout_family, c.family);
    }
}

TEST(RpdLayout, MeasuredRunsCountTheirLastSectionWholeAndEndAtSizeZero)
{
    // An IO section at 0, a CMF section at 0x1000 and 16 zero bytes at 0x3000, where a run has to
    // stop.
    REPORT_BYTES image = sdm_join({sdm_section("IO", 0x1000), sdm_section("CMF", 0x2000), REPORT_BYTES(16, 0)});
    EXPECT_EQ(RPD_PROBE::measure_image(view(image), 0, 0x10000), 0x3000u);
    // The limit 0x1800 falls inside the second section, which is counted whole: 0x1000 + 0x2000.
    EXPECT_EQ(RPD_PROBE::measure_image(view(image), 0, 0x1800), 0x3000u);
    EXPECT_EQ(RPD_PROBE::measure_image(view(image), 0, 0), 0u);
    // A firmware section keeps its size 1024 bytes further in than an option section, at 1024 + 8
    // = 1032. With size 0 the run ends before it.
    report_put_u32(image, 0x1000 + 1032, 0);
    EXPECT_EQ(RPD_PROBE::measure_image(view(image), 0, 0x10000), 0x1000u);
    // The start is far past the image, and start plus limit no longer fits 32 bits; a sum that
    // wrapped round could pass for an offset inside.
    EXPECT_EQ(RPD_PROBE::measure_image(view(image), 0xFFFFFFF0ull, 0x10000), 0u);
}

TEST(RpdLayout, PointerBlocksAreCheckedCopyByCopy)
{
    REPORT_BYTES image = sdm_sample_rsu_image();
    auto copy = [](int k) { return std::size_t(k) * SDM_SAMPLE_COPY_DISTANCE; };
    // Copy 0: the check word is the CRC itself rather than its complement. Copy 1 names no main
    // section, copy 2 names two, copy 3 announces five sections.
    report_put_u32(image, copy(0) + 8188, ~sdm_pointer_block_check_word(image.data()));
    // One object is changed step by step for copies 1 to 3, so later copies inherit earlier
    // changes: copy 3 still names 0x104000 in slot 2.
    SDM_POINTER_BLOCK pointers = sdm_sample_pointer_block();
    sdm_put_pointer_block(image, copy(1), pointers);
    pointers.main_sections[0] = 0x100000;
    pointers.main_sections[2] = 0x104000;
    sdm_put_pointer_block(image, copy(2), pointers);
    pointers.main_sections[0] = 0x200000;
    pointers.section_count = 5;
    sdm_put_pointer_block(image, copy(3), pointers);

    RPD_PROBE probe;
    // Must come first, as it sets the copy distance by which the check finds the four blocks.
    ASSERT_TRUE(probe.detect_rsu_layout(view(image)));
    std::vector<uint64_t> main_sections;
    uint32_t count = 0;
    std::vector<int> bad;
    probe.check_pointer_blocks(view(image), main_sections, count, bad);
    // Indexes count from 0 here, whereas the messages count from 1: index 2 is reported as
    // "CMF/DCMF 3".
    EXPECT_EQ(bad, std::vector<int>{0});
    // The addresses come from copy 2, the first good copy that names any. Those of copy 3 are not
    // added, though its section count of 5 is the one reported.
    EXPECT_EQ(main_sections, (std::vector<uint64_t>{0x100000, 0x104000}));
    EXPECT_EQ(count, 5u);

    // A copy cut short by the end of the image is bad, and no good copy leaves the count alone.
    image.resize(copy(3) + 8000);
    // The lists are emptied by hand before each call so that earlier results cannot mix with the
    // new ones.
    main_sections.clear();
    bad.clear();
    count = 0;
    probe.check_pointer_blocks(view(image), main_sections, count, bad);
    EXPECT_EQ(bad, (std::vector<int>{0, 3}));
    // Long enough for four complete copies, so these are bad because of their content and not
    // their length. The probe still uses the distance found in the first image.
    REPORT_BYTES erased(copy(3) + 8192, 0xFF);
    main_sections.clear();
    bad.clear();
    count = 0;
    probe.check_pointer_blocks(view(erased), main_sections, count, bad);
    EXPECT_EQ(bad, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(main_sections.empty());
    EXPECT_EQ(count, 0u);
}

// A nonzero size with no block following it gives a "not found" row for block 1. A size of 0
// starts a search instead, which adds nothing when it finds no second block.
TEST(RpdLayout, BosBlocksArePlacedOrSearchedFor)
{
    struct CASE
    {
        const char* name;
        std::function<void(REPORT_BYTES&)> place;
        std::vector<std::string> lines;
    };
    const std::vector<std::string> found_at_0x210000 = {"[BOS Partition block 1]", "Offset: 0x00000002",
                                                        "Size: 0x00000000", "Checksum: 0x00000000"};
    const std::vector<CASE> cases = {
        {"NextBlockIsNotASignature",
         [](REPORT_BYTES& b) { sdm_place(b, 0x200000, sdm_bos_block(1, 4096, 0, {})); },
         {"[BOS Partition block 0]", "Offset: 0x00000001", "Size: 0x00001000", "Checksum: 0x00000000",
          "[BOS Partition block 1]", "Offset: Block 1 is not found or invalid"}},
        {"SizeZeroSearches",
         [](REPORT_BYTES& b) {
             // The types 0 and 0xFFFFFFFF mark empty entries, which are left out and not counted:
             // the fourth entry is printed as object #2.
             sdm_place(b, 0x200000, sdm_bos_block(1, 0, 0, {{7, 1, 1, 1}, {0}, {0xFFFFFFFF}, {0x00444949, 2, 2, 2}}));
             sdm_place(b, 0x210000, sdm_bos_block(2, 0, 0, {}));
         },
         {"[BOS Partition block 0]", "Offset: 0x00000001", "Size: 0x00000000", "Checksum: 0x00000000",
          "BOS Object #1 type: UNKNOWN (0x00000007)", "BOS Object #1 start block: 0x00000001",
          "BOS Object #1 size: 0x00000001", "BOS Object #1 checksum: 0x00000001", "BOS Object #2 type: USER IID PUF",
          "BOS Object #2 start block: 0x00000002", "BOS Object #2 size: 0x00000002",
          "BOS Object #2 checksum: 0x00000002", "[BOS Partition block 1]", "Offset: 0x00000002", "Size: 0x00000000",
          "Checksum: 0x00000000"}},
        {"SizeZeroAndNothingFound", [](REPORT_BYTES& b) { sdm_place(b, 0x200000, sdm_bos_block(1, 0, 0, {})); },
         {"[BOS Partition block 0]", "Offset: 0x00000001", "Size: 0x00000000", "Checksum: 0x00000000"}},
        {"OnlyTheSecondBlock", [](REPORT_BYTES& b) { sdm_place(b, 0x210000, sdm_bos_block(2, 0, 0, {})); },
         std::vector<std::string>{"[BOS Partition block 0]", "Offset: Block 0 is not found or invalid"} +
             found_at_0x210000},
        {"NoBlock", [](REPORT_BYTES&) {}, {}},
        {"ImageEndsInsideTheBlock",
         [](REPORT_BYTES& b) {
             sdm_place(b, 0x200000, sdm_bos_block(1, 0x1000, 0, {{7, 1, 1, 1}}));
             // Cuts the image 14 bytes into the block. The three header rows still come out, but
             // the object behind them does not.
             b.resize(0x200000 + 14);
         },
         {"[BOS Partition block 0]", "Offset: 0x00000001", "Size: 0x00001000", "Checksum: 0x00000000",
          "[BOS Partition block 1]", "Offset: Block 1 is not found or invalid"}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // Erased bytes reaching past both block addresses, so whatever a case does not place
        // cannot be mistaken for a block.
        REPORT_BYTES image(0x300004, 0xFF);
        c.place(image);
        std::vector<PGMTCL_FILE_INFO_GROUP> groups;
        RPD_PROBE().describe_bos_partition(groups, view(image));
        EXPECT_EQ(rpd_lines_of(groups), c.lines);
    }
}

TEST(RpdLayout, PufTableNeedsBothBlocksNamed)
{
    REPORT_BYTES image = sdm_sample_rsu_image();
    std::vector<PGMTCL_FILE_INFO_GROUP> groups;
    // The pointers to the two PUF blocks are at 8080 and 8088 of the first copy. Clearing the
    // second suppresses the table although the first still points to a block.
    sdm_put_u64(image, 8088, 0);
    RPD_PROBE().describe_puf_table(groups, view(image));
    EXPECT_TRUE(groups.empty());
    sdm_put_u64(image, 8088, 0x315000);
    // With both pointers set but the four values 0, the group appears without rows.
    sdm_place(image, 0x314000, sdm_puf_block(0, 0, 0, 0));
    RPD_PROBE().describe_puf_table(groups, view(image));
    EXPECT_EQ(rpd_lines_of(groups), std::vector<std::string>{"[PUF Data Block Allocation Table]"});
    groups.clear();
    // Just 20 bytes remain behind this address, too few for the block, so not even an empty group
    // may be added.
    sdm_put_u64(image, 8080, image.size() - 20);
    RPD_PROBE().describe_puf_table(groups, view(image));
    EXPECT_TRUE(groups.empty());
}

TEST(RpdLayout, RsuRecordsAreReadWithinTheirBytes)
{
    REPORT_BYTES image = sdm_sample_rsu_image();
    // Pointer block 0: a slot count past its 1024 bytes; table 0: 40 entries, one name of 16
    // characters without its zero; table 1 lies at the last 12 bytes of the image.
    report_put_u32(image, 0x312000 + 20, 0xFFFFFFFF);
    report_put_u32(image, 0x310000 + 8, 40);
    // Overwrites the name of entry 0, which follows the 32-byte header. Copying exactly 16
    // characters leaves no terminating zero, so reading has to stop at the field's width.
    std::copy_n("SIXTEEN_CHARS_AB", 16, image.begin() + 0x310000 + 32);
    // Offset 8024 of the first copy holds the address of sub-partition table 1.
    sdm_put_u64(image, 8024, image.size() - 12);
    RPD_PROBE probe;
    std::vector<PGMTCL_FILE_INFO_GROUP> groups;
    std::vector<uint64_t> pointers;
    std::vector<std::pair<uint64_t, uint32_t>> applications;
    // Must run before the tables are read, since the pointers it gathers decide which partitions
    // count as applications.
    probe.describe_config_pointer_blocks(groups, pointers, view(image));
    probe.describe_sub_partition_tables(groups, applications, view(image), pointers);
    // Fatal on failure, because the checks below index the four groups.
    ASSERT_EQ(groups.size(), 4u);
    // 124 slots fit from offset 32: the image pointers and the erased rest.
    EXPECT_EQ(groups[0].items.size(), 4u + 2u);
    // Both pointer blocks name the same two images, yet each address is listed once.
    EXPECT_EQ(pointers, (std::vector<uint64_t>{0x320000, 0x500000}));
    // Three header rows, then four per entry. A table of 1024 bytes has room for (1024 - 32) / 32
    // = 31 entries, so 31 of the announced 40 are read.
    EXPECT_EQ(groups[2].items.size(), 3u + 4u * 31u);
    EXPECT_EQ(groups[2].items[3], (std::pair<std::string, std::string>("Sub-partition #1 name", "SIXTEEN_CHARS_AB")));
    // The table that does not fit keeps its group, without rows.
    EXPECT_TRUE(groups[3].items.empty());
    // Only an address that is both in a pointer slot and the start of a partition becomes an
    // application, with the length taken from the table: 0x500000 has no partition and drops out.
    EXPECT_EQ(applications, (std::vector<std::pair<uint64_t, uint32_t>>{{0x320000, 0x10000}}));
}

} // namespace
