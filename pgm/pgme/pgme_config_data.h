// The programming data of a configuration device as its algorithms read it (the enhanced devices
// and KRN2): the device's size, its file's data (read as 0xFF past the file's end, never past it),
// words, blank ranges, the block layout of an enhanced device's silicon ID and the page compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class PGM_CHAIN_ELEMENT;
struct PGMIO_OSKIN_CONSTANTS;

namespace pgme_config_data
{
constexpr unsigned PAGE_WORDS = 2048;
constexpr std::size_t PAGE_BYTES = 4096;
constexpr unsigned PROGRESS_PER_PAGE = PAGE_WORDS * 100;
constexpr std::uint32_t DONE_WORD = 0x8000;
constexpr std::size_t DONE_BYTE = std::size_t{DONE_WORD} * 2 + 1;   // holds bit 13 of the word
constexpr std::uint8_t DONE_BIT_IN_BYTE = 0x20;
constexpr std::size_t BOOT_AREA_BYTES = 0x10000;

// Bits of the device (its first programming-file record).
std::uint64_t device_bits(const PGM_CHAIN_ELEMENT* element);
inline std::uint64_t device_words(const PGM_CHAIN_ELEMENT* element)
{
    return device_bits(element) / 16;
}
// Bytes of the file's data that lie within the device.
std::size_t data_bytes(const PGM_CHAIN_ELEMENT* element);
void copy_data(const PGM_CHAIN_ELEMENT* element, std::size_t first, std::size_t length, std::uint8_t* out);
bool data_blank(const PGM_CHAIN_ELEMENT* element, std::size_t first, std::size_t length);
std::uint16_t data_word(const PGM_CHAIN_ELEMENT* element, std::uint64_t word);
bool is_blank(const std::uint8_t* bytes, std::size_t length);
// The block layout of the device's silicon ID; the end of a block in bytes.
const PGMIO_OSKIN_CONSTANTS& layout_of(const PGM_CHAIN_ELEMENT* element, std::uint16_t silicon_id);
std::size_t block_end(const PGM_CHAIN_ELEMENT* element, const PGMIO_OSKIN_CONSTANTS& layout, int block);
// Posts one message per element whose read page differs from its expected page; true when none.
bool compare_pages(const std::vector<PGM_CHAIN_ELEMENT*>& active, const std::vector<std::vector<std::uint8_t>>& read,
                   const std::vector<std::vector<std::uint8_t>>& expected, std::size_t length, bool blank_check);
} // namespace pgme_config_data
