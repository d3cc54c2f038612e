/*
 * Keeps the boundary-scan rows in one constant table and finds a device's row by linear search,
 * handing out a pointer into the table that stays valid for the life of the process.
 */
#include "platform/devdb/devdb_bsr.h"

namespace
{
// clang-format off
constexpr DEV_BSR_RECORD k_records[] = {
    // device, cells, ISP clamp, release cells
    {DEV_DEVICE_ZEB2_REFERENCE_0, 40,  false, {0, 0}},
    {DEV_DEVICE_ZEB2_REFERENCE_1, 72,  false, {0, 0}},
    {DEV_DEVICE_ZEB2_REFERENCE_2, 96,  false, {0, 0}},
    {static_cast<DEV_DEVICE_ENUM>(1372), 64, false, {0, 0}},
    {DEV_DEVICE_ZEB2_REFERENCE_3, 24,  true,  {0, 0}},
    {static_cast<DEV_DEVICE_ENUM>(401), 32, true, {0, 0}},     // kq1b64
    {static_cast<DEV_DEVICE_ENUM>(601), 36, true, {9, 12}},    // zb10m16
};
// clang-format on
} // namespace

const DEV_BSR_RECORD* devdb_get_bsr_record(DEV_DEVICE_ENUM device)
{
    for (const DEV_BSR_RECORD& record : k_records)
        if (record.device == device)
            return &record;
    // A part can be in the part table without a row here, as kq1a32 is.
    return nullptr;
}
