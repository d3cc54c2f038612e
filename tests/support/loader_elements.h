// Chain elements of FPGAs whose flash sits behind a loader on the FPGA's debug hub, built the way a
// programming file with a flash image builds them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class PGM_CHAIN_ELEMENT;
class ZOZ_EZIICE;

// A serial configuration device of `bits` bits, for images the device database has no part for
// (its parts hold 1 Mbit and more): an image named for a few KiB keeps a run's read-back short, and
// one for cascaded flashes names their whole size. One device per size, kept for the process.
const ZOZ_EZIICE* pgmtest_serial_flash_device(std::uint64_t bits);

// An element of the FPGA `part` whose one flash child (device `density`, e.g. "FLASH_128MBIT")
// takes `data` with the operations `ops`; `loader_marks` route it to a loader, `display_name` names
// the flash as a file would (a NAND loader serves only a child named "NAND_...").
std::unique_ptr<PGM_CHAIN_ELEMENT> pgmtest_loader_element(const std::vector<std::uint8_t>& data, const char* density,
                                                          unsigned ops, unsigned loader_marks = 0,
                                                          const char* display_name = "", const char* part = "ar5c10");
// The same with the flash child's device given.
std::unique_ptr<PGM_CHAIN_ELEMENT> pgmtest_loader_element(const std::vector<std::uint8_t>& data, const ZOZ_EZIICE* flash,
                                                          unsigned ops, unsigned loader_marks = 0,
                                                          const char* display_name = "", const char* part = "ar5c10");
