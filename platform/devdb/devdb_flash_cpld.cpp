#include "platform/devdb/devdb_flash_cpld.h"

namespace
{
constexpr DEV_DEVICE_ENUM ZB5C210 = static_cast<DEV_DEVICE_ENUM>(1372);

// Revision bytes of the older family equal the low byte of the part's software ID.
constexpr DEV_SILICON_ID k_zb2c240[] = {{{'Z', 'B', '2', 'C', '2', '4', '0', 'A'}, 0, 0x24, 1},
                                        {{'Z', 'B', '2', 'C', '2', '4', '0', 'B'}, 0, 0x24, 1}};
constexpr DEV_SILICON_ID k_zb2c570[] = {{{'Z', 'B', '2', 'C', '5', '7', '0', 'A'}, 0, 0x57, 1}};
constexpr DEV_SILICON_ID k_zb2c1270[] = {{{'Z', 'B', '2', 'C', '1', '2', '7', '0'}, 0, 0x27, 1}};
constexpr DEV_SILICON_ID k_zb5c64[] = {{{'Z', 'B', '5', 'C', '6', '4', 'A', 'A'}, 0, 1, 0}};
// Revision 0 is the older silicon of the part.
constexpr DEV_SILICON_ID k_zb5c210[] = {{{'Z', 'B', '5', 'C', '2', '1', '0', 'B'}, 0, 1, 0},
                                        {{'Z', 'B', '5', 'C', '2', '1', '0', 'A'}, 0, 0, 0}};

// clang-format off
const DEV_FLASH_CPLD_RECORD k_flash_cpld_records[] = {
    // device, done bit, security bits 1 and 2, silicon IDs
    {DEV_DEVICE_ZEB2_REFERENCE_0, 21, 2, 50, k_zb2c240},
    {DEV_DEVICE_ZEB2_REFERENCE_1, 21, 2, 50, k_zb2c570},
    {DEV_DEVICE_ZEB2_REFERENCE_2, 21, 2, 50, k_zb2c1270},
    {ZB5C210,                     37, 3, 17, k_zb5c210},
    {DEV_DEVICE_ZEB2_REFERENCE_3, 37, 3, 17, k_zb5c64},
};
// clang-format on
} // namespace

const DEV_FLASH_CPLD_RECORD* devdb_get_flash_cpld_record(DEV_DEVICE_ENUM device)
{
    for (const DEV_FLASH_CPLD_RECORD& record : k_flash_cpld_records)
        if (record.device == device)
            return &record;
    return nullptr;
}
