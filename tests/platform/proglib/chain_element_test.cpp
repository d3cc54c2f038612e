// What a chain element carries beside its device and file: the flash children's data and the I/O
// configuration from the programming file, option bits and the flash identifier check, and the one
// image that elements reading one file share until one of them writes to its data.
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "support/message_recorder.h"
#include "support/proglib_files.h"
#include "support/session_world.h"

#include <gtest/gtest.h>

#include <memory>

TEST(ChainElement, FlashChildrenAndIoConfigurationComeFromTheProgrammingFile)
{
    PGMTEST_TEMP_DIR dir;
    PGMTEST_PROGRAMMING_FILE pof = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_POF, "ts1s40", 32);
    pof.flash_blocks.push_back({0x10000, "ksc64", pgmtest_pattern_bytes(16, 9)});
    pof.flash_blocks.push_back({0x200, "FLASH_64MBIT", pgmtest_pattern_bytes(9, 3)});
    pof.iocsr = pgmtest_pattern_bytes(12, 4);
    ASSERT_TRUE(pof.write(dir.file("top.pof")));

    PGM_CHAIN_ELEMENT element;
    element.set_path(FIO_PATH(dir.file("top.pof")));
    element.set_operation_mask(PGM_OP_PROGRAM);
    PGMTEST_MESSAGE_RECORDER messages;
    ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(&element, true, nullptr, false, PGMIO_SCHEME_DEFAULT, false,
                                                        false, false))
        << messages.errors();

    // Kept when the data itself is not.
    EXPECT_EQ(element.get_child_start_addr(0, PGM_POF_BLOCK_FLASH), 0x10000u);
    EXPECT_EQ(element.get_child_start_addr(1, PGM_POF_BLOCK_FLASH), 0x200u);
    EXPECT_EQ(element.get_child_bitstream_size(1, PGM_POF_BLOCK_FLASH), 72u);
    EXPECT_EQ(element.get_child_qword_bitstream_size(1, PGM_POF_BLOCK_FLASH), 16u);
    EXPECT_EQ(element.get_child_bitstream_size(2, PGM_POF_BLOCK_FLASH), 0u);
    EXPECT_EQ(element.get_child_bitstream_size(0, PGM_POF_BLOCK_CFM), 0u);
    EXPECT_EQ(element.get_child_user_display_name(1), "FLASH_64MBIT");
    EXPECT_TRUE(element.has_sfl_child());
    EXPECT_EQ(element.get_iocsr_size(), 0u) << "no data was loaded";

    PGM_CHAIN_ELEMENT loaded;
    loaded.set_path(FIO_PATH(dir.file("top.pof")));
    ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(&loaded, true, nullptr, true, PGMIO_SCHEME_DEFAULT, false,
                                                        false, false));
    ASSERT_EQ(loaded.get_iocsr_size(), 96u);
    EXPECT_TRUE(std::equal(pof.iocsr.begin(), pof.iocsr.end(), loaded.get_cff_base_address()));
}

TEST(ChainElement, NandReservedStartComesFromTheFile)
{
    struct CASE
    {
        const char* what;
        std::vector<std::uint8_t> named;
        bool given;
        std::uint32_t start;
    };
    PGMTEST_PROGRAMMING_FILE made;
    made.named_int("nand_reserved_block_start", 0x100000);
    made.named_int("nand_reserved_block_start_x", 0x200000);
    made.named_flag("nand_reserved_block_start", true);
    made.named_int("nand_reserved_block_start", -1);
    const CASE cases[] = {
        {"given", made.named_values[0], true, 0x100000},
        {"another name", made.named_values[1], false, 0},
        {"not an integer", made.named_values[2], false, 0},
        {"negative", made.named_values[3], false, 0},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.what);
        PGMTEST_TEMP_DIR dir;
        PGMTEST_PROGRAMMING_FILE pof = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_POF, "ar5c10", 32);
        pof.flash_blocks.push_back({0, "FLASH_128MBIT", pgmtest_pattern_bytes(64, 2)});
        pof.named_values.push_back(c.named);
        ASSERT_TRUE(pof.write(dir.file("nand.pof")));
        PGM_CHAIN_ELEMENT element;
        element.set_path(FIO_PATH(dir.file("nand.pof")));
        ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(&element, true, nullptr, true, PGMIO_SCHEME_DEFAULT, false,
                                                            false, false));
        std::uint32_t start = 0;
        EXPECT_EQ(element.get_nrb_info(&start), c.given);
        EXPECT_EQ(start, c.start);
        // A NAND image is the NAND loader's, its flash child the NAND flash.
        EXPECT_EQ((element.get_loader_marks() & PGM_LOADER_MARK_NPFL_2) != 0, c.given);
        EXPECT_EQ(element.get_child_user_display_name(0).rfind("NAND", 0) == 0, c.given);
    }
}

TEST(ChainElement, FlashesBehindOneDeviceGroupTheirChildren)
{
    PGM_CHAIN_ELEMENT element(ZOZ_EZIICE_INDEX::lookup_device("ar5c10"));
    element.children().resize(5);
    // Children 0-1 on flash 0, 2-4 on flash 1, as a loader reports them.
    for (unsigned i = 0; i < 5; ++i)
        element.set_child_option_address(i, 0x1000 * i, true, i < 2 ? 0 : 1);
    EXPECT_TRUE(element.is_multiple_flash());
    EXPECT_EQ(element.get_n_children_in_one_flash(1), 3u);
    EXPECT_EQ(element.get_n_page_before_flash_index(1), 2u);
    EXPECT_EQ(element.get_actual_flash_page_index(3), 1u);
    EXPECT_EQ(element.get_child_option_address(4), 0x4000u);
    element.set_child_option_address(9, 1, true, 0);   // no such child: nothing happens

    PGM_CHAIN_ELEMENT single(ZOZ_EZIICE_INDEX::lookup_device("ar5c10"));
    single.children().resize(2);
    EXPECT_FALSE(single.is_multiple_flash());
}

TEST(ChainElement, OptionBitsAndFlashIdentifiers)
{
    PGM_CHAIN_ELEMENT element(ZOZ_EZIICE_INDEX::lookup_device("zb10m08"));
    const std::uint8_t on = 1, off = 0;
    unsigned n_bits = 0;
    ASSERT_TRUE(element.modify_option_bit(NPCF_OB_DATA_DISABLE_COL_BITS_UPDATED, &on, 1, &n_bits));
    EXPECT_EQ(n_bits, 1u);
    EXPECT_TRUE(element.get_option_bit(NPCF_OB_DATA_DISABLE_COL_BITS_UPDATED));
    PGM_CHAIN_ELEMENT copy(element);
    EXPECT_TRUE(copy.get_option_bit(NPCF_OB_DATA_DISABLE_COL_BITS_UPDATED));
    ASSERT_TRUE(element.modify_option_bit(NPCF_OB_DATA_DISABLE_COL_BITS_UPDATED, &off, 1, nullptr));
    EXPECT_FALSE(element.get_option_bit(NPCF_OB_DATA_DISABLE_COL_BITS_UPDATED));
    EXPECT_FALSE(element.modify_option_bit(PGM_OPTION_BIT_COUNT, &on, 1, &n_bits));
    EXPECT_FALSE(element.modify_option_bit(1, nullptr, 1, &n_bits));

    // zb10m08 answers 0x031820DD; the version nibble never counts, the low 12 bits only when exact.
    struct CASE
    {
        std::uint32_t id;
        bool exact;
        bool expected;
    } cases[] = {
        {0x031820DD, true, true}, {0xF31820DD, true, true}, {0x031820DE, true, false},
        {0x031820DE, false, true}, {0x031830DD, false, false},
    };
    for (const CASE& c : cases)
        EXPECT_EQ(element.check_vq_fid(c.id, c.exact), c.expected) << std::hex << c.id << " " << c.exact;
    EXPECT_FALSE(PGM_CHAIN_ELEMENT().check_vq_fid(0x031820DD, false));
}

namespace
{
using BYTES = std::vector<std::uint8_t>;

// An element of ar5c10 that read `path` with its data (a program-only mask on its children).
std::unique_ptr<PGM_CHAIN_ELEMENT> element_reading(const std::string& path)
{
    auto element = std::make_unique<PGM_CHAIN_ELEMENT>(ZOZ_EZIICE_INDEX::lookup_device(std::string("ar5c10")));
    element->set_path(FIO_PATH(path));
    element->set_operation_mask(PGM_OP_PROGRAM);
    PGMTEST_MESSAGE_RECORDER messages;
    EXPECT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(element.get(), true, nullptr, true, PGMIO_SCHEME_DEFAULT,
                                                        false, false, false))
        << messages.errors();
    return element;
}

// Each way an element's data is written to: what an examine hands over, and an algorithm's own write.
struct DATA_WRITE
{
    const char* name;
    void (*write)(PGM_CHAIN_ELEMENT& element);
};

const DATA_WRITE DATA_WRITES[] = {
    {"examine of the flash", [](PGM_CHAIN_ELEMENT& e) { e.init_sec_bitfield(MEM_BYTES(64, 0xFF), 0); }},
    {"examine of a block", [](PGM_CHAIN_ELEMENT& e) { e.init_sec_block(0, MEM_BYTES(64, 0xFF)); }},
    {"examine in parts",
     [](PGM_CHAIN_ELEMENT& e) { e.init_sec_bitfield(BYTES(64, 0xFF), {{"FLASH_64MBIT", 0x100, 64 * 8}}, 0); }},
    {"blocks not examined dropped", [](PGM_CHAIN_ELEMENT& e) { e.drop_blocks_not_examined(0); }},
    {"an algorithm's write", [](PGM_CHAIN_ELEMENT& e) { e.get_writable_bitfield()->primary().bytes.assign(32, 0); }},
};

// Who else holds the image when the element writes to its data.
enum class OTHER_HOLDER
{
    NONE,
    ANOTHER_READ,
    COPY,
};
} // namespace

// Elements that read one file, and copies of an element, share one image until one of them writes to
// its data: the writer gets a copy of its own, while the others, a later read and the file keep the
// file's data.
TEST(ChainElement, ASharedImageIsCopiedForTheElementThatWritesToIt)
{
    PGMTEST_TEMP_DIR dir;
    PGMTEST_PROGRAMMING_FILE pof = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_POF, "ar5c10", 32);
    pof.flash_blocks.push_back({0x200, "FLASH_64MBIT", pgmtest_pattern_bytes(48, 3)});
    const std::string path = dir.file("shared.pof");
    ASSERT_TRUE(pof.write(path));
    pgmtest_settle_file(path);
    const BYTES file = session_read_file(path);
    const auto holds_the_file = [&pof](const PGM_CHAIN_ELEMENT& element) {
        const PGMIO_BITFIELD* data = element.get_bitfield();
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(pgmtest_as_vector(data->primary().bytes), pof.config);
        ASSERT_EQ(data->get_n_sec(), 1u);
        EXPECT_EQ(data->sec_blocks()[0].start_address, 0x200u);
        EXPECT_EQ(pgmtest_as_vector(data->sec_blocks()[0].data.bytes), pof.flash_blocks[0].data);
    };

    for (const DATA_WRITE& write : DATA_WRITES)
        for (OTHER_HOLDER other : {OTHER_HOLDER::NONE, OTHER_HOLDER::ANOTHER_READ, OTHER_HOLDER::COPY})
        {
            SCOPED_TRACE(std::string(write.name) + ", other holder " + std::to_string(static_cast<int>(other)));
            const std::unique_ptr<PGM_CHAIN_ELEMENT> writer = element_reading(path);
            std::unique_ptr<PGM_CHAIN_ELEMENT> holder;
            if (other == OTHER_HOLDER::ANOTHER_READ)
                holder = element_reading(path);
            else if (other == OTHER_HOLDER::COPY)
                holder = std::make_unique<PGM_CHAIN_ELEMENT>(*writer);
            if (holder)
            {
                EXPECT_EQ(holder->get_bitfield(), writer->get_bitfield()) << "one image between them";
            }

            write.write(*writer);
            if (holder)
            {
                EXPECT_NE(holder->get_bitfield(), writer->get_bitfield());
                holds_the_file(*holder);
            }
            holds_the_file(*element_reading(path));
            EXPECT_EQ(session_read_file(path), file);
        }
}

// A file changed after an element read it is read again for the next: the elements do not share.
TEST(ChainElement, AFileChangedSinceItWasReadIsReadAgain)
{
    PGMTEST_TEMP_DIR dir;
    const std::string path = dir.file("design.sof");
    ASSERT_TRUE(PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ar5c10", 64, 1).write(path));
    pgmtest_settle_file(path);
    const std::unique_ptr<PGM_CHAIN_ELEMENT> first = element_reading(path);

    const PGMTEST_PROGRAMMING_FILE changed = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ar5c10", 64, 2);
    ASSERT_TRUE(changed.write(path));
    const std::unique_ptr<PGM_CHAIN_ELEMENT> second = element_reading(path);
    ASSERT_NE(second->get_bitfield(), nullptr);
    EXPECT_EQ(pgmtest_as_vector(second->get_bitfield()->primary().bytes), changed.config);
    EXPECT_NE(pgmtest_as_vector(first->get_bitfield()->primary().bytes), changed.config);
}
