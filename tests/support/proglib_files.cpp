/*
 * Builds programming containers from the fields a test sets, makes repeatable filler data, and
 * manages the files and temporary folders that hold the results. A test fills a
 * PGMTEST_PROGRAMMING_FILE, by hand or through make and the named_ methods; bytes() then
 * serializes it through a container writer, and write() hands that result to pgmtest_write_bytes.
 * Nothing is cached, so a field changed after write() reaches the disk only with another write().
 */
#include "support/proglib_files.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <time.h>

namespace
{
// One template serves both byte containers, so the same n and seed give equal contents in either.
template <class BYTES>
BYTES pattern(std::size_t n, unsigned seed)
{
    BYTES bytes(n);
    // Unsigned arithmetic wraps modulo 2^32, which keeps the sequence the same on each run. The +
    // 1 makes seed 0 start from state 1.
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& b : bytes)
    {
        state = state * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the low bits of such a generator repeat after short periods.
        // Seed 0 steps from 1 to 1103527590, so its first byte is 0xC6.
        b = static_cast<std::uint8_t>(state >> 16);
    }
    return bytes;
}
} // namespace

std::vector<std::uint8_t> pgmtest_pattern_bytes(std::size_t n, unsigned seed)
{
    return pattern<std::vector<std::uint8_t>>(n, seed);
}

MEM_BYTES pgmtest_pattern_block(std::size_t n, unsigned seed)
{
    return pattern<MEM_BYTES>(n, seed);
}

MEM_BYTES pgmtest_as_block(std::span<const std::uint8_t> bytes)
{
    return MEM_BYTES(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> pgmtest_as_vector(std::span<const std::uint8_t> bytes)
{
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

PGMTEST_PROGRAMMING_FILE PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_KIND kind, const std::string& device,
                                                        std::size_t n_bytes, unsigned seed)
{
    PGMTEST_PROGRAMMING_FILE file;
    file.kind = kind;
    file.device = device;
    file.config = pgmtest_pattern_bytes(n_bytes, seed);
    // The mask is as long as the configuration data but drawn from the next seed, so it is not a
    // copy of it.
    if (kind == PGMIO_CONTAINER_PMSF)
        file.pr_mask = pgmtest_pattern_bytes(n_bytes, seed + 1);
    return file;
}

// The sections come out in the order of the calls below. Empty fields leave their section out,
// while the user code and checksum are written even when 0.
std::vector<std::uint8_t> PGMTEST_PROGRAMMING_FILE::bytes() const
{
    PGMIO_CONTAINER_WRITER writer(kind);
    if (!device.empty())
        writer.add_text(PGMIO_TAG_DEVICE, device);
    if (!creator.empty())
        writer.add_text(PGMIO_TAG_CREATOR, creator);
    if (!comment.empty())
        writer.add_text(PGMIO_TAG_COMMENT, comment);
    writer.add_u32(PGMIO_TAG_USERCODE, usercode);
    writer.add_u32(PGMIO_TAG_CHECKSUM, checksum);
    if (automotive)
        writer.add_u32(PGMIO_TAG_GRADE, 1);
    if (!key_data.empty())
        writer.add_raw(PGMIO_TAG_KEY_DATA, key_data);
    // A nonzero config_bits allows a length that is not a whole number of bytes; otherwise 3 bytes
    // count as 24 bits.
    if (!config.empty())
        writer.add_bits(PGMIO_TAG_CONFIG_DATA, config.data(), config_bits != 0 ? config_bits : config.size() * 8);
    if (!user_flash.empty())
        writer.add_bits(PGMIO_TAG_USER_FLASH, user_flash.data(), user_flash.size() * 8);
    for (const FLASH_BLOCK& block : flash_blocks)
        writer.add_flash_block(block.address, block.device, block.data.data(),
                               block.n_bits != 0 ? block.n_bits : block.data.size() * 8);
    std::vector<std::uint8_t> flashes = block_flashes;
    // Without an explicit payload, one byte per block is derived in block order, provided some
    // block names a flash other than 0. Blocks for flashes 0 and 2 give {0, 2}; blocks all for
    // flash 0 give no section.
    if (flashes.empty() && std::any_of(flash_blocks.begin(), flash_blocks.end(), [](const FLASH_BLOCK& b) { return b.flash != 0; }))
        for (const FLASH_BLOCK& block : flash_blocks)
            flashes.push_back(static_cast<std::uint8_t>(block.flash));
    if (!flashes.empty())
        writer.add_raw(PGMIO_TAG_BLOCK_FLASHES, flashes);
    if (!pr_mask.empty())
        writer.add_bits(PGMIO_TAG_PR_MASK, pr_mask.data(), pr_mask.size() * 8);
    if (!iocsr.empty())
        writer.add_bits(PGMIO_TAG_IOCSR_DATA, iocsr.data(), iocsr.size() * 8);
    // Both option records carry the same tag, so only their order tells them apart. An empty first
    // record therefore still has to be written ahead of a second one.
    if (!options.empty() || !secondary_options.empty())
        writer.add_raw(PGMIO_TAG_OPTIONS, options);
    if (!secondary_options.empty())
        writer.add_raw(PGMIO_TAG_OPTIONS, secondary_options);
    for (const std::vector<std::uint8_t>& value : named_values)
        writer.add_raw(PGMIO_TAG_NAMED_VALUE, value);
    return writer.bytes();
}

namespace {

// Lays out kind, name length, name and value: kind 0, "ab" and {1} give 00 02 61 62 01. The length
// takes one byte, so a name may have at most 255 characters. The value has no length of its own
// and runs to the end of the payload.
std::vector<std::uint8_t> named_value(std::uint8_t kind, const std::string& name, const std::vector<std::uint8_t>& value)
{
    std::vector<std::uint8_t> payload(2 + name.size() + value.size());
    payload[0] = kind;
    payload[1] = static_cast<std::uint8_t>(name.size());
    std::copy(name.begin(), name.end(), payload.begin() + 2);
    std::copy(value.begin(), value.end(), payload.begin() + 2 + static_cast<std::ptrdiff_t>(name.size()));
    return payload;
}

} // namespace

void PGMTEST_PROGRAMMING_FILE::named_flag(const std::string& name, bool value)
{
    named_values.push_back(named_value(0, name, {static_cast<std::uint8_t>(value ? 1 : 0)}));
}

void PGMTEST_PROGRAMMING_FILE::named_int(const std::string& name, std::int32_t value)
{
    // Works on the unsigned bit pattern and stores the low byte first: -2 becomes FE FF FF FF.
    const auto word = static_cast<std::uint32_t>(value);
    named_values.push_back(named_value(1, name,
                                       {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                                        static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)}));
}

void PGMTEST_PROGRAMMING_FILE::named_bytes(const std::string& name, const std::vector<std::uint8_t>& value)
{
    named_values.push_back(named_value(2, name, value));
}

bool PGMTEST_PROGRAMMING_FILE::write(const std::string& path) const
{
    return pgmtest_write_bytes(path, bytes());
}

bool pgmtest_write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The flush pushes buffered bytes out before the state is tested, so the result also covers
    // late write errors. A failed open leaves the stream failed and gives false as well.
    return static_cast<bool>(file.flush());
}

void pgmtest_settle_file(const std::string& path)
{
    const auto before = [](const timespec& a, const timespec& b) {
        return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
    };
    struct stat status{};
    // A file whose status cannot be read has nothing to wait for.
    if (::stat(path.c_str(), &status) != 0)
        return;
    // Linux stamps files from the coarse clock, so the same clock is read here; a finer one could
    // run ahead of the stamps the next change would get. A failing clock ends the loop too.
    for (timespec now{}; clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0;)
    {
        // Both stamps must be strictly older: with an equal one, a further change could still get
        // the same time and go unnoticed.
        if (before(status.st_mtim, now) && before(status.st_ctim, now))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

PGMTEST_TEMP_DIR::PGMTEST_TEMP_DIR()
{
    // mkdtemp overwrites the six X characters in place, so it needs this writable string. On
    // failure m_path stays empty.
    std::string pattern = ::testing::TempDir() + "pgmtestXXXXXX";
    if (char* made = mkdtemp(pattern.data()))
        m_path = made;
}

PGMTEST_TEMP_DIR::~PGMTEST_TEMP_DIR()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!m_path.empty())
        std::filesystem::remove_all(m_path, ignored);
}
