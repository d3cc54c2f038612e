/*
 * Serves a constant table of NAND parts in two ways: by density class as copies, and by name as a
 * pointer into the table that stays valid for the whole run.
 */
#include "platform/devdb/devdb_nand.h"

#include <cstring>

namespace
{
// name, manufacturer, device, Mbit, blocks, pages per block, bus width, spare words, marker column,
// small page
const DEV_NAND_PART k_nand_parts[] = {
    {"VN128S08", 0x9A, 0x33, 128, 1024, 32, 8, 16, 6, true},
    {"VN256S08", 0x9A, 0x35, 256, 2048, 32, 8, 16, 6, true},
    {"VN512S08", 0x9A, 0x36, 512, 4096, 32, 8, 16, 6, true},
    {"VN128S16", 0x9A, 0x43, 128, 1024, 32, 16, 8, 6, true},
    {"VN01GL08", 0x9A, 0xF1, 1024, 1024, 64, 8, 64, 1, false},
    {"VN01GL16", 0x9A, 0xC1, 1024, 1024, 64, 16, 32, 1, false},
    {"VN512L08", 0x9A, 0xF0, 512, 512, 64, 8, 64, 1, false},
};
} // namespace

// Copies come in table order: 512 gives VN512S08 and VN512L08, and 64 gives an empty vector.
std::vector<DEV_NAND_PART> devdb_nand_parts(unsigned density_mbit)
{
    std::vector<DEV_NAND_PART> parts;
    for (const DEV_NAND_PART& part : k_nand_parts)
        if (density_mbit == 0 || part.density_mbit == density_mbit)
            parts.push_back(part);
    return parts;
}

// The comparison is case-sensitive, and name must not be null because strcmp reads it.
const DEV_NAND_PART* devdb_find_nand_part(const char* name)
{
    for (const DEV_NAND_PART& part : k_nand_parts)
        if (std::strcmp(part.name, name) == 0)
            return &part;
    return nullptr;
}
