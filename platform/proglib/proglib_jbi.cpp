/*
 * Reads and checks byte-code files held in a caller's buffer, and supplies the stream decoder and
 * text helpers that go with them. The functions keep no state between calls: each takes the file's
 * bytes and length again. The lookups of notes, actions and procedures rest on jbi_read_header,
 * whose bounds checks let them index table entries without further tests; strings get their own
 * check in jbi_get_string. None of these lookups runs the CRC check, so a caller that needs it
 * calls jbi_check_crc itself.
 */
#include "platform/proglib/proglib_jbi.h"

#include "platform/proglib/proglib_common_crc.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

namespace
{
// A table of count entries of entry_size bytes at offset lies inside the file.
bool table_fits(std::uint64_t offset, std::uint64_t count, std::uint64_t entry_size, std::uint64_t length)
{
    // The first test keeps length - offset from wrapping, and dividing instead of multiplying
    // keeps a huge count from overflowing. With length 100, offset 76 and 8-byte entries, 24 / 8
    // allows 3 entries and refuses a fourth. An empty table may sit exactly at the file's end.
    return offset <= length && count <= (length - offset) / entry_size;
}

// Reads the stream of a compressed array bit by bit, least significant bit first.
class BIT_READER
{
public:
    BIT_READER(const unsigned char* bytes, std::uint64_t length) : m_bytes(bytes), m_bits(length * 8) {}

    // False when the stream ends first.
    bool read(unsigned count, std::uint64_t* value)
    {
        // m_position never passes m_bits, so the subtraction cannot wrap. A refused read consumes
        // no bits and leaves *value as it was.
        if (count > m_bits - m_position)
            return false;
        std::uint64_t result = 0;
        // The first bit read becomes bit 0 of the result: three bits read from a fresh byte 0x06
        // arrive as 0, 1, 1 and give 6.
        for (unsigned i = 0; i < count; ++i, ++m_position)
            result |= std::uint64_t((m_bytes[m_position >> 3] >> (m_position & 7)) & 1u) << i;
        *value = result;
        return true;
    }

private:
    const unsigned char* m_bytes;
    std::uint64_t m_bits;
    std::uint64_t m_position = 0;
};
} // namespace

std::uint32_t PGMIO_JBI_JTAG::jbi_get_dword(const unsigned char* p)
{
    // The bytes are widened before shifting, since a byte of 0x80 or more shifted by 24 as a plain
    // int would reach the sign bit.
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

void PGMIO_JBI_JTAG::jbi_make_dword(unsigned char* p, std::uint32_t value)
{
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

unsigned PGMIO_JBI_JTAG::jbi_format(const unsigned char* file, std::uint64_t length)
{
    if (file == nullptr || length < 4)
        return 0;
    const std::uint32_t magic = jbi_get_dword(file);
    const unsigned format = magic == MAGIC_FORMAT_1 ? 1 : magic == MAGIC_FORMAT_2 ? 2 : 0;
    // The length must exceed the header: 52 bytes with the format 1 magic give 0, 53 give 1.
    // Callers rely on this to read any header word once the result is nonzero.
    return format != 0 && length > header_size(format) ? format : 0;
}

std::uint16_t PGMIO_JBI_JTAG::jbi_file_crc(const unsigned char* file, std::uint64_t length, std::uint64_t crc_at)
{
    // The first run's result seeds the second, so the CRC comes out as if its own two bytes were
    // cut from the file. The caller must ensure crc_at + 2 <= length, or the second length wraps.
    // With the CRC at the very end, the second run covers no bytes.
    const std::uint16_t before = pgmio_crc16(0xFFFF, file, crc_at);
    return pgmio_crc16(before, file + crc_at + 2, length - crc_at - 2);
}

int PGMIO_JBI_JTAG::jbi_check_crc(const unsigned char* file, std::uint64_t length)
{
    const unsigned format = jbi_format(file, length);
    if (format == 0)
        return JBI_IO_ERROR;
    const std::uint64_t crc_at = jbi_get_dword(file + crc_word_offset(format));
    // length - 2 cannot wrap, because jbi_format already required more than a header. In a format
    // 2 file of 100 bytes, positions 68 to 98 are accepted; a word of 0 fails the first test.
    if (crc_at < header_size(format) || crc_at > length - 2)
        return JBI_CRC_ERROR;
    const auto stored = static_cast<std::uint16_t>(file[crc_at] << 8 | file[crc_at + 1]);
    return jbi_file_crc(file, length, crc_at) == stored ? JBI_SUCCESS : JBI_CRC_ERROR;
}

namespace
{
// The header's words of a file of the format (its first header_size(format) bytes present).
PGMIO_JBI_HEADER header_words(const unsigned char* file, unsigned format)
{
    PGMIO_JBI_HEADER h;
    h.format = format;
    // Format 2 has two more words at the front, which moves the section offsets by 8, and two more
    // counts, which moves the last two counts by 16. So the symbol count is at 48 in format 1 and
    // at 64 in format 2.
    const unsigned v = h.format - 1;
    const auto word = [file](unsigned offset) { return std::uint64_t(PGMIO_JBI_JTAG::jbi_get_dword(file + offset)); };
    // For format 1 these fields keep their zero defaults, so the later table checks and loops
    // treat both tables as empty.
    if (h.format == 2)
    {
        h.action_table = word(4);
        h.procedure_table = word(8);
        h.action_count = word(40 + 8 * v);
        h.procedure_count = word(44 + 8 * v);
    }
    h.string_table = word(4 + 8 * v);
    h.note_table = word(8 + 8 * v);
    h.symbol_table = word(16 + 8 * v);
    h.data_section = word(20 + 8 * v);
    h.code_section = word(24 + 8 * v);
    h.code_end = word(28 + 8 * v);
    h.note_count = word(44 + 16 * v);
    h.symbol_count = word(48 + 16 * v);
    return h;
}
} // namespace

std::uint64_t PGMIO_JBI_JTAG::jbi_described_length(const unsigned char* head, std::uint64_t head_length)
{
    if (head == nullptr || head_length < 4)
        return 0;
    const std::uint32_t magic = jbi_get_dword(head);
    const unsigned format = magic == MAGIC_FORMAT_1 ? 1 : magic == MAGIC_FORMAT_2 ? 2 : 0;
    // A head of exactly header_size bytes is enough here, unlike in jbi_format, because the caller
    // may hold only the start of the file.
    if (format == 0 || head_length < header_size(format))
        return 0;
    const PGMIO_JBI_HEADER h = header_words(head, format);
    // Offsets and counts come from 32-bit words and entries are at most 13 bytes, so this 64-bit
    // sum cannot overflow. A table without entries still contributes its offset.
    const auto table_end = [](std::uint64_t offset, std::uint64_t count, std::uint64_t entry_size) {
        return offset + count * entry_size;
    };
    // The largest end wins. If the code ends at 200 and the CRC word is 0, the candidates are 202
    // and 2, and 202 stands unless a table reaches further. The result is what the header claims
    // and may exceed the bytes at hand.
    const std::uint64_t ends[] = {
        header_size(format) + 1, h.string_table, h.data_section,
        // The CRC after the code, where the assembler puts it, even where the word naming it is
        // damaged or 0 (then the player names the file's CRC as not matching).
        h.code_end + 2, std::uint64_t(jbi_get_dword(head + crc_word_offset(format))) + 2,
        table_end(h.note_table, h.note_count, NOTE_ENTRY_SIZE),
        table_end(h.symbol_table, h.symbol_count, symbol_entry_size(format)),
        table_end(h.action_table, h.action_count, ACTION_ENTRY_SIZE),
        table_end(h.procedure_table, h.procedure_count, PROCEDURE_ENTRY_SIZE),
    };
    return *std::max_element(std::begin(ends), std::end(ends));
}

int PGMIO_JBI_JTAG::jbi_read_header(const unsigned char* file, std::uint64_t length, PGMIO_JBI_HEADER* header)
{
    const unsigned format = jbi_format(file, length);
    if (format == 0)
        return JBI_IO_ERROR;
    const PGMIO_JBI_HEADER h = header_words(file, format);

    // *header is written only when every test passes, so a caller never sees a partly checked
    // header.
    const bool fits = h.string_table <= length && h.data_section <= length && h.code_section <= h.code_end &&
                      h.code_end <= length && table_fits(h.note_table, h.note_count, NOTE_ENTRY_SIZE, length) &&
                      table_fits(h.symbol_table, h.symbol_count, symbol_entry_size(h.format), length) &&
                      table_fits(h.action_table, h.action_count, ACTION_ENTRY_SIZE, length) &&
                      table_fits(h.procedure_table, h.procedure_count, PROCEDURE_ENTRY_SIZE, length);
    if (!fits)
        return JBI_IO_ERROR;
    *header = h;
    return JBI_SUCCESS;
}

const char* PGMIO_JBI_JTAG::jbi_get_string(const unsigned char* file, std::uint64_t length,
                                           const PGMIO_JBI_HEADER& header, std::uint64_t offset)
{
    const std::uint64_t start = header.string_table + offset;
    if (offset >= length || start >= length)
        return nullptr;
    // The search is bounded by the file's end, not by the string table's, whose size the header
    // does not give. The returned pointer points into the file's buffer and lives only as long as
    // it.
    const void* end = std::memchr(file + start, 0, length - start);
    return end != nullptr ? reinterpret_cast<const char*>(file + start) : nullptr;
}

int PGMIO_JBI_JTAG::jbi_get_note(const unsigned char* file, std::uint64_t length, std::uint64_t first,
                                 const char* key, char* value, std::size_t size)
{
    PGMIO_JBI_HEADER header;
    if (key == nullptr || jbi_read_header(file, length, &header) != JBI_SUCCESS)
        return JBI_IO_ERROR;
    for (std::uint64_t i = first; i < header.note_count; ++i)
    {
        const unsigned char* entry = file + header.note_table + i * NOTE_ENTRY_SIZE;
        const char* note_key = jbi_get_string(file, length, header, jbi_get_dword(entry));
        const char* note_value = jbi_get_string(file, length, header, jbi_get_dword(entry + 4));
        // An unreadable entry ends the search with an error even if a later one would match;
        // entries after a match are never looked at.
        if (note_key == nullptr || note_value == nullptr)
            return JBI_IO_ERROR;
        if (jbi_stricmp(note_key, key) == 0)
        {
            // A null value or a size of 0 turns the call into a test for the note's presence.
            if (value != nullptr && size > 0)
                jbi_strncpy(value, note_value, size);
            return JBI_SUCCESS;
        }
    }
    return JBI_NOT_FOUND;
}

unsigned PGMIO_JBI_JTAG::jbi_bits_required(std::uint64_t n)
{
    unsigned bits = 1;
    // 0 and 1 need 1 bit, 255 needs 8 and 256 needs 9. The limit of 64 comes first because
    // shifting a 64-bit value by 64 is undefined.
    while (bits < 64 && (n >> bits) != 0)
        ++bits;
    return bits;
}

std::uint64_t PGMIO_JBI_JTAG::jbi_uncompress(const unsigned char* source, std::uint64_t source_length,
                                             unsigned char* destination, std::uint64_t destination_length,
                                             unsigned format)
{
    if (source == nullptr || destination == nullptr || source_length < 4)
        return 0;
    // The length word is cut to the destination's room, so a short buffer receives the start of
    // the array and no write goes past it.
    std::uint64_t wanted = jbi_get_dword(source);
    if (wanted > destination_length)
        wanted = destination_length;
    BIT_READER in(source + 4, source_length - 4);
    std::uint64_t produced = 0;
    while (produced < wanted)
    {
        std::uint64_t flag = 0;
        if (!in.read(1, &flag))
            break;
        if (flag == 0)
        {
            std::uint64_t byte = 0;
            if (!in.read(8, &byte))
                break;
            destination[produced++] = static_cast<unsigned char>(byte);
            continue;
        }
        std::uint64_t offset = 0;
        std::uint64_t count = 0;
        // The offset's width grows with the output, so it must be computed from produced before
        // the copy: 1 bit after one byte, 9 bits after 256.
        if (!in.read(jbi_bits_required(produced), &offset) || !in.read(8, &count))
            break;
        // A copy cannot come first: with nothing produced, an offset of 0 or 1 is refused.
        // Stopping here keeps the bytes already written and returns their count.
        if (offset == 0 || offset > produced || count == 0)
            break;
        // Copying must go forward byte by byte, since the source may include bytes this same copy
        // writes. After a literal 0xAA, offset 1 and count 5 give six bytes of 0xAA. A count
        // running past wanted is cut.
        for (; count > 0 && produced < wanted; --count, ++produced)
            destination[produced] = destination[produced - offset];
    }
    return produced;
}

std::int32_t PGMIO_JBI_JTAG::jbi_atol(const char* text)
{
    if (text == nullptr)
        return 0;
    while (*text == ' ' || *text == '\t')
        ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    // Unsigned arithmetic makes long numbers wrap instead of being undefined, and lets
    // "-2147483648" come out exactly. Reading stops at the first non-digit, so "12ab" gives 12.
    std::uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = value * 10u + std::uint32_t(*text - '0');
    return static_cast<std::int32_t>(negative ? 0u - value : value);
}

void PGMIO_JBI_JTAG::jbi_ltoa(char* buffer, std::int32_t value)
{
    char digits[12];
    unsigned count = 0;
    // Negating as unsigned also works for the lowest value, whose magnitude 2147483648 does not
    // fit a signed 32-bit integer.
    std::uint32_t magnitude = value < 0 ? 0u - std::uint32_t(value) : std::uint32_t(value);
    // Digits come out lowest first and are written back in reverse: -305 collects 5, 0, 3. The
    // body runs once even for 0, which yields "0".
    do
    {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        *buffer++ = '-';
    while (count > 0)
        *buffer++ = digits[--count];
    *buffer = '\0';
}

std::size_t PGMIO_JBI_JTAG::jbi_strlen(const char* text) { return text != nullptr ? std::strlen(text) : 0; }

void PGMIO_JBI_JTAG::jbi_strncpy(char* destination, const char* source, std::size_t size)
{
    if (destination == nullptr || size == 0)
        return;
    std::size_t i = 0;
    // i + 1 < size reserves the last place for the terminator: size 4 turns "ABCDE" into "ABC". A
    // null source gives an empty string.
    for (; source != nullptr && i + 1 < size && source[i] != '\0'; ++i)
        destination[i] = source[i];
    destination[i] = '\0';
}

int PGMIO_JBI_JTAG::jbi_stricmp(const char* a, const char* b)
{
    for (;; ++a, ++b)
    {
        // The cast matters because toupper is undefined for negative values, which a plain char
        // above 0x7F can be.
        const int ca = std::toupper(static_cast<unsigned char>(*a));
        const int cb = std::toupper(static_cast<unsigned char>(*b));
        // A shorter string meets its terminator first and sorts lower: "AB" against "ABC" gives 0
        // - 'C'. Neither pointer may be null.
        if (ca != cb || ca == 0)
            return ca - cb;
    }
}

std::uint32_t PGMIO_JBI_JTAG::jbi_device_type(const unsigned char* file, std::uint64_t length)
{
    PGMIO_JBI_HEADER header;
    if (jbi_read_header(file, length, &header) != JBI_SUCCESS)
        return 0;
    if (header.format == 1)
        return 0x04;
    struct NAMED_BIT
    {
        const char* name;
        std::uint32_t bit;
    };
    static constexpr NAMED_BIT ACTION_BITS[] = {
        {"PROGRAM", 0x04}, {"CONFIGURE", 0x08}, {"KEY_PROGRAM", 0x20}, {"KEY_CONFIGURE", 0x40}};
    std::uint32_t type = 0;
    // Whole names are compared, so KEY_PROGRAM does not also set PROGRAM's bit. Actions PROGRAM
    // and CONFIGURE with a DO_KEY_SECURE procedure give 0x04 | 0x08 | 0x80 = 0x8C.
    for (const std::string& name : jbi_action_names(file, length))
        for (const NAMED_BIT& row : ACTION_BITS)
            if (jbi_stricmp(name.c_str(), row.name) == 0)
                type |= row.bit;
    if (has_procedure(file, length, header, "DO_KEY_SECURE"))
        type |= 0x80;
    return type;
}

std::vector<std::string> PGMIO_JBI_JTAG::jbi_action_names(const unsigned char* file, std::uint64_t length)
{
    PGMIO_JBI_HEADER header;
    std::vector<std::string> names;
    if (jbi_read_header(file, length, &header) != JBI_SUCCESS || header.format != 2)
        return names;
    // An action whose name cannot be read is left out, so a position in the result need not equal
    // the action's index in the table.
    for (std::uint64_t i = 0; i < header.action_count; ++i)
        if (const char* name = jbi_get_string(file, length, header,
                                              jbi_get_dword(file + header.action_table + i * ACTION_ENTRY_SIZE)))
            names.emplace_back(name);
    return names;
}

bool PGMIO_JBI_JTAG::jbi_offers_step(const unsigned char* file, std::uint64_t length, const char* procedure)
{
    PGMIO_JBI_HEADER header;
    if (jbi_read_header(file, length, &header) != JBI_SUCCESS)
        return false;
    // Format 1 is answered first because its procedure count is 0, and the search would find
    // nothing.
    return header.format == 1 || has_procedure(file, length, header, procedure);
}

bool PGMIO_JBI_JTAG::has_procedure(const unsigned char* file, std::uint64_t length, const PGMIO_JBI_HEADER& header,
                                   const char* procedure)
{
    // The table is walked by index, not along the next-procedure links, so a procedure no action
    // leads to is found too. The header must come from a successful jbi_read_header, which keeps
    // these entry reads inside the file.
    for (std::uint64_t i = 0; i < header.procedure_count; ++i)
    {
        const char* name = jbi_get_string(file, length, header,
                                          jbi_get_dword(file + header.procedure_table + i * PROCEDURE_ENTRY_SIZE));
        if (name != nullptr && jbi_stricmp(name, procedure) == 0)
            return true;
    }
    return false;
}
