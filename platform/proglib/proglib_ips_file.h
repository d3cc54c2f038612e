// I/O pin-state files (.ips): the states a device's pins keep while it is programmed in system.
// A text file of our own: a header line "PGMIPS 1", then one line per pin, "<pin> <state>", the
// pin as the device's boundary-scan description names it (IO0, IO1, ...) and the state high, low,
// tri or sample (any case). `#` starts a comment; blank lines are skipped. Pins the file does not
// name keep what the algorithm chooses for them.
#pragma once

#include "platform/corelib/corelib_fileio.h"
#include "platform/proglib/proglib_jtag_bsr.h"

#include <string>
#include <vector>

struct PGMIO_IPS_ERROR
{
    unsigned line = 0;    // 0: the file as a whole
    std::string fault;
};

// Parses the text for a device with the boundary-scan description; false with the fault for a
// missing header, an unknown pin or state, a pin named twice, a stray field or a NUL byte.
bool pgmio_parse_ips_text(const std::string& text, const PGM_JTAG_BSR& bsr, std::vector<PGM_PIN_STATE>& states,
                          PGMIO_IPS_ERROR& error);
// Reads the file; a fault is posted with the file's name and line.
bool pgmio_read_ips_file(const FIO_PATH& path, const PGM_JTAG_BSR& bsr, std::vector<PGM_PIN_STATE>& states);

// The file of the description's pin states (pins without a state are left out).
std::string pgmio_format_ips_text(const PGM_JTAG_BSR& bsr);
bool pgmio_write_ips_file(const FIO_PATH& path, const PGM_JTAG_BSR& bsr);
