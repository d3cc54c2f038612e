// Boundary-scan descriptions of the device database: how many boundary-scan cells a device has,
// whether it can hold its pins at chosen states (an ISP clamp) while it is programmed, and, for a
// flash FPGA with a clamp, the two cells whose pins let the device back into user mode when the
// clamp is released.
#pragma once

#include "platform/devdb/devdb_devices.h"

struct DEV_BSR_RECORD
{
    DEV_DEVICE_ENUM device;
    unsigned cells;              // each cell is three register bits: output enable, output, input
    bool isp_clamp;
    unsigned release_cells[2];   // first and second release cell (flash FPGAs with a clamp)
};

// The device's description; null for a device the database describes none for.
const DEV_BSR_RECORD* devdb_get_bsr_record(DEV_DEVICE_ENUM device);
