// Pin-state fixtures: I/O pin-state files and the boundary-scan vector a device should hold for them.
#pragma once

#include "platform/sim/sim_bits.h"

#include <map>
#include <string>

class PGM_CHAIN_ELEMENT;

// Writes an I/O pin-state file of the lines given after its header; the path.
std::string pgmtest_ips_file(const std::string& path, const std::string& lines);
// Gives the element such a file at `path` (no file when `lines` is null).
void pgmtest_use_ips_file(PGM_CHAIN_ELEMENT& element, const std::string& path, const char* lines);

// The clamp vector of a device with `cells` cells (output enable, output, input per pin): the pins
// of `states` at their state ('H' high, 'L' low, 'Z' released, 'S' the sampled level), every other
// pin driven at the level the board shows, the input bits as sampled. The simulated boards show
// their odd pins high.
SIM_BITS pgmtest_clamp_vector(unsigned cells, const std::map<unsigned, char>& states);
