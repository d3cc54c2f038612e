/*
 * Gives the register base two callbacks, one building the pin levels and one storing and logging
 * the shifted-in bits.
 */
#include "platform/sim/sim_boundary_scan.h"

#include "platform/corelib/corelib_general.h"

#include <algorithm>

// The callbacks use members initialised after the base, so the base constructor must not call
// them.
SIM_BOUNDARY_SCAN::SIM_BOUNDARY_SCAN(const SIM_TAP_DEVICE& device, unsigned cells)
    : SIM_REGISTER(std::max(3 * cells, 1u), [this] { return sample(); },
                   [this](const SIM_BITS& bits) {
                       m_preloaded = bits;
                       m_log.push_back({m_device.instruction(), bits, gen_clock_now_us()});
                   }),
      m_device(device), m_cells(cells)
{
}

SIM_BITS SIM_BOUNDARY_SCAN::sample() const
{
    SIM_BITS bits(length());
    for (unsigned pin = 0; pin < m_cells; ++pin)
        bits.set(3 * pin + 2, pin_level(pin));
    return bits;
}
