// The container format of SOF, POF and PMSF programming files, with its reader and writer. The
// device file reader and the bitstream analyser both read these files through this header.
//
// Layout (all integers little-endian):
//
//   header, 16 bytes
//     0   4  magic "PGMC"
//     4   2  kind: 1 SOF (SRAM configuration), 2 POF (flash / non-volatile programming),
//              3 PMSF (partial-reconfiguration mask settings)
//     6   2  format version, 1
//     8   4  number of sections that follow
//     12  4  CRC-32 (zlib polynomial) of every byte after the header
//   sections, one after the other, nothing between or after them
//     0   4  tag (PGMIO_SECTION_TAG)
//     4   4  payload length in bytes
//     8   n  payload
//
// Payloads by tag:
//   DEVICE, CREATOR, COMMENT   text (UTF-8, no terminator)
//   USERCODE, CHECKSUM         u32
//   CONFIG_DATA, USER_FLASH,   bit data: u64 bit count, then (count + 7) / 8 bytes; bit p of the
//   PR_MASK, IOCSR_DATA        data is bit p % 8 of byte p / 8 (IOCSR_DATA: the I/O configuration
//                              shifted again after start-up on devices that need it)
//   FLASH_BLOCK                data for a device behind this one (repeatable, in child order):
//                              u32 start address, u16 name length, the secondary device's name,
//                              then bit data as above
//   BLOCK_FLASHES              the flash of each FLASH_BLOCK, for a loader in front of several
//                              flashes: one u8 per FLASH_BLOCK section, in their order (0 the
//                              loader's first flash, at most 15). A file without it has every block
//                              on flash 0
//   KEY_DATA                   a flash FPGA's design-security key, 147 bytes: the 3-byte address
//                              register value of the key words (byte 0 holds register bits 0..7),
//                              the 16 bytes of the four key words, the 128 bytes of the 32 ICB
//                              words of key mode; shifted as they are
//   OPTIONS                    the file's option records, one serialized option message of
//                              options.proto; opaque to this library. The first OPTIONS section is
//                              the primary record, a second one the secondary record
//   NAMED_VALUE                one header value by name: u8 kind (0 flag, 1 integer, 2 bytes),
//                              u8 name length (1 to 255), the name, then the value: a u8 0 or 1, an
//                              i32, or the rest of the payload
//
// A file is refused when it is shorter than its header, its magic, kind or version is unknown, a
// section runs past the end, bytes follow the last section, or the CRC does not match. Tags the
// reader does not know are kept and skipped by the typed accessors, so newer writers can add
// sections. Which sections a kind needs is the device file reader's business, not the container's.
#pragma once

#include "platform/corelib/corelib_fileio.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

enum PGMIO_CONTAINER_KIND : std::uint16_t
{
    PGMIO_CONTAINER_SOF = 1,
    PGMIO_CONTAINER_POF = 2,
    PGMIO_CONTAINER_PMSF = 3,
};

// The kind a file's first bytes name when they begin a container's header; 0 when they do not (no
// magic, or a kind no reader knows). A look at the header only: the file is not checked.
unsigned pgmio_container_kind_of(std::span<const std::uint8_t> head);

enum PGMIO_SECTION_TAG : std::uint32_t
{
    PGMIO_TAG_DEVICE = 0x01,
    PGMIO_TAG_CREATOR = 0x02,
    PGMIO_TAG_COMMENT = 0x03,
    PGMIO_TAG_USERCODE = 0x04,
    PGMIO_TAG_CHECKSUM = 0x05,
    PGMIO_TAG_GRADE = 0x06,                 // u32: 1 for an automotive-grade part
    PGMIO_TAG_CONFIG_DATA = 0x10,
    PGMIO_TAG_USER_FLASH = 0x11,
    PGMIO_TAG_FLASH_BLOCK = 0x12,
    PGMIO_TAG_PR_MASK = 0x13,
    PGMIO_TAG_IOCSR_DATA = 0x14,
    PGMIO_TAG_KEY_DATA = 0x15,              // flash-FPGA key: 3 + 16 + 128 bytes (see below)
    PGMIO_TAG_BLOCK_FLASHES = 0x16,         // the loader flash of each flash block (see below)
    PGMIO_TAG_OPTIONS = 0x20,
    PGMIO_TAG_NAMED_VALUE = 0x21,
};

// The GRADE section's word for an automotive-grade part.
constexpr std::uint32_t PGMIO_GRADE_AUTOMOTIVE = 1;

constexpr std::size_t PGMIO_CONTAINER_HEADER_SIZE = 16;
constexpr std::uint16_t PGMIO_CONTAINER_VERSION = 1;

struct PGMIO_SECTION
{
    std::uint32_t tag = 0;
    std::size_t offset = 0;                 // of the payload, from the start of the file
    std::span<const std::uint8_t> payload;  // a view into the reader's bytes
    // The payload's bit data when the reader holds it apart (parse_apart): the payload is then
    // `payload` followed by these bytes. Empty otherwise.
    std::span<const std::uint8_t> bulk;
};

// A section as its header gives it: its tag, and where its payload lies in the file.
struct PGMIO_SECTION_HEADER
{
    std::uint32_t tag = 0;
    std::uint64_t payload_at = 0;
    std::uint32_t length = 0;
};

// A run of a file's bytes.
struct PGMIO_FILE_PART
{
    std::uint64_t first = 0;
    std::size_t size = 0;
};

// Bit data of a section.
struct PGMIO_SECTION_BITS
{
    std::uint64_t n_bits = 0;
    std::span<const std::uint8_t> bytes;
};

// A header value by name (section PGMIO_TAG_NAMED_VALUE): u8 kind, u8 name length, the name, then
// the value (kind 0 flag: one byte 0 or 1; kind 1 integer: four bytes; kind 2: the rest as bytes).
enum PGMIO_NAMED_VALUE_KIND : std::uint8_t
{
    PGMIO_NAMED_FLAG = 0,
    PGMIO_NAMED_INTEGER = 1,
    PGMIO_NAMED_BYTES = 2,
};

struct PGMIO_NAMED_VALUE
{
    PGMIO_NAMED_VALUE_KIND kind = PGMIO_NAMED_FLAG;
    std::string name;
    std::int32_t number = 0;                 // the flag (0/1) or the integer
    std::span<const std::uint8_t> bytes;     // kind 2: a view into the reader's bytes
};

struct PGMIO_SECTION_FLASH_BLOCK
{
    std::uint32_t start_address = 0;
    std::string device_name;
    PGMIO_SECTION_BITS data;
};

// The last flash a block can name (BLOCK_FLASHES): a loader has at most 16.
constexpr unsigned PGMIO_LAST_BLOCK_FLASH = 15;

// Why a BLOCK_FLASHES payload does not fit a file of n_blocks flash blocks (a count of its own, a
// flash beyond the last, the flashes out of order); null when it does.
const char* pgmio_block_flashes_fault(std::span<const std::uint8_t> flashes, std::size_t n_blocks);

// The bytes a flash block of `n_bits` from `start_address` covers on its flash, as reports and
// pgmrun's lines show them: "0x00000400-0x00000BFF", or "none (an empty block at 0x00000400)".
std::string pgmio_flash_block_addresses(std::uint32_t start_address, std::uint64_t n_bits);

// A flash block's place on its flash: its first byte address and its size in bits.
struct PGMIO_FLASH_SPAN
{
    std::uint64_t start_address = 0;
    std::uint64_t n_bits = 0;
};
// The first two spans of one flash that share a byte (indices into `spans`, the lower start first;
// of spans that start alike, the earlier first): whichever was written last would hide the other.
// Nothing when they lie apart; an empty span shares no byte.
std::optional<std::pair<std::size_t, std::size_t>> pgmio_overlapping_flash_spans(std::span<const PGMIO_FLASH_SPAN> spans);

// The CRC-32 a container's header holds (of every byte past the header), taken a piece at a time
// as the file is read, the pieces given in order from the file's start.
class PGMIO_CONTAINER_CRC
{
public:
    void add(const std::uint8_t* piece, std::size_t size);
    std::uint32_t value() const { return m_crc; }

private:
    std::uint64_t m_seen = 0;
    std::uint32_t m_crc = 0;
};

class PGMIO_CONTAINER_READER
{
public:
    // Parses a file's bytes (kept by the reader). False with get_error() set when they are not a
    // well-formed container.
    bool parse(MEM_BYTES bytes);
    // The same for bytes whose CRC was taken as they were read.
    bool parse(MEM_BYTES bytes, const PGMIO_CONTAINER_CRC& crc);
    // Parses bytes that stay the caller's (a mapped file), without copying them: the sections view
    // them, so they must outlive the reader's use.
    bool parse_view(std::span<const std::uint8_t> bytes);
    // The same, the CRC taken over the bytes as the file holds them, read a piece at a time (on
    // several threads for a large file) rather than through the view: only the headers of a mapped
    // file are touched, and a large file is never held in memory whole. `meanwhile`, when given, is
    // done on this thread while the CRC is taken, once the sections are parsed (never for a file
    // whose sections are malformed); whether the file stands is known only after it.
    bool parse_view(std::span<const std::uint8_t> bytes, const FIO_FILE_READER& file,
                    const std::function<void()>& meanwhile = {});
    // Reads and parses a file.
    bool read_file(const std::string& path);

    // Why the file cannot be a container, told from its header and its sections' headers alone (read
    // a window at a time, nothing else), as a parse would tell it; "" when they hold. A file is
    // judged so before it is read whole: a large file that is none is refused unread.
    static std::string layout_fault(const FIO_FILE_READER& file);
    // The text of the file's first section with the tag (its device, for one), read from that
    // section alone once the headers show the layout holds (nothing else is read, the CRC not
    // taken): false when the layout does not hold, no section has the tag, or its payload is longer
    // than `longest` or no text.
    static bool read_text_section(const FIO_FILE_READER& file, std::uint32_t tag, std::size_t longest,
                                  std::string* text);
    // Whether the file has a section with the tag, told from the headers alone as read_text_section
    // does (false when the layout does not hold).
    static bool has_section(const FIO_FILE_READER& file, std::uint32_t tag);
    // The bulk of a file: the bit data of the data section that holds at least half of the file,
    // found from the section headers alone (read a window at a time, nothing else). Empty when no
    // section does, or when the headers are malformed (the parse then tells why).
    static PGMIO_FILE_PART find_bulk(const FIO_FILE_READER& file);
    // Parses a file read in two buffers: `bulk` holds its bytes at `bulk_part` (see find_bulk),
    // `bytes` all the others in order; the CRC was taken as they were read. The section the bulk
    // belongs to views it as its bit data; take_bulk hands it over without a copy.
    bool parse_apart(MEM_BYTES bytes, MEM_BYTES bulk, PGMIO_FILE_PART bulk_part, const PGMIO_CONTAINER_CRC& crc);

    // Why the last parse failed ("" after a success).
    const std::string& get_error() const { return m_error; }
    PGMIO_CONTAINER_KIND get_kind() const { return m_kind; }
    const std::vector<PGMIO_SECTION>& get_sections() const { return m_sections; }
    const MEM_BYTES& get_bytes() const { return m_bytes; }
    // The bulk a file was parsed with (parse_apart); empty otherwise.
    const MEM_BYTES& get_bulk() const { return m_bulk; }

    // Hands over the bulk, so that it becomes its reader's data without a copy; the sections no
    // longer view it (the reader holds no sections afterwards).
    MEM_BYTES take_bulk();

    // The first section with the tag, or null.
    const PGMIO_SECTION* find(std::uint32_t tag) const;
    std::vector<const PGMIO_SECTION*> find_all(std::uint32_t tag) const;

    // Typed payloads; false when the payload is malformed.
    static bool decode_text(const PGMIO_SECTION& section, std::string* text);
    static bool decode_u32(const PGMIO_SECTION& section, std::uint32_t* value);
    static bool decode_bits(const PGMIO_SECTION& section, PGMIO_SECTION_BITS* bits);
    static bool decode_flash_block(const PGMIO_SECTION& section, PGMIO_SECTION_FLASH_BLOCK* block);
    static bool decode_named_value(const PGMIO_SECTION& section, PGMIO_NAMED_VALUE* value);

private:
    MEM_BYTES m_bytes;
    MEM_BYTES m_bulk;
    std::vector<PGMIO_SECTION> m_sections;
    PGMIO_CONTAINER_KIND m_kind = PGMIO_CONTAINER_SOF;
    std::string m_error;

    bool fail(std::string reason);
    // Walks the header and the sections' headers as layout_fault does, showing each section's header
    // to `visit` as it is met; the layout's fault, "" when it holds.
    static std::string walk_section_headers(const FIO_FILE_READER& file,
                                            const std::function<void(const PGMIO_SECTION_HEADER&)>& visit);
    // The CRC-32 of the parsed bytes from the given offset to their end.
    using CRC_OF = std::function<std::uint32_t(std::size_t)>;
    // `bytes` are the file's without `hole`, which is some section's bit data held elsewhere.
    bool parse_bytes(std::span<const std::uint8_t> bytes, const CRC_OF& crc_of, PGMIO_FILE_PART hole = {});
};

class PGMIO_CONTAINER_WRITER
{
public:
    explicit PGMIO_CONTAINER_WRITER(PGMIO_CONTAINER_KIND kind) : m_kind(kind) {}

    void add_raw(std::uint32_t tag, std::span<const std::uint8_t> payload);
    void add_text(std::uint32_t tag, const std::string& text);
    void add_u32(std::uint32_t tag, std::uint32_t value);
    void add_bits(std::uint32_t tag, const std::uint8_t* bytes, std::uint64_t n_bits);
    void add_flash_block(std::uint32_t start_address, const std::string& device_name, const std::uint8_t* bytes,
                         std::uint64_t n_bits);
    // A header value by name (PGMIO_TAG_NAMED_VALUE): a flag, or an integer.
    void add_named_flag(const std::string& name, bool value);
    void add_named_integer(const std::string& name, std::int32_t value);

    // The whole file.
    std::vector<std::uint8_t> bytes() const;
    bool write_file(const std::string& path) const;

private:
    PGMIO_CONTAINER_KIND m_kind;
    std::uint32_t m_count = 0;
    std::vector<std::uint8_t> m_body;
};
