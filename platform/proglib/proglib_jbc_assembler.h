// The assembler of STAPL byte-code files (.jbc): a readable listing in, the file's bytes out, in
// format 1 or format 2, with string, symbol, NOTE, action and procedure tables, code and compressed
// arrays. The chain writer makes its byte code through it, and tests build their programs with it.
//
// Listing, one statement per line, ';' starts a comment, names are case-sensitive:
//
//   FORMAT 2                              1 or 2 (default 2)
//   NOTE MAX_FREQUENCY "6000000"
//   SCALAR I                              a scalar, 0 at the start
//   SCALAR N = 10                         an initialised scalar
//   BOOLEAN SCAN[32]                      a zeroed Boolean array
//   BOOLEAN ID[32] = 0x020B10DD           initial bits in hexadecimal (last digit holds bits 0..3)
//   BOOLEAN DATA[4096] COMPRESSED = 0x... the same, stored compressed
//   INTEGER T[3] = 1 -2 3                 an array of integers
//   ACTION PROGRAM DO_CHECK MAIN           an action and its procedures, in order (format 2)
//   PROCEDURE DO_CHECK OPTIONAL            OPTIONAL, RECOMMENDED or nothing (always run)
//   label:
//     PSHL 5                              instructions by mnemonic; operands are numbers, "strings"
//     JMP label                           (string-table offsets), symbol names (indices), labels
//     ST DRPAUSE                          (code offsets) and TAP state names
//     BYTES 0x55 0x01                     raw code bytes (for malformed programs)
//
// In format 1 the code needs no PROCEDURE line; it runs from the start of the code section.
// Every file ends with its CRC (proglib_jbi.h), after the code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pgmio_jbc
{
// The file for a listing; a listing error throws std::runtime_error (for tests, which want the
// line that is wrong in their failure).
std::vector<unsigned char> assemble(const std::string& listing);
// The same, without exceptions: false and what is wrong in fault.
bool assemble(const std::string& listing, std::vector<unsigned char>* file, std::string* fault);

// Writes the file's CRC where its header's CRC word says; a word that leaves no room for it past
// the header (0, or past the end) first names the file's end, and the file grows by the CRC's two
// bytes. For callers that change an assembled file, or lay one out by hand, and want the player
// to read past its CRC check. Bytes without a byte-code magic are left alone.
void seal(std::vector<unsigned char>& file);

// The compressed form of bytes (length word first), as the file's compressed arrays hold it.
std::vector<unsigned char> compress(const std::vector<unsigned char>& bytes);

// The opcode of a mnemonic ("PSHL" -> 0x40); throws for an unknown one.
unsigned char opcode(const std::string& mnemonic);

// Header offsets of the file's words, by format (v = format - 1).
inline unsigned symbol_count_offset(unsigned format) { return 48 + 16 * (format - 1); }
inline unsigned code_end_offset(unsigned format) { return 28 + 8 * (format - 1); }
inline unsigned code_section_offset(unsigned format) { return 24 + 8 * (format - 1); }
inline unsigned note_count_offset(unsigned format) { return 44 + 16 * (format - 1); }

std::uint32_t get_word(const std::vector<unsigned char>& file, std::size_t offset);
void put_word(std::vector<unsigned char>& file, std::size_t offset, std::uint32_t value);
} // namespace pgmio_jbc
