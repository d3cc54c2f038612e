/*
 * Checks the reading and writing of chain descriptions, line-based texts with a header, optional
 * mode and value lines, and one line per device. The tests either parse and format a text in
 * memory or go through a file in a temporary folder, then inspect the chain elements, the mode and
 * the value. Many compare the message of a refusal, which names the description and the line, and
 * check that no element was added. The last flag of a read decides whether the files named by the
 * device lines are opened, and the later tests pin down which of them must exist and fit the
 * device.
 */
#include "platform/proglib/proglib_cdf.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_ekp_file.h"
#include "support/proglib_cdf_builder.h"
#include "support/message_recorder.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
// Owns the elements that a read adds or a test creates, and deletes them even when an ASSERT ends
// the test early. It must not be copied, since both copies would delete the same elements.
struct CHAIN
{
    std::vector<PGM_CHAIN_ELEMENT*> elements;
    ~CHAIN()
    {
        for (PGM_CHAIN_ELEMENT* e : elements)
            delete e;
    }
};

// b read back from a chain description in `folder`: a relative path of a is relative to it.
void expect_same(const PGM_CHAIN_ELEMENT& a, const PGM_CHAIN_ELEMENT& b, const std::string& folder)
{
    // Devices are compared by address, which works because the index hands out one shared object
    // for a part.
    EXPECT_EQ(a.get_device(), b.get_device());
    EXPECT_EQ(a.get_operation_mask(), b.get_operation_mask());
    const std::string& written = a.get_path().text();
    // An empty or absolute path must come back unchanged; any other gains the folder, so
    // "relative/boot.pof" written in /tmp/a is expected as "/tmp/a/relative/boot.pof".
    EXPECT_EQ(written.empty() || written[0] == '/' ? written : folder + "/" + written, b.get_path().text());
    EXPECT_EQ(a.get_user_display_name(), b.get_user_display_name());
    EXPECT_EQ(a.get_position(), b.get_position());
    // This ASSERT leaves only the helper, not the calling test. It keeps the loop below from
    // asking for a child that b does not have.
    ASSERT_EQ(a.children().size(), b.children().size());
    for (unsigned i = 0; i < a.children().size(); ++i)
        EXPECT_EQ(a.get_child_operation_mask(i), b.get_child_operation_mask(i));
}

// Update callback for names the index does not know: it may put a new name in place and report a
// rename, or set a message and refuse. The second string is not used here.
PGM_UPDATE_DEVICE_CODE rename_old_parts(std::string* name, std::string*, std::string* message)
{
    if (*name == "ar5c10_old")
    {
        *name = "ar5c10";
        return PGM_UPDATE_DEVICE_RENAMED;
    }
    *message = "device " + *name + " is withdrawn";
    return PGM_UPDATE_DEVICE_REFUSE;
}
}

TEST(PgmioCdf, WrittenChainReadsBackEqual)
{
    PGMTEST_TEMP_DIR dir;
    CHAIN original;
    // The dummy part in the middle has no file, name or operation set, so a bare element is
    // covered beside the two full ones.
    const char* devices[] = {"ar5c10", "PGM_DUMMY_PART", "ts1s40"};
    for (unsigned i = 0; i < 3; ++i)
    {
        auto* element = new PGM_CHAIN_ELEMENT(ZOZ_EZIICE_INDEX::lookup_device(devices[i]));
        element->set_position(i);
        // From here on the chain owns the element.
        original.elements.push_back(element);
    }
    original.elements[0]->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
    // Quotes, spaces and a backslash would end or garble a plain field, so this path comes back
    // only if writing and reading agree on the escapes.
    original.elements[0]->set_path(FIO_PATH(dir.file("with \"quotes\" and spaces\\x.sof")));
    original.elements[0]->set_user_display_name("U1 main");
    // The top bit is set, so the mask must go through as an unsigned 32-bit number.
    original.elements[2]->set_operation_mask(0x80000803);
    original.elements[2]->set_path(FIO_PATH("relative/boot.pof"));
    // Two children, of which only the second is given a mask: the count and the index must both
    // survive, not just the mask that was set.
    original.elements[2]->children().resize(2);
    original.elements[2]->set_child_operation_mask(PGM_OP_EXAMINE, 1);

    const FIO_PATH path(dir.file("chain.cdf"));
    ASSERT_TRUE(PGMIO_CDF::write(path, PGM_MODE_JTAG_SOCKET, original.elements, 0xABCDEF));

    CHAIN read;
    // Both start with values other than the ones written, so a read that forgets to set them is
    // noticed.
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    unsigned long value = 0;
    // The last argument is false because none of the files named by the elements exists.
    ASSERT_TRUE(PGMIO_CDF::read(path, mode, read.elements, value, nullptr, false));
    EXPECT_EQ(mode, PGM_MODE_JTAG_SOCKET);
    EXPECT_EQ(value, 0xABCDEFul);
    ASSERT_EQ(read.elements.size(), 3u);
    for (unsigned i = 0; i < 3; ++i)
        expect_same(*original.elements[i], *read.elements[i], path.directory());
}

TEST(PgmioCdf, ReadingFilesFillsTheElements)
{
    PGMTEST_TEMP_DIR dir;
    PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ar5c10", 32).write(dir.file("top.sof"));
    PGMTEST_CDF cdf;
    // The second device names no file, so even with files being read its element must stay without
    // a bitfield.
    cdf.add("ar5c10", PGM_OP_PROGRAM, dir.file("top.sof")).add("ar5c25", 0);
    ASSERT_TRUE(cdf.write(dir.file("c.cdf")));
    CHAIN chain;
    PGM_PROGRAMMING_MODE mode = PGM_MODE_PASSIVE_SERIAL;
    unsigned long value = 7;
    // With true as the last argument the file's content is loaded into the element.
    ASSERT_TRUE(PGMIO_CDF::read(FIO_PATH(dir.file("c.cdf")), mode, chain.elements, value, nullptr, true));
    ASSERT_EQ(chain.elements.size(), 2u);
    // The sample was made with 32 bytes, and the size counts bits: 32 * 8 = 256.
    EXPECT_EQ(chain.elements[0]->get_bitstream_size(), 256u);
    EXPECT_EQ(chain.elements[1]->get_bitfield(), nullptr);
    EXPECT_EQ(chain.elements[1]->get_position(), 1u);

    // A file for another device than the description names is refused, and nothing is added.
    PGMTEST_CDF wrong;
    // The file was made for ar5c10, but the line says ar5c25.
    wrong.add("ar5c25", PGM_OP_PROGRAM, dir.file("top.sof"));
    wrong.write(dir.file("w.cdf"));
    CHAIN none;
    // Created before the call, so that it is there to catch the message.
    PGMTEST_MESSAGE_RECORDER messages;
    EXPECT_FALSE(PGMIO_CDF::read(FIO_PATH(dir.file("w.cdf")), mode, none.elements, value, nullptr, true));
    EXPECT_TRUE(none.elements.empty());
    EXPECT_NE(messages.errors().find("top.sof"), std::string::npos);
}

TEST(PgmioCdf, MalformedDescriptionsNameTheLine)
{
    struct CASE
    {
        const char* text;
        // The start of the message after the file name; the rest of the text is left free.
        const char* line_and_reason;
    };
    const CASE cases[] = {
        {"", "line 0: the file is not a chain description"},
        {"device ar5c10 ops=1\n", "line 1: the file is not a chain description"},
        {"PGMCDF 2\n", "line 1: unsupported"},
        {"PGMCDF 1\nmode FAST\n", "line 2: unknown mode"},
        {"PGMCDF 1\n\n# c\ndevice ar5c10\n", "line 4: device ar5c10 has no ops"},
        {"PGMCDF 1\ndevice ar5c10 ops=-1\n", "line 2: bad operation mask"},
        {"PGMCDF 1\ndevice ar5c10 ops=0x1 file=\"open\n", "line 2: unterminated"},
        {"PGMCDF 1\ndevice ar5c10 ops=1 colour=red\n", "line 2: unknown field"},
        {"PGMCDF 1\ndevice nothing_like_it ops=1\n", "line 2: unknown device"},
        {"PGMCDF 1\nvalue 12x\n", "line 2: value"},
        {"PGMCDF 1\nreset\n", "line 2: unknown statement"},
        {"PGMCDF 1\ndevice NOID ir=1 ops=0\n", "line 2: bad IR length \"1\" (2 to 32)"},
        {"PGMCDF 1\ndevice NOID ir=33 ops=0\n", "line 2: bad IR length \"33\" (2 to 32)"},
        {"PGMCDF 1\ndevice ar5c10 ir=8 ops=0\n", "line 2: device ar5c10 has an IR length of 10, not 8"},
    };
    for (const CASE& c : cases)
    {
        PGMTEST_MESSAGE_RECORDER messages;
        CHAIN chain;
        // Mode and value are set to marks that must survive the refusal, even where the faulty
        // line comes after a good header.
        PGM_PROGRAMMING_MODE mode = PGM_MODE_ACTIVE_SERIAL;
        unsigned long value = 99;
        EXPECT_FALSE(PGMIO_CDF::parse_text(c.text, "t.cdf", mode, chain.elements, value, nullptr, false)) << c.text;
        EXPECT_TRUE(chain.elements.empty());
        EXPECT_EQ(value, 99ul);
        EXPECT_EQ(mode, PGM_MODE_ACTIVE_SERIAL);
        // One fault gives one message, with no follow-up errors for the same line.
        ASSERT_EQ(messages.records.size(), 1u) << c.text;
        EXPECT_NE(messages.records[0].text.find(std::string("t.cdf ") + c.line_and_reason), std::string::npos)
            << messages.records[0].text;
    }
}

// A device without an IDCODE, and a hidden TAP (the dummy part) of any length, keep the length the
// line gives them, and are written with it; a hidden TAP of the dummy part's own length is the
// catalogue's part, written without it.
TEST(PgmioCdf, ADeviceWithoutIdcodeAndAHiddenTapKeepTheirIrLength)
{
    CHAIN chain;
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    unsigned long value = 0;
    ASSERT_TRUE(PGMIO_CDF::parse_text("PGMCDF 1\ndevice BOARD_CPLD ir=8 ops=0\ndevice ar5c10 ir=10 ops=1\n"
                                      "device PGM_DUMMY_PART ir=4 ops=0\ndevice PGM_DUMMY_PART ir=10 ops=0\n"
                                      "device PGM_DUMMY_PART ir=4 ops=0\n",
                                      "t.cdf", mode, chain.elements, value, nullptr, false));
    ASSERT_EQ(chain.elements.size(), 5u);
    EXPECT_EQ(chain.elements[0]->get_device()->get_jtag_info()->get_ir_length(), 8u);
    EXPECT_TRUE(chain.elements[0]->get_device()->is_user_device());
    // The line's ir=10 agrees with the part's own length, so the catalogue's device is used and no
    // variant is made.
    EXPECT_EQ(chain.elements[1]->get_device(), ZOZ_EZIICE_INDEX::lookup_device("ar5c10"));
    const ZOZ_EZIICE* hidden = chain.elements[2]->get_device();
    EXPECT_EQ(hidden->get_jtag_info()->get_ir_length(), 4u);
    // The shortened TAP is another device object, yet it must still count as the dummy part's
    // family.
    EXPECT_EQ(hidden->get_family_type(), ZOZ_EZIICE_INDEX::lookup_device("PGM_DUMMY_PART")->get_family_type());
    // BYPASS is all ones over the length of the instruction register, so four bits give 0xF. A
    // code kept from the ten-bit part would be too long.
    EXPECT_EQ(hidden->get_instruction_code(PGM_INSTR_BYPASS), 0xFu);
    // Ten is the dummy part's own length, so the line gives the catalogue's object and not a
    // variant.
    EXPECT_EQ(chain.elements[3]->get_device(), ZOZ_EZIICE_INDEX::lookup_device("PGM_DUMMY_PART"));
    // The third and the fifth line both ask for length 4 and must share one object, as devices are
    // compared by address.
    EXPECT_EQ(chain.elements[4]->get_device(), hidden) << "one part for each length";
    std::string text;
    ASSERT_TRUE(PGMIO_CDF::format_text(mode, chain.elements, value, "t.cdf", &text));
    // The length is written only where the name alone would not bring it back: for the unknown
    // board device and the four-bit TAP, but not for ar5c10 or the ten-bit dummy.
    EXPECT_NE(text.find("device \"BOARD_CPLD\" ops=0x0 ir=8\n"), std::string::npos) << text;
    EXPECT_NE(text.find("device \"ar5c10\" ops=0x1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("device \"PGM_DUMMY_PART\" ops=0x0 ir=4\ndevice \"PGM_DUMMY_PART\" ops=0x0\n"),
              std::string::npos)
        << text;
}

TEST(PgmioCdf, UnknownDevicesGoToTheUpdateCallback)
{
    CHAIN chain;
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    unsigned long value = 0;
    // The callback turns ar5c10_old into ar5c10, and the line is then read as if it had named that
    // part.
    ASSERT_TRUE(PGMIO_CDF::parse_text("PGMCDF 1\ndevice ar5c10_old ops=1\n", "t", mode, chain.elements, value,
                                      rename_old_parts, false));
    EXPECT_EQ(chain.elements.at(0)->get_device()->get_name(), "ar5c10");

    PGMTEST_MESSAGE_RECORDER messages;
    EXPECT_FALSE(PGMIO_CDF::parse_text("PGMCDF 1\ndevice gone ops=1\n", "t", mode, chain.elements, value,
                                       rename_old_parts, false));
    EXPECT_NE(messages.errors().find("device gone is withdrawn"), std::string::npos);
    // The chain still holds the element of the first call: the refused one neither added to it nor
    // cleared it.
    EXPECT_EQ(chain.elements.size(), 1u);
}

TEST(PgmioCdf, ElementWithoutDeviceIsNotWritten)
{
    PGMTEST_TEMP_DIR dir;
    // It lives on the stack, so the next line uses a plain vector; a CHAIN would delete it.
    PGM_CHAIN_ELEMENT bare;
    std::vector<PGM_CHAIN_ELEMENT*> chain{&bare};
    PGMTEST_MESSAGE_RECORDER messages;
    EXPECT_FALSE(PGMIO_CDF::write(FIO_PATH(dir.file("x.cdf")), PGM_MODE_JTAG, chain, 0));
    EXPECT_EQ(messages.records.size(), 1u);
    // A refused write must not leave an empty or partial file behind.
    EXPECT_FALSE(FIO_FILE_SYSTEM::exists(dir.file("x.cdf")));
}

TEST(PgmioCdf, ElementFilesAndRequestsRoundTrip)
{
    // Sets the optional fields on the first device and none of them on the second, so that values
    // and defaults are both checked. File names with spaces need their quotes, and the
    // certificates are a list separated by commas.
    const char* text = "PGMCDF 1\nmode JTAG\n"
                       "device ts1s40 ops=0x1 helper=\"loader.rbf\" pr_file=\"region 1.rbf\" pr_ops=0x3 fuse_ops=0x10 "
                       "fuse0=\"root.akf\" fuse1=\"second.akf\" ips=\"pins.ips\" initiate_config=1 volatile_key=1 "
                       "chip_select=2 attestation=1 attestation_flow=2 attestation_certs=1,4 puf_type=2 "
                       "puf_from_flash=1 ccert_type=2 ccert_subtype=5 ccert_file=\"id 1.ccert\"\n"
                       "device ar5c10 ops=0x1\n";
    CHAIN chain;
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    unsigned long value = 0;
    PGMTEST_MESSAGE_RECORDER messages;
    ASSERT_TRUE(PGMIO_CDF::parse_text(text, "t.cdf", mode, chain.elements, value, nullptr, false)) << messages.errors();
    const PGM_CHAIN_ELEMENT& first = *chain.elements[0];
    EXPECT_EQ(first.get_helper_path().text(), "loader.rbf");
    EXPECT_EQ(first.get_pr_path().text(), "region 1.rbf");
    EXPECT_EQ(first.get_pr_operation_mask(), 3u);
    EXPECT_EQ(first.get_fuse_operation_mask(), 0x10u);
    ASSERT_EQ(first.get_n_fuse_paths(), 2u);
    EXPECT_EQ(first.get_fuse_path(1).text(), "second.akf");
    // An index past the last fuse file gives an empty path and is no error.
    EXPECT_TRUE(first.get_fuse_path(2).empty());
    EXPECT_EQ(first.get_ips_path().text(), "pins.ips");
    EXPECT_TRUE(first.get_initiate_config());
    EXPECT_TRUE(first.get_configure_volatile_security_key());
    EXPECT_TRUE(first.is_use_chip_select());
    EXPECT_EQ(first.get_chip_select(), 2);
    EXPECT_TRUE(first.get_attestation_request());
    EXPECT_EQ(first.get_attestation_flow(), 2u);
    EXPECT_EQ(first.get_attestation_certs(), (std::vector<unsigned>{1, 4}));
    EXPECT_EQ(first.get_device_puf_type(), ZOZ_EZIICE_PUF_TYPE_UDS_IID);
    EXPECT_TRUE(first.get_puf_exam_from_flash());
    EXPECT_EQ(first.get_compact_cert_info().type, 2u);
    EXPECT_EQ(first.get_compact_cert_info().subtype, 5u);
    EXPECT_EQ(first.get_compact_cert_info().file_name, "id 1.ccert");
    // Without the fields the requests are off, and nothing carries over from the device line
    // before.
    EXPECT_FALSE(chain.elements[1]->get_initiate_config());
    EXPECT_FALSE(chain.elements[1]->is_use_chip_select());

    // The hand-written text need not look like the writer's, so it is not compared. Instead the
    // written form is read and written again, and the two written forms must be identical.
    std::string written;
    ASSERT_TRUE(PGMIO_CDF::format_text(mode, chain.elements, value, "t.cdf", &written));
    CHAIN again;
    ASSERT_TRUE(PGMIO_CDF::parse_text(written, "t.cdf", mode, again.elements, value, nullptr, false)) << written;
    std::string rewritten;
    ASSERT_TRUE(PGMIO_CDF::format_text(mode, again.elements, value, "t.cdf", &rewritten));
    EXPECT_EQ(written, rewritten);
    // A field dropped in writing would be missing from both texts and leave them equal, so one
    // field is looked for by name.
    EXPECT_NE(written.find("fuse1=\"second.akf\""), std::string::npos) << written;

    // Each value lies just outside what its field takes: 0x100000000 needs a 33rd bit, 256 is one
    // more than a byte holds, a switch is 0 or 1 and not 2 or "yes", and the list has an empty
    // entry between its commas.
    for (const char* bad : {"pr_ops=x", "initiate_config=2", "fuse_ops=0x100000000", "chip_select=256",
                            "attestation_certs=1,,2", "puf_from_flash=yes", "ccert_type=-1"})
    {
        CHAIN none;
        EXPECT_FALSE(PGMIO_CDF::parse_text(std::string("PGMCDF 1\ndevice ar5c10 ops=1 ") + bad + "\n", "t.cdf", mode,
                                           none.elements, value, nullptr, false))
            << bad;
    }
}

TEST(PgmioCdf, PinStateFilesAreFoundBesideTheDescription)
{
    PGMTEST_TEMP_DIR dir;
    // One pin state file is given relative and one absolute; neither exists, which is no matter
    // because the read below does not open files.
    const std::string text = "PGMCDF 1\nmode JTAG\ndevice zb5c64 ops=0x41 ips=\"pins.ips\"\n"
                             "device zb2c240 ops=0x40 ips=\"/boards/b.ips\"\n";
    ASSERT_TRUE(pgmtest_write_bytes(dir.file("c.cdf"), std::vector<std::uint8_t>(text.begin(), text.end())));
    CHAIN chain;
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    unsigned long value = 0;
    ASSERT_TRUE(PGMIO_CDF::read(FIO_PATH(dir.file("c.cdf")), mode, chain.elements, value, nullptr, false));
    ASSERT_EQ(chain.elements.size(), 2u);
    // Only the relative name is joined to the description's folder; the absolute one stays as it
    // is.
    EXPECT_EQ(chain.elements[0]->get_ips_path().text(), dir.file("pins.ips"));
    EXPECT_EQ(chain.elements[1]->get_ips_path().text(), "/boards/b.ips");
}

TEST(PgmioCdf, AKeyGivenTwiceOnALineIsRefusedByName)
{
    // Spellings of one number name one file or child.
    const std::pair<const char*, const char*> cases[] = {
        {"ops=0x1 ops=0x0", "key ops is given twice"},
        {"ops=1 display=a display=b", "key display is given twice"},
        {"ops=1 fuse0=\"a.akf\" fuse00=\"b.akf\"", "key fuse0 is given twice"},
        {"ops=1 child1=0x3 child0x1=0x1", "key child1 is given twice"},
        {"ops=1 pr_ops=1 pr_ops=1", "key pr_ops is given twice"},
    };
    for (const auto& [fields, reason] : cases)
    {
        PGMTEST_MESSAGE_RECORDER messages;
        CHAIN chain;
        PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
        unsigned long value = 0;
        const std::string text = std::string("PGMCDF 1\n# board\ndevice ar5c10 ") + fields + "\n";
        EXPECT_FALSE(PGMIO_CDF::parse_text(text, "t.cdf", mode, chain.elements, value, nullptr, false)) << fields;
        EXPECT_EQ(messages.errors(), std::string("Error in chain description t.cdf line 3: ") + reason + "\n");
    }
}

TEST(PgmioCdf, AChainHoldsAtMostTheSixtyFourPositionsACableScans)
{
    std::string text = "PGMCDF 1\n";
    for (int i = 0; i < 64; ++i)
        text += i % 2 ? "device ar5c10 ops=0\n" : "device PGM_DUMMY_PART ops=0\n";
    CHAIN full;
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    unsigned long value = 0;
    ASSERT_TRUE(PGMIO_CDF::parse_text(text, "t.cdf", mode, full.elements, value, nullptr, false));
    EXPECT_EQ(full.elements.size(), 64u);

    PGMTEST_MESSAGE_RECORDER messages;
    CHAIN none;
    EXPECT_FALSE(PGMIO_CDF::parse_text(text + "device ar5c10 ops=0\n", "t.cdf", mode, none.elements, value, nullptr,
                                       false));
    // The 64 good devices before it are not handed out either: a description is taken whole or not
    // at all.
    EXPECT_TRUE(none.elements.empty());
    EXPECT_NE(messages.errors().find("t.cdf line 66: a chain holds at most 64 positions"), std::string::npos)
        << messages.errors();
}

TEST(PgmioCdf, ReadingStopsAtTheFirstNulByte)
{
    PGMTEST_TEMP_DIR dir;
    // A valid start, then NUL bytes far beyond what is read at a time.
    std::vector<std::uint8_t> bytes;
    const std::string start = "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0\n";
    bytes.assign(start.begin(), start.end());
    // Adds 3 MiB of zeros.
    bytes.resize(bytes.size() + (3u << 20), 0);
    ASSERT_TRUE(pgmtest_write_bytes(dir.file("nul.cdf"), bytes));

    PGMTEST_MESSAGE_RECORDER messages;
    CHAIN chain;
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    unsigned long value = 0;
    EXPECT_FALSE(PGMIO_CDF::read(FIO_PATH(dir.file("nul.cdf")), mode, chain.elements, value, nullptr, false));
    EXPECT_TRUE(chain.elements.empty());
    EXPECT_EQ(messages.errors(), "Error in chain description " + dir.file("nul.cdf") +
                                     " line 4: the line holds a NUL byte (byte 39 of the file)\n");
}

namespace
{
// A description of one device line (files beside it), read with its files; the refusal's text, or
// "" when it was read.
std::string refusal_reading_files(const PGMTEST_TEMP_DIR& dir, const std::string& device_line)
{
    const std::string text = "PGMCDF 1\nmode JTAG\n" + device_line + "\n";
    // Each call overwrites the same c.cdf, so the callers can rely on one name in the expected
    // text.
    pgmtest_write_bytes(dir.file("c.cdf"), std::vector<std::uint8_t>(text.begin(), text.end()));
    PGMTEST_MESSAGE_RECORDER messages;
    CHAIN chain;
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    unsigned long value = 0;
    const bool read = PGMIO_CDF::read(FIO_PATH(dir.file("c.cdf")), mode, chain.elements, value, nullptr, true);
    // A read must succeed exactly when nothing was reported: a silent refusal and a success with a
    // message both fail here.
    EXPECT_EQ(read, messages.records.empty()) << messages.errors();
    return messages.errors();
}
} // namespace

TEST(PgmioCdf, EveryFileARunReadsIsCheckedAsTheDescriptionIsRead)
{
    PGMTEST_TEMP_DIR dir;
    PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ar5c10", 32).write(dir.file("top.sof"));
    PGMTEST_PROGRAMMING_FILE sdm = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ts1s40", 32);
    sdm.write(dir.file("sdm.sof"));
    // Four bytes are enough for both files, as the cases ask whether a file can be read and not
    // what is in it.
    pgmtest_write_bytes(dir.file("region.rbf"), {1, 2, 3, 4});
    pgmtest_write_bytes(dir.file("root.akf"), {1, 2, 3, 4});
    // Only the beginning of a path; the cases add an extension, and no such file is made.
    const std::string missing = dir.file("missing");
    struct CASE
    {
        std::string fields;
        std::string refusal;  // after "line 3: "; empty: read
    };
    // The masks decide which files count. With fuse_ops=0x1 the fuse files must be readable, with
    // 0x8 fuse0 may be missing but the certificate file may not, and pr_file matters only once
    // pr_ops is set. A folder is refused as well, although it exists.
    const CASE cases[] = {
        {"ar5c10 ops=0x1 file=\"top.sof\" pr_file=\"none.rbf\" pr_ops=0x1",
         "pr_file=\"" + dir.file("none.rbf") + "\" cannot be read: No such file or directory"},
        {"ar5c10 ops=0x1 file=\"top.sof\" pr_file=\"region.rbf\" pr_ops=0x1", ""},
        // A region's file that no operation reads is not looked for.
        {"ar5c10 ops=0x1 file=\"top.sof\" pr_file=\"none.rbf\"", ""},
        {"ts1s40 ops=0x0 fuse_ops=0x1 fuse0=\"" + dir.file("root.akf") + "\" fuse1=\"" + missing + ".akf\"",
         "fuse1=\"" + missing + ".akf\" cannot be read: No such file or directory"},
        {"ts1s40 ops=0x0 fuse_ops=0x1 fuse0=\"" + dir.path() + "\"", "fuse0=\"" + dir.path() + "\" cannot be read: it is a folder"},
        // An examine writes fuse0=; an attestation writes its certificates beside it.
        {"ts1s40 ops=0x0 fuse_ops=0x8 fuse0=\"" + missing + ".puf\"", ""},
        {"ts1s40 ops=0x0 fuse_ops=0x1 attestation=1 fuse0=\"" + missing + ".der\"", ""},
        {"ts1s40 ops=0x1 file=\"sdm.sof\" helper=\"" + missing + ".sof\"",
         "helper=\"" + missing + ".sof\" cannot be read: No such file or directory"},
        {"ts1s40 ops=0x0 fuse_ops=0x8 fuse0=\"" + missing + ".wkey\" ccert_file=\"" + missing + ".ccert\"",
         "ccert_file=\"" + missing + ".ccert\" cannot be read: No such file or directory"},
        {"zb2c240 ops=0x41 ips=\"pins.ips\"", "ips=\"" + dir.file("pins.ips") + "\" cannot be read: No such file or directory"},
    };
    for (const CASE& c : cases)
    {
        const std::string refusal = refusal_reading_files(dir, "device " + c.fields);
        EXPECT_EQ(refusal, c.refusal.empty() ? ""
                                             : "Error in chain description " + dir.file("c.cdf") + " line 3: " +
                                                   c.refusal + "\n")
            << c.fields;
    }
}

TEST(PgmioCdf, ChildMasksAndKeysMustFitTheFileRead)
{
    PGMTEST_TEMP_DIR dir;
    PGMTEST_PROGRAMMING_FILE image = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_POF, "ar5c10", 16);
    // The image gets a single flash block, so child0 is the only child that a line may name.
    image.flash_blocks.push_back({0, "ksc1", pgmtest_pattern_bytes(64, 2)});
    image.write(dir.file("image.pof"));
    PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ar5c10", 32).write(dir.file("top.sof"));
    PGMIO_KEY_DATA key;
    key.key.bytes = pgmtest_pattern_bytes(32, 3);
    for (const std::uint64_t bits : {255u, 256u, 257u})
    {
        // The bytes are rounded up: 255 and 256 bits both give 32 and 257 gives 33. A check by
        // byte count would let 255 pass, so the bit count stored in the file has to decide.
        key.key.n_bits = bits;
        key.key.bytes.resize((bits + 7) / 8);
        pgmtest_write_bytes(dir.file(std::to_string(bits) + ".ekp"), pgmio_write_ekp(key));
    }
    // The same child0 field is accepted with the flash image and refused with the .sof, which has
    // no flash block. The key register of ls3e20 takes exactly 256 bits, so one less is refused
    // just like one more.
    const std::pair<std::string, std::string> cases[] = {
        {"ar5c10 ops=0x1 child0=0x3 file=\"image.pof\"", ""},
        {"ar5c10 ops=0x1 child99=0x3 file=\"image.pof\"", "child99=0x3: image.pof holds one flash block (child0)"},
        {"ar5c10 ops=0x1 child0=0x1 file=\"top.sof\"", "child0=0x1: top.sof holds no flash block"},
        {"ls3e20 ops=0x1 file=\"256.ekp\"", ""},
        {"ls3e20 ops=0x1 file=\"255.ekp\"",
         "file=255.ekp: the file holds 255 key bits, but the device's key register takes 256"},
        {"ls3e20 ops=0x1 file=\"257.ekp\"",
         "file=257.ekp: the file holds 257 key bits, but the device's key register takes 256"},
    };
    for (const auto& [fields, refusal] : cases)
        EXPECT_EQ(refusal_reading_files(dir, "device " + fields),
                  refusal.empty() ? "" : "Error in chain description " + dir.file("c.cdf") + " line 3: " + refusal + "\n")
            << fields;
}
