// libFuzzer target: the simulated state reader takes whatever a state file holds, its check sum
// made to hold so that the records themselves are read, into the default world's main cable (a
// device of each family, a NAND behind its loader, an SDM device with its lists and flashes): it
// restores the state or names the line and why, and never crashes or asks for more memory than the
// devices have.
#include "fuzz_input_file.h"
#include "platform/sim/sim_hardware_file.h"
#include "platform/sim/sim_state.h"
#include "support/sim_state_seal.h"

#include <memory>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_quiet_messages();
    static const std::string hardware = sim_default_hardware_text();
    SIM_HARDWARE_FILE_ERROR error;
    // A world of its own for each input, so that a finding replays alone.
    const std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(hardware, error);
    const std::string text = pgmtest_sealed_state(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string fault;
    sim_state_restore(world->cable(0), text, fault);
    return 0;
}
