/*
 * Checks the packed bit vector, its read-only view and the register shift against a plain
 * std::vector<bool> worked one bit at a time. Each randomised test draws bits from a seeded
 * generator, converts them with to_sim, runs the word-wise operation on the packed copy and the
 * same change on the reference, then compares the two. Sizes and offsets sit around multiples of 8
 * and 64, where an operation changes from whole bytes or words to partial ones. FindAndCount uses
 * fixed values instead.
 */
#include "platform/sim/sim_bits.h"
#include "platform/sim/sim_tap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// Takes one draw per bit and advances the caller's generator, so adding or reordering calls
// changes the data of every later case in that test.
std::vector<bool> random_bits(std::mt19937& random, std::size_t count)
{
    std::vector<bool> bits(count);
    for (std::size_t i = 0; i < count; ++i)
        bits[i] = random() & 1;
    return bits;
}

// Goes through set() one bit at a time, so expected values don't depend on the word-wise copies,
// loads and field writes being tested.
SIM_BITS to_sim(const std::vector<bool>& bits)
{
    SIM_BITS out(bits.size());
    for (std::size_t i = 0; i < bits.size(); ++i)
        out.set(i, bits[i]);
    return out;
}

// Word-wise copies at every alignment agree with a bit-by-bit reference.
TEST(SimBits, CopiesAgreeWithABitByBitReference)
{
    std::mt19937 random(7);
    // 7 and 8 lie on either side of a byte boundary, 63 to 65 around a word boundary, and 127 is
    // the last bit of the second word.
    const std::size_t offsets[] = {0, 1, 7, 8, 31, 63, 64, 65, 127};
    const std::size_t counts[] = {0, 1, 5, 8, 63, 64, 65, 200, 333, 1000, 4099};
    for (std::size_t destination_offset : offsets)
        for (std::size_t source_offset : offsets)
            for (std::size_t count : counts) {
                std::vector<bool> source = random_bits(random, source_offset + count + 3);
                // The 5 bits past the copied range are random too, and the whole vectors are
                // compared below, so a copy that spills over either end of its range fails.
                std::vector<bool> destination = random_bits(random, destination_offset + count + 5);
                SIM_BITS sim_destination = to_sim(destination);
                sim_destination.copy_from(destination_offset, to_sim(source), source_offset, count);
                for (std::size_t i = 0; i < count; ++i)
                    destination[destination_offset + i] = source[source_offset + i];
                ASSERT_EQ(to_sim(destination), sim_destination)
                    << destination_offset << " " << source_offset << " " << count;

                // Bytes in and out: the other bits of the last byte stay.
                std::vector<unsigned char> bytes((source_offset + count + 7) / 8 + 1, 0xA5);
                to_sim(source).copy_to_bytes(source_offset, count, bytes.data());
                // Starting at bit 9 makes the way back unaligned to bytes and words, whatever the
                // source offset was.
                SIM_BITS round(count + 9);
                round.copy_from_bytes(9, bytes.data(), 0, count);
                for (std::size_t i = 0; i < count; ++i)
                    ASSERT_EQ(source[source_offset + i], round.get(9 + i));
                // From a byte buffer at a bit offset that is not a byte boundary.
                std::vector<unsigned char> raw((source_offset + count + 7) / 8 + 1);
                for (auto& byte : raw)
                    byte = static_cast<unsigned char>(random());
                // Starts from the destination's current contents, so the copy has to replace old
                // bits, both ones and zeros.
                SIM_BITS from_raw = to_sim(destination);
                from_raw.copy_from_bytes(destination_offset, raw.data(), source_offset, count);
                for (std::size_t i = 0; i < count; ++i) {
                    // Bits are numbered from the least significant end of each byte: bit 10 is bit
                    // 2 of raw[1].
                    const std::size_t bit = source_offset + i;
                    ASSERT_EQ(bool((raw[bit / 8] >> (bit % 8)) & 1), from_raw.get(destination_offset + i));
                }
                // With count 5 the mask is 0x1F, so the top three bits of the 0xA5 filler, 0xA0,
                // must survive. A multiple of 8 has no partly written byte to check.
                if (count % 8 != 0) {
                    unsigned char last = bytes[count / 8];
                    unsigned char kept = static_cast<unsigned char>(0xA5 & ~((1u << (count % 8)) - 1));
                    EXPECT_EQ(kept, last & ~((1u << (count % 8)) - 1));
                }
            }
}

// A view of a vector's bits from any offset reads, copies out and appends the bits it covers, whole
// bytes where they lie on a byte boundary and the ragged ends bit-exact, leaving the other bits of
// the last byte it writes.
TEST(SimBits, ViewsAtAnyOffsetAgreeWithABitByBitReference)
{
    std::mt19937 random(3);
    // The furthest view ends at bit 129 + 4099 = 4228, so source bits remain beyond every view.
    const std::vector<bool> source = random_bits(random, 5000);
    const SIM_BITS bits = to_sim(source);
    for (std::size_t offset : {0u, 1u, 7u, 8u, 24u, 63u, 64u, 65u, 129u})
        for (std::size_t count : {0u, 1u, 9u, 64u, 71u, 1000u, 4099u}) {
            SCOPED_TRACE(std::to_string(offset) + " " + std::to_string(count));
            const SIM_BITS_VIEW view(bits.words(), offset, count);
            ASSERT_EQ(count, view.size());
            for (std::size_t i = 0; i < count; ++i)
                ASSERT_EQ(source[offset + i], view.get(i)) << i;
            for (std::size_t from : {std::size_t(0), count / 3, count})
                for (unsigned n : {1u, 13u, 64u}) {
                    // Stops at the view's end although the vector goes on: for count 9, from 3 and
                    // n 13, only 6 bits are real and the upper 7 must read 0.
                    uint64_t expected = 0;
                    for (std::size_t i = 0; i < n && from + i < count; ++i)
                        expected |= uint64_t(source[offset + from + i]) << i;
                    ASSERT_EQ(expected, view.get_bits(from, n)) << from << " " << n;
                }
            EXPECT_EQ(offset % 8 == 0, view.bytes_at(0) != nullptr);
            // Below 8 bits the first byte isn't wholly covered by the view, so it isn't compared.
            if (const unsigned char* bytes = view.bytes_at(0); bytes && count >= 8) {
                EXPECT_EQ(bits.get_bits(offset, 8), bytes[0]);
            }

            std::vector<unsigned char> out(count / 8 + 2, 0xA5);
            view.copy_to_bytes(0, count, out.data());
            for (std::size_t i = 0; i < count; ++i)
                ASSERT_EQ(source[offset + i], bool((out[i / 8] >> (i % 8)) & 1)) << i;
            // Rounds count up to a whole byte: for count 9 it checks bits 9 to 15, and for count
            // 64 it checks nothing.
            for (std::size_t i = count; i < (count + 7) / 8 * 8; ++i)
                ASSERT_EQ(bool((0xA5 >> (i % 8)) & 1), bool((out[i / 8] >> (i % 8)) & 1)) << "kept bit " << i;

            // Three bits in front put the appended data at bit 3, off any byte boundary.
            SIM_BITS appended = SIM_BITS::from_value(0x5, 3);
            appended.append(view);
            ASSERT_EQ(3 + count, appended.size());
            EXPECT_EQ(0x5u, appended.get_bits(0, 3));
            for (std::size_t i = 0; i < count; ++i)
                ASSERT_EQ(source[offset + i], appended.get(3 + i)) << i;
        }
}

// Construction, values, word loads and moves agree with a reference on both sides of the one-word
// boundary, into vectors that hold their words inline and on the heap.
TEST(SimBits, ValuesAndMovesAgreeInAndBeyondAWord)
{
    std::mt19937 random(11);
    for (std::size_t size : {0u, 1u, 17u, 63u, 64u, 65u, 130u}) {
        const std::vector<bool> reference = random_bits(random, size);
        const SIM_BITS expected = to_sim(reference);
        // Multiplying by 0x100000001 repeats a 32-bit draw in both halves of the word. Three words
        // hold 192 bits, enough for the largest size, 130.
        uint64_t words[3] = {random() * 0x100000001ull, random() * 0x100000001ull, random() * 0x100000001ull};
        // Overwrites only the first size bits. Those above stay random, so from_value and
        // assign_words must drop them to equal expected.
        for (std::size_t i = 0; i < size; ++i)
            words[i / 64] = (words[i / 64] & ~(uint64_t(1) << (i % 64))) | uint64_t(reference[i]) << (i % 64);

        EXPECT_EQ(size, SIM_BITS(size, true).count_ones()) << size;
        EXPECT_EQ(0u, SIM_BITS(size).count_ones()) << size;
        if (size <= 64) {
            EXPECT_EQ(expected, SIM_BITS::from_value(words[0], size)) << size;
        }
        // The old contents are all ones, in one case within a word and in the other across
        // several, so anything left over from them shows up as a wrong bit.
        for (std::size_t held : {3u, 200u}) {
            SIM_BITS loaded(held, true);
            loaded.assign_words(words, size);
            EXPECT_EQ(expected, loaded) << size << " into " << held << ": no bit past the size is kept";

            SIM_BITS target(held, true), source = to_sim(reference);
            target = std::move(source);
            EXPECT_EQ(expected, target) << size << " moved into " << held;
            EXPECT_TRUE(source.empty());
            SIM_BITS constructed(std::move(target));
            EXPECT_EQ(expected, constructed);
        }
    }
}

// Fields of up to a word written and read at any offset, within a word and across two, agree with
// a reference; bits past the end read 0.
TEST(SimBits, FieldsAgreeWithABitByBitReference)
{
    std::mt19937 random(5);
    // The furthest field ends at bit 127 + 64 = 191, inside the 200 bits. Offset 60 with count 30
    // covers bits 60 to 89 and so crosses a word boundary.
    for (std::size_t offset : {0u, 5u, 60u, 64u, 70u, 127u})
        for (unsigned count : {0u, 1u, 4u, 30u, 63u, 64u}) {
            std::vector<bool> reference = random_bits(random, 200);
            SIM_BITS bits = to_sim(reference);
            const uint64_t value = uint64_t(random()) << 32 | random();
            // value is a full 64 bits even for short fields; its bits from count upwards must not
            // reach the neighbours.
            bits.set_bits(offset, count, value);
            for (unsigned i = 0; i < count; ++i)
                reference[offset + i] = (value >> i) & 1;
            ASSERT_EQ(to_sim(reference), bits) << offset << " " << count;
            const uint64_t field = bits.get_bits(offset, count);
            for (unsigned i = 0; i < 64; ++i)
                ASSERT_EQ(i < count && reference[offset + i], bool((field >> i) & 1)) << offset << " " << count << " " << i;
        }
    // 0x2D is 101101. From bit 2 only 1011 is left, so asking for 10 bits gives 0xB with zeros
    // above, and a read starting right at the end gives 0.
    const SIM_BITS short_bits = SIM_BITS::from_value(0x2D, 6);
    EXPECT_EQ(0x2Du >> 2, short_bits.get_bits(2, 10));
    EXPECT_EQ(0u, short_bits.get_bits(6, 4));
}

TEST(SimBits, FindAndCount)
{
    SIM_BITS bits(130);
    // A search without a match returns the size.
    EXPECT_EQ(130u, bits.find(true));
    bits.set(70, true);
    bits.set(129, true);
    EXPECT_EQ(70u, bits.find(true));
    EXPECT_EQ(129u, bits.find(true, 71));
    EXPECT_EQ(0u, bits.find(false));
    EXPECT_EQ(2u, bits.count_ones());
    // 130 bits leave 62 unused in a third 64-bit word; the search for a 0 must not report one of
    // those.
    bits.fill(true);
    EXPECT_EQ(130u, bits.find(false)) << "bits past the size never count";
    // The ones cut off by shrinking must not come back when the vector grows over the same
    // positions.
    bits.resize(3);
    bits.resize(70);
    EXPECT_EQ(3u, bits.count_ones()) << "growing adds zeros";

    // The same within one word, and through empty.
    SIM_BITS word(40, true);
    word.resize(5);
    word.resize(64);
    EXPECT_EQ(5u, word.count_ones());
    EXPECT_EQ(0x1Fu, word.value());
    word.resize(0);
    word.resize(8);
    EXPECT_EQ(0u, word.value());
}

// A register of length L hands out its L bits, then the input delayed by L, for runs shorter and
// longer than itself, in and beyond one word.
TEST(SimBits, ShiftThroughARegisterDelaysByItsLength)
{
    for (std::size_t length : {1u, 10u, 64u, 100u})
        for (std::size_t run : {1u, 3u, 10u, 20u, 63u, 64u, 65u, 200u}) {
            // Seeding from the case's own run and length keeps its data the same when other cases
            // are added or removed.
            std::mt19937 random{unsigned(run * 1000 + length)};
            const std::vector<bool> held = random_bits(random, length);
            const std::vector<bool> in_bits = random_bits(random, run);
            // out is given its size beforehand, and reg is both read and rewritten by the shift.
            SIM_BITS reg = to_sim(held), in = to_sim(in_bits), out(run);
            sim_shift_through(reg, in, out);
            // Held bits followed by input: the first run bits come out and the next length bits
            // stay. With length 10 and run 3, out gets held bits 0 to 2, and reg ends with held
            // bits 3 to 9 followed by the 3 input bits.
            std::vector<bool> line = held;
            line.insert(line.end(), in_bits.begin(), in_bits.end());
            ASSERT_EQ(run, out.size());
            ASSERT_EQ(length, reg.size());
            for (std::size_t i = 0; i < run; ++i)
                ASSERT_EQ(line[i], out.get(i)) << length << " " << run << " " << i;
            for (std::size_t i = 0; i < length; ++i)
                ASSERT_EQ(line[run + i], reg.get(i)) << length << " " << run << " " << i;
            EXPECT_EQ(std::size_t(std::count(held.begin(), held.end(), true)) +
                          std::size_t(std::count(in_bits.begin(), in_bits.end(), true)),
                      out.count_ones() + reg.count_ones())
                << "no bit is lost or made past the ends";
        }
}

} // namespace
