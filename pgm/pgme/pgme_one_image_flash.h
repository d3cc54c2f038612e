// The flashes that take one image from a programming file: the serial flash and the quad-SPI
// loaders write one flash block from address 0, and the quad-SPI flash behind an SDM device takes
// one block at its start address. A file of several blocks would see every block after the first
// dropped, so such files are refused before a run touches any device.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

class PGM_CHAIN_ELEMENT;

// An image's `n` bytes from an offset, where the image is its data followed by erased (0xFF) bytes
// that are never stored: a view into the data when the bytes lie inside it, else a copy in
// `padded`, so that only a row or page that reaches past the data is ever padded.
// The padding is out of line, so that the view, which nearly every page is, stays inlined.
std::span<const std::uint8_t> pgme_padded_image_bytes(std::span<const std::uint8_t> data, std::uint64_t offset,
                                                      std::uint64_t n, std::vector<std::uint8_t>& padded);
inline std::span<const std::uint8_t> pgme_image_bytes(std::span<const std::uint8_t> data, std::uint64_t offset,
                                                      std::uint64_t n, std::vector<std::uint8_t>& padded)
{
    if (offset <= data.size() && n <= data.size() - offset)
        return data.subspan(std::size_t(offset), std::size_t(n));
    return pgme_padded_image_bytes(data, offset, n, padded);
}

// Before a JTAG run: every element that asks for work on such a flash (a child with a mask) holds a
// file of one block that the flash takes (from address 0 where it is written from there; with data
// for the quad-SPI loader, which pads nothing). False, with 22502 naming the file, the device's
// number and its name, for the first that does not.
bool pgme_one_image_files_are_usable(const std::vector<PGM_CHAIN_ELEMENT*>& chain);
