// PGME_KQ1_ALGORITHM: programs product-term CPLDs in system over JTAG, one chain element at a time.
// The device's array is worked row by row: a row is selected through a one-hot address register and
// written or read as one data-register image whose bit order mixes the row's 80 column words block
// by block in the part's own order. The candidate device description whose silicon ID the device
// answers with gives the rows, the signature reads, the security word lines and the program-done
// column; the device's own timing codes give the program pulse and erase times. end writes the
// program-done column of the devices programmed in the run and leaves ISP for all of them.
#pragma once

#include "pgm/pgme/pgme_jtag_algorithm.h"

#include <cstdint>
#include <vector>

struct PGMIO_PCF_KQ_LAYOUT;
class PGMIO_PCF_FILE_INFO;

class PGME_KQ1_ALGORITHM final : public PGME_JTAG_ALGORITHM
{
public:
    static constexpr unsigned COLUMN_WORDS = 80;
    static constexpr unsigned TABLE_WORDS = 256;

    PGME_KQ1_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* jtag_chain, HWL_CHAIN* hwl_chain);

    bool set_active_device(int device_index, unsigned op_mask) override;
    bool reset_active_device() override;
    bool init(int position) override;
    unsigned read_silicon_id(int position) override;
    int reconfigure() override { return 0; }
    // The bulk erase of one position.
    bool erase(int position) override;
    unsigned blank_check(int position) override;
    unsigned program(int position) override;
    unsigned verify(int position) override;
    unsigned exam(int position) override;
    unsigned secure(int position) override;
    unsigned check_conf_done(int) override { return 0; }
    bool end(int device_index) override;
    // After a failed run: the devices that entered ISP in this run leave it (without the
    // program-done column), then every handle is closed.
    bool exit_isp();
    // The read-back compare that follows programming, on the flags of the stage before it.
    bool program_verify(int position);

    // Row access on the element's current candidate.
    bool load_row_address(unsigned row);
    void build_row_image(const std::uint32_t* words, PGM_CHAIN_ELEMENT& element) const;
    void decode_row_image(std::uint32_t* words, const PGM_CHAIN_ELEMENT& element) const;
    std::uint8_t get_signature_byte(unsigned index, const PGM_CHAIN_ELEMENT& element) const;
    bool read_back_rows(int position);
    static unsigned count_row_mismatches(const PGM_CHAIN_ELEMENT& element, bool use_mask_a);
    static void apply_fixed_bits(PGM_CHAIN_ELEMENT& element, bool to_expected);
    // An examine's result: the rows read back (the captured words of the element's candidate)
    // become its expected words, and the image they make its bitfield "Programmer".
    static void hand_examined_rows(PGM_CHAIN_ELEMENT& element);
    // Whether the words match the element's candidate (posts its silicon ID when they do).
    static bool match_silicon_id(const std::vector<std::uint32_t>& words, const PGM_CHAIN_ELEMENT& element);
    // The same for a candidate of any layout: the alternatives its silicon ID has, in order.
    static bool match_candidate(const std::vector<std::uint32_t>& words, const PGMIO_PCF_FILE_INFO& candidate,
                                int device_number);
    bool read_timing_tables(PGM_CHAIN_ELEMENT& element);
    // The programming voltage (mV), program pulse (ms) and erase unit (ms) of the timing codes of
    // signature bytes 8 (x) and 9 (y); without valid codes the in-system times.
    static void decode_timing_codes(std::uint8_t x, std::uint8_t y, bool codes_valid, unsigned& vpp,
                                    unsigned& tprogram, unsigned& terase);

    // A candidate's layout is usable: blocks 1..32, an image of at most 4096 bits, rows within an
    // address register of at most 320 bits, extra bits within the row, signature reads within 256
    // words, and read steps that hold the silicon ID's words.
    static bool layout_usable(const PGMIO_PCF_FILE_INFO& candidate);

    unsigned get_tprogram_ms() const { return m_tprogram; }
    unsigned get_terase_ms() const { return m_terase; }
    unsigned get_vpp_mv() const { return m_vpp; }

private:
    // The boundary-scan preset of init for a device asking for pin states.
    bool preset_pin_states(int position);
    PGM_CHAIN_ELEMENT* element_at(int position) const;
    HWL_OPEN* handle_of(unsigned position);
    HWL_OPEN* first_open_handle() const;
    bool lock(unsigned position);
    bool unlock(unsigned position);
    bool wait(unsigned microseconds);
    bool load(unsigned instruction);
    bool stopped() const;
    void reset_progress();
    void report_row(unsigned row, unsigned n_rows);
    // Shifts every element's shift buffer (inactive ones one 0 bit) through the active handles.
    bool shift_all();
    bool read_all();
    void size_captures(bool largest_candidate);
    unsigned largest_row_count() const;
    // Puts the lines' words at their word positions of a row table; false (with a message) when a
    // line is not in `row` or does not fit.
    bool fill_table(std::vector<std::uint32_t>& table, const PGM_CHAIN_ELEMENT& element, bool done_columns,
                    const char* operation);
    bool compare_rows(int position);
    bool check_program_done(int position);
    // Opens the positions' devices again (a high-speed cable keeps them open) and locks the first;
    // false when the lock fails (the devices are then closed), `ok` false when nothing is open.
    bool open_and_lock(int device_index, bool& ok);
    // The positions leave ISP; the first device is unlocked and every handle closed.
    bool leave_isp(int device_index, bool ok);

    unsigned m_read_instruction = 15;
    bool m_program_ok = false;
    int m_current_row = -1;
    bool m_auto_increment = true;
    unsigned m_tprogram = 0;
    unsigned m_terase = 0;
    unsigned m_vpp = 0;
    // Per chain position: programmed in this run, the candidate matched, its pulse time.
    std::vector<bool> m_programmed;
    std::vector<int> m_matched;
    std::vector<unsigned> m_pulse_ms;
    HWL_OPEN* m_locked = nullptr;
    bool m_isp_entered = false; // a device entered ISP and has not left it
};
