// The loop-back test node: a read/write data register whose length the node's length register sets,
// so a value written by one scan reads back in the next one, from 1 bit to 65535.
//   instruction 1  the 16-bit length register (captures the length in effect)
//   any other      the loop-back register (length option, default 32)
// Its instruction (ir bits, default 8) is kept and captured back.
//
//   node loopback type=5 version=3 instance=0 ir=8 length=32
#include "platform/sim/models/sim_debug_hub.h"

#include <algorithm>

namespace {

constexpr uint32_t LENGTH_INSTRUCTION = 1;
constexpr unsigned LENGTH_BITS = 16;

class SIM_LOOPBACK_NODE : public SIM_HUB_NODE
{
public:
    explicit SIM_LOOPBACK_NODE(const SIM_HUB_NODE_DESCRIPTION& description)
        : SIM_HUB_NODE(description),
          m_ir_length(unsigned(std::clamp<unsigned long long>(option_number("ir", 8), 1, 32))),
          m_data(unsigned(std::clamp<unsigned long long>(option_number("length", 32), 1, 0xFFFF))),
          m_length(LENGTH_BITS, [this] { return SIM_BITS::from_value(m_data.length(), LENGTH_BITS); },
                   [this](const SIM_BITS& bits) { m_data.set_length(unsigned(std::max<uint64_t>(bits.value(), 1))); })
    {
    }

    // An empty register could not read back what was written.
    std::string description_fault() const override
    {
        return option_number("length", 32) == 0 ? "length=0: the loop-back register holds 1 to 65535 bits" : "";
    }
    unsigned ir_length() const override { return m_ir_length; }
    SIM_DATA_REGISTER& on_dr() override
    {
        if (instruction() == LENGTH_INSTRUCTION)
            return m_length;
        return m_data;
    }
    const SIM_BITS& value() const { return m_data.value(); }

private:
    unsigned m_ir_length;
    SIM_REGISTER m_data;
    SIM_REGISTER m_length;
};

SIM_HUB_NODE_REGISTRAR s_loopback("loopback", sim_make_hub_node<SIM_LOOPBACK_NODE>);

} // namespace
