// Key programming files (.ekp): an element reads one into its key data, and a malformed file is
// refused with a message that says what is wrong and shows none of the key.
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_ekp_file.h"
#include "support/message_recorder.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
// A valid key that the malformed cases start from. The 32 key bytes hold exactly 256 bits, while
// the 10 fuse bits need two bytes, the second with just its low two bits set.
PGMIO_KEY_DATA sample_key()
{
    PGMIO_KEY_DATA data;
    data.key.bytes = pgmtest_pattern_bytes(32, 7);
    data.key.n_bits = 256;
    data.fuse.bytes = {0x5A, 0x03};
    data.fuse.n_bits = 10;
    data.tck_freq_hz = 6000000;
    data.device_type = 0x80;
    return data;
}

// The path and operation mask are set first because the create call is handed only the element and
// finds the file through it. Callers pass an element that already has its device from the index.
bool read_into(PGM_CHAIN_ELEMENT& element, const std::string& path)
{
    element.set_path(FIO_PATH(path));
    element.set_operation_mask(PGM_OP_PROGRAM);
    return PGM_CHAIN_ELEMENT::create_chain_element(&element, false, nullptr, true, PGMIO_SCHEME_DEFAULT, false, false,
                                                   false);
}

// Overwrites four bytes, least significant first: 4097 (0x1001) at 16 becomes 01 10 00 00 in bytes
// 16 to 19. The vector is not grown, so at + 4 must not exceed its size.
void put_word(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value)
{
    for (unsigned i = 0; i < 4; ++i)
        bytes[at + i] = std::uint8_t(value >> (8 * i));
}
} // namespace

TEST(EkpFile, ElementTakesTheKeyFuseClockAndDeviceType)
{
    PGMTEST_TEMP_DIR dir;
    const PGMIO_KEY_DATA data = sample_key();
    ASSERT_TRUE(pgmtest_write_bytes(dir.file("key.ekp"), pgmio_write_ekp(data)));

    PGM_CHAIN_ELEMENT element(ZOZ_EZIICE_INDEX::lookup_device("ls3e20"));
    ASSERT_TRUE(read_into(element, dir.file("key.ekp")));
    EXPECT_EQ(element.get_device()->get_name(), "ls3e20");
    EXPECT_TRUE(element.is_ekp(false));
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    // Stops the test when no key came in, since the checks below dereference the bitfield.
    ASSERT_TRUE(bitfield && bitfield->has_key_data());
    EXPECT_EQ(bitfield->get_n_key_bits(), 256u);
    EXPECT_EQ(std::vector<std::uint8_t>(bitfield->get_key_data_base_address(), bitfield->get_key_data_base_address() + 32),
              data.key.bytes);
    EXPECT_EQ(bitfield->get_n_fuse_bits(), 10u);
    EXPECT_EQ(bitfield->get_fuse_data_base_address()[0], 0x5A);
    EXPECT_EQ(bitfield->get_tck_freq(), 6000000u);
    EXPECT_EQ(bitfield->get_jam_device_type(), 0x80u);
}

TEST(EkpFile, MalformedFilesAreRefusedWithWhatIsWrong)
{
    struct CASE
    {
        // Text the posted message must contain. The loop also compares it with "stated length" to
        // pick the one case whose length word stays wrong, so the two strings must change
        // together.
        const char* reason;
        std::function<void(std::vector<std::uint8_t>&)> spoil;
    };
    // The offsets depend on the sample: the key bit count is at 16 and the 32 key bytes start at
    // 20, which puts the fuse bit count at 52. A count of 4096 is in range but asks for 512 key
    // bytes; 64 fuse bits ask for eight bytes where two remain, and 0 leaves those two over.
    const std::vector<CASE> cases = {
        // Without the magic the file is taken for a flash FPGA's key container, which it is not either.
        {"does not begin with a programming-file header", [](auto& b) { b[0] = 'X'; }},
        {"stated length", [](auto& b) { b.push_back(0); }},
        {"shorter than a key file header", [](auto& b) { b.resize(12); }},
        {"key bit count 0 is outside", [](auto& b) { put_word(b, 16, 0); }},
        {"key bit count 4097 is outside", [](auto& b) { put_word(b, 16, 4097); }},
        {"ends inside the key bits", [](auto& b) { put_word(b, 16, 4096); }},
        {"ends inside the fuse bits", [](auto& b) { put_word(b, 52, 64); }},
        {"bytes follow the fuse bits", [](auto& b) { put_word(b, 52, 0); }},
    };
    PGMTEST_TEMP_DIR dir;
    const PGMIO_KEY_DATA data = sample_key();
    for (const CASE& c : cases)
    {
        std::vector<std::uint8_t> bytes = pgmio_write_ekp(data);
        c.spoil(bytes);
        // Makes the length word at 4 agree with the spoiled size, so that a case such as the cut
        // to 12 bytes is refused for its own fault and not for its length. The size test keeps the
        // four-byte write inside the vector.
        if (std::string(c.reason) != "stated length" && bytes.size() >= 8)
            put_word(bytes, 4, std::uint32_t(bytes.size()));
        ASSERT_TRUE(pgmtest_write_bytes(dir.file("bad.ekp"), bytes));

        PGMTEST_MESSAGE_RECORDER recorder;
        PGM_CHAIN_ELEMENT element(ZOZ_EZIICE_INDEX::lookup_device("ls3e20"));
        EXPECT_FALSE(read_into(element, dir.file("bad.ekp"))) << c.reason;
        // One message and no more, which also makes records[0] valid below. The recorder is new
        // for each case, so earlier refusals do not count.
        ASSERT_EQ(recorder.ids(), std::vector<unsigned>{213002}) << c.reason;
        const std::string& text = recorder.records[0].text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_NE(text.find("bad.ekp"), std::string::npos) << text;
    }
}
