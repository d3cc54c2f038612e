// The QSPI flash behind the SDM through the session: identification, register and memory access,
// erase and verify, the open/close rule, the debug session and the file forms.
#include "support/file_size_limit.h"
#include "support/session_world.h"

#include "pgm/pgmtcl/pgmtcl_messages.h"
#include "platform/proglib/algo/pgmalgo_sdm_protocol.h"
#include "platform/proglib/proglib_raw_file_most.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

class SessionQspi : public ::testing::Test, public SESSION_FIXTURE {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(open_sdm_session());
        take_commands();
    }

    std::vector<uint32_t> read(uint32_t address, uint32_t n_words)
    {
        uint32_t* words = nullptr;
        EXPECT_TRUE(session->qspi_read_memory(address, n_words, &words));
        std::vector<uint32_t> values(words, words + (words ? n_words : 0));
        delete[] words;
        return values;
    }
};

TEST_F(SessionQspi, FlashIdentificationFromEitherTable)
{
    struct CASE {
        uint32_t jedec_id;
        PGMTCL_QSPI_FLASH_INFO expected;
    };
    const CASE cases[] = {
        // Known to the part database.
        {0x2020EF, {{PGMTCL_QSPI_FLASH_INFO_MANUFACTURER, "0xEF (ZARNEX)"}, {PGMTCL_QSPI_FLASH_INFO_MEMORY_TYPE, "0x20"},
                    {PGMTCL_QSPI_FLASH_INFO_CAPACITY, "0x20 (512 Mb)"}, {PGMTCL_QSPI_FLASH_INFO_SIZE, "0200"}}},
        // Known only to the flash-device manager, under an MT25Q part name.
        {0x19BB20, {{PGMTCL_QSPI_FLASH_INFO_MANUFACTURER, "0x20 (MICRON)"}, {PGMTCL_QSPI_FLASH_INFO_MEMORY_TYPE, "0xBB"},
                    {PGMTCL_QSPI_FLASH_INFO_CAPACITY, "0x19 (256 MB)"}, {PGMTCL_QSPI_FLASH_INFO_SIZE, "33554432"}}},
        // Two records match: the first (a Numonyx part) does not end the walk, so the second (an
        // MT25Q part) has the last word.
        {0x18BA20, {{PGMTCL_QSPI_FLASH_INFO_MANUFACTURER, "0x20 (MICRON)"}, {PGMTCL_QSPI_FLASH_INFO_MEMORY_TYPE, "0xBA"},
                    {PGMTCL_QSPI_FLASH_INFO_CAPACITY, "0x18 (128 MB)"}, {PGMTCL_QSPI_FLASH_INFO_SIZE, "16777216"}}},
        // A size value of 0x4000000 gets no density text.
        {0x170201, {{PGMTCL_QSPI_FLASH_INFO_MANUFACTURER, "0x01 (SPANSION)"}, {PGMTCL_QSPI_FLASH_INFO_MEMORY_TYPE, "0x02"},
                    {PGMTCL_QSPI_FLASH_INFO_CAPACITY, "0x17"}, {PGMTCL_QSPI_FLASH_INFO_SIZE, "8388608"}}},
        // Unknown to both: the bare bytes of the second identification read.
        {0x123456, {{PGMTCL_QSPI_FLASH_INFO_MANUFACTURER, "0x56"}, {PGMTCL_QSPI_FLASH_INFO_MEMORY_TYPE, "0x34"},
                    {PGMTCL_QSPI_FLASH_INFO_CAPACITY, "0x12"}}},
    };
    for (const CASE& c : cases) {
        state.qspi[0] = std::make_unique<SIM_SDM_QSPI_FLASH>(c.jedec_id, 64 * 1024);
        PGMTCL_QSPI_FLASH_INFO info;
        ASSERT_TRUE(session->qspi_read_flash_info(info)) << std::hex << c.jedec_id;
        EXPECT_EQ(info, c.expected) << std::hex << c.jedec_id;
    }
    EXPECT_FALSE(state.qspi_open);
}

TEST_F(SessionQspi, ReadWriteAndEraseChangeTheFlash)
{
    const std::vector<uint32_t> words{0x11223344, 0x55667788, 0x99AABBCC};
    ASSERT_TRUE(session->qspi_write_memory(0x1000, 3, words.data()));
    EXPECT_EQ(read(0x1000, 3), words);
    EXPECT_EQ(flash().bytes()[0x1000], 0x44);

    // 64 KB is 65536 bytes: the first sector's words go back to erased flash.
    ASSERT_TRUE(session->qspi_erase_memory(0, 64));
    EXPECT_EQ(read(0x1000, 1), std::vector<uint32_t>{0xFFFFFFFF});
    EXPECT_EQ(flash().bytes()[0xFFFF], 0xFF);

    // An erase whose byte count does not fit 32 bits never reaches the flash.
    flash().load(0, {0x00});
    take_commands();
    EXPECT_FALSE(session->qspi_erase_memory(0, 0x400000));
    for (uint32_t code : take_commands()) {
        EXPECT_NE(code, uint32_t(sdm_mbox::QSPI_ERASE));
    }
    EXPECT_EQ(flash().bytes()[0], 0x00);
    EXPECT_EQ(messages.all().back().type, MSG_ERROR);

    // A read past the end of the flash is the device's refusal, posted.
    messages.clear();
    uint32_t* words_out = nullptr;
    EXPECT_FALSE(session->qspi_read_memory(uint32_t(SESSION_FLASH_BYTES - 4), 2, &words_out));
    EXPECT_EQ(words_out, nullptr);
    EXPECT_EQ(messages.all().size(), 1u);
    EXPECT_FALSE(state.qspi_open);
}

TEST_F(SessionQspi, RegisterByteCountsOutsideOneToEightAreRefused)
{
    for (uint32_t n : {0u, 9u, 0xFFFFFFFFu}) {
        uint8_t* bytes = nullptr;
        messages.clear();
        EXPECT_FALSE(session->qspi_read_register(0x9F, n, &bytes)) << n;
        EXPECT_EQ(bytes, nullptr);
        EXPECT_NE(session->qspi_read_register_advance(0x9F, n, 0, 0, 0, &bytes), 0u) << n;
        ASSERT_EQ(messages.all().size(), 2u) << n;
        EXPECT_EQ(messages.all()[0].text, "Number of bytes must be within 1 to 8 bytes");
    }
    for (uint32_t n : {1u, 8u}) {
        uint8_t* bytes = nullptr;
        ASSERT_TRUE(session->qspi_read_register(0x9F, n, &bytes)) << n;
        EXPECT_EQ(bytes[0], 0xEF);
        delete[] bytes;
    }
}

TEST_F(SessionQspi, OpenCloseRuleAndDebugSession)
{
    // Outside a debug session each operation opens, sets the chip select, works and closes.
    uint32_t* sfdp = nullptr;
    EXPECT_EQ(session->qspi_read_config_sfdp(&sfdp), 0u);
    delete[] sfdp;
    EXPECT_EQ(take_commands(), (std::vector<uint32_t>{sdm_mbox::QSPI_OPEN, sdm_mbox::QSPI_SET_CS,
                                                      sdm_mbox::QSPI_READ_DEVICE_REG, sdm_mbox::QSPI_CLOSE}));

    // Inside one the interface stays open and only the operation goes to the device.
    session->set_qspi_debug_session(true);
    session->set_qspi_debug_session(true);
    EXPECT_TRUE(session->get_qspi_debug_session());
    // The second switch finds the interface held, frees it and opens it again.
    EXPECT_EQ(take_commands(), (std::vector<uint32_t>{sdm_mbox::QSPI_OPEN, sdm_mbox::QSPI_OPEN, sdm_mbox::QSPI_CLOSE,
                                                      sdm_mbox::QSPI_OPEN}));
    EXPECT_EQ(session->qspi_reset(false), 0u);
    EXPECT_EQ(take_commands(), std::vector<uint32_t>{sdm_mbox::QSPI_SEND_DEVICE_OP});
    EXPECT_TRUE(state.qspi_open);
    session->set_qspi_debug_session(false);
    session->set_qspi_debug_session(false);
    EXPECT_FALSE(session->get_qspi_debug_session());
    EXPECT_EQ(take_commands(), std::vector<uint32_t>{sdm_mbox::QSPI_CLOSE});

    // An interface held elsewhere: the first open fails, the close frees it and the open is retried.
    state.qspi_open = true;
    PGMTCL_QSPI_FLASH_INFO info;
    EXPECT_TRUE(session->qspi_read_flash_info(info));
    EXPECT_TRUE(messages.all().empty());

    // An interface that cannot be opened: status operations give 1301, the others false.
    mailbox.inject({sdm_mbox::QSPI_OPEN, sdm_mbox::DEVICE_BUSY, false, false, 0, 0});
    uint32_t config = 0x2;
    EXPECT_EQ(session->qspi_write_config(&config), PGMTCL_DEVICE::QSPI_OPEN_FAILED);
    EXPECT_EQ(session->qspi_reset(true), PGMTCL_DEVICE::QSPI_OPEN_FAILED);
    EXPECT_FALSE(session->qspi_read_flash_info(info));
    EXPECT_FALSE(session->qspi_set_chip_select(1));
    mailbox.clear_faults();
}

TEST_F(SessionQspi, ChipSelect)
{
    state.qspi[1] = std::make_unique<SIM_SDM_QSPI_FLASH>(0x19BB20, 64 * 1024);
    ASSERT_TRUE(session->qspi_set_chip_select(1));
    EXPECT_EQ(session->get_chip_select(), 1u);
    PGMTCL_QSPI_FLASH_INFO info;
    ASSERT_TRUE(session->qspi_read_flash_info(info));
    EXPECT_EQ(info[PGMTCL_QSPI_FLASH_INFO_MANUFACTURER], "0x20 (MICRON)");

    // Chip select 3 has no flash: refused, and the previous one stays.
    EXPECT_FALSE(session->qspi_set_chip_select(3));
    EXPECT_EQ(session->get_chip_select(), 1u);
    EXPECT_FALSE(messages.all().empty());
    // An interface held elsewhere is taken over, and given back when the chip select then fails.
    state.qspi_open = true;
    mailbox.inject({sdm_mbox::QSPI_SET_CS, sdm_mbox::QSPI_NO_FLASH, false, false, 0, 1});
    EXPECT_FALSE(session->qspi_read_flash_info(info));
    EXPECT_FALSE(state.qspi_open);
}

TEST_F(SessionQspi, FileForms)
{
    SESSION_TEMP_DIR dir;
    flash().load(0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});

    // A dump of four words is a 16-byte file, the words as they lie in flash.
    ASSERT_TRUE(session->qspi_read_memory(0, 4, FIO_PATH(dir.path("dump.rpd"))));
    EXPECT_EQ(session_read_file(dir.path("dump.rpd")), flash().bytes(0, 16));

    // Programming from a file of two words; a 6-byte file is refused before the flash is touched.
    const std::string eight = dir.write("eight.bin", {0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3});
    const std::string six = dir.write("six.bin", {1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(session->qspi_erase_memory(0x10000, 4));
    take_commands();
    EXPECT_FALSE(session->qspi_write_memory(0x10000, FIO_PATH(six)));
    EXPECT_TRUE(take_commands().empty());
    ASSERT_TRUE(session->qspi_write_memory(0x10000, FIO_PATH(eight)));
    EXPECT_EQ(flash().bytes(0x10000, 8), session_read_file(eight));
    EXPECT_EQ(flash().bytes(0x10008, 1), std::vector<uint8_t>{0xFF});

    // Verifying needs the interface open: a debug session.
    session->set_qspi_debug_session(true);
    EXPECT_TRUE(session->qspi_verify_memory(0x10000, FIO_PATH(eight)));
    messages.clear();
    EXPECT_FALSE(session->qspi_verify_memory(0x10004, FIO_PATH(eight)));
    EXPECT_EQ(messages.all().size(), 1u);
    session->set_qspi_debug_session(false);

    // Refused files, each named by its full path.
    messages.clear();
    take_commands();
    EXPECT_FALSE(session->qspi_read_memory(0, 4, FIO_PATH(dir.path("dump.txt"))));
    EXPECT_FALSE(session->qspi_write_memory(0, FIO_PATH(dir.path("missing.rpd"))));
    EXPECT_FALSE(session->qspi_write_memory(0, FIO_PATH(dir.write("empty.rpd", {}))));
    EXPECT_FALSE(session->qspi_read_memory(0, 4, FIO_PATH(dir.path("no/such/folder/dump.rpd"))));
    EXPECT_EQ(messages.ids(), std::vector<unsigned>(4, EPGMTCL_FILE_IO_ERROR));
    EXPECT_EQ(messages.all()[0].text, "Cannot save or open file " + dir.path("dump.txt"));
    // Only the dump into a missing folder read the flash (it fails when it writes).
    EXPECT_EQ(take_commands(), (std::vector<uint32_t>{sdm_mbox::QSPI_OPEN, sdm_mbox::QSPI_SET_CS, sdm_mbox::QSPI_READ,
                                                      sdm_mbox::QSPI_CLOSE}));
}

// A flash image (either form) one byte larger than the largest flash the flash database knows is
// refused unread, naming its size and that most, before the flash is reached.
TEST_F(SessionQspi, AFlashImageLargerThanAnyFlashIsRefusedUnread)
{
    SESSION_TEMP_DIR dir;
    const PGMIO_RAW_FILE_MOST most = pgmio_flash_image_most();
    const std::vector<uint8_t> before = flash().bytes(0, 16);
    for (const char* name : {"large.rpd", "large.bin"}) {
        SCOPED_TRACE(name);
        const std::string large = dir.write(name, {1, 2, 3, 4});
        ASSERT_EQ(::truncate(large.c_str(), off_t(most.bytes + 4)), 0);
        messages.clear();
        take_commands();
        EXPECT_FALSE(session->qspi_write_memory(0, FIO_PATH(large)));
        EXPECT_FALSE(session->qspi_verify_memory(0, FIO_PATH(large)));
        const std::string text = "File " + large + " is too large. It is " + std::to_string(most.bytes + 4) +
                                 " bytes, more than " + most.why + " (" + std::to_string(most.bytes) + ").";
        ASSERT_EQ(messages.all().size(), 2u);
        EXPECT_EQ(messages.all()[0].text, text);
        EXPECT_EQ(messages.all()[1].text, text);
        for (const uint32_t command : take_commands())
            EXPECT_NE(command, sdm_mbox::QSPI_WRITE) << "the flash was written";
        EXPECT_EQ(flash().bytes(0, 16), before);
    }
}

TEST_F(SessionQspi, ADumpIsWrittenOnlyAsARegularFileAndWhollyOrNotAtAll)
{
    SESSION_TEMP_DIR dir;
    const std::string old_dump = dir.write("old.rpd", {1, 2, 3, 4});
    ASSERT_EQ(symlink(old_dump.c_str(), dir.path("planted.rpd").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.path("fifo.rpd").c_str(), 0600), 0);
    // A FIFO would hold the session for good; a link would write the file it names.
    EXPECT_FALSE(session->qspi_read_memory(0, 4, FIO_PATH(dir.path("planted.rpd"))));
    EXPECT_FALSE(session->qspi_read_memory(0, 4, FIO_PATH(dir.path("fifo.rpd"))));

    // The disk fills up after a few bytes: the old dump stays whole.
    bool dumped = true;
    pgmtest_with_file_size_limit(8, [&] { dumped = session->qspi_read_memory(0, 4096, FIO_PATH(old_dump)); });
    EXPECT_FALSE(dumped);
    EXPECT_EQ(session_read_file(old_dump), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(messages.ids(), std::vector<unsigned>(3, EPGMTCL_FILE_IO_ERROR));
}

}  // namespace
