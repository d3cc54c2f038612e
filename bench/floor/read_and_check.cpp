// The floor of any program that checks a whole file: every byte read with pread into a buffer of a
// fixed size and run through the CRC-32, by a fixed number of threads that take chunks of the file
// in turn; the chunks' CRCs are joined in order and printed. Nothing else is done, so a report's time
// against this one's is what its own work costs.
//
// Usage: read_and_check BUFFER_KIB THREADS FILE
#include "platform/proglib/proglib_common_crc.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr std::uint64_t CHUNK = std::uint64_t(4) << 20;

// The CRC of [first, end) of the file, read `buffer_size` bytes at a time; false when a read fails.
bool crc_of_range(int fd, std::uint64_t first, std::uint64_t end, std::uint8_t* buffer, std::size_t buffer_size,
                  std::uint32_t& crc)
{
    crc = 0;
    for (std::uint64_t at = first; at < end;)
    {
        const ssize_t got = ::pread(fd, buffer, std::min<std::uint64_t>(buffer_size, end - at), off_t(at));
        if (got <= 0)
            return false;
        crc = pgmio_crc32(crc, buffer, std::size_t(got));
        at += std::uint64_t(got);
    }
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fputs("usage: read_and_check BUFFER_KIB THREADS FILE\n", stderr);
        return 2;
    }
    const std::size_t buffer_size = std::size_t(std::strtoul(argv[1], nullptr, 10)) << 10;
    const unsigned threads = unsigned(std::strtoul(argv[2], nullptr, 10));
    const int fd = ::open(argv[3], O_RDONLY | O_CLOEXEC);
    struct stat status{};
    if (fd < 0 || ::fstat(fd, &status) != 0 || buffer_size == 0 || threads == 0)
    {
        std::fprintf(stderr, "read_and_check: cannot read %s\n", argv[3]);
        return 1;
    }
    const auto size = std::uint64_t(status.st_size);
    const std::size_t chunks = std::size_t((size + CHUNK - 1) / CHUNK);
    std::vector<std::uint32_t> crcs(chunks);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    // One allocation for every thread's buffer: a thread that allocated its own would set up a heap.
    const std::unique_ptr<std::uint8_t[]> buffers(new std::uint8_t[threads * buffer_size]);
    const auto read_chunks = [&](unsigned thread) {
        std::uint8_t* const buffer = buffers.get() + thread * buffer_size;
        for (std::size_t c = next++; c < chunks; c = next++)
            if (!crc_of_range(fd, c * CHUNK, std::min(size, (c + 1) * CHUNK), buffer, buffer_size, crcs[c]))
                failed = true;
    };
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < threads; ++t)
        workers.emplace_back(read_chunks, t);
    read_chunks(0);
    for (std::thread& worker : workers)
        worker.join();
    if (failed)
    {
        std::fprintf(stderr, "read_and_check: a read of %s failed\n", argv[3]);
        return 1;
    }
    std::uint32_t crc = 0;
    for (std::size_t c = 0; c < chunks; ++c)
        crc = std::uint32_t(crc32_combine(crc, crcs[c], z_off_t(std::min(size, (c + 1) * CHUNK) - c * CHUNK)));
    std::printf("%08X\n", unsigned(crc));
    return 0;
}
