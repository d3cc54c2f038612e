/*
 * Sets up what the simulated SDM holds before its first command, and gives the bitstream size
 * limit.
 */
#include "platform/sim/sdm/sim_sdm_state.h"

#include "platform/devdb/devdb_devices.h"

#include <string>

uint64_t sim_sdm_design_most()
{
    // The device database is asked once, on the first call.
    static const uint64_t most = devdb_bitstream_most().bytes;
    return most;
}

// The internal flash starts as 65536 bytes of 0xFF.
SIM_SDM_STATE::SIM_SDM_STATE() : internal_flash(1u << 16, 0xFF)
{
    fuse_banks[0] = std::vector<uint32_t>(10, 0);
    fuse_banks[1] = std::vector<uint32_t>(12, 0);
    const std::string firmware = "firmware certificate";
    const std::string device_id = "device identity certificate";
    certificates[1] = std::vector<uint8_t>(firmware.begin(), firmware.end());
    certificates[2] = std::vector<uint8_t>(device_id.begin(), device_id.end());
}
