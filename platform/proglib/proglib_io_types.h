// Small shared types of the programmer I/O library: operation-mask bits, programming modes,
// configuration schemes, POF block kinds and the chain element's flag bits.
#pragma once

#include <cstdint>
#include <string>

// Operation bits of a chain element (and of each of its children).
enum : unsigned int
{
    PGM_OP_PROGRAM = 0x01,
    PGM_OP_VERIFY = 0x02,
    PGM_OP_BLANK_CHECK = 0x04,
    PGM_OP_EXAMINE = 0x08,
    PGM_OP_SECURE = 0x10,
    PGM_OP_CHECKSUM = 0x20,
    PGM_OP_ERASE = 0x80,
    // A bit a chain description may set that no algorithm reads: left out wherever operations count.
    PGM_OP_IGNORED = 0x200,
    // The erase stage serves elements that ask for erase or program.
    PGM_OP_ERASE_STAGE = PGM_OP_ERASE | PGM_OP_PROGRAM,
    // Erase, program, verify, blank-check and examine together.
    PGM_OP_ALL_BASIC = 0x8F,
};

// Mode argument of the engine's driver and of the chain-description reader.
enum PGM_PROGRAMMING_MODE : int
{
    PGM_MODE_PASSIVE_SERIAL = 0,
    PGM_MODE_JTAG_SOCKET = 1,
    PGM_MODE_JTAG = 2,
    PGM_MODE_ACTIVE_SERIAL = 3,
};

// How a configuration bitstream is laid out for the cable.
enum PGMIO_CONFIG_SCHEME : int
{
    PGMIO_SCHEME_DEFAULT = 0,
    PGMIO_SCHEME_PASSIVE_SERIAL = 1,
    PGMIO_SCHEME_ACTIVE_SERIAL = 2,
};

// Kinds of child blocks of a programming file; block 8 is a flash behind the device.
enum PGM_POF_BLOCK : int
{
    PGM_POF_BLOCK_CFM = 0,
    PGM_POF_BLOCK_UFM = 1,
    PGM_POF_BLOCK_FLASH = 8,
};

// What a child of a programming file holds in the device's own flash; the flash FPGA algorithm picks
// the children it works on by it.
enum PGM_FLASH_MAP_TYPE : int
{
    PGM_FLASH_MAP_NONE = 0,
    PGM_FLASH_MAP_CFM = 2,   // the configuration flash
    PGM_FLASH_MAP_UFM = 4,   // the user flash
};

// A flash FPGA's configuration-flash sectors (the flash-FPGA algorithm's block numbers).
enum PGM_FLASH_BLOCK : int
{
    PGM_FLASH_BLOCK_INVALID = -1,
    PGM_FLASH_BLOCK_CFM2 = 3,
    PGM_FLASH_BLOCK_CFM1 = 4,
    PGM_FLASH_BLOCK_CFM0 = 5,
};

// Answer of a chain-description reader's callback that may rename an outdated device.
enum PGM_UPDATE_DEVICE_CODE : int
{
    PGM_UPDATE_DEVICE_KEEP = 0,
    PGM_UPDATE_DEVICE_RENAMED = 1,
    PGM_UPDATE_DEVICE_REFUSE = 2,
};

using PGM_UPDATE_DEVICE_FN = PGM_UPDATE_DEVICE_CODE (*)(std::string* device_name, std::string* file_path,
                                                        std::string* message);

// Bits of the chain element's flag byte.
enum : std::uint8_t
{
    PGM_ELEMENT_FLAG_SFL_MARK_1 = 0x01,
    PGM_ELEMENT_FLAG_SFL_MARK_2 = 0x02,
    PGM_ELEMENT_FLAG_NO_CHILD_MASKS = 0x04,
    PGM_ELEMENT_FLAG_HANDLED_BY_SDM = 0x08,
    PGM_ELEMENT_FLAG_PART_DATABASE = 0x20,
};

// Bits of the element's loader-mark byte (two marks per flash-loader kind).
enum : std::uint8_t
{
    PGM_LOADER_MARK_PFL_1 = 0x01,
    PGM_LOADER_MARK_PFL_2 = 0x02,
    PGM_LOADER_MARK_QPFL_1 = 0x04,
    PGM_LOADER_MARK_QPFL_2 = 0x08,
    PGM_LOADER_MARK_NPFL_1 = 0x10,
    PGM_LOADER_MARK_NPFL_2 = 0x20,
};
