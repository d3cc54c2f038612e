// The serial flash loader's frame layouts against worked examples: where a device's field sits in a
// whole-chain scan, the legacy command window, and the byte order a register write puts on the wire.
#include "pgm/pgme/pgme_sfl_algorithm.h"
#include "platform/proglib/proglib_chain_element.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
// A chain of three elements, each starting with a one-bit field as a device in bypass has; a test
// gives the addressed elements a longer one. owned keeps the elements alive and chain lists the
// same ones in the same order, as the raw pointers that the framing functions take.
struct THREE_ELEMENTS
{
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> owned;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    THREE_ELEMENTS()
    {
        for (int i = 0; i < 3; ++i) {
            owned.push_back(std::make_unique<PGM_CHAIN_ELEMENT>());
            owned.back()->pdata = PGM_BIT_ARRAY(1);
            chain.push_back(owned.back().get());
        }
    }
};
} // namespace

// The frame is built from the last element to the first: element 2 gives bit 0, element 1 bits 1
// to 12 and element 0 bit 13, so 1 + 12 + 1 = 14 bits.
TEST(SflFraming, TwelveBitFieldAtPositionOneOfThreeMakesAFourteenBitFrameFromBitOne)
{
    THREE_ELEMENTS three;
    three.chain[1]->pdata = PGM_BIT_ARRAY(12, 0xABC);
    const PGM_BIT_ARRAY frame = PGME_SFL_ALGORITHM::concat_chain(three.chain);
    ASSERT_EQ(14u, frame.get_size());
    EXPECT_FALSE(frame.get_bit(0)) << "the last element's bypass bit goes first";
    EXPECT_EQ(0xABCu, frame.get_data_in_dword(1, 12));
    EXPECT_FALSE(frame.get_bit(13));

    // The streamed form: the field from bit 0, then one bit per element.
    three.chain[1]->pdata = PGM_BIT_ARRAY(12, 0xABC);
    const PGM_BIT_ARRAY stream = PGME_SFL_ALGORITHM::concat_stream(three.chain);
    // 12 field bits and three single bits.
    ASSERT_EQ(15u, stream.get_size());
    EXPECT_EQ(0xABCu, stream.get_data_in_dword(0, 12));
}

TEST(SflFraming, LegacyWindowOfLoadersAtPositionsZeroAndTwo)
{
    THREE_ELEMENTS three;
    three.chain[0]->pdata = PGM_BIT_ARRAY(9);
    three.chain[2]->pdata = PGM_BIT_ARRAY(9);
    const std::vector<bool> active = {true, false, true};
    // The fields take bits 0 to 8 and 10 to 18, with the bypass bit at 9. The window is a start
    // and an end one past its last bit: with true it spans the first bits of both fields, 0 to 10,
    // and with false their last bits, 8 to 18.
    EXPECT_EQ((std::vector<std::uint32_t>{0, 11}), PGME_SFL_ALGORITHM::legacy_window(three.chain, active, true));
    EXPECT_EQ((std::vector<std::uint32_t>{8, 19}), PGME_SFL_ALGORITHM::legacy_window(three.chain, active, false));
}

TEST(SflFraming, SixteenBitRegisterWritePutsTheHighByteOnTheWireFirst)
{
    // Eight opcode bits and 16 register bits.
    PGM_BIT_ARRAY field(24);
    PGME_SFL_ALGORITHM::pack_command(0xB1, field, 16, 0xEFCF);
    // The wire takes bit 0 first, each byte most significant bit first.
    const auto wire_byte = [&field](unsigned index) {
        // Bit 0 of each group ends up on top, which gives the byte as the flash receives it.
        unsigned value = 0;
        for (unsigned j = 0; j < 8; ++j)
            value = value << 1 | field.get_bit(index * 8 + j);
        return value;
    };
    EXPECT_EQ(0xB1u, wire_byte(0));
    EXPECT_EQ(0xEFu, wire_byte(1));
    EXPECT_EQ(0xCFu, wire_byte(2));
    // 10110001 reversed is 10001101. The second argument is the width, so in the next check 1000
    // becomes 0001 within four bits.
    EXPECT_EQ(0x8Du, PGME_SFL_ALGORITHM::reverse_bits(0xB1, 8));
    EXPECT_EQ(0x1u, PGME_SFL_ALGORITHM::reverse_bits(0x8, 4));
}

TEST(SflFraming, ReadWithDataPutsEachAddressByteReversedThenTheDataAfterItsGap)
{
    PGM_BIT_ARRAY frame(8 + 24 + 9 + 16);
    const std::uint8_t data[2] = {0x5A, 0x01};
    PGME_SFL_ALGORITHM::pack_command_with_data(0x0B, frame, 24, 0x010203, 9, 2, data);
    // 0x0B, 00001011, reversed is 11010000. The address bytes 01, 02 and 03 become 80, 40 and C0
    // in the same way, most significant byte first.
    EXPECT_EQ(0xD0u, frame.get_data_in_dword(0, 8));
    EXPECT_EQ(0x80u, frame.get_data_in_dword(8, 8));
    EXPECT_EQ(0x40u, frame.get_data_in_dword(16, 8));
    EXPECT_EQ(0xC0u, frame.get_data_in_dword(24, 8));
    EXPECT_EQ(0u, frame.get_data_in_dword(32, 9)) << "nine zero bits";
    // The data starts at 8 + 24 + 9 = 41.
    EXPECT_EQ(0x5Au, frame.get_data_in_dword(41, 8)) << "data bytes as stored";
    EXPECT_EQ(0x01u, frame.get_data_in_dword(49, 8));
}

TEST(SflFraming, SpeedModePageFrameFillsTwoThousandNinetySixOrTwoThousandOneHundredFourBits)
{
    // All ones, so the last data bit can be told from the zero bits that fill the register behind
    // it.
    const std::vector<std::uint8_t> page(256, 0xFF);
    struct CASE
    {
        unsigned register_bits;
        unsigned address_bits;
        unsigned used_bits;
    };
    // 24 bits up to the page-program opcode, the address and 2048 data bits: 24 + 24 + 2048 =
    // 2096, or 2104 with a 32-bit address. Both registers are four bits longer.
    for (const CASE c : {CASE{2100, 24, 2096}, CASE{2108, 32, 2104}}) {
        PGM_BIT_ARRAY frame(c.register_bits);
        PGME_SFL_ALGORITHM::pack_speed_mode_frame(frame, c.address_bits, 0x123456, 0, 256, page.data(), true);
        EXPECT_EQ(0x60u, frame.get_data_in_dword(0, 8)) << "write enable, bit-reversed";
        EXPECT_EQ(0x00u, frame.get_data_in_dword(8, 8));
        EXPECT_EQ(0x40u, frame.get_data_in_dword(16, 8)) << "page program, bit-reversed";
        EXPECT_TRUE(frame.get_bit(c.used_bits - 1));
        for (unsigned bit = c.used_bits; bit < c.register_bits; ++bit)
            EXPECT_FALSE(frame.get_bit(bit)) << bit;
    }
}

// The address goes out most significant bit first right after the page-program opcode, the data
// bytes each least significant bit first behind it, checked bit by bit against the page's bytes.
TEST(SflFraming, SpeedModePageFrameCarriesTheAddressAndEveryDataBit)
{
    std::vector<std::uint8_t> page(256);
    // 37 is odd, so the 256 bytes are all different and a misplaced byte cannot pass unnoticed.
    for (std::size_t i = 0; i < page.size(); ++i)
        page[i] = std::uint8_t(i * 37 + 11);
    for (const unsigned address_bits : {24u, 32u}) {
        const std::uint32_t address = address_bits == 24 ? 0xABCDEFu : 0x89ABCDEFu;
        PGM_BIT_ARRAY frame(2108);
        PGME_SFL_ALGORITHM::pack_speed_mode_frame(frame, address_bits, address, 0, 256, page.data(), true);
        for (unsigned i = 0; i < address_bits; ++i)
            ASSERT_EQ(frame.get_bit(24 + i), bool(address >> (address_bits - 1 - i) & 1)) << address_bits << " @" << i;
        // The data begins at bit 48 for a 24-bit address and at bit 56 for a 32-bit one.
        const std::size_t first = 24 + address_bits;
        for (std::size_t bit = 0; bit < page.size() * 8; ++bit)
            ASSERT_EQ(frame.get_bit(first + bit), bool(page[bit / 8] >> (bit % 8) & 1)) << address_bits << " @" << bit;
    }
}
