// What the sources of PGME_SFL_ALGORITHM share: the loader's node instructions and node, the dummy
// part, the flash opcodes, the traces, the name its internal errors go by, and the blank-page tests.
// Private to pgm/pgme/pgme_sfl_algorithm*.
#pragma once

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "pgm/pgme/pgme_one_image_flash.h"
#include "pgm/pgme/pgme_sfl_algorithm.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/proglib_bits.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace pgme_sfl
{
// Node instructions of the loader.
constexpr std::uint32_t NODE_LOAD_OPCODE = 1;
constexpr std::uint32_t NODE_EXECUTE_OPCODE = 16;
constexpr std::uint32_t NODE_LOAD_8 = 256;
constexpr std::uint32_t NODE_EXECUTE_8 = 512;
constexpr std::uint32_t NODE_LOAD_16 = 11;
constexpr std::uint32_t NODE_EXECUTE_16 = 27;
constexpr std::uint32_t NODE_LOAD_COMMAND_32 = 1024;
constexpr std::uint32_t NODE_EXECUTE_COMMAND_32 = 2048;

// The loader node as the debug hub lists it; its versions 2 and 3 are the speed-mode loaders.
constexpr unsigned SFL_LOADER_MANUFACTURER = 110;
constexpr unsigned LOADER_NODE_TYPE = 4;

inline bool is_speed_version(int version) { return version == 2 || version == 3; }

// A device of no known kind on the chain (a TAP the client only measured).
constexpr const char* SFL_DUMMY_PART = "PGM_DUMMY_PART";

inline bool is_dummy(const PGM_CHAIN_ELEMENT* element)
{
    return element->get_device() && element->get_device()->get_name() == SFL_DUMMY_PART;
}

constexpr std::uint8_t OP_WRITE_STATUS = 0x01;
constexpr std::uint8_t OP_PAGE_PROGRAM = 0x02;
constexpr std::uint8_t OP_READ = 0x03;
constexpr std::uint8_t OP_WRITE_DISABLE = 0x04;
constexpr std::uint8_t OP_READ_STATUS = 0x05;
constexpr std::uint8_t OP_WRITE_ENABLE = 0x06;
constexpr std::uint8_t OP_READ_CONFIG = 0x35;
constexpr std::uint8_t GATE_OPEN = 0xA5;
constexpr std::uint8_t ERASED_BYTE = 0xFF;

constexpr int SFL_USER_SETTING = 97;
constexpr int FACTORY_ONLY_BIT = 0x80;
constexpr std::uint64_t HALF_SIZE_FILE_BITS = 0x1000000;
constexpr unsigned long UNPROTECT_DELAY_US = 15000;
constexpr const char* HALF_SIZE_TRACE =
    "This is special case at device %d (ATMEL 8M device), the total page size is reduced to half";

// Only the first sector of each device is erased and programmed (the factory option area).
inline bool factory_option_only()
{
    return cfg_is_on("PGME_SFL_FACTORY_OPTION_ONLY", false) ||
           (cfg_get_user_ini_int_value(SFL_USER_SETTING, 0) & FACTORY_ONLY_BIT) != 0;
}

// The name the loader's sources report a broken invariant under (pgme_internal_error).
constexpr const char* SFL_ALGORITHM_SOURCE = "pgm/pgme/pgme_sfl_algorithm";

template <typename... ARGS>
void trace(const char* format, const ARGS&... args)
{
    pgme_debug_print(2, "%s", safe_format(format, args...).c_str());
}

// The first `length` bytes of an image (all of it when shorter).
inline PGME_SFL_IMAGE image_prefix(const PGME_SFL_IMAGE& image, std::uint64_t length)
{
    const std::uint64_t n = std::min(length, image.length);
    return {image.data.first(std::size_t(std::min<std::uint64_t>(n, image.data.size()))), n};
}

// Whether the page at an offset holds only blank bytes (past the image's data everything is blank).
inline bool blank_at(const PGME_SFL_IMAGE& image, std::uint64_t offset, std::uint64_t page)
{
    const std::span<const std::uint8_t> data = image.data;
    if (offset >= data.size())
        return true;
    const auto bytes = data.subspan(std::size_t(offset), std::size_t(std::min<std::uint64_t>(page, data.size() - offset)));
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == ERASED_BYTE; });
}

// One page of the first `length` bytes of an image: a view into its data when the page lies inside
// them, else a copy in `padded` with blank bytes past them.
inline std::span<const std::uint8_t> page_at(const PGME_SFL_IMAGE& image, std::uint64_t length, std::uint64_t offset,
                                             unsigned page, std::vector<std::uint8_t>& padded)
{
    return pgme_image_bytes(image_prefix(image, length).data, offset, page, padded);
}
// A flash address goes out most significant bit first: it lands in the field bit-reversed.
inline void store_address(PGM_BIT_ARRAY& field, std::size_t first, unsigned n_bits, std::uint32_t address)
{
    field.set_data_in_dword(first, n_bits, PGME_SFL_ALGORITHM::reverse_bits(address, n_bits));
}

// Data bytes go out least significant bit first, as they lie in memory: one bit copy (zeros
// without data). The caller has checked that they fit the field.
inline void store_data_bytes(PGM_BIT_ARRAY& field, std::size_t first, unsigned n_bytes, const std::uint8_t* data)
{
    const std::size_t n_bits = std::size_t(n_bytes) * 8;
    if (data) {
        pgm_bits_copy(field.get_data(), first, data, 0, n_bits);
        return;
    }
    for (std::size_t done = 0; done < n_bits; done += 32)
        field.set_data_in_dword(first + done, unsigned(std::min<std::size_t>(32, n_bits - done)), 0);
}
} // namespace pgme_sfl
