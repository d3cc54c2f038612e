// The mode pgmrun engage runs a chain description in, checked before the run: the cable has what
// the mode needs, a socket-adapter cable is given the device in its socket alone, and the engine
// takes every position's operations in the mode. A refusal names the cable or the position and
// comes before the engine starts.
#pragma once

#include "platform/jtaglink/jtaglink_client.h"
#include "platform/proglib/proglib_io_types.h"

#include <vector>

class PGM_CHAIN_ELEMENT;

// The mode as pgmrun's lines name it: "passive-serial", "JTAG (socket adapter)", "JTAG", "active-serial".
const char* pgmrun_mode_text(PGM_PROGRAMMING_MODE mode);

// Whether the cable serves the mode: it has the features the mode needs (a socket mode a socket
// adapter), and on a socket-adapter cable, which has no JTAG chain, the description is the device
// in its socket alone. A JTAG description of that device runs in the socket mode, which `mode`
// then holds (`note` says why, for the line that names the cable and mode). False after saying on
// stderr what the cable is and what it takes.
bool pgmrun_cable_serves_mode(PGM_PROGRAMMING_MODE& mode, const HWL_HARDWARE& cable,
                              const std::vector<PGM_CHAIN_ELEMENT*>& chain, std::string& note);

// Whether the engine takes every position's operations in the mode (its own rules, asked before the
// engine starts). False after pgmrun's line for each position it refuses, naming why.
bool pgmrun_engine_takes_chain(PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain);
