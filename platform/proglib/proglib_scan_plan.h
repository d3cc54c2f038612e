// What the SVF and STAPL writers share: the TAP positions of a chain and, for one target, the
// bypass padding around it. Position 0 is nearest TDI, so the devices after the target (nearer
// TDO) are the header of a scan, shifted first, and the devices before it the trailer. Elements
// without a TAP (a flash behind a device) take no part in scans.
#pragma once

#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;

struct PGMIO_SCAN_PADDING
{
    unsigned header_ir_bits = 0;
    unsigned trailer_ir_bits = 0;
    unsigned header_devices = 0;
    unsigned trailer_devices = 0;
};

struct PGMIO_SCAN_PLAN
{
    std::vector<const PGM_CHAIN_ELEMENT*> taps;   // chain elements with a TAP, in chain order

    explicit PGMIO_SCAN_PLAN(const std::vector<PGM_CHAIN_ELEMENT*>& chain);
    PGMIO_SCAN_PADDING padding_for(std::size_t tap_index) const;
};

// The element's configuration data when the model knows how to load it over JTAG: the element asks
// for programming, holds data and its device has the configuration and start-up instructions.
bool pgmio_can_configure_over_jtag(const PGM_CHAIN_ELEMENT& element);
