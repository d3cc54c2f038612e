/*
 * Emits the byte vector's members here, matching the header's extern template declaration.
 */
#include "platform/corelib/corelib_bytes.h"

template class std::vector<std::uint8_t, MEM_UNSET_ALLOCATOR<std::uint8_t>>;
