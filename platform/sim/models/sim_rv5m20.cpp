/*
 * Registers the rv5m20 model and, at each boundary-scan instruction, gives an early sample a
 * register shortened by the smaller count of neighbours on its chain. A production part keeps the
 * length set at construction.
 */
#include "platform/sim/models/sim_rv5m20.h"

#include "platform/sim/sim_chain.h"

#include <algorithm>

namespace {

bool is_early_sample(const SIM_DEVICE_DESCRIPTION& description)
{
    auto early = description.options.find("es");
    return early != description.options.end() && early->second != "0";
}

SIM_MODEL_REGISTRAR s_rv5m20("rv5m20", sim_make_model<SIM_RV5M20>);

} // namespace

SIM_RV5M20::SIM_RV5M20(const SIM_DEVICE_DESCRIPTION& description)
    : SIM_TAP_DEVICE(description), m_early_sample(is_early_sample(description)), m_bsr(bsr_length())
{
    add_register(BOUNDARY_SCAN_INSTRUCTION, m_bsr);
}

void SIM_RV5M20::on_instruction(uint32_t instruction)
{
    if (instruction == BOUNDARY_SCAN_INSTRUCTION && m_early_sample)
        m_bsr.set_length(ES_BSR_LENGTH - smaller_padding());
}

unsigned SIM_RV5M20::smaller_padding() const
{
    const SIM_CHAIN* on = chain();
    if (!on)
        return 0;
    // Third of four devices: min(2, 1) = 1, so on_instruction sets 1316 cells. A device at either
    // end of the chain gives 0.
    for (std::size_t i = 0; i < on->size(); ++i)
        if (&on->device(i) == this)
            return unsigned(std::min(i, on->size() - 1 - i));
    return 0;
}
