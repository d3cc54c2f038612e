/*
 * Finds a device's key register length by linear search of a constant table, in which all rows
 * hold 256 bits; the table is private to the code, so this lookup is the one way in.
 */
#include "platform/devdb/devdb_key_registers.h"

namespace {

constexpr DEV_KEY_REGISTER k_key_registers[] = {
    {static_cast<DEV_DEVICE_ENUM>(110), 256},  // cw7a50
    {static_cast<DEV_DEVICE_ENUM>(120), 256},  // ls3e20
    {static_cast<DEV_DEVICE_ENUM>(130), 256},  // br1k10
    {static_cast<DEV_DEVICE_ENUM>(131), 256},  // lg2k20
    {static_cast<DEV_DEVICE_ENUM>(132), 256},  // gt3k30
    {static_cast<DEV_DEVICE_ENUM>(133), 256},  // vx5k40
    {static_cast<DEV_DEVICE_ENUM>(134), 256},  // tm6k50
};

} // namespace

unsigned devdb_get_key_register_bits(DEV_DEVICE_ENUM device)
{
    for (const DEV_KEY_REGISTER& row : k_key_registers)
        if (row.device == device)
            return row.bits;
    return 0;
}
