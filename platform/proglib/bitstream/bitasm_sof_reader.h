// The SOF reader of the bitstream analyser: what an SOF or PMSF container says about its device,
// its header values by name and its option records. The option records are messages of the
// system's option schema, which this library does not link: the system registers the codec that
// turns a record's bytes into a message and releases it again, and the reader hands the messages out
// by pointer.
#pragma once

#include "platform/proglib/bitstream/bitasm_records.h"

#include <cstddef>
#include <memory>
#include <string>

namespace PB {
class OPTIONS;
}

// Parses one serialized option record; null when the bytes are no record.
using BITASM_OPTIONS_PARSER = PB::OPTIONS* (*)(const unsigned char* bytes, std::size_t count);
using BITASM_OPTIONS_RELEASER = void (*)(PB::OPTIONS* options);

// Registers the codec (the system does so before it asks for a reader). Without one, a file with
// option records is read without them.
void bitasm_register_options_codec(BITASM_OPTIONS_PARSER parse, BITASM_OPTIONS_RELEASER release);

class BITASM_SOF_READER
{
public:
    virtual ~BITASM_SOF_READER();
    // The file's header record.
    virtual const BITASM_SOF_DEVICE_INFO* get_device_info() const;
    // The option records; null when the file has none.
    virtual const PB::OPTIONS* get_primary_options() const;
    virtual const PB::OPTIONS* get_secondary_options() const;

    // Reads a container; null, with the info's state and detail said, when it is not an SOF or
    // PMSF container that can be read. A reader is also returned for a file with faults it can
    // describe (an unknown device): the info's detail then says what they are.
    static BITASM_SOF_READER* open(const std::string& path, BITASM_SOF_DEVICE_INFO& info);

private:
    BITASM_SOF_READER() = default;

    struct OPTIONS_DELETER
    {
        void operator()(PB::OPTIONS* options) const;
    };
    using OPTIONS_PTR = std::unique_ptr<PB::OPTIONS, OPTIONS_DELETER>;

    BITASM_SOF_DEVICE_INFO m_info;
    OPTIONS_PTR m_primary;
    OPTIONS_PTR m_secondary;
};
