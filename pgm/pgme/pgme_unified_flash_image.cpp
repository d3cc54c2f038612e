#include "pgm/pgme/pgme_unified_flash_image.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_algorithm.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_loader_algorithm.h"
#include "pgm/pgme/pgme_messages.h"
#include "pgm/pgme/pgme_unified_internal.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/devdb/devdb_families.h"
#include "platform/proglib/algo/pgmalgo.h"
#include "platform/proglib/algo/pgmalgo_element.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_partdb.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

using namespace pgme_msg;

using pgme_unified::FLASH_FAMILY_QSPI;
using pgme_unified::FLASH_FAMILY_SDMMC;
// Internal errors go by the algorithm's source name, as those of its other sources do.
using pgme_unified::UNIFIED_ALGORITHM_SOURCE;

constexpr const char* MULTIPLE_FLASHES = "Multiple";
constexpr unsigned INTERNAL_CONFIG_FIRST_BLOCK = 6;

// Operation-mask bits.
constexpr unsigned OPERATION_PROGRAM = 0x1;
constexpr unsigned OPERATION_ISP_CLAMP = 0x40;
constexpr unsigned CARD_OPERATIONS = 0x1 | 0x2 | 0x4 | 0x8 | 0x80; // program, verify, blank-check, examine, erase

// The library left less than the run read: a failed run, never a read past its data.
bool post_short_read_back(const PGM_CHAIN_ELEMENT& element)
{
    pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE, std::string("Read-back"), element.get_position() + 1);
    return false;
}

void copy_bytes(const std::uint8_t* source, std::uint8_t* destination, std::uint64_t n, bool reverse)
{
    if (reverse)
        PGMALGO::reverse_data_bytes(source, destination, n);
    else if (n != 0)
        std::memcpy(destination, source, n);
}

// The flash image of an element is its first secondary block: its data lie from the block's start
// address on. Null when the element has none.
const PGMIO_SEC_BLOCK* secondary_image(const PGM_CHAIN_ELEMENT& element)
{
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    return bitfield && bitfield->get_n_sec() != 0 ? &bitfield->sec_blocks()[0] : nullptr;
}

std::uint64_t block_bytes(const PGMIO_SEC_BLOCK& block)
{
    return std::min<std::uint64_t>(block.data.n_bits / 8, block.data.bytes.size());
}

// Copies bytes [offset, offset + n) of the element's flash image into destination; what the file
// does not cover stays as it is.
void copy_secondary_image(const PGM_CHAIN_ELEMENT& element, std::uint64_t offset, std::uint8_t* destination,
                          std::uint64_t n, bool reverse)
{
    const PGMIO_SEC_BLOCK* image = secondary_image(element);
    if (!image)
        return;
    const PGMIO_SEC_BLOCK& block = *image;
    const std::uint64_t start = block.start_address;
    const std::uint64_t have = block_bytes(block);
    const std::uint64_t first = std::max(offset, start);
    const std::uint64_t last = std::min(offset + n, start + have);
    if (first < last)
        copy_bytes(block.data.bytes.data() + (first - start), destination + (first - offset), last - first, reverse);
}

std::string child_base_name(const PGM_CHAIN_ELEMENT& element)
{
    std::string file;
    element.get_child_filename(0, file);
    return FIO_PATH(file).base();
}

std::vector<const PGMIO_PCF_FILE_INFO*> pcf_list(const ZOZ_EZIICE& device)
{
    return device.get_pcf_info()->get_pcf_file_info(device.get_pcf());
}

// The internal configuration flash is described by the device's second PCF entry.
const PGMIO_PCF_FILE_INFO& internal_config_entry(const PGM_CHAIN_ELEMENT& element)
{
    const ZOZ_EZIICE* device = element.get_device();
    if (!device)
        pgme_internal_error(UNIFIED_ALGORITHM_SOURCE, "Unable to get device object from element", __LINE__);
    const std::vector<const PGMIO_PCF_FILE_INFO*> list = pcf_list(*device);
    if (list.size() < 2)
        pgme_internal_error(UNIFIED_ALGORITHM_SOURCE, "Unable to get pcf file info from device object", __LINE__);
    return *list[1];
}

std::uint64_t whole_bytes(std::uint64_t bits, const char* error, int line)
{
    if (bits % 8 != 0)
        pgme_internal_error(UNIFIED_ALGORITHM_SOURCE, error, line);
    return bits / 8;
}

std::uint64_t sdmmc_card_bytes(const ZOZ_EZIICE& card)
{
    const std::vector<const PGMIO_PCF_FILE_INFO*> list = pcf_list(card);
    if (list.empty())
        pgme_internal_error(UNIFIED_ALGORITHM_SOURCE, "Missing PCF file info from device", __LINE__);
    const std::uint64_t bits = list.front()->get_device_bit_count(true);
    return whole_bytes(
        bits, safe_format("Flash size must be multiple of 8 but found \"%llu\"", static_cast<unsigned long long>(bits))
                  .c_str(),
        __LINE__);
}

std::uint64_t internal_flash_bytes(const PGM_CHAIN_ELEMENT& element)
{
    return whole_bytes(internal_config_entry(element).get_device_bit_count(true), "Invalid device density", __LINE__);
}

unsigned device_number(const PGM_CHAIN_ELEMENT& element) { return element.get_position() + 1; }

// The chip-select mask and minimum erase size of the element's file.
PGMIO_GENERIC_FLASH_INFO generic_flash_layout(const PGM_CHAIN_ELEMENT& element)
{
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    return bitfield ? bitfield->get_generic_flash_info() : PGMIO_GENERIC_FLASH_INFO{};
}

} // namespace

bool PGME_UNIFIED_FLASH_IMAGE::holds_internal_flash(const ZOZ_EZIICE& device)
{
    const std::vector<const PGMIO_PCF_FILE_INFO*> list = pcf_list(device);
    return device.is_sdm() && list.size() >= 2 && !list[1]->internal_flash.blocks.empty();
}

bool PGME_UNIFIED_FLASH_IMAGE::serves(PGMALGO_ENGINE_TYPE type)
{
    return type == PGMALGO_ENGINE_QSPI || type == PGMALGO_ENGINE_GENERIC_FLASH || type == PGMALGO_ENGINE_SDMMC ||
           type == PGMALGO_ENGINE_INTERNAL_CONFIG;
}

PGME_UNIFIED_FLASH_IMAGE::FLASH_BEHIND PGME_UNIFIED_FLASH_IMAGE::flash_behind(const PGM_CHAIN_ELEMENT& element)
{
    FLASH_BEHIND flash;
    if (const ZOZ_EZIICE* device = element.get_sec_device(0))
    {
        flash.name = device->get_name();
        flash.family = static_cast<int>(pgme_user_family(device));
        return flash;
    }
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    flash.name = bitfield ? bitfield->get_sec_device_name(0) : std::string();
    if (const GFPDB_FLASH_MANAGER* manager = GFPDB_HELPER::get_flash_manager(flash.name, true, true))
        flash.family = manager->get_family();
    return flash;
}

bool PGME_UNIFIED_FLASH_IMAGE::is_sdm_quad_spi(const PGM_CHAIN_ELEMENT& element)
{
    const ZOZ_EZIICE* device = element.get_device();
    return device && DEV_FAMILY_MANAGER::test_trait_of(device->get_family(), DEV_TRAIT_SDM) &&
           element.get_n_children(PGM_POF_BLOCK_FLASH) != 0 && flash_behind(element).family == FLASH_FAMILY_QSPI;
}

namespace
{
// The operations of a card behind an SDM device that its mailbox has no command for.
struct UNSERVED_ON_CARD
{
    unsigned mask;
    const char* operation;   // as the failure message names it
};
constexpr UNSERVED_ON_CARD CARD_UNSERVED[] = {{0x80, "Erase"}, {0x4, "Blank-Check"}};
} // namespace

bool PGME_UNIFIED_FLASH_IMAGE::is_sdm_card(const PGM_CHAIN_ELEMENT& element)
{
    const ZOZ_EZIICE* device = element.get_device();
    return device && DEV_FAMILY_MANAGER::test_trait_of(device->get_family(), DEV_TRAIT_SDM) &&
           element.get_n_children(PGM_POF_BLOCK_FLASH) != 0 && flash_behind(element).family == FLASH_FAMILY_SDMMC;
}

unsigned PGME_UNIFIED_FLASH_IMAGE::card_operations_not_served()
{
    unsigned mask = 0;
    for (const UNSERVED_ON_CARD& unserved : CARD_UNSERVED)
        mask |= unserved.mask;
    return mask;
}

bool PGME_UNIFIED_FLASH_IMAGE::card_operations_are_served(const PGM_CHAIN_ELEMENT& element)
{
    if (!is_sdm_card(element))
        return true;
    const unsigned asked = element.get_children_operation_mask();
    for (const UNSERVED_ON_CARD& unserved : CARD_UNSERVED)
    {
        if ((asked & unserved.mask) == 0)
            continue;
        pgme_post_message(EPGME_DEVICE_IS_NOT_SUPP);
        pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE, std::string(unserved.operation) + " of the SD/MMC card",
                          device_number(element));
        return false;
    }
    return true;
}

unsigned PGME_UNIFIED_FLASH_IMAGE::chip_select(const PGM_CHAIN_ELEMENT& element)
{
    return element.is_use_chip_select() ? static_cast<unsigned>(element.get_chip_select()) : 0;
}

unsigned char* PGME_UNIFIED_FLASH_IMAGE::keep_zeroed(std::uint64_t n)
{
    m_kept_buffers.emplace_back(new unsigned char[n == 0 ? 1 : n]());
    return m_kept_buffers.back().get();
}

bool PGME_UNIFIED_FLASH_IMAGE::data_fit(PGMALGO_ENGINE_TYPE type, unsigned flags, const PGM_CHAIN_ELEMENT& element)
{
    // A write or a compare takes the file's data; an erase or a blank-check of a quad-SPI flash
    // takes the bytes of the file's block, and an examine of a card reads the file's partitions at
    // their addresses, so the file must fit the flash then too.
    const bool quad_spi = type == PGMALGO_ENGINE_QSPI || type == PGMALGO_ENGINE_GENERIC_FLASH;
    if (quad_spi && !qspi_layout_usable(flags, element))
        return false;
    const bool uses_file_layout = (flags & PGMALGO_FLAG_INPUT) ||
                                  (quad_spi && (flags & (PGMALGO_FLAG_ERASE | PGMALGO_FLAG_BLANK_CHECK))) ||
                                  (type == PGMALGO_ENGINE_SDMMC && (flags & PGMALGO_FLAG_READ_BACK));
    if (!uses_file_layout)
        return true;
    switch (type)
    {
    case PGMALGO_ENGINE_QSPI:
    case PGMALGO_ENGINE_GENERIC_FLASH:
        return qspi_data_fit(element);
    case PGMALGO_ENGINE_SDMMC:
        return sdmmc_data_fit(element);
    case PGMALGO_ENGINE_INTERNAL_CONFIG:
        return internal_config_data_fit(element);
    default:
        return true;
    }
}

bool PGME_UNIFIED_FLASH_IMAGE::prepare(PGMALGO_ENGINE_TYPE type, unsigned flags, PGM_CHAIN_ELEMENT& element,
                                       PGMALGO_ELEMENT& algo_element)
{
    // Each run describes the flash anew: the library would otherwise also work through the
    // descriptions of earlier runs, an examine's read-back among them.
    if (serves(type))
        algo_element.clear_flash_info();
    if (!data_fit(type, flags, element))
        return false;
    switch (type)
    {
    case PGMALGO_ENGINE_QSPI:
    case PGMALGO_ENGINE_GENERIC_FLASH:
        return prepare_qspi(type, flags, element, algo_element);
    case PGMALGO_ENGINE_SDMMC:
        return prepare_sdmmc(flags, element, algo_element);
    case PGMALGO_ENGINE_INTERNAL_CONFIG:
        return prepare_internal_config(flags, element, algo_element);
    default:
        return true;
    }
}

bool PGME_UNIFIED_FLASH_IMAGE::read_back(PGMALGO_ENGINE_TYPE type, PGM_CHAIN_ELEMENT& element,
                                         PGMALGO_ELEMENT& algo_element, HAND_OVER& hand_over)
{
    hand_over = [] {};
    switch (type)
    {
    case PGMALGO_ENGINE_QSPI:
    case PGMALGO_ENGINE_GENERIC_FLASH:
        return read_back_qspi(type, element, algo_element, hand_over);
    case PGMALGO_ENGINE_SDMMC:
        return read_back_sdmmc(element, algo_element, hand_over);
    case PGMALGO_ENGINE_INTERNAL_CONFIG:
        return read_back_internal_config(element, algo_element, hand_over);
    default:
        return true;
    }
}

bool PGME_UNIFIED_FLASH_IMAGE::qspi_data_fit(const PGM_CHAIN_ELEMENT& element)
{
    QSPI_FLASH flash;
    if (!find_qspi_flash(element, flash))
        return false;
    const PGMIO_SEC_BLOCK* image = secondary_image(element);
    const std::uint64_t end = image ? image->start_address + block_bytes(*image) : 0;
    return pgme_data_fit_device(device_number(element), flash.name, end * 8, flash.size * 8);
}

bool PGME_UNIFIED_FLASH_IMAGE::sdmmc_data_fit(const PGM_CHAIN_ELEMENT& element)
{
    const ZOZ_EZIICE* card = element.get_sec_device(0);
    if (!card || card->get_name().empty())
        return true;   // the preparation names the file's fault
    // Every partition of the file, asked for or not: the file is refused as a whole.
    const std::uint64_t size = sdmmc_card_bytes(*card);
    for (const PGM_CHILD& child : element.children())
    {
        const std::uint64_t end = child.start_address + child.bitstream_bits / 8;
        if (child.kind == PGM_POF_BLOCK_FLASH &&
            !pgme_data_fit_device(device_number(element), card->get_name(), end * 8, size * 8))
            return false;
    }
    return pgme_flash_blocks_lie_apart(element, 0);
}

bool PGME_UNIFIED_FLASH_IMAGE::internal_config_data_fit(const PGM_CHAIN_ELEMENT& element)
{
    const std::uint64_t size = internal_flash_bytes(element);
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    const std::uint64_t data_bits = bitfield ? bitfield->get_bit_count() : 0;
    return pgme_data_fit_device(device_number(element), element.get_device()->get_name(), data_bits, size * 8);
}

bool PGME_UNIFIED_FLASH_IMAGE::find_qspi_flash(const PGM_CHAIN_ELEMENT& element, QSPI_FLASH& flash)
{
    std::vector<const PGMIO_PCF_FILE_INFO*> list;
    if (const ZOZ_EZIICE* secondary = element.get_sec_device(0))
    {
        flash.name = secondary->get_name();
        list = pcf_list(*secondary);
    }
    else if (element.get_bitfield())
    {
        flash.name = element.get_bitfield()->get_sec_device_name(0);
    }
    // A flash the file does not name, or names as no flash we can size, is the file's fault.
    if (flash.name.empty())
    {
        pgme_unified::post_corrupted_file(element.get_path());
        return false;
    }
    const GFPDB_FLASH_MANAGER* manager = GFPDB_HELPER::get_flash_manager(FLASH_FAMILY_QSPI, false);
    if (!manager)
        pgme_internal_error(UNIFIED_ALGORITHM_SOURCE, "Failed to get flash manager with DEV_FAMILY_ASC", __LINE__);
    if (!list.empty())
    {
        const std::uint64_t bits = list.front()->get_device_bit_count(true);
        flash.size = whole_bytes(bits, safe_format("Bit count must be multiple of 8 but found \"%llu\"",
                                                   static_cast<unsigned long long>(bits)).c_str(), __LINE__);
        return true;
    }
    const GFPDB_FLASH_RECORD* record = manager->get_flash(flash.name);
    if (!record || manager->is_legacy_flash(flash.name))
    {
        pgme_unified::post_corrupted_file(element.get_path());
        return false;
    }
    flash.size = record->get_size_bytes();
    flash.kind = record->get_text_property(GFPDB_TEXT_DEVICE_KIND);
    flash.count = record->flash_count;
    return true;
}

bool PGME_UNIFIED_FLASH_IMAGE::qspi_layout_usable(unsigned flags, const PGM_CHAIN_ELEMENT& element)
{
    QSPI_FLASH flash;
    if (!find_qspi_flash(element, flash))
        return false;
    if (flash.kind != MULTIPLE_FLASHES)
        return true;
    if (flags & PGMALGO_FLAG_READ_BACK)
    {
        pgme_post_message(EPGME_INVALID_INPUT_FLASH_EXAMINE, flash.name);
        return false;
    }
    if (element.is_use_chip_select())
    {
        pgme_post_message(EPGME_INVALID_CHIP_SELECT_PARAM);
        return false;
    }
    const unsigned mask = generic_flash_layout(element).chip_select_mask;
    const auto n = static_cast<unsigned>(std::popcount(mask));
    if (n == 0 || flash.size % n != 0)
    {
        pgme_unified::post_corrupted_file(element.get_path());
        return false;
    }
    // Another count would lay each share on a flash of another size, or on a chip select that holds
    // none: the run would fail midway with a flash half written.
    if (n != flash.count)
    {
        const ZOZ_EZIICE* device = element.get_device();
        pgme_post_message(EPGME_INVALID_INPUT_FILE, "." + element.file().extension, element.get_path().fullpath(),
                          safe_format("Its chip-select mask 0x%X names %d chip select%s, but the quad-SPI flash %s "
                                      "behind device %d (%s) is %d flashes, one on each chip select.",
                                      mask, n, n == 1 ? "" : "s", flash.name, device_number(element),
                                      device ? device->get_name() : std::string(), flash.count));
        return false;
    }
    return true;
}

bool PGME_UNIFIED_FLASH_IMAGE::prepare_qspi(PGMALGO_ENGINE_TYPE type, unsigned flags, PGM_CHAIN_ELEMENT& element,
                                            PGMALGO_ELEMENT& algo_element)
{
    QSPI_FLASH flash;
    if (!find_qspi_flash(element, flash))
        return false;
    if (type == PGMALGO_ENGINE_GENERIC_FLASH && element.get_initiate_config())
        algo_element.set_flags(flags | PGMALGO_FLAG_INITIATE_CONFIG);
    algo_element.set_base_name(!element.get_helper_path().empty() ? element.get_path().base()
                                                                  : child_base_name(element));
    if (flash.kind == MULTIPLE_FLASHES)
        return prepare_split_qspi(flash, flags, element, algo_element);

    // The description is the file's block alone, at its own address, with its data when the run
    // writes or compares: the library then erases, writes and blank-checks only the block's bytes
    // and keeps the other bytes of the sectors it lies in, where a description of the whole flash
    // would wipe or check every byte the file does not hold.
    const PGMIO_SEC_BLOCK* image = secondary_image(element);
    const std::uint64_t start = image ? image->start_address : 0;
    const std::uint64_t bytes = image ? block_bytes(*image) : flash.size;
    unsigned char* data = nullptr;
    if (image && bytes != 0 && (flags & PGMALGO_FLAG_INPUT))
    {
        data = keep_zeroed(bytes);
        copy_secondary_image(element, start, data, bytes, type == PGMALGO_ENGINE_QSPI);
    }
    auto* info = new PGMALGO_FLASH_INFO_QSPI(flash.name, flash.size, data, bytes, start, 1);
    info->set_chip_select(chip_select(element));
    info->set_user_min_erase_size(generic_flash_layout(element).min_erase_size);
    algo_element.add_flash_info(info);
    return true;
}

bool PGME_UNIFIED_FLASH_IMAGE::prepare_split_qspi(const QSPI_FLASH& flash, unsigned flags,
                                                  const PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo_element)
{
    // The layout was found usable before the run (data_fit).
    const PGMIO_GENERIC_FLASH_INFO layout = generic_flash_layout(element);
    const auto n = static_cast<unsigned>(std::popcount(layout.chip_select_mask));
    // The image is cut in equal shares, one per flash in rising chip-select order. Each flash is
    // given the part of the file's block that falls in its share, at its own address (with its data
    // when the run writes or compares), as a single flash is: the library keeps the bytes of the
    // sectors the block does not fill, and a flash the block does not reach is left alone.
    const std::uint64_t share = flash.size / n;
    const PGMIO_SEC_BLOCK* image = secondary_image(element);
    const std::uint64_t image_start = image ? image->start_address : 0;
    const std::uint64_t image_end = image ? image_start + block_bytes(*image) : flash.size;
    std::uint64_t offset = 0;
    for (unsigned cs = 0; cs < 32; ++cs)
    {
        if ((layout.chip_select_mask & (1u << cs)) == 0)
            continue;
        const std::uint64_t first = std::max(offset, image_start);
        const std::uint64_t last = std::min(offset + share, image_end);
        offset += share;
        if (first >= last)
            continue;
        const std::uint64_t start = first - (offset - share);
        const std::uint64_t bytes = last - first;
        unsigned char* data = nullptr;
        if (flags & PGMALGO_FLAG_INPUT)
        {
            data = keep_zeroed(bytes);
            copy_secondary_image(element, first, data, bytes, true);
        }
        auto* info = new PGMALGO_FLASH_INFO_QSPI(flash.name, share, data, bytes, start, 1);
        info->set_chip_select(cs);
        info->set_user_min_erase_size(layout.min_erase_size);
        algo_element.add_flash_info(info);
    }
    return true;
}

bool PGME_UNIFIED_FLASH_IMAGE::read_back_qspi(PGMALGO_ENGINE_TYPE type, PGM_CHAIN_ELEMENT& element,
                                              PGMALGO_ELEMENT& algo_element, HAND_OVER& hand_over)
{
    QSPI_FLASH flash;
    if (!find_qspi_flash(element, flash))
        return false;
    const PGMALGO_FLASH_INFO* info = algo_element.get_flash_info_count() ? algo_element.get_flash_info(0) : nullptr;
    if (!info || !info->get_bv() || info->get_bv_n_bytes() < flash.size)
        return post_short_read_back(element);
    MEM_BYTES image(flash.size); // filled whole by the copy
    copy_bytes(info->get_bv(), image.data(), flash.size, type == PGMALGO_ENGINE_QSPI);
    hand_over = [&element, image = std::move(image)]() mutable {
        element.init_sec_bitfield(std::move(image), 0);
        element.set_sfl(true);
    };
    return true;
}

bool PGME_UNIFIED_FLASH_IMAGE::prepare_sdmmc(unsigned flags, const PGM_CHAIN_ELEMENT& element,
                                             PGMALGO_ELEMENT& algo_element)
{
    // A card the device index does not know cannot be sized: the file names the wrong flash.
    const ZOZ_EZIICE* card = element.get_sec_device(0);
    if (!card || card->get_name().empty())
    {
        pgme_unified::post_corrupted_file(element.get_path());
        return false;
    }
    const std::uint64_t size = sdmmc_card_bytes(*card);
    algo_element.set_base_name(child_base_name(element));

    auto info = std::make_unique<PGMALGO_FLASH_INFO_SDMMC>(card->get_name(), size, nullptr, 0);
    // One partition per block, described only when its own mask asks for an operation of this run.
    std::vector<std::pair<unsigned, PGMALGO_FLASH_PARTITION_INFO>> partitions;   // block, partition
    std::uint64_t total = 0;
    // The flash children walked once (looking each up by its number would walk them all again).
    unsigned block = 0;
    for (const PGM_CHILD& child : element.children())
    {
        if (child.kind != PGM_POF_BLOCK_FLASH)
            continue;
        PGMALGO_FLASH_PARTITION_INFO partition;
        partition.start_address = child.start_address;
        partition.size = child.bitstream_bits / 8;
        partition.operation_flags = PGMALGO::get_operation_flags(element.get_child_operation_mask(block) & CARD_OPERATIONS);
        if ((partition.operation_flags & flags) != 0)
        {
            partitions.emplace_back(block, partition);
            total += partition.size;
        }
        ++block;
    }
    // With data, the partitions lie back to back in one buffer, each through the data reversal.
    unsigned char* data = (flags & PGMALGO_FLAG_INPUT) ? keep_zeroed(total) : nullptr;
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    std::uint64_t offset = 0;
    for (auto& [i, partition] : partitions)
    {
        if (data)
        {
            partition.data = data + offset;
            const std::uint64_t have =
                bitfield && i < bitfield->get_n_sec()
                    ? std::min<std::uint64_t>(bitfield->get_sec_bit_count(i) / 8, bitfield->sec_blocks()[i].data.bytes.size())
                    : 0;
            copy_bytes(bitfield ? bitfield->get_sec_base_address(i) : nullptr, partition.data,
                       std::min(have, partition.size), true);
        }
        info->add_flash_partition_info(partition);
        offset += partition.size;
    }
    if (data)
    {
        info->set_bv(data);
        info->set_bv_n_bytes(total);
    }
    algo_element.add_flash_info(info.release());
    return true;
}

bool PGME_UNIFIED_FLASH_IMAGE::read_back_sdmmc(PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo_element,
                                               HAND_OVER& hand_over)
{
    const auto* info = algo_element.get_flash_info_count()
                           ? dynamic_cast<const PGMALGO_FLASH_INFO_SDMMC*>(algo_element.get_flash_info(0))
                           : nullptr;
    if (!info)
        return post_short_read_back(element);
    const std::uint64_t n = info->get_bv() ? info->get_qword_bv_n_bytes() : 0;
    std::uint64_t wanted = 0;
    std::vector<PGMIO_LOGICAL_ADDR_DATA> parts;
    for (unsigned i = 0; i < info->get_partition_count(); ++i)
    {
        wanted += info->get_partition_size(i);
        PGM_CHAIN_ELEMENT::add_logical_addr_data_to_list(parts, info->get_name(),
                                                         static_cast<std::uint32_t>(info->get_partition_address(i)),
                                                         info->get_partition_size(i) * 8);
    }
    if (n < wanted)
        return post_short_read_back(element);
    std::vector<std::uint8_t> image(n);
    copy_bytes(info->get_bv(), image.data(), n, true);
    hand_over = [&element, image = std::move(image), parts = std::move(parts)] {
        element.init_sec_bitfield(image, parts, 0);
    };
    return true;
}

bool PGME_UNIFIED_FLASH_IMAGE::prepare_internal_config(unsigned flags, const PGM_CHAIN_ELEMENT& element,
                                                       PGMALGO_ELEMENT& algo_element)
{
    const PGMIO_PCF_FILE_INFO& entry = internal_config_entry(element);
    const int fixed = cfg_get_int_value("PGM_CB_BYTE_COUNT", 0);
    const std::uint64_t size = fixed > 0 ? static_cast<std::uint64_t>(fixed) : internal_flash_bytes(element);
    unsigned char* data = nullptr;
    if (flags & PGMALGO_FLAG_INPUT)
    {
        data = keep_zeroed(size);
        const PGMIO_BITFIELD* bitfield = element.get_bitfield();
        if (bitfield)
            copy_bytes(bitfield->get_base_address(), data,
                       std::min<std::uint64_t>(size, std::min<std::uint64_t>(bitfield->get_bit_count() / 8,
                                                                              bitfield->primary().bytes.size())),
                       false);
    }
    auto info = std::make_unique<PGMALGO_FLASH_INFO_INTERNAL_CONFIG>("INTERNAL_CONFIG", size, data, data ? size : 0);

    const PGMIO_INTERNAL_FLASH_CONSTANTS::BLOCK* first = entry.internal_flash.find(INTERNAL_CONFIG_FIRST_BLOCK);
    if (!first)
        pgme_internal_error(UNIFIED_ALGORITHM_SOURCE, "Invalid block density", __LINE__);
    const unsigned mask = element.get_operation_mask();
    info->add_internal_config_partition_info(
        {INTERNAL_CONFIG_FIRST_BLOCK, PGMALGO::get_operation_flags(mask), first->start, first->size});
    unsigned running_mask = mask;
    unsigned i = 0;   // the flash children walked once, as in prepare_sdmmc
    for (const PGM_CHILD& child : element.children())
    {
        if (child.kind != PGM_POF_BLOCK_FLASH)
            continue;
        const unsigned child_mask = element.get_child_operation_mask(i) | mask;
        running_mask |= child_mask;
        const unsigned block = PGM_CHAIN_ELEMENT::convert_map_data_type_to_block_type(element.get_child_flash_map_type(i));
        if (block != 0)
            info->add_internal_config_partition_info({block, PGMALGO::get_operation_flags(child_mask),
                                                      child.start_address,
                                                      static_cast<std::uint32_t>(child.bitstream_bits / 8)});
        ++i;
    }
    // The I/O pins can be clamped only by a run that programs.
    if ((running_mask & (OPERATION_ISP_CLAMP | OPERATION_PROGRAM)) == OPERATION_ISP_CLAMP)
    {
        MSG_E* message = new_epgme_invalid_operation_clamp();
        message->post();
        delete message;
        return false;
    }
    algo_element.add_flash_info(info.release());
    return true;
}

bool PGME_UNIFIED_FLASH_IMAGE::read_back_internal_config(PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo_element,
                                                         HAND_OVER& hand_over)
{
    const PGMIO_PCF_FILE_INFO& entry = internal_config_entry(element);
    const std::uint64_t size = internal_flash_bytes(element);
    const PGMALGO_FLASH_INFO* info = algo_element.get_flash_info_count() ? algo_element.get_flash_info(0) : nullptr;
    if (!info || !info->get_bv() || info->get_bv_n_bytes() < size)
        return post_short_read_back(element);
    auto bitfield = std::make_unique<PGMIO_BITFIELD>("Programmer");
    bitfield->primary().bytes.copy_from(std::span<const std::uint8_t>(info->get_bv(), size));
    bitfield->primary().n_bits = size * 8;
    bitfield->set_flash_mapping_text(entry.internal_flash.get_flash_mapping_text());
    auto held = std::make_shared<std::unique_ptr<PGMIO_BITFIELD>>(std::move(bitfield));
    hand_over = [&element, held] { element.set_bitfield(held->release()); };
    return true;
}
