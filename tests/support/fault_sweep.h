// What the fault sweeps share: the calls of a recorded call log, which of them to fail when a run
// is long, the error each failing call gives, and checks that a run left the chain free and no
// device in ISP or programming mode.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// A call of the log: its operation, which call of that operation it was (1 = the first), whether it
// was the last one and how many of the operation came after it.
struct PGMTEST_CALL
{
    std::string operation;
    unsigned nth;
    bool last = false;
    unsigned from_end = 0;
};

// A debug-hub client call ("dhub_node_access_dr(5)"), as against a JTAG client call.
bool pgmtest_is_hub_call(const std::string& line);

// The calls of one client in the log: the debug hub's, or the JTAG client's.
std::vector<PGMTEST_CALL> pgmtest_calls_of(const std::vector<std::string>& log, bool hub = false);

// The indexes of the calls to fail: all of a short run; of a long one every call up to a budget,
// spread evenly, and the first and last call of each operation.
std::vector<std::size_t> pgmtest_calls_to_fail(const std::vector<PGMTEST_CALL>& calls, std::size_t budget = 400);

// The error the ith failing call gives, taking each of its client's codes in turn.
int pgmtest_fault_code(const PGMTEST_CALL& call, std::size_t i);

// Another program can lock the cable's chain, open every device of it for configuration and lock it:
// nothing of a run stays held.
void pgmtest_expect_chain_free(unsigned long cable_id, std::size_t devices);

class SIM_CABLE;

// The chain positions of the cable whose devices are in ISP or programming mode (every model that
// has such a state: flash and product-term CPLDs, flash FPGAs, configuration devices); empty when
// none is.
std::vector<std::size_t> pgmtest_devices_in_programming_state(SIM_CABLE& cable);
