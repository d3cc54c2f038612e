// PGMDEV_DEVICE_INFO: what the device library knows of configuring a family over JTAG - the waits,
// the start-up clocks and the optional steps of its configuration sequence. One record per family;
// a family whose configuration delay is 0 is not configured into SRAM over JTAG.
#pragma once

#include "platform/devdb/devdb_families.h"

#include <cstdint>
#include <span>

class ZOZ_EZIICE;

// Kinds of special treatment a device may need around its configuration (bit numbers of
// PGMDEV_DEVICE_INFO::special_treat).
enum PGMDEV_SPECIAL_TREAT : unsigned
{
    PGMDEV_TREAT_IOCSR = 0,          // its I/O configuration is shifted again after start-up
    PGMDEV_TREAT_INTOSC_BYPASS = 2,  // its internal oscillator is bypassed while it is configured
};

struct PGMDEV_DEVICE_INFO
{
    DEV_FAMILY_ENUM family;
    std::uint32_t jtag_config_delay_us;  // wait after the configuration instruction; 0: no JTAG SRAM
    std::uint32_t bitstream_value;       // handed to the bitstream builder
    std::uint32_t startup_clocks;        // Run-Test/Idle clocks after the start-up instruction
    bool long_idle;                      // the configuration instruction wants 16 + 8192 idle clocks
    bool config_guard;                   // guard instructions around the configuration
    bool precheck;                       // the pre-check instruction runs before the IDCODE check
    bool two_pass;                       // the family takes a second configuration pass
    bool read_back;                      // blank-check and examine are allowed
    unsigned special_treat;              // PGMDEV_SPECIAL_TREAT bits
};

class PGMDEV_DEV_INFO_MANAGER
{
public:
    // Every record, in the library's order.
    static std::span<const PGMDEV_DEVICE_INFO> get_records();
    // The record of a device's family; null for a device the library has no record for.
    static const PGMDEV_DEVICE_INFO* get_device_info(const ZOZ_EZIICE* device);
};
