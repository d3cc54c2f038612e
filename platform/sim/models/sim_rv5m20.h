// The rv5m20 flash CPLD (device 1387 of the catalogue). Its silicon revisions tell apart by the
// length of the boundary-scan register that instruction 0x005 selects: the early engineering
// samples have 1317 cells, production parts 1324.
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

    unsigned bsr_length() const { return m_bsr.length(); }
    // Boundary-scan captures seen (one per data scan through the register).
    unsigned long bsr_scans() const { return m_bsr.updates(); }

private:
    SIM_REGISTER m_bsr;
};
