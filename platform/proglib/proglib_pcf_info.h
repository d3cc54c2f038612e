// Programming-configuration (PCF) records: what the programmer knows of a device's programming
// data and registers. A device record holds a container of file entries by device name; a chain
// element holds its own list of entries and the index of the entry in use.
#pragma once

#include "platform/devdb/devdb_nand.h"
#include "platform/corelib/corelib_bytes.h"
#include "platform/proglib/proglib_flash_devices.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Pin timing of a device in a socket adapter: a record of 16-bit values at fixed byte offsets (the
// adapter's "z" value at offset 4, four values per pin group after it). Offsets past the record or
// between two values read as 0 and are not written.
struct PGMIO_PIN_TIMING
{
    static constexpr std::size_t SIZE_BYTES = 138;
    static constexpr std::size_t Z_OFFSET = 4;
    static constexpr unsigned GROUP_COUNT = 16;   // group 0 is the single value at Z_OFFSET

    // Byte offsets of the values a, b, c and d of pin group 1..15; null for another group.
    static const std::array<std::size_t, 4>* group_offsets(unsigned group);

    std::array<std::uint16_t, SIZE_BYTES / 2> words{};

    std::uint16_t word_at(std::size_t byte_offset) const
    {
        return byte_offset % 2 == 0 && byte_offset < SIZE_BYTES ? words[byte_offset / 2] : 0;
    }
    void set_word_at(std::size_t byte_offset, std::uint16_t value)
    {
        if (byte_offset % 2 == 0 && byte_offset < SIZE_BYTES)
            words[byte_offset / 2] = value;
    }
};

// The constants of a flash CPLD: its user flash (size, word address of its first word), the width
// of its address register, the positions of the done bit and the two security bits over the first
// four configuration words, and its silicon-ID table (n_siid entries of n_total_siid_bits / n_siid
// bits each, one flag byte per entry).
struct PGMIO_ZEBII_CONSTANTS
{
    std::uint32_t unvm_bit_count = 0;
    std::uint32_t ufm_base = 0;
    std::uint8_t address_width = 0;
    std::uint8_t done_bit = 0;
    std::uint8_t security_bit_1 = 0;
    std::uint8_t security_bit_2 = 0;
    std::uint8_t n_siid = 0;
    std::uint16_t n_total_siid_bits = 0;
    std::vector<std::uint8_t> siid_table;
    std::vector<std::uint8_t> entry_flags;
};

// ---- Product-term CPLDs: rows, signature reads, word lines and silicon IDs ----
//
// Row data is an array of 32-bit words: words 0..79 are the column words (bit b belongs to block b),
// words from 80 on carry the extra bits.

struct PGMIO_PCF_FIELD
{
    std::uint16_t first_row = 0;
    std::uint16_t first_word = 0;
    std::uint16_t row_count = 0;
    std::uint16_t word_count = 0;
    std::uint32_t bits = 0;
    std::uint32_t kind = 0;            // 0x10: part of the silicon ID; exactly 1024: fixed bits
};

struct PGMIO_PCF_PARAMETERS
{
    std::uint32_t flags = 0;           // 0x80 fixed bits to 1, 0x10000 last silicon-ID word tolerated,
                                       // 0x40000 timing codes valid, 0x80000 erase mode,
                                       // 0x100000 no address auto-increment
    std::uint16_t vcc = 0;             // mV
    std::uint16_t polarity = 0;
    std::uint16_t bulk_erase = 0;
    std::uint16_t program_value = 0;   // KRN1: the programming value the cable sets ("H")
    std::uint16_t block_header = 0;    // KRN1: sent with every block
    // In-socket product-term CPLDs: read voltages (mV) of a single read, of verify after
    // programming and of blank-check (the second of each from row 89 on, 0: none), and the
    // adapter's four supply values at identification.
    std::uint16_t read_mv = 0;
    std::uint16_t verify_mv[2] = {0, 0};
    std::uint16_t blank_check_mv[2] = {0, 0};
    std::uint16_t socket_mv[4] = {0, 0, 0, 0};
};

struct PGMIO_PCF_READ_STEP
{
    std::uint32_t row = 0;
    std::uint32_t first_word = 0;      // signature byte index of the first word
    std::uint32_t word_count = 0;
    std::vector<std::uint32_t> masks;
    std::vector<std::uint32_t> results;
};

struct PGMIO_PCF_WORD_LINE
{
    std::uint32_t row = 0;             // 0: a program-done column; 1: a security word line
    std::uint32_t first_word = 0;
    std::uint32_t word_count = 0;
    std::vector<std::uint32_t> words;
    std::vector<std::uint32_t> mask;
};

// Words of a row, shared by the rows and copies that hold the same ones until one is changed: most
// rows of a device have the same masks and erased contents, and an element copies its device's rows
// when it is made, then changes only those a file or a read fills.
class PGMIO_PCF_WORDS
{
public:
    PGMIO_PCF_WORDS() = default;
    PGMIO_PCF_WORDS(std::vector<std::uint32_t> words)
        : m_words(std::make_shared<std::vector<std::uint32_t>>(std::move(words)))
    {
    }

    std::size_t size() const { return m_words ? m_words->size() : 0; }
    bool empty() const { return size() == 0; }
    const std::uint32_t* data() const { return m_words ? m_words->data() : nullptr; }
    const std::uint32_t* begin() const { return data(); }
    const std::uint32_t* end() const { return data() + size(); }
    std::uint32_t operator[](std::size_t i) const { return (*m_words)[i]; }
    // The words to change, made this holder's own first when others share them.
    std::vector<std::uint32_t>& edit();

private:
    std::shared_ptr<std::vector<std::uint32_t>> m_words;
};

struct PGMIO_PCF_ROW
{
    std::uint32_t base_word = 0;
    std::uint32_t word_count = 0;
    PGMIO_PCF_WORDS expected;   // empty: a row without data
    PGMIO_PCF_WORDS captured;
    PGMIO_PCF_WORDS mask_a;     // bits verify compares
    PGMIO_PCF_WORDS mask_b;     // bits that read 1 when blank
};

struct PGMIO_PCF_ISP_DATA
{
    std::vector<PGMIO_PCF_READ_STEP> read_steps;
    std::vector<PGMIO_PCF_WORD_LINE> security_lines;
    std::vector<PGMIO_PCF_WORD_LINE> done_columns;
    std::vector<PGMIO_PCF_ROW> rows;
};

// The layout of one candidate description of a product-term CPLD.
struct PGMIO_PCF_KQ_LAYOUT
{
    std::vector<PGMIO_PCF_FIELD> fields;
    std::uint16_t silicon_id_count = 0;
    std::vector<std::uint16_t> silicon_ids;  // the alternatives one after another
    PGMIO_PCF_PARAMETERS parameters;
    std::uint32_t block_count = 0;           // B
    std::uint32_t extra_bits = 0;            // G
    std::uint32_t address_length = 0;        // L
    std::vector<std::uint32_t> gia_masks;    // mask of extra bit j

    std::uint32_t get_gia_mask(unsigned j) const { return j < gia_masks.size() ? gia_masks[j] : 0; }
};

// ---- KRN1 configuration devices: signature reads, blocks and candidate descriptions ----
//
// Words are 16-bit values kept in 32-bit words; block b's words are bytes 2w, 2w + 1 (low byte
// first) of the configuration data from its start word address on.

struct PGMIO_PCF_SIGNATURE_ITEM
{
    std::uint32_t command = 0;
    std::uint32_t start_address = 0;
    std::uint32_t word_count = 0;
    std::vector<std::uint32_t> masks;   // one per word
};

// Where a block lies and which mask sets of its layout its reads send and compare with.
struct PGMIO_PCF_BLOCK
{
    std::uint32_t start_address = 0;    // word address
    std::uint32_t word_count = 0;       // W
    std::uint32_t request_set = 0;
    std::uint32_t compare_set = 0;
};

// One description of the silicon a KRN1 device may be: its parameter record and the pin timing
// that goes with it.
struct PGMIO_PCF_RECORD
{
    PGMIO_PCF_PARAMETERS parameters;
    PGMIO_PIN_TIMING pin_timing;
};

// The fixed part of a KRN1 device's tree, built once per device and shared by its elements. A
// device has thousands of blocks but few kinds of masks, so the blocks name their mask sets.
struct PGMIO_PCF_KRN1_LAYOUT
{
    std::vector<PGMIO_PCF_SIGNATURE_ITEM> signature;
    std::vector<PGMIO_PCF_BLOCK> blocks;
    std::vector<std::vector<std::uint32_t>> mask_sets;   // W words each
    std::vector<PGMIO_PCF_RECORD> candidates;
    std::vector<std::uint16_t> expected_ids;   // the id words of every candidate, one after another
    // Type 0x10: silicon-ID words (first_row: first block, row_count: block count); exactly 0x400:
    // bits forced after a read.
    std::vector<PGMIO_PCF_FIELD> descriptors;

    // The words sent with a read request of block b, and the bits a read of it keeps.
    const std::vector<std::uint32_t>& request_words(std::size_t b) const { return mask_sets[blocks[b].request_set]; }
    const std::vector<std::uint32_t>& compare_masks(std::size_t b) const { return mask_sets[blocks[b].compare_set]; }
};

// An element's words of one block: from its file (empty: a block the file has no data for) and
// as read back.
struct PGMIO_PCF_BLOCK_WORDS
{
    std::vector<std::uint32_t> file_words;
    std::vector<std::uint32_t> device_words;
};

// A KRN1 element's tree: the device's shared layout and what the element's file and reads put in
// it. The words of the blocks are allocated when a file or a read first fills one.
struct PGMIO_PCF_KRN1_TREE
{
    std::shared_ptr<const PGMIO_PCF_KRN1_LAYOUT> layout;   // null for other devices
    std::vector<std::vector<std::uint32_t>> signature_words;   // as read, by signature item
    std::vector<PGMIO_PCF_BLOCK_WORDS> block_words;           // by block once one is filled

    std::size_t block_count() const { return layout ? layout->blocks.size() : 0; }
    // The block's words; none for a block nothing has filled.
    const PGMIO_PCF_BLOCK_WORDS& words(std::size_t b) const;
    PGMIO_PCF_BLOCK_WORDS& fill(std::size_t b);
    bool has_file_words(std::size_t b) const { return !words(b).file_words.empty(); }
};

// The internal flash of a flash FPGA, by block: the width of the flash words in bits, the block's
// size in bytes and its byte address in the flash (and in the programming image).
class PGMIO_INTERNAL_FLASH_CONSTANTS
{
public:
    struct BLOCK
    {
        unsigned block = 0;
        unsigned width = 0;
        std::uint32_t size = 0;
        std::uint32_t start = 0;
    };
    std::vector<BLOCK> blocks;

    // False when the device has no such block.
    bool get_block_info(unsigned block, unsigned* width, std::uint32_t* size) const;
    const BLOCK* find(unsigned block) const;
    // Blocks first..last as one area: the start of the first the device has and the bytes of all
    // (size 0 when it has none of them).
    BLOCK area(unsigned first, unsigned last) const;
    // Where an image read back from the flash holds each block: "bN start size;" per block in
    // table order, start in bytes and size in bits as eight hexadecimal digits.
    std::string get_flash_mapping_text() const;
};

// A field of a flash FPGA's ICB and its copy in the 64-bit backup ICB: the field's type (1..42),
// its first bit and width in the ICB, the width and first bit of its copy in the backup, and
// whether the field keeps its erased value when the backup holds no copy of it.
struct PGMIO_ICB_OPTION
{
    unsigned type = 0;
    unsigned icb_bit = 0;
    unsigned icb_bit_count = 0;
    unsigned backup_bit_count = 0;
    unsigned backup_addr = 0;
    bool keep = false;
};

class PGMIO_PCF_FILE_INFO
{
public:
    std::string name;                  // lower-case device name the entry belongs to
    std::uint32_t idcode = 0;
    std::uint32_t idcode_mask = 0xFFFFFFFF;
    std::uint64_t device_bit_count = 0; // bits of the device's configuration data
    unsigned status_register_length = 0;
    unsigned conf_done_bit = 0;         // bit index of CONF_DONE in the status register
    unsigned page_size = 0;             // bytes
    std::uint32_t parameters = 0;       // programming-parameter flags of the device
    PGMIO_PIN_TIMING pin_timing;
    std::shared_ptr<const PGMIO_ZEBII_CONSTANTS> zebii; // flash CPLDs only
    // Product-term CPLDs only: the layout, and the rows and lines (the element's own copy).
    std::shared_ptr<const PGMIO_PCF_KQ_LAYOUT> kq;
    PGMIO_PCF_ISP_DATA isp;
    PGMIO_INTERNAL_FLASH_CONSTANTS internal_flash;  // empty for a device without internal flash
    // Flash FPGAs with an ISP clamp: the boundary-scan cells released first and second on the way
    // back to user mode.
    unsigned isp_clamp_release_cells[2] = {0, 0};
    // Flash FPGAs only: the ICB fields a backup ICB restores, in order (null for other devices).
    std::shared_ptr<const std::vector<PGMIO_ICB_OPTION>> icb_options;
    // KRN1 devices only (the shared layout and the element's own words), and the parameter record
    // in use.
    PGMIO_PCF_KRN1_TREE krn1;
    PGMIO_PCF_PARAMETERS record;
    bool cfi_density_class = false;     // a flash density class: it lists the CFI flashes of its size

    std::uint32_t get_pcf_parameters() const { return parameters; }
    // The parameter record in use with its pin timing; setting it changes the flags and the timing too.
    PGMIO_PCF_RECORD get_pcf_record() const { return {record, pin_timing}; }
    void set_pcf_record(const PGMIO_PCF_RECORD& value)
    {
        record = value.parameters;
        parameters = value.parameters.flags;
        pin_timing = value.pin_timing;
    }
    // The CFI flashes of a density class (empty for any other device).
    std::vector<PGMIO_CFI_CONSTANTS> get_cfi_constants_list() const;
    // The NAND flashes of a density class (empty for any other device).
    std::vector<DEV_NAND_PART> get_nand_parts() const;
    // Enhanced configuration devices: the silicon IDs the entry's device may answer with, and the
    // block layout of a silicon ID (null for one the programmer does not know).
    std::vector<std::uint16_t> get_silicon_ids() const;
    const struct PGMIO_OSKIN_CONSTANTS* get_oskin_constants(std::uint16_t silicon_id) const;

    std::uint32_t get_device_bit_count() const { return static_cast<std::uint32_t>(device_bit_count); }
    std::uint64_t get_device_bit_count(bool wide) const { return wide ? device_bit_count : get_device_bit_count(); }
};

// The PCF entries of a device record, by device name.
class PGM_PCF_CONTAINER
{
public:
    void add(PGMIO_PCF_FILE_INFO info) { m_entries.push_back(std::move(info)); }
    // Entries whose name equals `name` (case-insensitively); empty when none.
    std::vector<const PGMIO_PCF_FILE_INFO*> get_pcf_file_info(const std::string& name) const;
    const std::vector<PGMIO_PCF_FILE_INFO>& entries() const { return m_entries; }

private:
    std::vector<PGMIO_PCF_FILE_INFO> m_entries;
};

// A chain element's PCF information: its entries and the one in use.
class PGMIO_PCF_INFO
{
public:
    std::vector<PGMIO_PCF_FILE_INFO> entries;

    unsigned get_n_entries() const { return static_cast<unsigned>(entries.size()); }
    unsigned get_device_tree() const { return m_current_index; }

    // Product-term CPLDs: the rows with data take their expected words from a programming file's
    // configuration data (each row's bits in word order, the bits of mask A of each word in
    // ascending order); svf_update_tree gives the image back from entry `index`'s rows.
    void load_rows(const std::uint8_t* bytes, std::uint64_t n_bits);
    // KRN1 devices: every block the data reaches takes its file words (0xFFFF past the data's end);
    // the others have none. svf_update_tree gives the image back from the blocks' file words.
    void load_blocks(const std::uint8_t* bytes, std::uint64_t n_bits);
    MEM_BYTES svf_update_tree(unsigned index, std::uint64_t& n_bits) const;
    // The length in bits of the image svf_update_tree would give back, without building it.
    std::uint64_t svf_tree_bits(unsigned index) const;
    unsigned get_current_index() const { return m_current_index; }
    void set_current_index(unsigned index) { m_current_index = index; }
    // The entry in use, or null when the index lies past the list.
    const PGMIO_PCF_FILE_INFO* get_current_entry() const
    {
        return m_current_index < entries.size() ? &entries[m_current_index] : nullptr;
    }

private:
    unsigned m_current_index = 0;
};
