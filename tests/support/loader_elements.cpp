#include "support/loader_elements.h"

#include "platform/proglib/proglib_bitfield.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

#include <string>

std::unique_ptr<PGM_CHAIN_ELEMENT> pgmtest_loader_element(const std::vector<std::uint8_t>& data, const char* density,
                                                          unsigned ops, unsigned loader_marks,
                                                          const char* display_name, const char* part)
{
    auto element = std::make_unique<PGM_CHAIN_ELEMENT>(ZOZ_EZIICE_INDEX::lookup_device(std::string(part)));
    if (loader_marks)
        element->set_loader_marks(loader_marks);
    PGM_CHILD child;
    child.sec_device = ZOZ_EZIICE_INDEX::lookup_device(std::string(density));
    child.operation_mask = ops;
    child.bitstream_bits = std::uint64_t(data.size()) * 8;
    child.display_name = display_name;
    element->children().push_back(child);
    auto* bitfield = new PGMIO_BITFIELD("flash image");
    PGMIO_SEC_BLOCK block;
    block.device_name = density;
    block.data.bytes = data;
    block.data.n_bits = child.bitstream_bits;
    bitfield->sec_blocks().push_back(block);
    element->set_bitfield(bitfield);
    return element;
}
