// PGM_JTAG_BSR: a device's boundary-scan description as the programmer sees it: its cells (three
// register bits each: output enable, output, input), whether it holds its pins with an ISP clamp
// while it is programmed, and the pin states an I/O pin-state file asks for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class PGM_BIT_ARRAY;

// What a pin does while the device is programmed. UNSET: the pin-state file does not name it.
enum PGM_PIN_STATE : std::uint8_t
{
    PGM_PIN_UNSET,
    PGM_PIN_HIGH,     // driven high
    PGM_PIN_LOW,      // driven low
    PGM_PIN_TRI,      // not driven
    PGM_PIN_SAMPLE,   // driven at the level sampled before programming
};

class PGM_JTAG_BSR
{
public:
    PGM_JTAG_BSR(unsigned cells, bool isp_clamp) : m_cells(cells), m_isp_clamp(isp_clamp), m_states(cells) {}

    unsigned n_bsr_cells() const { return m_cells; }
    bool use_isp_clamp() const { return m_isp_clamp; }

    // Register bit of a cell's output enable, output and input, relative to the cell's first bit
    // (3 x cell).
    unsigned get_oe_offset(unsigned = 0) const { return 0; }
    unsigned get_output_offset(unsigned = 0) const { return 1; }
    unsigned get_input_offset(unsigned = 0) const { return 2; }
    // The pin of cell `pin` as pin-state files name it: "IO<pin>".
    std::string get_pin_name(unsigned pin) const;
    // The cell a pin name stands for (any case); -1 when the device has no such pin.
    int find_pin(const std::string& name) const;

    const std::vector<PGM_PIN_STATE>& pin_states() const { return m_states; }
    // Replaces the pin states (one per cell; missing ones become UNSET).
    void set_pin_states(std::vector<PGM_PIN_STATE> states);

    // Turns a captured boundary-scan register (3 x cells bits) into the vector that holds the pins
    // as the pin states ask: high and low drive the pin, tri releases it, sample drives the level
    // the capture found on it. Pins without a state are released with `release_unset`, else they
    // keep their sampled level. False (vector unchanged) when the vector is not 3 x cells bits.
    bool make_bsr_vector(PGM_BIT_ARRAY& vector, bool release_unset) const;

private:
    unsigned m_cells;
    bool m_isp_clamp;
    std::vector<PGM_PIN_STATE> m_states;
};
