// The flashes that take one image from a programming file: the serial flash and the quad-SPI
// loaders write one flash block from address 0, and the quad-SPI flash behind an SDM device takes
// one block at its start address. A file of several blocks would see every block after the first
// dropped, so such files are refused before a run touches any device.
#pragma once

#include <vector>

class PGM_CHAIN_ELEMENT;

// Before a JTAG run: every element that asks for work on such a flash (a child with a mask) holds a
// file of one block that the flash takes (from address 0 where it is written from there; with data
// for the quad-SPI loader, which pads nothing). False, with 22502 naming the file, the device's
// number and its name, for the first that does not.
bool pgme_one_image_files_are_usable(const std::vector<PGM_CHAIN_ELEMENT*>& chain);
