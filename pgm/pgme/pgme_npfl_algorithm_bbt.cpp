// The reserved block area of a NAND device, the bad-block table's format in the flash and the choice
// of replacement blocks and of the block that holds the table.
#include "pgm/pgme/pgme_npfl_algorithm.h"

#include <algorithm>

namespace npfl
{
namespace
{
constexpr uint64_t RBA_GRANULE = 0x20000;
constexpr std::size_t BBT_HEADER_BYTES = 4;
constexpr std::size_t BBT_ENTRY_BYTES = 4;

// Does no bounds check of its own: parse_bbt makes sure that both bytes exist before each call.
uint32_t be16(std::span<const uint8_t> bytes, std::size_t at)
{
    return static_cast<uint32_t>(bytes[at]) << 8 | bytes[at + 1];
}

// High byte first, as be16 reads it. Bits above the low 16 are dropped, so block numbers and
// counts must stay below 0x10000.
void put_be16(std::vector<uint8_t>& bytes, uint32_t value)
{
    bytes.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
    bytes.push_back(static_cast<uint8_t>(value & 0xFF));
}
} // namespace

std::optional<RBA> reserved_block_area(uint64_t size_bytes, uint32_t block_count, uint32_t rba_start)
{
    if (block_count == 0 || size_bytes % block_count != 0)
        return std::nullopt;
    // For a 64 MB device 2 % is 1342177 bytes, rounded up to 11 granules or 0x160000. With 4096
    // blocks and a start of 0x3EA0000 the area ends at 0x3FFFFFF and covers blocks 4008 to 4095.
    uint64_t size = size_bytes * 2 / 100;
    if (size % RBA_GRANULE != 0)
        size += RBA_GRANULE - size % RBA_GRANULE;
    // Inclusive, and summed in 64 bits so that a start near 4 GB cannot wrap and pass the size
    // test.
    const uint64_t end = uint64_t{rba_start} + size - 1;
    if (size == 0 || end >= size_bytes)
        return std::nullopt;
    const uint64_t block_bytes = size_bytes / block_count;
    return RBA{rba_start, static_cast<uint32_t>(end), static_cast<uint32_t>(rba_start / block_bytes),
               static_cast<uint32_t>(end / block_bytes)};
}

bool is_bbt_header(uint16_t word)
{
    return (word & 0xFFFE) == BBT_HEADER;
}

std::optional<BBT> parse_bbt(std::span<const uint8_t> bytes, const RBA& rba)
{
    if (bytes.size() < BBT_HEADER_BYTES || !is_bbt_header(static_cast<uint16_t>(be16(bytes, 0))))
        return std::nullopt;
    const uint32_t count = be16(bytes, 2);
    // The limit is one less than the number of blocks, which leaves one for the table: blocks 4008
    // to 4095 allow 87 entries. The second test keeps the loop inside the bytes read.
    if (count > rba.last_block - rba.first_block || BBT_HEADER_BYTES + BBT_ENTRY_BYTES * count > bytes.size())
        return std::nullopt;
    BBT table{bytes[1] == 0x01, {}};
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = BBT_HEADER_BYTES + BBT_ENTRY_BYTES * i;
        table.entries.push_back({be16(bytes, at), be16(bytes, at + 2)});
    }
    return table;
}

void sort_bad_blocks(std::vector<BBT_ENTRY>& entries)
{
    std::sort(entries.begin(), entries.end(), [](const BBT_ENTRY& a, const BBT_ENTRY& b) { return a.bad < b.bad; });
}

std::vector<uint8_t> encode_bbt(const BBT& table, std::size_t page_bytes)
{
    std::vector<BBT_ENTRY> entries = table.entries;
    sort_bad_blocks(entries);
    std::vector<uint8_t> bytes;
    put_be16(bytes, BBT_HEADER | (table.flag ? 1u : 0u));
    put_be16(bytes, static_cast<uint32_t>(entries.size()));
    for (const BBT_ENTRY& e : entries) {
        put_be16(bytes, e.bad);
        put_be16(bytes, e.replacement);
    }
    // Rounds up: 200 entries take 804 bytes, so two pages of 512.
    const std::size_t pages = page_bytes == 0 ? 1 : (bytes.size() + page_bytes - 1) / page_bytes;
    bytes.resize(pages * page_bytes, 0xFF);
    return bytes;
}

uint32_t highest_replacement(std::span<const BBT_ENTRY> table, std::span<const uint32_t> new_list)
{
    uint32_t highest = 0;
    for (const BBT_ENTRY& e : table)
        highest = std::max(highest, e.replacement);
    for (uint32_t block : new_list)
        highest = std::max(highest, block);
    return highest;
}

std::optional<uint32_t> bbt_write_candidate(int64_t candidate, const RBA& rba, std::span<const BBT_ENTRY> table)
{
    // The candidate is signed and 64 bits wide, so a walk that steps below block 0 ends here
    // instead of wrapping to a high block.
    if (candidate < rba.first_block || candidate > rba.last_block)
        return std::nullopt;
    // Replacements grow upwards and the table moves downwards, so everything up to the highest
    // replacement counts as taken, gaps included.
    if (!table.empty() && candidate <= highest_replacement(table, {}))
        return std::nullopt;
    return static_cast<uint32_t>(candidate);
}

std::optional<uint32_t> replacement_candidate(uint32_t cursor, const RBA& rba, uint32_t table_block,
                                              std::span<const BBT_ENTRY> table, std::span<const uint32_t> new_list)
{
    const bool any = !table.empty() || !new_list.empty();
    // Without this distinction empty lists would look like a replacement in block 0. With
    // replacements 4008 and 4010 the search starts at 4011, even if the cursor is lower; 4009 is
    // not offered again.
    const uint64_t above_used = any ? uint64_t{highest_replacement(table, new_list)} + 1 : 0;
    const uint64_t start = std::max({uint64_t{cursor}, uint64_t{rba.first_block}, above_used});
    // Block 0 stands for "no table yet". The search stops below the kept block, so that a table
    // can still be written there.
    const uint32_t kept = table_block != 0 ? table_block : rba.last_block;
    if (kept <= rba.first_block || start >= kept)
        return std::nullopt;
    return static_cast<uint32_t>(start);
}
} // namespace npfl
