// The header values of a programming file (named values of its container) that tell how its data
// is laid over the device and its flashes, and the scheme it was made for. One table serves both
// ways: the device file reader keeps each value it finds, and a file written back from an element
// (PGMIO_ELEMENT_FILE) states each value the element holds, so that such a file programs the device
// as the first one did. A value the reader comes to keep is one row here, read and written alike.
#pragma once

#include "platform/proglib/proglib_container.h"

#include <cstdint>
#include <optional>
#include <span>

class PGMIO_BITFIELD;
class PGM_CHAIN_ELEMENT;

struct PGMIO_HEADER_VALUE
{
    const char* name;
    PGMIO_NAMED_VALUE_KIND kind;   // a flag (0 or 1) or an integer
    // Keeps the file's value in the bitfield; false for a value no design can have.
    bool (*read)(std::int32_t number, PGMIO_BITFIELD& bitfield);
    // The value a file written from the element states; none when the element holds the reader's
    // default (a file without the value reads as that). Each is what the element's file said, which
    // the element keeps when an examine replaces its data.
    std::optional<std::int32_t> (*written)(const PGM_CHAIN_ELEMENT& element);
    // What is wrong with a value `read` refuses (null when it refuses none).
    const char* refusal;
};

// Every header value the reader keeps.
std::span<const PGMIO_HEADER_VALUE> pgmio_header_values();

// The row of a named value found in a file, by name and kind; null for one the reader leaves to
// the reports that know it.
const PGMIO_HEADER_VALUE* pgmio_header_value_of(const PGMIO_NAMED_VALUE& value);
