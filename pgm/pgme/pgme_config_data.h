// The programming data of a configuration device as its algorithms read it (the enhanced devices
// and KRN2): the device's size, its file's data (read as 0xFF past the file's end, never past it),
// words, blank ranges, the block layout of an enhanced device's silicon ID and the page compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class PGM_CHAIN_ELEMENT;
class PGME_PROGRAMMER;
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

// A cable of the fast kind (high-speed feature, or a "USB-Zapline"): a word needs only a short
// wait, no status poll.
bool fast_cable(const PGME_PROGRAMMER* programmer);

// Bits of the device (its first programming-file record).
std::uint64_t device_bits(const PGM_CHAIN_ELEMENT* element);
inline std::uint64_t device_words(const PGM_CHAIN_ELEMENT* element)
{
    return device_bits(element) / 16;
}
// Every element's file fits its device (the refusal is posted for the first that does not).
bool data_fit_devices(const std::vector<PGM_CHAIN_ELEMENT*>& active);
// Bytes of the file's data that lie within the device.
std::size_t data_bytes(const PGM_CHAIN_ELEMENT* element);
void copy_data(const PGM_CHAIN_ELEMENT* element, std::size_t first, std::size_t length, std::uint8_t* out);
bool data_blank(const PGM_CHAIN_ELEMENT* element, std::size_t first, std::size_t length);
std::uint16_t data_word(const PGM_CHAIN_ELEMENT* element, std::uint64_t word);
bool is_blank(const std::uint8_t* bytes, std::size_t length);
// The block layout of the device's silicon ID; the end of a block in bytes.
const PGMIO_OSKIN_CONSTANTS& layout_of(const PGM_CHAIN_ELEMENT* element, std::uint16_t silicon_id);
std::size_t block_end(const PGM_CHAIN_ELEMENT* element, const PGMIO_OSKIN_CONSTANTS& layout, int block);
// The layout of an element's device by the silicon IDs a start read, one per chain position.
const PGMIO_OSKIN_CONSTANTS& layout_of(const PGM_CHAIN_ELEMENT* element, const std::vector<std::uint16_t>& silicon_ids);
int largest_block_count(const std::vector<PGM_CHAIN_ELEMENT*>& active, const std::vector<std::uint16_t>& silicon_ids);
// Every active device has data and its first 64 KB are blank.
bool boot_area_blank(const std::vector<PGM_CHAIN_ELEMENT*>& active);
// A device takes no part in an erase turn past its last block, nor, erasing only blocks with data,
// for a block its data leaves blank.
bool leaves_erase_turn(const PGM_CHAIN_ELEMENT* element, const PGMIO_OSKIN_CONSTANTS& layout, int block,
                       bool only_blocks_with_data);
// Whether the silicon ID is one the element's programming file accepts.
bool known_silicon_id(const PGM_CHAIN_ELEMENT* element, std::uint16_t silicon_id);

// The start message of a stage (mask 0x81, 4, 2 or 8) for all devices (index -1) or one;
// erase_kind names the devices of an erase of all.
void post_stage_start(unsigned op_mask, int device_index, const char* erase_kind);
// After a page read at byte `first`: bytes past the device, and for verify past the file, read as
// blank; for verify the expected page is the file's, with the done bit cleared for a device not
// programmed in this run.
void prepare_page(const PGM_CHAIN_ELEMENT* element, std::size_t first, bool verify, bool programmed_now,
                  std::vector<std::uint8_t>& read, std::vector<std::uint8_t>& expected);
// An examined image handed to its element as its new programming data, done bit set.
void hand_over_image(PGM_CHAIN_ELEMENT* element, std::vector<std::uint8_t>& image);

// Posts one message per element whose read page differs from its expected page; true when none.
bool compare_pages(const std::vector<PGM_CHAIN_ELEMENT*>& active, const std::vector<std::vector<std::uint8_t>>& read,
                   const std::vector<std::vector<std::uint8_t>>& expected, std::size_t length, bool blank_check);
} // namespace pgme_config_data
