// libFuzzer target: the journal that follows a simulated state file. The input is cut at its zero
// bytes into the lines of records, each made whole (numbered, its length and check sum holding) so
// that the records themselves are read; what follows the last zero byte is appended as it is, as a
// process killed in the middle of an append or a damaged file leaves it. The default world's main
// cable then loads its state and journal: it restores them or names the record, the line and why,
// and never crashes or asks for more memory than the devices have.
#include "fuzz_input_file.h"
#include "platform/corelib/corelib_general.h"
#include "platform/sim/sim_hardware_file.h"
#include "platform/sim/sim_state.h"
#include "platform/sim/sim_state_journal.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// A folder of this process's own, emptied for each input.
const std::string& folder()
{
    static const std::string path = [] {
        char name[] = "/tmp/fuzz_sim_journal.XXXXXX";
        return std::string(::mkdtemp(name) ? name : "/tmp");
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_quiet_messages();
    static const std::string hardware = sim_default_hardware_text();
    SIM_HARDWARE_FILE_ERROR error;
    const std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(hardware, error);
    const std::string state = sim_state_text(world->cable(0), false);
    const std::string state_path = folder() + "/cable-1.state";
    const std::string journal_path = sim_journal_path(state_path);
    std::ofstream(state_path, std::ios::binary | std::ios::trunc) << state;
    ::unlink(journal_path.c_str());

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string reason;
    uint64_t whole = 0;
    unsigned number = 0;
    std::size_t at = 0;
    for (std::size_t zero; (zero = input.find('\0', at)) != std::string_view::npos; at = zero + 1) {
        const std::string record = sim_journal_record(++number, input.substr(at, zero - at));
        if (!sim_journal_append(journal_path, sim_journal_base_of(state), whole, record, reason))
            return 0;
        whole = std::ifstream(journal_path, std::ios::binary | std::ios::ate).tellg();
    }
    if (whole == 0)
        sim_journal_append(journal_path, sim_journal_base_of(state), 0, "", reason);
    std::ofstream(journal_path, std::ios::binary | std::ios::app) << input.substr(at);

    gen_set_sim_state_folder(folder());
    std::string fault;
    sim_state_load(*world, fault);
    gen_set_sim_state_folder("");
    return 0;
}
