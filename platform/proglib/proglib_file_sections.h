// The sections of a programming file's container (proglib_container.h) that the device file reader
// acts on. One table serves both ways, as the header values do (proglib_header_values.h, the rows of
// the named-value section): the reader fills a bitfield row by row, and a file written back from a
// chain element (PGMIO_ELEMENT_FILE) states each section the element holds, so that it programs the
// device as the first file did. A section the reader comes to act on is one row here, read and
// written alike.
//
// What an element holds of a section: its data sections (configuration data, user flash, flash
// blocks, partial-reconfiguration mask, I/O configuration, flash key) are those of its data, which an
// examine may have replaced with what it read; what the file says of its design beside the data (its
// device, texts, words, grade, option record and header values) stays with the element through an
// examine (PGM_ELEMENT_FILE::info).
#pragma once

#include "platform/proglib/proglib_container.h"

#include <span>
#include <string>
#include <vector>

class PGMIO_BITFIELD;
class PGM_CHAIN_ELEMENT;
class ZOZ_EZIICE;
struct PGMIO_DATA_BLOCK;

// The reading of one file's sections into a bitfield.
struct PGMIO_SECTIONS_READ
{
    // A data section and the block of the bitfield that takes its bits once every section is read
    // and checked (the device file reader hands them over without copying the file's bulk).
    struct DATA
    {
        PGMIO_SECTION_BITS bits;
        PGMIO_DATA_BLOCK* block;
    };

    const PGMIO_CONTAINER_READER& reader;
    const std::string& file_name;      // for messages
    PGMIO_BITFIELD& bitfield;
    const ZOZ_EZIICE* device = nullptr;
    std::vector<DATA> data;

    // Posts that the file is malformed (what is wrong with it); false.
    bool bad(const char* what) const;
    // Posts that the file names a device nobody knows; false.
    bool unknown_device(const std::string& name) const;
};

struct PGMIO_FILE_SECTION
{
    PGMIO_SECTION_TAG tag;
    const char* name;
    // Reads the file's sections of the tag (none, one, or each of a repeatable tag); false after a
    // message when one is malformed or names what cannot be.
    bool (*read)(PGMIO_SECTIONS_READ& reading);
    // Writes the sections of the tag that the element holds, `data` being its data.
    void (*write)(const PGM_CHAIN_ELEMENT& element, const PGMIO_BITFIELD& data, PGMIO_CONTAINER_WRITER& writer);
};

// Every section the reader acts on, in the order a written file holds them (the device first).
std::span<const PGMIO_FILE_SECTION> pgmio_file_sections();

// A serial configuration device's file gives its flash's image twice: as its configuration data, and
// as flash blocks, parts of that image at their addresses (the blocks say where a run works). Once the
// data sections are handed over: a file of blocks alone gets the image built from them, blank (0xFF)
// between them; a block whose bytes differ from the configuration data, or lie past its end, refuses
// the file. False after a message.
bool pgmio_join_own_flash_image(PGMIO_SECTIONS_READ& reading);

// The creator a file written back from an element names when the element's file named none.
inline constexpr const char* PGMIO_EXAMINE_CREATOR = "Programmer examine";
