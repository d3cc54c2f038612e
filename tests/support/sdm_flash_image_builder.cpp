/*
 * Builds flash images from firmware copies and main sections, along with separate BOS and PUF
 * blocks. sdm_rsu_image makes one copy through sdm_firmware_copy, places it four times and puts
 * the main sections after them. Each pointer block is sealed after its fields are written, because
 * the check word depends on them. A test that later changes a covered byte and wants a matching
 * check word must call sdm_seal_pointer_block again.
 */
#include "support/sdm_flash_image_builder.h"

#include <zlib.h>

#include <algorithm>

namespace {

constexpr std::size_t CHECKED_FIRST = 4096;
// The check word takes the last four bytes of the 8192-byte copy and lies just past the range it
// covers, so sealing twice gives the same value.
constexpr std::size_t CHECK_WORD = 8188;

// Bit 0 trades places with bit 31, and so on inwards: 0x00000001 becomes 0x80000000.
uint32_t reversed_dword(uint32_t value)
{
    uint32_t reversed = 0;
    for (unsigned bit = 0; bit < 32; ++bit)
        if ((value >> bit) & 1u)
            reversed |= 0x80000000u >> bit;
    return reversed;
}

} // namespace

// For example, 0x06 becomes 0x60.
unsigned char sdm_reversed_byte(unsigned char byte)
{
    unsigned char reversed = 0;
    for (unsigned bit = 0; bit < 8; ++bit)
        if ((byte >> bit) & 1u)
            reversed |= static_cast<unsigned char>(0x80u >> bit);
    return reversed;
}

// Reads up to byte 8187 from `copy` with no length to check against, so the caller must supply
// that many bytes.
uint32_t sdm_pointer_block_check_word(const unsigned char* copy)
{
    // zlib's CRC-32 takes each byte least significant bit first and returns the complement of its
    // reflected register: fed the bit-reversed bytes and reversed again it gives the complement of
    // the CRC taken most significant bit first.
    REPORT_BYTES reversed(copy + CHECKED_FIRST, copy + CHECK_WORD);
    std::transform(reversed.begin(), reversed.end(), reversed.begin(), sdm_reversed_byte);
    return reversed_dword(uint32_t(crc32(0L, reversed.data(), uInt(reversed.size()))));
}

void sdm_seal_pointer_block(REPORT_BYTES& image, std::size_t copy)
{
    report_put_u32(image, copy + CHECK_WORD, sdm_pointer_block_check_word(image.data() + copy));
}

// The offsets leave gaps, such as 7976 to 7983 and 8032 to 8079. Those bytes keep what the image
// held and still count in the check word.
void sdm_put_pointer_block(REPORT_BYTES& image, std::size_t copy, const SDM_POINTER_BLOCK& pointers)
{
    report_put_u32(image, copy + 7936, pointers.section_count);
    report_put_u32(image, copy + 7940, pointers.flash_connected);
    for (std::size_t i = 0; i < 4; ++i)
        sdm_put_u64(image, copy + 7944 + 8 * i, pointers.main_sections[i]);
    sdm_put_u64(image, copy + 7984, pointers.cpb[0]);
    sdm_put_u64(image, copy + 7992, pointers.cpb[1]);
    sdm_put_u64(image, copy + 8000, pointers.factory);
    sdm_put_u64(image, copy + 8008, pointers.upgrade);
    sdm_put_u64(image, copy + 8016, pointers.spt[0]);
    sdm_put_u64(image, copy + 8024, pointers.spt[1]);
    sdm_put_u64(image, copy + 8080, pointers.puf[0]);
    sdm_put_u64(image, copy + 8088, pointers.puf[1]);
    sdm_put_u64(image, copy + 8104, pointers.file_system);
    report_put_u32(image, copy + 8112, pointers.file_system_size);
    // Has to come last: the fields above lie in the covered range, so a later write would leave
    // the check word stale.
    sdm_seal_pointer_block(image, copy);
}

REPORT_BYTES sdm_firmware_copy(const SDM_POINTER_BLOCK& pointers, uint32_t layout_word)
{
    REPORT_BYTES copy = sdm_section("CMF", SDM_COPY_BYTES);
    // This word and the one at 1056 lie below byte 4096, outside the checked range, so changing
    // them needs no new seal.
    report_put_u32(copy, 4, layout_word);
    report_put_u32(copy, 1056, 0x14030100);
    sdm_put_pointer_block(copy, 0, pointers);
    return copy;
}

void sdm_place(REPORT_BYTES& image, std::size_t offset, const REPORT_BYTES& bytes)
{
    // Grows only when needed. An offset beyond the end also fills the gap with 0xFF, as erased
    // flash reads.
    if (image.size() < offset + bytes.size())
        image.resize(offset + bytes.size(), 0xFF);
    std::copy(bytes.begin(), bytes.end(), image.begin() + std::ptrdiff_t(offset));
}

std::size_t sdm_copy_distance(uint32_t layout_word) { return layout_word == 0 || layout_word == 16 ? 0x40000 : 0x80000; }

REPORT_BYTES sdm_rsu_image(const SDM_RSU_IMAGE& wanted)
{
    const std::size_t distance = sdm_copy_distance(wanted.layout_word);
    // The requested size is a minimum, since sdm_place extends the image when the copies or
    // sections need more.
    REPORT_BYTES image(wanted.size, 0xFF);
    const REPORT_BYTES copy = sdm_firmware_copy(wanted.pointers, wanted.layout_word);
    for (std::size_t k = 0; k < 4; ++k)
        sdm_place(image, k * distance, copy);
    // With a distance of 0x40000 the first main section starts at 0x100000. The addresses in
    // wanted.pointers are not derived from this layout; the caller has to set them to match.
    std::size_t offset = 4 * distance;
    for (const REPORT_BYTES& section : wanted.main_sections) {
        sdm_place(image, offset, section);
        offset += section.size();
    }
    return image;
}

REPORT_BYTES sdm_bos_block(uint32_t offset, uint32_t size, uint32_t checksum, const std::vector<SDM_BOS_OBJECT>& slots)
{
    REPORT_BYTES block(512, 0);
    report_put_u32(block, 0, 0x00534F42);
    report_put_u32(block, 4, offset);
    report_put_u32(block, 8, size);
    report_put_u32(block, 12, checksum);
    // 31 slots of 16 bytes after the 16-byte header fill the 512 bytes exactly; further slots are
    // dropped. Unused slots stay zero and so read as empty.
    for (std::size_t i = 0; i < slots.size() && i < 31; ++i) {
        const std::size_t slot = 16 + 16 * i;
        report_put_u32(block, slot, slots[i].type);
        report_put_u32(block, slot + 4, slots[i].start_block);
        report_put_u32(block, slot + 8, slots[i].size);
        report_put_u32(block, slot + 12, slots[i].checksum);
    }
    return block;
}

REPORT_BYTES sdm_puf_block(uint32_t user_help, uint32_t user_key, uint32_t uds_help, uint32_t uds_key)
{
    // The first 8 bytes stay zero; the four offsets fill the other 16.
    REPORT_BYTES block(24, 0);
    report_put_u32(block, 8, user_help);
    report_put_u32(block, 12, user_key);
    report_put_u32(block, 16, uds_help);
    report_put_u32(block, 20, uds_key);
    return block;
}
