// libFuzzer target: the POF report walks whatever packet stream it is given and either reports or
// refuses it.
#include "fuzz_input_file.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_pof.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzz_report<PGMTCL_FILE_PARSER_POF>(data, size, ".pof");
}
