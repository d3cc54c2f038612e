// Boundary-scan descriptions of the device database: how many boundary-scan cells a device has
// and whether it can hold its pins at chosen states (an ISP clamp) while it is programmed.
#pragma once

#include "platform/devdb/devdb_devices.h"

struct DEV_BSR_RECORD
{
    DEV_DEVICE_ENUM device;
    unsigned cells;              // each cell is three register bits: control, output, input
    bool isp_clamp;
};

// The device's description; null for a device the database describes none for.
const DEV_BSR_RECORD* devdb_get_bsr_record(DEV_DEVICE_ENUM device);
