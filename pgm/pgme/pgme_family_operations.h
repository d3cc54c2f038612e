// What each device family is offered, in one table: the operation masks
// PGME_PROGRAMMER::device_is_legal answers for the family in each mode. What a road (the family in a
// mode, on one of its parts, with a kind of file) does with them, where it does less or more, is
// pgmrun's road table (app/pgmrun_road_table.h).
#pragma once

#include <span>

class ZOZ_EZIICE;

struct PGME_FAMILY_OPERATIONS
{
    unsigned family;        // the user family type (pgme_user_family)
    unsigned socket;        // offered in the socket-adapter mode; 0: the mode does not serve it
    unsigned jtag;          // offered in the JTAG mode; 0: the mode gives it no mask of its own
    unsigned jtag_narrow;   // offered in the JTAG mode for the narrower case device_is_legal tells
                            // by the file: a flash FPGA's configuration file, a serial flash or card
                            // named without a file
    unsigned active_serial; // offered in the active-serial mode
};

// The family's row; null for a family the table does not hold (no device a description can ask
// work of).
const PGME_FAMILY_OPERATIONS* pgme_family_operations(unsigned family);
std::span<const PGME_FAMILY_OPERATIONS> pgme_family_operations_table();

// The bits of childN that the road of each flash loader acts on: the serial flash, quad-SPI, NAND
// and CFI flash loaders and an SDM device's flash all run erase (with program), examine,
// blank-check, program and verify stages over a flash block (pgme_jtag_sequence.cpp's loader
// stages; pgmalgo_qspi_algorithm.cpp's run_one for the SDM device's flash), and nothing else.
constexpr unsigned PGME_LOADER_CHILD_ROAD = 0x8F;

// The bit that holds a device's pins at its I/O pin states while the device is in ISP: the
// algorithms that act on it (flash CPLD, flash FPGA, KQ1) preset the pins as they enter ISP for
// another stage, so asked alone it does nothing.
constexpr unsigned PGME_HOLD_PINS = 0x40;

// The SDM devices' operations that are asked alone, beside their configuration (ops=0x1): the
// special operation, the debug trace, and the blank-check and examine of the flash their file lays
// out (check_chain's flash-operations rule).
constexpr unsigned PGME_SDM_ALONE_OPERATIONS[] = {0x800, 0x1000, 0x08, 0x04};
// Whether the mask is one of those operations asked alone of a device that takes them (an SDM
// device: flash operations in JTAG mode).
bool pgme_sdm_alone_operation(const ZOZ_EZIICE* device, unsigned mask);
