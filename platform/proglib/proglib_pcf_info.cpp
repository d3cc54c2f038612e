#include "platform/proglib/proglib_pcf_info.h"

#include <strings.h>

std::vector<const PGMIO_PCF_FILE_INFO*> PGM_PCF_CONTAINER::get_pcf_file_info(const std::string& name) const
{
    std::vector<const PGMIO_PCF_FILE_INFO*> found;
    for (const PGMIO_PCF_FILE_INFO& entry : m_entries)
        if (strcasecmp(entry.name.c_str(), name.c_str()) == 0)
            found.push_back(&entry);
    return found;
}

const PGMIO_INTERNAL_FLASH_CONSTANTS::BLOCK* PGMIO_INTERNAL_FLASH_CONSTANTS::find(unsigned block) const
{
    for (const BLOCK& row : blocks)
        if (row.block == block)
            return &row;
    return nullptr;
}

const std::array<std::size_t, 4>* PGMIO_PIN_TIMING::group_offsets(unsigned group)
{
    // The groups are not laid out in order: groups 3..12 run down the record from its end.
    static constexpr std::array<std::size_t, 4> k_groups[GROUP_COUNT - 1] = {
        {10, 12, 14, 16},    {18, 20, 22, 24},   {128, 130, 134, 136}, {120, 122, 124, 126},
        {112, 114, 116, 118}, {104, 106, 108, 110}, {96, 98, 100, 102},  {88, 90, 92, 94},
        {80, 82, 84, 86},    {72, 74, 76, 78},   {64, 66, 68, 70},     {56, 58, 60, 62},
        {46, 48, 52, 54},    {26, 28, 32, 34},   {36, 38, 42, 44},
    };
    return group >= 1 && group < GROUP_COUNT ? &k_groups[group - 1] : nullptr;
}

bool PGMIO_INTERNAL_FLASH_CONSTANTS::get_block_info(unsigned block, unsigned* width, std::uint32_t* size) const
{
    for (const BLOCK& row : blocks)
        if (row.block == block)
        {
            if (width)
                *width = row.width;
            if (size)
                *size = row.size;
            return true;
        }
    return false;
}

std::vector<PGMIO_CFI_CONSTANTS> PGMIO_PCF_FILE_INFO::get_cfi_constants_list() const
{
    if (!cfi_density_class)
        return {};
    return pgmdev_cfi_constants_list(static_cast<unsigned>(device_bit_count >> 20));
}
