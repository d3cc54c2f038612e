/*
 * Builds JIC and POF files in memory, writes them out and checks what the two parsers'
 * get_file_info reports of them. Tables of STREAM_CASE pair a builder with an expected outcome,
 * and StreamReports::check runs each entry through the parser given as its template argument. A
 * POF has two forms here: a stream of tagged packets, and a programming-file container with a
 * flash block per image. The descriptions of the images come from shared expectations, so the
 * cases pin what surrounds them: header rows, offsets in faults and which bytes are analysed. The
 * later tests cover container header values, unreadable files and pgmrun run as a process.
 */
#include "pgm/pgmtcl/pgmtcl_file_parser_jic.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_pof.h"
#include "platform/proglib/proglib_header_values.h"
#include "report_test_env.h"
#include "sdm_expected_groups.h"
#include "support/sdm_flash_samples.h"
#include "support/proglib_files.h"
#include "support/process_run.h"
#include "support/sdm_packet_stream_builder.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <zlib.h>

namespace {

using namespace sdm_expected;

// Each call returns a new copy, so a case may overwrite words of its image without touching
// another case.
REPORT_BYTES plain_image() { return sdm_join(sdm_sample_bitstream(SDM_SAMPLE_TS1S40)); }

// The header group followed by the plain sample's description once per analysed image.
std::string header_and_images(const std::string& header, const LINES& lines, int images)
{
    // The header is the first group even when it has no rows. An image count of 2 stands for two
    // images found in one file, each described in full.
    std::vector<GROUP> groups = {{header, lines}};
    for (int i = 0; i < images; ++i) {
        const std::vector<GROUP> image = plain_older("ts1s40");
        groups.insert(groups.end(), image.begin(), image.end());
    }
    return render_groups(groups);
}

// These rows answer to the packets below. The comment packet, tag 3, has no row, so a report that
// printed it would fail the comparison of the whole text.
const LINES DESCRIBED_ROWS = {"Creator: Tool", "Device name: ts1s40", "Flash device: KRNQ128"};
const std::vector<REPORT_BYTES> DESCRIBED_PACKETS = {text_packet(1, "Tool"), text_packet(2, "ts1s40"),
                                                      text_packet(3, "a comment"), text_packet(27, "KRNQ128")};

// The described packets go before the others because header rows are expected in the order of
// their packets.
std::vector<REPORT_BYTES> with_described(const std::vector<REPORT_BYTES>& more)
{
    std::vector<REPORT_BYTES> packets = DESCRIBED_PACKETS;
    packets.insert(packets.end(), more.begin(), more.end());
    return packets;
}

// One file and the report it must give. The builder runs when check reaches the case, while the
// expected text is made along with the table.
struct STREAM_CASE
{
    const char* name;
    std::function<REPORT_BYTES()> build;
    bool result;
    std::string expected; // the text, when the result is true
    // Empty for a success, and for AnotherMagic, which is refused with none of these messages.
    std::vector<std::string> details; // of the 22650 messages
};

// A failed analysis gives two messages, this general one and then its reason, so the cases list it
// first.
const std::string NOT_FOUND = "Device information is not found";
const std::string EMPTY = "The bitstream is empty";
const std::string NO_HEADER = "No SDM bitstream: the data do not begin with a firmware section (0x62294895) "
                              "or an option section (0x97566593)";

const std::vector<STREAM_CASE>& jic_cases()
{
    // A static inside a function is built on the first call, here from a running test, so the
    // namespace-scope constants it copies are initialised by then.
    static const std::vector<STREAM_CASE> cases = {
        {"GenericFlashData",
         [] {
             // Mask 0x5 has bits 0 and 2 set, which gives nCS0 and nCS2, and 65536 / 1024 gives
             // 64KB. The terminator's value becomes the CRC row; a stream without a terminator has
             // no such row.
             return packet_stream("JIC", with_described({
                                                                 generic_flash_packet(1, 0x5, 65536, plain_image()),
                                                                 terminator_packet(0x1A2B)}));
         },
         true,
         header_and_images("JIC Header",
                           DESCRIBED_ROWS + LINES{"Version: 1", "Flash connected: nCS0 nCS2 ",
                                                  "Minimum erase size: 64KB", "CRC: 0x1A2B"},
                           1),
         {}},
        {"CfgFlashDataUnknownTagsAndHighMaskBits",
         [] {
             // Tags 99 and 0 have to be stepped over by their lengths, a length of zero included.
             // Mask 0xF0 has none of bits 0 to 3 set, so the row names no chip select. The later
             // flash data replace the 16 zero bytes of the generic packet. They are bit-reversed,
             // yet the description must equal that of the plain order other cases use.
             return packet_stream("JIC", {packet_bytes(99, {1, 2, 3}), packet_bytes(0, {}),
                                          generic_flash_packet(7, 0xF0, 4096, REPORT_BYTES(16, 0)),
                                          flash_data_packet(28, sdm_bit_reversed(plain_image()))});
         },
         true,
         header_and_images("JIC Header", {"Version: 7", "Flash connected: ", "Minimum erase size: 4KB"}, 1), {}},
        {"OnlyTheLastFlashDataReachesTheAnalyser",
         [] {
             // The good image comes first and the zeros last. The failure shows that later flash
             // data replace earlier ones, even under another tag, instead of each packet being
             // analysed.
             return packet_stream("JIC", {flash_data_packet(28, plain_image()),
                                          flash_data_packet(17, REPORT_BYTES(8192, 0))});
         },
         false, "", {NOT_FOUND, NO_HEADER}},
        {"TextsWithoutTheirNul",
         [] {
             // The false argument leaves out the closing NUL, so the end of the text has to come
             // from the packet's length.
             return packet_stream("JIC", {text_packet(1, "Tool", false), text_packet(2, "ts1s40", false),
                                          flash_data_packet(28, plain_image())});
         },
         true, header_and_images("JIC Header", {"Creator: Tool", "Device name: ts1s40"}, 1), {}},
        {"NoPacket", [] { return packet_stream("JIC", {}); }, false, "", {NOT_FOUND, EMPTY}},
        {"AnotherMagic", [] { return packet_stream("JIX", {flash_data_packet(28, plain_image())}); }, false, "", {}},
        {"TooShortForItsTag", [] { return REPORT_BYTES{'J', 'I', 'C'}; }, false, "",
         {"The file is too short for its tag"}},
        {"TooShortForItsCount", [] { return REPORT_BYTES{'J', 'I', 'C', 0, 0, 0, 0, 0, 1}; }, false, "",
         {"The file is too short for its packet count"}},
        {"CountPastThePackets", [] { return packet_stream("JIC", {text_packet(1, "Tool")}, 5); }, false, "",
         {"Packet 2 of 5 at offset 0x00000017 runs past the end of the file"}},
        {"LengthPastTheFile",
         [] {
             // The first packet starts at 12, its two-byte tag puts the length at 14, and a
             // four-byte length puts the contents at 18. In CountPastThePackets "Tool" and its NUL
             // take 5 bytes, so packet 1 ends at 18 + 5 = 23, the 0x17 at which packet 2 is
             // sought.
             REPORT_BYTES file = packet_stream("JIC", {text_packet(1, "Tool")});
             // A bounds check done in 32 bits would wrap: 18 + 0xFFFFFFF0 comes to 2, which looks
             // like a place inside the file.
             report_put_u32(file, 14, 0xFFFFFFF0);
             return file;
         },
         false, "", {"Packet 1 of 1 at offset 0x0000000C runs past the end of the file"}},
        {"SixtyFourBitLength",
         [] {
             // A generic flash packet has an eight-byte length at 14, so its contents begin at 22,
             // the 0x16 in the message of the next case.
             REPORT_BYTES file = packet_stream("JIC", {generic_flash_packet(1, 1, 65536, plain_image())});
             // This is the upper half of the length. The lower half still fits the file, so a
             // reader that kept only 32 bits would accept the packet.
             report_put_u32(file, 18, 1);
             return file;
         },
         false, "", {"Packet 1 of 1 at offset 0x0000000C runs past the end of the file"}},
        {"GenericFlashDataShorterThanItsFields", [] { return packet_stream("JIC", {packet_bytes(66, {1, 0, 1, 0})}); },
         false, "", {"The CFG Generic Flash Data packet at offset 0x00000016 holds 4 bytes, not 10"}},
        {"FlashDataPastTheFile",
         [] {
             // The packet's own length stays right here; the false count is inside its contents.
             REPORT_BYTES file = packet_stream("JIC", {flash_data_packet(28, REPORT_BYTES(64, 0))});
             // The count stands 6 bytes into the contents and is in bits: 0xFFFFFF00 / 8 =
             // 536870880 bytes. The data follow 12 bytes of fields, at 18 + 12 = 0x1E.
             report_put_u32(file, 18 + 6, 0xFFFFFF00);
             return file;
         },
         false, "", {"The flash data of 536870880 bytes at offset 0x0000001E runs past the end of the file"}},
    };
    return cases;
}

// The engine's own POF: a programming-file container of ts1s40 with a flash block per image.
REPORT_BYTES container_pof(const std::vector<REPORT_BYTES>& images, PGMIO_CONTAINER_KIND kind = PGMIO_CONTAINER_POF)
{
    PGMTEST_PROGRAMMING_FILE file;
    file.kind = kind;
    file.device = "ts1s40";
    file.creator = "Tool";
    // Each block follows the one before it on the flash.
    std::uint32_t address = 0;
    for (const REPORT_BYTES& image : images)
    {
        file.flash_blocks.push_back({address, "ksc64", image});
        // An empty image adds nothing, so the block after it gets the same address.
        address += static_cast<std::uint32_t>(image.size());
    }
    // The header shows this value as "Active Serial x4", the scheme row that container_rows
    // expects.
    file.named_int("prog_mode", 13);
    return file.bytes();
}

// The header rows of container_pof: the rows of its sections in file order, its CRC-32 last.
LINES container_rows(const std::vector<REPORT_BYTES>& images)
{
    // Built a second time only to read its CRC, which works as long as equal images give equal
    // bytes.
    const REPORT_BYTES file = container_pof(images);
    char crc[16];
    // The CRC is stored in bytes 12 to 15, least significant first, so it is printed from 15 down.
    std::snprintf(crc, sizeof crc, "0x%02X%02X%02X%02X", file[15], file[14], file[13], file[12]);
    LINES rows = {"Device name: ts1s40", "Creator: Tool"};
    // Each block covers its image's bytes, after the block before it.
    std::size_t address = 0;
    for (std::size_t i = 0; i < images.size(); ++i)
    {
        // The last address is included: 8192 bytes at 0 give 0x00000000-0x00001FFF, and the next
        // block starts at 0x00002000. An empty image needs its own wording because size() - 1
        // would wrap around.
        char addresses[64];
        if (images[i].empty())
            std::snprintf(addresses, sizeof addresses, "none (an empty block at 0x%08zX)", address);
        else
            std::snprintf(addresses, sizeof addresses, "0x%08zX-0x%08zX", address, address + images[i].size() - 1);
        address += images[i].size();
        rows.push_back("Flash device: ksc64");
        rows.push_back("Flash block " + std::to_string(i) + " addresses: " + addresses);
    }
    return rows + LINES{"Config scheme: Active Serial x4", std::string("CRC: ") + crc};
}

// A block for a flash behind a loader: its image is no SDM bitstream.
const REPORT_BYTES LOADER_IMAGE(8192, 0);

// Without an ASC mode packet, a flash record opens with an address table whose pieces are joined
// before the analysis. With one, the record is the image itself. This is why successful cases with
// a scheme use plain_image() directly and those without it use pof_record_image().
const std::vector<STREAM_CASE>& pof_cases()
{
    // The scheme is the low five bits of its value: 39 is 32 + 7 and reads as 7, Active Serial,
    // while 26 fits in five bits but has no name. Eight 0xFF bytes are a table that ends at once,
    // which leaves a bare header and no failure; sixteen zero bytes hold no such end.
    static const std::vector<STREAM_CASE> cases = {
        {"AscModeGivesTheSchemeAndOneRecord",
         [] {
             // The text packets are those of the JIC table, so both formats must give the same
             // rows for them.
             return packet_stream("POF", with_described({
                                                                 asc_mode_packet(7),
                                                                 flash_data_packet(17, plain_image()),
                                                                 terminator_packet(0xBEEF)}));
         },
         true, header_and_images("POF Header", DESCRIBED_ROWS + LINES{"Config scheme: Active Serial", "CRC: 0xBEEF"}, 1),
         {}},
        {"OnlyTheLowFiveBitsOfTheScheme",
         [] { return packet_stream("POF", {asc_mode_packet(39), flash_data_packet(17, plain_image())}); }, true,
         header_and_images("POF Header", {"Config scheme: Active Serial"}, 1), {}},
        {"SchemeBeyondTheNames",
         [] { return packet_stream("POF", {asc_mode_packet(26), flash_data_packet(17, plain_image())}); }, true,
         header_and_images("POF Header", {"Config scheme: Unknown"}, 1), {}},
        {"AddressTableSplitsAndBlocksJoin",
         [] {
             // A single packet must give two descriptions: the table's pieces are joined first,
             // and only then can the two blocks in them be told apart.
             const REPORT_BYTES image = pof_record_image({plain_image(), plain_image()}, 3000, 0x10000007);
             return packet_stream("POF", {text_packet(1, "Tool"), flash_data_packet(17, image)});
         },
         true, header_and_images("POF Header", {"Creator: Tool"}, 2), {}},
        {"AscModeAfterTheRecordsLeavesThemUnjoined",
         [] {
             // The scheme counts wherever its packet stands. The record before it is left unjoined
             // too, so its address table is taken for the start of a bitstream and no section is
             // found.
             return packet_stream("POF", {flash_data_packet(17, pof_record_image({plain_image()})), asc_mode_packet(7)});
         },
         false, "", {NOT_FOUND, NO_HEADER}},
        {"NoFlashRecord", [] { return packet_stream("POF", {text_packet(1, "Tool"), terminator_packet(1)}); }, true,
         render_groups({{"POF Header", {"Creator: Tool", "CRC: 0x0001"}}}), {}},
        {"TableEndingAtOnce",
         [] { return packet_stream("POF", {flash_data_packet(17, REPORT_BYTES(8, 0xFF))}); }, true,
         render_groups({{"POF Header", {}}}), {}},
        {"GenericFlashDataKeepsTheWalkInStep",
         [] {
             // The generic packet has the eight-byte length, so a walk that took four bytes would
             // look for the text packet in the wrong place. Its 12 zero bytes are not analysed in
             // a POF, or the report would fail.
             return packet_stream("POF", {generic_flash_packet(2, 1, 65536, REPORT_BYTES(12, 0)), text_packet(1, "Tool")});
         },
         true,
         render_groups({{"POF Header",
                         {"Version: 2", "Flash connected: nCS0 ", "Minimum erase size: 64KB", "Creator: Tool"}}}),
         {}},
        {"AnyFailedRecordFailsTheReport",
         [] {
             // The bad record comes first, so a result taken from the last record alone would
             // wrongly be a success.
             return packet_stream("POF", {asc_mode_packet(7), flash_data_packet(17, REPORT_BYTES(8192, 0)),
                                          flash_data_packet(17, plain_image())});
         },
         false, "", {NOT_FOUND, NO_HEADER}},
        {"PairEndingBeforeItStarts",
         [] {
             REPORT_BYTES image = pof_record_image({plain_image()});
             // The second word of the image is the end of the table's first pair, and 2047 puts it
             // before the pair's start. The message gives the place of the table in the file, 18 +
             // 12 = 0x1E.
             report_put_u32(image, 4, 2047);
             return packet_stream("POF", {flash_data_packet(17, image)});
         },
         false, "", {"Entry 0 of the address table at offset 0x0000001E names bytes outside its image"}},
        {"PairPastTheImage",
         [] {
             REPORT_BYTES image = pof_record_image({plain_image()});
             // The pair's start is left as it was, so only the upper bound is broken here.
             report_put_u32(image, 4, 0x00FFFFFF);
             return packet_stream("POF", {flash_data_packet(17, image)});
         },
         false, "", {"Entry 0 of the address table at offset 0x0000001E names bytes outside its image"}},
        {"TableWithoutItsEnd", [] { return packet_stream("POF", {flash_data_packet(17, REPORT_BYTES(16, 0))}); },
         false, "", {"The address table at offset 0x0000001E has no end inside its image"}},
        {"BlockPastItsRecord",
         [] {
             REPORT_BYTES image = pof_record_image({plain_image()});
             // The message counts from the joined record, not from the image: the word at byte
             // 8192 of the image belongs to the block at byte 0 of the record.
             report_put_u32(image, 8192, 0xFFFF0000);
             return packet_stream("POF", {flash_data_packet(17, image)});
         },
         false, "", {"The block at byte 0 of a flash record runs past the record's 16400 bytes"}},
        {"AscModeWithoutItsValue", [] { return packet_stream("POF", {packet_bytes(35, {7})}); }, false, "",
         {"The ASC Mode packet at offset 0x00000012 holds no scheme"}},
        {"ContainerGivesTheSameHeaderAndEachFlashBlock",
         [] { return container_pof({plain_image(), plain_image()}); }, true,
         header_and_images("POF Header", container_rows({plain_image(), plain_image()}), 2), {}},
        {"ContainerWithoutAFlashBlock", [] { return container_pof({}); }, true,
         render_groups({{"POF Header", container_rows({})}}), {}},
        // The report keeps its header and the other blocks, and names the block it cannot describe.
        {"ContainerBlockWithoutAnSdmImageIsNamed", [] { return container_pof({LOADER_IMAGE, plain_image()}); }, true,
         render_groups({{"POF Header", container_rows({LOADER_IMAGE, plain_image()})}}) + BANNER +
             "Flash block 0 holds no SDM flash image.\n" + BANNER + render_groups(plain_older("ts1s40")),
         {}},
        {"ContainerBlockOfAnEmptyImageIsNamed", [] { return container_pof({REPORT_BYTES{}}); }, true,
         render_groups({{"POF Header", container_rows({REPORT_BYTES{}})}}) + BANNER + "Flash block 0 holds no SDM flash image.\n" +
             BANNER,
         {}},
        // A block that begins as an SDM image is analysed, and its faults fail the report.
        {"ContainerWhoseSdmImageIsRefused",
         [] {
             REPORT_BYTES image = plain_image();
             // The word at byte 1032 is the size of the first section. The image still begins as
             // an SDM image, so this is a fault that fails the report, not a block that is merely
             // named.
             report_put_u32(image, 1032, 0);
             return container_pof({image});
         },
         false, "",
         {NOT_FOUND, "The section at offset 0x00000000 has the size 0, which does not fit the bitstream"}},
        {"ContainerWhoseCrcFails",
         [] {
             REPORT_BYTES file = container_pof({plain_image()});
             // The last byte lies in the part the CRC covers, while the CRC stored in the header
             // keeps its old value.
             file.back() ^= 1;
             return file;
         },
         false, "", {"The file's CRC does not match its contents"}},
        // The blocks are described while the CRC is taken: what the description found is not said
        // of a file whose CRC fails.
        {"ContainerWhoseCrcFailsSaysNothingOfItsBlocks",
         [] {
             // The same fault as in ContainerWhoseSdmImageIsRefused, now in two blocks: neither
             // may add a message to the one about the CRC.
             REPORT_BYTES image = plain_image();
             report_put_u32(image, 1032, 0);
             REPORT_BYTES file = container_pof({image, image});
             file.back() ^= 1;
             return file;
         },
         false, "", {"The file's CRC does not match its contents"}},
    };
    return cases;
}

// The parsers here get no interpreter, so their errors arrive in the fixture's m_messages.
class StreamReports : public REPORT_TEST
{
protected:
    // Runs one case from file to messages. The case's name serves as the trace and as the file
    // name, so it has to be usable as both.
    template <typename PARSER>
    void check(const STREAM_CASE& stream, const std::string& extension)
    {
        SCOPED_TRACE(stream.name);
        const std::string path = write(std::string(stream.name) + extension, stream.build());
        PARSER parser{FIO_PATH(path), nullptr};
        // The marker shows that a failed parse leaves the caller's string alone instead of
        // clearing it or leaving half a report in it.
        std::string text = "untouched";
        EXPECT_EQ(parser.get_file_info(text), stream.result);
        EXPECT_EQ(text, stream.result ? stream.expected : "untouched");
        expect_corrupted(path, stream.details);
    }
};

TEST_F(StreamReports, JicFilesGiveTheirHeaderAndImages)
{
    for (const STREAM_CASE& stream : jic_cases())
        check<PGMTCL_FILE_PARSER_JIC>(stream, ".jic");
}

TEST_F(StreamReports, PofFilesGiveTheirHeaderSchemeAndRecords)
{
    for (const STREAM_CASE& stream : pof_cases())
        check<PGMTCL_FILE_PARSER_POF>(stream, ".pof");
}

namespace {

// The POF Header group of a loader's container: a block of 1 KiB at `at` per entry, then `values`.
struct LOADER_FILE
{
    std::vector<std::pair<std::uint32_t, std::uint64_t>> blocks;   // address, bits (0: whole bytes)
    // The default does nothing but can be called, so loader_file needs no test for an empty
    // function, whose call would throw.
    std::function<void(PGMTEST_PROGRAMMING_FILE&)> values = [](PGMTEST_PROGRAMMING_FILE&) {};
};

// Every block lies on the same flash, ksc1, so two blocks collide as soon as their addresses do.
REPORT_BYTES loader_file(const LOADER_FILE& shape)
{
    PGMTEST_PROGRAMMING_FILE file;
    file.kind = PGMIO_CONTAINER_POF;
    file.device = "ar5c10";
    file.creator = "Tool";
    for (const auto& [address, bits] : shape.blocks)
        file.flash_blocks.push_back({address, "ksc1", std::vector<std::uint8_t>(1024, 0x5A), bits});
    // Runs after the blocks are in place and before the file is laid out, so it can change any of
    // the values set above.
    shape.values(file);
    return file.bytes();
}
} // namespace

// What a run makes of a loader's file is in its header: the serial flash's cascade and mode word,
// a value or block a run refuses, and two blocks that lie on the same bytes of their flash.
TEST_F(StreamReports, ContainerHeaderShowsItsValuesAndWhatARunRefuses)
{
    struct CASE
    {
        const char* what;
        LOADER_FILE file;
        LINES lines;
    };
    // 8191 bits are 1023 bytes and 7 bits, yet the block takes 1024 bytes of addresses, 0x400 to
    // 0x7FF. Blocks at 0x1000 and 0x1200 are 0x400 bytes long, so they share 0x1200 to 0x13FF,
    // while block 0 ends at 0x3FF and touches neither.
    const CASE cases[] = {
        {"a cascade over two flashes with its mode word",
         {{{0, 0}}, [](PGMTEST_PROGRAMMING_FILE& f) { f.named_int("asc_cascaded_count", 2); f.named_int("asc_mode_info", 0x1B); }},
         {"Serial flashes cascaded: 2", "Active-serial mode word: 0x1B"}},
        {"a cascade count no design has",
         {{{0, 0}}, [](PGMTEST_PROGRAMMING_FILE& f) { f.named_int("asc_cascaded_count", 5); }},
         {"Serial flashes cascaded: 5 (the serial flash cascade count is not 1, 2 or 3: a run refuses the file)"}},
        {"a block of 8191 bits",
         {{{0x400, 8191}}},
         {"Flash block 0 addresses: 0x00000400-0x000007FF (8191 bits, not whole bytes: a run refuses the block)"}},
        {"an automotive-grade part", {{{0, 0}}, [](PGMTEST_PROGRAMMING_FILE& f) { f.automotive = true; }},
         {"Automotive grade: yes"}},
        {"blocks 1 and 2 on the same bytes",
         {{{0, 0}, {0x1000, 0}, {0x1200, 0}}},
         {"Flash blocks 1 and 2: overlap on ksc1: 0x00001000-0x000013FF and 0x00001200-0x000015FF lie on the same "
          "bytes: whichever is written last hides the other"}},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string path = write("loader.pof", loader_file(c.file));
        PGMTCL_FILE_PARSER_POF parser{FIO_PATH(path), nullptr};
        std::string text;
        // What a run refuses does not fail the report: the parse succeeds and the remark is part
        // of the row.
        ASSERT_TRUE(parser.get_file_info(text));
        // The newline on each side makes the whole row match, so a row with a further remark does
        // not pass for the expected one.
        for (const std::string& line : c.lines)
            EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
    }
    // The first block ends at 0x3FF and the second begins at 0x400. A check that counted 0x400 as
    // part of the first would report an overlap here.
    const std::string apart = write("apart.pof", loader_file({{{0, 0}, {0x400, 0}}}));
    PGMTCL_FILE_PARSER_POF parser{FIO_PATH(apart), nullptr};
    std::string text;
    ASSERT_TRUE(parser.get_file_info(text));
    EXPECT_EQ(text.find("overlap"), std::string::npos) << "blocks side by side share no byte\n" << text;
}

// A run takes a file's first grade section: a further one is shown as what it is, not as a second
// answer to whether the part is of automotive grade.
TEST_F(StreamReports, AFurtherGradeSectionIsShownAsOneARunDoesNotTake)
{
    // The container writer is used directly to put two grade sections into one file, the
    // automotive one first.
    PGMIO_CONTAINER_WRITER writer(PGMIO_CONTAINER_POF);
    writer.add_text(PGMIO_TAG_DEVICE, "zb2c240");
    writer.add_u32(PGMIO_TAG_GRADE, PGMIO_GRADE_AUTOMOTIVE);
    writer.add_u32(PGMIO_TAG_GRADE, 0);
    const std::vector<std::uint8_t> config(64, 0x5A);
    // The length is given in bits: 64 * 8 = 512.
    writer.add_bits(PGMIO_TAG_CONFIG_DATA, config.data(), config.size() * 8);
    PGMTCL_FILE_PARSER_POF parser{FIO_PATH(write("grades.pof", writer.bytes())), nullptr};
    std::string text;
    ASSERT_TRUE(parser.get_file_info(text));
    // One search for both rows also fixes their order and that nothing stands between them.
    EXPECT_NE(text.find("\nAutomotive grade: yes\nAutomotive grade (a further grade section): no (a run takes the "
                        "file's first grade section)\n"),
              std::string::npos)
        << text;
}

// Every header value the device file reader keeps tells how the file lays its data: each gets a
// row of the report's header, so a value the reader comes to keep without one fails here.
TEST_F(StreamReports, EveryHeaderValueTheReaderKeepsHasAHeaderRow)
{
    // Gives the number of lines in the report of a one-block file with the given values. It uses
    // EXPECT_TRUE because a failed ASSERT_TRUE returns without a value, which a lambda that
    // returns a count does not allow.
    const auto header_rows = [this](const std::function<void(PGMTEST_PROGRAMMING_FILE&)>& values) {
        const std::string path = write("values.pof", loader_file({{{0, 0}}, values}));
        PGMTCL_FILE_PARSER_POF parser{FIO_PATH(path), nullptr};
        std::string text;
        EXPECT_TRUE(parser.get_file_info(text));
        return std::count(text.begin(), text.end(), '\n');
    };
    // The baseline has the same block and no value, so a difference in lines comes from the value
    // alone.
    const auto without = header_rows([](PGMTEST_PROGRAMMING_FILE&) {});
    for (const PGMIO_HEADER_VALUE& value : pgmio_header_values())
    {
        SCOPED_TRACE(value.name);
        const auto with = header_rows([&](PGMTEST_PROGRAMMING_FILE& file) {
            if (value.kind == PGMIO_NAMED_FLAG)
                file.named_flag(value.name, true);
            else
                file.named_int(value.name, 1);
        });
        // No extra line means the value is not shown; two or more mean it is shown twice or brings
        // other rows with it.
        EXPECT_EQ(with, without + 1);
    }
}

TEST_F(StreamReports, ContainerOfAnotherKindIsNoPof)
{
    // Only the kind differs from a good POF, so nothing else can cause the refusal. The message
    // calls the file invalid, not corrupted.
    const std::string path = write("design.pof", container_pof({plain_image()}, PGMIO_CONTAINER_SOF));
    PGMTCL_FILE_PARSER_POF parser{FIO_PATH(path), nullptr};
    std::string text;
    EXPECT_FALSE(parser.get_file_info(text));
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].text, "File " + path + " is invalid. The programming file it holds is not a POF.");
}

TEST_F(StreamReports, JicOfAnRsuImageGivesTheImagesSections)
{
    const std::string path = write("rsu.jic", packet_stream("JIC", {flash_data_packet(28, sdm_sample_rsu_image())}));
    PGMTCL_FILE_PARSER_JIC parser{FIO_PATH(path), nullptr};
    std::string text;
    ASSERT_TRUE(parser.get_file_info(text));
    std::vector<std::string> titles;
    // A title stands between two banners. Moving on to the closing one lets the loop's step find
    // the next opening banner; otherwise the text after a closing banner would be taken for a
    // title.
    for (std::size_t at = text.find(BANNER); at != std::string::npos; at = text.find(BANNER, at + 1)) {
        const std::size_t title = at + BANNER.size();
        titles.push_back(text.substr(title, text.find('\n', title) - title));
        at = text.find(BANNER, title);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Factory Image", "PUF Data Block Allocation Table", "BOS Partition Block",
                                                "Sub Partition Table and Configuration Pointer Block",
                                                "Application Image #0"}));
    // A search with rfind from position 0 can match only there, so this tests how the text begins.
    // With no text packet the header has no rows, and the first section follows it without a
    // banner.
    EXPECT_EQ(text.rfind(RULE + "JIC Header\n" + RULE + "\n" + RULE + "CMF Section 1\n", 0), 0u);
    EXPECT_TRUE(m_messages.empty());
}

TEST_F(StreamReports, MissingOrUnreadableFileIsAnIoError)
{
    // A folder exists but cannot be read as a file, so a missing path and a failed read must give
    // the same message. The name's extension plays no part in it.
    std::filesystem::create_directory(path_of("folder.jic"));
    for (const char* name : {"absent.pof", "folder.jic"}) {
        PGMTCL_FILE_PARSER_JIC parser{FIO_PATH(path_of(name)), nullptr};
        std::string text;
        EXPECT_FALSE(parser.get_file_info(text));
        ASSERT_EQ(m_messages.size(), 1u) << name;
        EXPECT_EQ(m_messages[0].id, 22600u);
        // Messages add up from parser to parser, so the next name needs an empty list for its
        // count of one.
        m_messages.clear();
    }
}

// pgmrun --report of the engine's own POF large enough for its CRC to be read on several threads:
// the report states the CRC that zlib gives over the body, and a byte changed in the first, a middle
// or the last chunk refuses the file, naming it and what failed.
TEST_F(StreamReports, ALargeContainerIsReportedWholeAndRefusedWithAnyByteChanged)
{
    // 24 << 20 is 25165824 bytes. Filled with 0xFF, the block does not begin as an SDM image,
    // hence the line about block 0 expected below.
    const REPORT_BYTES good = container_pof({REPORT_BYTES(std::size_t(24) << 20, 0xFF)});
    constexpr std::size_t HEADER = 16;
    char crc_row[32];
    // The CRC is computed here over everything after the header, not read from the file as in
    // container_rows, so a wrong value that was written and shown alike would be noticed.
    std::snprintf(crc_row, sizeof crc_row, "CRC: 0x%08lX\n", crc32(0, good.data() + HEADER, uInt(good.size() - HEADER)));
    const std::string path = write("large.pof", good);
    const PGMTEST_PROCESS_RESULT whole = pgmtest_run_process_apart(PGMRUN_PATH, {"--report", path});
    EXPECT_EQ(whole.exit_code, 0) << whole.errors;
    EXPECT_NE(whole.output.find(crc_row), std::string::npos) << whole.output;
    EXPECT_NE(whole.output.find("Flash block 0 holds no SDM flash image.\n"), std::string::npos) << whole.output;
    EXPECT_EQ(whole.errors, "");

    // The first byte after the header, one past the middle and the last byte of the file.
    for (const std::size_t changed : {HEADER, good.size() / 2 + 4097, good.size() - 1}) {
        REPORT_BYTES bad = good;
        // A single flipped bit always changes a CRC-32, and the value stored in the header stays
        // as it was.
        bad[changed] ^= 0x40;
        write("large.pof", bad);
        const PGMTEST_PROCESS_RESULT refused = pgmtest_run_process_apart(PGMRUN_PATH, {"--report", path});
        EXPECT_EQ(refused.exit_code, 1) << changed;
        // No part of the report may be printed before the CRC of the whole file is known to match.
        EXPECT_EQ(refused.output, "") << changed;
        EXPECT_EQ(refused.errors.rfind("Error (22650): File " + path +
                                           " is corrupted. The file's CRC does not match its contents.\n",
                                       0),
                  0u)
            << changed << ": " << refused.errors;
    }
}

} // namespace
