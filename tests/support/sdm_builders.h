#pragma once
// Builders for tests of the simulated SDM and the SDM algorithm library: configuration streams with
// design options, and element vectors that own their elements.

#include "platform/proglib/algo/pgmalgo_element.h"

#include <cstdint>
#include <vector>

struct SDM_DESIGN_OPTIONS {
    bool adds_tap = false;
    uint32_t tap_idcode = 0;
    uint32_t tap_ir_length = 0;
    bool corrupt = false;
    uint32_t design_id = 0;     // what partial streams compiled against the design name
    uint32_t regions = 0;       // reconfigurable regions
};

// A configuration stream of n_bytes bytes (at least 24) carrying the design options.
std::vector<uint8_t> sdm_build_design(size_t n_bytes, const SDM_DESIGN_OPTIONS& options = {});
// A partial-reconfiguration stream for a region of the design with that identifier.
std::vector<uint8_t> sdm_build_partial(uint32_t design_id, uint32_t region, const std::vector<uint8_t>& persona);

// One element per IDCODE, index by position, IR length 10; deleted with the vector.
class SDM_ELEMENTS {
public:
    explicit SDM_ELEMENTS(const std::vector<uint32_t>& idcodes);
    ~SDM_ELEMENTS();
    SDM_ELEMENTS(const SDM_ELEMENTS&) = delete;
    SDM_ELEMENTS& operator=(const SDM_ELEMENTS&) = delete;

    std::vector<PGMALGO_ELEMENT*>* get() { return &m_elements; }
    PGMALGO_ELEMENT& operator[](size_t i) { return *m_elements.at(i); }

private:
    std::vector<PGMALGO_ELEMENT*> m_elements;
};
