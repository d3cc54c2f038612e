#include "platform/devdb/devdb_bsr.h"

namespace
{
// clang-format off
constexpr DEV_BSR_RECORD k_records[] = {
    // device, cells, ISP clamp
    {DEV_DEVICE_ZEB2_REFERENCE_0, 40,  false},
    {DEV_DEVICE_ZEB2_REFERENCE_1, 72,  false},
    {DEV_DEVICE_ZEB2_REFERENCE_2, 96,  false},
    {static_cast<DEV_DEVICE_ENUM>(1372), 64, false},
    {DEV_DEVICE_ZEB2_REFERENCE_3, 24,  true},
};
// clang-format on
} // namespace

const DEV_BSR_RECORD* devdb_get_bsr_record(DEV_DEVICE_ENUM device)
{
    for (const DEV_BSR_RECORD& record : k_records)
        if (record.device == device)
            return &record;
    return nullptr;
}
