/*
 * Decodes the two RSU flash records, the configuration pointer block (CPB) and the sub-partition
 * table (SPT), from bytes already read. A caller can first take the records' addresses from a word
 * buffer, then parse a whole record, or read its header and entries piece by piece. All fields go
 * through LE_BYTES, whose holds must succeed before a read. Sizes and counts found in the data are
 * checked against the buffer before the entries are walked.
 */
#include "pgm/pgmtcl/pgmtcl_rsu.h"

#include <cstring>
#include <stdexcept>

namespace {

// Byte offsets into the word buffer, not word indexes: 48 is word 12 and 88 is word 22.
constexpr size_t CPB0_ADDRESS = 48;
constexpr size_t CPB1_ADDRESS = 56;
constexpr size_t SPT0_ADDRESS = 80;
constexpr size_t SPT1_ADDRESS = 88;

constexpr size_t CPB_HEADER_SIZE = 4;
constexpr size_t CPB_BLOCK_SIZE = 8;
constexpr size_t CPB_OFFSET_TO_POINTERS = 16;
constexpr size_t CPB_TOTAL_SLOTS = 20;

constexpr size_t SPT_VERSION = 4;
constexpr size_t SPT_COUNT = 8;
constexpr size_t SPT_CHECKSUM = 12;
constexpr size_t SPT_ENTRIES = 32;
constexpr size_t SPT_NAME_BYTES = 16;

// Little-endian fields of a word buffer, addressed in bytes.
class LE_BYTES
{
public:
    // A null buffer gets size 0, so holds refuses any field in it.
    LE_BYTES(const unsigned char* bytes, size_t size) : m_bytes(bytes), m_size(bytes ? size : 0) {}
    LE_BYTES(const uint32_t* words, size_t n_words)
        : LE_BYTES(reinterpret_cast<const unsigned char*>(words), words ? n_words * 4 : 0)
    {
    }

    size_t size() const { return m_size; }
    // Subtracting instead of adding offset and width avoids overflow. With size 100, offset 96 and
    // width 8, only 4 bytes remain and the answer is false.
    bool holds(size_t offset, size_t width) const { return offset <= m_size && width <= m_size - offset; }

    // Does no bounds check; call holds first.
    uint64_t read(size_t offset, size_t width) const
    {
        uint64_t value = 0;
        // Runs from the last byte down, so the first byte ends up lowest: 78 56 34 12 gives
        // 0x12345678.
        for (size_t i = width; i-- > 0;) {
            value = value << 8 | m_bytes[offset + i];
        }
        return value;
    }
    uint32_t u32(size_t offset) const { return static_cast<uint32_t>(read(offset, 4)); }
    uint64_t u64(size_t offset) const { return read(offset, 8); }

    std::string text(size_t offset, size_t width) const
    {
        const auto* start = reinterpret_cast<const char*>(m_bytes + offset);
        // A name that fills the whole field has no NUL, so the length is capped at width.
        return std::string(start, strnlen(start, width));
    }

private:
    const unsigned char* m_bytes;
    size_t m_size;
};

pgmtcl_rsu::RECORD_ADDRESSES addresses_at(const uint32_t* words, size_t n_words, size_t first, size_t second)
{
    const LE_BYTES bytes(words, n_words);
    // Both addresses must lie in the buffer; if either does not, neither is returned.
    if (!bytes.holds(first, 4) || !bytes.holds(second, 4)) {
        return {};
    }
    return {bytes.u32(first), bytes.u32(second)};
}

}  // namespace

uint64_t PGMTCL_RSU_CONFIG_POINTER_BLOCK::get_pointer(uint32_t index) const
{
    if (index >= m_pointers.size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    return m_pointers[index];
}

const PGMTCL_RSU_SUB_PARTITION* PGMTCL_RSU_SUB_PARTITION_TABLE::get_partition(uint32_t index) const
{
    if (index >= m_partitions.size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    return &m_partitions[index];
}

namespace pgmtcl_rsu {

RECORD_ADDRESSES cpb_addresses(const uint32_t* words, size_t n_words)
{
    return addresses_at(words, n_words, CPB0_ADDRESS, CPB1_ADDRESS);
}

RECORD_ADDRESSES spt_addresses(const uint32_t* words, size_t n_words)
{
    return addresses_at(words, n_words, SPT0_ADDRESS, SPT1_ADDRESS);
}

bool is_valid_address(uint32_t address)
{
    // Erased flash reads as all ones, so that value counts as no address, like zero.
    return address != 0 && address != 0xFFFFFFFF;
}

bool read_cpb_header(const unsigned char* bytes, size_t size, PGMTCL_RSU_CONFIG_POINTER_BLOCK& block)
{
    const LE_BYTES record(bytes, size);
    // Needs 24 bytes, up to the end of the slot count. The block is left untouched on failure.
    if (!record.holds(0, CPB_TOTAL_SLOTS + 4) || record.u32(0) != PGMTCL_RSU_CONFIG_POINTER_BLOCK::get_magic_num()) {
        return false;
    }
    block.set_header_size(record.u32(CPB_HEADER_SIZE));
    block.set_block_size(record.u32(CPB_BLOCK_SIZE));
    block.set_offset_to_pointers(record.u32(CPB_OFFSET_TO_POINTERS));
    block.set_total_pointer_slots(record.u32(CPB_TOTAL_SLOTS));
    return true;
}

bool read_cpb_slot(const unsigned char* bytes, size_t size, uint64_t offset, uint64_t& pointer)
{
    const LE_BYTES record(bytes, size);
    // The 64-bit offset is compared before the cast, which could cut it short where size_t is
    // narrower.
    if (offset > size || !record.holds(size_t(offset), 8)) {
        return false;
    }
    pointer = record.u64(size_t(offset));
    return true;
}

// Does not look at the magic number; parse_spt checks that before calling. The entry count goes to
// the caller, not into the table.
bool read_spt_header(const unsigned char* bytes, size_t size, PGMTCL_RSU_SUB_PARTITION_TABLE& table, uint32_t& count)
{
    const LE_BYTES record(bytes, size);
    if (!record.holds(0, SPT_CHECKSUM + 4)) {
        return false;
    }
    table.set_version(record.u32(SPT_VERSION));
    table.set_checksum(record.u32(SPT_CHECKSUM));
    count = record.u32(SPT_COUNT);
    return true;
}

bool read_spt_entry(const unsigned char* bytes, size_t size, uint32_t k, PGMTCL_RSU_SUB_PARTITION& entry)
{
    const LE_BYTES record(bytes, size);
    // Computed in 64 bits so that a large k cannot wrap round to an early entry.
    const uint64_t at = SPT_ENTRIES + uint64_t(k) * SPT_ENTRY_BYTES;
    if (at > size || !record.holds(size_t(at), SPT_ENTRY_BYTES)) {
        return false;
    }
    entry.name = record.text(size_t(at), SPT_NAME_BYTES);
    entry.offset = record.u64(size_t(at) + 16);
    entry.length = record.u32(size_t(at) + 24);
    entry.flags = record.u32(size_t(at) + 28);
    return true;
}

bool parse_cpb(const uint32_t* words, size_t n_words, PGMTCL_RSU_CONFIG_POINTER_BLOCK& block)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(words);
    const size_t size = words ? n_words * 4 : 0;
    if (!read_cpb_header(bytes, size, block)) {
        return false;
    }
    // Drops the pointers of an earlier parse. If the range check below then fails, the block keeps
    // the new header fields but has no pointers.
    block.clear_pointers();
    // Counts and offsets come from flash: a block whose slots reach past the bytes read is refused.
    const uint64_t first = block.get_offset_to_pointers() & ~uint64_t(3);
    // The start is rounded down to a multiple of 4, so 35 becomes 32, and 4 slots then end at 64.
    // The 64-bit sum cannot wrap.
    const uint64_t end = first + uint64_t(block.get_total_pointer_slots()) * 8;
    if (end > size) {
        return false;
    }
    for (uint64_t offset = first; offset < end; offset += 8) {
        uint64_t pointer = 0;
        read_cpb_slot(bytes, size, offset, pointer);
        // Empty slots are left out, so get_pointer counts used slots, not positions: with slots A,
        // empty, B, index 1 is B.
        if (pointer != EMPTY_POINTER_SLOT) {
            block.add_pointer(pointer);
        }
    }
    return true;
}

bool parse_spt(const uint32_t* words, size_t n_words, PGMTCL_RSU_SUB_PARTITION_TABLE& table)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(words);
    const size_t size = words ? n_words * 4 : 0;
    const LE_BYTES record(bytes, size);
    uint32_t count = 0;
    // The magic number is tested first, so a buffer that is not a table leaves the caller's object
    // unchanged.
    if (!record.holds(0, 4) || record.u32(0) != PGMTCL_RSU_SUB_PARTITION_TABLE::get_magic_num() ||
        !read_spt_header(bytes, size, table, count)) {
        return false;
    }
    table.clear_partitions();
    // A count whose entries reach past the bytes read is refused.
    if (SPT_ENTRIES + uint64_t(count) * SPT_ENTRY_BYTES > size) {
        return false;
    }
    for (uint32_t k = 0; k < count; ++k) {
        PGMTCL_RSU_SUB_PARTITION partition;
        // The result needs no test, as the check above has already shown that all count entries
        // fit.
        read_spt_entry(bytes, size, k, partition);
        table.add_partition(std::move(partition));
    }
    return true;
}

}  // namespace pgmtcl_rsu
