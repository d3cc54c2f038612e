// The header values the device file reader keeps: each one a file states survives the file being
// read into an element and the element written back as a file of its own, so that a value the
// reader comes to keep cannot be left out of the files an examine saves.
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_container.h"
#include "platform/proglib/proglib_element_file.h"
#include "platform/proglib/proglib_header_values.h"
#include "support/message_recorder.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace
{
using BYTES = std::vector<std::uint8_t>;

// A value of each a design may state, none of them what a file without it reads as.
const std::map<std::string, std::int32_t> k_stated = {
    {"asc_cascaded_count", 2},
    {"asc_mode_info", 7 | 15 << 9},
    {"qspi_chip_select_mask", 0x5},
    {"qspi_min_erase_size", 0x10000},
    {"vab_supported", 1},
    {"ICB_BACKUP", 1},
    {"nand_reserved_block_start", 0x100000},
    {"quad_spi_loader", 1},
    {"prog_mode", 13},
};

// The file an element read from `path` is written back as.
std::optional<BYTES> written_back(const std::string& path)
{
    PGM_CHAIN_ELEMENT element;
    element.set_path(FIO_PATH(path));
    element.set_operation_mask(PGM_OP_PROGRAM);
    PGMTEST_MESSAGE_RECORDER messages;
    BYTES bytes;
    if (!PGM_CHAIN_ELEMENT::create_chain_element(&element, true, nullptr, true, PGMIO_SCHEME_DEFAULT, false, false,
                                                 false) ||
        !PGMIO_ELEMENT_FILE::file_bytes(element, &bytes))
    {
        ADD_FAILURE() << path << " is not written back\n" << messages.errors();
        return std::nullopt;
    }
    return bytes;
}

// The header values a file states, by name: kind and number.
std::map<std::string, std::pair<int, std::int32_t>> stated_in(const BYTES& bytes)
{
    PGMIO_CONTAINER_READER reader;
    std::map<std::string, std::pair<int, std::int32_t>> values;
    EXPECT_TRUE(reader.parse(pgmtest_as_block(bytes)));
    for (const PGMIO_SECTION* section : reader.find_all(PGMIO_TAG_NAMED_VALUE))
    {
        PGMIO_NAMED_VALUE value;
        EXPECT_TRUE(PGMIO_CONTAINER_READER::decode_named_value(*section, &value));
        values[value.name] = {value.kind, value.number};
    }
    return values;
}
} // namespace

TEST(HeaderValues, EachValueTheReaderKeepsIsWrittenBackAsTheFileStatedIt)
{
    PGMTEST_TEMP_DIR dir;
    for (const PGMIO_HEADER_VALUE& value : pgmio_header_values())
    {
        SCOPED_TRACE(value.name);
        const auto stated = k_stated.find(value.name);
        ASSERT_NE(stated, k_stated.end()) << "the test states no value for it: add one";
        PGMTEST_PROGRAMMING_FILE file = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_POF, "ar5c10", 64, 3);
        file.flash_blocks.push_back({0, "FLASH_128MBIT", pgmtest_pattern_bytes(256, 4)});
        if (value.kind == PGMIO_NAMED_FLAG)
            file.named_flag(value.name, stated->second != 0);
        else
            file.named_int(value.name, stated->second);
        ASSERT_TRUE(file.write(dir.file("design.pof")));

        const std::optional<BYTES> saved = written_back(dir.file("design.pof"));
        ASSERT_TRUE(saved);
        const std::map<std::string, std::pair<int, std::int32_t>> values = stated_in(*saved);
        const std::map<std::string, std::pair<int, std::int32_t>> expected = {
            {value.name, {value.kind, stated->second}}};
        EXPECT_EQ(values, expected);

        // Read again, the written file is written back the same.
        ASSERT_TRUE(pgmtest_write_bytes(dir.file("saved.pof"), *saved));
        EXPECT_EQ(written_back(dir.file("saved.pof")), saved);
    }
}
