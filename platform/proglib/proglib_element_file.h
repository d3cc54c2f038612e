// PGMIO_ELEMENT_FILE: what a chain element holds, written back as a programming file of its own, so
// that data a run examined into the element can be programmed again from a chain description.
//
// The file takes the form of the element's own file: a raw file (.rpd, .rbf) becomes the element's
// data bytes as they are; any other becomes a POF container with every section the device file
// reader acts on that the element holds (proglib_file_sections.h): the device, the texts and words of
// its file, its grade, the configuration data, the user flash, one flash block per child that holds
// data (its flash and start address, in child order), the masks and key its data carry, the option
// record and every header value the reader keeps (proglib_header_values.h: the serial flash cascade
// and mode word, the NAND image's reserved area, the quad-SPI loader and layout, the file's
// configuration scheme ...).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;

class PGMIO_ELEMENT_FILE
{
public:
    // The extension the file gets, lower case, without the dot ("pof", "rpd").
    static std::string extension_for(const PGM_CHAIN_ELEMENT& element);
    // The file's bytes; false when the element holds no data or has no device.
    static bool file_bytes(const PGM_CHAIN_ELEMENT& element, std::vector<std::uint8_t>* bytes);
    // True when the element's device takes an automotive grade (a flash CPLD, whose verify then adds
    // the margin reads) and the element read no programming file to take one from: the file written
    // from it carries no grade, whatever the part is.
    static bool grade_unknown(const PGM_CHAIN_ELEMENT& element);
};

// Writes the bytes to a new file that only its owner may read and write (mode 0600). The file is
// created exclusively: a file or a link already at the path is neither followed nor overwritten.
// 0 on success, else the errno of the failure (EEXIST when the path is taken).
int pgmio_write_new_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
