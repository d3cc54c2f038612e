// Zero-filled byte buffers for records that a callee fills in place.
#pragma once

#include <cstddef>

// A new array of count bytes, every byte 0; the caller releases it with delete[]. Throws
// std::bad_alloc like array new. The second argument is accepted for callers that pass one and is
// not used.
unsigned char* allocate_zeroed_buffer(std::size_t count, int unused = 0);
