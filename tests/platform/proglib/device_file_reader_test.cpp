/*
 * Runs PGM_CHAIN_ELEMENT::create_chain_element on programming files that the tests write into a
 * temporary directory, then checks what the element took from them. Two helpers carry the setup:
 * one builds an element with a path and a program mask, the other makes the call with the
 * arguments that the tests seldom vary. The accepted files are judged by the device, the bitfield
 * and the descriptive fields, the refused ones by the posted message and by an element left as it
 * was. Where messages matter, a recorder is constructed ahead of the call and its records are read
 * afterwards.
 */
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_file_reader.h"
#include "platform/proglib/proglib_device_index.h"
#include "support/message_recorder.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

namespace
{
// An element of the given device (or none) whose file is `path`.
PGM_CHAIN_ELEMENT element_for(const std::string& path, const char* device = nullptr)
{
    // With no name given the element starts without a device, so any device it has after the call
    // came from the file.
    PGM_CHAIN_ELEMENT element(device ? ZOZ_EZIICE_INDEX::lookup_device(device) : nullptr);
    element.set_path(FIO_PATH(path));
    element.set_operation_mask(PGM_OP_PROGRAM);
    return element;
}

bool create(PGM_CHAIN_ELEMENT& element, bool use_file_device = true)
{
    // The fourth argument keeps the data in the element and the last one asks for the file CRC.
    // The descriptive-fields test below makes the call itself because it needs other values for
    // these two.
    return PGM_CHAIN_ELEMENT::create_chain_element(&element, use_file_device, nullptr, true, PGMIO_SCHEME_DEFAULT, false,
                                                   false, false);
}
}

// One element from each supported kind of file: its device and its data.
TEST(CreateChainElement, EachFileKindGivesDeviceAndBitfield)
{
    PGMTEST_TEMP_DIR dir;
    PGMTEST_PROGRAMMING_FILE sof = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ar5c10", 64);
    // 64 bytes hold 512 bits; declaring 509 shows that the size comes from the stored bit count
    // and is not rounded up to whole bytes.
    sof.config_bits = 509;
    PGMTEST_PROGRAMMING_FILE pof = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_POF, "ts1s40", 32);
    pof.flash_blocks.push_back({0, "ksc64", pgmtest_pattern_bytes(16, 9)});
    pof.options = {1, 2, 3};
    const PGMTEST_PROGRAMMING_FILE pmsf = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_PMSF, "cw7a50", 8);
    ASSERT_TRUE(sof.write(dir.file("a.sof")));
    // The upper-case extension checks that the kind of file is recognised whatever the case of its
    // name.
    ASSERT_TRUE(pof.write(dir.file("b.POF")));
    ASSERT_TRUE(pmsf.write(dir.file("c.pmsf")));
    const auto raw = pgmtest_pattern_bytes(100, 5);
    // These files have no container around the data, so the whole length counts: 100 bytes give
    // 800 bits.
    for (const char* name : {"d.rbf", "f.jbc"})
        ASSERT_TRUE(pgmtest_write_bytes(dir.file(name), raw));
    // A STAPL text holds no NUL byte.
    ASSERT_TRUE(pgmtest_write_bytes(dir.file("e.jam"), std::vector<std::uint8_t>(100, 'x')));

    struct CASE
    {
        const char* file;
        const char* element_device;
        const char* expected_device;   // null: no device
        std::uint64_t bits;
    };
    // A container names its own device, while d.rbf names none and so keeps the element's ar5c25.
    // The two Jam files are accepted with no device at all. Sizes are bytes times eight, such as
    // 32 * 8 = 256 for b.POF, except for the odd bit count of a.sof.
    const CASE cases[] = {
        {"a.sof", nullptr, "ar5c10", 509}, {"b.POF", nullptr, "ts1s40", 256}, {"c.pmsf", "cw7a50", "cw7a50", 64},
        {"d.rbf", "ar5c25", "ar5c25", 800}, {"e.jam", nullptr, nullptr, 800},  {"f.jbc", nullptr, nullptr, 800},
    };
    for (const CASE& c : cases)
    {
        PGMTEST_MESSAGE_RECORDER messages;
        PGM_CHAIN_ELEMENT element = element_for(dir.file(c.file), c.element_device);
        ASSERT_TRUE(create(element)) << c.file << ": " << messages.errors();
        // Index lookups return the same object for the same device, so comparing pointers is
        // enough. The gtest macros are written so that the else still pairs with this if.
        if (c.expected_device)
            ASSERT_EQ(element.get_device(), ZOZ_EZIICE_INDEX::lookup_device(c.expected_device)) << c.file;
        else
            EXPECT_EQ(element.get_device(), nullptr) << c.file;
        ASSERT_NE(element.get_bitfield(), nullptr) << c.file;
        EXPECT_EQ(element.get_bitstream_size(), c.bits) << c.file;
        // A file that is accepted must post nothing at all, not even an information message.
        EXPECT_TRUE(messages.records.empty()) << c.file;
    }

    PGM_CHAIN_ELEMENT with_flash = element_for(dir.file("b.POF"));
    ASSERT_TRUE(create(with_flash));
    // The file's one flash block becomes child 0 of the element, and the indices below refer to
    // it.
    ASSERT_EQ(with_flash.get_n_children(PGM_POF_BLOCK_FLASH), 1u);
    EXPECT_EQ(with_flash.get_sec_device(0)->get_name(), "ksc64");
    // The child has the mask that element_for gave the parent; no mask was set on the child
    // itself.
    EXPECT_EQ(with_flash.get_child_operation_mask(0), PGM_OP_PROGRAM);
    EXPECT_TRUE(with_flash.is_sfl());
    // The flash block was written with 16 bytes, which makes 128 bits.
    EXPECT_EQ(with_flash.get_bitfield()->get_sec_bit_count(0), 128u);
    EXPECT_EQ(with_flash.get_bitfield()->option_records(), pof.options);
    EXPECT_EQ(with_flash.get_pcf_info()->get_n_entries(), 1u);
}

// Refusals: each posts one message naming the file, and the element keeps what it had.
TEST(CreateChainElement, BadFilesAreRefusedWithTheirMessage)
{
    PGMTEST_TEMP_DIR dir;
    const std::vector<std::uint8_t> good = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ar5c10", 64).bytes();
    // The missing 10 bytes come off the end, so the headers at the front still promise the full
    // length.
    pgmtest_write_bytes(dir.file("truncated.sof"), std::vector<std::uint8_t>(good.begin(), good.end() - 10));
    // A byte changed in the last of the pieces a large file is read in.
    std::vector<std::uint8_t> changed = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ar5c10", 600000).bytes();
    // One flipped bit deep in the data leaves every header and length intact, so only the CRC can
    // give the damage away.
    changed[changed.size() - 100] ^= 0x10;
    pgmtest_write_bytes(dir.file("changed.sof"), changed);
    // The container is well formed but its kind is POF, which contradicts the .sof extension.
    PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_POF, "ar5c10", 8).write(dir.file("pof_inside.sof"));
    PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "no_such_part", 8).write(dir.file("unknown.sof"));
    PGMTEST_PROGRAMMING_FILE no_data = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ar5c10", 0);
    no_data.write(dir.file("empty.sof"));
    PGMTEST_PROGRAMMING_FILE bad_flash = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_POF, "ts1s40", 8);
    // The main device is known and only the flash block's device is not; that alone must refuse
    // the whole file.
    bad_flash.flash_blocks.push_back({0, "no_such_flash", {1}});
    bad_flash.write(dir.file("bad_flash.pof"));
    pgmtest_write_bytes(dir.file("empty.rbf"), {});
    // The bytes themselves are acceptable. The refusal comes from having no device in either the
    // file or the element.
    pgmtest_write_bytes(dir.file("data.rbf"), {1, 2, 3});
    pgmtest_write_bytes(dir.file("notes.txt"), {1});
    PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ar5c25", 8).write(dir.file("other.sof"));

    struct CASE
    {
        const char* file;
        const char* element_device;
        bool use_file_device;
        const char* expected_text;
    };
    // Each row has one fault, so the expected text shows which check refused the file. missing.sof
    // is deliberately not written above. other.sof is a good file that fails only because
    // use_file_device is false and its ar5c25 differs from the element's ar5c10.
    const CASE cases[] = {
        {"truncated.sof", nullptr, true, "truncated"},
        {"changed.sof", nullptr, true, "CRC does not match"},
        {"pof_inside.sof", nullptr, true, "do not match its extension"},
        {"unknown.sof", nullptr, true, "no_such_part"},
        {"empty.sof", nullptr, true, "no configuration data"},
        {"bad_flash.pof", nullptr, true, "no_such_flash"},
        {"empty.rbf", "ar5c10", true, "empty"},
        {"data.rbf", nullptr, true, "No device"},
        {"notes.txt", "ar5c10", true, "not a supported"},
        {"missing.sof", nullptr, true, "Can't read"},
        {"other.sof", "ar5c10", false, "for device ar5c25"},
    };
    for (const CASE& c : cases)
    {
        PGMTEST_MESSAGE_RECORDER messages;
        PGM_CHAIN_ELEMENT element = element_for(dir.file(c.file), c.element_device);
        const ZOZ_EZIICE* before = element.get_device();
        EXPECT_FALSE(create(element, c.use_file_device)) << c.file;
        // Exactly one message is required, and the assertion also guards the uses of records[0]
        // below.
        ASSERT_EQ(messages.records.size(), 1u) << c.file;
        EXPECT_EQ(messages.records[0].type, MSG_ERROR);
        EXPECT_NE(messages.records[0].text.find(c.file), std::string::npos) << messages.records[0].text;
        EXPECT_NE(messages.records[0].text.find(c.expected_text), std::string::npos) << messages.records[0].text;
        // A refusal must not leave the element half changed: the device is the one from before the
        // call, even where the file named another.
        EXPECT_EQ(element.get_device(), before) << c.file;
        EXPECT_EQ(element.get_bitfield(), nullptr) << c.file;
    }
}

TEST(CreateChainElement, FileDeviceReplacesOrIsCheckedAgainstTheElement)
{
    PGMTEST_TEMP_DIR dir;
    PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ar5c25", 8).write(dir.file("x.sof"));
    PGM_CHAIN_ELEMENT element = element_for(dir.file("x.sof"), "ar5c10");
    // With use_file_device true, the file's ar5c25 replaces the element's ar5c10 instead of being
    // reported as a mismatch.
    ASSERT_TRUE(create(element, true));
    EXPECT_EQ(element.get_device()->get_name(), "ar5c25");

    // Without a file the element stands for its device; without either it is refused.
    PGM_CHAIN_ELEMENT bare(ZOZ_EZIICE_INDEX::lookup_device("KRN2"));
    EXPECT_TRUE(create(bare));
    // Made only after the bare element was created, so the count below covers the refused element
    // alone.
    PGMTEST_MESSAGE_RECORDER messages;
    PGM_CHAIN_ELEMENT nothing;
    EXPECT_FALSE(create(nothing));
    EXPECT_EQ(messages.records.size(), 1u);
}

TEST(CreateChainElement, KeepsTheFilesDescriptiveFields)
{
    PGMTEST_TEMP_DIR dir;
    PGMTEST_PROGRAMMING_FILE sof = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ar5c10", 0);
    // Three small bytes whose sum can be checked by hand: 1 + 2 + 250 = 253.
    sof.config = {1, 2, 250};
    sof.creator = "Design tools 21.3";
    sof.comment = "board rev B";
    sof.usercode = 0x00C0FFEE;
    sof.checksum = 0x12345678;
    sof.write(dir.file("a.sof"));
    // The digits 1 to 9 are the customary input for quoting a CRC's check value, here 0x29B1.
    pgmtest_write_bytes(dir.file("check.rbf"), {'1', '2', '3', '4', '5', '6', '7', '8', '9'});

    PGM_CHAIN_ELEMENT element = element_for(dir.file("a.sof"));
    ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(&element, true, nullptr, false, PGMIO_SCHEME_DEFAULT, false,
                                                        false, false));
    EXPECT_EQ(element.get_bitfield(), nullptr);   // data not kept, the fields are
    // No display name was set, so the device name in upper case stands in; a name set beforehand
    // is kept, as U4 shows below.
    EXPECT_EQ(element.get_user_display_name(), "AR5C10");
    EXPECT_EQ(element.get_file_creator(), "Design tools 21.3");
    EXPECT_EQ(element.get_file_comment(), "board rev B");
    EXPECT_EQ(element.get_usercode(), 0x00C0FFEEu);
    // True returns the checksum stored in the file, false the sum over the configuration bytes.
    // The sum is available although the data was not kept.
    EXPECT_EQ(element.get_checksum(true), 0x12345678u);
    EXPECT_EQ(element.get_checksum(false), 253u);

    // The file CRC is CRC-16/CCITT with initial value 0xFFFF (its check value), taken only when asked
    // for: an image read without it, still held, is no answer to a read that asks.
    PGM_CHAIN_ELEMENT plain = element_for(dir.file("check.rbf"), "ar5c10");
    ASSERT_TRUE(create(plain));
    EXPECT_EQ(plain.get_file_crc(), 0);
    PGM_CHAIN_ELEMENT raw = element_for(dir.file("check.rbf"), "ar5c10");
    raw.set_user_display_name("U4");
    ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(&raw, true, nullptr, true, PGMIO_SCHEME_DEFAULT, false, false,
                                                        false, true));
    EXPECT_EQ(raw.get_file_crc(), 0x29B1);
    EXPECT_EQ(raw.get_user_display_name(), "U4");
    // A raw file stores no checksum, so both calls must give the same value.
    EXPECT_EQ(raw.get_checksum(true), raw.get_checksum(false));
}

// A flash FPGA's key file: a POF container named .ekp whose key section is taken byte for byte.
TEST(CreateChainElement, KeyFileCarriesItsKeyData)
{
    PGMTEST_TEMP_DIR dir;
    PGMTEST_PROGRAMMING_FILE file;
    // The fields are set by hand rather than through make, so the file is given a key and no
    // configuration data.
    file.kind = PGMIO_CONTAINER_POF;
    file.device = "zb10m08";
    file.key_data = pgmtest_pattern_bytes(147, 3);
    ASSERT_TRUE(file.write(dir.file("key.ekp")));
    PGMTEST_MESSAGE_RECORDER messages;
    PGM_CHAIN_ELEMENT element = element_for(dir.file("key.ekp"));
    ASSERT_TRUE(create(element)) << messages.errors();
    EXPECT_TRUE(element.is_ekp_frettle(nullptr));
    const PGMIO_FLASH_KEY_DATA* key = element.get_bitfield()->get_flash_key_data();
    ASSERT_NE(key, nullptr);
    // The spot checks pin the layout: address starts at byte 0, words at byte 3, and
    // icb_words[127] is byte 146, the last of the 147.
    EXPECT_EQ(key->address[0], file.key_data[0]);
    EXPECT_EQ(key->words[0], file.key_data[3]);
    EXPECT_EQ(key->icb_words[127], file.key_data[146]);

    // One byte short, 146 in all, is enough for a refusal; the length must match exactly.
    file.key_data.pop_back();
    ASSERT_TRUE(file.write(dir.file("short.ekp")));
    PGM_CHAIN_ELEMENT short_key = element_for(dir.file("short.ekp"));
    EXPECT_FALSE(create(short_key));
    EXPECT_NE(messages.errors().find("not 147 bytes"), std::string::npos) << messages.errors();
}
