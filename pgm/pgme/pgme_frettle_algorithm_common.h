// What the sources of PGME_FRETTLE_ALGORITHM share: the instruction-table entries, the operation
// bits of the block table and the name its internal errors go by. Private to pgm/pgme/pgme_frettle_algorithm*.
#pragma once

#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_messages.h"

namespace pgme_frettle
{
constexpr unsigned PROGRAM = 0x01, VERIFY = 0x02, BLANK = 0x04, EXAMINE = 0x08, ERASE = 0x80;

// Instruction-table entries the class loads.
enum ENTRY : int
{
    BSR_CAPTURE = 1,
    BSR_RELEASE = 2,
    IDCODE = 3,
    ENABLE_ISP = 5,
    ISP_CLAMP = 6,
    ISP_EXIT = 7,
    ADDRESS = 10,
    ISC_ERASE = 11,
    READ = 15,
    BGP_ENABLE = 25,
    BGP_EXIT = 26,
    ISC_PROGRAM = 44,
    DSM_ICB_PROGRAM = 45,
    DSM_CLEAR = 47,
    ISP_STATUS = 48,
};

// The name the loader's sources report a broken invariant under (pgme_internal_error).
constexpr const char* FRETTLE_ALGORITHM_SOURCE = "pgm/pgme/pgme_frettle_algorithm";
} // namespace pgme_frettle
