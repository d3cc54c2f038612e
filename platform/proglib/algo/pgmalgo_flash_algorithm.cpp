#include "platform/proglib/algo/pgmalgo_flash_algorithm.h"

#include "platform/proglib/algo/pgmalgo_messages.h"

#include <algorithm>

namespace {

// The mailbox moves whole words from word addresses, at most a chunk of them per command.
constexpr uint64_t WORD_BYTES = 4;
constexpr uint64_t CHUNK_BYTES = 4096;

uint64_t word_floor(uint64_t address) { return address / WORD_BYTES * WORD_BYTES; }
uint64_t word_ceil(uint64_t address) { return (address + WORD_BYTES - 1) / WORD_BYTES * WORD_BYTES; }

uint32_t word_of(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

} // namespace

bool PGMALGO_FLASH_ALGORITHM::step_done(uint64_t n)
{
    m_done += n;
    report_progress(unsigned(std::min<uint64_t>(m_done * 100 / m_total, 100)));
    if (m_stop_held != 0 || !stop_requested())
        return true;
    report_failure(pgmalgo_new_error(pgmalgo_msg::STOPPED, {}));
    return false;
}

bool PGMALGO_FLASH_ALGORITHM::range_ok(uint64_t address, uint64_t n)
{
    if (address <= (uint64_t(1) << 32) && n <= (uint64_t(1) << 32) - address)
        return true;
    report_failure(pgmalgo_new_error(pgmalgo_msg::INVALID_ARGUMENT, {"flash range beyond 4 GB"}));
    return false;
}

// The words from `address` (on a word) that hold n bytes (a whole number of words), as bytes.
bool PGMALGO_FLASH_ALGORITHM::read_words(uint32_t read_code, uint64_t address, uint64_t n, std::vector<uint8_t>& out)
{
    std::vector<uint32_t> words;
    if (!mailbox(read_code, {uint32_t(address), uint32_t(n / WORD_BYTES)}, &words))
        return false;
    out.resize(n);
    for (uint64_t i = 0; i < n; ++i)
        out[i] = i / WORD_BYTES < words.size() ? uint8_t(words[i / WORD_BYTES] >> (8 * (i % WORD_BYTES))) : 0xFF;
    return true;
}

// A block that starts or ends inside a word is written with whole words from a word address: the
// bytes of its first and last word outside the block are read first and written back as they
// are, so that the write reaches no byte past the memory's end and changes none beside the block.
bool PGMALGO_FLASH_ALGORITHM::write_bytes(uint32_t write_code, uint32_t read_code, uint64_t address,
                                          const uint8_t* data, uint64_t n)
{
    if (!range_ok(address, n))
        return false;
    if (n == 0)
        return true;
    const uint64_t end = address + n;
    const uint64_t first = word_floor(address);
    const uint64_t last = word_ceil(end);
    std::vector<uint8_t> head, tail; // the memory's first and last word of the block, where it shares them
    if (first != address && !read_words(read_code, first, WORD_BYTES, head))
        return false;
    if (last != end) {
        if (last - WORD_BYTES == first && !head.empty())
            tail = head;
        else if (!read_words(read_code, last - WORD_BYTES, WORD_BYTES, tail))
            return false;
    }
    std::vector<uint8_t> chunk;
    std::vector<uint32_t> args;
    for (uint64_t at = first; at < last;) {
        const uint64_t part = std::min(CHUNK_BYTES, last - at);
        const uint64_t from = std::max(at, address), to = std::min(at + part, end);
        chunk.resize(part);
        if (at < address)
            std::copy(head.begin(), head.end(), chunk.begin());
        if (at + part > end)
            std::copy(tail.begin(), tail.end(), chunk.end() - WORD_BYTES);
        std::copy(data + (from - address), data + (to - address), chunk.begin() + (from - at));
        args.assign({uint32_t(at), uint32_t(part / WORD_BYTES)});
        for (uint64_t i = 0; i < part; i += WORD_BYTES)
            args.push_back(word_of(chunk.data() + i));
        if (!mailbox(write_code, args) || !step_done(to - from))
            return false;
        at += part;
    }
    return true;
}

// Reads whole words from a word address and keeps the block's bytes of them.
bool PGMALGO_FLASH_ALGORITHM::read_bytes(uint32_t read_code, uint64_t address, uint64_t n, std::vector<uint8_t>& out)
{
    out.clear();
    if (!range_ok(address, n))
        return false;
    if (n == 0)
        return true;
    out.reserve(n);
    const uint64_t end = address + n;
    const uint64_t last = word_ceil(end);
    std::vector<uint8_t> chunk;
    for (uint64_t at = word_floor(address); at < last;) {
        const uint64_t part = std::min(CHUNK_BYTES, last - at);
        const uint64_t from = std::max(at, address), to = std::min(at + part, end);
        if (!read_words(read_code, at, part, chunk))
            return false;
        out.insert(out.end(), chunk.begin() + (from - at), chunk.begin() + (to - at));
        if (!step_done(to - from))
            return false;
        at += part;
    }
    return true;
}

bool PGMALGO_FLASH_ALGORITHM::verify_bytes(uint32_t read_code, uint64_t address, const uint8_t* data, uint64_t n)
{
    std::vector<uint8_t> read;
    if (!read_bytes(read_code, address, n, read))
        return false;
    const auto diff = std::mismatch(read.begin(), read.end(), data);
    if (diff.first == read.end())
        return true;
    const uint64_t at = uint64_t(diff.first - read.begin());
    report_failure(pgmalgo_new_error_n(pgmalgo_msg::VERIFY_FAILED, {static_cast<long long>(address + at),
                                                                     *diff.second, *diff.first}));
    return false;
}

bool PGMALGO_FLASH_ALGORITHM::blank_check_bytes(uint32_t read_code, uint64_t address, uint64_t n)
{
    std::vector<uint8_t> read;
    if (!read_bytes(read_code, address, n, read))
        return false;
    const auto used = std::find_if(read.begin(), read.end(), [](uint8_t b) { return b != 0xFF; });
    if (used == read.end())
        return true;
    report_failure(pgmalgo_new_error_n(pgmalgo_msg::BLANK_CHECK_FAILED,
                                       {static_cast<long long>(address + uint64_t(used - read.begin()))}));
    return false;
}
