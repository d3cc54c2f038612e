// Builder of RSU flash images for the device-session tests: an address block at 0x1F00 naming two
// copies of a configuration pointer block and of a sub-partition table, and the records themselves,
// laid out as the SDM's firmware writes them (little-endian). Copy 1 differs from copy 0: its
// non-empty pointers are 0x1000 higher and its table version is one higher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SESSION_RSU_PARTITION {
    std::string name; // up to 16 bytes are written; no terminating zero when it has 16
    uint64_t offset = 0;
    uint32_t length = 0;
    uint32_t flags = 0;
};

struct SESSION_RSU_IMAGE {
    uint32_t cpb_address[2] = {0x10000, 0x18000};
    uint32_t spt_address[2] = {0x20000, 0x28000};
    // Pointer block
    uint32_t cpb_magic = 0x57789609;
    uint32_t header_size = 24;
    uint32_t block_size = 4096;
    uint32_t offset_to_pointers = 24;
    std::vector<uint64_t> pointer_slots{0x100000, ~uint64_t(0), 0x2000000, ~uint64_t(0)};
    // When set, written in place of the number of slots above.
    int64_t total_pointer_slots = -1;
    // Sub-partition table
    uint32_t spt_magic = 0x57713427;
    uint32_t version = 1;
    uint32_t checksum = 0xC0FFEE;
    std::vector<SESSION_RSU_PARTITION> partitions{{"BOOT_INFO", 0, 0x10000, 0}, {"FACTORY_IMAGE", 0x110000, 0x200000, 1}};
    int64_t partition_count = -1;

    // Image bytes from address 0 up to the end of the last record, erased (0xFF) in between.
    std::vector<uint8_t> build() const;
};
