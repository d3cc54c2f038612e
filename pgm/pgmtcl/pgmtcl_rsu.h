// Remote System Update records read from the QSPI flash behind an SDM: the configuration pointer
// block (the addresses of the configuration images) and the sub-partition table (the named flash
// regions), and the parsers that build them from the bytes read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class PGMTCL_RSU_CONFIG_POINTER_BLOCK
{
public:
    static uint32_t get_magic_num() { return 0x57789609; }

    uint32_t get_header_size() const { return m_header_size; }
    void set_header_size(uint32_t value) { m_header_size = value; }
    uint32_t get_block_size() const { return m_block_size; }
    void set_block_size(uint32_t value) { m_block_size = value; }
    uint32_t get_offset_to_pointers() const { return m_offset_to_pointers; }
    void set_offset_to_pointers(uint32_t value) { m_offset_to_pointers = value; }
    uint32_t get_total_pointer_slots() const { return m_total_pointer_slots; }
    void set_total_pointer_slots(uint32_t value) { m_total_pointer_slots = value; }

    void add_pointer(uint64_t pointer) { m_pointers.push_back(pointer); }
    void clear_pointers() { m_pointers.clear(); }
    uint32_t get_pointers_count() const { return static_cast<uint32_t>(m_pointers.size()); }
    // Throws std::out_of_range for an index at or beyond the count.
    uint64_t get_pointer(uint32_t index) const;

private:
    uint32_t m_header_size = 0;
    uint32_t m_block_size = 0;
    uint32_t m_offset_to_pointers = 0;
    uint32_t m_total_pointer_slots = 0;
    std::vector<uint64_t> m_pointers;
};

struct PGMTCL_RSU_SUB_PARTITION
{
    std::string name;
    uint64_t offset = 0;
    uint32_t length = 0;
    uint32_t flags = 0;
};

class PGMTCL_RSU_SUB_PARTITION_TABLE
{
public:
    static uint32_t get_magic_num() { return 0x57713427; }

    uint32_t get_version() const { return m_version; }
    void set_version(uint32_t value) { m_version = value; }
    uint32_t get_checksum() const { return m_checksum; }
    void set_checksum(uint32_t value) { m_checksum = value; }

    void add_partition(PGMTCL_RSU_SUB_PARTITION partition) { m_partitions.push_back(std::move(partition)); }
    void clear_partitions() { m_partitions.clear(); }
    uint32_t get_partitions_count() const { return static_cast<uint32_t>(m_partitions.size()); }
    // Throws std::out_of_range for an index at or beyond the count.
    const PGMTCL_RSU_SUB_PARTITION* get_partition(uint32_t index) const;

private:
    uint32_t m_version = 0;
    uint32_t m_checksum = 0;
    std::vector<PGMTCL_RSU_SUB_PARTITION> m_partitions;
};

// ---- Flash layouts ------------------------------------------------------------------------------
// The address block at flash address 0x1F00 (64 words) holds the addresses of both copies of each
// record; each record is read as 1024 words. Every field is little-endian.
namespace pgmtcl_rsu {

constexpr uint32_t ADDRESS_BLOCK_OFFSET = 0x1F00;
constexpr uint32_t ADDRESS_BLOCK_WORDS = 64;
constexpr uint32_t RECORD_WORDS = 1024;

struct RECORD_ADDRESSES
{
    uint32_t copy0 = 0;
    uint32_t copy1 = 0;
};

// The two addresses of the pointer block or of the sub-partition table in an address block of
// n_words words; both 0 when the block is too short to hold them.
RECORD_ADDRESSES cpb_addresses(const uint32_t* words, size_t n_words);
RECORD_ADDRESSES spt_addresses(const uint32_t* words, size_t n_words);
// An address is usable unless it is 0 or erased flash.
bool is_valid_address(uint32_t address);

// Parse a record from the words read; false when the magic number is wrong or when its pointer
// slots or partition entries would reach past the words read (a count or offset that flash got
// wrong is refused, not followed).
bool parse_cpb(const uint32_t* words, size_t n_words, PGMTCL_RSU_CONFIG_POINTER_BLOCK& block);
bool parse_spt(const uint32_t* words, size_t n_words, PGMTCL_RSU_SUB_PARTITION_TABLE& table);

// The fields of one record in `size` bytes from its first byte, for readers that walk a record
// themselves (the flash-image report). Each is false, with the record untouched, when the field
// does not lie inside the bytes.
constexpr uint64_t EMPTY_POINTER_SLOT = ~uint64_t(0);
constexpr uint32_t SPT_ENTRY_BYTES = 32;
// The four header numbers of a pointer block; also false when the magic number is wrong.
bool read_cpb_header(const unsigned char* bytes, size_t size, PGMTCL_RSU_CONFIG_POINTER_BLOCK& block);
// The pointer slot at a byte offset of the block.
bool read_cpb_slot(const unsigned char* bytes, size_t size, uint64_t offset, uint64_t& pointer);
// Version, checksum and partition count of a sub-partition table; its magic number is not checked.
bool read_spt_header(const unsigned char* bytes, size_t size, PGMTCL_RSU_SUB_PARTITION_TABLE& table, uint32_t& count);
// Partition entry k; the name ends at its first zero byte or after 16 bytes.
bool read_spt_entry(const unsigned char* bytes, size_t size, uint32_t k, PGMTCL_RSU_SUB_PARTITION& entry);

}  // namespace pgmtcl_rsu
