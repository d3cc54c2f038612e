#include "pgm/pgme/pgme_config_data.h"

#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_oskin_constants.h"

#include <algorithm>
#include <cstring>

using namespace pgme_msg;

namespace pgme_config_data
{
namespace
{
[[noreturn]] void internal_error(const char* text, int line)
{
    MSG_INTERNAL_ERROR::report(text, "PGME", "pgm/pgme/pgme_config_data", line);
}

const PGMIO_PCF_FILE_INFO& record_of(const PGM_CHAIN_ELEMENT* element)
{
    const PGMIO_PCF_INFO* pcf = element->get_pcf_info();
    if (!pcf || pcf->entries.empty())
        internal_error("tree != NULL", __LINE__);
    return pcf->entries[0];
}
} // namespace

std::uint64_t device_bits(const PGM_CHAIN_ELEMENT* element)
{
    return record_of(element).device_bit_count;
}

std::size_t data_bytes(const PGM_CHAIN_ELEMENT* element)
{
    const PGMIO_BITFIELD* data = element->get_bitfield();
    if (!data)
        return 0;
    const std::size_t bytes = std::min<std::size_t>(data->primary().bytes.size(), data->get_bit_count() / 8);
    return std::min<std::size_t>(bytes, device_bits(element) / 8);
}

void copy_data(const PGM_CHAIN_ELEMENT* element, std::size_t first, std::size_t length, std::uint8_t* out)
{
    std::fill(out, out + length, 0xFF);
    const std::size_t available = data_bytes(element);
    if (first < available)
        std::memcpy(out, element->get_bitfield()->get_base_address() + first, std::min(length, available - first));
}

bool data_blank(const PGM_CHAIN_ELEMENT* element, std::size_t first, std::size_t length)
{
    const std::size_t available = data_bytes(element);
    if (first >= available)
        return true;
    return is_blank(element->get_bitfield()->get_base_address() + first, std::min(length, available - first));
}

std::uint16_t data_word(const PGM_CHAIN_ELEMENT* element, std::uint64_t word)
{
    std::uint8_t bytes[2];
    copy_data(element, static_cast<std::size_t>(word * 2), 2, bytes);
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

bool is_blank(const std::uint8_t* bytes, std::size_t length)
{
    return std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0xFF; });
}

const PGMIO_OSKIN_CONSTANTS& layout_of(const PGM_CHAIN_ELEMENT* element, std::uint16_t silicon_id)
{
    const PGMIO_OSKIN_CONSTANTS* layout = record_of(element).get_oskin_constants(silicon_id);
    if (!layout)
        internal_error("constants != NULL", __LINE__);
    return *layout;
}

std::size_t block_end(const PGM_CHAIN_ELEMENT* element, const PGMIO_OSKIN_CONSTANTS& layout, int block)
{
    return block + 1 < layout.block_count ? std::size_t{layout.block_start(block + 1)} * 2
                                          : static_cast<std::size_t>(device_bits(element) / 8);
}

bool compare_pages(const std::vector<PGM_CHAIN_ELEMENT*>& active, const std::vector<std::vector<std::uint8_t>>& read,
                   const std::vector<std::vector<std::uint8_t>>& expected, std::size_t length, bool blank_check)
{
    bool same = true;
    for (PGM_CHAIN_ELEMENT* element : active)
    {
        const unsigned position = element->get_position();
        if (std::memcmp(read[position].data(), expected[position].data(), length) == 0)
            continue;
        pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE, blank_check ? "Blank-Check" : "Verify", position + 1);
        same = false;
    }
    return same;
}
} // namespace pgme_config_data
