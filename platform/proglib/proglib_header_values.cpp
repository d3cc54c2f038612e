#include "platform/proglib/proglib_header_values.h"

#include "platform/proglib/proglib_bitfield.h"
#include "platform/proglib/proglib_chain_element.h"

#include <algorithm>
#include <string>

namespace
{
constexpr std::int32_t MAX_ASC_CASCADED_COUNT = 3;
constexpr std::int32_t HEADER_FLAG_SET = 1;

using HEADER_VALUE_WRITTEN = std::optional<std::int32_t>;

// The value when it differs from what a file without it reads as.
HEADER_VALUE_WRITTEN header_value_unless_default(std::int64_t value, std::int64_t by_default)
{
    return value != by_default ? HEADER_VALUE_WRITTEN(static_cast<std::int32_t>(value)) : std::nullopt;
}

HEADER_VALUE_WRITTEN written_flag(bool on) { return on ? HEADER_VALUE_WRITTEN(HEADER_FLAG_SET) : std::nullopt; }

// clang-format off
const PGMIO_HEADER_VALUE k_header_values[] = {
    // How many identical serial flashes the design cascades, and its active-serial mode word: the
    // element's, which the serial flash algorithms take.
    {"asc_cascaded_count", PGMIO_NAMED_INTEGER,
     [](std::int32_t n, PGMIO_BITFIELD& b) {
         b.file_info().asc_cascaded_count = static_cast<unsigned>(n);
         return n >= 1 && n <= MAX_ASC_CASCADED_COUNT;
     },
     [](const PGM_CHAIN_ELEMENT& e) { return header_value_unless_default(e.get_asc_cascaded_count(), 1); },
     "the serial flash cascade count is not 1, 2 or 3"},
    {"asc_mode_info", PGMIO_NAMED_INTEGER,
     [](std::int32_t n, PGMIO_BITFIELD& b) { b.file_info().asc_mode_info = static_cast<unsigned>(n); return true; },
     [](const PGM_CHAIN_ELEMENT& e) { return header_value_unless_default(e.get_asc_mode_info(), 0); },
     nullptr},
    // The quad-SPI layout: the flashes' chip selects and the smallest erase the image allows.
    {"qspi_chip_select_mask", PGMIO_NAMED_INTEGER,
     [](std::int32_t n, PGMIO_BITFIELD& b) { b.generic_flash_info().chip_select_mask = static_cast<std::uint32_t>(n); return true; },
     [](const PGM_CHAIN_ELEMENT& e) {
         return header_value_unless_default(e.file().info.generic_flash.chip_select_mask, PGMIO_GENERIC_FLASH_INFO{}.chip_select_mask);
     },
     nullptr},
    {"qspi_min_erase_size", PGMIO_NAMED_INTEGER,
     [](std::int32_t n, PGMIO_BITFIELD& b) { b.generic_flash_info().min_erase_size = static_cast<std::uint32_t>(n); return true; },
     [](const PGM_CHAIN_ELEMENT& e) {
         return header_value_unless_default(e.file().info.generic_flash.min_erase_size, PGMIO_GENERIC_FLASH_INFO{}.min_erase_size);
     },
     nullptr},
    {"vab_supported", PGMIO_NAMED_FLAG,
     [](std::int32_t n, PGMIO_BITFIELD& b) { b.set_support_vab(n == HEADER_FLAG_SET); return true; },
     [](const PGM_CHAIN_ELEMENT& e) { return written_flag(e.file().info.support_vab); },
     nullptr},
    {"ICB_BACKUP", PGMIO_NAMED_FLAG,
     [](std::int32_t n, PGMIO_BITFIELD& b) { b.set_icb_backup(n == HEADER_FLAG_SET); return true; },
     [](const PGM_CHAIN_ELEMENT& e) { return written_flag(e.file().info.icb_backup); },
     nullptr},
    // The reserved block area a NAND image was made for; a negative start is none.
    {"nand_reserved_block_start", PGMIO_NAMED_INTEGER,
     [](std::int32_t n, PGMIO_BITFIELD& b) {
         if (n >= 0)
             b.file_info().nand_reserved_start = n;
         return true;
     },
     [](const PGM_CHAIN_ELEMENT& e) {
         std::uint32_t start = 0;
         return e.get_nrb_info(&start) ? HEADER_VALUE_WRITTEN(static_cast<std::int32_t>(start)) : std::nullopt;
     },
     nullptr},
    // An image for the quad-SPI flash loader: the element's mark, which the chain description's
    // loader=qpfl sets too, so that the written file needs no such line.
    {"quad_spi_loader", PGMIO_NAMED_FLAG,
     [](std::int32_t n, PGMIO_BITFIELD& b) { b.file_info().quad_spi_loader = n == HEADER_FLAG_SET; return true; },
     [](const PGM_CHAIN_ELEMENT& e) {
         return written_flag((e.get_loader_marks() & (PGM_LOADER_MARK_QPFL_1 | PGM_LOADER_MARK_QPFL_2)) != 0);
     },
     nullptr},
    // The configuration scheme the file was made for.
    {"prog_mode", PGMIO_NAMED_INTEGER,
     [](std::int32_t n, PGMIO_BITFIELD& b) { b.file_info().prog_mode = n; return true; },
     [](const PGM_CHAIN_ELEMENT& e) { return e.file().info.prog_mode; },
     nullptr},
};
// clang-format on
} // namespace

std::span<const PGMIO_HEADER_VALUE> pgmio_header_values()
{
    return k_header_values;
}

const PGMIO_HEADER_VALUE* pgmio_header_value_of(const PGMIO_NAMED_VALUE& value)
{
    const auto found = std::find_if(std::begin(k_header_values), std::end(k_header_values),
                                    [&](const PGMIO_HEADER_VALUE& row) { return row.kind == value.kind && value.name == row.name; });
    return found != std::end(k_header_values) ? found : nullptr;
}
