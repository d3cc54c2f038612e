// The NAND loader: PGME_NPFL_ALGORITHM drives a NAND flash behind an FPGA through the NAND loader
// node of the FPGA's debug hub. The plain pieces (namespace npfl) are the software ECC of small-page
// devices, the bad-block table kept in the reserved block area (RBA) of the flash, and the choice of
// replacement blocks: computations on bytes and block numbers that the class uses.
#pragma once

#include "pgm/pgme/pgme_loader_algorithm.h"
#include "platform/corelib/corelib_bytes.h"
#include "platform/debughub/debughub_api.h"
#include "platform/devdb/devdb_nand.h"

#include <array>
#include <functional>
#include <cstdint>
#include <optional>
#include <set>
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

// What every initialisation sets for the process (the last one wins).
struct PGME_NPFL_SETTINGS
{
    bool ecc_enabled = false;
    unsigned page_read_wait_us = 25;
    bool full_chip_erase = false;
    bool verify_with_header_disabled = true;
    bool extended_debug = false;
    unsigned loader_version = 0;
};

class PGME_NPFL_ALGORITHM final : public PGME_LOADER_ALGORITHM
{
public:
    PGME_NPFL_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* chain, HWL_CHAIN* hwl_chain, int hardware_id);
    ~PGME_NPFL_ALGORITHM();

    bool init(int device_index) override;
    bool end(int device_index) override;

    // ---- Stages (engage calls erase and read_back directly) ----
    // Erases the blocks of the children asking for erase (for program when program_requested),
    // replacing bad blocks from the reserved area and keeping the bad-block table up to date.
    bool erase(int device_index, bool program_requested);
    using PGME_JTAG_ALGORITHM::erase;
    unsigned program(int device_index) override;
    // Examine when examine, else verify when verify, else blank-check; redirected through the table.
    bool read_back(int device_index, bool verify, bool examine);
    unsigned blank_check(int device_index) override { return read_back(device_index, false, false) ? 1 : 0; }
    unsigned verify(int device_index) override { return read_back(device_index, true, false) ? 1 : 0; }
    unsigned exam(int device_index) override { return read_back(device_index, false, true) ? 1 : 0; }
    // Adds the bytes and blocks of the NAND children of the first active position that take every
    // bit of op_mask.
    void count_operation_blocks(uint64_t* bytes, uint64_t* blocks, unsigned op_mask);

    // ---- The bad-block table in the flash ----
    // Searches the reserved area from its last block down (page 0, then page 16 of each) and loads
    // the table; false when there is none or it is rejected.
    bool find_bad_block_table();
    // After find_bad_block_table: a page of the reserved area could not be read.
    bool bbt_unreadable() const { return m_bbt_unreadable; }
    // Sorts and writes the in-memory table with the flag into the table's block, or the next lower
    // usable one; never into a block in use as a replacement.
    bool write_bad_block_table(bool flag);
    const std::vector<npfl::BBT_ENTRY>& bbt_entries() const { return m_bbt_entries; }
    void set_bbt_entries(std::vector<npfl::BBT_ENTRY> entries) { m_bbt_entries = std::move(entries); }
    uint32_t bbt_block() const { return m_nand_bbt_block; }
    bool bbt_flag() const { return m_bbt_flag; }
    // The positions whose NAND children take part for the op mask, in npfl_devices().
    int collect_active_devices(int op_mask, bool flag, bool npfl);
    const std::vector<unsigned>& npfl_devices() const { return m_npfl_devices; }
    bool set_active_device(int address, int op_mask, int device_index, bool advance, bool reset_flash_index);
    using PGME_JTAG_ALGORITHM::set_active_device;
    // "NAND_<size>Mb" / "NAND_<size>Gb" of the flash behind the device, "" when none answers.
    std::string get_npfl_device_name(int index);
    bool identify_nand();

    static const PGME_NPFL_SETTINGS& settings() { return s_settings; }

    // Flash primitives.
    bool erase_block(uint32_t block);
    // The factory marker of a small-page block (pages 0 and 1); large-page blocks are good.
    bool is_block_good(uint32_t block);
    // Hands out, checks and erases the next replacement block from *cursor on, never one in use as a
    // replacement (of the table or of new_list) nor the table's block; false when the RBA is used up.
    bool find_replacement_block(uint32_t* cursor, uint32_t* replacement, std::span<const uint32_t> new_list,
                                unsigned* counter, uint32_t bad_block);

    // What initialisation found.
    bool node_found() const { return m_node_found; }
    const DEV_NAND_PART* part() const { return m_part ? &*m_part : nullptr; }
    uint64_t nand_size_bits() const { return m_nand_size_bits; }
    bool small_page() const { return m_small_page; }
    unsigned bus_width() const { return m_nand_bus_width; }
    uint32_t page_words() const { return m_nand_page_words; }
    uint32_t single_page_size() const { return m_nand_single_page_size; }
    const npfl::RBA& rba() const { return m_rba; }

private:
    struct CHILD_RANGE
    {
        unsigned index = 0;      // among the element's children
        uint32_t start = 0;      // bytes
        uint32_t size = 0;       // bytes
        uint32_t first_block = 0;
        uint32_t last_block = 0;
    };

    // Node protocol.
    bool select_node_mode(unsigned mode);
    bool shift_bus_word(unsigned mode, uint16_t in, uint16_t* out);
    bool write_command(uint8_t command);
    bool write_address_byte(uint8_t address);
    bool read_bus_word(uint16_t* word);
    bool delay(unsigned long microseconds);
    bool read_pfl_info(uint32_t* info, bool wait_for_access);
    bool write_address_cycles(unsigned count);
    bool wait_status(uint16_t* status, bool check_rewrite);
    bool setup_page_read(bool second_half, bool spare_area, bool command_only);
    bool read_status_value(unsigned count, uint32_t* value);
    // count bus words of the page being read: in bytes (16-bit words high byte first).
    bool read_words(unsigned count, uint8_t* bytes);
    // The same into the buffer of every active position (16-bit words low byte first).
    bool read_page_words(unsigned count, std::vector<std::vector<uint8_t>>& buffers);
    // The page read with the loader's page header: uniform groups of 32 words are not shifted out.
    bool read_page_with_header(unsigned count, std::vector<std::vector<uint8_t>>& buffers, bool second_half);
    void set_page_address(uint32_t block, uint32_t page, uint32_t column);
    // Shifts the spare bytes (FF FF, codes) of a page through the data-input register.
    bool write_spare_ecc(std::span<uint8_t> page, bool has_data);
    // Programs one page (the address already set): the pointer command on a small-page device, the
    // words, the spare codes of a small-page device with ECC, the confirm and the status.
    bool program_page(uint8_t pointer, std::span<const uint8_t> words, std::span<uint8_t> ecc_page, bool has_data,
                      uint16_t* status, bool* spare_failed);
    bool lock_node();

    // The table in the flash.
    bool read_table_header(uint32_t block, uint32_t page, uint16_t* header);
    bool write_table_pages(uint32_t block, const std::vector<uint8_t>& stream);
    void clear_table_header(uint32_t block);

    // Stages.
    struct PAGE_START
    {
        uint32_t page = 0;
        uint32_t column = 0;
        bool second_half = false;
    };
    PAGE_START page_start(uint32_t start) const;
    // A child the program stage writes: where its data come from and where they go.
    struct PLACED_CHILD
    {
        const PGM_CHAIN_ELEMENT* element = nullptr;
        CHILD_RANGE range;
    };
    struct ERASE_RUN
    {
        std::vector<uint32_t> new_bad, new_replacement;
        uint32_t cursor = 0;
        unsigned marker_bad = 0, erase_failed = 0;
        uint64_t blocks_done = 0, total_blocks = 0;
        // Blocks already erased (or replaced) by this run: children may share a block.
        std::set<uint32_t> erased;
    };
    struct PROGRAM_RUN
    {
        std::vector<uint32_t> new_bad, new_replacement;
        uint32_t cursor = 0;
        unsigned failures = 0;
        uint64_t bytes_done = 0, total_bytes = 0;
    };
    enum class READ_JOB
    {
        EXAMINE,
        VERIFY,
        BLANK_CHECK,
    };
    struct READ_RUN
    {
        READ_JOB job = READ_JOB::VERIFY;
        unsigned position = 0;
        uint64_t bytes_done = 0, total_bytes = 0;
    };

    bool stop_requested() const;
    void report_progress(uint64_t done, uint64_t total);
    void reset_progress();
    // The NAND child (the m_flash_index-th child whose display name contains "NAND"), or -1.
    int nand_child(const PGM_CHAIN_ELEMENT& element) const;
    CHILD_RANGE child_range(const PGM_CHAIN_ELEMENT& element, unsigned child) const;
    bool in_rba(uint32_t block) const { return block >= m_rba.first_block && block <= m_rba.last_block; }
    const npfl::BBT_ENTRY* table_entry(uint32_t block) const;
    npfl::BBT_ENTRY* table_entry(uint32_t block);
    // Offers `take` the blocks the replacement rule allows, from *cursor on, until it accepts one;
    // the cursor moves past every block offered. Nothing when the reserved area is used up.
    std::optional<uint32_t> walk_replacements(uint32_t* cursor, std::span<const uint32_t> new_list,
                                              const std::function<bool(uint32_t)>& take);
    // Merges the new entries in front of the table; false (with the message) when the total exceeds
    // the reserved area.
    bool merge_new_entries(const std::vector<uint32_t>& bad, const std::vector<uint32_t>& replacement);
    // Says that `total` bad blocks do not fit the reserved area.
    void post_area_exceeded(std::size_t total) const;
    void forget_table();
    // Refuses (with its message) an image that the stages could not place whole: past the flash's
    // end, not whole bytes, or with data in the reserved area.
    bool check_images(int device_index);
    bool check_image(const PGM_CHAIN_ELEMENT& element, unsigned child, unsigned device_number);
    // The bytes of a child's programming data from `offset` on into `out` (0xFF past the data).
    void image_bytes(const PGM_CHAIN_ELEMENT& element, unsigned child, uint64_t offset, std::span<uint8_t> out) const;

    using CHILD_WORK = std::function<bool(PGM_CHAIN_ELEMENT& element, const CHILD_RANGE& child, bool is_nand_child,
                                          unsigned position)>;
    // The children of the active positions in range that take part (a mask bit of `wanted`), from
    // each element's NAND child on: the stage is announced once, each child's start and size
    // printed and `work` done; `seen` (when given) sees every child's mask. *whole_child tells
    // that the NAND child itself took part. Stops at a stop request, or with false when work fails.
    bool walk_children(int device_index, unsigned wanted, const char* announcement,
                       const std::function<void(unsigned mask)>& seen, const CHILD_WORK& work, bool* whole_child);
    bool erase_child(const CHILD_RANGE& child, bool full_chip, bool table_found, ERASE_RUN& run);
    bool erase_own_block(uint32_t block, bool table_found, ERASE_RUN& run);
    // Programs the blocks that the children of one position cover, each block once with the data of
    // every child lying in it.
    bool program_children(const std::vector<PLACED_CHILD>& children, PROGRAM_RUN& run);
    bool program_block(uint32_t block, const std::vector<PLACED_CHILD>& children, PROGRAM_RUN& run);
    // Writes the pages of `block` that the children cover into `target` (the block or its replacement).
    bool program_block_pages(uint32_t block, uint32_t target, const std::vector<PLACED_CHILD>& children,
                             unsigned* failures);
    // The page at `address` as the children give it (0xFF where none lies), in `page`; the column of
    // its first byte that a child covers, nothing when none does.
    std::optional<uint32_t> assemble_page(const std::vector<PLACED_CHILD>& children, uint64_t address,
                                          std::span<uint8_t> page) const;
    bool read_back_child(const PGM_CHAIN_ELEMENT& element, const CHILD_RANGE& child, bool is_nand_child,
                         bool table_found, READ_RUN& run, MEM_BYTES& examined);
    bool read_checked_page(uint32_t block, uint32_t page, uint32_t at, bool second_half, bool header, unsigned position,
                           std::vector<uint8_t>& page_bytes);
    bool compare_page(std::span<const uint8_t> read, std::span<const uint8_t> expected, uint32_t address, bool verify,
                      unsigned position);
    void keep_examined(PGM_CHAIN_ELEMENT& element, unsigned child, MEM_BYTES examined);

    // Initialisation.
    void read_settings();
    bool find_loader(const char* hardware_name);
    bool open_loader(DHUB_HUB hub, unsigned index, unsigned position);
    bool check_reserved_start(unsigned position);
    // Refuses the flash of the first active position, saying why (nothing while naming the flash).
    void refuse_flash(const std::string& reason) const;
    bool reset_nand();
    bool set_device_ecc();
    std::optional<DEV_NAND_PART> match_part(uint16_t id) const;
    bool take_geometry(const DEV_NAND_PART& part);
    void release_node();

    static PGME_NPFL_SETTINGS s_settings;

    int m_hardware_id;
    bool m_node_found = false;
    bool m_naming = false;   // init runs for a name query
    std::optional<DEV_NAND_PART> m_part;
    uint64_t m_nand_size_bits = 0;
    uint32_t m_nand_block_count = 0;
    uint32_t m_nand_pages_per_block = 0;
    unsigned m_nand_bus_width = 8;
    unsigned m_nand_bad_block_marker = 1;
    uint32_t m_nand_block_words = 0;
    uint32_t m_nand_page_words = 0;
    uint32_t m_nand_spare_words = 0;
    uint32_t m_nand_single_page_size = 0;
    uint32_t m_rba_start = 0;
    npfl::RBA m_rba;
    bool m_small_page = true;
    std::vector<unsigned> m_npfl_devices;
    DHUB_NODE m_node = 0;
    bool m_node_open = false;
    std::vector<DHUB_HUB> m_hubs;
    int m_node_mode = 15;
    std::array<uint32_t, 4> m_address_cycles{};
    uint32_t m_nand_bbt_block = 0;
    std::vector<npfl::BBT_ENTRY> m_bbt_entries;
    bool m_bbt_flag = false;
    // The last search for the table could not read a page it looked at: whether a table is there is
    // unknown, so no stage may go on as if there were none.
    bool m_bbt_unreadable = false;
    // The last wait_status could not read the status (a failed shift or delay, not a status value).
    bool m_status_unread = false;
    bool m_bbt_write_pending = false;
};
