/*
 * Picks which calls of a recorded run to fail and with what error, then checks what the run left
 * behind. A log is cut into calls of one client, each numbered within its operation; the chosen
 * indexes point into that list, and an index also selects the error code. The two checks are
 * independent of the log: one takes the chain and its devices as a second user would, the other
 * asks the simulated device models for their state.
 */
#include "support/fault_sweep.h"

#include "platform/debughub/debughub_api.h"
#include "platform/jtaglink/jtaglink_client.h"
#include "platform/sim/models/sim_flash_cpld.h"
#include "platform/sim/models/sim_flash_fpga.h"
#include "platform/sim/models/sim_kq1_cpld.h"
#include "platform/sim/models/sim_krn2.h"
#include "platform/sim/models/sim_oskin.h"
#include "platform/sim/models/sim_zebii_cpld.h"
#include "platform/sim/sim_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>

namespace
{
constexpr unsigned long CONFIGURE_CODE = 0x062;

constexpr int k_jtag_codes[] = {HWL_ERR_FAILED, HWL_ERR_NOT_RESPONDING, HWL_ERR_INVALID_HANDLE, HWL_ERR_CHAIN_IN_USE,
                                HWL_ERR_HARDWARE_UNAVAILABLE};
constexpr int k_hub_codes[] = {DHUB_ERR_JTAG, DHUB_ERR_IN_USE, DHUB_ERR_INVALID_HANDLE, DHUB_ERR_NO_HUB};

// Whether a device model is in ISP or programming mode; false for a model that has no such state.
template <typename MODEL, typename STATE>
bool in_state(SIM_TAP_DEVICE& device, STATE state)
{
    // The cast gives null for a device of another model, so the state is read only from a matching
    // one.
    auto* model = dynamic_cast<MODEL*>(&device);
    return model && state(*model);
}

using PROGRAMMING_STATE = bool (*)(SIM_TAP_DEVICE&);
// One entry for each model type, tried in turn on a device whose type is not known. A model with
// no entry here counts as not programming, so a new model with such a state must be added.
const PROGRAMMING_STATE k_programming_states[] = {
    [](SIM_TAP_DEVICE& d) { return in_state<SIM_ZEBII_CPLD>(d, [](SIM_ZEBII_CPLD& m) { return m.in_isp(); }); },
    [](SIM_TAP_DEVICE& d) { return in_state<SIM_FLASH_CPLD>(d, [](SIM_FLASH_CPLD& m) { return m.in_isp(); }); },
    [](SIM_TAP_DEVICE& d) { return in_state<SIM_KQ1_CPLD>(d, [](SIM_KQ1_CPLD& m) { return m.in_isp(); }); },
    [](SIM_TAP_DEVICE& d) { return in_state<SIM_FLASH_FPGA>(d, [](SIM_FLASH_FPGA& m) { return m.in_isp(); }); },
    [](SIM_TAP_DEVICE& d) { return in_state<SIM_KRN2_DEVICE>(d, [](SIM_KRN2_DEVICE& m) { return m.in_programming_mode(); }); },
    [](SIM_TAP_DEVICE& d) { return in_state<SIM_OSKIN_DEVICE>(d, [](SIM_OSKIN_DEVICE& m) { return m.logic().in_isp(); }); },
    [](SIM_TAP_DEVICE& d) {
        return in_state<SIM_OSKIN_CPLD_DEVICE>(d, [](SIM_OSKIN_CPLD_DEVICE& m) { return m.logic().in_isp(); });
    },
};
} // namespace

bool pgmtest_is_hub_call(const std::string& line) { return line.rfind("dhub_", 0) == 0; }

std::vector<PGMTEST_CALL> pgmtest_calls_of(const std::vector<std::string>& log, bool hub)
{
    std::vector<PGMTEST_CALL> calls;
    std::map<std::string, unsigned> seen;
    for (const std::string& line : log)
    {
        // Skipped before counting, so the numbering covers the chosen client alone.
        if (pgmtest_is_hub_call(line) != hub)
            continue;
        const std::string operation = line.substr(0, line.find('('));
        calls.push_back({operation, ++seen[operation]});
    }
    // A second pass is needed because the totals are known only once the whole log is read: three
    // calls of one operation get from_end 2, 1 and 0, and the last has nth 3.
    for (PGMTEST_CALL& call : calls)
    {
        call.last = call.nth == seen[call.operation];
        call.from_end = seen[call.operation] - call.nth;
    }
    return calls;
}

std::vector<std::size_t> pgmtest_calls_to_fail(const std::vector<PGMTEST_CALL>& calls, std::size_t budget)
{
    // Rounded up, so 400 calls with a budget of 400 give stride 1 and 1000 give 3, which picks
    // 334. First and last calls come on top, so the result can exceed the budget. The budget must
    // not be zero.
    const std::size_t stride = (calls.size() + budget - 1) / budget;
    std::map<std::string, std::size_t> last;
    for (std::size_t i = 0; i < calls.size(); ++i)
        last[calls[i].operation] = i;
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (i % stride == 0 || calls[i].nth == 1 || last[calls[i].operation] == i)
            chosen.push_back(i);
    return chosen;
}

int pgmtest_fault_code(const PGMTEST_CALL& call, std::size_t i)
{
    // The index wraps round the client's own table: 6 gives the third hub code or the second JTAG
    // code.
    if (pgmtest_is_hub_call(call.operation))
        return k_hub_codes[i % std::size(k_hub_codes)];
    return k_jtag_codes[i % std::size(k_jtag_codes)];
}

void pgmtest_expect_chain_free(unsigned long cable_id, std::size_t devices)
{
    HWL_HARDWARE other{};
    ASSERT_EQ(hwl_find_hardware(cable_id, &other, 0), 0);
    // A fatal failure returns here, so the devices are tried only with the chain lock held.
    ASSERT_EQ(hwl_lock_chain(other.chain, 0), 0) << "the chain lock is still held";
    unsigned long scanned = 0;
    hwl_read_device_chain(other.chain, &scanned, nullptr, true);
    for (std::size_t position = 0; position < devices; ++position)
    {
        const HWL_CLAIM claim{HWL_CLAIM_EXCLUSIVE, CONFIGURE_CODE};
        HWL_OPEN* handle = nullptr;
        // Not fatal, so one held device does not hide the others; positions count from 0 but are
        // reported from 1.
        EXPECT_EQ(hwl_open_device(other.chain, position, &handle, &claim, 1, "checker"), 0)
            << "device " << position + 1 << " is still open";
        if (handle)
        {
            EXPECT_EQ(hwl_lock(handle, 0, 1), 0) << "device " << position + 1 << " is still locked";
            hwl_unlock(handle);
            hwl_close_device(handle);
        }
    }
    hwl_unlock_chain(other.chain);
}

std::vector<std::size_t> pgmtest_devices_in_programming_state(SIM_CABLE& cable)
{
    std::vector<std::size_t> found;
    SIM_CHAIN& chain = cable.chain();
    for (std::size_t i = 0; i < chain.size(); ++i)
        if (std::any_of(std::begin(k_programming_states), std::end(k_programming_states),
                        [&](PROGRAMMING_STATE state) { return state(chain.device(i)); }))
            found.push_back(i);
    return found;
}
