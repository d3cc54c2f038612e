// The design-security key registers of the devices whose key is programmed over JTAG: a key file's
// key must fill the register exactly, and the simulated device's register has this length.
#pragma once

#include "platform/devdb/devdb_devices.h"

struct DEV_KEY_REGISTER
{
    DEV_DEVICE_ENUM device;
    unsigned bits;
};

// The length in bits of the device's design-security key register; 0 for a device without one.
unsigned devdb_get_key_register_bits(DEV_DEVICE_ENUM device);
