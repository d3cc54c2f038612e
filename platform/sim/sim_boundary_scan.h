// A device's boundary-scan register: three bits per cell (output enable, output, input). Capture-DR
// samples the levels the board shows on the pins into the input bits; Update-DR keeps what was
// shifted in, and the device logs each update with the instruction in effect and the time, so a
// test can follow a preload, a clamp and its release.
#pragma once

#include "platform/sim/sim_tap.h"

#include <vector>

class SIM_BOUNDARY_SCAN : public SIM_REGISTER
{
public:
    struct UPDATE_RECORD
    {
        uint32_t instruction;
        SIM_BITS bits;
        unsigned long long time_us;
    };

    // A device without cells gets a one-bit register.
    SIM_BOUNDARY_SCAN(const SIM_TAP_DEVICE& device, unsigned cells);

    unsigned cells() const { return m_cells; }
    // The level the board shows on a pin: the odd pins are high.
    static bool pin_level(unsigned pin) { return pin % 2 == 1; }
    // What the register last took (empty before the first update), and every update.
    const SIM_BITS& preloaded() const { return m_preloaded; }
    const std::vector<UPDATE_RECORD>& update_log() const { return m_log; }

private:
    SIM_BITS sample() const;

    const SIM_TAP_DEVICE& m_device;
    unsigned m_cells;
    SIM_BITS m_preloaded;
    std::vector<UPDATE_RECORD> m_log;
};
