// The most bytes a raw programming file can need, told before it is read whole: a file larger than
// that is refused unread, naming its size, the most and why.
//
//   .rbf  a bitstream: the largest any device takes, an SDM device's, which carries its firmware
//         and is kept in its configuration flash (devdb_bitstream_most); not the configuration
//         data of the device its line names, as a region's bitstream (pr_file=) goes on its
//         FPGA's line and is not bounded by that FPGA's configuration data
//   .rpd  a flash image (and the .bin the Tcl package writes to a flash): the largest flash the
//         flash database knows (serial, quad-SPI, CFI and NAND flashes)
//   .jbc  byte code: what its header describes, up to the last byte a table, section or the CRC
//         it places reaches; a file whose first word is no byte-code header is bounded as STAPL
//         text
//   .jam  STAPL text: the program pgmrun export writes for the longest chain, each position's
//         configuration data in hexadecimal
#pragma once

#include "platform/corelib/corelib_fileio.h"

#include <cstdint>
#include <optional>
#include <string>

struct PGMIO_RAW_FILE_MOST
{
    std::uint64_t bytes = 0;
    std::string why;   // what the most is: "the largest flash the flash database knows (KRNQ1024)"
};

// The most a raw file of the extension can need; `file` is the file, opened, whose header a kind
// may read. Nothing for an extension that is no raw programming file.
std::optional<PGMIO_RAW_FILE_MOST> pgmio_raw_file_most(FIO_EXTENSION_TYPE type, const FIO_FILE_READER& file);

// The most a flash image can need: the largest flash the flash database knows.
PGMIO_RAW_FILE_MOST pgmio_flash_image_most();

// Why the opened file is refused by its size ("it is N bytes, more than WHY (M)"), or "".
std::string pgmio_raw_file_size_fault(FIO_EXTENSION_TYPE type, const FIO_FILE_READER& file);
// The same words for any file against a most.
std::string pgmio_size_fault(std::uint64_t size, const PGMIO_RAW_FILE_MOST& most);
