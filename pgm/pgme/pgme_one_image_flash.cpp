#include "pgm/pgme/pgme_one_image_flash.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_algorithm.h"
#include "pgm/pgme/pgme_messages.h"
#include "pgm/pgme/pgme_unified_flash_image.h"
#include "platform/devdb/devdb_families.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace
{
struct ONE_IMAGE_FLASH
{
    bool (*serves)(const PGM_CHAIN_ELEMENT& element);
    const char* flash;        // the flash as the message names it, before the device
    bool plural;              // the loader's flashes side by side take the image together
    bool from_address_zero;   // the block is written from address 0, wherever the file puts it
    bool needs_data;          // an empty block is refused rather than padded
};

bool sdm_quad_spi(const PGM_CHAIN_ELEMENT& element) { return PGME_UNIFIED_FLASH_IMAGE::is_sdm_quad_spi(element); }
// An SDM device with a serial configuration device behind it is no loader, though it looks like one.
bool serial_flash_loader(const PGM_CHAIN_ELEMENT& element)
{
    const ZOZ_EZIICE* device = element.get_device();
    return !(device && DEV_FAMILY_MANAGER::test_trait_of(device->get_family(), DEV_TRAIT_SDM)) &&
           pgme_is_sfl_loader(&element);
}
bool quad_spi_loader(const PGM_CHAIN_ELEMENT& element) { return pgme_is_qpfl_loader(&element); }

const ONE_IMAGE_FLASH FLASHES[] = {
    {&sdm_quad_spi, "the quad-SPI flash behind", false, false, false},
    {&serial_flash_loader, "the serial flash of", false, true, false},
    {&quad_spi_loader, "the quad-SPI flashes of", true, true, true},
};

const ONE_IMAGE_FLASH* flash_of(const PGM_CHAIN_ELEMENT& element)
{
    const auto found = std::find_if(std::begin(FLASHES), std::end(FLASHES),
                                    [&element](const ONE_IMAGE_FLASH& flash) { return flash.serves(element); });
    return found == std::end(FLASHES) ? nullptr : found;
}

// The file's flash blocks as the element holds them: its bitfield's, else (an element built without
// a file) its flash children.
struct FILE_BLOCKS
{
    unsigned count = 0;
    std::uint32_t first_start = 0;
    std::uint64_t first_bits = 0;
};

FILE_BLOCKS file_blocks(const PGM_CHAIN_ELEMENT& element)
{
    if (const PGMIO_BITFIELD* bitfield = element.get_bitfield())
        return {bitfield->get_n_sec(), bitfield->get_n_sec() ? bitfield->sec_blocks()[0].start_address : 0,
                bitfield->get_n_sec() ? bitfield->get_sec_bit_count(0) : 0};
    const unsigned count = element.get_n_children(PGM_POF_BLOCK_FLASH);
    return {count, count ? element.get_child_start_addr(0) : 0,
            count ? element.get_child_bitstream_size(0, PGM_POF_BLOCK_FLASH) : 0};
}

// What is wrong with the element's file for its flash; empty when the flash takes it.
std::string fault_of(const PGM_CHAIN_ELEMENT& element, const ONE_IMAGE_FLASH& flash)
{
    const ZOZ_EZIICE* device = element.get_device();
    const std::string whose = safe_format("%s device %d (%s)", flash.flash, element.get_position() + 1,
                                          device ? device->get_name() : std::string());
    const FILE_BLOCKS blocks = file_blocks(element);
    if (blocks.count != 1)
        return safe_format("It holds %d flash blocks; %s %s one.", blocks.count, whose, flash.plural ? "take" : "takes");
    if (flash.from_address_zero && blocks.first_start != 0)
        return safe_format("Its flash block starts at address 0x%08X; %s %s written from address 0.", blocks.first_start,
                           whose, flash.plural ? "are" : "is");
    if (flash.needs_data && blocks.first_bits == 0)
        return safe_format("Its flash block holds no data for %s.", whose);
    return {};
}
} // namespace

bool pgme_one_image_files_are_usable(const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    for (const PGM_CHAIN_ELEMENT* element : chain)
    {
        const ONE_IMAGE_FLASH* flash = flash_of(*element);
        if (!flash || element->get_children_operation_mask() == 0)
            continue;
        const std::string fault = fault_of(*element, *flash);
        if (fault.empty())
            continue;
        pgme_post_message(pgme_msg::EPGME_INVALID_INPUT_FILE, "." + element->file().extension,
                          element->get_path().fullpath(), fault);
        return false;
    }
    return true;
}

std::span<const std::uint8_t> pgme_padded_image_bytes(std::span<const std::uint8_t> data, std::uint64_t offset,
                                                      std::uint64_t n, std::vector<std::uint8_t>& padded)
{
    padded.assign(std::size_t(n), 0xFF);
    if (offset < data.size())
        std::copy_n(data.begin() + std::ptrdiff_t(offset), data.size() - offset, padded.begin());
    return padded;
}
