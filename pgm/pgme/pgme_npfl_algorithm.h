// The NAND loader: the software ECC of small-page devices, the bad-block table kept in the reserved
// block area (RBA) of the flash, and the choice of replacement blocks. The pieces here are plain
// computations on bytes and block numbers; the algorithm class drives the flash through the loader
// node and uses them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace npfl
{
// ---- Software ECC: a three-byte Hamming code over each 128-byte chunk of page data ----

constexpr std::size_t ECC_CHUNK_BYTES = 128;
using ECC_TRIPLE = std::array<uint8_t, 3>;

ECC_TRIPLE compute_ecc(std::span<const uint8_t, ECC_CHUNK_BYTES> chunk);

enum class ECC_STATUS
{
    NO_ERROR,      // the data and the stored code agree
    ECC_ERROR,     // one bit of the stored code is wrong; the data is right
    CORRECTED,     // one data bit was wrong and has been flipped back
    UNCORRECTABLE, // anything else
};

struct ECC_CHECK
{
    ECC_STATUS status = ECC_STATUS::NO_ERROR;
    unsigned byte_index = 0; // of the corrected bit (CORRECTED only)
    unsigned bit = 0;
};

// Compares the code computed over the chunk with the stored one and corrects a single wrong data bit
// in the chunk. A single-bit error is recognised only when every parity pair differs in exactly one
// bit; any other pattern is uncorrectable.
ECC_CHECK check_ecc(const ECC_TRIPLE& computed, const ECC_TRIPLE& stored, std::span<uint8_t, ECC_CHUNK_BYTES> chunk);

// The debug text of a check's outcome.
std::string ecc_check_text(const ECC_CHECK& check);

// An erased or foreign spare area: bits that a code always has clear are set.
bool ecc_triple_plausible(const ECC_TRIPLE& stored);

// Offset of chunk k's stored triple in a buffer holding the page data (page_bytes) then the spare.
std::size_t stored_ecc_offset(std::size_t page_bytes, std::size_t chunk);

// The spare bytes written after a page of data on an 8-bit bus: FF FF, chunk 0's code, FF, the codes
// of the other chunks. Without data the page counts as erased (its codes are all zero).
std::vector<uint8_t> spare_ecc_bytes(std::span<const uint8_t> page, bool has_data);

// Checks and corrects every chunk of a page read with its spare area (data then spare); a triple that
// cannot be a code ends the checking with the data accepted. False when a chunk is uncorrectable.
bool check_page_ecc(std::span<uint8_t> page_with_spare, std::size_t page_bytes, std::vector<std::string>* texts);

// ---- Reserved block area ----

struct RBA
{
    uint32_t start = 0; // first and last byte address
    uint32_t end = 0;
    uint32_t first_block = 0;
    uint32_t last_block = 0;
};

// The RBA of a device: 2 % of its size rounded up to 128 KB, from the start the loader reports.
// Nothing when the area does not lie inside the device.
std::optional<RBA> reserved_block_area(uint64_t size_bytes, uint32_t block_count, uint32_t rba_start);

// ---- The bad-block table ----

struct BBT_ENTRY
{
    uint32_t bad = 0;
    uint32_t replacement = 0;
};

struct BBT
{
    bool flag = false; // written after the whole flash child had been erased or programmed
    std::vector<BBT_ENTRY> entries;
};

constexpr uint16_t BBT_HEADER = 0xA100;

// Whether the first bus word of a page is a table header (0xA100 or 0xA101).
bool is_bbt_header(uint16_t word);

// Parses a table from the bytes read of a page (8-bit bus layout). Nothing when the header is wrong,
// when it claims more entries than the RBA has blocks or than the bytes read hold.
std::optional<BBT> parse_bbt(std::span<const uint8_t> bytes, const RBA& rba);

// Sorts the entries by ascending bad block number.
void sort_bad_blocks(std::vector<BBT_ENTRY>& entries);

// The table's byte stream padded with 0xFF to whole pages (sorted entries, 8-bit bus layout).
std::vector<uint8_t> encode_bbt(const BBT& table, std::size_t page_bytes);

// The largest replacement block of the table and of the new list, 0 when there is none.
uint32_t highest_replacement(std::span<const BBT_ENTRY> table, std::span<const uint32_t> new_list);

// The block the table writer may try next, walking down from `candidate`; nothing when the walk
// reaches the bottom of the RBA or a block in use as a replacement.
std::optional<uint32_t> bbt_write_candidate(int64_t candidate, const RBA& rba, std::span<const BBT_ENTRY> table);

// The next block the replacement search may hand out at or after `cursor`: above every replacement of
// the table and of the new list, never the table's block (the last RBA block without a table yet),
// never above the RBA. Nothing when the RBA is used up.
std::optional<uint32_t> replacement_candidate(uint32_t cursor, const RBA& rba, uint32_t table_block,
                                              std::span<const BBT_ENTRY> table, std::span<const uint32_t> new_list);
} // namespace npfl
