/*
 * Builds a flash image in memory, from address 0 to the end of its highest record. It first finds
 * that end and fills the whole range with 0xFF, then writes the address block, then each copy's
 * pointer block and table. Sizing comes first because put never grows the vector: at() throws on a
 * write outside it.
 */
#include "support/session_rsu_image.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t ADDRESS_BLOCK = 0x1F00;
constexpr uint32_t RECORD_BYTES = 4096;

void put(std::vector<uint8_t>& bytes, uint64_t at, uint64_t value, unsigned width)
{
    for (unsigned i = 0; i < width; ++i) {
        bytes.at(at + i) = uint8_t(value >> (8 * i));
    }
}

}  // namespace

std::vector<uint8_t> SESSION_RSU_IMAGE::build() const
{
    // Records sit only at usable addresses; 0 and erased addresses name none.
    uint32_t end = ADDRESS_BLOCK;
    // An erased address has to be skipped, or the image would grow to about 4 GB; 0 is harmless,
    // since end starts higher. The default addresses give an end of 0x28000 and an image of
    // 0x29000 bytes.
    for (uint32_t address : {cpb_address[0], cpb_address[1], spt_address[0], spt_address[1]}) {
        if (address != 0xFFFFFFFF) {
            end = std::max(end, address);
        }
    }
    std::vector<uint8_t> bytes(uint64_t(end) + RECORD_BYTES, 0xFF);
    put(bytes, ADDRESS_BLOCK + 48, cpb_address[0], 4);
    put(bytes, ADDRESS_BLOCK + 56, cpb_address[1], 4);
    put(bytes, ADDRESS_BLOCK + 80, spt_address[0], 4);
    put(bytes, ADDRESS_BLOCK + 88, spt_address[1], 4);

    // A negative override means the real list size. Any other value goes into the header only, and
    // the loops below still write the lists as they are, so the two can disagree.
    const uint32_t slots = total_pointer_slots < 0 ? uint32_t(pointer_slots.size()) : uint32_t(total_pointer_slots);
    const uint32_t count = partition_count < 0 ? uint32_t(partitions.size()) : uint32_t(partition_count);
    for (int copy = 0; copy < 2; ++copy) {
        const uint32_t cpb = cpb_address[copy];
        if (cpb != 0 && cpb != 0xFFFFFFFF) {
            put(bytes, cpb + 0, cpb_magic, 4);
            put(bytes, cpb + 4, header_size, 4);
            put(bytes, cpb + 8, block_size, 4);
            put(bytes, cpb + 16, offset_to_pointers, 4);
            put(bytes, cpb + 20, slots, 4);
            // Slots are written where the header puts them, as far as the record reaches.
            for (size_t i = 0; i < pointer_slots.size(); ++i) {
                const uint64_t at = uint64_t(offset_to_pointers & ~3u) + 8 * i;
                // Empty slots must stay all ones in both copies; adding 0x1000 in copy 1 would
                // wrap them to 0xFFF. A used slot of 0x100000 becomes 0x101000 there.
                const bool empty = pointer_slots[i] == ~uint64_t(0);
                if (at + 8 <= RECORD_BYTES) {
                    put(bytes, cpb + at, empty ? pointer_slots[i] : pointer_slots[i] + copy * 0x1000, 8);
                }
            }
        }
        const uint32_t spt = spt_address[copy];
        if (spt != 0 && spt != 0xFFFFFFFF) {
            put(bytes, spt + 0, spt_magic, 4);
            put(bytes, spt + 4, version + copy, 4);
            put(bytes, spt + 8, count, 4);
            put(bytes, spt + 12, checksum, 4);
            // Unlike the slots, entries are not cut off at the record's end, so the list must hold
            // at most 127 partitions, (4096 - 32) / 32.
            for (size_t k = 0; k < partitions.size(); ++k) {
                const uint64_t entry = spt + 32 + 32 * k;
                std::fill(bytes.begin() + entry, bytes.begin() + entry + 16, 0);
                std::memcpy(&bytes[entry], partitions[k].name.data(), std::min<size_t>(16, partitions[k].name.size()));
                put(bytes, entry + 16, partitions[k].offset, 8);
                put(bytes, entry + 24, partitions[k].length, 4);
                put(bytes, entry + 28, partitions[k].flags, 4);
            }
        }
    }
    return bytes;
}
