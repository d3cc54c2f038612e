#include "platform/sim/models/sim_rv5m20.h"

namespace {

unsigned bsr_length_of(const SIM_DEVICE_DESCRIPTION& description)
{
    auto early = description.options.find("es");
    const bool es = early != description.options.end() && early->second != "0";
    return es ? SIM_RV5M20::ES_BSR_LENGTH : SIM_RV5M20::PRODUCTION_BSR_LENGTH;
}

SIM_MODEL_REGISTRAR s_rv5m20("rv5m20", sim_make_model<SIM_RV5M20>);

} // namespace

SIM_RV5M20::SIM_RV5M20(const SIM_DEVICE_DESCRIPTION& description)
    : SIM_TAP_DEVICE(description), m_bsr(bsr_length_of(description))
{
    add_register(BOUNDARY_SCAN_INSTRUCTION, m_bsr);
}
