// libFuzzer target: the chain-description reader parses whatever text it is given (without reading
// the files it names) and either builds a chain or refuses the text.
#include "fuzz_input_file.h"
#include "platform/proglib/proglib_cdf.h"
#include "platform/proglib/proglib_chain_element.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_quiet_messages();
    PGM_PROGRAMMING_MODE mode{};
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    unsigned long value = 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (PGMIO_CDF::parse_text(text, "fuzz.cdf", mode, chain, value, nullptr, false)) {
        std::string written;
        PGMIO_CDF::format_text(mode, chain, value, "fuzz.cdf", &written);
    }
    for (PGM_CHAIN_ELEMENT* element : chain)
        delete element;
    return 0;
}
