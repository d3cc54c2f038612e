/*
 * Makes configuration and partial streams for the simulated SDM, and sets of algorithm elements
 * for given IDCODEs. Both streams begin with a header of little-endian words, followed by filler
 * or the persona bytes. SDM_ELEMENTS allocates its elements and deletes them in its destructor, so
 * pointers taken from it must not outlive it.
 */
#include "support/sdm_builders.h"

#include "platform/sim/sdm/sim_sdm_state.h"

#include <algorithm>

namespace {
// Writes from the start of `bytes` without a bounds check; the caller must have sized it for four
// bytes per word.
void put_words(std::vector<uint8_t>& bytes, const std::vector<uint32_t>& words)
{
    for (size_t i = 0; i < words.size() * 4; ++i)
        bytes[i] = uint8_t(words[i / 4] >> (8 * (i % 4)));
}
} // namespace

std::vector<uint8_t> sdm_build_design(size_t n_bytes, const SDM_DESIGN_OPTIONS& options)
{
    // The minimum of 24 bytes is the six header words written below; the filler starts right after
    // them.
    std::vector<uint8_t> bytes(std::max<size_t>(n_bytes, 24));
    for (size_t i = 24; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7 + 3);
    const uint32_t flags = (options.adds_tap ? SIM_SDM_DESIGN_ADDS_TAP : 0) | (options.corrupt ? SIM_SDM_DESIGN_CORRUPT : 0);
    put_words(bytes, {SIM_SDM_DESIGN_MAGIC, flags, options.tap_idcode, options.tap_ir_length, options.design_id,
                      options.regions});
    return bytes;
}

std::vector<uint8_t> sdm_build_partial(uint32_t design_id, uint32_t region, const std::vector<uint8_t>& persona)
{
    std::vector<uint8_t> bytes(SIM_SDM_PARTIAL_HEADER_BYTES);
    put_words(bytes, {SIM_SDM_PARTIAL_MAGIC, design_id, region});
    bytes.insert(bytes.end(), persona.begin(), persona.end());
    return bytes;
}

SDM_ELEMENTS::SDM_ELEMENTS(const std::vector<uint32_t>& idcodes)
{
    for (uint32_t idcode : idcodes) {
        PGMALGO_JTAG_INFO info;
        info.ir_length = 10;
        info.add_idcode(idcode, 0xFFFFFFFF, false);
        // The size is read before push_back adds the element, so the indexes run 0, 1, 2 in the
        // order of the IDCODEs.
        m_elements.push_back(new PGMALGO_ELEMENT(1, 1, info, unsigned(m_elements.size()), 0, nullptr));
    }
}

SDM_ELEMENTS::~SDM_ELEMENTS()
{
    for (PGMALGO_ELEMENT* e : m_elements)
        delete e;
}
