// PGME_HLD_OSKIN_ALGORITHM: the enhanced configuration devices (family 74), the classic part and
// the flash-CPLD-based part that carries the same logic behind a bridge. It opens the whole chain
// as one handle and shifts whole-chain scans assembled from the elements' shift buffers; the
// driver runs its stages twice, first for the classic parts, then for the flash-CPLD-based ones.
//
// Layers of the class, bottom up: the chain shifter (whole-chain scans, instruction loader,
// repeated raw captures and the page reader), the ISP command set and status poll, the start
// (classification, file kind, silicon IDs) and the stages.
//
// A device's data is its element's programming data, up to the device's size: a file shorter than
// the device is read as 0xFF past its end, and nothing is read or compared past it.
#pragma once

#include "pgm/pgme/pgme_jtag_algorithm.h"

#include <cstdint>
#include <vector>

struct PGMIO_OSKIN_CONSTANTS;

class PGME_HLD_OSKIN_ALGORITHM final : public PGME_JTAG_ALGORITHM
{
public:
    PGME_HLD_OSKIN_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* jtag_chain, HWL_CHAIN* hwl_chain);
    ~PGME_HLD_OSKIN_ALGORITHM();

    // Opens and locks the whole chain, resets the TAPs and runs the three checks.
    bool init(int device_index) override;
    unsigned read_silicon_id(int device_index) override;
    int reconfigure() override { return 0; }
    bool erase(int device_index) override;
    unsigned program(int device_index) override;
    unsigned blank_check(int device_index) override;
    unsigned verify(int device_index) override;
    unsigned exam(int device_index) override;
    unsigned secure(int) override { return 0; }
    unsigned check_conf_done(int) override { return 0; }
    bool end(int device_index) override;
    bool reset_active_device() override { return set_active_device(DEFAULT_STATE, DEFAULT_STATE, true); }

    // Flags of the positions of the family for the operation mask; unless all_kinds, only the
    // positions of the running pass's kind stay active. True when some position is active.
    bool set_active_device(int device_index, unsigned op_mask, bool all_kinds);
    unsigned check_idcode(int device_index);
    bool check_pof_compatibility(int device_index);
    bool program_setup(int device_index);

    // The driver's side: the pass (false: classic parts, true: flash-CPLD-based parts), the active
    // count of the last set_active_device, and the whole-chain handle given back.
    void set_second_pass(bool second) { m_hld_pass = second; }
    unsigned active_count() const { return m_n_active; }
    bool chain_opened() const { return m_chain_opened; }
    void release_chain();
    // After a failed stage: the devices still in ISP (every kind) leave it.
    void leave_isp_after_failure();
    // The two passes of a run after init: in each, the stages whose mask finds devices (erase,
    // blank-check, program, examine, verify, each with the active count) and end.
    bool run_passes();

    // ---- Chain shifter ----
    bool shift_chain(bool ir, unsigned idle_clocks);
    void clear_shift_data();
    using PGME_JTAG_ALGORITHM::load_instruction;
    // Instruction-table entry `instruction` into every active device, BYPASS into the others;
    // idle 1 asks for 16 run-test-idle clocks.
    bool load_instruction(int instruction, int idle);
    // `scans` data captures of `bits` bits in one raw sequence; false on a client error.
    bool scan_raw(unsigned bits, unsigned scans, std::vector<std::vector<std::uint8_t>>& captures);
    // 2048 words of every active device into pages[position].
    bool read_page(std::vector<std::vector<std::uint16_t>>& pages);
    bool read_idcode_with(PGM_CHAIN_ELEMENT* element, unsigned code, std::uint32_t& idcode);

    // ---- ISP commands ----
    bool enable_isp(unsigned mode, int device_index);
    bool disable_isp(int device_index);
    bool set_address(std::uint32_t address, int device_index);
    bool program_setup_block(std::uint32_t address);
    bool poll_status(unsigned wait_us, bool recycle, int device_index, bool idle_first);
    bool compare_pages(const std::vector<std::vector<std::uint8_t>>& read,
                       const std::vector<std::vector<std::uint8_t>>& expected, std::size_t length, bool blank_check);

private:
    enum class POLL
    {
        DONE,
        FAILED,     // a failure status or a failed scan
        TIMED_OUT,  // still busy after the last poll
    };
    enum class READ_STAGE
    {
        BLANK_CHECK,
        VERIFY,
        EXAMINE,
    };

    HWL_OPEN* handle() const { return m_open_ids.empty() ? nullptr : m_open_ids[0]; }
    bool open_chain();
    POLL poll(unsigned wait_us, int device_index, bool idle_first);
    bool recycle_isp(int device_index);
    bool confirm_hub(PGM_CHAIN_ELEMENT* element);
    bool scan_one(PGM_CHAIN_ELEMENT* element, bool ir, unsigned bits, std::uint32_t value, unsigned capture_bits,
                  std::uint32_t* captured);
    // Every active position shifts `bits` of value (and captures as many when capture is set).
    bool shift_active(unsigned bits, std::uint32_t value, bool capture, unsigned idle_clocks);
    void leave_stage(PGM_CHAIN_ELEMENT* element, bool& need_setup);

    std::uint64_t get_data_bit_count() const;
    unsigned read_stage(int device_index, unsigned op_mask, READ_STAGE stage);
    bool done_word(int device_index);

    int m_read_instruction = 15;
    bool m_programmed = false;
    std::vector<std::uint8_t> m_hld_oskin;
    bool m_chain_got_oskin = false;
    bool m_chain_got_hld_oskin = false;
    std::vector<std::uint16_t> m_silicon_ids;
    std::vector<std::uint8_t> m_finished;
    bool m_chain_opened = false;
    bool m_isp_entered = false; // ISP was entered and not left since
    bool m_hld_pass = false;
    bool m_erase_prestep = true;
    PGMIO_HIDDEN_TAPS m_hidden_taps;   // padded over in every whole-chain scan
};
