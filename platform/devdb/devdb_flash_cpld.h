// What the device database knows of each flash CPLD besides its catalogue row and its user memory
// blocks: where the done bit and the two security bits lie in the first four configuration-flash
// words, and the silicon IDs the part may answer with.
#pragma once

#include "platform/devdb/devdb_devices.h"

#include <cstdint>
#include <span>

// One silicon ID: ten bytes (eight characters, a reserved byte and the revision byte) and the flag
// that says when it may be compared (0: flash CPLDs of the newer family; 1: of the older family,
// when the revision byte equals the low byte of the part's software ID).
struct DEV_SILICON_ID
{
    char text[8];
    std::uint8_t reserved;
    std::uint8_t revision;
    std::uint8_t flag;
};

struct DEV_FLASH_CPLD_RECORD
{
    DEV_DEVICE_ENUM device;
    std::uint8_t done_bit;          // bit positions 0..63 over the first four configuration words
    std::uint8_t security_bit_1;
    std::uint8_t security_bit_2;
    std::span<const DEV_SILICON_ID> silicon_ids;
};

// The flash-CPLD record of a device; null for any other device.
const DEV_FLASH_CPLD_RECORD* devdb_get_flash_cpld_record(DEV_DEVICE_ENUM device);
