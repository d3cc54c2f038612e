// PGME_FRETTLE_ALGORITHM: programs the configuration flash, user flash and internal configuration
// block (ICB) of "Zeb 10" flash FPGAs in system, several devices at once through the multi-device
// JTAG engine. The engine core runs it twice: a key-mode object first, then the normal one.
//
// Blocks of a device: 0 the ICB, 1 and 2 the user-flash sectors, 3..5 the configuration-flash
// sectors (CFM2, CFM1, CFM0), 6 the ICB check words (size in bits: the flash width).
#pragma once

#include "pgm/pgme/pgme_algorithm.h"
#include "platform/debughub/debughub_api.h"

#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class RUDU_ENGINE;
class PGM_CHAIN_ELEMENT;
class PGM_JTAG_BSR;
struct PGMIO_FLASH_KEY_DATA;
struct PGMIO_ICB_OPTION;
class PGM_BIT_ARRAY;

struct PGME_FRETTLE_BLOCK_DATA
{
    static constexpr unsigned BLOCKS = 7;
    std::uint32_t current_addr = 0;
    std::uint32_t block_operation[BLOCKS] = {};
    std::uint32_t block_start_addr[BLOCKS] = {};
    std::uint32_t block_byte_size[BLOCKS] = {};
    std::uint8_t* data = nullptr;  // a chunk's read buffer, only while a read transfer runs
};

class PGME_FRETTLE_ALGORITHM final : public PGME_ALGORITHM
{
public:
    static constexpr unsigned FAMILY = 77;
    static constexpr unsigned CHUNK_BYTES = 2048;
    static constexpr std::uint32_t CHECK_WORD = 0xF0A51236;

    PGME_FRETTLE_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain, HWL_CHAIN* hwl_chain,
                           int hardware_id, bool key_mode);
    ~PGME_FRETTLE_ALGORITHM();

    bool init(int device_index) override;
    unsigned read_idcode(int device_index, bool display, bool report) override;
    int reconfigure() override { return 0; }
    bool erase(int device_index) override;
    unsigned blank_check(int device_index) override;
    unsigned exam(int device_index) override;
    unsigned secure(int) override { return 0; }
    unsigned check_conf_done(int) override { return 0; }
    bool end(int device_index) override;

    bool program(int device_index, unsigned first_block, unsigned last_block);
    bool verify(int device_index, int read_entry);
    bool block_op_requested(unsigned op_bits, int device_index, unsigned first_block, unsigned last_block) const;
    void check_block_operations();
    unsigned check_feature_id(int device_index);
    // Speed mode: sectors programmed through the flash-programming node of a speed-mode design
    // loaded into each device first; the ICB and check words still go over JTAG, in background ISP.
    bool check_speedmode() const;
    bool realtime_isp(int device_index);
    bool isp_cycle(unsigned position, int entry, bool clear, bool program_icb);
    bool finish_isp(bool ok, int device_index);
    bool exit_isp(int device_index);
    bool enter_isp(int device_index);
    // Key mode: clears the chip, programs and reads back the key words, then the key-mode ICB words.
    bool program_ekp(int device_index);
    bool release_isp_clamp(int device_index);
    bool isp_clamp() const { return m_isp_clamp; }
    // The flash-mapping text of an examined image laid out by flash address; the ICB rebuilt from a
    // backup found in a configuration sector goes to the image's start. Without a usable backup the
    // ICB stays erased, and `icb_not_rebuilt` (when given) tells why.
    std::string build_flash_mapping_text(unsigned position, std::uint8_t* data,
                                         const char** icb_not_rebuilt = nullptr) const;

    // Read access for tests and reports.
    const PGME_FRETTLE_BLOCK_DATA* block_data(unsigned position) const;
    unsigned block_percent(unsigned block) const { return m_block_percent[block]; }
    std::uint32_t total_byte_size() const { return m_total_byte_size; }
    bool background() const { return m_background; }

private:
    // Engine primitives.
    bool set_instruction_entry(int entry, int device_index);
    void set_element_instruction(const PGM_CHAIN_ELEMENT& element, int entry, unsigned position);
    bool load_address();
    bool load_sector_address(unsigned block);
    bool load_word_address(bool sector, unsigned block);
    bool set_value_dr(unsigned length, unsigned bits_written, unsigned bits_read, std::uint32_t value,
                      int device_index);
    void select_block(unsigned block);
    void report_percent(std::uint64_t done, std::uint64_t total);
    bool check_isp_status(bool clear_on_failure);
    bool dsm_clear(bool ignore_errors, bool skip_status, int device_index);
    bool write_icb_check_word(unsigned mode);
    bool program_chunk(int entry);
    bool read_chunk(int entry, bool blank, std::uint8_t* exam_data);
    bool process_block(unsigned block, int operation, bool blank, std::uint8_t* exam_data);
    // Key programming.
    const PGMIO_FLASH_KEY_DATA* key_of(unsigned position) const;
    bool load_key_address();
    bool program_key_data(int entry, bool icb_words);
    bool program_key_words();
    bool verify_key_words();
    bool program_key_icb_words();
    // The clamp: sampled and held before ISP entry; the cells of a release step.
    struct CELL_DRIVE
    {
        bool oe, output;
    };
    bool clamp_pins(int device_index);
    void load_clamp_vector(PGM_CHAIN_ELEMENT& element, unsigned position, CELL_DRIVE first, CELL_DRIVE second);
    void overwrite_io_clamp_bit(const PGM_JTAG_BSR* bsr, PGM_BIT_ARRAY& vector, unsigned index, bool oe, bool output);
    bool engine_ok(int code);
    // Where the block in transfer ends for a position (bytes).
    std::uint64_t block_end(unsigned position) const;  // posts a non-zero code; true for 0

    void build_block_table(int device_index);
    void check_icb_backup(unsigned position);
    // The device's backup ICB equals the intact one the image carries.
    bool device_icb_matches(unsigned position);
    bool matches(unsigned position, int device_index) const;
    void make_inactive_all();
    void set_position_active(unsigned position, bool on);
    bool position_active(unsigned position) const;
    // Selects the positions matching the index whose block operations meet `wanted`; the count.
    template <class WANTED>
    unsigned select(int device_index, WANTED wanted);
    bool user_stop() const;
    // Bytes an image of the position needs to hold blocks 0..5 at their flash addresses.
    std::uint64_t image_byte_size(unsigned position) const;
    // Every image that takes part fits its device's flash (the refusal names the first that does not).
    bool images_fit(int device_index) const;
    // "tag start size;" over the non-empty blocks first..last (start of the first, summed sizes in bits).
    std::string mapping_entry(const char* tag, unsigned position, unsigned first, unsigned last) const;
    // The configuration and user-flash entries of an image with a backup ICB ("" when its marks
    // name sectors the device lacks), and one ICB field restored from the backup.
    std::string backup_layout(unsigned position, std::uint8_t* data, const std::uint8_t* backup) const;
    static void restore_icb_field(const PGMIO_ICB_OPTION& option, const std::function<bool(unsigned)>& backup_bit,
                                  PGM_BIT_ARRAY& icb, unsigned& cfm_add, bool& dual);
    std::uint32_t image_word(const PGM_CHAIN_ELEMENT& element, std::uint32_t address) const;
    // Speed mode, per device and through the node.
    bool speed_program_device(unsigned position, bool& cycle_reached);
    bool leave_speed_mode(unsigned position, bool clear);
    bool find_speed_node(unsigned position, const char* what);
    bool program_through_node(unsigned position);
    bool hub_block_operation(DHUB_NODE node, unsigned position, unsigned block, unsigned memories, unsigned depth,
                             std::uint32_t device_words, unsigned base_percent, unsigned operation);
    bool hub_read_status(DHUB_NODE node, unsigned long& done, unsigned memories, unsigned count_bits);
    bool hub_transfer(DHUB_NODE node, std::uint32_t word_address, const PGM_CHAIN_ELEMENT& element,
                      unsigned words, bool with_data, std::vector<std::uint8_t>& buffer);
    bool hub_wait_step(DHUB_NODE node);

    int m_hardware_id;
    std::unique_ptr<RUDU_ENGINE> m_engine;
    std::vector<PGME_FRETTLE_BLOCK_DATA> m_data;  // one record per position; empty: no table
    bool m_background = false;
    bool m_isp_clamp = false;
    bool m_isp_entered = false;
    std::array<std::uint32_t, 6> m_largest_block_byte_size{};
    std::array<std::uint32_t, 6> m_block_percent{};
    std::uint32_t m_total_byte_size = 0;
    bool m_is_ekp;
    unsigned m_current_block = 0;
    bool m_device_dropped = false;  // a device failed the ISP status check
};

class PGMIO_INTERNAL_FLASH_CONSTANTS;
// The internal-flash constants of a flash FPGA element's device, and its flash width (64 or 128).
const PGMIO_INTERNAL_FLASH_CONSTANTS& pgme_internal_flash_of(const PGM_CHAIN_ELEMENT& element);
unsigned pgme_frettle_flash_width(const PGM_CHAIN_ELEMENT& element);
