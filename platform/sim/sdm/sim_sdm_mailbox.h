#pragma once
// The mailbox of the simulated SDM: it takes one command (a header word and its argument words)
// and answers one response (a header word and its data words), by the device's own table of codes
// (sim_sdm_codes.h).

#include "platform/sim/sdm/sim_sdm_codes.h"
#include "platform/sim/sdm/sim_sdm_state.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// One injected fault: for the command `code`, after `skip` good calls, `times` calls (0: all
// further calls) answer `error`, or nothing, or a response cut short of its header's length.
struct SIM_SDM_FAULT {
    uint32_t code = 0;
    uint32_t error = 0;
    bool no_response = false;
    bool truncate = false;
    unsigned skip = 0;
    unsigned times = 1;
};

class SIM_SDM_MAILBOX {
public:
    explicit SIM_SDM_MAILBOX(SIM_SDM_STATE& state) : m_state(state) {}

    // Runs one command; an empty result means the device gave no response.
    std::vector<uint32_t> execute(const std::vector<uint32_t>& command);

    void inject(const SIM_SDM_FAULT& fault) { m_faults.push_back(fault); }
    // Called with the code of each command as it arrives, before the command runs: where a test
    // acts at a chosen command of a run (a user's stop at the nth).
    void set_command_watch(std::function<void(uint32_t code)> watch) { m_watch = std::move(watch); }
    void fail_qspi_open_once() { inject({sim_mbox::QSPI_OPEN, sim_mbox::DEVICE_BUSY}); }
    void clear_faults() { m_faults.clear(); }

    // Codes of the commands received, in order: the last COMMAND_LOG_KEPT at least, so that a session
    // that polls the device for hours does not keep every command it sent.
    static constexpr std::size_t COMMAND_LOG_KEPT = 4096;
    const std::vector<uint32_t>& command_log() const { return m_log; }
    // How many commands were received.
    uint64_t commands_received() const { return m_received; }

    struct REPLY {
        uint32_t error = sim_mbox::OK;
        std::vector<uint32_t> data;
    };

private:
    REPLY dispatch(uint32_t code, const std::vector<uint32_t>& args);
    std::optional<SIM_SDM_FAULT> take_fault(uint32_t code);

    SIM_SDM_STATE& m_state;
    std::vector<SIM_SDM_FAULT> m_faults;
    std::vector<uint32_t> m_log;
    uint64_t m_received = 0;
    std::function<void(uint32_t code)> m_watch;
};
