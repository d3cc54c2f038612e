/*
 * Maps engine type values to their names through a table, with a range check for values outside
 * it.
 */
#include "platform/proglib/algo/pgmalgo_types.h"

namespace {

// Indexed by enum value, so order must follow PGMALGO_ENGINE_TYPE; a missing entry would be a null
// pointer.
constexpr const char* ENGINE_TYPE_NAMES[PGMALGO_ENGINE_COUNT] = {
    "CONFIG",       "PR",          "QSPI",           "SPECIAL_OP",  "AKF_VOLATILE", "AKF",
    "FUSE_VOLATILE", "FUSE",        "GENERIC_FLASH",  "CERT",        "SDMMC",        "CCERT",
    "PUF",          "WKEY",        "DEVICE_INFO",    "ATTESTATION", "CCERT_FIPS",   "VOLATILE_PROGRAM",
    "DEBUG_TRACE",  "SOF_CONFIG",  "INTERNAL_CONFIG", "RESERVED",   "SDM_UTIL",     "TEST_DEVICE",
    "OTHER_FLASH",
};

} // namespace

std::string PGMALGO_STRING::get_engine_type_name(PGMALGO_ENGINE_TYPE type)
{
    if (type < 0 || type >= PGMALGO_ENGINE_COUNT)
        return "UNKNOWN";
    return ENGINE_TYPE_NAMES[type];
}
