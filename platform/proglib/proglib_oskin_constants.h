// PGMIO_OSKIN_CONSTANTS: the block layout of an enhanced configuration device, by its silicon ID:
// where its boot area ends and where each erase block starts (word addresses).
#pragma once

#include <cstdint>
#include <span>

struct PGMIO_OSKIN_CONSTANTS
{
    std::uint16_t silicon_id;
    std::uint32_t boot_area_limit;          // first word past the boot area
    std::int16_t block_count;
    const std::uint32_t* block_starts;      // block_count word addresses, ascending

    std::uint32_t block_start(int block) const { return block_starts[block]; }
};

// Every layout the programmer knows.
std::span<const PGMIO_OSKIN_CONSTANTS> pgmio_oskin_constants();
