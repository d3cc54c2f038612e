// Writers of configuration flash images for the flash-image report tests: firmware copies with
// their pointer blocks, images laid out for remote system update (RSU), BOS blocks and PUF data
// blocks, all little-endian. The pointer block's check word is the complement of the CRC-32 taken
// most significant bit first (polynomial 0x04C11DB7, all ones to start) over bytes 4096 to 8187 of
// the copy, computed here with zlib's crc32 over the bit-reversed bytes.
#pragma once

#include "support/sdm_bitstream_builder.h"

#include <cstdint>
#include <string>
#include <vector>

// The fields of a firmware copy's pointer block (bytes 7936 to 8191 of the copy).
struct SDM_POINTER_BLOCK
{
    uint32_t section_count = 0;
    uint32_t flash_connected = 0x1; // bit k: a flash on nCSk
    uint64_t main_sections[4] = {};
    uint64_t cpb[2] = {};
    uint64_t factory = 0;
    uint64_t upgrade = 0;
    uint64_t spt[2] = {};
    uint64_t puf[2] = {};
    uint64_t file_system = 0;
    uint32_t file_system_size = 0; // in 512-byte units
};

inline constexpr std::size_t SDM_COPY_BYTES = 8192;

// A firmware section of one copy (8192 bytes, version 20.3.1, no upgrades) with its pointer block.
REPORT_BYTES sdm_firmware_copy(const SDM_POINTER_BLOCK& pointers, uint32_t layout_word);
// Writes the pointer block of the copy at offset `copy` and seals it with its check word.
void sdm_put_pointer_block(REPORT_BYTES& image, std::size_t copy, const SDM_POINTER_BLOCK& pointers);
// Writes the check word of the copy at offset `copy` from the bytes it covers.
void sdm_seal_pointer_block(REPORT_BYTES& image, std::size_t copy);
// The check word the copy's bytes call for.
uint32_t sdm_pointer_block_check_word(const unsigned char* copy);

// The byte with its bits in the opposite order.
unsigned char sdm_reversed_byte(unsigned char byte);

// Copies bytes into the image at offset; the image grows, filled with 0xFF, when they end past it.
void sdm_place(REPORT_BYTES& image, std::size_t offset, const REPORT_BYTES& bytes);

// An RSU image: four copies `distance` bytes apart (the layout word, at byte 4 of each copy, chooses
// it: 0 and 16 a distance of 256 KB, other words 512 KB), then the main sections at 4 x distance,
// erased flash (0xFF) everywhere else, `size` bytes at least.
struct SDM_RSU_IMAGE
{
    uint32_t layout_word = 16;
    SDM_POINTER_BLOCK pointers;
    std::vector<REPORT_BYTES> main_sections;
    std::size_t size = 0;
};
std::size_t sdm_copy_distance(uint32_t layout_word);
REPORT_BYTES sdm_rsu_image(const SDM_RSU_IMAGE& wanted);

// A BOS block: "BOS" signature, offset, size and checksum, and its object slots from offset 16
// (type, start block, size, checksum; a type of 0 or 0xFFFFFFFF is an empty slot).
struct SDM_BOS_OBJECT
{
    uint32_t type = 0;
    uint32_t start_block = 0;
    uint32_t size = 0;
    uint32_t checksum = 0;
};
REPORT_BYTES sdm_bos_block(uint32_t offset, uint32_t size, uint32_t checksum, const std::vector<SDM_BOS_OBJECT>& slots);

// A PUF data block: the four offsets at 8, 12, 16 and 20.
REPORT_BYTES sdm_puf_block(uint32_t user_help, uint32_t user_key, uint32_t uds_help, uint32_t uds_key);
