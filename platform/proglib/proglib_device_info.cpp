/*
 * Holds a constant table of JTAG configuration settings keyed by device family and finds a
 * device's row by a linear scan. The table is never modified, so returned pointers and spans stay
 * valid for the whole run.
 */
#include "platform/proglib/proglib_device_info.h"

#include "platform/proglib/proglib_device_index.h"

namespace
{

// clang-format off
constexpr PGMDEV_DEVICE_INFO k_records[] = {
    // family            delay  value  start-up long   guard  pre    2-pass read   special
    {DEV_FAMILY_ARDENT,  1000,  0x20,  200,     false, false, false, false, false, 0},
    {DEV_FAMILY_CORWEN,  2000,  0x66,  1000,    false, true,  false, true,  false, 1u << PGMDEV_TREAT_INTOSC_BYPASS},
    {DEV_FAMILY_LISLE,   500,   0x71,  400,     true,  false, true,  false, false, 0},
    {DEV_FAMILY_ZEB10,   1000,  0x77,  200,     false, false, false, false, false, 0},
    {DEV_FAMILY_ZEB10_M, 1000,  0x44,  200,     false, false, false, false, false, 0},
    {DEV_FAMILY_KSC,     0,     0,     0,       false, false, false, false, false, 0},
    {DEV_FAMILY_ZEB2,    0,     0,     0,       false, false, false, false, false, 0},
};
// clang-format on
} // namespace

std::span<const PGMDEV_DEVICE_INFO> PGMDEV_DEV_INFO_MANAGER::get_records()
{
    return k_records;
}

// Matches on family alone, so devices of one family share a record. A user device has no family,
// matches no row and gets null, as a null device does.
const PGMDEV_DEVICE_INFO* PGMDEV_DEV_INFO_MANAGER::get_device_info(const ZOZ_EZIICE* device)
{
    if (!device)
        return nullptr;
    for (const PGMDEV_DEVICE_INFO& record : k_records)
        if (record.family == device->get_family())
            return &record;
    return nullptr;
}
