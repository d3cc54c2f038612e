#include "platform/proglib/proglib_oskin_constants.h"

#include "platform/proglib/proglib_pcf_info.h"

#include <string>

namespace
{
// Eight-kiloword blocks in the boot area, sixteen-kiloword blocks above it.
constexpr std::uint32_t k_kce1_blocks[] = {0x0000, 0x2000, 0x4000, 0x6000, 0x8000, 0xC000};

constexpr PGMIO_OSKIN_CONSTANTS k_layouts[] = {
    {0x0A01, 0x8000, 6, k_kce1_blocks},
    // A later silicon of the same device keeps a smaller boot area.
    {0x00A2, 0x4000, 6, k_kce1_blocks},
};

// The silicon IDs a device's programming file accepts, by the PCF name of the device.
struct SILICON_IDS
{
    const char* pcf_name;
    std::uint16_t ids[4];   // 0 ends the list
};

constexpr SILICON_IDS k_silicon_ids[] = {
    {"kce1", {0x0A01, 0x00A2, 0, 0}},
    {"kce1h", {0x0A01, 0x00A2, 0, 0}},
};
} // namespace

std::span<const PGMIO_OSKIN_CONSTANTS> pgmio_oskin_constants()
{
    return k_layouts;
}

std::vector<std::uint16_t> PGMIO_PCF_FILE_INFO::get_silicon_ids() const
{
    std::vector<std::uint16_t> ids;
    for (const SILICON_IDS& row : k_silicon_ids)
        if (name == row.pcf_name)
            for (std::uint16_t id : row.ids)
                if (id != 0)
                    ids.push_back(id);
    return ids;
}

const PGMIO_OSKIN_CONSTANTS* PGMIO_PCF_FILE_INFO::get_oskin_constants(std::uint16_t silicon_id) const
{
    for (const PGMIO_OSKIN_CONSTANTS& layout : k_layouts)
        if (layout.silicon_id == silicon_id)
            return &layout;
    return nullptr;
}
