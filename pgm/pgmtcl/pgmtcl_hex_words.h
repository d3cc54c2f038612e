// The package's one way of showing 32-bit words: what the Tcl commands return and what the device
// session reports.
#pragma once

#include <cstdint>
#include <string>

// "%08X" words separated by single blanks; "" for no words.
std::string pgmtcl_words_to_hex_string(const uint32_t* words, uint32_t count);
