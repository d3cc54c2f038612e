/*
 * Joins words into hex text, treating a null pointer as empty.
 */
#include "pgm/pgmtcl/pgmtcl_hex_words.h"

#include <cstdio>

std::string pgmtcl_words_to_hex_string(const uint32_t* words, uint32_t count)
{
    std::string text;
    if (!words) {
        return text;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Room for a blank, eight digits and the terminator.
        char word[12];
        std::snprintf(word, sizeof word, i ? " %08X" : "%08X", words[i]);
        text += word;
    }
    return text;
}
