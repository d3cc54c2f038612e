#pragma once
// Basic types of the SDM algorithm library: engine types, their names, data-base information of a
// registered algorithm and the flags word of one run.

#include <cstdint>
#include <string>

// What an algorithm object of the library does. The values are part of the library's interface.
enum PGMALGO_ENGINE_TYPE : int {
    PGMALGO_ENGINE_CONFIG = 0,            // configuration from a SOF or RBF bitstream
    PGMALGO_ENGINE_PR = 1,                // partial reconfiguration
    PGMALGO_ENGINE_QSPI = 2,              // quad-SPI flash behind the SDM
    PGMALGO_ENGINE_SPECIAL_OP = 3,        // device operation without data (operation mask 0x800)
    PGMALGO_ENGINE_AKF_VOLATILE = 4,      // key file into the volatile key
    PGMALGO_ENGINE_AKF = 5,               // key file into fuses
    PGMALGO_ENGINE_FUSE_VOLATILE = 6,     // fuse file, volatile
    PGMALGO_ENGINE_FUSE = 7,              // fuse file
    PGMALGO_ENGINE_GENERIC_FLASH = 8,     // serial flash of a device without SDM
    PGMALGO_ENGINE_CERT = 9,              // certificate file / HPS debug certificate
    PGMALGO_ENGINE_SDMMC = 10,            // SD/MMC card behind the SDM
    PGMALGO_ENGINE_CCERT = 11,            // compact certificate
    PGMALGO_ENGINE_PUF = 12,              // PUF data
    PGMALGO_ENGINE_WKEY = 13,             // wrapped key
    PGMALGO_ENGINE_DEVICE_INFO = 14,      // device information read-back
    PGMALGO_ENGINE_ATTESTATION = 15,      // attestation certificates
    PGMALGO_ENGINE_CCERT_FIPS = 16,       // compact certificate of one kind
    PGMALGO_ENGINE_VOLATILE_PROGRAM = 17, // volatile key and user entropy
    PGMALGO_ENGINE_DEBUG_TRACE = 18,      // capture of the SDM's debug trace
    PGMALGO_ENGINE_SOF_CONFIG = 19,       // configuration of a family that takes the SOF stream
    PGMALGO_ENGINE_INTERNAL_CONFIG = 20,  // internal configuration flash from a POF
    PGMALGO_ENGINE_RESERVED = 21,
    PGMALGO_ENGINE_SDM_UTIL = 22,         // the SDM utility of custom engines
    PGMALGO_ENGINE_TEST_DEVICE = 23,
    PGMALGO_ENGINE_OTHER_FLASH = 24,      // flash behind an SDM of another family
    PGMALGO_ENGINE_COUNT = 25
};

// Bits of a run's flags word as the library reads them. The low bits name the operations of a
// registered key; the high bits say what the run needs.
enum PGMALGO_FLAG : uint32_t {
    PGMALGO_FLAG_PROGRAM = 0x1,
    PGMALGO_FLAG_VERIFY = 0x2,
    PGMALGO_FLAG_BLANK_CHECK = 0x4,
    PGMALGO_FLAG_EXAMINE = 0x8,
    PGMALGO_FLAG_READ_BACK = 0x10,
    PGMALGO_FLAG_ERASE = 0x20,
    PGMALGO_FLAG_ISP_CLAMP = 0x40,
    PGMALGO_FLAG_SECURE = 0x100,
    PGMALGO_FLAG_FAMILY_FLAG2 = 0x20000,   // the device family's second SDM flag
    PGMALGO_FLAG_VAB = 0x40000,            // the design supports verified-authority boot
    PGMALGO_FLAG_SKIP_CONF_DONE_CHECK = 0x1000000,
    PGMALGO_FLAG_INITIATE_CONFIG = 0x2000000,
    PGMALGO_FLAG_SDM_ONLY = 0x4000000,
    PGMALGO_FLAG_INPUT = 0x40000000,
    PGMALGO_FLAG_COMBINED = 0x80000000u,
};

// Data-base information of a registered key. A negative flags word (bit 31) marks an algorithm whose
// operations run together in one combined run.
struct PGMALGO_DB_INFO {
    int flags = 0;
    PGMALGO_ENGINE_TYPE engine_type = PGMALGO_ENGINE_RESERVED;
    std::string operation; // the operation part of the key ("PROGRAM", "EXAMINE", ...)
    uint32_t mask_bit = 0; // the element operation-mask bit the operation answers (0: none)
};

class PGMALGO_STRING {
public:
    // Short upper-case name of an engine type, "UNKNOWN" outside the table.
    static std::string get_engine_type_name(PGMALGO_ENGINE_TYPE type);
};

using PGMALGO_PROGRESS_FUNC = void (*)(unsigned int percent);
