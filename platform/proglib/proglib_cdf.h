// PGMIO_CDF: chain descriptions, the text files that list a chain's devices in chain order with
// each device's programming file and operations.
//
//   # a comment; blank lines are ignored
//   PGMCDF 1                          first line: the format and its version
//   mode JTAG                         PS, JTAG_SOCKET, JTAG or AS (programming modes 0..3), any case
//   value 0x0                         a caller's word, kept with the chain
//   device ar5c10 ops=0x1 file="designs/top.sof"
//   device PGM_DUMMY_PART ir=4 ops=0x0  a TAP the JTAG server hides, of 4 bits
//   device ts1s40 ops=0x3 file="boot.pof" display="U7" child0=0x1
//   device BOARD_CPLD ir=8 ops=0x0    a device without an IDCODE
//
// One "device" line per chain position, position 0 first (nearest TDI), at most 64 positions (the
// JTAG server scans no more). After the device name come key=value fields in any order, each at most
// once: ops (the operation mask, PGM_OP_* bits, hexadecimal with
// 0x or decimal; required), file (the programming file; a relative path is relative to the chain
// description's folder), display (the name shown to users), childN (the operation mask of child N
// of the element) and ir (the IR length, 2 to 32: a name the device database does not know then
// stands for a device known to the chain by that length alone, without an IDCODE or with one the
// JTAG server knows no length for; PGM_DUMMY_PART, a hidden TAP, takes any length; another known
// device must have that length). A NUL byte anywhere is refused. Texts are in double quotes with \"
// and \\ as escapes; a name without blanks or quotes may go bare.
//
// Reading the files too (read_files), the reader also refuses a childN beyond the programming file's
// flash blocks, a key file whose key does not fill the device's key register, and a further file the
// element's operations would read (helper, pr_file, ips, fuseN, ccert_file) that cannot be read.
#pragma once

#include "platform/corelib/corelib_fileio.h"
#include "platform/proglib/proglib_io_types.h"

#include <string>
#include <string_view>
#include <vector>

class PGM_CHAIN_ELEMENT;
struct PGM_ELEMENT_SETUP;

class PGMIO_CDF
{
public:
    // Reads a chain description and appends one new element per device to `chain` (the caller
    // owns them). The text is read once and parsed in place; reading stops at a NUL byte. A device the index does not know goes to `update` (when given), which may rename
    // it. With `read_files` each element's programming file is read into it. On failure a message
    // names the file and line, and `chain`, `mode` and `value` are left as they were.
    static bool read(const FIO_PATH& path, PGM_PROGRAMMING_MODE& mode, std::vector<PGM_CHAIN_ELEMENT*>& chain,
                     unsigned long& value, PGM_UPDATE_DEVICE_FN update, bool read_files);
    static bool write(const FIO_PATH& path, PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain,
                      unsigned long value);

    // The same on text; `source` names the text in messages; relative file paths stay as written.
    static bool parse_text(const std::string& text, const std::string& source, PGM_PROGRAMMING_MODE& mode,
                           std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned long& value, PGM_UPDATE_DEVICE_FN update,
                           bool read_files);
    // The same, with relative file paths taken as relative to `folder` (none when empty).
    static bool parse_text_in(std::string_view text, const std::string& source, const std::string& folder,
                              PGM_PROGRAMMING_MODE& mode, std::vector<PGM_CHAIN_ELEMENT*>& chain,
                              unsigned long& value, PGM_UPDATE_DEVICE_FN update, bool read_files);
    // What is wrong with a child's operation mask ("bits 0x100 are no operation (...)"); "" when
    // every bit names an operation.
    static std::string child_mask_fault(unsigned long mask);
    // False (and a message naming `target`) when an element has no device.
    static bool format_text(PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain,
                            unsigned long value, const std::string& target, std::string* text);

    // The element's further fields as the description writes them (" pr_ops=0x1 volatile_key=1"),
    // those that hold their default left out, and so are the fields named in `skip`.
    static std::string setup_fields(const PGM_ELEMENT_SETUP& setup, const std::vector<std::string>& skip = {});

    static const char* mode_name(PGM_PROGRAMMING_MODE mode);
    // The mode of a name of the mode line (PS, JTAG_SOCKET, JTAG, AS), in any case.
    static bool mode_of_name(const std::string& name, PGM_PROGRAMMING_MODE& mode);
};
