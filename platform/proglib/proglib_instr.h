// PGM_INSTR_NAME: index into a device's instruction table. A device keeps one code per entry;
// PGM_INSTR_UNDEFINED_CODE marks an entry the device does not have.
#pragma once

enum PGM_INSTR_NAME : int
{
    PGM_INSTR_BYPASS = 0,
    PGM_INSTR_SAMPLE = 1,              // boundary-scan capture
    PGM_INSTR_EXTEST = 2,              // boundary-scan release
    PGM_INSTR_IDCODE = 3,
    PGM_INSTR_USERCODE = 4,
    PGM_INSTR_ENABLE_ISP = 5,
    PGM_INSTR_ISP_CLAMP = 6,           // ISP entry with I/O clamp
    PGM_INSTR_ISP_EXIT = 7,
    PGM_INSTR_ISC_ADDRESS = 10,
    PGM_INSTR_ISC_ERASE = 11,
    PGM_INSTR_CONFIGURE = 12,
    PGM_INSTR_MARGIN_READ_0 = 13,
    PGM_INSTR_MARGIN_READ_1 = 14,
    PGM_INSTR_ISC_READ = 15,
    PGM_INSTR_STATUS = 16,
    PGM_INSTR_STARTUP = 19,
    PGM_INSTR_IOCSR = 22,              // before configuration with halt-on-chip; IOCSR reconfiguration
    PGM_INSTR_USER0 = 23,              // debug-hub data scan
    PGM_INSTR_USER1 = 24,              // debug-hub instruction-field scan
    PGM_INSTR_BGP_ENABLE = 25,
    PGM_INSTR_BGP_EXIT = 26,
    PGM_INSTR_INITIATE_CONFIG = 28,
    // Design-security key programming.
    PGM_INSTR_KEY_FUSE_PROGRAM = 29,       // fuse bits, with the programming pins driven
    PGM_INSTR_KEY_NV_ENABLE = 30,          // allows the non-volatile key to be programmed
    PGM_INSTR_KEY_NV_PROGRAM = 31,
    PGM_INSTR_KEY_VOLATILE_PROGRAM = 32,
    PGM_INSTR_KEY_STATUS = 33,
    PGM_INSTR_KEY_NV_SECURE = 34,          // exclusive-secure, non-volatile key
    PGM_INSTR_KEY_VOLATILE_SECURE = 35,    // exclusive-secure, volatile key
    PGM_INSTR_KEY_NV_LOCK = 36,
    PGM_INSTR_KEY_ENABLE = 37,
    PGM_INSTR_CONFIG_GUARD_0 = 38,
    PGM_INSTR_CONFIG_GUARD_1 = 39,
    PGM_INSTR_PRECHECK = 40,
    PGM_INSTR_ISC_PROGRAM = 44,
    PGM_INSTR_DSM_ICB_PROGRAM = 45,
    PGM_INSTR_DSM_CLEAR = 47,
    PGM_INSTR_ISP_STATUS = 48,
    PGM_INSTR_KEY_NV_PREPARE = 52,
    PGM_INSTR_TAMPER_FUSE_ENABLE = 53,
    PGM_INSTR_TAMPER_FUSE_PROGRAM = 54,
    PGM_INSTR_COUNT = 78,
};

constexpr unsigned PGM_INSTR_UNDEFINED_CODE = 1023;
