#pragma once
// A stand-in SDM behind the algorithm library's simulator handle, for the tests of that handle: it
// records each exchange (device index and command words) and gives one scripted answer.

#include "platform/proglib/algo/pgmalgo_sim.h"

#include <cstdint>
#include <utility>
#include <vector>

class PGMTEST_SCRIPTED_SDM : public PGMALGO_SIM {
public:
    using EXCHANGE = std::pair<unsigned, std::vector<uint32_t>>;

    // An empty answer stands for a device that gave no response.
    bool mailbox_exchange(unsigned device_index, const std::vector<uint32_t>& command,
                          std::vector<uint32_t>& response) override
    {
        exchanges.emplace_back(device_index, command);
        response = answer;
        return !answer.empty();
    }

    std::vector<EXCHANGE> exchanges;
    std::vector<uint32_t> answer;
};
