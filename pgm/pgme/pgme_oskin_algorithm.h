// PGME_OSKIN_ALGORITHM: the older algorithm of the enhanced configuration devices (family 74,
// classic part only), chosen by the setting PGME_REVERT_OSKIN_ALGO. It opens each claimed device
// with the engine's ordinary open and shifts through the run's PGME_JTAG_CHAIN, one pass over every
// claimed device, holding a JTAG-client lock on one device handle while a stage runs.
//
// Lists handed to the shifter hold one entry per chain element (an element that takes no part
// carries one bit); handle lists hold the handles of exactly the active positions, in chain order.
#pragma once

#include "pgm/pgme/pgme_jtag_algorithm.h"

#include <cstdint>
#include <vector>

class PGM_BIT_ARRAY;
struct PGMIO_OSKIN_CONSTANTS;

// The family's number and the entries of its instruction table, which both of its algorithms load
// (this one, and the one that reaches the device behind a flash CPLD's bridge).
namespace pgme_oskin
{
constexpr unsigned FAMILY = 74;
constexpr int INSTR_ENABLE_ISP = 5;
constexpr int INSTR_DISABLE_ISP = 7;
constexpr int INSTR_ADDRESS = 10;
constexpr int INSTR_ERASE = 11;
constexpr int INSTR_PROGRAM = 12;
constexpr int INSTR_START_CONFIG = 18;
constexpr int INSTR_SILICON_ID = 21;
} // namespace pgme_oskin

class PGME_OSKIN_ALGORITHM final : public PGME_JTAG_ALGORITHM
{
public:
    PGME_OSKIN_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* jtag_chain, HWL_CHAIN* hwl_chain);
    ~PGME_OSKIN_ALGORITHM();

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
    bool set_active_device(int device_index, unsigned op_mask) override
    {
        return set_claimed_flags(device_index, op_mask);
    }
    bool reset_active_device() override { return set_active_device(DEFAULT_STATE, DEFAULT_STATE); }

    // Takes a position out of the active set; true when it was active.
    bool deactivate_device(int position, unsigned op_mask);

    // ---- ISP commands over the handles of the active positions ----
    bool enable_isp(unsigned mode);
    bool disable_isp();
    // After a failed run: the devices that entered ISP in this run leave it (the done word
    // untouched), then every handle is closed.
    bool exit_isp();
    bool set_address(std::uint32_t address);
    bool poll_status(unsigned wait_us, bool recycle);

private:
    // The JTAG-client lock of a stage: held on one handle of the active set, moved when that
    // device leaves it.
    class STAGE_LOCK;
    enum class READ_STAGE
    {
        BLANK_CHECK,
        VERIFY,
        EXAMINE,
    };

    bool load(int instruction, bool idle);
    // Every element's pdata: `bits` of value for the active positions, one bit of `others` elsewhere.
    std::vector<const PGM_BIT_ARRAY*> data_list(unsigned bits, std::uint32_t value, bool others = false);
    std::vector<PGM_BIT_ARRAY*> capture_list(unsigned bits);
    bool swap_checked(unsigned bits, std::uint32_t value);
    std::uint64_t largest_bits() const;
    bool fail(bool close = true);
    bool program_page_by_word(std::uint64_t first_word);
    bool read_page(std::vector<std::vector<std::uint8_t>>& pages);
    unsigned read_stage(int device_index, unsigned op_mask, READ_STAGE stage);

    int m_read_instruction = 15;
    bool m_programmed = false;
    bool m_isp_entered = false; // a device entered ISP and has not left it
    std::vector<std::uint16_t> m_silicon_ids;
};
