// The model kinds every world can use without a family model:
//   generic  a TAP with IDCODE (none when idcode=0), BYPASS and a read/write USER register
//            (user_instruction, default 0x00E; user_length bits, default 32); with ps_bits=N it also
//            takes an N-bit passive-serial configuration
//   dummy    a TAP that the JTAG server does not report as a device (a debug port in front of or
//            behind the devices)
#include "platform/sim/sim_state.h"
#include "platform/sim/sim_world.h"

#include <cstdlib>

namespace {

class SIM_GENERIC_DEVICE : public SIM_TAP_DEVICE
{
public:
    explicit SIM_GENERIC_DEVICE(const SIM_DEVICE_DESCRIPTION& description) : SIM_TAP_DEVICE(description)
    {
        unsigned length = unsigned(option_number("user_length", 32));
        uint32_t user_instruction = uint32_t(option_number("user_instruction", 0x00E));
        // A device's IDCODE instruction is fixed by its silicon: the USER register never hides it.
        if (description.idcode == 0 || user_instruction != description.idcode_instruction)
            add_register(user_instruction, std::make_unique<SIM_REGISTER>(length ? length : 1));
    }

protected:
    bool plain_instruction_register() const override { return true; }
};

class SIM_GENERIC_PS_DEVICE : public SIM_GENERIC_DEVICE, public SIM_PS_CONFIGURATION
{
public:
    explicit SIM_GENERIC_PS_DEVICE(const SIM_DEVICE_DESCRIPTION& description)
        : SIM_GENERIC_DEVICE(description), SIM_PS_CONFIGURATION(std::size_t(option_number("ps_bits", 0)))
    {
    }
    void visit_state(SIM_STATE_VISITOR& state) override { visit_ps_state(state); }
};

std::unique_ptr<SIM_TAP_DEVICE> make_generic(const SIM_DEVICE_DESCRIPTION& description)
{
    auto ps_bits = description.options.find("ps_bits");
    if (ps_bits != description.options.end() && std::strtoull(ps_bits->second.c_str(), nullptr, 0) > 0)
        return std::make_unique<SIM_GENERIC_PS_DEVICE>(description);
    return std::make_unique<SIM_GENERIC_DEVICE>(description);
}

SIM_MODEL_REGISTRAR s_generic("generic", make_generic);
SIM_MODEL_REGISTRAR s_dummy("dummy", sim_make_model<SIM_GENERIC_DEVICE>);

} // namespace
