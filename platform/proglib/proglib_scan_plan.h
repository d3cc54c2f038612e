// What the chain writers (SVF, STAPL, chain description) share: the TAP positions of a chain and,
// for one target, the bypass padding around it; the devices with an operation to write; hexadecimal
// data lines and writing the text out. Position 0 is nearest TDI, so the devices after the target (nearer
// TDO) are the header of a scan, shifted first, and the devices before it the trailer. Elements
// without a TAP (a flash behind a device) take no part in scans.
#pragma once

#include "platform/corelib/corelib_fileio.h"

#include <cstddef>
#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;
class ZOZ_EZIICE;

// Hexadecimal digits per line of a long data field.
constexpr std::size_t PGMIO_HEX_LINE_DIGITS = 64;

struct PGMIO_SCAN_PADDING
{
    unsigned header_ir_bits = 0;
    unsigned trailer_ir_bits = 0;
    unsigned header_devices = 0;
    unsigned trailer_devices = 0;
};

// The TAPs of a cable's chain that the chain's elements leave out (those the JTAG server hides),
// which a whole-chain scan pads over in BYPASS: at(i) are the hidden TAPs between element i - 1 and
// element i, at(0) those on the TDI side of the first element, at(n) those past the last one.
struct PGMIO_HIDDEN_TAPS
{
    struct PLACE
    {
        unsigned ir_bits = 0;   // their instruction bits, all ones in BYPASS
        unsigned taps = 0;      // one BYPASS data bit each
    };
    std::vector<PLACE> places;   // empty: no hidden TAP

    PLACE at(std::size_t place) const { return place < places.size() ? places[place] : PLACE{}; }
    // The hidden TAPs of the places [first, last).
    PLACE between(std::size_t first, std::size_t last) const;
};

// A device of the plan with an operation to write, and what every writer looks up for it.
struct PGMIO_SCAN_TARGET
{
    const PGM_CHAIN_ELEMENT* element = nullptr;
    const ZOZ_EZIICE* device = nullptr;
    unsigned ir_length = 0;
    PGMIO_SCAN_PADDING padding;
    bool reads_idcode = false;   // the device has an IDCODE instruction and a known IDCODE
};

struct PGMIO_SCAN_PLAN
{
    std::vector<const PGM_CHAIN_ELEMENT*> taps;   // chain elements with a TAP, in chain order
    std::vector<std::size_t> indexes;             // each one's index in the chain
    PGMIO_HIDDEN_TAPS hidden;                     // padded over around them

    explicit PGMIO_SCAN_PLAN(const std::vector<PGM_CHAIN_ELEMENT*>& chain, PGMIO_HIDDEN_TAPS hidden_taps = {});
    PGMIO_SCAN_PADDING padding_for(std::size_t tap_index) const;
    // The TAP elements whose operation mask is not empty, in chain order.
    std::vector<PGMIO_SCAN_TARGET> targets() const;
};

// The element's configuration data when the model knows how to load it over JTAG: the element asks
// for programming, holds data and its device has the configuration and start-up instructions (and is
// no SDM device, whose configuration goes through its mailbox).
bool pgmio_can_configure_over_jtag(const PGM_CHAIN_ELEMENT& element);

// What the chain writers leave out of a chain: for the element at `index` (0 = first of the chain),
// the operation bits they cannot write of one of its operation masks, named by its chain-description
// key: "ops" (the device's own), "childN" (the flash behind it), "pr_ops" (partial reconfiguration)
// or "fuse_ops" (its key and fuse files).
struct PGMIO_UNWRITTEN_OPERATION
{
    std::size_t index = 0;
    const PGM_CHAIN_ELEMENT* element = nullptr;
    std::string what;
    unsigned mask = 0;
};
// The SVF and STAPL writers write the IDCODE checks of the devices with an operation and the
// configuration of the devices they can configure over JTAG; every other operation is listed.
std::vector<PGMIO_UNWRITTEN_OPERATION> pgmio_unwritten_operations(const std::vector<PGM_CHAIN_ELEMENT*>& chain);

// n one bits as hexadecimal: the data of a BYPASS padding of n instruction bits.
std::string pgmio_ones_hex(unsigned n);
// Writes text as every output file is written (fio_replace_file); false, with the write message
// naming the file and the reason, when it cannot.
bool pgmio_write_text_file(const FIO_PATH& path, const std::string& text);
// Comment lines made of a free text: each line prefixed, empty input gives nothing.
std::string pgmio_comment_lines(const std::string& text, const char* prefix);
