// Sample flash images shared by the flash-image report tests, their truncation loop, the JIC and POF
// tests, the fuzz seeds and the report benchmark. Every design in them is one sample "IO" section of
// ts1s40 (tests/support/sdm_rbf_samples.h) that carries the identity record.
//
// The RSU sample (copies 256 KB apart, layout word 16):
//   0x000000, 0x040000, 0x080000, 0x0C0000  firmware copies; each pointer block names:
//   0x100000  the main design (one section, from 4 x 256 KB)
//   0x200000  BOS block 0 (size 0x1000), 0x201000 BOS block 1
//   0x300000  factory image (ends at sub-partition table 0)
//   0x310000, 0x311000  sub-partition tables 0 and 1 (version 1, checksum 0xC0FFEE)
//   0x312000, 0x313000  configuration pointer blocks 0 and 1 (slots from offset 32)
//   0x314000, 0x315000  PUF data blocks 0 and 1; 0x380000 a file system of 8 units
//   0x320000  the application image, sub-partition "APP1" of 0x10000 bytes
// The image ends at 0x330000.
#pragma once

#include "support/sdm_flash_image_builder.h"
#include "support/sdm_rbf_samples.h"

#include <cstdint>
#include <string>
#include <vector>

inline constexpr std::size_t SDM_SAMPLE_COPY_DISTANCE = 0x40000;
inline constexpr std::size_t SDM_SAMPLE_FACTORY = 0x300000;
inline constexpr std::size_t SDM_SAMPLE_APPLICATION = 0x320000;
inline constexpr uint64_t SDM_SAMPLE_FAR_APPLICATION = 0x800000;

// The pointer block of every copy of the RSU sample.
SDM_POINTER_BLOCK sdm_sample_pointer_block();

struct SDM_FLASH_SAMPLE
{
    SDM_POINTER_BLOCK pointers = sdm_sample_pointer_block();
    // A further sub-partition "APP_FAR" at 0x800000, past the image, comes before "APP1"; the
    // first pointer slot names it and the third one APP1 (else the slots name APP1 and 0x500000).
    bool far_application = false;
};

// The design: the sample "IO" section with the identity record of ts1s40.
REPORT_BYTES sdm_sample_io_design();
REPORT_BYTES sdm_sample_rsu_image(const SDM_FLASH_SAMPLE& sample = {});
// Upgraded firmware and a second firmware (8192 bytes each), the design's "DCIO" section, then a
// factory image of one "IO" section.
REPORT_BYTES sdm_sample_dcio_first_image();
// Every byte with its bits reversed, as a flash programmer that sends bytes least significant bit
// first stores them.
REPORT_BYTES sdm_bit_reversed(REPORT_BYTES bytes);
