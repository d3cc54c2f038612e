/*
 * Checks how the configuration data of chain elements becomes one bitstream, and how a .sof for a
 * flash FPGA is turned into a temporary .pof. Elements get a path and an operation mask, and are
 * either read at once or left for the bitstream call to load from disk. That call reports failure
 * through the caller's ok flag as well as through a null result, so the tests look at both. The
 * image tests pass the address of a path pointer, which a successful conversion redirects to a new
 * name that the caller has to release.
 */
#include "platform/corelib/corelib_general.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_f2p.h"
#include "platform/proglib/proglib_pof_image_writer.h"
#include "support/message_recorder.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sys/stat.h>

namespace
{
// Bits are numbered from the least significant end of each byte: p = 21 is bit 5 of byte 2.
bool bit_of(const std::uint8_t* bytes, std::size_t p)
{
    return (bytes[p / 8] >> (p % 8)) & 1u;
}

// With read_now false the element holds just its path and mask, so a later bitstream call has to
// load the file itself. A failed read is recorded as a test failure, but the element is still
// returned.
std::unique_ptr<PGM_CHAIN_ELEMENT> element_with_file(const std::string& path, unsigned ops, bool read_now)
{
    auto element = std::make_unique<PGM_CHAIN_ELEMENT>();
    element->set_path(FIO_PATH(path));
    element->set_operation_mask(ops);
    if (read_now)
    {
        EXPECT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(element.get(), true, nullptr, true, PGMIO_SCHEME_DEFAULT,
                                                            false, false, false));
    }
    return element;
}
}

// Elements are joined in chain order at arbitrary bit offsets; data comes from the bitfield or,
// when the element has not been read, from its file; an element with nothing is skipped.
TEST(PgmioF2p, ConcatenatesTheChainInOrder)
{
    PGMTEST_TEMP_DIR dir;
    PGMTEST_PROGRAMMING_FILE a = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ar5c10", 3, 1);
    // 21 is not a multiple of eight, so the second element's data has to start in the middle of a
    // byte.
    a.config_bits = 21;
    a.write(dir.file("a.sof"));
    pgmtest_write_bytes(dir.file("b.rbf"), pgmtest_pattern_bytes(5, 2));
    auto first = element_with_file(dir.file("a.sof"), PGM_OP_PROGRAM, true);
    // Has a device but no file, data or operation mask. The mask matters: an element set to
    // program without data makes the call fail, as MissingDataFailsWithoutSettingOk shows.
    auto skipped = std::make_unique<PGM_CHAIN_ELEMENT>(ZOZ_EZIICE_INDEX::lookup_device("ar5c25"));
    auto second = element_with_file(dir.file("b.rbf"), PGM_OP_PROGRAM, false);
    const std::vector<PGM_CHAIN_ELEMENT*> chain{first.get(), skipped.get(), second.get()};

    bool ok = true;
    std::vector<PGMIO_BIT_VECTOR*> parts;
    std::unique_ptr<PGMIO_BIT_VECTOR> bits(PGMIO_F2P::create_concatenated_bitstream(&chain, &ok, false, true,
                                                                                    PGMIO_SCHEME_DEFAULT, false, &parts));
    ASSERT_NE(bits, nullptr);
    EXPECT_TRUE(ok);
    // 21 bits from the first element plus 5 * 8 = 40 from the second; the skipped one adds no
    // padding.
    ASSERT_EQ(bits->get_bit_size(), 61u);
    const auto b = pgmtest_pattern_bytes(5, 2);
    // Bit 21 of the result must be bit 0 of the second file, and bit 60 its bit 39.
    for (std::size_t p = 0; p < 61; ++p)
        ASSERT_EQ(bit_of(bits->get_base_address(), p), p < 21 ? bit_of(a.config.data(), p) : bit_of(b.data(), p - 21)) << p;
    // The skipped element has no entry here, so positions in parts are not positions in the chain.
    // The vectors belong to the caller, hence the deletes.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1]->get_bit_size(), 40u);
    for (PGMIO_BIT_VECTOR* part : parts)
        delete part;

    // One element, most significant bit first: every byte reversed.
    std::unique_ptr<PGMIO_BIT_VECTOR> reversed(PGMIO_F2P::create_concatenated_bitstream(
        second.get(), &ok, true, true, 0u, PGMIO_SCHEME_DEFAULT, true, nullptr));
    ASSERT_NE(reversed, nullptr);
    ASSERT_EQ(reversed->get_bit_size(), 40u);
    for (std::size_t i = 0; i < 5; ++i)
        for (unsigned k = 0; k < 8; ++k)
            ASSERT_EQ(bit_of(reversed->get_base_address(), 8 * i + k), bit_of(b.data(), 8 * i + 7 - k)) << i;
}

// An element's data read from its file (the bulk of it, so it takes the file's buffer) is viewed,
// not copied: the bitstream shares it and reads it still after the element's data is replaced.
TEST(PgmioF2p, ElementDataIsSharedNotCopied)
{
    PGMTEST_TEMP_DIR dir;
    const PGMTEST_PROGRAMMING_FILE design = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ar5c10", 4096, 3);
    design.write(dir.file("d.sof"));
    auto element = element_with_file(dir.file("d.sof"), PGM_OP_PROGRAM, true);
    // Taken before the bitstream is made, because only the address tells sharing from copying: a
    // copy would pass a comparison of contents.
    const std::uint8_t* held = element->get_bitfield()->get_base_address();
    bool ok = true;
    std::unique_ptr<const PGMIO_BIT_VECTOR> bits(PGMIO_F2P::create_concatenated_bitstream(
        element.get(), &ok, true, true, 0u, PGMIO_SCHEME_DEFAULT, false, nullptr));
    ASSERT_NE(bits, nullptr);
    EXPECT_EQ(bits->get_base_address(), held);
    // From here the old data is reached through bits alone, so the reads below fail if the
    // bitstream does not keep the buffer alive.
    element->set_bitfield(new PGMIO_BITFIELD("Programmer"));
    ASSERT_EQ(bits->get_bit_size(), design.config.size() * 8);
    EXPECT_TRUE(std::equal(design.config.begin(), design.config.end(), bits->get_base_address()));
}

// The ok flag is only ever cleared: a failure turns true into false, and a success leaves false as
// it was. A caller therefore sets it to true first and can pass it through several calls to learn
// whether one failed.
TEST(PgmioF2p, MissingDataFailsWithoutSettingOk)
{
    auto bare = std::make_unique<PGM_CHAIN_ELEMENT>(ZOZ_EZIICE_INDEX::lookup_device("ar5c10"));
    bare->set_operation_mask(PGM_OP_PROGRAM);
    const std::vector<PGM_CHAIN_ELEMENT*> chain{bare.get()};
    PGMTEST_MESSAGE_RECORDER messages;
    bool ok = true;
    EXPECT_EQ(PGMIO_F2P::create_concatenated_bitstream(&chain, &ok, false, true, PGMIO_SCHEME_DEFAULT, false, nullptr),
              nullptr);
    EXPECT_FALSE(ok);
    // Devices are numbered from 1 in the message, so the element at index 0 is device 1.
    EXPECT_NE(messages.errors().find("Device 1 has no programming data"), std::string::npos);

    PGMTEST_TEMP_DIR dir;
    pgmtest_write_bytes(dir.file("x.rbf"), {0xAA});
    auto with_file = element_with_file(dir.file("x.rbf"), PGM_OP_PROGRAM, false);
    ok = false;   // a result the caller already holds stays as it is
    std::unique_ptr<PGMIO_BIT_VECTOR> bits(PGMIO_F2P::create_concatenated_bitstream(
        with_file.get(), &ok, true, true, 0u, PGMIO_SCHEME_DEFAULT, false, nullptr));
    ASSERT_NE(bits, nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(PGMIO_F2P::create_bv_from_file(dir.file("missing.rbf")), nullptr);
    std::unique_ptr<PGMIO_BIT_VECTOR> raw(PGMIO_F2P::create_bv_from_file(dir.file("x.rbf")));
    ASSERT_NE(raw, nullptr);
    // The file has a single byte, so the rest of the word must read as zero.
    EXPECT_EQ(raw->get_word(0), 0xAAu);
}

TEST(PgmioPofImageWriter, RecognisesFlashFpgaSofFiles)
{
    PGMTEST_TEMP_DIR dir;
    PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "zb10m08", 16).write(dir.file("flash.sof"));
    PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ar5c10", 16).write(dir.file("sram.sof"));
    PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_POF, "zb10m08", 16).write(dir.file("flash.pof"));
    pgmtest_write_bytes(dir.file("junk.sof"), {1, 2, 3});
    EXPECT_TRUE(PGMIO_POF_IMAGE_WRITER::is_pof_image(dir.file("flash.sof").c_str()));
    // Both the container and the device count: sram.sof has the right container with the wrong
    // device, and flash.pof the reverse. An unreadable or absent file simply gives false.
    for (const char* name : {"sram.sof", "flash.pof", "junk.sof", "missing.sof"})
        EXPECT_FALSE(PGMIO_POF_IMAGE_WRITER::is_pof_image(dir.file(name).c_str())) << name;
    EXPECT_FALSE(PGMIO_POF_IMAGE_WRITER::is_pof_image(nullptr));
}

TEST(PgmioPofImageWriter, WritesAPrivateTemporaryPofWithTheSameData)
{
    PGMTEST_TEMP_DIR dir;
    PGMTEST_TEMP_DIR temp;
    // Images go to a directory of their own, apart from the source files, so that the count at the
    // end sees nothing but what the writer left.
    gen_set_temp_path(temp.path());
    const PGMTEST_PROGRAMMING_FILE sof = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "zb10m08", 16);
    sof.write(dir.file("flash.sof"));
    // path points into this string, so it must stay alive and unmodified while the pointers are
    // compared.
    const std::string original = dir.file("flash.sof");
    const char* path = original.c_str();

    ASSERT_TRUE(PGMIO_POF_IMAGE_WRITER::write_pof_image(&path));
    ASSERT_NE(path, original.c_str());
    // The name is copied before release_path gives up the pointer. Releasing does not delete the
    // file, which stat and the read below still find.
    const std::string pof = path;
    PGMIO_POF_IMAGE_WRITER::release_path(path);
    EXPECT_EQ(std::filesystem::path(pof).parent_path(), std::filesystem::path(temp.path()));
    EXPECT_EQ(std::filesystem::path(pof).extension(), ".pof");
    struct stat info{};
    ASSERT_EQ(stat(pof.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode; 0600 lets only the owner read and write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    PGM_CHAIN_ELEMENT element;
    element.set_path(FIO_PATH(pof));
    ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(&element, true, nullptr, true, PGMIO_SCHEME_DEFAULT, false,
                                                        false, false));
    // The element was built without a device, so this name can only have come from the written
    // file.
    EXPECT_EQ(element.get_device()->get_name(), "zb10m08");
    EXPECT_EQ(pgmtest_as_vector(element.get_bitfield()->primary().bytes), sof.config);

    // A second image gets another name; a file that is not an image leaves nothing behind.
    const char* again = original.c_str();
    ASSERT_TRUE(PGMIO_POF_IMAGE_WRITER::write_pof_image(&again));
    // The first image is still on disk, so reusing its name would overwrite it.
    EXPECT_NE(std::string(again), pof);
    PGMIO_POF_IMAGE_WRITER::release_path(again);
    PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ar5c10", 4).write(dir.file("sram.sof"));
    const std::string sram = dir.file("sram.sof");
    const char* unchanged = sram.c_str();
    PGMTEST_MESSAGE_RECORDER messages;
    EXPECT_FALSE(PGMIO_POF_IMAGE_WRITER::write_pof_image(&unchanged));
    // After a refusal the pointer is still the caller's own, so it must not go to release_path.
    EXPECT_EQ(unchanged, sram.c_str());
    // Two entries are the two successful images; a partial file from the refused one would make
    // three.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path()), std::filesystem::directory_iterator()), 2);
}
