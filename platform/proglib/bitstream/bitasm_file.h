// Whole-file loading for the analyser's readers.
#pragma once

#include <string>
#include <vector>

// Reads the whole file into bytes. False, with bytes empty, when it cannot be opened or read.
bool bitasm_load_file(const std::string& path, std::vector<unsigned char>& bytes);
