#pragma once
// The algorithm library's direct road to simulated SDMs (a PGMALGO_SIM), for tests and benchmarks:
// an algorithm object whose simulator is set hands its mailbox commands straight to the mailbox of
// the SDM attached for its device index, without the JTAG chain. It lives here, not in the algorithm
// library, so that the library never reaches into the simulator.

#include "platform/proglib/algo/pgmalgo_sim.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "platform/sim/sdm/sim_sdm_mailbox.h"

#include <map>

class PGMALGO_SIM_DIRECT : public PGMALGO_SIM {
public:
    void attach(unsigned device_index, SIM_SDM_MAILBOX* mailbox) { m_mailboxes[device_index] = mailbox; }
    // Attaches every SDM of a chain under its chain position.
    void attach_chain(SIM_CHAIN& chain)
    {
        for (unsigned i = 0; i < chain.size(); ++i)
            if (auto* sdm = dynamic_cast<SIM_SDM_DEVICE*>(&chain.device(i)))
                attach(i, &sdm->mailbox());
    }

    bool mailbox_exchange(unsigned device_index, const std::vector<uint32_t>& command,
                          std::vector<uint32_t>& response) override
    {
        const auto it = m_mailboxes.find(device_index);
        response = it == m_mailboxes.end() ? std::vector<uint32_t>() : it->second->execute(command);
        return !response.empty();
    }

private:
    std::map<unsigned, SIM_SDM_MAILBOX*> m_mailboxes;
};
