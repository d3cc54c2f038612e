// A simulated product-term CPLD worked in system over JTAG: an array of rows, each one data-register
// image of B x 80 + G bits (erased to ones; a program pulse clears the bits that are 0 in the image),
// a one-hot row address register, and a factory signature row (the last) that erase and programming
// leave alone.
//
//   ISP entry 0x1AC, exit 0x1A1; outside ISP the array neither reads (zeros) nor takes data.
//   ADDRESS 0x1A3: L bits, row r selected by bit L - 1 - r.
//   READ 0x1A5: captures the addressed row, then the device steps to the next row by itself.
//   PULSE 0x1A6: programs the addressed row with the image last shifted under READ or PULSE.
//   ERASE 0x1B2: the bulk erase of every row but the signature row.
//   SAMPLE/PRELOAD 0x055: the boundary-scan register of the part's cells (none: one bit).
//
// The signature row holds the model's own silicon ID of the part (eight characters, the revision)
// and its timing codes: `tprogram` (0..31), `terase` (0..7) and `vpp` (0..7) of the description line.
// Its bytes lie in the row image in the part's block order, as the device family arranges it.
//
// Faults: fail_erase=1 (the bulk erase leaves the rows as they were), fail_program=1 (a program
// pulse leaves its row as it was).
//
// In the hardware description file:
//   device kq1_cpld name=kq1b64 idcode=0x01700B65 ir=10 tprogram=31 terase=2 vpp=1
#pragma once

#include "platform/sim/sim_boundary_scan.h"
#include "platform/sim/sim_world.h"

#include <cstdint>
#include <vector>

class SIM_KQ1_CPLD : public SIM_TAP_DEVICE
{
public:
    explicit SIM_KQ1_CPLD(const SIM_DEVICE_DESCRIPTION& description);

    std::size_t image_bits() const { return m_image_bits; }
    std::size_t n_rows() const { return m_rows.size(); }
    const SIM_BITS& row(std::size_t r) const { return m_rows.at(r); }
    SIM_BITS& row(std::size_t r) { return m_rows.at(r); }
    bool in_isp() const { return m_isp; }
    void visit_state(SIM_STATE_VISITOR& state) override;
    unsigned erases() const { return m_erases; }
    // Pulses given to a row since power-up.
    unsigned pulses(std::size_t r) const { return r < m_pulses.size() ? m_pulses[r] : 0; }
    // The image bit that holds bit `bit` of column word `word` (the part's block order).
    std::size_t image_bit(unsigned word, unsigned bit) const;
    // The boundary-scan register (the part's cells; it samples the board's pin levels).
    const SIM_BOUNDARY_SCAN& boundary_scan() const { return m_boundary; }

protected:
    void on_instruction(uint32_t instruction) override;

private:
    void put_signature_byte(unsigned index, std::uint8_t value);

    int m_device_code;
    unsigned m_blocks;
    unsigned m_extra_bits;
    unsigned m_address_length;
    std::size_t m_image_bits;
    std::vector<SIM_BITS> m_rows;
    std::vector<unsigned> m_pulses;
    SIM_BITS m_latch;
    unsigned m_address = 0;
    bool m_isp = false;
    unsigned m_erases = 0;
    bool m_fail_erase = false;    // a bulk erase leaves the rows as they were
    bool m_fail_program = false;  // a program pulse leaves its row as it was

    SIM_REGISTER m_address_register;
    SIM_REGISTER m_row_register;
    SIM_BOUNDARY_SCAN m_boundary;
};
