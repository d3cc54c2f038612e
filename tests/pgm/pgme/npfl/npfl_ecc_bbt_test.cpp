// The NAND loader's plain pieces: the software ECC with its correction, the spare-area layout, the
// reserved block area, the bad-block table's format and the choice of replacement and table blocks.
#include "pgm/pgme/pgme_npfl_algorithm.h"

#include <gtest/gtest.h>

#include <bit>

using namespace npfl;

namespace
{
using CHUNK = std::array<uint8_t, ECC_CHUNK_BYTES>;

CHUNK pattern_chunk(unsigned seed)
{
    CHUNK chunk{};
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<uint8_t>((i * 37 + seed * 11 + (i >> 3)) & 0xFF);
    return chunk;
}

int differing_bits(const ECC_TRIPLE& a, const ECC_TRIPLE& b)
{
    int bits = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        bits += std::popcount(static_cast<unsigned>(a[i] ^ b[i]));
    return bits;
}

// A 1 Gbit device of 1024 blocks of 128 KB whose RBA starts at 2 MB: blocks 16 to 36.
const RBA RBA_1G = {0x200000, 0x200000 + 21 * 0x20000 - 1, 16, 36};
} // namespace

// A code holds ten pairs of parity bits, seven for the byte index and three for the bit position.
// In a pair, the lower bit covers the data bits whose index bit is clear, the higher one those
// whose index bit is set. The pairs fill byte 0, bits 0 to 5 of byte 1 and bits 2 to 7 of byte 2;
// the other four bits stay clear.
TEST(NpflEcc, KnownChunksGiveTheirCodes)
{
    struct CASE
    {
        const char* name;
        CHUNK chunk;
        ECC_TRIPLE ecc;
    };
    // Half of a pair covers 512 data bits, an even number of ones when all are set, so the erased
    // chunk has the same all-zero code as the zero chunk.
    CHUNK erased{};
    erased.fill(0xFF);
    CHUNK abc{};
    // 'a' and 'b' hold three ones and 'c' four, so only bytes 0 and 1 have odd parity; they differ
    // in index bit 0, which sets both bits of the first pair, 0x03. The three bytes XOR to 0x60,
    // bit positions 5 and 6, which differ in their two low bits and give 0x3C.
    abc[0] = 'a';
    abc[1] = 'b';
    abc[2] = 'c';
    CHUNK last_bit{};
    last_bit[127] = 0x80; // every index bit set, bit position 7: only the "set" bits of each pair
    const CASE cases[] = {
        {"erased", erased, {0x00, 0x00, 0x00}},
        {"zero", CHUNK{}, {0x00, 0x00, 0x00}},
        {"abc", abc, {0x03, 0x00, 0x3C}},
        {"last bit", last_bit, {0xAA, 0x2A, 0xA8}},
    };
    for (const CASE& c : cases)
        EXPECT_EQ(compute_ecc(c.chunk), c.ecc) << c.name;
}

// Walks all 1024 data bits. A single flip falls in exactly one half of each pair, so ten code bits
// change, and the halves that changed spell out the position.
TEST(NpflEcc, EverySingleDataBitIsCorrectedAndLocated)
{
    const CHUNK good = pattern_chunk(3);
    const ECC_TRIPLE stored = compute_ecc(good);
    for (unsigned byte = 0; byte < ECC_CHUNK_BYTES; ++byte)
        for (unsigned bit = 0; bit < 8; ++bit) {
            CHUNK bad = good;
            bad[byte] ^= static_cast<uint8_t>(1u << bit);
            const ECC_TRIPLE computed = compute_ecc(bad);
            // For byte 0x2C, bit 4, the two codes XOR to A5 19 94: the bit set in each pair reads
            // as index 0101100 and position 100.
            ASSERT_EQ(differing_bits(computed, stored), 10) << byte << ":" << bit;
            const ECC_CHECK check = check_ecc(computed, stored, bad);
            ASSERT_EQ(check.status, ECC_STATUS::CORRECTED) << byte << ":" << bit;
            EXPECT_EQ(check.byte_index, byte);
            EXPECT_EQ(check.bit, bit);
            ASSERT_EQ(bad, good) << byte << ":" << bit;
        }
}

TEST(NpflEcc, OutcomeTextsAreTheDebugTexts)
{
    EXPECT_EQ(ecc_check_text({ECC_STATUS::CORRECTED, 0x7F, 3}),
              "ECC checking status : Correctable single bit error (offset: 0x7F, bit: 0x03)");
    EXPECT_EQ(ecc_check_text({ECC_STATUS::NO_ERROR}), "ECC checking status : No error");
    EXPECT_EQ(ecc_check_text({ECC_STATUS::ECC_ERROR}), "ECC checking status : ECC error");
    EXPECT_EQ(ecc_check_text({ECC_STATUS::UNCORRECTABLE}), "ECC checking status : Uncorrectable error");
}

// A single differing code bit cannot come from the data: an odd number of data flips changes ten
// code bits, an even number changes whole pairs. The loop also takes in the four bits that a
// computed code leaves clear.
TEST(NpflEcc, BadStoredBitLeavesTheDataAlone)
{
    const CHUNK good = pattern_chunk(5);
    const ECC_TRIPLE computed = compute_ecc(good);
    for (unsigned bit = 0; bit < 24; ++bit) {
        ECC_TRIPLE stored = computed;
        stored[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        CHUNK data = good;
        EXPECT_EQ(check_ecc(computed, stored, data).status, ECC_STATUS::ECC_ERROR) << bit;
        EXPECT_EQ(data, good) << bit;
    }
}

// The verdict depends on the XOR of the two codes, so a chosen pattern is XORed into the computed
// one while the data stays good. Ten differing bits are not enough for a correction: each pair
// must supply one.
TEST(NpflEcc, SyndromesThatAreNoSingleDataBitAreUncorrectable)
{
    const CHUNK good = pattern_chunk(7);
    const ECC_TRIPLE stored = compute_ecc(good);
    struct CASE
    {
        const char* name;
        ECC_TRIPLE syndrome;
    };
    const CASE cases[] = {
        // Ten bits, but two of them in one pair and another pair empty.
        {"pair with both bits", {0x57, 0x15, 0x14}},
        // Ten bits, one of them where a code is always clear.
        {"bit outside the code", {0x55, 0x55, 0x14}},
        {"two bits", {0x03, 0x00, 0x00}},
    };
    for (const CASE& c : cases) {
        ECC_TRIPLE computed = stored;
        for (std::size_t i = 0; i < 3; ++i)
            computed[i] ^= c.syndrome[i];
        CHUNK data = good;
        EXPECT_EQ(check_ecc(computed, stored, data).status, ECC_STATUS::UNCORRECTABLE) << c.name;
        EXPECT_EQ(data, good) << c.name;
    }
}

TEST(NpflEcc, TwoFlippedDataBitsAreUncorrectable)
{
    const CHUNK good = pattern_chunk(9);
    const ECC_TRIPLE stored = compute_ecc(good);
    // Codes combine by XOR, so two flips cancel in a pair where their index bits agree and set
    // both bits where they differ. Bytes 126 and 127 differ in index bit 0 alone, which gives 03
    // 00 00; byte 5 bit 3 and byte 77 bit 6 differ in four pairs, eight bits.
    const std::pair<unsigned, unsigned> flips[][2] = {
        {{0, 0}, {0, 1}}, {{0, 0}, {1, 0}}, {{5, 3}, {77, 6}}, {{127, 7}, {126, 7}}};
    for (const auto& pair : flips) {
        CHUNK bad = good;
        for (const auto& [byte, bit] : pair)
            bad[byte] ^= static_cast<uint8_t>(1u << bit);
        const CHUNK read = bad;
        EXPECT_EQ(check_ecc(compute_ecc(bad), stored, bad).status, ECC_STATUS::UNCORRECTABLE);
        EXPECT_EQ(bad, read);
    }
}

TEST(NpflEcc, SpareBytesOfAnEmptyAndAFilledPage)
{
    std::vector<uint8_t> page(512, 0x00);
    // The four three-byte codes take offsets 2 to 4 and 6 to 14, and are zero for a page not
    // filled; offsets 0, 1 and 5 stay 0xFF.
    const std::vector<uint8_t> empty = {0xFF, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(spare_ecc_bytes(page, false), empty);

    for (std::size_t i = 0; i < page.size(); ++i)
        page[i] = static_cast<uint8_t>(i * 13 + 1);
    const std::vector<uint8_t> spare = spare_ecc_bytes(page, true);
    ASSERT_EQ(spare.size(), 15u);
    EXPECT_EQ(spare[0], 0xFF);
    EXPECT_EQ(spare[1], 0xFF);
    EXPECT_EQ(spare[5], 0xFF);
    for (std::size_t k = 0; k < 4; ++k) {
        const ECC_TRIPLE ecc = compute_ecc(std::span(page).subspan(k * 128).first<128>());
        const std::size_t at = stored_ecc_offset(0, k);
        EXPECT_EQ((ECC_TRIPLE{spare[at], spare[at + 1], spare[at + 2]}), ecc) << k;
    }
}

TEST(NpflEcc, PageCheckCorrectsStopsAtErasedSpareAndRejectsBadChunks)
{
    std::vector<uint8_t> page(512 + 16, 0xFF);
    for (std::size_t i = 0; i < 512; ++i)
        page[i] = static_cast<uint8_t>(i * 5 + 2);
    const std::vector<uint8_t> spare = spare_ecc_bytes(std::span(page).first(512), true);
    std::copy(spare.begin(), spare.end(), page.begin() + 512);
    const std::vector<uint8_t> good = page;

    // 300 = 2 * 128 + 44, hence offset 0x2C in the third text, and 0x10 is bit 4. The repair is
    // made in the page buffer, so the next damage starts from a good page.
    page[300] ^= 0x10; // chunk 2
    std::vector<std::string> texts;
    EXPECT_TRUE(check_page_ecc(page, 512, &texts));
    EXPECT_EQ(page, good);
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[2], "ECC checking status : Correctable single bit error (offset: 0x2C, bit: 0x04)");

    page[130] ^= 0x81; // two bits of chunk 1
    EXPECT_FALSE(check_page_ecc(page, 512, nullptr));

    // If the codes were compared, the computed 00 00 00 and the erased FF FF FF would differ in 24
    // bits and the page would fail.
    std::vector<uint8_t> erased(512 + 16, 0xFF);
    erased[7] = 0x00; // not a code-protected page: its spare reads erased
    EXPECT_TRUE(check_page_ecc(erased, 512, nullptr));
    EXPECT_EQ(erased[7], 0x00);
}

TEST(NpflRba, AreaFromDensityAndStart)
{
    struct CASE
    {
        const char* name;
        uint64_t size;
        uint32_t blocks;
        uint32_t start;
        std::optional<RBA> rba;
    };
    // The block size is size / blocks: 128 MB / 1024 = 128 KB, so start 0x200000 is block 16 and
    // 21 blocks end with block 36. 16 MB / 1024 = 16 KB, where 24 blocks end at 0x5FFFF. The third
    // case starts in block 1023, the last one, so the area cannot fit.
    const CASE cases[] = {
        {"1 Gbit, 21 blocks of 128 KB", 128ull << 20, 1024, 0x200000, RBA_1G},
        {"128 Mbit of 16 KB blocks", 16ull << 20, 1024, 0, RBA{0, 0x5FFFF, 0, 23}},
        {"area running past the end", 128ull << 20, 1024, (128u << 20) - 0x20000, std::nullopt},
        {"start past the end", 16ull << 20, 1024, 0x7FFE0000, std::nullopt},
        {"no blocks", 16ull << 20, 0, 0, std::nullopt},
    };
    for (const CASE& c : cases) {
        const std::optional<RBA> rba = reserved_block_area(c.size, c.blocks, c.start);
        ASSERT_EQ(rba.has_value(), c.rba.has_value()) << c.name;
        if (!rba)
            continue;
        EXPECT_EQ(rba->start, c.rba->start) << c.name;
        EXPECT_EQ(rba->end, c.rba->end) << c.name;
        EXPECT_EQ(rba->first_block, c.rba->first_block) << c.name;
        EXPECT_EQ(rba->last_block, c.rba->last_block) << c.name;
    }
}

// A table is 0xA1, a flag byte of 0 or 1 and a 16-bit entry count, then four bytes for each entry:
// the bad block and its replacement, high byte first.
TEST(NpflBbt, ParsesOnlyWellFormedTables)
{
    const std::vector<uint8_t> two = {0xA1, 0x00, 0x00, 0x02, 0x00, 0x05, 0x00, 0x40, 0x00, 0x07, 0x00, 0x41};
    const std::optional<BBT> table = parse_bbt(two, RBA_1G);
    ASSERT_TRUE(table);
    EXPECT_FALSE(table->flag);
    ASSERT_EQ(table->entries.size(), 2u);
    EXPECT_EQ(table->entries[0].bad, 5u);
    EXPECT_EQ(table->entries[0].replacement, 64u);
    EXPECT_EQ(table->entries[1].bad, 7u);
    EXPECT_EQ(table->entries[1].replacement, 65u);

    struct CASE
    {
        const char* name;
        std::vector<uint8_t> bytes;
        bool table;
    };
    const CASE cases[] = {
        {"flagged, empty", {0xA1, 0x01, 0x00, 0x00}, true},
        {"header A102", {0xA1, 0x02, 0x00, 0x00}, false},
        {"erased", {0xFF, 0xFF, 0xFF, 0xFF}, false},
        {"more entries than the RBA has blocks", {0xA1, 0x00, 0x00, 21}, false},
        {"entries beyond the bytes read", {0xA1, 0x00, 0x00, 0x02, 0x00, 0x05, 0x00, 0x40}, false},
        {"header cut short", {0xA1, 0x00}, false},
    };
    for (const CASE& c : cases)
        EXPECT_EQ(parse_bbt(c.bytes, RBA_1G).has_value(), c.table) << c.name;
    EXPECT_TRUE(parse_bbt(std::vector<uint8_t>{0xA1, 0x01, 0x00, 0x00}, RBA_1G)->flag);
}

// Entries are written in order of their bad block, whatever order they are given in, and 0xFF
// fills the rest up to a multiple of the page size.
TEST(NpflBbt, WrittenSortedPaddedAndReadBack)
{
    const BBT table{true, {{9, 66}, {3, 64}, {5, 65}}};
    const std::vector<uint8_t> bytes = encode_bbt(table, 512);
    ASSERT_EQ(bytes.size(), 512u);
    const std::vector<uint8_t> head = {0xA1, 0x01, 0x00, 0x03, 0, 3, 0, 64, 0, 5, 0, 65, 0, 9, 0, 66};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));
    EXPECT_TRUE(std::all_of(bytes.begin() + 16, bytes.end(), [](uint8_t b) { return b == 0xFF; }));

    const std::optional<BBT> back = parse_bbt(bytes, RBA{0, 0, 0, 100});
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->flag);
    ASSERT_EQ(back->entries.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(back->entries[i].bad, (std::array<uint32_t, 3>{3, 5, 9})[i]);
    // 4 + 200 * 4 = 804 bytes do not fit in 512, so the table grows to two pages.
    EXPECT_EQ(encode_bbt(BBT{false, std::vector<BBT_ENTRY>(200, {1, 2})}, 512).size(), 1024u);
}

// Block 3 appears twice and the order of its two entries is left open, so the pair check passes
// over them. 65535 is the largest block number a table entry's 16-bit field can hold.
TEST(NpflBbt, SortKeepsPairsTogether)
{
    std::vector<BBT_ENTRY> entries = {{900, 20}, {3, 17}, {500, 19}, {3, 18}, {1, 16}, {65535, 21}};
    sort_bad_blocks(entries);
    for (std::size_t i = 1; i < entries.size(); ++i)
        EXPECT_LE(entries[i - 1].bad, entries[i].bad);
    const std::pair<uint32_t, uint32_t> pairs[] = {{1, 16}, {500, 19}, {900, 20}, {65535, 21}};
    for (const auto& pair : pairs)
        EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const BBT_ENTRY& e) {
            return e.bad == pair.first && e.replacement == pair.second;
        }));
}

// The candidate is the largest of the cursor, the first RBA block and one more than the highest
// replacement in either list. It must lie below the table block or, when that is 0 for no table,
// below the last RBA block.
TEST(NpflBbt, ReplacementSearchNeverCollides)
{
    struct CASE
    {
        const char* name;
        uint32_t cursor;
        uint32_t table_block;
        std::vector<BBT_ENTRY> table;
        std::vector<uint32_t> new_list;
        std::optional<uint32_t> candidate;
    };
    // Replacements 20, 16 and 17 give 21; cursor 23 wins over 16 + 1; with the table at block 30,
    // a replacement in 29 leads to 30 and so to no candidate.
    const CASE cases[] = {
        {"empty RBA, no table", 0, 0, {}, {}, 16},
        {"above the table's replacements", 0, 36, {{5, 16}, {7, 17}}, {}, 18},
        // The rule "larger of the last two replacements" misses a larger one earlier in the sorted table.
        {"largest replacement anywhere in the table", 0, 36, {{2, 20}, {5, 16}, {7, 17}}, {}, 21},
        {"new list outranks the table", 0, 36, {{5, 16}}, {19, 18}, 20},
        {"new list below the table's replacements", 0, 36, {{5, 25}}, {17, 18}, 26},
        {"cursor past a failed candidate", 23, 36, {{5, 16}}, {}, 23},
        {"up to just below the table block", 0, 36, {{5, 34}}, {}, 35},
        {"no block left below the table block", 0, 36, {}, {35}, std::nullopt},
        {"table moved down: nothing at or above it", 0, 30, {{5, 29}}, {}, std::nullopt},
        {"without a table the last block stays free", 0, 0, {}, {34}, 35},
        {"without a table and full", 0, 0, {}, {35}, std::nullopt},
        {"cursor beyond the RBA", 40, 36, {}, {}, std::nullopt},
    };
    for (const CASE& c : cases)
        EXPECT_EQ(replacement_candidate(c.cursor, RBA_1G, c.table_block, c.table, c.new_list), c.candidate) << c.name;
}

// The block must lie inside the RBA and above the highest replacement, wherever that entry stands
// in the list, or the table would land on a block already used as a replacement.
TEST(NpflBbt, TableWriterStopsAboveTheReplacements)
{
    struct CASE
    {
        const char* name;
        int64_t candidate;
        std::vector<BBT_ENTRY> table;
        std::optional<uint32_t> block;
    };
    const CASE cases[] = {
        {"last RBA block", 36, {}, 36},
        {"one block down", 35, {{5, 16}}, 35},
        {"bottom of the RBA without entries", 16, {}, 16},
        {"below the RBA", 15, {}, std::nullopt},
        {"the highest replacement", 20, {{900, 20}, {5, 16}}, std::nullopt},
        {"just above it", 21, {{900, 20}, {5, 16}}, 21},
        {"a replacement above the largest bad block", 17, {{3, 17}, {2, 16}}, std::nullopt},
        {"above the RBA", 37, {}, std::nullopt},
    };
    for (const CASE& c : cases)
        EXPECT_EQ(bbt_write_candidate(c.candidate, RBA_1G, c.table), c.block) << c.name;
}
