/*
 * Checks the device index and what a chain element builds from a device: its instruction table,
 * its PCF entries and the images these give back. The index is reached through static calls and is
 * shared by the whole test program, so tests that add a user device remove it again. Elements
 * share the device's tables until a file or a read changes them, and the last tests load one
 * element and then look at a second one to prove that it is unaffected.
 */
#include "platform/devdb/devdb_devices.h"
#include "platform/devdb/devdb_families.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

TEST(PgmJtagInfo, CompareIdcodeUnderMasks)
{
    // The device has a 10-bit instruction register and two pairs of IDCODE and mask. An IDCODE
    // matches when it agrees with either pair in the bits which that pair's mask keeps.
    const PGM_JTAG_INFO info(10, {{0x020B10DD, 0x0FFFFFFF}, {0x12345678, 0xFFFF0000}});
    struct CASE
    {
        std::uint32_t idcode;
        bool zero_ok;
        bool expected;
    };
    // 0xF20B10DD under 0x0FFFFFFF becomes 0x020B10DD and matches, while 0x020B10DC differs in a
    // bit the mask keeps. 0x1235ABCD under 0xFFFF0000 leaves 0x12350000, which is not 0x12340000.
    const CASE cases[] = {
        {0x020B10DD, false, true},  {0xF20B10DD, false, true},    // revision bits masked off
        {0x020B10DC, false, false}, {0x1234ABCD, false, true},    // second IDCODE, low half ignored
        {0x1235ABCD, false, false}, {0x00000000, true, false},    // zero not allowed for this device
    };
    for (const CASE& c : cases)
        EXPECT_EQ(info.compare_idcode(c.idcode, c.zero_ok), c.expected) << std::hex << c.idcode;

    // A zero IDCODE passes only when both the device and the caller allow it; the table above
    // covers a device that does not.
    const PGM_JTAG_INFO zero_ok(10, {{0x1, 0xFFFFFFFF}}, true);
    EXPECT_TRUE(zero_ok.compare_idcode(0, true));
    EXPECT_FALSE(zero_ok.compare_idcode(0, false));
    // The overload for captured bits must agree with the one for a number.
    PGM_BIT_ARRAY captured(32, 0x020B10DD);
    EXPECT_TRUE(info.compare_idcode(captured));
}

TEST(ZozEziiceIndex, LookupsByNameIdcodeAndNumber)
{
    bool found = false;
    const ZOZ_EZIICE* dummy = ZOZ_EZIICE_INDEX::lookup_device("PGM_DUMMY_PART", &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(dummy->get_family_type(), 56);
    EXPECT_EQ(ZOZ_EZIICE_INDEX::lookup_device("AR5C10"), ZOZ_EZIICE_INDEX::lookup_device("ar5c10"));
    // found is still true from the first lookup, so this also checks that a failed lookup clears
    // it.
    EXPECT_EQ(ZOZ_EZIICE_INDEX::lookup_device("no-such-part", &found), nullptr);
    EXPECT_FALSE(found);

    // The argument type picks the overload: an int is taken as an IDCODE, a DEV_DEVICE_ENUM as a
    // device number.
    const ZOZ_EZIICE* by_id = ZOZ_EZIICE_INDEX::lookup_device(static_cast<int>(0x720B10DDu), false);
    ASSERT_NE(by_id, nullptr);
    EXPECT_EQ(by_id->get_name(), "ar5c10");
    EXPECT_EQ(ZOZ_EZIICE_INDEX::lookup_device(0, false), nullptr);   // devices without a TAP never match

    ASSERT_NE(ZOZ_EZIICE_INDEX::lookup_device(static_cast<DEV_DEVICE_ENUM>(1375)), nullptr);
    EXPECT_EQ(ZOZ_EZIICE_INDEX::lookup_device(static_cast<DEV_DEVICE_ENUM>(1387))->get_name(), "rv5m20p");
    ASSERT_NE(ZOZ_EZIICE_INDEX::lookup_device("rv5m20"), nullptr);
    for (int k = 0; k <= 10; ++k)
    {
        const ZOZ_EZIICE* flash = ZOZ_EZIICE_INDEX::lookup_device(static_cast<DEV_DEVICE_ENUM>(727 + k));
        ASSERT_NE(flash, nullptr) << k;
        // Successive device numbers double in size: 727 has 1 << 20 bits, 728 twice that, and 737,
        // the last, 1 << 30.
        EXPECT_EQ(flash->get_pcf_info()->entries().at(0).get_device_bit_count(true), (1ull << k) << 20);
    }
}

TEST(ZozEziiceIndex, UserDevicesAreAddedAndRemoved)
{
    const PGM_JTAG_INFO info(6, 0xCAFE0001, 0xFFFFFFFF);
    const ZOZ_EZIICE* added = ZOZ_EZIICE_INDEX::add_user_device("UNKNOWN_CAFE0001", &info);
    ASSERT_NE(added, nullptr);
    EXPECT_TRUE(added->is_user_device());
    // A name already held by a built-in device is refused with null, and nothing is added.
    EXPECT_EQ(ZOZ_EZIICE_INDEX::add_user_device("ar5c10", &info), nullptr);   // names are unique
    EXPECT_EQ(ZOZ_EZIICE_INDEX::lookup_device("unknown_cafe0001"), added);
    // The second argument decides whether user devices are searched, so the same IDCODE is found
    // only when it is true. The cast keeps the bit pattern, although 0xCAFE0001 is negative as an
    // int.
    EXPECT_EQ(ZOZ_EZIICE_INDEX::lookup_device(static_cast<int>(0xCAFE0001u), false), nullptr);
    EXPECT_EQ(ZOZ_EZIICE_INDEX::lookup_device(static_cast<int>(0xCAFE0001u), true), added);
    bool is_user = false;
    // With false as the third argument this call only searches; it finds the device added above
    // and reports through is_user that it is a user device.
    EXPECT_EQ(ZOZ_EZIICE_INDEX::lookup_unknown_device(static_cast<int>(0xCAFE0001u), is_user, false), added);
    EXPECT_TRUE(is_user);

    // The result tells whether a user device was really taken out: a second removal and the
    // removal of a built-in device both return false.
    EXPECT_TRUE(ZOZ_EZIICE_INDEX::remove_user_device(added));
    EXPECT_FALSE(ZOZ_EZIICE_INDEX::remove_user_device(added));
    EXPECT_FALSE(ZOZ_EZIICE_INDEX::remove_user_device(ZOZ_EZIICE_INDEX::lookup_device("ar5c10")));
    EXPECT_EQ(ZOZ_EZIICE_INDEX::lookup_device("UNKNOWN_CAFE0001"), nullptr);

    EXPECT_EQ(ZOZ_EZIICE_INDEX::lookup_unknown_device(0x0BAD0001, is_user, false), nullptr);
    // With creation allowed, the device is named after its IDCODE in eight hex digits, leading
    // zero included, and the last argument becomes its instruction register length.
    const ZOZ_EZIICE* made = ZOZ_EZIICE_INDEX::lookup_unknown_device(0x0BAD0001, is_user, true, 8);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->get_name(), "UNKNOWN_0BAD0001");
    EXPECT_EQ(made->get_jtag_info()->get_ir_length(), 8u);
    EXPECT_TRUE(ZOZ_EZIICE_INDEX::remove_user_device(made));
}

TEST(PgmChainElement, InstructionTableFollowsTheDevice)
{
    PGM_CHAIN_ELEMENT element(ZOZ_EZIICE_INDEX::lookup_device("ar5c10"));
    // Instructions are as wide as the device's register. BYPASS is all ones in JTAG, so ten bits
    // give 0x3FF.
    EXPECT_EQ(element.instr(PGM_INSTR_BYPASS).get_size(), 10u);
    EXPECT_EQ(element.instr(PGM_INSTR_BYPASS).get_data_in_dword(0, 10), 0x3FFu);
    EXPECT_NE(element.instr(PGM_INSTR_IDCODE).get_data_in_dword(0, 10), PGM_INSTR_UNDEFINED_CODE);
    // An instruction the device lacks still has a slot in the table, filled with a marker code
    // that callers can test for.
    EXPECT_EQ(element.instr(PGM_INSTR_DSM_CLEAR).get_data_in_dword(0, 10), PGM_INSTR_UNDEFINED_CODE);
    // The entry is there without a call to create_pcf_tree.
    ASSERT_EQ(element.get_pcf_info()->get_n_entries(), 1u);
    EXPECT_EQ(element.get_pcf_info()->get_current_entry()->conf_done_bit, 3u);

    // A made-up device with a 12-bit register: BYPASS is twelve ones.
    const PGM_JTAG_INFO info(12, 0x0000ABCD, 0xFFFFFFFF);
    const ZOZ_EZIICE* wide = ZOZ_EZIICE_INDEX::add_user_device("wide_tap", &info);
    // Changing the device must rebuild the instruction table; a stale one would still give the
    // ten-bit 0x3FF. Reading 32 bits also shows that nothing is set above bit 11.
    element.set_device(wide);
    EXPECT_EQ(element.instr(PGM_INSTR_BYPASS).get_data_in_dword(0, 32), 0xFFFu);
    // Removed last, because the element still refers to this device until the test ends.
    ZOZ_EZIICE_INDEX::remove_user_device(wide);
}

TEST(PgmChainElement, PcfTreeHasAnEntryPerIdcodeAndKnowsSocketDevices)
{
    PGM_CHAIN_ELEMENT krn2(ZOZ_EZIICE_INDEX::lookup_device("KRN2"));
    // True asks for the tree as a socket adapter needs it, which KRN2 supports and the FPGA below
    // does not.
    ASSERT_TRUE(krn2.create_pcf_tree(true));
    ASSERT_EQ(krn2.get_pcf_info()->get_n_entries(), 2u);
    krn2.get_pcf_info()->set_current_index(1);
    EXPECT_EQ(krn2.get_pcf_info()->get_current_entry()->idcode, 0x0E0031DDu);
    // Entries count from 0, so with two of them index 2 lies just past the end; it is stored as
    // given and yields null instead of being clamped.
    krn2.get_pcf_info()->set_current_index(2);
    EXPECT_EQ(krn2.get_pcf_info()->get_current_entry(), nullptr);
    EXPECT_TRUE(krn2.create_pcf_tree(false));
    // Building the tree again moves the current index back to the first entry.
    EXPECT_EQ(krn2.get_pcf_info()->get_current_index(), 0u);

    PGM_CHAIN_ELEMENT fpga(ZOZ_EZIICE_INDEX::lookup_device("ar5c10"));
    EXPECT_FALSE(fpga.create_pcf_tree(true));
    EXPECT_TRUE(fpga.create_pcf_tree(false));
    PGM_CHAIN_ELEMENT none;
    EXPECT_FALSE(none.create_pcf_tree(false));
}

TEST(PgmChainElement, EveryKq2PartDescribesItselfInTheEntryItsSocketReads)
{
    // The socket adapter reads the second entry of a KQ2 A part, the first of a B part: its pin
    // timing, supplies, silicon ID with its signature reads, rows of 80 column words and the
    // security line.
    unsigned parts = 0;
    for (const DEV_PART_RECORD& row : devdb_get_part_records())
    {
        if (row.family != DEV_FAMILY_KQ2_A && row.family != DEV_FAMILY_KQ2_B)
            continue;
        SCOPED_TRACE(row.name);
        ++parts;
        PGM_CHAIN_ELEMENT element(ZOZ_EZIICE_INDEX::lookup_device(row.name));
        ASSERT_TRUE(element.create_pcf_tree(true));
        // Index 1 is the second entry, for an A part, and index 0 the first, for a B part.
        element.get_pcf_info()->set_current_index(row.family == DEV_FAMILY_KQ2_A ? 1 : 0);
        const PGMIO_PCF_FILE_INFO* entry = element.get_pcf_info()->get_current_entry();
        ASSERT_NE(entry, nullptr);
        EXPECT_NE(entry->pin_timing.word_at(PGMIO_PIN_TIMING::Z_OFFSET), 0);
        ASSERT_TRUE(entry->kq);
        const PGMIO_PCF_PARAMETERS& supplies = entry->kq->parameters;
        // The casts give the braced list a single element type, without which the loop would not
        // compile if the fields differ in type.
        for (const unsigned mv : {unsigned(supplies.vcc), unsigned(supplies.read_mv), unsigned(supplies.verify_mv[0]),
                                  unsigned(supplies.blank_check_mv[0]), unsigned(supplies.socket_mv[0]),
                                  unsigned(supplies.socket_mv[1]), unsigned(supplies.socket_mv[2]),
                                  unsigned(supplies.socket_mv[3])})
            EXPECT_GT(mv, 0u);
        std::string silicon_id, name = row.name;
        // Stops at the shorter of the two. An ID shorter than the name then fails the comparison
        // below, while bytes beyond the name's length are ignored.
        for (std::size_t i = 0; i < name.size() && i < entry->kq->silicon_ids.size(); ++i)
            silicon_id += char(entry->kq->silicon_ids[i]);
        // Part names are compared in upper case, as the silicon ID holds them. The lambda takes
        // unsigned char because toupper is undefined for negative values other than EOF.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::toupper(c)); });
        EXPECT_EQ(silicon_id, name);
        ASSERT_FALSE(entry->isp.read_steps.empty());
        EXPECT_EQ(entry->isp.read_steps.front().row, entry->isp.rows.size() - 1) << "the signature row, last";
        ASSERT_GE(entry->isp.rows.size(), 3u);
        for (const PGMIO_PCF_ROW& r : entry->isp.rows)
            EXPECT_EQ(r.word_count, 80u);
        ASSERT_EQ(entry->isp.security_lines.size(), 1u);
        EXPECT_EQ(entry->isp.security_lines.front().row, 1u);
    }
    // Without this count the test would pass even if the family filter matched no part at all.
    EXPECT_EQ(parts, 4u);
}

TEST(PgmChainElement, TheArrayLengthIsTheLengthOfTheImageTheTreeGivesBack)
{
    for (const char* name : {"krn1c4", "kq1b64", "kq2b64", "ar5c10"})
    {
        SCOPED_TRACE(name);
        PGM_CHAIN_ELEMENT element(ZOZ_EZIICE_INDEX::lookup_device(name));
        const PGMIO_PCF_INFO& pcf = *element.get_pcf_info();
        // Runs one index past the last entry on purpose: the length and the image must agree there
        // too.
        for (unsigned index = 0; index <= pcf.get_n_entries(); ++index)
        {
            // Starts at 1 so that a call which returns an empty image without setting the count
            // fails the size check below.
            std::uint64_t n_bits = 1;
            const MEM_BYTES image = pcf.svf_update_tree(index, n_bits);
            EXPECT_EQ(pcf.svf_tree_bits(index), n_bits) << "entry " << index;
            // The byte count rounds up, so 9 bits would need 2 bytes and 0 bits none.
            EXPECT_EQ(image.size(), (n_bits + 7) / 8);
        }
    }
}

TEST(PgmChainElement, Krn1ElementsShareTheirLayoutAndHoldOnlyTheWordsTheirFileFills)
{
    // krn1c4: 2048 blocks of 128 16-bit words, low byte first.
    constexpr std::size_t BLOCK_BYTES = 256, DEVICE_BYTES = 2048 * BLOCK_BYTES;
    PGM_CHAIN_ELEMENT first(ZOZ_EZIICE_INDEX::lookup_device("krn1c4"));
    PGM_CHAIN_ELEMENT second(ZOZ_EZIICE_INDEX::lookup_device("krn1c4"));
    PGMIO_PCF_INFO& pcf = *first.get_pcf_info();
    // A reference into the element's own tree, so the checks after load_blocks see what the load
    // changed.
    const PGMIO_PCF_KRN1_TREE& tree = pcf.get_current_entry()->krn1;
    ASSERT_TRUE(tree.layout);
    // Both elements must hold the very same layout, since it depends on the device and not on a
    // file.
    EXPECT_EQ(tree.layout, second.get_pcf_info()->get_current_entry()->krn1.layout);
    EXPECT_EQ(tree.block_count(), 2048u);
    EXPECT_TRUE(tree.block_words.empty()) << "no file, no words";

    // One block and three bytes: block 1 gets one word, its others and the later blocks stay erased.
    std::vector<std::uint8_t> data(BLOCK_BYTES + 3);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // The 259 bytes fill block 0 with 256 and leave three for block 1: two form its first word and
    // the third, having no partner, is dropped.
    pcf.load_blocks(data.data(), data.size() * 8);
    EXPECT_TRUE(tree.has_file_words(0));
    EXPECT_TRUE(tree.has_file_words(1));
    EXPECT_FALSE(tree.has_file_words(2));
    // The bytes at 256 and 257 are 0x01 and 0x08 after wrapping to eight bits, so the word is
    // 0x0801 with the low byte first.
    EXPECT_EQ(tree.words(1).file_words.at(0), data[256] | std::uint32_t{data[257]} << 8);
    EXPECT_EQ(tree.words(1).file_words.at(1), 0xFFFFu);

    std::uint64_t n_bits = 0;
    std::vector<std::uint8_t> expected(DEVICE_BYTES, 0xFF);
    // Copies 258 bytes, without the unpaired last one; the rest of the 524288 bytes keep the
    // erased value 0xFF.
    std::copy(data.begin(), data.end() - 1, expected.begin());
    EXPECT_EQ(pgmtest_as_vector(pcf.svf_update_tree(0, n_bits)), expected);
    EXPECT_EQ(n_bits, DEVICE_BYTES * 8);
    EXPECT_TRUE(second.get_pcf_info()->get_current_entry()->krn1.block_words.empty()) << "the words are each element's own";
}

TEST(PgmChainElement, KqElementsShareTheirRowsUntilAFileOrAReadChangesThem)
{
    // kq2b64: rows 2..148 hold data, 80 column words of 8 block bits each.
    constexpr std::size_t IMAGE_BITS = 147 * 80 * 8;
    const ZOZ_EZIICE* device = ZOZ_EZIICE_INDEX::lookup_device("kq2b64");
    PGM_CHAIN_ELEMENT first(device);
    PGM_CHAIN_ELEMENT second(device);
    PGMIO_PCF_INFO& pcf = *first.get_pcf_info();
    // 147 * 80 * 8 is 94080 bits, or 11760 bytes. This must hold before load_rows reads that many
    // bits from a buffer of that size.
    ASSERT_EQ(pcf.svf_tree_bits(0), IMAGE_BITS);
    const std::vector<std::uint8_t> erased(IMAGE_BITS / 8, 0xFF);
    std::vector<std::uint8_t> data(IMAGE_BITS / 8);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 13 + 5);

    pcf.load_rows(data.data(), IMAGE_BITS);
    // edit() gives this element a captured row of its own to write to. The captured value must not
    // appear in the image, which is compared with the loaded data alone.
    pcf.entries[0].isp.rows[7].captured.edit()[3] = 0x5A;
    std::uint64_t n_bits = 0;
    EXPECT_EQ(pgmtest_as_vector(pcf.svf_update_tree(0, n_bits)), data);
    EXPECT_EQ(pgmtest_as_vector(second.get_pcf_info()->svf_update_tree(0, n_bits)), erased) << "the other element's rows stay erased";
    // Neither the second element nor the device may see the 0x5A; if the row were still shared
    // when written, one of these two checks would fail.
    EXPECT_EQ(second.get_pcf_info()->entries[0].isp.rows[7].captured[3], 0u);
    EXPECT_EQ(device->get_pcf_info()->entries()[0].isp.rows[7].captured[3], 0u) << "the device's rows are not touched";
}
