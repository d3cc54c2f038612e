// PGME_PFL_ALGORITHM: CFI parallel NOR flashes wired to a device on the chain and reached through the
// parallel flash loader inside it, a node of the device's debug hub (manufacturer 110, type 5). Up to
// 16 flashes hang off one loader; they are worked on one at a time, selected by a flash index.
//
// engage builds one collecting object (collect_active_devices) and then one object per collected
// device, which runs init, program (erase), exam, verify (blank-check), program, verify and end.
#pragma once

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_loader_algorithm.h"
#include "platform/debughub/debughub_api.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// One identified flash.
struct PGME_PFL_FLASH_RECORD
{
    std::string name = "unknown";    // each record keeps its own text
    int command_set = 0;             // 0 none, CMD_VOKRA, CMD_AMD
    int mode = 0;                    // MOD_WORD, MOD_BUFF; 0 before identification
    uint32_t density_mbit = 0;       // both dies of a dual-die flash
    uint32_t width = 16;             // data bus bits
    uint32_t typical_program_us = 0;
    uint32_t maximum_program_us = 0;
    uint32_t buffer_size = 0;        // bytes; 0: no write buffer
    bool check_status = false;
    bool dual_die = false;
};

// What the CFI query told of one flash.
struct PGME_PFL_CFI_INFO
{
    struct REGION
    {
        uint32_t blocks = 0;
        uint32_t block_size = 0;     // bytes
    };
    static constexpr unsigned MAX_REGIONS = 4;   // per die
    uint16_t manufacturer = 0;
    uint16_t device = 0;
    std::array<uint16_t, 0x3D> cfi{};            // CFI bytes 0x00..0x3C
    std::array<uint16_t, 3> pri_signature{};     // 'P', 'R', 'I'
    uint16_t pri_major = 0;
    uint16_t pri_minor = 0;
    std::array<uint16_t, 14> pri{};              // CFI bytes P+5 .. P+18
    unsigned n_regions = 0;
    std::array<REGION, 2 * MAX_REGIONS> regions{};   // lower die 0..3, upper die 4..7
};

// The loader settings that init reads at every call (process-wide, like the loader version).
struct PGME_PFL_SETTINGS
{
    int word_pulse_us = 0;
    int buffer_pulse_us = 0;
    int program_retries = 2;
    bool use_word_mode = false;
    bool default_mode = false;
    bool overwrite_command_set = false;
    bool command_set_vokra = false;
    bool overwrite_program_mode = false;
    bool program_mode_word = false;
    int fifo_retries = 2;
    bool overwrite_fifo_reads = false;
    int fifo_reads = 2000;
    int fifo_second_attempts = 2;
    int fifo_third_attempts = 2;
    bool overwrite_device_id = false;
    uint32_t device_id = 0;
    uint32_t device_id_extended = 0;
};

// The loader node's registers and the family that several sources of the algorithm use.
namespace pgme_pfl
{
constexpr uint32_t REG_INFO = 17;
constexpr uint32_t REG_READ_DATA = 18;
constexpr uint32_t REG_ADDRESS = 20;
constexpr uint32_t REG_WRITE_DATA = 24;
constexpr unsigned FAMILY_FLASH = 41;
} // namespace pgme_pfl

class MSG_POST;
class PGM_CHAIN_ELEMENT;

class PGME_PFL_ALGORITHM final : public PGME_LOADER_ALGORITHM
{
public:
    static constexpr int CMD_VOKRA = 1;
    static constexpr int CMD_AMD = 2;
    static constexpr int MOD_WORD = 1;
    static constexpr int MOD_BUFF = 2;
    static constexpr unsigned ENHANCED_VERSION = 5;
    static constexpr unsigned CRC_VERSION = 6;
    static constexpr unsigned MAX_FLASHES = 16;
    // The bytes a check compares: those of the children asking for it, as ranges [start, end) in
    // address order, apart.
    using BYTE_RANGES = std::vector<std::pair<uint64_t, uint64_t>>;

    PGME_PFL_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* chain, HWL_CHAIN* hwl_chain, int hardware_id,
                       bool quiet_open);
    ~PGME_PFL_ALGORITHM();

    // ---- Stages ----
    // Finds the loader and identifies its flashes, then checks the file against them.
    bool init(int device_index) override;
    unsigned secure(int device_index) override;
    bool end(int device_index) override;
    bool reset_active_device() override;
    // The positions of the elements whose flashes take part, in m_pfl_devices.
    int collect_active_devices(int op_mask, bool qpfl, bool npfl);
    const std::vector<uint32_t>& pfl_devices() const { return m_pfl_devices; }

    // ---- Process-wide state (one engage at a time) ----
    static unsigned ip_version();
    static unsigned info_length();
    static bool default_values_used();
    // Back to the values at load (tests).
    static void reset_process_state();

    // ---- What identification found (tests and the later stages) ----
    const std::vector<PGME_PFL_FLASH_RECORD>& flashes() const { return m_flash; }
    const std::vector<uint64_t>& flash_size_bits() const { return m_flash_size_bits; }
    const PGME_PFL_CFI_INFO& cfi_info(unsigned flash) const { return m_cfi_info.at(flash); }
    int n_flash() const { return m_n_flash; }
    bool virtual_x32() const { return m_virtual_x32; }
    bool k27_flash() const { return m_k27_flash; }
    bool crc_verify() const { return m_crc_verify; }
    uint32_t option_address() const { return m_option_address; }
    uint32_t ip_size() const { return m_pfl_ip_size; }
    bool fast_cable() const { return m_fast_cable; }
    unsigned extra_clocks() const { return m_extra_clocks; }
    unsigned cable_mhz() const { return m_cable_mhz; }
    const std::vector<uint32_t>& active_flash_locations() const { return m_active_flash_location; }

    // ---- Erase, program, blank-check, verify (engage calls these directly) ----
    // false erases, true programs the flashes of the device; the number of devices done, 0 on failure.
    unsigned program(int device_index, bool do_program);
    using PGME_JTAG_ALGORITHM::program;
    // false blank-checks, true verifies the flashes of the device; the number of devices done.
    unsigned verify(int device_index, bool do_verify);
    using PGME_JTAG_ALGORITHM::verify;
    // Reads the flashes back into the element; 1 on success.
    unsigned exam(int device_index) override;
    // Size and version checks of the current flash; false after posting why.
    bool check_flash_sizes(int device_index);
    // The blocks of the current flash lie apart, each starts on a step of the flash's addressing, and
    // no erase block the run erases holds bytes of a child it does not erase; false after posting why.
    bool check_flash_blocks();
    // Every flash block of the loaders the run works on names one of the flashes the loader has;
    // false after posting the first that does not.
    bool check_block_flashes(int device_index);
    // Both checks for every flash the run works on: init makes them once, after identification and
    // before any stage, so a file the flashes cannot hold is refused for every operation.
    bool check_file(int device_index);
    // Settings, cable, the loader and its flash count, and each flash identified (what the
    // flash-name queries need, with no file to check).
    bool identify_flashes(int device_index);

    // ---- Flash-name queries ----
    std::string get_cfi_name_string(int device_index) override;
    void get_cfi_name_list(std::vector<std::string>* names, int device_index, int count);
    int get_n_cfi_flash(int device_index);

    // ---- Loader-node access ----
    bool set_active_device(int address, int op_mask, int device_index, bool next_flash, bool reset_flash_index);
    using PGME_JTAG_ALGORITHM::set_active_device;
    void report_hub_error(int code) const;

protected:
    // Node primitives; each is true only when every hub call it made succeeded.
    int scan_node_ir(DHUB_NODE node, uint32_t instruction, unsigned long* captured);
    // A scan of a loader register (at most 64 bits) with its value in and out; 2 idle clocks follow.
    int scan_node_dr(DHUB_NODE node, unsigned length, const uint64_t* in, uint64_t* out);
    bool select_node_register(DHUB_NODE node, uint32_t code, bool force = false);
    bool access_pfl_info(DHUB_NODE node, bool request, bool bit1, bool bit22);
    int read_flash_count(DHUB_NODE node);
    bool select_flash(DHUB_NODE node, uint32_t flash_index);
    bool set_address(DHUB_NODE node, int word_address, uint32_t code);
    bool write_command(DHUB_NODE node, uint32_t word_address, uint8_t command);
    bool write_data(DHUB_NODE node, uint32_t data);
    // Reads byte_count bytes of the current flash into the active position's buffer.
    bool read_block(DHUB_NODE node, std::vector<std::vector<uint8_t>>& buffers, uint32_t byte_address,
                    uint32_t byte_count, bool pack_two_bytes, uint8_t command, uint32_t command_address,
                    std::vector<std::vector<uint8_t>>* high_buffers);
    bool wait_for_flash_access(DHUB_NODE node);
    // The JTAG route to the loader, through the device's own USER instructions (used by end).
    bool lock_opened_devices(std::vector<HWL_OPEN*>& handles);
    bool select_register_jtag(HWL_OPEN** handles, uint32_t code);
    bool write_data_jtag(HWL_OPEN** handles, uint8_t data);
    bool access_pfl_info_jtag(HWL_OPEN** handles, bool request, bool bit1, bool bit22);
    unsigned get_ip_address_bits() const;
    const PGME_PFL_FLASH_RECORD& current_flash() const { return m_flash.at(m_flash_index); }
    PGME_PFL_FLASH_RECORD& current_flash() { return m_flash.at(m_flash_index); }
    uint8_t read_command() const;

    // Data-path helpers.
    uint32_t get_block_size(uint32_t address) const;
    uint32_t get_next_block_boundary(uint32_t address) const;
    uint32_t get_next_data_offset(uint32_t address, uint32_t length, int op_mask, int device_index);
    // One flash word of the active position's image at a bit offset (0xFF bytes past the image).
    uint32_t get_data_word(unsigned position, uint64_t bit_offset);
    void report_progress(uint64_t done, uint64_t total);
    void reset_progress();
    bool stop_requested() const;
    void post_status(const std::string& text) const;
    static void post(MSG_POST* message);
    static void debug_line(const std::string& text);
    template <typename... ARGS>
    static void debug(const char* format, const ARGS&... args)
    {
        debug_line(safe_format(format, args...));
    }

    // The image of the current flash of a position is its blocks at their addresses with erased (0xFF)
    // bytes between and past them. It is read from the children's own data: nothing is copied or
    // padded but the few bytes a request reaches past a block.
    struct IMAGE_BLOCK
    {
        uint64_t start = 0;
        std::span<const uint8_t> data;
        // Its bytes inside address..end and the address of the first (none when it lies elsewhere).
        std::span<const uint8_t> part(uint64_t address, uint64_t end, uint64_t& from) const
        {
            from = std::max(address, start);
            const uint64_t to = std::min(end, start + data.size());
            return from < to ? data.subspan(std::size_t(from - start), std::size_t(to - from)) : std::span<const uint8_t>();
        }
    };
    struct IMAGE
    {
        bool valid = false;
        uint32_t flash = 0;
        uint64_t extent = 0;                  // the bytes the image spans
        std::vector<IMAGE_BLOCK> blocks;      // by address
        std::vector<uint64_t> reach;          // the furthest end among blocks[0..i]
        // The blocks from the first that may hold a byte at or after `address`, by address.
        std::span<const IMAGE_BLOCK> blocks_from(uint64_t address) const;
    };
    const IMAGE& image_of(unsigned position);
    // The image's `n` bytes from an address: a view into a block's data when they lie inside it,
    // else a copy in `padded`.
    std::span<const uint8_t> image_bytes(unsigned position, uint64_t address, uint64_t n, std::vector<uint8_t>& padded);
    // The image's bytes from an address into `out`.
    void copy_image(unsigned position, uint64_t address, std::span<uint8_t> out);
    uint64_t largest_active_image();
    // The bytes the image of a flash spans; false when a block of it is not a whole number of bytes.
    static bool image_extent(const PGM_CHAIN_ELEMENT* element, uint32_t flash, uint64_t& extent);
    // False, with no blocks, when a block of the flash is not a whole number of bytes.
    static bool find_image_blocks(const PGM_CHAIN_ELEMENT* element, uint32_t flash, IMAGE& image);

    // Paths.
    bool fifo_usable() const;
    unsigned program_classic(int device_index, bool do_program);
    unsigned program_k27_area(int device_index);
    unsigned program_fifo(int device_index, bool do_program);
    unsigned program_fifo_k27(int device_index);
    int erase_block(DHUB_NODE node);
    int poll_status(DHUB_NODE node, uint32_t time_us, bool do_program, bool last_try);
    int poll_buffer_status(DHUB_NODE node, uint32_t time_us, bool do_program, bool last_try);
    int poll_erase_done(DHUB_NODE node, uint32_t time_us, bool do_program, bool last_try);

private:
    struct IDENTIFY_STATE;
    bool find_region(uint32_t address, uint64_t& region_start, const PGME_PFL_CFI_INFO::REGION*& region,
                     uint64_t& die_bit) const;
    uint32_t trimmed_count(unsigned position, uint32_t h, uint32_t r, bool trim);
    bool write_words(unsigned position, uint32_t h, uint32_t n, bool word_mode, uint32_t pulse_us);
    unsigned run_block_path(int device_index, unsigned mask, bool do_program, bool k27);
    uint32_t program_step(uint32_t h, uint32_t r, uint32_t n, unsigned position, uint32_t boundary);
    uint32_t program_k27_step(uint32_t h, uint32_t r, uint32_t n, unsigned position);
    // Reads the status until the flash is ready; 0 ready without error, 2 not ready, a failed read
    // or a program error, 3 an erase error (posted on the last try).
    int poll_until_ready(DHUB_NODE node, uint32_t reads, uint32_t waits, uint32_t wait_us, bool do_program,
                         bool last_try, unsigned device);
    // ---- The FIFO state machine's run over the current flash (pgme_pfl_algorithm_fifo.cpp) ----
    // The template loaded into the state machine at the start of a run.
    struct FIFO_TEMPLATE
    {
        uint32_t command = 0;    // flash command of a buffered program
        uint32_t count = 0;      // words per buffer - 1
        uint32_t length = 0;     // bus cycles of one program operation
        uint32_t mode = 0;
        bool vokra = false;
        bool word = false;
        bool vokra_x32 = false;
    };
    enum class FIFO_STATUS
    {
        BUSY,
        DONE,
        REPROGRAM,
    };
    enum class FIFO_STEP
    {
        START_ATTEMPT,   // measure the block, find where the devices' words start
        SKIP_GAP,        // no image data at the next byte: jump to the next data or the next block
        CHOOSE_DELAY,    // count the attempt, learn and pick its wait
        ERASE_AGAIN,     // a failed block is erased before it is written again
        SEND_ADDRESS,
        SEND_WORDS,      // single words: an unaligned start, or a flash without a write buffer
        SEND_BUFFERS,
        POLL_STATUS,
        SETTLE,          // the block again, the rest of it, or the next block
        FINISHED,
        FAILED,
    };
    // Where a run is: the block being written, the attempt at it and the delays learned so far.
    struct FIFO_RUN
    {
        int device_index = -1;
        bool k27 = false;
        bool amd = false;
        bool buffered = false;
        uint32_t word_bytes = 2;
        uint32_t buffer_size = 0;        // bytes of a write buffer; 0 when words go one by one
        uint64_t program_command = 0;    // scanned before each single word
        uint64_t total = 0;              // bytes: the largest image of the devices taking part
        uint64_t block_start = 0;        // the erase block being written
        uint64_t next = 0;               // the next byte to write
        uint32_t block_end = 0;
        uint32_t block_size = 0;
        uint64_t remaining = 0;          // bytes of the block still to write
        bool unaligned = false;          // the attempt starts inside a write buffer
        uint64_t buffer_end = 0;         // ... and goes word by word up to here
        unsigned attempt = 1;
        uint32_t skip = 0;               // the last jump over a gap in the image
        bool reprogram = false;          // the last status asked for the block again
        unsigned typical_uses = 0;
        unsigned maximum_uses = 0;
        bool second = false;             // the typical delay is the first one from now on
        bool third = false;              // the maximum delay is
        uint32_t delay_us = 0;
        uint32_t transfer_count = 0;     // words or buffers of the last transfer
        int read_limit = 0;              // status reads of the last poll
        FIFO_STATUS status = FIFO_STATUS::BUSY;
    };
    using FIFO_STEP_FUNCTION = FIFO_STEP (PGME_PFL_ALGORITHM::*)();
    unsigned run_fifo(int device_index, bool k27);
    static FIFO_STEP_FUNCTION fifo_step_function(FIFO_STEP step);
    FIFO_TEMPLATE fifo_template(bool k27) const;
    FIFO_STEP fifo_enter(int device_index, bool k27);
    FIFO_STEP fifo_start_attempt();
    FIFO_STEP fifo_skip_gap();
    FIFO_STEP fifo_choose_delay();
    uint32_t fifo_delay(unsigned attempt);
    FIFO_STEP fifo_erase_again();
    FIFO_STEP fifo_send_address();
    FIFO_STEP fifo_send_words();
    FIFO_STEP fifo_send_buffers();
    FIFO_STEP fifo_poll_status();
    FIFO_STATUS fifo_read_status(uint64_t status);
    FIFO_STEP fifo_settle();
    void fifo_next_block();
    bool fifo_wait(unsigned long clocks);
    bool fifo_scan_word(uint64_t value);
    unsigned fifo_leave(bool ok);
    unsigned run_check(int device_index, bool do_verify, bool by_crc);
    struct READ_BACK_BUFFERS;
    // Both compare the bytes of the `checked` ranges only. The CRC covers a whole 2 KB block: a block
    // with a byte outside them is read back, counted in *read_back.
    bool check_flash_by_readback(unsigned position, uint64_t total, unsigned mask, int device_index, bool do_verify,
                                 const BYTE_RANGES& checked);
    bool check_flash_by_crc(unsigned position, uint64_t total, unsigned mask, int device_index, bool do_verify,
                            const BYTE_RANGES& checked, unsigned* read_back);
    // Reads `length` bytes from `address` and compares those of them inside the image and `checked`.
    bool read_back_and_compare(unsigned position, uint64_t address, uint32_t length, uint64_t total, bool do_verify,
                               const BYTE_RANGES& checked, READ_BACK_BUFFERS& buffers);
    // Whether the block at `address` holds a byte of a child asking for `mask`.
    bool block_holds_data(uint64_t address, uint32_t length, unsigned mask, int device_index);
    void announce_check(unsigned position, bool do_verify, bool by_crc) const;
    // Bytes from..to of a chunk read at `address`.
    bool compare_block(const std::vector<uint8_t>& read, const std::vector<uint8_t>& expected, uint32_t from,
                       uint32_t to, uint32_t address, bool do_verify, unsigned position);
    bool read_block_crc(DHUB_NODE node, uint32_t word_address, uint16_t* crc);
    bool lock_node();
    bool mark_cfi_children(PGM_CHAIN_ELEMENT* element);
    bool examine_flash(PGM_CHAIN_ELEMENT* element, uint64_t& limit);
    void read_settings();
    bool measure_cable();
    bool find_loader(const char* hardware_name, bool selected);
    bool open_loader_node(DHUB_HUB hub, unsigned index);
    void collect_flash_locations();
    bool open_flash_access();
    bool identify_flash(unsigned flash, bool& matched);
    // Back to reading the current flash's array after its query.
    bool leave_query_mode();
    bool query_flash(unsigned flash, IDENTIFY_STATE& state);
    bool unpack_query(unsigned flash, IDENTIFY_STATE& state);
    void choose_command_set(unsigned flash, IDENTIFY_STATE& state);
    bool read_geometry(unsigned flash, IDENTIFY_STATE& state);
    bool identifier_step(unsigned flash, IDENTIFY_STATE& state);
    void match_flash(unsigned flash, IDENTIFY_STATE& state);
    bool match_user_table(unsigned flash, IDENTIFY_STATE& state);
    bool match_database(unsigned flash, IDENTIFY_STATE& state, const std::vector<struct PGMIO_CFI_CONSTANTS>& list);
    bool order_boot_blocks(unsigned flash, IDENTIFY_STATE& state);
    void report_flash(unsigned flash, const IDENTIFY_STATE& state);
    bool enhanced_mode() const;
    void release_node();
    bool find_loader_quietly(const char* hardware_name);
    std::string cfi_name(uint64_t mbit, bool pair) const;

protected:
    static unsigned s_ip_version;          // the last loader found; 0 until one is
    static unsigned s_info_length;         // 23, and 32 once a loader of version 6 or more was found
    static bool s_default_values_used;     // a flash of the process fell back to default values
    static PGME_PFL_SETTINGS s_settings;

    int m_hardware_id;
    std::vector<int> m_word_address;
    std::vector<PGME_PFL_CFI_INFO> m_cfi_info;
    std::vector<std::array<uint16_t, 16>> m_autoselect_ids;
    std::vector<std::vector<uint8_t>> m_query_buffer;
    std::vector<std::vector<uint8_t>> m_autoselect_buffer;
    bool m_node_found = false;
    bool m_quiet = false;
    uint32_t m_pfl_ip_size = 0;
    uint64_t m_pof_size = 0;
    uint32_t m_option_address = 0;
    bool m_access_granted = false;
    int m_n_flash = 0;
    std::vector<uint64_t> m_flash_size_bits;
    std::vector<uint32_t> m_active_flash_location;
    DHUB_NODE m_node = 0;
    std::vector<DHUB_HUB> m_hubs;
    bool m_crc_verify = false;
    bool m_info_no_crc = false;
    bool m_virtual_x32 = false;
    bool m_unlock_blocks = false;
    bool m_vokra_x32 = false;
    bool m_amd_mfr20 = false;
    PGME_PFL_FLASH_RECORD m_default_flash;
    std::vector<PGME_PFL_FLASH_RECORD> m_flash;
    std::string m_user_flash_name;
    std::vector<uint32_t> m_pfl_devices;
    uint32_t m_node_register = 255;
    uint32_t m_jtag_instruction = 0;
    bool m_fast_cable = false;
    unsigned m_cable_mhz = 8;
    unsigned m_extra_clocks = 0;
    bool m_k27_flash = false;
    uint32_t m_saved_buffer_size = 0;
    bool m_mfr89_dev227e = false;
    unsigned m_taking_part = 0;   // children taking part (set_active_device with device -1)
    int m_current_position = 0;   // the device whose buffer status the K27 path polls
    std::vector<IMAGE> m_images;
    // The FIFO state machine: the template this object loaded last, and the run in progress.
    FIFO_TEMPLATE m_fifo_template;
    FIFO_RUN m_fifo;
};
