// The fuzz targets hand their input to the reports as a file: one per fuzzing process, rewritten
// for every input. The file lives in memory (/dev/shm) where the system has it: rewriting a file on
// a disk file system flushes it to the disk on every close, which made the file readers' targets
// wait on the disk for most of their time. Readers of text or bytes in memory take the input as it is.
#pragma once

#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_messages.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

// Drops the messages, as they would only fill the output; an internal error is a finding and aborts.
inline void fuzz_quiet_messages()
{
    static const bool quiet = [] {
        msg_set_sink([](const MSG_RECORD&) {});
        return true;
    }();
    (void)quiet;
}

// Writes the input to the process's file with the extension; "" when it cannot be written.
inline std::string fuzz_input_file(const uint8_t* data, size_t size, const char* extension)
{
    fuzz_quiet_messages();
    static const std::string folder = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    const std::string path = folder + "/fuzz_input_" + std::to_string(::getpid()) + extension;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return {};
    const bool written = std::fwrite(data, 1, size, file) == size;
    if (std::fclose(file) != 0 || !written)
        return {};
    return path;
}

// Runs a report (a PGMTCL_FILE_PARSER) on the input as a file of the extension.
template <typename PARSER>
int fuzz_report(const uint8_t* data, size_t size, const char* extension)
{
    const std::string path = fuzz_input_file(data, size, extension);
    if (path.empty())
        return 0;
    std::string text;
    PARSER{FIO_PATH(path), nullptr}.get_file_info(text);
    return 0;
}
