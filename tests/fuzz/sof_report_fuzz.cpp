// libFuzzer target: the SOF and PMSF reports read whatever bytes they are given, as a file, and
// either report or refuse them.
#include "pgm/pgmtcl/pgmtcl_file_parser_pmsf.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_sof.h"
#include "platform/corelib/corelib_messages.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = "/tmp/fuzz_sof_report_" + std::to_string(::getpid()) + ".sof";
    // Messages would only fill the output; an internal error is a finding and aborts.
    static const bool quiet = [] {
        msg_set_sink([](const MSG_RECORD&) {});
        return true;
    }();
    (void)quiet;

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return 0;
    const bool written = std::fwrite(data, 1, size, file) == size;
    if (std::fclose(file) != 0 || !written)
        return 0;

    std::string text;
    PGMTCL_FILE_PARSER_SOF{FIO_PATH(path), nullptr}.get_file_info(text);
    PGMTCL_FILE_PARSER_PMSF{FIO_PATH(path), nullptr}.get_file_info(text);
    return 0;
}
