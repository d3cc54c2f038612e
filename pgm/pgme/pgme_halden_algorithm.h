// PGME_ZEBII_ALGORITHM: programs the flash CPLDs of a JTAG chain in system, every one at once even
// when they differ in size. A device holds a configuration flash (CFM, element child 0) and a user
// flash of two sectors (UFM, child 1), both of 16-bit words reached through an address register and
// one-word data scans. init enters in-system programming and identifies the devices (IDCODE,
// silicon ID); erase, program, blank_check, verify, exam and secure work both memories; end writes
// the done bit after programming, checks it and leaves in-system programming.
#pragma once

#include "pgm/pgme/pgme_jtag_algorithm.h"
#include "platform/corelib/corelib_bytes.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

struct PGMIO_ZEBII_CONSTANTS;

class PGME_ZEBII_ALGORITHM final : public PGME_JTAG_ALGORITHM
{
public:
    // Read instructions of verify: normal, high-margin and low-margin.
    static constexpr unsigned READ_NORMAL = 15;
    static constexpr unsigned READ_HIGH_MARGIN = 14;
    static constexpr unsigned READ_LOW_MARGIN = 13;

    // Memory types of set_active_memory and set_address.
    enum MEMORY : unsigned
    {
        MEMORY_CFM = 0,
        MEMORY_UFM = 1,
        MEMORY_UFM_SECTOR_2 = 2,
        MEMORY_SILICON_ID = 3,
        MEMORY_ANY = 5,
    };

    PGME_ZEBII_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* jtag_chain, HWL_CHAIN* hwl_chain,
                         bool quiet_open = false);

    bool init(int device_index) override;
    unsigned read_silicon_id(int device_index) override;
    int reconfigure() override { return 0; }
    bool erase(int device_index) override;
    unsigned program(int device_index) override;
    unsigned blank_check(int device_index) override;
    unsigned exam(int device_index) override;
    unsigned secure(int device_index) override;
    unsigned check_conf_done(int) override { return 0; }
    bool end(int device_index) override;
    using PGME_ALGORITHM::verify;
    // The devices done: every claimed device with program or verify for index -1, 1 for one position.
    unsigned verify(int device_index, unsigned read_instruction);
    bool set_active_device(int device_index, unsigned op_mask) override;
    bool reset_active_device() override;

    // Selects the positions that hold `type` and still have CFM words at `address`; true when some
    // device continues past the address and some position is active.
    bool set_active_memory(unsigned type, std::uint32_t address, int device_index, unsigned op_mask);
    // Sends the type's start address (address -1) or the address given to the active positions.
    bool set_address(unsigned type, int device_index, std::int64_t address);
    void exit_isp(int device_index);

    // The CFM block that starts at word w: it ends at the next reference size or active device's CFM
    // end inside it, else after 512 words.
    std::uint32_t cfm_block_words(std::uint32_t w) const;

private:
    using BLOCK = std::function<bool(std::uint32_t first_word, std::uint32_t n_words,
                                     const std::vector<std::vector<std::uint8_t>>& read)>;

    bool lock_active_devices();
    bool unlock();
    bool load(unsigned instruction);
    bool shift_words(const std::function<std::uint16_t(const PGM_CHAIN_ELEMENT&)>& word_of);
    bool delay(unsigned microseconds);
    bool flush();
    bool user_stopped() const;
    void report_progress(std::uint64_t done, std::uint64_t total);
    bool compare_blocks(const std::vector<std::vector<std::uint8_t>>& read,
                        const std::vector<std::vector<std::uint8_t>>& expected, std::size_t n_bytes, bool blank);
    // Reads `shifts` words of every active position into a buffer per chain position.
    bool read_words(unsigned shifts, std::vector<std::vector<std::uint8_t>>& read);
    // The CFM read loop of blank_check, verify and exam; false on a failure (the failure clean-up is
    // the caller's).
    bool read_cfm(int device_index, unsigned op_mask, unsigned read_instruction, const BLOCK& block);
    bool read_ufm(int device_index, unsigned op_mask, unsigned read_instruction, const BLOCK& block);
    // Compares the first n UFM words read with the expected ones, each device over its own UFM.
    bool compare_ufm(const std::vector<std::vector<std::uint8_t>>& read, std::uint32_t n, bool blank,
                     const std::function<std::uint16_t(const PGM_CHAIN_ELEMENT&, std::uint32_t)>& expected);
    bool fail_stage();
    bool check_hub_identity_failed();
    unsigned check_hub_identity();
    // Preloads all ones into the boundary-scan register of the flash CPLDs without an ISP clamp.
    bool preload_boundary_scan(int device_index);
    bool preset_pin_states(int device_index);
    bool constants_usable(const PGM_CHAIN_ELEMENT& element) const;
    bool data_fit_flash(const PGM_CHAIN_ELEMENT& element, const unsigned (&masks)[2]) const;
    bool program_cfm(int device_index);
    bool program_ufm(int device_index);
    bool blank_check_ufm(int device_index);
    bool verify_ufm(int device_index);
    bool exam_ufm(std::vector<MEM_BYTES>& images, int device_index);
    bool write_done_bits(int device_index);
    // The first four CFM words as verify (`for_end` false) or end's read-back expects them.
    std::uint16_t boot_word(const PGM_CHAIN_ELEMENT& element, unsigned i, bool done_set, bool security_set) const;

    PGME_JTAG_CHAIN* m_chain_copy;
    unsigned m_read_instruction = READ_NORMAL;
    bool m_programmed = false;
    bool m_cfm_end_reached = false;
    bool m_background = false;
    bool m_override = false;
    bool m_isp_entered = false;
    std::array<std::uint32_t, 4> m_reference_words{};
    std::vector<int> m_ufm_erase_passes;
    std::uint32_t m_cfm_words = 0;
    std::uint32_t m_ufm_words = 0;
    std::uint32_t m_progress_total = 0;
    std::uint32_t m_progress_done = 0;
    HWL_OPEN* m_locked = nullptr;
};
