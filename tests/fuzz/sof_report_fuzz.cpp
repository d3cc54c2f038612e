// libFuzzer target: the SOF and PMSF reports read whatever bytes they are given and either report
// or refuse them.
#include "fuzz_input_file.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_pmsf.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_sof.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz_input_file(data, size, ".sof");
    if (path.empty())
        return 0;
    std::string text;
    PGMTCL_FILE_PARSER_SOF{FIO_PATH(path), nullptr}.get_file_info(text);
    PGMTCL_FILE_PARSER_PMSF{FIO_PATH(path), nullptr}.get_file_info(text);
    return 0;
}
