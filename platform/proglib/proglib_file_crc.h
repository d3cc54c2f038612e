#pragma once

#include <cstdint>

// The threads the container reader (proglib_container.cpp) takes the CRC of a span of a file this
// many bytes long with: one per core this process may run on, at most eight, each with a few
// chunks of the span to read.
unsigned pgmio_file_crc_threads(std::uint64_t span);
