// libFuzzer target: the RBF report reads whatever bytes it is given, as a file, and either reports
// or refuses them.
#include "pgm/pgmtcl/pgmtcl_file_parser_rbf.h"
#include "platform/corelib/corelib_messages.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// One file per fuzzing process, rewritten for every input.
const std::string& input_path()
{
    static const std::string path = "/tmp/fuzz_rbf_report_" + std::to_string(::getpid()) + ".rbf";
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Messages would only fill the output; an internal error is a finding and aborts.
    static const bool quiet = [] {
        msg_set_sink([](const MSG_RECORD&) {});
        return true;
    }();
    (void)quiet;

    std::FILE* file = std::fopen(input_path().c_str(), "wb");
    if (!file)
        return 0;
    const bool written = std::fwrite(data, 1, size, file) == size;
    if (std::fclose(file) != 0 || !written)
        return 0;

    PGMTCL_FILE_PARSER_RBF parser{FIO_PATH(input_path()), nullptr};
    std::string text;
    parser.get_file_info(text);
    return 0;
}
