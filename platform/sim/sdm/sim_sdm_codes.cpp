/*
 * Converts byte payloads to mailbox words behind a byte count, and words back to bytes;
 * unpack_bytes takes a pointer past that count.
 */
#include "platform/sim/sdm/sim_sdm_codes.h"

#include <algorithm>
#include <cstring>

namespace sim_mbox {

// The words hold the bytes in little-endian order, as the device's memory does.
std::vector<uint32_t> pack_bytes(const std::vector<uint8_t>& bytes)
{
    // Five bytes make three words: the count 5, four bytes, then one byte padded with zeros.
    std::vector<uint32_t> words(1 + (bytes.size() + 3) / 4, 0);
    words[0] = static_cast<uint32_t>(bytes.size());
    for (size_t i = 0; i < bytes.size(); i += 4) {
        uint8_t chunk[4] = {};
        std::memcpy(chunk, bytes.data() + i, std::min<size_t>(4, bytes.size() - i));
        words[1 + i / 4] = uint32_t(chunk[0]) | uint32_t(chunk[1]) << 8 | uint32_t(chunk[2]) << 16 |
                           uint32_t(chunk[3]) << 24;
    }
    return words;
}

std::vector<uint8_t> unpack_bytes(const uint32_t* words, size_t n_words, size_t n_bytes)
{
    // A count beyond what the words hold is cut to n_words * 4.
    std::vector<uint8_t> bytes(std::min(n_bytes, n_words * 4));
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(words[i / 4] >> (8 * (i % 4)));
    return bytes;
}

} // namespace sim_mbox
