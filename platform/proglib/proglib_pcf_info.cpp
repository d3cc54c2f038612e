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
