// I/O pin-state files: what the reader takes and refuses, the writer's round trip, and the clamp
// vector a boundary-scan description makes of a captured register.
#include "platform/proglib/proglib_bit_array.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_ips_file.h"
#include "support/message_recorder.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

TEST(PgmioIpsFile, ReadsPinStatesInAnyCase)
{
    const PGM_JTAG_BSR bsr(8, true);
    std::vector<PGM_PIN_STATE> states;
    PGMIO_IPS_ERROR error;
    ASSERT_TRUE(pgmio_parse_ips_text("# board pins\r\n\nPGMIPS 1\nIO0 HIGH\n io7  low # reset\nio3 Tri\nIO4 sample\n", bsr,
                                     states, error))
        << error.fault;
    const std::vector<PGM_PIN_STATE> expected = {PGM_PIN_HIGH, PGM_PIN_UNSET, PGM_PIN_UNSET, PGM_PIN_TRI,
                                                 PGM_PIN_SAMPLE, PGM_PIN_UNSET, PGM_PIN_UNSET, PGM_PIN_LOW};
    EXPECT_EQ(states, expected);
}

TEST(PgmioIpsFile, RefusesWhatIsNotAPinStateFile)
{
    struct CASE
    {
        std::string text;
        unsigned line;
        const char* fault;   // part of the fault
    };
    const CASE cases[] = {
        {"", 0, "does not start with"},
        {"IO0 high\n", 1, "does not start with"},
        {"PGMIPS 2\n", 1, "does not start with"},
        {"PGMIPS 1\nIO8 high\n", 2, "no pin \"IO8\""},
        {"PGMIPS 1\nIO01 high\n", 2, "no pin"},
        {"PGMIPS 1\nPIN3 high\n", 2, "no pin"},
        {"PGMIPS 1\nIO99999999999 high\n", 2, "no pin"},
        {"PGMIPS 1\nIO1 up\n", 2, "unknown state \"up\""},
        {"PGMIPS 1\nIO1\n", 2, "expected"},
        {"PGMIPS 1\nIO1 high low\n", 2, "expected"},
        {"PGMIPS 1\n\nIO1 high\nio1 low\n", 4, "named twice"},
        {std::string("PGMIPS 1\nIO1 high\0\n", 19), 0, "NUL"},
    };
    const PGM_JTAG_BSR bsr(8, true);
    for (const CASE& c : cases)
    {
        std::vector<PGM_PIN_STATE> states = {PGM_PIN_HIGH};
        PGMIO_IPS_ERROR error;
        EXPECT_FALSE(pgmio_parse_ips_text(c.text, bsr, states, error)) << c.text;
        EXPECT_EQ(error.line, c.line) << c.text;
        EXPECT_NE(error.fault.find(c.fault), std::string::npos) << error.fault;
        EXPECT_EQ(states.size(), 1u) << "states are left alone on refusal";
    }
}

TEST(PgmioIpsFile, TheElementReadsItsFileOrPostsWhy)
{
    PGMTEST_TEMP_DIR dir;
    PGMTEST_MESSAGE_RECORDER messages;
    // zb5c64: 24 cells with an ISP clamp; ar5c10 has no boundary-scan description.
    PGM_CHAIN_ELEMENT clamp(ZOZ_EZIICE_INDEX::lookup_device("zb5c64"));
    PGM_CHAIN_ELEMENT none(ZOZ_EZIICE_INDEX::lookup_device("ar5c10"));
    ASSERT_TRUE(clamp.get_jtag_bsr());
    const std::string path = dir.file("pins.ips");
    const std::string text = "PGMIPS 1\nIO23 low\nIO2 sample\n";
    ASSERT_TRUE(pgmtest_write_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end())));
    ASSERT_TRUE(clamp.read_ips_file(FIO_PATH(path))) << messages.errors();
    EXPECT_EQ(clamp.get_jtag_bsr()->pin_states()[23], PGM_PIN_LOW);

    // The writer gives back what was read, and a copy of the element keeps it.
    const std::string copy = dir.file("copy.ips");
    ASSERT_TRUE(pgmio_write_ips_file(FIO_PATH(copy), *clamp.get_jtag_bsr()));
    PGM_CHAIN_ELEMENT second = clamp;
    PGM_JTAG_BSR fresh(24, true);
    std::vector<PGM_PIN_STATE> states;
    ASSERT_TRUE(pgmio_read_ips_file(FIO_PATH(copy), fresh, states));
    EXPECT_EQ(states, second.get_jtag_bsr()->pin_states());

    const struct
    {
        PGM_CHAIN_ELEMENT* element;
        std::string path;
        unsigned id;
    } refusals[] = {{&clamp, dir.file("missing.ips"), 213013}, {&clamp, dir.path(), 213013}, {&none, path, 213013}};
    for (const auto& r : refusals)
    {
        messages.records.clear();
        EXPECT_FALSE(r.element->read_ips_file(FIO_PATH(r.path))) << r.path;
        ASSERT_EQ(messages.records.size(), 1u) << r.path;
        EXPECT_EQ(messages.records[0].id, r.id);
    }
    // A malformed file names itself and its line; the pin states stay as they were.
    const std::string bad = dir.file("bad.ips");
    ASSERT_TRUE(pgmtest_write_bytes(bad, {'P', 'G', 'M', 'I', 'P', 'S', ' ', '1', '\n', 'I', 'O', '2', '4', ' ', 'l', 'o', 'w', '\n'}));
    messages.records.clear();
    EXPECT_FALSE(clamp.read_ips_file(FIO_PATH(bad)));
    ASSERT_EQ(messages.records.size(), 1u);
    EXPECT_EQ(messages.records[0].id, 213012u);
    EXPECT_NE(messages.records[0].text.find("bad.ips line 2: the device has no pin \"IO24\""), std::string::npos)
        << messages.records[0].text;
    EXPECT_EQ(clamp.get_jtag_bsr()->pin_states()[23], PGM_PIN_LOW);
}

TEST(PgmJtagBsr, MakesTheClampVectorOfACapturedRegister)
{
    // Four pins: high, low, tri, sample; captured levels 1, 1, 1, 0 with everything else set.
    PGM_JTAG_BSR bsr(5, true);
    bsr.set_pin_states({PGM_PIN_HIGH, PGM_PIN_LOW, PGM_PIN_TRI, PGM_PIN_SAMPLE});
    PGM_BIT_ARRAY captured(15);
    captured.fill(true);
    captured.set_bit(3 * 3 + 2, false);
    captured.set_bit(3 * 4 + 2, false);

    // Per pin (output enable, output, input): H 1 1 1, L 1 0 1, Z 0 0 1, S at 0: 1 0 0; the unset
    // pin at 0 is held (1 0 0) or released (0 0 0).
    PGM_BIT_ARRAY held = captured;
    ASSERT_TRUE(bsr.make_bsr_vector(held, false));
    EXPECT_EQ(held.get_data_in_dword(0, 15), 0b001'001'100'101'111u) << held.to_hex();
    PGM_BIT_ARRAY released = captured;
    ASSERT_TRUE(bsr.make_bsr_vector(released, true));
    EXPECT_EQ(released.get_data_in_dword(0, 15), 0b000'001'100'101'111u) << released.to_hex();

    PGM_BIT_ARRAY short_vector(14);
    EXPECT_FALSE(bsr.make_bsr_vector(short_vector, false));
}
