// libFuzzer target: the programming-file container reader parses whatever bytes it is given and
// decodes every section of a container it accepts.
#include "fuzz_input_file.h"
#include "platform/proglib/proglib_container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_quiet_messages();
    PGMIO_CONTAINER_READER reader;
    if (!reader.parse(MEM_BYTES(data, data + size)))
        return 0;
    const std::size_t n_blocks = reader.find_all(PGMIO_TAG_FLASH_BLOCK).size();
    for (const PGMIO_SECTION& section : reader.get_sections()) {
        std::string text;
        std::uint32_t value = 0;
        PGMIO_SECTION_BITS bits;
        PGMIO_SECTION_FLASH_BLOCK block;
        PGMIO_NAMED_VALUE named;
        PGMIO_CONTAINER_READER::decode_text(section, &text);
        PGMIO_CONTAINER_READER::decode_u32(section, &value);
        PGMIO_CONTAINER_READER::decode_bits(section, &bits);
        PGMIO_CONTAINER_READER::decode_flash_block(section, &block);
        PGMIO_CONTAINER_READER::decode_named_value(section, &named);
        pgmio_block_flashes_fault(section.payload, n_blocks);
    }
    return 0;
}
