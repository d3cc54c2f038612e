// Checks over whole programming files, a block of bytes per step: zlib's CRC-32 (the container's
// check), the CRC-16 a file report states, and the byte sum of configuration data. On processors with
// carry-less multiplication the CRCs fold 64 bytes per step (256 bytes where the processor multiplies
// 512-bit registers); elsewhere zlib and an eight-byte table give the same values.
#pragma once

#include <cstddef>
#include <cstdint>

// zlib's CRC-32: the same value as zlib's crc32(crc, data, size); start with 0.
std::uint32_t pgmio_crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

// The ways pgmio_crc32 can take, slowest first; it takes the fastest the processor runs.
enum PGMIO_CRC32_KERNEL
{
    PGMIO_CRC32_TABLE,    // zlib's own
    PGMIO_CRC32_FOLD_128, // carry-less multiplication of 128-bit registers
    PGMIO_CRC32_FOLD_512, // the same on 512-bit registers
};
// What a processor offers that the kernels use.
struct PGMIO_CPU_FEATURES
{
    bool pclmul = false;    // with AVX
    bool vpclmul = false;   // with AVX-512 Foundation and Byte and Word
};
// This processor's.
PGMIO_CPU_FEATURES pgmio_cpu_features();
// The fastest kernel a processor with the given features runs.
PGMIO_CRC32_KERNEL pgmio_crc32_kernel_for(PGMIO_CPU_FEATURES features);
// pgmio_crc32 by the given kernel, falling back to slower ones that this processor runs.
std::uint32_t pgmio_crc32_by(PGMIO_CRC32_KERNEL kernel, std::uint32_t crc, const std::uint8_t* data, std::size_t size);

// CRC-16/CCITT: polynomial 0x1021, most significant bit first, no final inversion; start with 0xFFFF.
std::uint16_t pgmio_crc16(std::uint16_t crc, const std::uint8_t* data, std::size_t size);
// The bytes' sum, modulo 2^32, added to `sum`.
std::uint32_t pgmio_byte_sum(std::uint32_t sum, const std::uint8_t* data, std::size_t size);
