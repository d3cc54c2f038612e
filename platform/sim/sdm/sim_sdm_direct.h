#pragma once
// The direct path from the algorithm library to simulated SDMs (PGMALGO_SIM): commands go straight to
// the mailbox of the SDM attached for a device index, without the JTAG chain.

#include "platform/proglib/algo/pgmalgo_sim.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "platform/sim/sdm/sim_sdm_mailbox.h"

#include <map>

class SIM_SDM_DIRECT : public PGMALGO_SIM {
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
