// Throughput of the bit-array primitives that the chain shifts and bitstream builders run on long
// data (unaligned copies, compares and appends), and of each CRC-32 kernel on a file's piece.
#include "platform/proglib/proglib_bit_array.h"
#include "platform/proglib/proglib_bit_vector.h"
#include "platform/proglib/proglib_common_crc.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{
std::vector<std::uint8_t> filler(std::size_t n)
{
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return bytes;
}

void BM_BitArrayCopyUnaligned(benchmark::State& state)
{
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const auto bytes = filler(n / 8 + 1);
    PGM_BIT_ARRAY source;
    source.init_array(bytes.data(), n);
    PGM_BIT_ARRAY target(n + 16);
    for (auto _ : state)
    {
        target.copy_bits(5, source, 3, n - 3);
        benchmark::DoNotOptimize(target.get_data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_BitArrayCopyUnaligned)->Arg(1 << 16)->Arg(1 << 24);

void BM_BitArrayCompare(benchmark::State& state)
{
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const auto bytes = filler(n / 8 + 1);
    PGM_BIT_ARRAY a, b;
    a.init_array(bytes.data(), n);
    b.init_array(bytes.data(), n);
    for (auto _ : state)
        benchmark::DoNotOptimize(a == b);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_BitArrayCompare)->Arg(1 << 24);

void BM_BitVectorAppendUnaligned(benchmark::State& state)
{
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const auto bytes = filler(n / 8 + 1);
    for (auto _ : state)
    {
        PGMIO_BIT_VECTOR v(bytes.data(), 13);
        v.append(bytes.data(), n);
        benchmark::DoNotOptimize(v.get_base_address());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_BitVectorAppendUnaligned)->Arg(1 << 24);

// zlib's CRC-32 of a piece of a file as the container's check reads it (256 KB, in the cache), by
// one kernel; a kernel this processor lacks is skipped.
void BM_Crc32Kernel(benchmark::State& state)
{
    const auto kernel = static_cast<PGMIO_CRC32_KERNEL>(state.range(0));
    if (kernel > pgmio_crc32_kernel_for(pgmio_cpu_features()))
    {
        state.SkipWithError("this processor lacks the kernel's instructions");
        return;
    }
    const auto bytes = filler(std::size_t(256) << 10);
    for (auto _ : state)
        benchmark::DoNotOptimize(pgmio_crc32_by(kernel, 0, bytes.data(), bytes.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Crc32Kernel)->ArgName("kernel")->Arg(PGMIO_CRC32_TABLE)->Arg(PGMIO_CRC32_FOLD_128)->Arg(PGMIO_CRC32_FOLD_512);
}
