#include "platform/proglib/proglib_container.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{
PGMTEST_PROGRAMMING_FILE sample_pof()
{
    PGMTEST_PROGRAMMING_FILE file = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_POF, "zb10m08", 40);
    file.config_bits = 317;
    file.flash_blocks.push_back({0x10000, "ksc64", pgmtest_pattern_bytes(9, 7)});
    file.options = {0x0A, 0x03, 'a', 'b', 'c'};
    file.usercode = 0xCAFEF00D;
    return file;
}
}

TEST(PgmioContainer, WrittenSectionsReadBack)
{
    const PGMTEST_PROGRAMMING_FILE file = sample_pof();
    PGMIO_CONTAINER_READER reader;
    ASSERT_TRUE(reader.parse(pgmtest_as_block(file.bytes()))) << reader.get_error();
    EXPECT_EQ(reader.get_kind(), PGMIO_CONTAINER_POF);

    std::string device;
    ASSERT_TRUE(PGMIO_CONTAINER_READER::decode_text(*reader.find(PGMIO_TAG_DEVICE), &device));
    EXPECT_EQ(device, "zb10m08");
    std::uint32_t usercode = 0;
    ASSERT_TRUE(PGMIO_CONTAINER_READER::decode_u32(*reader.find(PGMIO_TAG_USERCODE), &usercode));
    EXPECT_EQ(usercode, 0xCAFEF00Du);

    PGMIO_SECTION_BITS bits;
    ASSERT_TRUE(PGMIO_CONTAINER_READER::decode_bits(*reader.find(PGMIO_TAG_CONFIG_DATA), &bits));
    EXPECT_EQ(bits.n_bits, 317u);
    EXPECT_EQ(std::vector<std::uint8_t>(bits.bytes.begin(), bits.bytes.end()),
              std::vector<std::uint8_t>(file.config.begin(), file.config.begin() + 40));

    PGMIO_SECTION_FLASH_BLOCK block;
    ASSERT_EQ(reader.find_all(PGMIO_TAG_FLASH_BLOCK).size(), 1u);
    ASSERT_TRUE(PGMIO_CONTAINER_READER::decode_flash_block(*reader.find(PGMIO_TAG_FLASH_BLOCK), &block));
    EXPECT_EQ(block.start_address, 0x10000u);
    EXPECT_EQ(block.device_name, "ksc64");
    EXPECT_EQ(block.data.n_bits, 72u);

    const PGMIO_SECTION* options = reader.find(PGMIO_TAG_OPTIONS);
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(options->payload.begin(), options->payload.end()), file.options);
}

// Every proper prefix of a valid file is refused, whatever the cut.
TEST(PgmioContainer, EveryTruncationIsRefused)
{
    const std::vector<std::uint8_t> bytes = sample_pof().bytes();
    for (std::size_t length = 0; length < bytes.size(); ++length)
    {
        PGMIO_CONTAINER_READER reader;
        EXPECT_FALSE(reader.parse(MEM_BYTES(bytes.begin(), bytes.begin() + length))) << length;
        EXPECT_FALSE(reader.get_error().empty());
    }
}

TEST(PgmioContainer, DamagedFilesAreRefusedWithAReason)
{
    const std::vector<std::uint8_t> good = sample_pof().bytes();
    struct CASE
    {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
        const char* reason;
    };
    const CASE cases[] = {
        {"magic", 0, 'X', "header"},
        {"kind", 4, 9, "kind"},
        {"version", 6, 2, "version"},
        {"data byte", good.size() - 1, 0x5A, "CRC"},
        {"section length", 20, 0xFF, "past the end"},
    };
    for (const CASE& c : cases)
    {
        std::vector<std::uint8_t> bad = good;
        bad[c.offset] = static_cast<std::uint8_t>(bad[c.offset] ^ c.value);
        PGMIO_CONTAINER_READER reader;
        EXPECT_FALSE(reader.parse(pgmtest_as_block(bad))) << c.what;
        EXPECT_NE(reader.get_error().find(c.reason), std::string::npos) << c.what << ": " << reader.get_error();
    }
    std::vector<std::uint8_t> longer = good;
    longer.push_back(0);
    PGMIO_CONTAINER_READER reader;
    EXPECT_FALSE(reader.parse(pgmtest_as_block(longer)));
}

TEST(PgmioContainer, MalformedPayloadsAndUnknownTags)
{
    PGMIO_CONTAINER_WRITER writer(PGMIO_CONTAINER_SOF);
    writer.add_u32(0x7777, 1);                       // a tag from a newer writer
    const std::uint8_t short_bits[] = {64, 0, 0, 0, 0, 0, 0, 0, 1, 2};   // claims 64 bits, holds 16
    writer.add_raw(PGMIO_TAG_CONFIG_DATA, short_bits);
    const std::uint8_t bad_block[] = {0, 0, 0, 0, 200, 0, 'x'};          // name longer than the payload
    writer.add_raw(PGMIO_TAG_FLASH_BLOCK, bad_block);
    PGMIO_CONTAINER_READER reader;
    ASSERT_TRUE(reader.parse(pgmtest_as_block(writer.bytes())));
    EXPECT_EQ(reader.get_sections().size(), 3u);
    PGMIO_SECTION_BITS bits;
    EXPECT_FALSE(PGMIO_CONTAINER_READER::decode_bits(*reader.find(PGMIO_TAG_CONFIG_DATA), &bits));
    PGMIO_SECTION_FLASH_BLOCK block;
    EXPECT_FALSE(PGMIO_CONTAINER_READER::decode_flash_block(*reader.find(PGMIO_TAG_FLASH_BLOCK), &block));
    std::uint32_t value = 0;
    EXPECT_FALSE(PGMIO_CONTAINER_READER::decode_u32(*reader.find(PGMIO_TAG_CONFIG_DATA), &value));
}

// The CRC taken by reading the file: a file large enough for the CRC to be taken on several threads
// and joined is accepted whole, and refused with a byte changed in the first, a middle or the last
// chunk, or with bytes it lost while it was open.
TEST(PgmioContainer, TheCrcReadFromTheFileCoversEveryByte)
{
    PGMTEST_PROGRAMMING_FILE file = sample_pof();
    file.flash_blocks.push_back({0, "big", pgmtest_pattern_bytes(std::size_t(80) << 20, 3)});
    const std::vector<std::uint8_t> good = file.bytes();
    const std::string path = testing::TempDir() + "/crc_" + std::to_string(::getpid()) + ".pof";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(good.size()));
    // Why the file as it is now is refused; empty when it is accepted.
    const auto refusal = [&] {
        FIO_FILE_READER reader;
        PGMIO_CONTAINER_READER container;
        if (!reader.open(path))
            return std::string("not opened");
        return container.parse_view(good, reader) ? std::string() : container.get_error();
    };
    const auto put_byte = [&](std::size_t at, std::uint8_t value) {
        std::fstream(path, std::ios::binary | std::ios::in | std::ios::out)
            .seekp(static_cast<std::streamoff>(at))
            .put(static_cast<char>(value));
    };
    EXPECT_EQ(refusal(), "");
    for (const std::size_t changed : {std::size_t(100), good.size() / 2 + 4097, good.size() - 1})
    {
        put_byte(changed, good[changed] ^ 0x40);
        EXPECT_EQ(refusal(), "the file's CRC does not match its contents") << changed;
        put_byte(changed, good[changed]);
    }

    FIO_FILE_READER reader;
    ASSERT_TRUE(reader.open(path));
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(good.size() / 2)), 0);
    PGMIO_CONTAINER_READER container;
    EXPECT_FALSE(container.parse_view(good, reader));
    EXPECT_EQ(container.get_error(), "the file's CRC does not match its contents");
    std::remove(path.c_str());
}

// A file whose flash block holds most of it is read with that block's bits in a buffer of their own;
// the sections around them still read, and a bulk that is not where the headers put it is refused.
TEST(PgmioContainer, TheBulkIsReadApartFromTheRest)
{
    PGMTEST_PROGRAMMING_FILE file = sample_pof();
    const std::vector<std::uint8_t> image = pgmtest_pattern_bytes(300000, 4);
    file.flash_blocks.push_back({0x40000, "FLASH_64MBIT", image});
    file.named_flag("quad_spi_loader", true);
    const std::vector<std::uint8_t> good = file.bytes();
    const std::string path = testing::TempDir() + "/bulk_" + std::to_string(::getpid()) + ".pof";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(good.size()));
    // The image's bits are the file's last bytes but for the sections of the options (8 + 5) and of
    // the named flag (8 + 2 + 15 + 1).
    const std::size_t image_at = good.size() - 13 - 26 - image.size();

    FIO_FILE_READER reader;
    ASSERT_TRUE(reader.open(path));
    const PGMIO_FILE_PART bulk = PGMIO_CONTAINER_READER::find_bulk(reader);
    EXPECT_EQ(bulk.first, image_at);
    EXPECT_EQ(bulk.size, image.size());
    // Parsed with the bulk at `part`; the error, or "" when the file is accepted.
    const auto parse_with = [&](PGMIO_FILE_PART part, PGMIO_CONTAINER_READER* container) {
        MEM_BYTES rest;
        MEM_BYTES apart;
        PGMIO_CONTAINER_CRC crc;
        std::string reason;
        if (!reader.read_all(&rest, part.first, part.size, &apart, &reason,
                             [&crc](const std::uint8_t* piece, std::size_t size) { crc.add(piece, size); }))
            return reason;
        return container->parse_apart(std::move(rest), std::move(apart), part, crc) ? std::string()
                                                                                    : container->get_error();
    };

    PGMIO_CONTAINER_READER container;
    ASSERT_EQ(parse_with(bulk, &container), "");
    const std::vector<const PGMIO_SECTION*> blocks = container.find_all(PGMIO_TAG_FLASH_BLOCK);
    ASSERT_EQ(blocks.size(), 2u);
    PGMIO_SECTION_FLASH_BLOCK block;
    ASSERT_TRUE(PGMIO_CONTAINER_READER::decode_flash_block(*blocks[1], &block));
    EXPECT_EQ(block.start_address, 0x40000u);
    EXPECT_EQ(block.device_name, "FLASH_64MBIT");
    EXPECT_EQ(block.data.n_bits, image.size() * 8);
    EXPECT_EQ(block.data.bytes.data(), container.get_bulk().data());
    EXPECT_EQ(pgmtest_as_vector(container.take_bulk()), image);
    PGMIO_CONTAINER_READER before_it;
    ASSERT_EQ(parse_with(bulk, &before_it), "");
    PGMIO_SECTION_BITS config;
    ASSERT_TRUE(PGMIO_CONTAINER_READER::decode_bits(*before_it.find(PGMIO_TAG_CONFIG_DATA), &config));
    EXPECT_EQ(config.n_bits, 317u);
    PGMIO_NAMED_VALUE flag;
    ASSERT_TRUE(PGMIO_CONTAINER_READER::decode_named_value(*before_it.find(PGMIO_TAG_NAMED_VALUE), &flag));
    EXPECT_EQ(flag.name, "quad_spi_loader");

    const PGMIO_FILE_PART misplaced[] = {
        {image_at + 1, image.size() - 1},   // not the whole of the bits
        {image_at, image.size() - 1},       // not up to the section's end
        {image_at - 8, image.size() + 8},   // the bit count with the bits
        {20, 10},                           // across the device section's header
        {good.size() - 10, 10},             // in the named flag, a section with no bits
    };
    for (const PGMIO_FILE_PART& part : misplaced)
    {
        PGMIO_CONTAINER_READER refused;
        EXPECT_EQ(parse_with(part, &refused), "the file changed while it was read") << part.first;
    }

    // A file cut after its bulk was found.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(good.size() - 5)), 0);
    PGMIO_CONTAINER_READER cut;
    EXPECT_EQ(parse_with(bulk, &cut), "it changed while it was read");
    std::remove(path.c_str());
}
