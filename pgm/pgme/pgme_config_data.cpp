/*
 * Gives the configuration-device algorithms a bounded view of an element's programming data, plus
 * helpers their stages share. Sizes come from the element's first programming-file record, and
 * data_bytes() clips the file to that size; copying, blank tests, erase decisions and page
 * preparation build on the clipped length, so they read 0xFF where the file has nothing. Block
 * layouts are found by silicon ID and count in words, while the helpers work in bytes. No state is
 * kept here, and per-device vectors are indexed by chain position.
 */
#include "pgm/pgme/pgme_config_data.h"

#include "pgm/pgme/pgme_algorithm.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_oskin_constants.h"

#include <algorithm>
#include <cstring>

using namespace pgme_msg;

namespace pgme_config_data
{
namespace
{
// A failed check of this source is reported under this name, with the check's text and the
// line it stands on (pgme_internal_error). The engine's sources share that one helper, so that
// any of them may be compiled in one batch with another.
constexpr const char* CONFIG_DATA_SOURCE = "pgm/pgme/pgme_config_data";

// An element without a record is an internal error, not a zero size: a zero would make
// data_bytes() treat all file data as absent.
const PGMIO_PCF_FILE_INFO& record_of(const PGM_CHAIN_ELEMENT* element)
{
    const PGMIO_PCF_INFO* pcf = element->get_pcf_info();
    if (!pcf || pcf->entries.empty())
        pgme_internal_error(CONFIG_DATA_SOURCE, "tree != NULL", __LINE__);
    return pcf->entries[0];
}
} // namespace

bool fast_cable(const PGME_PROGRAMMER* programmer)
{
    if (!programmer)
        return false;
    const char* name = programmer->get_hwl_hardware_name();
    // The name may be null, so it is tested first. Only its first 11 characters count, so a name
    // with a suffix also matches.
    return (programmer->get_hwl_feautures() & HWL_FEATURE_HIGH_SPEED) ||
           (name && std::strncmp(name, "USB-Zapline", 11) == 0);
}

std::uint64_t device_bits(const PGM_CHAIN_ELEMENT* element)
{
    return record_of(element).device_bit_count;
}

bool data_fit_devices(const std::vector<PGM_CHAIN_ELEMENT*>& active)
{
    for (const PGM_CHAIN_ELEMENT* element : active)
    {
        const PGMIO_BITFIELD* data = element->get_bitfield();
        if (!pgme_element_data_fit(*element, element->get_operation_mask(), data ? data->get_bit_count() : 0,
                                   device_bits(element)))
            return false;
    }
    return true;
}

std::size_t data_bytes(const PGM_CHAIN_ELEMENT* element)
{
    const PGMIO_BITFIELD* data = element->get_bitfield();
    if (!data)
        return 0;
    // Three limits apply: the bytes stored, the whole bytes in the bit count, and the device size.
    // With 100 bytes stored, 796 bits counted and a larger device, 796 / 8 gives 99, so the
    // partial byte is dropped.
    const std::size_t bytes = std::min<std::size_t>(data->primary().bytes.size(), data->get_bit_count() / 8);
    return std::min<std::size_t>(bytes, device_bits(element) / 8);
}

void copy_data(const PGM_CHAIN_ELEMENT* element, std::size_t first, std::size_t length, std::uint8_t* out)
{
    // Filling first covers whatever the file lacks: with 100 bytes available, first 96 and length
    // 8, four bytes come from the file and four stay 0xFF.
    std::fill(out, out + length, 0xFF);
    const std::size_t available = data_bytes(element);
    // Without a bitfield the available size is 0, so this test also keeps the null pointer from
    // being used.
    if (first < available)
        std::memcpy(out, element->get_bitfield()->get_base_address() + first, std::min(length, available - first));
}

bool data_blank(const PGM_CHAIN_ELEMENT* element, std::size_t first, std::size_t length)
{
    // A range that straddles the end of the data is judged by the part inside. An element with no
    // data is blank everywhere, so callers that need data must also ask data_bytes().
    const std::size_t available = data_bytes(element);
    if (first >= available)
        return true;
    return is_blank(element->get_bitfield()->get_base_address() + first, std::min(length, available - first));
}

std::uint16_t data_word(const PGM_CHAIN_ELEMENT* element, std::uint64_t word)
{
    std::uint8_t bytes[2];
    // The low byte comes first: bytes 0x34, 0x12 give 0x1234. A word past the data is 0xFFFF.
    copy_data(element, static_cast<std::size_t>(word * 2), 2, bytes);
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

bool is_blank(const std::uint8_t* bytes, std::size_t length)
{
    return std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0xFF; });
}

const PGMIO_OSKIN_CONSTANTS& layout_of(const PGM_CHAIN_ELEMENT* element, std::uint16_t silicon_id)
{
    const PGMIO_OSKIN_CONSTANTS* layout = record_of(element).get_oskin_constants(silicon_id);
    if (!layout)
        pgme_internal_error(CONFIG_DATA_SOURCE, "constants != NULL", __LINE__);
    return *layout;
}

std::size_t block_end(const PGM_CHAIN_ELEMENT* element, const PGMIO_OSKIN_CONSTANTS& layout, int block)
{
    // block_start() counts 16-bit words, hence the factor 2: if block 1 starts at word 0x8000,
    // block 0 ends at byte 0x10000. The last block has no successor and ends with the device.
    return block + 1 < layout.block_count ? std::size_t{layout.block_start(block + 1)} * 2
                                          : static_cast<std::size_t>(device_bits(element) / 8);
}

const PGMIO_OSKIN_CONSTANTS& layout_of(const PGM_CHAIN_ELEMENT* element, const std::vector<std::uint16_t>& silicon_ids)
{
    const unsigned position = element->get_position();
    // A position the list does not cover is looked up as ID 0 instead of reading past the vector.
    return layout_of(element, position < silicon_ids.size() ? silicon_ids[position] : std::uint16_t{0});
}

int largest_block_count(const std::vector<PGM_CHAIN_ELEMENT*>& active, const std::vector<std::uint16_t>& silicon_ids)
{
    // The result is the number of erase turns the device with the most blocks needs; smaller
    // devices drop out through leaves_erase_turn(). An empty active list ends in the internal
    // error.
    int count = 0;
    for (PGM_CHAIN_ELEMENT* element : active)
        count = std::max(count, int{layout_of(element, silicon_ids).block_count});
    if (count <= 0)
        pgme_internal_error(CONFIG_DATA_SOURCE, "int(block_count) > 0", __LINE__);
    return count;
}

bool boot_area_blank(const std::vector<PGM_CHAIN_ELEMENT*>& active)
{
    // data_blank() alone would call a missing file blank, so one device without data has to make
    // the answer false here.
    for (PGM_CHAIN_ELEMENT* element : active)
        if (data_bytes(element) == 0 || !data_blank(element, 0, BOOT_AREA_BYTES))
            return false;
    return true;
}

bool leaves_erase_turn(const PGM_CHAIN_ELEMENT* element, const PGMIO_OSKIN_CONSTANTS& layout, int block,
                       bool only_blocks_with_data)
{
    // Tested first, so that block_start() below is asked only for blocks the layout has.
    if (block >= layout.block_count)
        return true;
    if (!only_blocks_with_data)
        return false;
    const std::size_t start = std::size_t{layout.block_start(block)} * 2;
    const std::size_t end = block_end(element, layout, block);
    if (start >= end)
        pgme_internal_error(CONFIG_DATA_SOURCE, "next_block > start_block", __LINE__);
    // A device with no file data keeps its turn, although data_blank() would call the block blank.
    return data_bytes(element) != 0 && data_blank(element, start, end - start);
}

bool known_silicon_id(const PGM_CHAIN_ELEMENT* element, std::uint16_t silicon_id)
{
    const PGMIO_PCF_INFO* pcf = element->get_pcf_info();
    if (!pcf || pcf->entries.empty())
        return false;
    const std::vector<std::uint16_t> known = pcf->entries[0].get_silicon_ids();
    return std::find(known.begin(), known.end(), silicon_id) != known.end();
}

void post_stage_start(unsigned op_mask, int device_index, const char* erase_kind)
{
    // Index -1 selects the messages without a number; otherwise devices count from 1, so index 0
    // is posted as device 1.
    const bool all = device_index == -1;
    const unsigned number = static_cast<unsigned>(device_index + 1);
    switch (op_mask)
    {
    case PGM_OP_ERASE_STAGE:
        all ? pgme_post_message(IPGME_PERFORMING_ERASE, erase_kind)
            : pgme_post_message(IPGME_PERFORMING_ERASE_ON_DEVICE, number);
        break;
    case PGM_OP_PROGRAM:
        all ? pgme_post_message(IPGME_PERFORMING_PROGRAM) : pgme_post_message(IPGME_PERFORMING_PROGRAM_ON_DEVICE, number);
        break;
    case PGM_OP_BLANK_CHECK:
        all ? pgme_post_message(IPGME_PERFORMING_BLANK_CHECK)
            : pgme_post_message(IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE, number);
        break;
    case PGM_OP_VERIFY:
        all ? pgme_post_message(IPGME_PERFORMING_VERIFY, "")
            : pgme_post_message(IPGME_PERFORMING_VERIFY_ON_DEVICE, "", number);
        break;
    default:
        all ? pgme_post_message(IPGME_PERFORMING_EXAMINE)
            : pgme_post_message(IPGME_PERFORMING_EXAMINE_ON_DEVICE, number);
        break;
    }
}

void prepare_page(const PGM_CHAIN_ELEMENT* element, std::size_t first, bool verify, bool programmed_now,
                  std::vector<std::uint8_t>& read, std::vector<std::uint8_t>& expected)
{
    const std::size_t device_end = static_cast<std::size_t>(device_bits(element) / 8);
    const std::size_t limit = verify ? std::min(device_end, data_bytes(element)) : device_end;
    // The limit is where valid bytes end. For a 4096-byte page read at 4096 with limit 6000, bytes
    // from 1904 on become 0xFF; a page wholly past the limit is filled from index 0. copy_data()
    // puts the same 0xFF into the expected page, so a verify sees no difference there.
    if (limit < first + read.size())
        std::fill(read.begin() + static_cast<std::ptrdiff_t>(limit > first ? limit - first : 0), read.end(), 0xFF);
    if (!verify)
        return;
    copy_data(element, first, expected.size(), expected.data());
    // DONE_BYTE is 0x10001, so of the 4096-byte pages only the one at 0x10000 is touched, at index
    // 1. If the file ends before that byte, both pages hold 0xFF there, and clearing the bit would
    // create a false mismatch.
    if (!programmed_now && DONE_BYTE >= first && DONE_BYTE < first + expected.size() && DONE_BYTE < data_bytes(element))
        expected[DONE_BYTE - first] &= static_cast<std::uint8_t>(~DONE_BIT_IN_BYTE);
}

void hand_over_image(PGM_CHAIN_ELEMENT* element, std::vector<std::uint8_t>& image)
{
    if (image.empty())
        pgme_internal_error(CONFIG_DATA_SOURCE, "data_ptr != NULL", __LINE__);
    // This changes the caller's own vector before the copy; an image too short to hold the byte is
    // left as it is.
    if (DONE_BYTE < image.size())
        image[DONE_BYTE] |= DONE_BIT_IN_BYTE;
    auto* bitfield = new PGMIO_BITFIELD("Programmer");
    bitfield->primary().bytes.copy_from(image);
    bitfield->primary().n_bits = device_bits(element);
    element->set_bitfield(bitfield);
}

bool compare_pages(const std::vector<PGM_CHAIN_ELEMENT*>& active, const std::vector<std::vector<std::uint8_t>>& read,
                   const std::vector<std::vector<std::uint8_t>>& expected, std::size_t length, bool blank_check)
{
    bool same = true;
    for (PGM_CHAIN_ELEMENT* element : active)
    {
        // The loop goes on after a mismatch so that each differing device gets its message. The
        // buffers must hold at least length bytes.
        const unsigned position = element->get_position();
        if (std::memcmp(read[position].data(), expected[position].data(), length) == 0)
            continue;
        pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE, blank_check ? "Blank-Check" : "Verify", position + 1);
        same = false;
    }
    return same;
}
} // namespace pgme_config_data
