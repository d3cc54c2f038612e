// PGME_PFL_ALGORITHM: the data-path helpers, the size checks, and the program and erase driver with
// its classic and K27 area paths (every bus cycle driven by the host), block erase and status polls.
#include "pgm/pgme/pgme_pfl_algorithm.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_debug_hub.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

#include <algorithm>
#include <array>
#include <utility>

using namespace pgme_msg;

namespace
{
// Finds the image bytes for each flash in a device chain, checks that they fit the chip, the
// loader and the erase blocks, then erases or programs the flash. check_file() walks the active
// flashes and runs the checks; program() walks them again, selects each one and picks a path. The
// classic and K27 area paths share run_block_path(), which steps a byte address through the erase
// blocks and hands each piece to a step method that sends commands, data and status polls. Almost
// everything reads m_flash_index and the active positions in m_op_mask, so both must be set before
// a helper is called.
constexpr const char* PFL_ALGORITHM_PROGRAM_SOURCE = "pgm/pgme/pgme_pfl_algorithm";
using pgme_pfl::REG_READ_DATA;
using pgme_pfl::REG_ADDRESS;
using pgme_pfl::REG_WRITE_DATA;
constexpr unsigned PFL_OP_PROGRAM = 1;
// Contains the program bit (0x80 | 0x01). The erase pass walks with this mask, and
// check_flash_blocks() uses the same value, so the check looks at the operations the erase will
// run with.
constexpr unsigned OP_ERASE_OR_PROGRAM = 0x81;

// The flash word at the start of `bytes`, least significant byte first; a word is 1, 2 or 4 bytes.
// Every word a run writes goes through here.
inline uint32_t flash_word(const uint8_t* bytes, uint32_t word_bytes)
{
    // The bytes 12 34 56 78 give 0x78563412 for a 4-byte word and 0x3412 for a 2-byte one. The
    // caller must supply word_bytes readable bytes, since there is no length to check against.
    uint32_t word = bytes[0];
    if (word_bytes > 1)
        word |= uint32_t(bytes[1]) << 8;
    if (word_bytes > 2)
        word |= uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    return word;
}

} // namespace

// ---- Images --------------------------------------------------------------------------------------

bool PGME_PFL_ALGORITHM::image_extent(const PGM_CHAIN_ELEMENT* element, uint32_t flash, uint64_t& extent)
{
    // Starts from zero, so an element without a block for this flash succeeds with an extent of 0.
    // After a false return the extent covers only the children seen so far and must not be used.
    extent = 0;
    for (const PGM_CHILD& child : element->children())
    {
        if (child.kind != PGM_POF_BLOCK_FLASH || child.flash_index != flash)
            continue;
        if (child.bitstream_bits % 8 != 0)
            return false;
        // The extent is the end of the furthest block, not the sum of the sizes: 0x100 bytes at 0
        // and 0x80 bytes at 0x20000 give 0x20080, with the gap counted in.
        extent = std::max<uint64_t>(extent, child.start_address + child.bitstream_bits / 8);
    }
    return true;
}

// Collects the blocks as views into the bitfield's own data, without copying, so the bitfield must
// stay in place as long as the image is used. An element without a bitfield still gets its extent,
// but no blocks, and its bytes then read as 0xFF.
bool PGME_PFL_ALGORITHM::find_image_blocks(const PGM_CHAIN_ELEMENT* element, uint32_t flash, IMAGE& image)
{
    image.blocks.clear();
    image.extent = 0;
    if (!image_extent(element, flash, image.extent))
        return false;
    const PGMIO_BITFIELD* bitfield = element->get_bitfield();
    const auto& children = element->children();
    for (std::size_t c = 0; c < children.size() && bitfield != nullptr; ++c)
    {
        if (children[c].kind != PGM_POF_BLOCK_FLASH || children[c].flash_index != flash)
            continue;
        const uint8_t* data = bitfield->get_sec_base_address(unsigned(c));
        // The shorter of the declared length and the section's real length wins, so a view cannot
        // run past the section's data. The child's index is also its section number.
        const uint64_t n = std::min<uint64_t>(children[c].bitstream_bits / 8, bitfield->get_sec_bit_count(unsigned(c)) / 8);
        if (data != nullptr && n != 0)
            image.blocks.push_back({children[c].start_address, std::span<const uint8_t>(data, std::size_t(n))});
    }
    // image_bytes() searches the blocks by start address, and copy_image() and trimmed_count()
    // stop at the first block past their range; both need this order.
    std::sort(image.blocks.begin(), image.blocks.end(),
              [](const IMAGE_BLOCK& a, const IMAGE_BLOCK& b) { return a.start < b.start; });
    image.reach.clear();
    // The running maximum of the block ends never falls, even when one block lies inside another,
    // which the binary search in blocks_from() depends on. Blocks 0..0x100, 0x20..0x40 and
    // 0x200..0x300 give 0x100, 0x100, 0x300.
    uint64_t reach = 0;
    for (const IMAGE_BLOCK& block : image.blocks)
        image.reach.push_back(reach = std::max<uint64_t>(reach, block.start + block.data.size()));
    return true;
}

// Skips the leading blocks that all end at or before the address. With reach values 0x100, 0x100,
// 0x300 and address 0x100, the result starts at the third block; past the last reach it is empty.
// There is no upper limit, so the caller must stop at its own end.
std::span<const PGME_PFL_ALGORITHM::IMAGE_BLOCK> PGME_PFL_ALGORITHM::IMAGE::blocks_from(uint64_t address) const
{
    // Each request looks up its first block: a walk from the first would cost every block before it.
    const auto first = std::partition_point(reach.begin(), reach.end(), [address](uint64_t end) { return end <= address; });
    return std::span<const IMAGE_BLOCK>(blocks).subspan(std::size_t(first - reach.begin()));
}

// Keeps one image for each chain position and rebuilds it when m_flash_index has changed since it
// was filled. The reference, and the spans taken from it, hold only until that position is filled
// again.
const PGME_PFL_ALGORITHM::IMAGE& PGME_PFL_ALGORITHM::image_of(unsigned position)
{
    // A different chain length means the positions no longer match the stored images, so all are
    // dropped.
    if (m_images.size() != device_chain()->size())
        m_images.assign(device_chain()->size(), IMAGE());
    IMAGE& image = m_images[position];
    // A failed image keeps valid at false, so the next call tries to build it again instead of
    // serving it from the cache.
    if (!image.valid || image.flash != m_flash_index)
    {
        image.valid = find_image_blocks((*device_chain())[position], m_flash_index, image);
        image.flash = m_flash_index;
    }
    return image;
}

// Avoids a copy where it can: when one block covers the whole range the result points straight
// into the image, otherwise it points into `padded`. The caller must therefore keep `padded` alive
// and unchanged while it uses the result.
std::span<const uint8_t> PGME_PFL_ALGORITHM::image_bytes(unsigned position, uint64_t address, uint64_t n,
                                                         std::vector<uint8_t>& padded)
{
    const IMAGE& image = image_of(position);
    // Finds the first block that starts after the address; the one before it is the last that
    // starts at or before it, and so the candidate to hold the range. When the search stops at the
    // first block there is no candidate.
    const auto after = std::upper_bound(image.blocks.begin(), image.blocks.end(), address,
                                        [](uint64_t a, const IMAGE_BLOCK& block) { return a < block.start; });
    if (after != image.blocks.begin())
    {
        uint64_t from = 0;
        const std::span<const uint8_t> bytes = (after - 1)->part(address, address + n, from);
        if (bytes.size() == n)
            return bytes;
    }
    padded.resize(std::size_t(n));
    copy_image(position, address, padded);
    return padded;
}

void PGME_PFL_ALGORITHM::copy_image(unsigned position, uint64_t address, std::span<uint8_t> out)
{
    // Erased flash reads 0xFF, so bytes that no block covers keep the value the cells have after
    // an erase. Where blocks overlap, the one with the higher start is copied later and wins.
    std::fill(out.begin(), out.end(), uint8_t(0xFF));
    const uint64_t end = address + out.size();
    for (const IMAGE_BLOCK& block : image_of(position).blocks_from(address))
    {
        if (block.start >= end)
            break;
        uint64_t from = 0;
        const std::span<const uint8_t> bytes = block.part(address, end, from);
        // `from` is a flash address, so subtracting the start of the range gives the place in
        // `out`. A block that starts 0x10 bytes into the range lands at out[0x10].
        std::copy(bytes.begin(), bytes.end(), out.begin() + std::ptrdiff_t(from - address));
    }
}

// The longest image among the active positions sets how far run_block_path() walks; shorter images
// simply have no data towards the end.
uint64_t PGME_PFL_ALGORITHM::largest_active_image()
{
    uint64_t total = 0;
    for (std::size_t p = 0; p < m_op_mask.size(); ++p)
        if (m_op_mask[p].active())
            total = std::max<uint64_t>(total, image_of(unsigned(p)).extent);
    return total;
}

// ---- Data-path helpers ---------------------------------------------------------------------------

bool PGME_PFL_ALGORITHM::find_region(uint32_t address, uint64_t& region_start, const PGME_PFL_CFI_INFO::REGION*& region,
                                     uint64_t& die_bit) const
{
    const PGME_PFL_FLASH_RECORD& flash = current_flash();
    const PGME_PFL_CFI_INFO& info = m_cfi_info.at(m_flash_index);
    // Looks the address up in the region table by adding up region sizes from zero. On a false
    // return region and region_start are untouched, so callers must test the result before using
    // them.
    die_bit = 0;
    unsigned first = 0;
    // One Mbit is 0x20000 bytes, so shifting by 16 gives half the flash in bytes: 64 Mbit gives
    // 0x400000, the address bit that tells the upper die from the lower.
    const uint64_t upper = uint64_t(flash.density_mbit) << 16;
    if (flash.dual_die && (address & upper) != 0)
    {
        die_bit = upper;
        // The second die's regions are stored MAX_REGIONS entries further on. The die bit is taken
        // off the address because that table counts from zero again.
        first = PGME_PFL_CFI_INFO::MAX_REGIONS;
    }
    const uint64_t a = address & ~die_bit;
    uint64_t start = 0;
    for (unsigned i = first; i < first + info.n_regions; ++i)
    {
        const uint64_t end = start + uint64_t(info.regions[i].blocks) * info.regions[i].block_size;
        if (a < end)
        {
            region_start = start;
            region = &info.regions[i];
            return true;
        }
        start = end;
    }
    return false;
}

// An address beyond the last region is an internal error, not a size of 0; the return line relies
// on that call not coming back, as region would still be null.
uint32_t PGME_PFL_ALGORITHM::get_block_size(uint32_t address) const
{
    uint64_t start = 0, die_bit = 0;
    const PGME_PFL_CFI_INFO::REGION* region = nullptr;
    if (!find_region(address, start, region, die_bit))
        pgme_internal_error(PFL_ALGORITHM_PROGRAM_SOURCE, "ibri<nbri", __LINE__);
    return region->block_size;
}

// Returns the end of the erase block that holds the address. An address that already lies on a
// boundary gives the end of the block it opens, so a walk using this always moves forward.
uint32_t PGME_PFL_ALGORITHM::get_next_block_boundary(uint32_t address) const
{
    uint64_t start = 0, die_bit = 0;
    const PGME_PFL_CFI_INFO::REGION* region = nullptr;
    if (!find_region(address, start, region, die_bit))
        pgme_internal_error(PFL_ALGORITHM_PROGRAM_SOURCE, "ibri<nbri", __LINE__);
    const uint64_t a = address & ~die_bit;
    // Rounds down inside the region, adds one block and puts the die bit back. With a region
    // starting at 0x20000 and 0x20000-byte blocks, address 0x50000 is in block 1, so the result is
    // 0x60000.
    return uint32_t(start + (a - start) / region->block_size * region->block_size + region->block_size + die_bit);
}

// Returns a distance from the address, not an address, and takes the smallest over the elements
// that qualify. Zero means that none has a start in the range; a device_index of -1 takes in the
// whole chain.
uint32_t PGME_PFL_ALGORITHM::get_next_data_offset(uint32_t address, uint32_t length, int op_mask, int device_index)
{
    uint32_t best = 0;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        if (!element->is_pfl() || !serves_family_of(element->get_sec_device(0)))
            continue;
        if (device_index != -1 && unsigned(device_index) != element->get_position())
            continue;
        // The nearest start above the address, below address + length, of a child asking for op_mask.
        const uint32_t offset = child_index(*element).next_data_offset(m_flash_index, address, length, unsigned(op_mask));
        if (offset != 0 && (best == 0 || offset < best))
            best = offset;
    }
    return best;
}

// The offset is in bits and is rounded down to a byte. Only width / 8 bytes are filled and read,
// at most the four the array holds, and a gap in the image reads as 0xFF.
uint32_t PGME_PFL_ALGORITHM::get_data_word(unsigned position, uint64_t bit_offset)
{
    const uint32_t word_bytes = current_flash().width / 8;
    std::array<uint8_t, 4> bytes;
    copy_image(position, bit_offset / 8, std::span<uint8_t>(bytes).first(word_bytes));
    return flash_word(bytes.data(), word_bytes);
}

void PGME_PFL_ALGORITHM::report_progress(uint64_t done, uint64_t total)
{
    if (total == 0 || m_programmer == nullptr)
        return;
    // The walk ends on a block boundary, which may lie past the image, hence the cap: a
    // 0x18000-byte image in 0x10000-byte blocks ends at 0x20000, which would be 133 percent.
    set_percent_complete(unsigned(std::min<uint64_t>(done * 100 / total, 100)));
}

void PGME_PFL_ALGORITHM::reset_progress()
{
    if (m_programmer != nullptr && PGME_PROGRAMMER::get_last_percent() != 0)
        set_percent_complete(0);
}

bool PGME_PFL_ALGORITHM::stop_requested() const
{
    return m_programmer != nullptr && m_programmer->get_user_stop();
}

// The message belongs to this method, which deletes it after posting; a null message is simply not
// posted.
void PGME_PFL_ALGORITHM::post_status(const std::string& text) const
{
    MSG_POST* message = new_ipgme_jbi_message(text);
    if (message != nullptr)
        message->post();
    delete message;
}

// ---- Size checks ---------------------------------------------------------------------------------

bool PGME_PFL_ALGORITHM::check_flash_sizes(int device_index)
{
    (void)device_index;
    // Failures are gathered here rather than returned at once, so each active device gets its own
    // message before the stage fails.
    bool ok = true;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        const unsigned position = element->get_position();
        if (position >= m_op_mask.size() || !m_op_mask[position].active())
            continue;
        const unsigned device_number = position + 1;
        // The first child with a device for this flash stands for the flash, and the first file
        // listed for that device supplies the size description.
        const ZOZ_EZIICE* device = nullptr;
        for (const PGM_CHILD& child : std::as_const(*element).children())
            if (child.flash_index == m_flash_index && child.sec_device != nullptr)
            {
                device = child.sec_device;
                break;
            }
        const PGMIO_PCF_FILE_INFO* description = nullptr;
        if (device != nullptr)
            for (const PGMIO_PCF_FILE_INFO* file : device->get_pcf_info()->get_pcf_file_info(device->get_pcf()))
            {
                description = file;
                break;
            }
        // Bad programming data fails the stage with a message; it never stops the process.
        uint64_t image_bytes = 0;
        const bool whole_bytes = image_extent(element, m_flash_index, image_bytes);
        // The null tests must come before the size comparison, which reads the description. The
        // extent is in bytes and the description in bits, hence the factor of 8.
        if (element->get_bitfield() == nullptr || description == nullptr || !whole_bytes ||
            image_bytes * 8 > description->get_device_bit_count(true))
        {
            pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE,
                              std::string("Programming data does not match the flash device description --"),
                              device_number);
            ok = false;
            continue;
        }
        m_pof_size = description->get_device_bit_count(true);
        // The reach of the loader in bits is one word for each address it can form: a 16-bit bus
        // with 22 address bits reaches 64 Mbit.
        const uint64_t ip = uint64_t(current_flash().width) << get_ip_address_bits();
        const uint64_t flash = m_flash_size_bits.at(m_flash_index);
        const auto mbit = [](uint64_t bits) { return unsigned(bits >> 20); };
        // An image description smaller than the flash is only a warning, since the rest of the
        // flash is left unused. The two comparisons that follow are errors, because data would lie
        // beyond what the loader can address or what the chip holds.
        if (flash > m_pof_size)
            pgme_post_message(WPGME_WARN_POF_SIZE_IS_SMALLER_THAN_CFI_FLASH_SIZE, mbit(m_pof_size), mbit(flash),
                              device_number);
        if (m_pof_size > ip)
        {
            pgme_post_message(EPGME_IP_POF_SIZE_MISMATCH, mbit(m_pof_size), mbit(ip));
            ok = false;
            continue;
        }
        if (m_pof_size > flash)
        {
            pgme_post_message(EPGME_CFI_POF_SIZE_MISMATCH, mbit(m_pof_size), mbit(flash));
            ok = false;
            continue;
        }
        if (flash > ip)
        {
            // The loop below doubles ip until it reaches the flash size; starting from zero it
            // would never end.
            if (ip == 0)
            {
                pgme_post_message(EPGME_CFI_IP_SIZE_MISMATCH, mbit(flash), 0u);
                ok = false;
                continue;
            }
            // Counts the doublings between loader and flash, which is the number of address bits
            // short: 64 Mbit of reach for a 256 Mbit flash gives 2.
            unsigned n = 0;
            for (uint64_t reach = ip; reach < flash; reach <<= 1)
                ++n;
            pgme_post_message(WPGME_WARN_CFI_IP_SIZE_MISMATCH, mbit(flash), mbit(ip), n);
        }
        const unsigned image_version = element->get_bitfield()->get_sec_pfl_ip_version(m_flash_index);
        // Only an image made for a later loader version than the one present is refused; an equal
        // or earlier one passes.
        if (image_version > s_ip_version)
        {
            pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE,
                              safe_format("continue - POF created for PFL version %d but PFL IP is version %d -",
                                          image_version, s_ip_version),
                              device_number);
            ok = false;
        }
    }
    return ok;
}

// Stops at the first block that breaks a rule, unlike check_flash_sizes(). The tests cover only
// active positions, and the alignment test only children with an operation to run.
bool PGME_PFL_ALGORITHM::check_flash_blocks()
{
    // The paths address the flash in 16-bit steps at least, in whole bus words on a 32-bit flash: a
    // block that starts between two would be written, compared or read at the step before it.
    const uint32_t step = std::max<uint32_t>(2, current_flash().width / 8);
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        const unsigned position = element->get_position();
        if (position >= m_op_mask.size() || !m_op_mask[position].active())
            continue;
        if (!pgme_flash_blocks_lie_apart(*element, m_flash_index))
            return false;
        // Gives the start and end of the erase block around an address. The start is the end minus
        // the block size, so an end of 0x60000 with 0x20000-byte blocks gives 0x40000..0x60000.
        const PGME_ERASE_BLOCK_OF block_of = [this](uint64_t address) {
            const uint32_t end = get_next_block_boundary(uint32_t(address));
            return std::make_pair(uint64_t(end - get_block_size(uint32_t(address))), uint64_t(end));
        };
        if (!pgme_erase_spares_other_children(*element, m_flash_index, OP_ERASE_OR_PROGRAM, block_of))
            return false;
        for (const PGM_CHILD& child : std::as_const(*element).children())
        {
            if (child.kind != PGM_POF_BLOCK_FLASH || child.flash_index != m_flash_index || child.operation_mask == 0 ||
                child.start_address % step == 0)
                continue;
            pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE,
                              safe_format("Flash block at address 0x%08X not on a %u-byte boundary --",
                                          child.start_address, step),
                              position + 1);
            return false;
        }
    }
    return true;
}

// Flash indexes count from zero, so with two flashes in the loader an index of 2 is refused and
// reported as flash device 3. Blocks with no operation are tested too.
bool PGME_PFL_ALGORITHM::check_block_flashes(int device_index)
{
    for (const PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        if (!(element->is_pfl() || element->get_pfl_ip_present()) ||
            (device_index != -1 && unsigned(device_index) != element->get_position()))
            continue;
        const auto& children = element->children();
        for (std::size_t c = 0; c < children.size(); ++c)
        {
            if (children[c].kind != PGM_POF_BLOCK_FLASH || children[c].flash_index < unsigned(m_n_flash))
                continue;
            pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE,
                              safe_format("Flash block %u is for flash device %u, and the loader has %d --", unsigned(c),
                                          children[c].flash_index + 1, m_n_flash),
                              element->get_position() + 1);
            return false;
        }
    }
    return true;
}

bool PGME_PFL_ALGORITHM::check_file(int device_index)
{
    // A flash the loader lacks has no identification to check a block against, and selecting it
    // would reach another flash.
    if (!check_block_flashes(device_index))
        return false;
    for (uint32_t location : m_active_flash_location)
    {
        // The index comes first because the selection and both checks work on the current flash.
        // The size check runs before the block check, whose boundary lookup ends in an internal
        // error for an address outside the regions.
        m_flash_index = location;
        set_active_device(-1, -1, device_index, false, false);
        if (!check_flash_sizes(device_index) || !check_flash_blocks())
            return false;
    }
    return true;
}

// ---- Driver --------------------------------------------------------------------------------------

bool PGME_PFL_ALGORITHM::fifo_usable() const
{
    // Gates both FIFO paths. Even with a new enough loader, the CRC version and the default mode
    // fall back to host-driven cycles, and a fast cable needs version 8 or later.
    return s_ip_version >= ENHANCED_VERSION && s_ip_version != CRC_VERSION && !s_settings.default_mode &&
           (!m_fast_cable || s_ip_version >= 8);
}

// Returns 0 for failure, otherwise the device count of the last flash handled, not a sum over the
// flashes. A flash that fails does not keep the following ones from being tried, but it still
// turns the final result into 0.
unsigned PGME_PFL_ALGORITHM::program(int device_index, bool do_program)
{
    if (do_program)
        post(new_ipgme_performing_program());
    else
        post(new_ipgme_performing_erase("CFI Flash"));

    unsigned result = 0;
    bool failed = false;
    for (uint32_t location : m_active_flash_location)
    {
        m_flash_index = location;
        // Without the selection the commands would go to whichever flash the loader had before.
        if (!select_flash(m_node, m_flash_index))
            return 0;
        unsigned count;
        if (!do_program)
            count = program_classic(device_index, false);
        else if (m_k27_flash)
        {
            // The K27 area path is the default; the FIFO path needs the setting switched off as
            // well as a loader that can run it.
            if (fifo_usable() && !cfg_is_on("PGME_PFL_K27_AREA_PROGRAMMING", true))
            {
                PGME_PFL_FLASH_RECORD& flash = current_flash();
                m_saved_buffer_size = flash.buffer_size;
                unsigned k = 1;
                // The FIFO run gets buffers of at most 64 bytes in this case, and the times are
                // divided by the same factor: a 1024-byte buffer gives k = 16, and 400 us becomes
                // 25 us. Below 128 bytes k stays 1 and nothing changes.
                if (flash.buffer_size >= 128)
                {
                    flash.buffer_size = 64;
                    k = m_saved_buffer_size / 64;
                }
                flash.typical_program_us /= k;
                flash.maximum_program_us /= k;
                count = program_fifo_k27(device_index);
            }
            else
                count = program_k27_area(device_index);
        }
        else if (fifo_usable() && current_flash().buffer_size < 128)
            count = program_fifo(device_index, true);
        else
            count = program_classic(device_index, true);
        // A count of 0 covers both a failed path and a user stop, and it is remembered here
        // because a later flash overwrites result.
        if (count == 0)
            failed = true;
        result = count;
    }
    return failed ? 0 : result;
}

// Takes ownership of the message: it is deleted here even though the caller created it.
void PGME_PFL_ALGORITHM::post(MSG_POST* message)
{
    if (message != nullptr)
        message->post();
    delete message;
}

void PGME_PFL_ALGORITHM::debug_line(const std::string& text)
{
    // The text goes through "%s" so that a percent sign in it is printed and not taken as a
    // format.
    pgme_debug_print(2, "%s", text.c_str());
}

// ---- Classic and K27 area paths ------------------------------------------------------------------

uint32_t PGME_PFL_ALGORITHM::trimmed_count(unsigned position, uint32_t h, uint32_t r, bool trim)
{
    // Returns how many bytes from h must be written so that only 0xFF bytes are left after them.
    // With trimming off, the whole range counts as data.
    if (!trim)
        return r;
    // The end of the last byte of h..h+r that is not erased; the bytes between blocks are.
    const uint64_t end = uint64_t(h) + r;
    uint64_t data_end = h;
    for (const IMAGE_BLOCK& block : image_of(position).blocks_from(h))
    {
        if (block.start >= end)
            break;
        uint64_t from = 0;
        const std::span<const uint8_t> bytes = block.part(h, end, from);
        // Searches backwards for the last byte that is not 0xFF. For 12 FF 34 FF the distance to
        // rend() is 3, one past the index of the 34, which makes data_end an exclusive end.
        const auto last = std::find_if(bytes.rbegin(), bytes.rend(), [](uint8_t b) { return b != 0xFF; });
        if (last != bytes.rend())
            data_end = std::max(data_end, from + uint64_t(bytes.rend() - last));
    }
    // Rounds up to an even count, as the flash is addressed in 16-bit steps: 3 becomes 4, while 0
    // stays 0 and tells run_block_path() that the range needs no write.
    return (uint32_t(data_end - h) + 1) & ~1u;
}

// Sends n bytes from address h as flash words. In word mode each word gets its own program command
// and wait; in buffer mode the caller has already sent the command and count, and sends the
// confirm and waits afterwards.
bool PGME_PFL_ALGORITHM::write_words(unsigned position, uint32_t h, uint32_t n, bool word_mode, uint32_t pulse_us)
{
    const PGME_PFL_FLASH_RECORD& flash = current_flash();
    const uint32_t word_bytes = flash.width / 8;
    const uint8_t program_command = flash.command_set == CMD_AMD ? 0xA0 : (m_vokra_x32 && !m_unlock_blocks ? 0xA0 : 0x40);
    // Every word of the image goes through here: its bytes are found once for them all (the last
    // word whole), and the register stays selected (a program command goes to the same one).
    std::vector<uint8_t> padded;
    // The byte count is rounded up to whole words, since the loop reads a full word even when n
    // ends inside one: n = 6 with 4-byte words fetches 8 bytes.
    const uint8_t* bytes = image_bytes(position, h, (uint64_t(n) + word_bytes - 1) / word_bytes * word_bytes, padded).data();
    if (!select_node_register(m_node, REG_WRITE_DATA))
        return false;
    for (uint32_t offset = 0; offset < n; offset += word_bytes)
    {
        if (word_mode && !write_data(m_node, program_command))
            return false;
        const bool last = offset + word_bytes >= n;
        // The register is one bit longer than the data. The word sits above bit 0, which is set
        // only on the last word: 0x1234 goes out as 0x2468, or as 0x2469 when it is the last.
        uint64_t word = uint64_t(flash_word(bytes + offset, word_bytes)) << 1 | (last ? 1 : 0);
        if (scan_node_dr(m_node, flash.width + 1, &word, nullptr) != 0)
            return false;
        if (word_mode)
            if (int error = dhub_node_delay(m_node, pulse_us); error != 0)
            {
                report_hub_error(error);
                return false;
            }
    }
    return true;
}

// Erasing and programming share one walk over the blocks and differ in the operation mask and in
// the step taken at each address.
unsigned PGME_PFL_ALGORITHM::program_classic(int device_index, bool do_program)
{
    return run_block_path(device_index, do_program ? PFL_OP_PROGRAM : OP_ERASE_OR_PROGRAM, do_program, false);
}

// The K27 step sends only its own buffered command sequence, so any other command set or mode is
// an internal error before a command goes out.
unsigned PGME_PFL_ALGORITHM::program_k27_area(int device_index)
{
    if (current_flash().command_set != CMD_VOKRA)
        pgme_internal_error(PFL_ALGORITHM_PROGRAM_SOURCE,
                            "m_flash->at(m_flash_index).command_set== PGME_PFL_ALGORITHM::CMD_VOKRA", __LINE__);
    if (current_flash().mode != MOD_BUFF)
        pgme_internal_error(PFL_ALGORITHM_PROGRAM_SOURCE,
                            "m_flash->at(m_flash_index).mode == PGME_PFL_ALGORITHM::MOD_BUFF", __LINE__);
    return run_block_path(device_index, PFL_OP_PROGRAM, true, true);
}

// Walks the byte address h from 0 to the end of the largest active image, one erase block at a
// time when erasing and one step at a time when programming. Returns 0 when a step fails or the
// user stops, otherwise the number of devices in the operation.
unsigned PGME_PFL_ALGORITHM::run_block_path(int device_index, unsigned mask, bool do_program, bool k27)
{
    reset_progress();
    // An address of -1 selects for the operation as a whole. This must come before the total is
    // computed, which looks only at active positions.
    set_active_device(-1, int(mask), device_index, false, false);
    const uint64_t total = largest_active_image();
    // poll_buffer_status() names this position in its error message, so it is set before the first
    // K27 step.
    if (k27)
        m_current_position = first_active_position();
    const PGME_PFL_FLASH_RECORD& flash = current_flash();
    // Flash narrower than 32 bits is always trimmed; a 32-bit flash only on the classic path and
    // with the setting on.
    const bool trim_32 = flash.width != 32 || (!k27 && cfg_is_on("PGME_PFL_FLASH_SKIP_EMPTY_DATA", false));
    bool announced = false;
    uint64_t h = 0;
    while (h < total)
    {
        if (stop_requested())
            return 0;
        // The address is handed on as h / 2, so an odd h would silently lose its low bit.
        if (h % 2 != 0)
            pgme_internal_error(PFL_ALGORITHM_PROGRAM_SOURCE, "(wl % 2) == 0", __LINE__);
        set_active_device(-1, int(mask), device_index, false, false);
        const uint32_t boundary = get_next_block_boundary(uint32_t(h));
        // The bytes left in the current erase block: h = 0x14000 with a boundary at 0x20000 gives
        // 0xC000. Later n is the part of r that holds data.
        uint32_t r = uint32_t(boundary - h);
        uint32_t n = r;
        int data_position = -1;
        for (std::size_t p = 0; p < m_op_mask.size(); ++p)
        {
            if (!m_op_mask[p].active())
            {
                m_word_address[p] = -1;
                continue;
            }
            if (!announced)
                post_status(safe_format(do_program ? "programming flash device %d (%s) at device chain position %d"
                                                   : "erasing flash device %d (%s) at device chain position %d",
                                        m_flash_index + 1, flash.name.c_str(), int(p + 1)));
            // When programming, the first active position with data left supplies it and sets n,
            // and the positions after it are marked -1. When erasing, each active position gets
            // the address, so their blocks are erased together.
            if (do_program)
            {
                const uint32_t count = trimmed_count(unsigned(p), uint32_t(h), r, trim_32);
                if (data_position < 0)
                {
                    m_word_address[p] = int(h / 2);
                    if (count > 0)
                        data_position = int(p), n = count;
                }
                else
                    m_word_address[p] = -1;
            }
            else
                m_word_address[p] = int(h / 2), data_position = int(p);
        }
        announced = true;
        // With nothing but 0xFF left in the block there is nothing to send. The branch for n == 0
        // below also keeps zero away from the step methods, whose word count n / word size - 1
        // would wrap.
        if (do_program && data_position < 0)
            n = 0;
        // Now selects for this very address. When that fails, the walk jumps to the next data
        // start inside the block, or else to the boundary: at h = 0x10000 with data from 0x14000,
        // d is 0x4000. The flash is not touched in this round.
        if (!set_active_device(int(h), int(mask), device_index, false, false))
        {
            const uint32_t d = get_next_data_offset(uint32_t(h), r, int(mask), device_index);
            if (d > 0)
            {
                h += d;
                post_status(safe_format("block at address 0x%08X is not aligned on flash block boundary", unsigned(h)));
            }
            else
                h = boundary;
            report_progress(h, total);
            continue;
        }
        bool ok = true;
        if (!do_program)
        {
            post_status(safe_format("erasing flash memory at byte address 0x%08X", unsigned(h)));
            ok = erase_block(m_node) == 0;
            h = boundary;
        }
        else if (n == 0)
            h += r;
        else
        {
            const uint32_t step = k27 ? program_k27_step(uint32_t(h), r, n, unsigned(data_position))
                                      : program_step(uint32_t(h), r, n, unsigned(data_position), boundary);
            // A step returns the bytes it moved past, so 0 can only mean failure; adding it
            // unchecked would repeat the same address for ever.
            ok = step != 0;
            h += step;
        }
        if (!ok)
            return 0;
        report_progress(h, total);
    }
    // The last selection was for one address; the count of devices is taken after selecting for
    // the whole operation again.
    set_active_device(-1, int(mask), device_index, false, false);
    return num_operation_devices(mask, false, false, device_index);
}

// Programs one piece: up to one buffer in buffered mode, otherwise the rest of the erase block
// word by word. Needs n above 0, and returns 0 on failure or the distance to the next piece.
uint32_t PGME_PFL_ALGORITHM::program_step(uint32_t h, uint32_t r, uint32_t n, unsigned position, uint32_t boundary)
{
    const PGME_HUB_BATCH batch;
    const PGME_PFL_FLASH_RECORD& flash = current_flash();
    const bool buffered = flash.mode == MOD_BUFF;
    // Buffered steps are small, so they report only at multiples of 64 KB; an unbuffered step
    // covers the rest of a block and reports each time.
    if (!buffered || h % 0x10000 == 0)
        post_status(safe_format("programming flash memory at byte address 0x%08X", h));
    uint32_t pulse = flash.typical_program_us;
    // The 0xFF bytes trimmed off the end of the block's data: a buffer that reaches them ends the data.
    const uint32_t trimmed_tail = r - n;
    if (buffered)
    {
        // Cut down only after trimmed_tail has been taken, because the tail is measured against
        // the whole rest of the block. The data count is then limited to the same buffer.
        r = std::min(flash.buffer_size, r);
        n = std::min(n, r);
    }
    // Mode entry, once per step.
    bool ok = true;
    // Unbuffered AMD flash enters unlock bypass here, so that each word needs only the 0xA0
    // command; the mode is left again at the end. A buffered write needs just the two unlock
    // cycles before its own command.
    if (!buffered && flash.command_set == CMD_VOKRA && m_unlock_blocks)
        ok = set_address(m_node, -1, REG_ADDRESS) && write_data(m_node, 0x60) && write_data(m_node, 0xD0);
    else if (!buffered && flash.command_set == CMD_AMD)
        ok = write_command(m_node, 0x555, 0xAA) && write_command(m_node, 0x2AA, 0x55) && write_command(m_node, 0x555, 0x20);
    else if (buffered && flash.command_set == CMD_AMD)
        ok = write_command(m_node, 0x555, 0xAA) && write_command(m_node, 0x2AA, 0x55);
    if (!ok)
        return 0;

    // A retry setting of zero or less still gives one attempt.
    const int retries = std::max(1, s_settings.program_retries);
    for (int attempt = 0;; ++attempt)
    {
        ok = set_address(m_node, -1, REG_ADDRESS);
        if (ok && buffered)
        {
            // The buffer command takes the number of words minus one: 64 bytes on a 16-bit bus are
            // 32 words and send 31.
            const uint32_t words = n / (flash.width / 8) - 1;
            if (flash.command_set == CMD_AMD)
                ok = write_data(m_node, 0x25) && write_data(m_node, words);
            else if (m_vokra_x32)
                ok = write_command(m_node, 0xAA, 0xE8) && set_address(m_node, -1, REG_ADDRESS) && write_data(m_node, words);
            else
                ok = write_data(m_node, 0xE8) && write_data(m_node, words);
        }
        ok = ok && write_words(position, h, n, !buffered, pulse);
        if (ok && buffered)
        {
            // The confirm command starts programming of the filled buffer, and the single wait
            // after it replaces the waits that word mode makes after each word.
            ok = write_data(m_node, flash.command_set == CMD_AMD ? 0x29 : 0xD0);
            if (int error = dhub_node_delay(m_node, pulse); error != 0)
            {
                report_hub_error(error);
                ok = false;
            }
        }
        if (!ok)
            return 0;
        int status = 0;
        if (flash.check_status)
        {
            const bool polls = flash.command_set == CMD_VOKRA && (!m_vokra_x32 || m_unlock_blocks);
            // True for the buffer that holds the last data of the block. In a 0x10000-byte block
            // with data up to 0xF20 and 64-byte buffers, the step at 0xF00 has n = 0x20 and a tail
            // of 0xF0E0, which add up to the boundary; the step at 0xEC0 ends 0x20 short.
            const bool block_end = uint64_t(h) + n + trimmed_tail >= boundary;
            if (polls && (!buffered || block_end))
                status = poll_status(m_node, pulse, true, attempt + 1 >= retries);
            else if (buffered)
            {
                // A buffer that is not polled gets one pass through the read register instead.
                // Nothing is read back from it, so status stays 0 and the loop ends after this
                // attempt.
                uint64_t one = 1;
                if (!select_node_register(m_node, REG_READ_DATA) || scan_node_dr(m_node, flash.width + 1, &one, nullptr) != 0)
                    return 0;
            }
        }
        if (status == 0)
            break;
        if (attempt + 1 >= retries)
            return 0;
        // Each retry waits longer. With a typical time of 10 us and a maximum of 200 us the pulses
        // are 10, 200, 400; without a maximum they are 10, 20, 30.
        if (attempt == 0)
            pulse = flash.maximum_program_us != 0 ? flash.maximum_program_us : 2 * flash.typical_program_us;
        else
            pulse += flash.maximum_program_us != 0 ? flash.maximum_program_us : flash.typical_program_us;
        debug_line(safe_format("programming block again with %dus pulse", pulse));
    }
    // Leaves unlock bypass; otherwise the flash would take the next block's unlock cycles in the
    // wrong mode.
    if (!buffered && flash.command_set == CMD_AMD && !(write_data(m_node, 0x90) && write_data(m_node, 0x00)))
        return 0;
    // Returns r rather than n, so the caller also moves past the 0xFF bytes trimmed from this
    // piece.
    return r;
}

// Unlocks, fills, confirms and polls one buffer, in that order; the && chain stops at the first
// command that fails. There is a single attempt, so the poll is told it is the last try and posts
// the error itself. As in program_step(), n must not be 0.
uint32_t PGME_PFL_ALGORITHM::program_k27_step(uint32_t h, uint32_t r, uint32_t n, unsigned position)
{
    const PGME_PFL_FLASH_RECORD& flash = current_flash();
    if (h % 0x10000 == 0)
        post_status(safe_format("programming flash memory at byte address 0x%08X", h));
    r = std::min(flash.buffer_size, r);
    n = std::min(n, r);
    const uint32_t words = n / (flash.width / 8) - 1;
    const bool ok = set_address(m_node, -1, REG_ADDRESS) && write_data(m_node, 0x60) && write_data(m_node, 0xD0) &&
                    write_data(m_node, 0xE9) && write_data(m_node, words) &&
                    write_words(position, h, n, false, 0) && write_data(m_node, 0xD0) &&
                    poll_buffer_status(m_node, flash.maximum_program_us, true, true) == 0;
    return ok ? r : 0;
}

// ---- Erase and status polls ----------------------------------------------------------------------

int PGME_PFL_ALGORITHM::erase_block(DHUB_NODE node)
{
    // Erases the block at the address already stored for each position, trying at most twice.
    // Returns 0 on success, 7 when the first command sequence cannot be sent or the command set is
    // unknown, and otherwise the code of the last poll.
    const PGME_PFL_FLASH_RECORD& flash = current_flash();
    int result = 7;
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        const bool last = attempt == 1;
        // The second attempt gets 5 s instead of 1.5 s, and only it posts an error, so a block
        // that succeeds on the retry leaves just a debug line.
        const uint32_t budget = last ? 5000000 : 1500000;
        if (last)
            debug_line("erased twice");
        if (flash.command_set == CMD_AMD)
        {
            // The AMD block erase takes two unlock rounds around 0x80, and the final 0x30 must go
            // to the block's own address, which is why set_address() comes right before it.
            const bool ok = write_command(node, 0x555, 0xAA) && write_command(node, 0x2AA, 0x55) &&
                            write_command(node, 0x555, 0x80) && write_command(node, 0x555, 0xAA) &&
                            write_command(node, 0x2AA, 0x55) && set_address(node, -1, REG_ADDRESS) &&
                            write_data(node, 0x30);
            if (!ok)
                return result;
            result = poll_erase_done(node, budget, false, last);
        }
        else if (flash.command_set == CMD_VOKRA)
        {
            bool ok = set_address(node, -1, REG_ADDRESS);
            // Unlocking comes before the erase command, since a block that is still locked would
            // refuse it.
            if (ok && m_unlock_blocks)
                ok = write_data(node, 0x60) && write_data(node, 0xD0);
            if (!m_vokra_x32)
            {
                ok = ok && write_data(node, 0x20) && write_data(node, 0xD0);
                if (!ok)
                    return result;
                // K27 flash gets 2 s on both attempts; the 32-bit variant below gets 60 s.
                result = poll_status(node, m_k27_flash ? 2000000 : budget, false, last);
            }
            else
            {
                ok = ok && write_command(node, 0x55, 0x20) && set_address(node, -1, REG_ADDRESS) && write_data(node, 0xD0);
                if (!ok)
                    return result;
                result = poll_status(node, 60000000, false, last);
            }
        }
        else
            return result;
        if (result == 0)
            return 0;
    }
    return result;
}

int PGME_PFL_ALGORITHM::poll_status(DHUB_NODE node, uint32_t time_us, bool do_program, bool last_try)
{
    // The flush sends the command the poll waits on: when it fails, the command may never have landed.
    if (dhub_node_flush(node) != 0)
        return 2;
    // The 32-bit variant must be told with 0x70 to put its status on the bus; for the others
    // selecting the read register is enough.
    if (m_vokra_x32 ? !write_data(node, 0x70) : !select_node_register(node, REG_READ_DATA))
        return 2;
    // Waits are whole seconds of budget, each 10 ms long and repeated before each of 99 reads:
    // 5000000 us gives 5 waits and about 4.95 s in all. A programming pulse below a second gives
    // none, so the reads follow each other directly.
    return poll_until_ready(node, 99, (time_us + 9) / 1000000, 10000, do_program, last_try,
                            unsigned(first_active_position() + 1));
}

int PGME_PFL_ALGORITHM::poll_buffer_status(DHUB_NODE node, uint32_t time_us, bool do_program, bool last_try)
{
    // One read for each 100 us of the budget and at least one: 250 us gives 2 reads, and a budget
    // of 0 still gives 1.
    return poll_until_ready(node, std::max<uint32_t>(1, time_us / 100), 1, 100, do_program, last_try,
                            unsigned(m_current_position + 1));
}

int PGME_PFL_ALGORITHM::poll_until_ready(DHUB_NODE node, uint32_t reads, uint32_t waits, uint32_t wait_us,
                                         bool do_program, bool last_try, unsigned device)
{
    // Returns 0 when the flash is ready without error. A failed wait, scan or flush, a timeout and
    // a program error all return 2, and an erase error returns 3. A timeout posts no message, even
    // on the last try.
    const PGME_PFL_FLASH_RECORD& flash = current_flash();
    uint64_t status = 0;
    bool ready = false;
    for (uint32_t read = 0; read < reads && !ready; ++read)
    {
        // Without its waits the poll would give up long before the device's time is over.
        for (uint32_t w = 0; w < waits; ++w)
            if (dhub_node_delay(node, wait_us) != 0)
                return 2;
        if (!select_node_register(node, REG_READ_DATA) || scan_node_dr(node, flash.width + 1, nullptr, &status) != 0 ||
            dhub_node_flush(node) != 0)
            return 2;
        // The scan carries one extra bit below the data, so ready, which is status bit 7, shows up
        // at bit 8. With two 16-bit halves the upper one's bit is at 24, and both must be ready.
        ready = ((status >> 8) & 1) != 0 && (!m_virtual_x32 || ((status >> 24) & 1) != 0);
    }
    if (!ready)
    {
        // Clears the status register, so the next command does not start with what this one left
        // behind.
        write_data(node, 0x50);
        return 2;
    }
    // The status of a 32-bit flash is read once more, whole; a failed read is a failure.
    if (flash.width == 32 && !m_virtual_x32 && scan_node_dr(node, 33, nullptr, &status) != 0)
        return 2;
    // Counting the extra low bit, 5 is the program error (status bit 4) and 6 the erase error
    // (status bit 5). With two halves the test starts at 21 or 22 and also looks 16 bits lower, so
    // an error in either half counts.
    const unsigned bit = (do_program ? 5 : 6) + (m_virtual_x32 ? 16 : 0);
    const bool error = ((status >> bit) & 1) != 0 || (m_virtual_x32 && ((status >> (bit - 16)) & 1) != 0);
    if (!error)
        return 0;
    if (last_try)
        pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE, std::string(do_program ? "Program" : "Erase"), device);
    // The error bits stay set until cleared; without this a retry would read the old error again.
    write_data(node, 0x50);
    return do_program ? 2 : 3;
}

int PGME_PFL_ALGORITHM::poll_erase_done(DHUB_NODE node, uint32_t time_us, bool do_program, bool last_try)
{
    const PGME_PFL_FLASH_RECORD& flash = current_flash();
    // Splits the budget into about ten waits, rounded to multiples of 100 us: 1500000 gives
    // 150000. A budget below 100 us is a single wait.
    const uint32_t step = time_us < 100 ? time_us : ((time_us / 100 + 9) / 10) * 100;
    bool selected = select_node_register(node, REG_READ_DATA);
    uint32_t remaining = time_us;
    bool ready = false;
    while (selected && !ready)
    {
        // The last wait is cut to what is left, so remaining cannot drop below zero.
        const uint32_t wait = std::min(step, remaining);
        if (dhub_node_delay(node, wait) != 0)
            break;
        remaining -= wait;
        uint64_t value = 0;
        if (scan_node_dr(node, flash.width + 1, nullptr, &value) != 0 || dhub_node_flush(node) != 0)
            break;
        // While it erases, the flash holds data bit 7 at 0; an erased cell reads 1. That bit is at
        // position 8 because of the extra low bit in the scan.
        ready = ((value >> 8) & 1) != 0;
        // Tested after the read, so the flash still gets one look when the whole time has passed.
        if (remaining == 0)
            break;
    }
    if (ready)
        return 0;
    if (last_try)
        pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE, std::string(do_program ? "Program" : "Erase"),
                          unsigned(first_active_position() + 1));
    // A timeout and a failed register select, wait or scan share this code; erase_block() only
    // tells zero from nonzero.
    return 1;
}
