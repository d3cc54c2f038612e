#pragma once
// Writes the RSU layout into a simulated QSPI flash: the address block at 0x1F00, two copies of
// the configuration pointer block (CPB) and two of the sub-partition table (SPT), all little-endian.
//
//   address block  offset 48 / 56: CPB copy 0 / 1 address, 80 / 88: SPT copy 0 / 1 address
//   CPB            0 magic, 4 header size, 8 block size, 16 offset to pointers, 20 total pointer
//                  slots, then 8-byte slots from the offset to pointers (all ones: empty)
//   SPT            0 magic, 4 version, 8 partition count, 12 checksum, then 32-byte entries from
//                  offset 32: name (16 bytes), offset (8), length (4), flags (4)

#include "platform/sim/sdm/sim_sdm_flash.h"

#include <cstdint>
#include <string>
#include <vector>

struct SDM_RSU_PARTITION {
    std::string name; // up to 16 characters; exactly 16 leave no terminating zero
    uint64_t offset = 0;
    uint32_t length = 0;
    uint32_t flags = 0;
};

struct SDM_RSU_LAYOUT {
    static constexpr uint32_t CPB_MAGIC = 0x57789609;
    static constexpr uint32_t SPT_MAGIC = 0x57713427;
    static constexpr uint32_t ADDRESS_BLOCK = 0x1F00;

    uint32_t cpb_address[2] = {0x10000, 0x11000};
    uint32_t spt_address[2] = {0x12000, 0x13000};
    uint32_t cpb_magic = CPB_MAGIC;
    uint32_t spt_magic = SPT_MAGIC;
    uint32_t offset_to_pointers = 32;
    std::vector<uint64_t> pointer_slots; // written as given; ~0 is an empty slot
    uint32_t spt_version = 1;
    uint32_t spt_checksum = 0;
    std::vector<SDM_RSU_PARTITION> partitions;
};

// The 4096 bytes of a configuration pointer block (header size 24, block size 4096) and of a
// sub-partition table, erased (0xFF) where the layout writes nothing.
std::vector<uint8_t> sdm_rsu_cpb_bytes(const SDM_RSU_LAYOUT& layout);
std::vector<uint8_t> sdm_rsu_spt_bytes(const SDM_RSU_LAYOUT& layout);

// Erases the sectors it writes, then writes the layout. Addresses of 0 or 0xFFFFFFFF are written
// into the address block but get no structure.
void sdm_write_rsu_layout(SIM_SDM_QSPI_FLASH& flash, const SDM_RSU_LAYOUT& layout);
