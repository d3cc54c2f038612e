// An output file stream for paths given in UTF-8. It opens the absolute form of the path that the
// file service gives, and otherwise behaves as the standard narrow output file stream.
#pragma once

#include <fstream>
#include <ios>
#include <string>

class dorvex_ofstream : public std::ofstream
{
public:
    // Shared read/write access, the protection every caller asks for.
    static constexpr int SHARE_DENY_NONE = 64;

    dorvex_ofstream() = default;

    // Opens path for output (out is always added to mode). A stream that already has a file open is
    // left alone, state included. Failure sets failbit; success clears the state. A link, a folder,
    // a FIFO or a device at the name fails; a new file is created with mode 0600. The protection
    // names the sharing other processes get; this platform's files are always shared, so it only
    // documents the caller's intent.
    void open(const std::string& path, std::ios_base::openmode mode, int protection);
};
