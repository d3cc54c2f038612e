// Checks over whole programming files, a block of bytes per step: zlib's CRC-32 (the container's
// check), the CRC-16 a file report states, and the byte sum of configuration data. On processors with
// carry-less multiplication the CRCs fold 64 bytes per step; elsewhere zlib and an eight-byte table
// give the same values.
#pragma once

#include <cstddef>
#include <cstdint>

// zlib's CRC-32: the same value as zlib's crc32(crc, data, size); start with 0.
std::uint32_t pgmio_crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size);
// CRC-16/CCITT: polynomial 0x1021, most significant bit first, no final inversion; start with 0xFFFF.
std::uint16_t pgmio_crc16(std::uint16_t crc, const std::uint8_t* data, std::size_t size);
// The bytes' sum, modulo 2^32, added to `sum`.
std::uint32_t pgmio_byte_sum(std::uint32_t sum, const std::uint8_t* data, std::size_t size);
