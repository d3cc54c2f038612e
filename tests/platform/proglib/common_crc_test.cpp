#include "platform/proglib/proglib_common_crc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <zlib.h>

namespace
{
// The CRC-16/CCITT of the definition, one bit at a time.
std::uint16_t bitwise_crc16(std::uint16_t crc, const std::uint8_t* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        for (int bit = 7; bit >= 0; --bit)
        {
            const bool top = ((crc >> 15) ^ (data[i] >> bit)) & 1;
            crc = static_cast<std::uint16_t>(crc << 1);
            if (top)
                crc ^= 0x1021;
        }
    return crc;
}

std::vector<std::uint8_t> noise(std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t state = 12345;
    for (std::uint8_t& b : bytes)
    {
        state = state * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(state >> 23);
    }
    return bytes;
}
} // namespace

TEST(CommonCrc, CheckValuesOfTheStandardInput)
{
    const auto* text = reinterpret_cast<const std::uint8_t*>("123456789");
    EXPECT_EQ(pgmio_crc32(0, text, 9), 0xCBF43926u);
    EXPECT_EQ(pgmio_crc16(0xFFFF, text, 9), 0x29B1);
    EXPECT_EQ(pgmio_byte_sum(0, text, 9), 477u);
}

// Lengths around the 16-, 64- and 256-byte steps, at odd addresses, whole and in two pieces: the
// same values as zlib, the bit-by-bit CRC-16 and a plain sum.
TEST(CommonCrc, BlockKernelsAgreeWithTheDefinitions)
{
    const std::vector<std::uint8_t> bytes = noise(70000);
    for (std::size_t size : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 127u, 128u, 200u, 255u, 256u, 257u, 319u, 320u, 575u,
                             4097u, 65600u})
        for (std::size_t offset : {0u, 1u, 7u})
        {
            SCOPED_TRACE(::testing::Message() << size << " bytes at " << offset);
            const std::uint8_t* data = bytes.data() + offset;
            std::uint32_t sum = 0;
            for (std::size_t i = 0; i < size; ++i)
                sum += data[i];
            EXPECT_EQ(pgmio_crc32(0, data, size), static_cast<std::uint32_t>(crc32(0, data, static_cast<uInt>(size))));
            EXPECT_EQ(pgmio_crc16(0xFFFF, data, size), bitwise_crc16(0xFFFF, data, size));
            EXPECT_EQ(pgmio_byte_sum(5, data, size), sum + 5);
            const std::size_t half = size / 2;
            EXPECT_EQ(pgmio_crc32(pgmio_crc32(0, data, half), data + half, size - half), pgmio_crc32(0, data, size));
            EXPECT_EQ(pgmio_crc16(pgmio_crc16(0xFFFF, data, half), data + half, size - half),
                      pgmio_crc16(0xFFFF, data, size));
        }
}

// Each CRC-32 kernel this processor runs, the table one always among them: zlib's values over lengths
// on both sides of every step the kernels take (16, 64, 256 bytes) and long ones, at addresses of every
// alignment class, whole and continued from a CRC so far.
TEST(CommonCrc, EveryCrc32KernelAgreesWithZlib)
{
    const std::vector<std::uint8_t> bytes = noise((std::size_t(1) << 20) + 100);
    const PGMIO_CRC32_KERNEL best = pgmio_crc32_kernel_for(pgmio_cpu_features());
    const std::size_t sizes[] = {0, 1, 15, 16, 17, 63, 64, 65, 255, 256, 257, 319, 320, 511, 4095, 65537,
                                 (std::size_t(1) << 20) + 3};
    for (int kernel = PGMIO_CRC32_TABLE; kernel <= best; ++kernel)
        for (const std::size_t size : sizes)
            for (const std::size_t offset : {0u, 1u, 7u, 33u})
            {
                SCOPED_TRACE(::testing::Message() << "kernel " << kernel << ", " << size << " bytes at " << offset);
                const std::uint8_t* data = bytes.data() + offset;
                const auto by = [kernel](std::uint32_t crc, const std::uint8_t* from, std::size_t length) {
                    return pgmio_crc32_by(static_cast<PGMIO_CRC32_KERNEL>(kernel), crc, from, length);
                };
                const auto whole = static_cast<std::uint32_t>(crc32(0, data, static_cast<uInt>(size)));
                EXPECT_EQ(by(0, data, size), whole);
                const std::size_t head = size / 3;
                EXPECT_EQ(by(by(0, data, head), data + head, size - head), whole);
            }
}

// The kernel taken for each set of processor features: the widest whose instructions are all there.
TEST(CommonCrc, TheKernelFollowsTheProcessor)
{
    struct CASE
    {
        PGMIO_CPU_FEATURES features;
        PGMIO_CRC32_KERNEL kernel;
    };
    const CASE cases[] = {
        {{false, false}, PGMIO_CRC32_TABLE},
        {{false, true}, PGMIO_CRC32_TABLE},
        {{true, false}, PGMIO_CRC32_FOLD_128},
        {{true, true}, PGMIO_CRC32_FOLD_512},
    };
    for (const CASE& c : cases)
        EXPECT_EQ(pgmio_crc32_kernel_for(c.features), c.kernel) << c.features.pclmul << c.features.vpclmul;
}
