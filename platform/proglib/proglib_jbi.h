// PGMIO_JBI_JTAG: helpers for STAPL byte-code files (.jbc): the file header, the NOTE table, the
// compressed arrays of the data section, and the small integer and string helpers the byte-code
// player uses.
//
// File layout (all words big-endian, offsets from the start of the file; v = 0 for format 1,
// whose magic is "JAM\0", and 1 for format 2, "JAM\1"):
//
//   0         magic                         24 + 8v   code section
//   4         action table (format 2)       28 + 8v   end of the code section
//   8         procedure table (format 2)    40 + 8v   action count (format 2)
//   4 + 8v    string table                  44 + 8v   procedure count (format 2)
//   8 + 8v    NOTE table                    44 + 16v  NOTE count
//   16 + 8v   symbol table                  48 + 16v  symbol count
//   20 + 8v   data section                  32 + 8v   where the file's CRC is
// A format 1 header is 52 bytes, a format 2 header 68; a file holds more than its header.
//
// The file's CRC is the CRC-16/CCITT (pgmio_crc16, started with 0xFFFF) of every byte of the file
// but the two of the CRC itself, stored big-endian at the offset the word at 32 + 8v names, past
// the header; the assembler puts it at the file's end, after the code. The player checks it before
// it plays anything. A file without one (the word 0) is refused as one whose CRC does not match:
// every byte-code file this project writes carries one, and a word that could switch the check off
// would let the damage it is there to find pass.
//
// Tables: an action is 12 bytes (name, description, first procedure index); a procedure 13 bytes
// (name, next procedure index or 0xFFFFFFFF, attribute byte: 0 always run, 1 optional, 2
// recommended, code offset); a symbol 11 bytes in format 1 (attribute byte, 16-bit name, value,
// size) and 13 in format 2 (32-bit name). Names are string-table offsets; code offsets count from
// the code section. A symbol's attribute says what it is (JBI_SYMBOL_* bits): a scalar whose value
// is its initial value, or an array of `size` elements whose value is the data-section offset of
// its initial data.
//
// A NOTE entry is two words: the string-table offsets of its key and of its value. Strings are
// NUL-terminated. Every offset read from a file is checked against the file's length.
//
// A compressed array is a big-endian word holding the uncompressed byte count, then a bit stream
// read least significant bit first: a 0 bit and 8 bits give one literal byte; a 1 bit, an offset
// of bits_required(bytes produced so far) bits and an 8-bit length copy length bytes from that
// far back (copies may overlap what they produce, which repeats short runs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the byte-code header says, every offset already checked against the file's length.
struct PGMIO_JBI_HEADER
{
    unsigned format = 0;                 // 1 or 2
    std::uint64_t action_table = 0;      // format 2
    std::uint64_t procedure_table = 0;   // format 2
    std::uint64_t note_table = 0;
    std::uint64_t string_table = 0;
    std::uint64_t symbol_table = 0;
    std::uint64_t data_section = 0;
    std::uint64_t code_section = 0;
    std::uint64_t code_end = 0;
    std::uint64_t action_count = 0;      // format 2
    std::uint64_t procedure_count = 0;   // format 2
    std::uint64_t note_count = 0;
    std::uint64_t symbol_count = 0;
};

class PGMIO_JBI_JTAG
{
public:
    // Result codes shared with the byte-code player.
    enum : int
    {
        JBI_SUCCESS = 0,
        JBI_OUT_OF_MEMORY = 1,
        JBI_IO_ERROR = 2,
        JBI_NOT_FOUND = 4,
        JBI_CRC_ERROR = 9,
    };

    // Symbol attribute bits; 0x80 is left for the player's own use.
    enum : unsigned char
    {
        JBI_SYMBOL_COMPRESSED = 0x02,   // the initial data is a compressed array
        JBI_SYMBOL_INITIALISED = 0x04,  // the value (or data) is the initial one
        JBI_SYMBOL_ARRAY = 0x08,
        JBI_SYMBOL_INTEGER = 0x10,      // an array of 32-bit integers (else of Booleans)
    };

    static constexpr std::uint32_t MAGIC_FORMAT_1 = 0x4A414D00;
    static constexpr std::uint32_t MAGIC_FORMAT_2 = 0x4A414D01;
    static constexpr std::size_t ACTION_ENTRY_SIZE = 12;
    static constexpr std::size_t PROCEDURE_ENTRY_SIZE = 13;
    static constexpr std::size_t NOTE_ENTRY_SIZE = 8;
    // A procedure index that ends a chain of procedures.
    static constexpr std::uint32_t NO_PROCEDURE = 0xFFFFFFFF;

    static std::size_t symbol_entry_size(unsigned format) { return format == 1 ? 11 : 13; }
    // A file must be longer than its header: a format-2 header's last word (the symbol count) ends
    // at byte 68, so a shorter file would have it read past its end.
    static std::uint64_t header_size(unsigned format) { return format == 1 ? 52 : 68; }
    // The header word that names where the file's CRC is.
    static unsigned crc_word_offset(unsigned format) { return 32 + 8 * (format - 1); }
    // The longest header: the bytes of a file that tell its format and what its header describes.
    static constexpr std::size_t HEADER_MOST = 68;
    // The bytes the header describes, from the file's first head_length bytes: up to the last byte
    // a table, a section or the CRC it places reaches, or the two bytes of a CRC right after the
    // code (where the assembler puts it), and at least one past the header. 0 when they hold no
    // whole byte-code header.
    static std::uint64_t jbi_described_length(const unsigned char* head, std::uint64_t head_length);

    // The file's format (1 or 2) by its magic, when it holds more than that format's header; else 0.
    static unsigned jbi_format(const unsigned char* file, std::uint64_t length);
    // Checks the file's CRC: JBI_SUCCESS, JBI_CRC_ERROR when it does not match or the file has none
    // (or no room for it), JBI_IO_ERROR when the file is no byte code (jbi_format is 0).
    static int jbi_check_crc(const unsigned char* file, std::uint64_t length);
    // The CRC of a file whose CRC takes the two bytes at crc_at (crc_at + 2 <= length).
    static std::uint16_t jbi_file_crc(const unsigned char* file, std::uint64_t length, std::uint64_t crc_at);

    // Reads and checks the header: the whole header present, the tables inside the file (each
    // table's entries too), the code section inside the file. JBI_SUCCESS or JBI_IO_ERROR.
    static int jbi_read_header(const unsigned char* file, std::uint64_t length, PGMIO_JBI_HEADER* header);

    // The NUL-terminated string at `offset` of the string table, or null when it does not end
    // inside the file.
    static const char* jbi_get_string(const unsigned char* file, std::uint64_t length, const PGMIO_JBI_HEADER& header,
                                      std::uint64_t offset);

    // Looks up the NOTE `key` (case-insensitive) from NOTE index `first` on; copies its value into
    // value (always terminated, cut to size). JBI_SUCCESS, JBI_NOT_FOUND, or JBI_IO_ERROR for a
    // damaged file.
    static int jbi_get_note(const unsigned char* file, std::uint64_t length, std::uint64_t first, const char* key,
                            char* value, std::size_t size);

    // Expands a compressed array (source starts with its length word) into destination; returns
    // the bytes produced, which fall short of the length word on damaged data. format is the
    // file's format (both use the same stream).
    static std::uint64_t jbi_uncompress(const unsigned char* source, std::uint64_t source_length,
                                        unsigned char* destination, std::uint64_t destination_length, unsigned format);
    // Bits needed to write n (at least 1).
    static unsigned jbi_bits_required(std::uint64_t n);

    // Big-endian words at any alignment.
    static std::uint32_t jbi_get_dword(const unsigned char* p);
    static void jbi_make_dword(unsigned char* p, std::uint32_t value);

    // A decimal integer with an optional sign, as 32 bits (longer numbers wrap); 0 for no number.
    static std::int32_t jbi_atol(const char* text);
    // value in decimal; buffer holds at least 12 characters.
    static void jbi_ltoa(char* buffer, std::int32_t value);
    static std::size_t jbi_strlen(const char* text);
    // Copies at most size - 1 characters and terminates.
    static void jbi_strncpy(char* destination, const char* source, std::size_t size);
    // Case-insensitive comparison: < 0, 0, > 0.
    static int jbi_stricmp(const char* a, const char* b);

    // The actions a byte-code file offers, as the bits the engine's byte-code road reads: 0x04
    // PROGRAM, 0x08 CONFIGURE, 0x20 KEY_PROGRAM, 0x40 KEY_CONFIGURE, 0x80 a procedure named
    // DO_KEY_SECURE. A format 1 file is one program steered by its init list: 0x04. Not a byte-code
    // file: 0.
    static std::uint32_t jbi_device_type(const unsigned char* file, std::uint64_t length);
    // The names of the actions a format 2 file's header lists, in its order; none for a format 1
    // file (one program, no actions) or a file that is not byte code.
    static std::vector<std::string> jbi_action_names(const unsigned char* file, std::uint64_t length);
    // Whether an optional step the init list turns on (DO_VERIFY, ...) is one the file takes: a
    // format 2 file has a procedure of that name; a format 1 file is steered by the list itself.
    static bool jbi_offers_step(const unsigned char* file, std::uint64_t length, const char* procedure);

private:
    static bool has_procedure(const unsigned char* file, std::uint64_t length, const PGMIO_JBI_HEADER& header,
                              const char* procedure);
};
