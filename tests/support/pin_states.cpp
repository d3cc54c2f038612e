/*
 * Writes pin-state files for chain elements and computes the boundary-scan vector that a given set
 * of pin states should yield.
 */
#include "support/pin_states.h"

#include "platform/proglib/proglib_chain_element.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

std::string pgmtest_ips_file(const std::string& path, const std::string& lines)
{
    const std::string text = "PGMIPS 1\n" + lines;
    EXPECT_TRUE(pgmtest_write_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end())));
    return path;
}

void pgmtest_use_ips_file(PGM_CHAIN_ELEMENT& element, const std::string& path, const char* lines)
{
    if (lines != nullptr)
        element.setup().ips_path = FIO_PATH(pgmtest_ips_file(path, lines));
}

SIM_BITS pgmtest_clamp_vector(unsigned cells, const std::map<unsigned, char>& states)
{
    // Each pin takes three bits from 3 * pin on: pin 5 in state 'L' sets bits 15 to 17 to 1, 0, 1,
    // the last because odd pins sample high.
    SIM_BITS bits(3 * cells);
    for (unsigned pin = 0; pin < cells; ++pin)
    {
        const bool level = pin % 2 == 1;
        const auto found = states.find(pin);
        const char state = found == states.end() ? 'S' : found->second;
        bits.set(3 * pin, state != 'Z');
        bits.set(3 * pin + 1, state == 'H' || (state == 'S' && level));
        bits.set(3 * pin + 2, level);
    }
    return bits;
}
