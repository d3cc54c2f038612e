// The command `scan-chain CDF` of pgmrun_scan, a program linked as pgmrun is with this one command
// more: the run of the description's board and file up to the devices' work, which pgmrun refuses
// for a description that asks for none. It reads the description and its files, opens the first
// cable, compares its chain with the description and runs the engine on it, each device asked for
// nothing. A road of bench/count_instructions.sh starts from it, so that its first step counts what
// one device adds, not the set-up and scans every later device shares.
#include "pgmrun_commands.h"
#include "pgmrun_description.h"

#include "pgm/pgme/pgme_engine.h"
#include "platform/proglib/proglib_chain_element.h"

#include <memory>
#include <string>
#include <vector>

namespace
{
int run_scan_chain(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return PGMRUN_EXIT_USAGE;
    PGME_PROGRAMMER programmer;
    PGMRUN_DESCRIPTION description = pgmrun_read_description(programmer, args[0]);
    std::vector<PGM_CHAIN_ELEMENT*>& raw = description.chain;
    const PGM_PROGRAMMING_MODE mode = description.mode;
    HWL_HARDWARE cable{};
    if (!description.read || !pgmrun_select_cable("", cable) || !programmer.set_hardware(cable.id) ||
        !programmer.check_physical_chain(mode, &raw))
        return PGMRUN_EXIT_FAILED;
    // With no work asked, the engine's answer is no failure of the chain: it has been opened and compared.
    (void)programmer.engage(mode, &raw, false, nullptr);
    pgme_release_elements_out_of_chain(description.owned, raw);
    return 0;
}

const PGMRUN_COMMAND s_scan_chain("scan-chain", "scan-chain CHAIN-DESCRIPTION",
                                  "open the cable and run the description with no device asked for work",
                                  &run_scan_chain);
} // namespace
