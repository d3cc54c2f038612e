// libFuzzer target: the compact-certificate report reads whatever bytes it is given and either reports or refuses
// them.
#include "fuzz_input_file.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_ccert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzz_report<PGMTCL_FILE_PARSER_CCERT>(data, size, ".ccert");
}
