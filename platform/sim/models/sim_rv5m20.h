// The rv5m20 flash CPLD (device 1387 of the catalogue). Its silicon revisions tell apart by the
// length of the boundary-scan register that instruction 0x005 selects: the early engineering
// samples have 1317 cells, production parts 1324.
//
// An early sample may sit anywhere on a chain. The identification shifts a run of 1317 ones through
// the register of one opened device and looks for it 2634 bits in, plus the larger of the bypass
// paddings before and after the device; this simulator's JTAG client passes the run through the
// bypass registers on both sides, so on a chain with devices on both sides of it the early sample
// answers with a path shorter by the smaller padding, and the run comes out where it is looked for.
//
// In the hardware description file:
//   device rv5m20 name=rv5m20p idcode=0x020A50DD ir=10 es=1
// es=1 makes it an early sample; without, a production part.
#pragma once

#include "platform/sim/sim_world.h"

class SIM_RV5M20 : public SIM_TAP_DEVICE
{
public:
    static constexpr uint32_t BOUNDARY_SCAN_INSTRUCTION = 0x005;
    static constexpr unsigned ES_BSR_LENGTH = 1317;
    static constexpr unsigned PRODUCTION_BSR_LENGTH = 1324;

    explicit SIM_RV5M20(const SIM_DEVICE_DESCRIPTION& description);

    // The cells of the boundary-scan register (the path a scan sees can be shorter, above).
    unsigned bsr_length() const { return m_early_sample ? ES_BSR_LENGTH : PRODUCTION_BSR_LENGTH; }
    // Boundary-scan captures seen (one per data scan through the register).
    unsigned long bsr_scans() const { return m_bsr.updates(); }

protected:
    void on_instruction(uint32_t instruction) override;

private:
    // The smaller of the device counts before and after this device on its chain.
    unsigned smaller_padding() const;

    bool m_early_sample;
    SIM_REGISTER m_bsr;
};
