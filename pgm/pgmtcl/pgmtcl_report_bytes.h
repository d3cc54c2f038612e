// Reads of a block of bytes (a bitstream section, a firmware copy, a flash image) that give 0 for
// anything outside it, so that offsets and sizes taken from a file never reach past its bytes.
#pragma once

#include "platform/proglib/bitstream/bitasm_records.h"
#include "platform/proglib/proglib_common.h"

#include <cstdint>

inline bool fits(const BITASM_DATA& block, uint64_t offset, uint64_t length)
{
    return offset <= block.size && length <= block.size - offset;
}

inline uint32_t dword_at(const BITASM_DATA& block, uint64_t offset)
{
    return fits(block, offset, 4) ? DER_URARIV::get_dword(block.data + offset) : 0;
}

inline uint16_t word_at(const BITASM_DATA& block, uint64_t offset)
{
    return fits(block, offset, 2) ? DER_URARIV::get_word(block.data + offset) : 0;
}

inline uint8_t byte_at(const BITASM_DATA& block, uint64_t offset)
{
    return offset < block.size ? block.data[offset] : 0;
}

inline uint64_t qword_at(const BITASM_DATA& block, uint64_t offset)
{
    return fits(block, offset, 8) ? DER_URARIV::get_qword(block.data + offset) : 0;
}
