/*
 * Loads a file in binary mode through stream iterators, clearing the caller's vector first so that
 * earlier content never survives a failure.
 */
#include "platform/proglib/bitstream/bitasm_file.h"

#include <fstream>
#include <iterator>

bool bitasm_load_file(const std::string& path, std::vector<unsigned char>& bytes)
{
    bytes.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        bytes.clear();
        return false;
    }
    return true;
}
