// PGM_JTAG_BSR: a device's boundary-scan description as the programmer sees it: its cells (three
// register bits each) and whether it holds its pins with an ISP clamp while it is programmed.
#pragma once

class PGM_JTAG_BSR
{
public:
    PGM_JTAG_BSR(unsigned cells, bool isp_clamp) : m_cells(cells), m_isp_clamp(isp_clamp) {}

    unsigned n_bsr_cells() const { return m_cells; }
    bool use_isp_clamp() const { return m_isp_clamp; }

private:
    unsigned m_cells;
    bool m_isp_clamp;
};
