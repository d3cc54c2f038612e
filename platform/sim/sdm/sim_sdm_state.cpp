#include "platform/sim/sdm/sim_sdm_state.h"

SIM_SDM_STATE::SIM_SDM_STATE() : sdmmc(1u << 20, 0x00), internal_flash(1u << 16, 0xFF)
{
    fuse_banks[0] = std::vector<uint32_t>(16, 0);
}
