// Builders of partial-reconfiguration bitstreams for the simulated PR IP (sim_pr_ip_node.h): one
// frame per PR cycle (header, base design, region, persona, CRC, PR_DONE instruction), and the file
// bytes of a run of words.
#pragma once

#include <cstdint>
#include <vector>

struct PGMTEST_PR_FRAME
{
    std::uint16_t base = 0x5A17;            // the design the persona was compiled against
    std::uint16_t region = 0;
    std::vector<std::uint16_t> persona;
    bool enhanced_compressed = false;       // header 0x0200, `header1`
    std::uint16_t header1 = 0;
    bool compressed_pr_done = false;        // the compressed PR_DONE form, else the plain one
    bool corrupt = false;                   // one persona bit flipped after the CRC was taken
};

// Persona words from a seed (none of them starts a PR_DONE instruction).
std::vector<std::uint16_t> pgmtest_pr_persona(unsigned seed, std::size_t n);
// The words of one frame, PR_DONE instruction included.
std::vector<std::uint16_t> pgmtest_pr_frame(const PGMTEST_PR_FRAME& frame);
// Frames back to back.
std::vector<std::uint16_t> pgmtest_pr_frames(const std::vector<PGMTEST_PR_FRAME>& frames);
// The words as file bytes, each least significant byte first.
std::vector<std::uint8_t> pgmtest_pr_bytes(const std::vector<std::uint16_t>& words);
