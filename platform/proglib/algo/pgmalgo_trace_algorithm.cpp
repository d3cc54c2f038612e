#include "platform/proglib/algo/pgmalgo_algorithms.h"

#include "platform/proglib/algo/pgmalgo_messages.h"
#include "platform/proglib/algo/pgmalgo_sdm_protocol.h"
#include "platform/proglib/proglib_f2p.h"

#include <fmt/format.h>

namespace {

// Debug-trace capture: sets the element's trace level, drains the SDM's trace buffer and writes the
// words, one eight-digit hexadecimal word per line, to the element's path.
class PGMALGO_TRACE_ALGORITHM : public PGMALGO_ON_ELEMENT<PGMALGO> {
public:
    using PGMALGO_ON_ELEMENT::PGMALGO_ON_ELEMENT;

protected:
    bool run(PGMALGO_ELEMENT& e) override
    {
        const unsigned level = e.get_debug_trace_level() ? e.get_debug_trace_level() : 1;
        if (!mailbox(sdm_mbox::TRACE_SET_LEVEL, {std::min(level, 3u)}))
            return false;
        std::vector<uint32_t> trace;
        for (;;) {
            std::vector<uint32_t> part;
            if (!mailbox(sdm_mbox::TRACE_READ, {}, &part))
                return false;
            if (part.empty())
                break;
            trace.insert(trace.end(), part.begin(), part.end());
        }
        return e.get_path().empty() || write_file(e.get_path(), trace);
    }

private:
    // Written as every output file is: a link in its place is not followed, and only its owner may
    // read it.
    bool write_file(const std::string& path, const std::vector<uint32_t>& words)
    {
        std::string text;
        text.reserve(words.size() * 9);
        for (uint32_t w : words)
            text += fmt::format("{:08X}\n", w);
        std::string reason;
        if (PGMIO_F2P::create_output_file(path, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                          &reason))
            return true;
        report_failure(pgmalgo_new_error(pgmalgo_msg::FILE_ERROR, {path + ": " + reason}));
        return false;
    }
};

} // namespace

PGMALGO* pgmalgo_new_trace_algorithm(const PGMALGO_CREATE_ARGS& args) { return new PGMALGO_TRACE_ALGORITHM(args); }
