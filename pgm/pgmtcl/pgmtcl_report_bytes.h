// Reads of a block of bytes (a bitstream section, a firmware copy, a flash image) that give 0 for
// anything outside it, so that offsets and sizes taken from a file never reach past its bytes. The
// block's bytes may lie in memory or be read from a file as they are asked for.
#pragma once

#include "platform/proglib/bitstream/bitasm_records.h"
#include "platform/proglib/proglib_common.h"

#include <cstdint>
#include <string>

inline bool fits(const BITASM_DATA& block, uint64_t offset, uint64_t length)
{
    return bitasm_fits(block, offset, length);
}

inline uint32_t dword_at(const BITASM_DATA& block, uint64_t offset)
{
    unsigned char bytes[4];
    return bitasm_read(block, offset, bytes, sizeof bytes) ? DER_URARIV::get_dword(bytes) : 0;
}

inline uint16_t word_at(const BITASM_DATA& block, uint64_t offset)
{
    unsigned char bytes[2];
    return bitasm_read(block, offset, bytes, sizeof bytes) ? DER_URARIV::get_word(bytes) : 0;
}

inline uint8_t byte_at(const BITASM_DATA& block, uint64_t offset)
{
    unsigned char byte = 0;
    return bitasm_read(block, offset, &byte, 1) ? byte : 0;
}

inline uint64_t qword_at(const BITASM_DATA& block, uint64_t offset)
{
    unsigned char bytes[8];
    return bitasm_read(block, offset, bytes, sizeof bytes) ? DER_URARIV::get_qword(bytes) : 0;
}

// length bytes from offset as they are; empty when they do not lie in the block.
inline std::string bytes_at(const BITASM_DATA& block, uint64_t offset, uint32_t length)
{
    std::string bytes(length, '\0');
    return bitasm_read(block, offset, reinterpret_cast<unsigned char*>(bytes.data()), length) ? bytes : std::string();
}

// The text of a NUL-padded field of length bytes from offset; empty when it does not lie in the block.
inline std::string text_at(const BITASM_DATA& block, uint64_t offset, uint32_t length)
{
    const std::string field = bytes_at(block, offset, length);
    return DER_URARIV::get_null_termination_string(reinterpret_cast<const unsigned char*>(field.data()),
                                                   uint32_t(field.size()));
}
