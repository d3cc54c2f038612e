#include "platform/proglib/algo/pgmalgo_flash_algorithm.h"

#include "platform/proglib/algo/pgmalgo_messages.h"

#include <algorithm>

namespace {

constexpr uint64_t CHUNK_BYTES = 4096;

std::vector<uint32_t> to_words(const uint8_t* data, uint64_t n)
{
    std::vector<uint32_t> words((n + 3) / 4, 0xFFFFFFFF);
    for (uint64_t i = 0; i < n; ++i) {
        const unsigned shift = 8 * (i % 4);
        words[i / 4] = (words[i / 4] & ~(0xFFu << shift)) | uint32_t(data[i]) << shift;
    }
    return words;
}

} // namespace

bool PGMALGO_FLASH_ALGORITHM::step_done(uint64_t n)
{
    m_done += n;
    report_progress(unsigned(std::min<uint64_t>(m_done * 100 / m_total, 100)));
    if (!stop_requested())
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

bool PGMALGO_FLASH_ALGORITHM::write_bytes(uint32_t write_code, uint64_t address, const uint8_t* data, uint64_t n)
{
    if (!range_ok(address, n))
        return false;
    for (uint64_t done = 0; done < n;) {
        const uint64_t part = std::min(CHUNK_BYTES, n - done);
        const std::vector<uint32_t> words = to_words(data + done, part);
        std::vector<uint32_t> args{uint32_t(address + done), uint32_t(words.size())};
        args.insert(args.end(), words.begin(), words.end());
        if (!mailbox(write_code, args) || !step_done(part))
            return false;
        done += part;
    }
    return true;
}

bool PGMALGO_FLASH_ALGORITHM::read_bytes(uint32_t read_code, uint64_t address, uint64_t n, std::vector<uint8_t>& out)
{
    out.clear();
    if (!range_ok(address, n))
        return false;
    out.reserve(n);
    for (uint64_t done = 0; done < n;) {
        const uint64_t part = std::min(CHUNK_BYTES, n - done);
        std::vector<uint32_t> words;
        if (!mailbox(read_code, {uint32_t(address + done), uint32_t((part + 3) / 4)}, &words))
            return false;
        for (uint64_t i = 0; i < part; ++i)
            out.push_back(i / 4 < words.size() ? uint8_t(words[i / 4] >> (8 * (i % 4))) : 0xFF);
        if (!step_done(part))
            return false;
        done += part;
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
