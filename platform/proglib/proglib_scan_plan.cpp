#include "platform/proglib/proglib_scan_plan.h"

#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

namespace
{
unsigned ir_length_of(const PGM_CHAIN_ELEMENT& element)
{
    return element.get_device()->get_jtag_info()->get_ir_length();
}
}

PGMIO_SCAN_PLAN::PGMIO_SCAN_PLAN(const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    for (const PGM_CHAIN_ELEMENT* element : chain)
        if (element != nullptr && element->get_device() != nullptr && ir_length_of(*element) != 0)
            taps.push_back(element);
}

PGMIO_SCAN_PADDING PGMIO_SCAN_PLAN::padding_for(std::size_t tap_index) const
{
    PGMIO_SCAN_PADDING padding;
    for (std::size_t i = 0; i < taps.size(); ++i)
    {
        if (i < tap_index)
        {
            padding.trailer_ir_bits += ir_length_of(*taps[i]);
            ++padding.trailer_devices;
        }
        else if (i > tap_index)
        {
            padding.header_ir_bits += ir_length_of(*taps[i]);
            ++padding.header_devices;
        }
    }
    return padding;
}

bool pgmio_can_configure_over_jtag(const PGM_CHAIN_ELEMENT& element)
{
    const ZOZ_EZIICE* device = element.get_device();
    return (element.get_operation_mask() & PGM_OP_PROGRAM) != 0 && element.get_bitfield() != nullptr &&
           element.get_bitstream_size() != 0 && device != nullptr &&
           device->get_instruction_code(PGM_INSTR_CONFIGURE) != PGM_INSTR_UNDEFINED_CODE &&
           device->get_instruction_code(PGM_INSTR_STARTUP) != PGM_INSTR_UNDEFINED_CODE;
}
