// PGME_SFL_ALGORITHM: programs the serial configuration flashes behind FPGAs on the JTAG chain through
// the serial flash loader node in each FPGA's debug hub. It works on the chain view that includes
// the dummy JTAG positions and shifts through one whole-chain handle, opened and locked by init and
// released by end.
//
// Frames: the JTAG instruction of each FPGA selects its hub (USER1 = 24 for the hub's instruction
// field, USER0 = 23 for the selected node's data), the hub's instruction field selects the loader
// node and one of its node instructions, and the data scan carries the flash opcode, address and
// data. An opcode is stored bit-reversed in the first byte of its field and values follow most
// significant bit first, so that the flash receives every byte most significant bit first.
#pragma once

#include "pgm/pgme/pgme_algorithm.h"
#include "platform/corelib/corelib_bytes.h"
#include "platform/proglib/proglib_bit_array.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

class PGMDEV_FLASH_MANAGER;
struct PGMDEV_FLASH_RECORD;

// A position's image as the stages see it: the programming file's bytes, then blank (0xFF) bytes up
// to `length`, the named device's size, which are never stored.
struct PGME_SFL_IMAGE
{
    std::span<const std::uint8_t> data;
    std::uint64_t length = 0;

    std::uint64_t size() const { return length; }
    std::uint8_t operator[](std::uint64_t at) const { return at < data.size() ? data[std::size_t(at)] : 0xFF; }
};

class PGME_SFL_ALGORITHM final : public PGME_ALGORITHM
{
public:
    // Chip selects a loader can drive for cascaded flashes.
    static constexpr unsigned MAX_CASCADED_FLASHES = 3;

    PGME_SFL_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain, HWL_CHAIN* hwl_chain,
                       unsigned hardware_id);
    ~PGME_SFL_ALGORITHM();

    bool init(int device_index) override;
    unsigned read_silicon_id(int device_index) override;
    // Checks or lifts the block protection, then erases in bulk, by sector, or (speed mode) only
    // the sectors the image fills.
    bool erase(int device_index) override;
    // Page by page (blank pages skipped) with a fixed wait or a status poll; the number of devices
    // programmed, 0 on failure.
    unsigned program(int device_index) override;
    unsigned blank_check(int device_index) override;
    unsigned verify(int device_index) override;
    unsigned exam(int device_index) override;
    // Leaves four-byte mode where needed, releases the loaders, starts configuration where asked and
    // unlocks and closes the chain.
    bool end();
    // The name of the flash behind the device at a position ("NAME*N" for N cascaded flashes);
    // empty when nothing was identified.
    std::string read_flash_device_name(unsigned position, unsigned* silicon_id, unsigned* flash_id);

    bool set_active_device(unsigned minimum_bytes, int device_index, unsigned child_index, unsigned op_mask);
    bool check_known_chain();
    // The device a programming file names for a serial flash sizes every stage: data beyond its
    // bit count would never reach the flash, so they are refused with a message naming the
    // position (numbered from 1), the device and both sizes. Shorter data are padded with blanks.
    static bool data_fit_device(unsigned device_number, const ZOZ_EZIICE* device, std::uint64_t data_bits,
                                std::uint64_t device_bits);
    // A Spansion flash's configuration register is written only with status 0x00: while its status
    // holds block protection the run leaves the register, and quad mode, as they are, and says so
    // (`where` names the flash's place: "device chain position 2", "the active-serial port").
    static void tell_spansion_registers_kept(const std::string& where, const std::string& part, std::uint8_t status,
                                             std::uint8_t config);

    // ---- Frames (public for their tests) ----
    // The low count bits of value in reverse order.
    static std::uint32_t reverse_bits(std::uint32_t value, unsigned count);
    // Opcode bit-reversed into the first byte of the field, then the low n_bits of value most
    // significant bit first.
    static void pack_command(std::uint8_t opcode, PGM_BIT_ARRAY& field, unsigned n_bits, std::uint32_t value);
    // pack_command, then start_index zero bits and the data bytes as stored (bit 0 of each first).
    static void pack_command_with_data(std::uint8_t opcode, PGM_BIT_ARRAY& field, unsigned n_bits, std::uint32_t value,
                                       unsigned start_index, unsigned n_data_bytes, const std::uint8_t* data);
    // The register form: every element's outgoing array, last element first. With capture, the
    // incoming arrays get their elements' captured bits.
    static PGM_BIT_ARRAY concat_chain(const std::vector<PGM_CHAIN_ELEMENT*>& chain);
    static void concat_chain(const std::vector<PGM_CHAIN_ELEMENT*>& chain, PGM_BIT_ARRAY& buffer);
    // The streaming form: the arrays longer than one bit in chain order, then one bit per element.
    static PGM_BIT_ARRAY concat_stream(const std::vector<PGM_CHAIN_ELEMENT*>& chain);
    // A speed-mode page frame: write enable (when asked), page program and the address at byte 2,
    // then start_bits zero bits and the page's bytes as stored; the rest of the frame zero.
    static void pack_speed_mode_frame(PGM_BIT_ARRAY& field, unsigned address_bits, std::uint32_t address,
                                      unsigned start_bits, unsigned n_data_bytes, const std::uint8_t* data,
                                      bool with_write_enable);
    // The first and last clock of each active element's command in a streamed legacy scan.
    static std::vector<std::uint32_t> legacy_window(const std::vector<PGM_CHAIN_ELEMENT*>& chain,
                                                    const std::vector<bool>& active, bool start);

    bool enhanced() const { return m_enhanced; }
    void set_enhanced(bool on) { m_enhanced = on; }
    unsigned flash_count(unsigned position) const;

private:
    HWL_OPEN* handle() const;
    std::vector<PGM_CHAIN_ELEMENT*>& chain() const { return *m_device_chain; }
    unsigned size() const { return unsigned(m_device_chain->size()); }
    // Gives every element a field: a device selected by `takes_part` gets `bits` bits, the others one
    // zero bit.
    template <typename TAKES_PART>
    void size_fields(unsigned bits, TAKES_PART takes_part)
    {
        for (unsigned i = 0; i < size(); ++i)
            set_field_length(i, takes_part(i) ? bits : 1);
    }
    // A zeroed outgoing and incoming array of that length for the element at the position.
    void set_field_length(unsigned position, unsigned length);
    static void zero_bits(PGM_BIT_ARRAY& bits, std::size_t length);
    void size_fields_active(unsigned bits);
    void size_fields_at(unsigned bits, unsigned device_index);

    // The active positions, or only the one at device_index (when it is active).
    std::vector<bool> active_positions(int device_index) const;
    // One data scan of the register (or streaming) form; with capture the elements' incoming
    // arrays receive their captured bits.
    bool scan_chain(bool capture);
    bool scan_stream(unsigned device_index, unsigned field_bits);
    // The data scan of the elements' fields as m_scan_out holds them (concat_chain's layout).
    bool shift_concatenated(bool capture);
    // A streamed scan of these bits; the device's answer starts at the number of elements after it.
    bool shift_stream(const PGM_BIT_ARRAY& tdi, unsigned device_index, unsigned field_bits);

    bool load_chain_ir(int instruction, bool relock);
    bool load_chain_ir_at(int instruction, unsigned device_index, bool relock);
    bool load_chain_ir_where(int instruction, bool relock, const std::vector<bool>& selected);
    bool load_node_ir(std::uint32_t node_instruction);
    bool load_node_ir_at(std::uint32_t node_instruction, unsigned device_index);
    bool load_node_ir_where(std::uint32_t node_instruction, const std::vector<bool>& selected);
    // The instruction scan in m_scan_out, locking the chain again once when relock says so.
    bool shift_chain_ir(bool relock);
    // The status reads of wait_ready address one device at a time: while every other element holds
    // one zero bit (m_field_alone is the one that does not), a device's field is sized, its scans
    // made and its instructions loaded in a few word moves, not a walk of the chain. Each does what
    // the call of the same name for that device alone does.
    void size_field_alone(unsigned bits, unsigned device_index);
    bool scan_chain_alone(unsigned device_index);
    bool scan_stream_alone(unsigned device_index, unsigned field_bits);
    bool load_chain_ir_alone(int instruction, unsigned device_index, bool relock);
    bool load_node_ir_alone(std::uint32_t node_instruction, unsigned device_index);
    // Legacy loaders: the first or last clock of each active device's command window.
    bool load_legacy_window(bool start, const std::vector<std::uint32_t>& clocks);
    // The streamed command through the legacy windows; `setup` receives whether the windows and
    // instructions were loaded (without it, a failed set-up fails the call).
    bool stream_legacy(bool* setup = nullptr);
    void split_stream(const PGM_BIT_ARRAY& captured, unsigned n_bits);

    bool send_flash_command(std::uint8_t opcode);
    bool write_flash_register(std::uint8_t opcode, unsigned bits, std::uint32_t value);
    bool read_flash_register(std::uint8_t opcode, unsigned bits, std::uint32_t& value);
    bool write_status_register();
    bool select_cascaded_flash(unsigned device_index, unsigned chip_select);
    bool set_command_gate(bool on);
    bool set_address_mode_bits(bool four_byte);
    bool set_four_byte_mode(bool enter, bool only_where_needed);
    bool scan_hub_geometry();
    bool request_flash_access();

    // Brings a Micron flash's non-volatile configuration register to what configuration needs.
    bool configure_micron_nvcr(unsigned position);
    bool recover_multi_io();
    bool send_multi_io_command(std::uint8_t opcode, unsigned bits, std::uint32_t value, unsigned mode);
    bool dump_micron_registers();
    void check_spansion_config(unsigned position);
    unsigned get_total_active() const;
    unsigned first_active() const;
    // Status reads until no active flash is busy, the limit passes or the user stops (flag status:
    // the flag-status register of the flashes that have one).
    bool wait_ready(unsigned long long limit_s, bool flag_status = false);
    bool issue_status_read(unsigned device_index, bool flag_status);
    // Busy, or (with `failed` set) a status that could not be read.
    bool poll_busy(unsigned device_index, bool flag_status, bool& failed);
    bool wait_ready_legacy(unsigned long long limit_s);

    // ---- Protection and erase ----
    int check_protection_legacy();
    unsigned check_protection_enhanced(int device_index, bool return_last, bool* bottom, bool* failed);
    unsigned read_protection_level(unsigned device_index, bool* bottom, bool* read);
    bool check_protection_speed_mode(int device_index);
    bool read_config_bottom(const PGMDEV_FLASH_RECORD& record, bool& bottom);
    bool protected_area_holds_data(unsigned position, unsigned level, bool bottom, const PGME_SFL_IMAGE& data,
                                   std::uint64_t first_sector, std::uint64_t file_sectors) const;
    template <typename STEP>
    bool for_each_flash(STEP step);
    bool unprotect();
    bool protection_found(int device_index, bool after_unprotect);
    bool bulk_erase();
    bool erase_sectors(int device_index);
    bool erase_sectors_speed_mode(int device_index);
    bool erase_sector_speed_mode(std::uint32_t offset, int device_index);
    bool send_command_32(std::uint8_t opcode, const std::vector<std::uint32_t>& addresses, unsigned address_bits);
    void deactivate_all_devices();

    // ---- Program and read-back ----
    struct READ_BACK
    {
        unsigned op_mask;
        std::vector<PGME_SFL_IMAGE> images;
        std::vector<MEM_BYTES> examined;
        std::uint64_t total;
        unsigned page;
    };
    bool user_stop() const;
    void release_lock();
    // A wait that paces the flash, and the flush that sends what the client queued; a failure is
    // reported and fails the step that relied on it.
    bool delay_us(unsigned long microseconds);
    bool flush();
    void set_progress(std::uint64_t done, std::uint64_t total);
    bool addresses_fit(unsigned position);
    bool page_fits(unsigned position, const char* stage);
    bool select_flash_for(unsigned position, std::uint64_t offset, std::uint32_t& address);
    bool restore_first_flash();
    bool program_pages(int device_index);
    bool program_page(const std::vector<PGME_SFL_IMAGE>& images, std::uint64_t pos, unsigned page, bool poll,
                      unsigned long wait_us);
    bool program_speed_mode(int device_index);
    // ---- Speed mode ----
    // The sectors of a file that a speed-mode loop passes over as blank (all 0xFF), counted as the
    // loop goes: each step covers the bytes from `offset` (a sector or a page of one) and was passed
    // over or not; the partial last sector counts as one.
    struct BLANK_SECTORS
    {
        std::uint64_t sector_bytes;
        std::uint64_t length;
        std::uint64_t count = 0;
        bool data = false;   // the sector under way had a step that was not passed over
        void step(std::uint64_t offset, std::uint64_t bytes, bool passed_over)
        {
            if (sector_bytes == 0)
                return;
            data = data || !passed_over;
            const std::uint64_t end = offset + bytes;
            if (end % sector_bytes == 0 || end >= length) {
                count += data ? 0 : 1;
                data = false;
            }
        }
    };
    struct SPEED_READ
    {
        unsigned position;
        unsigned op_mask;
        unsigned page;
        std::uint64_t length;
        PGME_SFL_IMAGE image;
        MEM_BYTES& examined;
        BLANK_SECTORS blank;
    };
    // Posts, once a run for a position, how many sectors the file leaves blank that a speed-mode stage
    // (PGM_OP_ERASE_STAGE, PGM_OP_VERIFY or PGM_OP_BLANK_CHECK) passed over.
    void tell_blank_sectors_left_alone(unsigned position, unsigned stage, const BLANK_SECTORS& blank);
    struct CRC_BLOCK
    {
        bool whole_range = false;   // the CRCs cover the whole range, not the pages with data
        unsigned count = 0;
        std::array<std::uint16_t, 512> expected{};
        std::array<std::uint64_t, 512> addresses{};
        PGM_BIT_ARRAY last;
    };
    unsigned data_register_bits(unsigned position) const;
    bool pulse_control_register(int device_index);
    std::uint64_t speed_mode_length(unsigned position, const char* kind, bool warn);
    bool shift_buffer(const PGM_BIT_ARRAY& tdi);
    bool load_speed_program();
    bool follow_cascade(const std::vector<std::uint64_t>& lengths, std::uint64_t offset, bool* changed);
    struct SPEED_PROGRAM
    {
        std::vector<std::uint64_t> lengths;
        std::vector<PGME_SFL_IMAGE> images;
        unsigned page = 0;
        std::uint64_t total = 0;
        unsigned long wait_us = 0;
        bool poll = false;
    };
    bool prepare_speed_program(int device_index, bool sectors, SPEED_PROGRAM& run);
    bool program_pages_speed_mode(int device_index);
    bool program_sectors_speed_mode(int device_index);
    bool program_sst_aai(int device_index);
    void set_read_command(unsigned k, std::uint32_t address);
    bool start_read_stream(unsigned k);
    bool speed_mode_byte_read(SPEED_READ& read);
    bool check_speed_page(SPEED_READ& read, std::uint64_t a, const PGM_BIT_ARRAY& page);
    static const char* read_back_push_text(unsigned op_mask);
    bool speed_mode_crc_read(SPEED_READ& read);
    bool compare_crc_block(SPEED_READ& read, CRC_BLOCK& block);
    unsigned read_back(int device_index, unsigned op_mask);
    bool page_read_back(int device_index, unsigned op_mask);
    bool speed_mode_read_back(int device_index, unsigned op_mask);
    bool take_page(READ_BACK& walk, unsigned position, std::uint64_t pos, unsigned data_bit);
    bool read_page_legacy(READ_BACK& walk, std::uint64_t pos);
    bool read_page_enhanced(READ_BACK& walk, std::uint64_t pos);
    bool load_read_command(unsigned device_index, unsigned page, std::uint32_t address);
    bool read_page(READ_BACK& walk, unsigned device_index, std::uint64_t pos, std::uint32_t address);
    bool identify_flashes();
    bool identify_device(unsigned position);
    bool load_flash_id_read(unsigned device_index, bool jedec);
    bool read_flash_id(unsigned device_index, bool jedec);
    bool check_file_against_flash(unsigned position);
    bool check_usable_record(unsigned position);
    std::array<std::uint8_t, 3> take_id_bytes(unsigned device_index);
    bool map_jedec_id(unsigned device_index, const std::array<std::uint8_t, 3>& id);
    bool read_fifth_id_byte(unsigned device_index, std::uint8_t& fifth);
    bool disable_writes_of_others(const std::vector<bool>& enabled, const std::vector<unsigned>& taking_part);
    bool silicon_id_found(unsigned device_index, bool match);
    bool read_legacy_id(unsigned device_index, bool jedec);
    bool read_silicon_id_legacy(unsigned device_index);
    bool read_jedec_id_legacy(unsigned device_index);
    bool identify_legacy();
    // The flash image of a position: its page size and its image (the named device's length), as
    // the programming file held it when init ran.
    unsigned page_size(unsigned position) const;
    PGME_SFL_IMAGE file_data(unsigned position) const;
    std::span<const std::uint8_t> element_bytes(unsigned position) const;
    void keep_file_images();
    void own_file_images();
    void backup_active_devices();
    void restore_active_devices();
    bool scan_debug_hub();
    bool open_whole_chain();
    bool needs_four_byte(unsigned position) const;
    bool leaves_four_byte_mode(unsigned position) const;
    // The bit count of the flash device the position's image names: it sizes identification and
    // every stage.
    std::uint64_t file_bits(unsigned position) const;
    // The bits of the image's own data (at most file_bits once init has accepted them).
    std::uint64_t data_bits(unsigned position) const;
    bool check_data_fit();
    void free_arrays();
    // A position's instruction bits: the element's, or all ones (BYPASS) of a dummy TAP's own length.
    const PGM_BIT_ARRAY& instruction_bits(unsigned position, int instruction) const;
    bool read_tap_ir_lengths();
    // The chain's instruction scan with every position in BYPASS, made once for the chain: a scan
    // that selects a few devices starts from it rather than putting every position's bits together.
    const PGM_BIT_ARRAY& bypass_instructions();

    std::unique_ptr<PGMDEV_FLASH_MANAGER> m_flash_manager;
    unsigned m_hardware_id = 0;
    bool m_identify_only = false;
    bool m_enhanced = false;
    bool m_speed_mode = false;
    bool m_hub_scanned = false;
    std::vector<int> m_hub_address_bits;
    std::vector<int> m_node_address;
    std::vector<int> m_node_ir_bits;
    bool m_versions_from_scan = false;
    std::uint32_t m_last_flash_id = 0;
    std::vector<bool> m_try_multi_io_recovery;
    std::vector<bool> m_backup_active_device;
    bool m_error_posted = false;
    unsigned m_multi_io_mode = 0;
    bool m_defer_id_error = false;
    std::vector<int> m_sfl_version;
    std::vector<int> m_speed_mode_enhanced_sfl_data_reg_size;
    std::vector<unsigned> m_asc_mode_info;
    std::vector<unsigned> m_chip_select_count;
    std::vector<unsigned> m_flash_count;
    std::vector<int> m_first_flash_mapping;
    // A speed-mode stage of this run said how many blank sectors of the position's file it passed over.
    std::vector<bool> m_blank_sectors_told;
    std::vector<unsigned> m_selected_flash;   // the chip select each device's loader has selected
    unsigned m_sector_erase_time = 0;
    // BYPASS (all ones) of every TAP of the view at the IR length the JTAG client measured; a dummy
    // position shifts it.
    std::vector<PGM_BIT_ARRAY> m_dummy_bypass;
    // bypass_instructions() and where each position's part of it starts, for the chain it was made of.
    PGM_BIT_ARRAY m_bypass_scan;
    std::vector<std::size_t> m_bypass_offsets;
    const PGM_CHAIN_ELEMENT* const* m_bypass_chain = nullptr;
    // The last scan's outgoing and incoming bits, kept so that a scan per page allocates nothing.
    PGM_BIT_ARRAY m_scan_out;
    PGM_BIT_ARRAY m_scan_in;
    // The one element whose field is not one zero bit while wait_ready reads the devices in turn;
    // NO_FIELD_ALONE when that is not known.
    static constexpr unsigned NO_FIELD_ALONE = ~0u;
    unsigned m_field_alone = NO_FIELD_ALONE;
    // Each position's image from the programming file, taken by init: a view of the element's data,
    // or a copy of our own taken before an examine hands what it reads to the element, so that the
    // later stages of the same run still program and verify the file's data.
    std::vector<PGME_SFL_IMAGE> m_file_images;
    std::vector<std::vector<std::uint8_t>> m_owned_images;
};
