// libFuzzer target: the hardware-description reader parses whatever text it is given and either
// builds a world or names the faulty line; a world it builds is written back out.
#include "fuzz_input_file.h"
#include "platform/sim/sim_hardware_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_quiet_messages();
    SIM_HARDWARE_FILE_ERROR error;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(text, error))
        sim_write_hardware_text(*world);
    return 0;
}
