/*
 * Turns a chain description into CDF text and reads CDF text back into chain elements, with
 * PGMIO_CDF supplying the mode names and the parser.
 */
#include "support/proglib_cdf_builder.h"

#include "platform/proglib/proglib_cdf.h"
#include "platform/proglib/proglib_chain_element.h"

#include <fstream>

namespace
{
std::string quote(const std::string& text)
{
    std::string out = "\"";
    for (char c : text)
    {
        // Quotes and backslashes get a backslash in front: a"b\c becomes "a\"b\\c".
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}
}

std::string PGMTEST_CDF::text() const
{
    std::string out = "PGMCDF 1\nmode " + std::string(PGMIO_CDF::mode_name(mode)) + "\nvalue " + std::to_string(value) + "\n";
    for (const DEVICE& d : devices)
    {
        out += "device " + d.name + " ops=" + std::to_string(d.ops);
        if (!d.file.empty())
            out += " file=" + quote(d.file);
        if (!d.display.empty())
            out += " display=" + quote(d.display);
        out += "\n";
    }
    return out;
}

bool PGMTEST_CDF::write(const std::string& path) const
{
    std::ofstream file(path, std::ios::trunc);
    file << text();
    // Flushing here brings out a write error before the result is taken; a file that could not be
    // opened gives false too.
    return static_cast<bool>(file.flush());
}

std::vector<PGM_CHAIN_ELEMENT*> pgmtest_read_chain(const std::string& text,
                                                   std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>>& owned)
{
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    unsigned long value = 0;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    const bool read = PGMIO_CDF::parse_text(text, "test.cdf", mode, chain, value, nullptr, true);
    // Elements go to `owned` even when the parse failed, so those already made are still freed.
    // The returned pointers last only as long as `owned` keeps them.
    for (PGM_CHAIN_ELEMENT* element : chain)
        owned.emplace_back(element);
    return read ? chain : std::vector<PGM_CHAIN_ELEMENT*>{};
}
