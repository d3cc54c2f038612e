// The NAND flash parts the database knows, by density class: identification codes and geometry.
#pragma once

#include <cstdint>
#include <vector>

struct DEV_NAND_PART
{
    const char* name = "";
    uint8_t manufacturer = 0;
    uint8_t device = 0;
    unsigned density_mbit = 0;
    uint32_t block_count = 0;
    uint32_t pages_per_block = 0;
    unsigned bus_width = 8;        // 8 or 16
    uint32_t spare_words = 0;      // spare-area bus words per page
    unsigned marker_column = 1;    // 1-based spare-area column of the factory bad-block marker
    bool small_page = false;

    // Data bus words per page.
    uint32_t page_words() const
    {
        const uint64_t words = (uint64_t{density_mbit} << 20) / bus_width / block_count / pages_per_block;
        return static_cast<uint32_t>(words);
    }
};

// The parts of one density class (every part when density_mbit is 0).
std::vector<DEV_NAND_PART> devdb_nand_parts(unsigned density_mbit);
// The part of that name, or null.
const DEV_NAND_PART* devdb_find_nand_part(const char* name);
