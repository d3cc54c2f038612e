/*
 * Builds frames of 16-bit words that end in a CRC-32 and a PR_DONE instruction. The CRC covers the
 * bytes of the words before it, so pgmtest_pr_frame converts them with pgmtest_pr_bytes, the same
 * step that makes the file bytes. Frames are simply joined, with no padding between them.
 */
#include "support/pr_bitstream_builder.h"

#include <zlib.h>

namespace
{
// The PR_DONE instructions as the IP knows them.
const std::vector<std::uint16_t> k_plain_pr_done = {0xFBAE, 0, 0, 0, 0, 0x4460, 0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<std::uint16_t> k_compressed_pr_done = {0xB43C, 0xBAEF, 0x000F, 0x46E0, 0x0004, 0x0000, 0x000E};
} // namespace

std::vector<std::uint16_t> pgmtest_pr_persona(unsigned seed, std::size_t n)
{
    std::vector<std::uint16_t> words(n);
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (std::uint16_t& word : words)
    {
        // Unsigned arithmetic wraps at 32 bits, so a seed gives the same words on each run.
        state = state * 1103515245u + 12345u;
        word = static_cast<std::uint16_t>(state >> 12);
        // These two values open the plain and the compressed PR_DONE forms, so a persona word that
        // hits one is replaced.
        if (word == 0xFBAE || word == 0xB43C)
            word = 0x1234;
    }
    return words;
}

std::vector<std::uint8_t> pgmtest_pr_bytes(const std::vector<std::uint16_t>& words)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(2 * words.size());
    for (std::uint16_t word : words)
    {
        bytes.push_back(static_cast<std::uint8_t>(word));
        bytes.push_back(static_cast<std::uint8_t>(word >> 8));
    }
    return bytes;
}

std::vector<std::uint16_t> pgmtest_pr_frame(const PGMTEST_PR_FRAME& frame)
{
    std::vector<std::uint16_t> words;
    if (frame.enhanced_compressed)
        words = {0x0200, frame.header1};
    else
        words = {0x5052, 0x0003};
    words.push_back(frame.base);
    words.push_back(frame.region);
    words.insert(words.end(), frame.persona.begin(), frame.persona.end());
    const std::vector<std::uint8_t> bytes = pgmtest_pr_bytes(words);
    const auto crc = static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), bytes.data(), uInt(bytes.size())));
    // Header, base and region fill words 0 to 3, so word 4 is the first of the persona; with an
    // empty persona the frame stays intact.
    if (frame.corrupt && !frame.persona.empty())
        words[4] ^= 0x0100;
    // Low half first: a CRC of 0x11223344 ends up in the file as the bytes 44 33 22 11.
    words.push_back(static_cast<std::uint16_t>(crc));
    words.push_back(static_cast<std::uint16_t>(crc >> 16));
    const std::vector<std::uint16_t>& done = frame.compressed_pr_done ? k_compressed_pr_done : k_plain_pr_done;
    words.insert(words.end(), done.begin(), done.end());
    return words;
}

std::vector<std::uint16_t> pgmtest_pr_frames(const std::vector<PGMTEST_PR_FRAME>& frames)
{
    std::vector<std::uint16_t> words;
    for (const PGMTEST_PR_FRAME& frame : frames)
    {
        const std::vector<std::uint16_t> one = pgmtest_pr_frame(frame);
        words.insert(words.end(), one.begin(), one.end());
    }
    return words;
}
