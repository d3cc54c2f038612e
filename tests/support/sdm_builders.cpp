#include "support/sdm_builders.h"

#include "platform/sim/sdm/sim_sdm_state.h"

#include <algorithm>

std::vector<uint8_t> sdm_build_design(size_t n_bytes, const SDM_DESIGN_OPTIONS& options)
{
    std::vector<uint8_t> bytes(std::max<size_t>(n_bytes, 16));
    for (size_t i = 16; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7 + 3);
    const uint32_t flags = (options.adds_tap ? SIM_SDM_DESIGN_ADDS_TAP : 0) | (options.corrupt ? SIM_SDM_DESIGN_CORRUPT : 0);
    const uint32_t words[4] = {SIM_SDM_DESIGN_MAGIC, flags, options.tap_idcode, options.tap_ir_length};
    for (size_t i = 0; i < 16; ++i)
        bytes[i] = uint8_t(words[i / 4] >> (8 * (i % 4)));
    return bytes;
}

SDM_ELEMENTS::SDM_ELEMENTS(const std::vector<uint32_t>& idcodes)
{
    for (uint32_t idcode : idcodes) {
        PGMALGO_JTAG_INFO info;
        info.ir_length = 10;
        info.add_idcode(idcode, 0xFFFFFFFF, false);
        m_elements.push_back(new PGMALGO_ELEMENT(1, 1, info, unsigned(m_elements.size()), 0, nullptr));
    }
}

SDM_ELEMENTS::~SDM_ELEMENTS()
{
    for (PGMALGO_ELEMENT* e : m_elements)
        delete e;
}
