/*
 * Supplies the bitstream analyser with a matching pair of functions that parse option records with
 * protobuf and free the result.
 */
#include "pgm/pgmtcl/pgmtcl_options_codec.h"

#include "options.pb.h"
#include "platform/proglib/bitstream/bitasm_sof_reader.h"

#include <limits>
#include <memory>

namespace {

PB::OPTIONS* parse_options(const unsigned char* bytes, std::size_t count)
{
    // ParseFromArray takes an int, so a larger count would not survive the conversion.
    if (count > std::size_t(std::numeric_limits<int>::max()))
        return nullptr;
    auto options = std::make_unique<PB::OPTIONS>();
    if (!options->ParseFromArray(bytes, int(count)))
        return nullptr;
    return options.release();
}

void release_options(PB::OPTIONS* options) { delete options; }

} // namespace

void pgmtcl_register_options_codec() { bitasm_register_options_codec(&parse_options, &release_options); }
