// PGME_JTAG_SRAM_ALGORITHM: configures SRAM FPGAs on a JTAG chain from their programming files. For
// each device asked to program it builds the device's bitstream, shifts it through the run's
// multi-device shifter while the JTAG client reports progress, checks CONF_DONE and, in its end
// stage, lets the devices start up and restores what configuration changed (oscillator bypass, I/O
// configuration, the cable's clock).
#pragma once

#include "pgm/pgme/pgme_jtag_algorithm.h"

#include <cstdint>

class PGMIO_BIT_VECTOR;
struct PGMDEV_DEVICE_INFO;

class PGME_JTAG_SRAM_ALGORITHM final : public PGME_JTAG_ALGORITHM
{
public:
    PGME_JTAG_SRAM_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* jtag_chain, HWL_CHAIN* hwl_chain);

    // The element's own operation mask decides; op_mask is not read. True for index -1, else
    // whether that position is active.
    bool set_active_device(int device_index, unsigned op_mask) override;
    bool reset_active_device() override;
    // Reads the cable's limits, lowers its clock where needed, locks the device and checks its
    // IDCODE.
    bool init(int device_index) override;
    int reconfigure() override { return 0; }
    // Active devices of the range with CONF_DONE high; 0 (with a message) at the first one low.
    unsigned check_conf_done(int device_index) override;
    // Start-up, IDCODE recheck, devices closed, then every restore step.
    bool end(int device_index) override;

    // Opens the active devices with the instructions of the first one's table as claims.
    bool init_instructions();
    // Bypasses (after = false) or restores (after = true) the internal oscillator of the devices
    // that need it.
    bool intosc_bypass(bool after);
    // The configuration driver: the number of devices configured, 0 when any failed. `status`
    // may be null.
    using PGME_ALGORITHM::program;
    unsigned program(int device_index, unsigned* status);
    bool reconfigure_iocsr(int device_index);
    // One pass of one device: lock, prepare, load the configuration instruction, shift, check.
    bool shift_configuration_data(const PGMIO_BIT_VECTOR* bitstream, unsigned* status, unsigned position);
    // Makes sure the configuration flash of a flash FPGA in SRAM mode takes JTAG configuration.
    bool prepare_frettle_device(unsigned position, unsigned* status);

    void set_two_pass(bool two_pass) { m_two_pass = two_pass; }
    // Whether the element's device needs a kind of special treatment (PGMDEV_SPECIAL_TREAT).
    bool needs_special_treatment(const PGM_CHAIN_ELEMENT* element, unsigned kind) const;
    // Takes and drops the lock of the first opened device, then closes every device; false (the
    // error reported) when either fails.
    bool release_opened_devices();

    // The shift's progress callback (its context is the algorithm, which counts the bits against
    // its progress total) and what it keeps between reports (shared by the process).
    static void shift_progress_callback(void* context, unsigned long count);
    static std::uint32_t s_last_shift_count;
    static std::uint32_t s_shift_delta;

private:
    // The configuration flash of a flash FPGA: word width in bits, control block size in words.
    struct FLASH_GEOMETRY
    {
        unsigned width = 0;
        std::uint32_t size_words = 0;
    };

    // What set_active_device asks of a chain element beside its operation mask: whether this
    // algorithm configures it and whether its kind reads back. They depend on the element's device
    // and file only, so they are found once for each element, not at each device's selection.
    struct ELEMENT_FACTS
    {
        const PGM_CHAIN_ELEMENT* element = nullptr;
        bool configured_here = false;
        bool read_back = false;
    };
    void find_facts(std::size_t index, const PGM_CHAIN_ELEMENT* element);

    const PGMDEV_DEVICE_INFO* info_of(unsigned position) const;
    static void set_column_bits_updated(PGM_CHAIN_ELEMENT& element, bool on);
    static FLASH_GEOMETRY flash_geometry_of(const PGM_CHAIN_ELEMENT& element);
    bool delay_and_flush(HWL_OPEN* handle, unsigned long microseconds);
    bool load_flash_address(HWL_OPEN* handle, std::uint32_t address);
    bool flash_ready(HWL_OPEN* handle);
    bool identify_frettle_flash(const PGM_CHAIN_ELEMENT& element, HWL_OPEN* handle, const FLASH_GEOMETRY& flash,
                                unsigned long& captured);
    bool write_frettle_flash_control(const PGM_CHAIN_ELEMENT& element, HWL_OPEN* handle, const FLASH_GEOMETRY& flash);
    void exit_frettle_isp(HWL_OPEN* handle);
    // The opened device of a position; null when it is not open.
    HWL_OPEN* open_handle(unsigned position);
    bool load_configuration_instruction(const PGMDEV_DEVICE_INFO& info, HWL_OPEN* handle);
    // Shifts `total` bits: the first data_bits from data, zeros after them.
    bool shift_pieces(const std::uint8_t* data, unsigned data_bits, unsigned total, HWL_OPEN* handle,
                      unsigned position);
    bool read_cable_limits();
    bool lower_jtag_clock(unsigned position);
    bool restore_jtag_clock();
    bool run_startup_and_recheck(int device_index);
    HWL_OPEN* first_open_handle() const;

    std::uint32_t m_cable_shift_len = 0;
    std::uint32_t m_ini_shift_len = 0;
    bool m_old_network_cable = false;
    bool m_halt_on_chip_cc = false;
    bool m_two_pass = false;
    bool m_lock_in_init = true;
    bool m_unlock_after_shift = true;
    bool m_clock_lowered = false;
    std::uint32_t m_saved_jtag_clock = 0;
    std::vector<ELEMENT_FACTS> m_element_facts;   // by chain index
};
