// libFuzzer target: the key-file report reads whatever bytes it is given and either reports or refuses
// them.
#include "fuzz_input_file.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_akf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz_input_file(data, size, ".akf");
    if (path.empty())
        return 0;
    std::string text;
    PGMTCL_FILE_PARSER_AKF{FIO_PATH(path), nullptr}.get_file_info(text);
    return 0;
}
