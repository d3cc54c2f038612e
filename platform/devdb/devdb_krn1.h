// What the device database knows of each KRN1 configuration device: the layout of its memory in
// blocks of 16-bit words, the signature reads that identify it, and the descriptions (silicon ID,
// programming values and pin timing) of the silicon it may answer with. The programmer library
// builds the device's PCF trees from these; the simulator builds its model from them too.
#pragma once

#include "platform/devdb/devdb_devices.h"

#include <cstdint>
#include <span>

// One signature read: a command word sent with each word address, for `words` addresses from 0.
struct DEV_KRN1_SIGNATURE_READ
{
    std::uint32_t command;
    unsigned words;
};

// One silicon the device may be: its nine id words (eight characters and a revision byte) and the
// values the programmer loads for it.
struct DEV_KRN1_CANDIDATE
{
    char silicon_id[8];
    std::uint8_t revision;
    std::uint32_t flags;          // 0x2000 first-block bit handled, 0x10000 last id word tolerated,
                                  // 0x80 forced bits set
    std::uint16_t program_value;  // programming value the cable sets before programming
    std::uint16_t block_header;   // sent with every block
    std::uint16_t polarity;       // 1: blank bits read 1
    std::uint16_t z_value;        // pin timing: the adapter's "z" value
    std::uint16_t group_a;        // pin timing: value a of groups 2, 3, 11, 12, 13 and 15 (b = a)
};

struct DEV_KRN1_RECORD
{
    DEV_DEVICE_ENUM device;
    unsigned blocks;              // N
    unsigned block_words;         // W: 16-bit words per block
    std::uint32_t forced_block;   // the block whose last word carries bits forced after a read
    std::uint16_t forced_mask;
    std::span<const DEV_KRN1_SIGNATURE_READ> signature;
    std::span<const DEV_KRN1_CANDIDATE> candidates;
};

// The record of a device; null for any other device.
const DEV_KRN1_RECORD* devdb_get_krn1_record(DEV_DEVICE_ENUM device);
