// The state visitor's own fields: a list of byte strings and a bit string as bytes, and back
// (sim_state.h).
#include "platform/sim/sim_state.h"

#include "platform/sim/sim_tap.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

// Turns a memory array, a number, a list of byte strings and a bit string into the plain byte
// fields a visitor handles, and the last two back again. strings and bits encode the present
// value, hand it to coded with the most bytes it may take, then go by the SAVED result. NONE ends
// the call; otherwise the raw bytes are checked, and only TAKE replaces the caller's value, so a
// malformed encoding is refused before anything changes.
void SIM_STATE_VISITOR::memory(const char* name, SIM_MEMORY_ARRAY& memory, SIM_KEPT kept)
{
    buffer(name, memory.data(), memory.size(), memory.erased_value(), kept);
}

// The range is ignored here and the result is false whatever fixed_bytes did with the word.
bool SIM_STATE_VISITOR::checked_number(const char* name, uint64_t& word, SIM_NUMBER_RANGE, SIM_KEPT kept)
{
    fixed_bytes(name, &word, sizeof word, kept);
    return false;
}

// Each item becomes a 4-byte length in the host's byte order, then its bytes. An empty item still
// leaves its length, so {AA BB} and {} give 4 + 2 + 4 = 10 bytes and split into two items again.
std::vector<uint8_t> SIM_STATE_VISITOR::joined_strings(const std::vector<std::vector<uint8_t>>& items)
{
    std::vector<uint8_t> raw;
    for (const std::vector<uint8_t>& item : items) {
        const uint32_t length = static_cast<uint32_t>(item.size());
        const auto* bytes = reinterpret_cast<const uint8_t*>(&length);
        raw.insert(raw.end(), bytes, bytes + sizeof length);
        raw.insert(raw.end(), item.begin(), item.end());
    }
    return raw;
}

bool SIM_STATE_VISITOR::split_strings(const std::vector<uint8_t>& raw, std::vector<std::vector<uint8_t>>& items)
{
    items.clear();
    for (std::size_t at = 0; at < raw.size();) {
        uint32_t length = 0;
        if (raw.size() - at < sizeof length)
            return false;
        std::memcpy(&length, raw.data() + at, sizeof length);
        at += sizeof length;
        // Compared with what remains, since at + length could wrap where size_t is 32 bits. On
        // failure items keeps the entries already split.
        if (length > raw.size() - at)
            return false;
        items.emplace_back(raw.begin() + std::ptrdiff_t(at), raw.begin() + std::ptrdiff_t(at + length));
        at += length;
    }
    return true;
}

bool SIM_STATE_VISITOR::refuse_cut_list(const char* name)
{
    refuse(name, "a length that runs past the end of the list");
    return false;
}

uint64_t SIM_STATE_VISITOR::strings_most(uint64_t head, MOST most)
{
    // An all of 0 sets no joint limit. With entries 3, each 10, all 20 and head 0, the most is 3 *
    // 4 + 20 = 32 bytes.
    const uint64_t values = most.all != 0 ? std::min(most.all, most.entries * most.each) : most.entries * most.each;
    return most.entries * (sizeof(uint32_t) + head) + values;
}

void SIM_STATE_VISITOR::strings(const char* name, std::vector<std::vector<uint8_t>>& items, MOST most, SIM_KEPT kept)
{
    std::vector<uint8_t> raw = joined_strings(items);
    const SAVED saved = coded(name, raw, strings_most(0, most), kept);
    if (saved == SAVED::NONE)
        return;
    std::vector<std::vector<uint8_t>> restored;
    if (!split_strings(raw, restored)) {
        refuse_cut_list(name);
        return;
    }
    if (saved == SAVED::TAKE)
        items = std::move(restored);
}

// The bit count, then the bits in bytes.
void SIM_STATE_VISITOR::bits(const char* name, SIM_BITS& value, uint64_t most_bits, SIM_KEPT kept)
{
    std::vector<uint8_t> raw(8 + (value.size() + 7) / 8, 0);
    const uint64_t count = value.size();
    std::memcpy(raw.data(), &count, 8);
    value.copy_to_bytes(0, value.size(), raw.data() + 8);
    const SAVED saved = coded(name, raw, 8 + most_bits / 8 + (most_bits % 8 != 0), kept);
    if (saved == SAVED::NONE)
        return;
    if (raw.size() < 8)
        return refuse(name, "no bit count");
    uint64_t restored = 0;
    std::memcpy(&restored, raw.data(), 8);
    // Without adding to the count, which a damaged file may set near 2^64.
    const uint64_t held = raw.size() - 8;
    // The size must match exactly: 10 bits need 2 bytes, so 1 or 3 are refused.
    if (restored / 8 + (restored % 8 != 0) != held)
        return refuse(name, std::to_string(restored) + " bits in " + std::to_string(held) + " bytes");
    if (saved == SAVED::TAKE)
        value = SIM_BITS::from_bytes(raw.data() + 8, static_cast<std::size_t>(restored));
}

namespace sim_detail
{
// Each thread has its own pointer, null at first.
constinit thread_local bool* t_changes = nullptr;
} // namespace sim_detail
