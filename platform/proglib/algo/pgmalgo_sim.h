#pragma once
// A direct path to a simulated SDM, beside the JTAG cable: an algorithm object whose simulator is
// set sends its mailbox commands here instead of shifting them through the JTAG client.

#include <cstdint>
#include <vector>

class PGMALGO_SIM {
public:
    virtual ~PGMALGO_SIM() = default;
    // Sends one command (header and argument words) to the SDM of the device at device_index and
    // returns its response words; false when the device gave no response.
    virtual bool mailbox_exchange(unsigned device_index, const std::vector<uint32_t>& command,
                                  std::vector<uint32_t>& response) = 0;
};
