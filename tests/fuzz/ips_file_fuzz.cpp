// libFuzzer target: the I/O pin-state file reader takes whatever bytes it is given and either reads
// pin states or refuses them.
#include "fuzz_input_file.h"
#include "platform/proglib/proglib_ips_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz_input_file(data, size, ".ips");
    if (path.empty())
        return 0;
    const PGM_JTAG_BSR bsr(64, true);
    std::vector<PGM_PIN_STATE> states;
    pgmio_read_ips_file(FIO_PATH(path), bsr, states);
    return 0;
}
