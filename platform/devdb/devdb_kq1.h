// What the device database knows of each product-term CPLD programmed in system: the shape of its
// row image (blocks of 80 columns, extra bits, rows, address register) and its programming
// parameters. The programmer library builds the device descriptions (rows, signature reads,
// security and program-done lines, silicon IDs) from these.
#pragma once

#include "platform/devdb/devdb_devices.h"

#include <cstdint>

struct DEV_KQ1_RECORD
{
    DEV_DEVICE_ENUM device;
    unsigned blocks;             // B: 80-column blocks of a row image (1..32)
    unsigned extra_bits;         // G: extra bits between the two halves (at most 32)
    unsigned rows;               // rows of the array, the signature row last
    unsigned address_length;     // L: bits of the one-hot row address register
    std::uint32_t flags;         // programming-parameter flags
    unsigned polarity;
    unsigned bulk_erase;
    char silicon_id[8];          // the eight characters the signature row holds
    std::uint8_t revision;
};

// The record of a device; null for any other device.
const DEV_KQ1_RECORD* devdb_get_kq1_record(DEV_DEVICE_ENUM device);

// Product-term CPLDs programmed in a socket adapter (their rows are 80 column words, no extra
// word): the voltages the adapter supplies, in mV.
struct DEV_KQ2_SUPPLY_RECORD
{
    DEV_DEVICE_ENUM device;
    unsigned vcc;
    unsigned read;              // single read operation
    unsigned verify[2];         // verify after programming: rows 0..88, rows from 89
    unsigned blank_check[2];
    unsigned socket[4];         // the adapter's four supply values at identification
    // Entries of the part's programming-file information, each with the same description: the
    // socket adapter reads the second of a KQ2 A part's, the first of a B part's.
    unsigned pcf_entries;
};

// The record of a device; null for any other device.
const DEV_KQ2_SUPPLY_RECORD* devdb_get_kq2_supply_record(DEV_DEVICE_ENUM device);
