/*
 * Walks a stream of tagged packets and turns it into report rows and the place of a flash image.
 * PACKET_WALK finds each packet and checks its bounds, describe_packet turns it into rows or a
 * span, and read_jic_packets drives both until the packet count is used up. The span then goes to
 * the flash-image analyser, which works on a view of the loaded file. A walk must be started
 * before next() is called, and its failed() must be asked afterwards. Errors are posted where they
 * are found, so callers only pass false on.
 */
#include "pgm/pgmtcl/pgmtcl_file_parser_jic.h"

#include "pgm/pgmtcl/pgmtcl_report_bytes.h"
#include "platform/corelib/corelib_memory.h"
#include "platform/proglib/proglib_common.h"

#include <cstring>

namespace {

struct PACKET_TYPE
{
    uint16_t tag;
    const char* name;
};

// Packet-type names by tag, in tag order.
constexpr PACKET_TYPE POF_PACKET_TYPE_NAMES[] = {
    {1, "Creator ID"},
    {2, "Device Name"},
    {3, "Comment Text"},
    {8, "Terminator"},
    {17, "Logical Address and Data 32"},
    {26, "CFG FLASH Option Register"},
    {27, "CFG FLASH Device Name"},
    {28, "CFG FLASH Data"},
    {30, "JIC Scheme"},
    {35, "ASC Mode"},
    {66, "CFG Generic Flash Data"},
};

// The one tag with a 64-bit length, which makes its packet header 10 bytes (2 + 8) where the
// others take 6 (2 + 4).
constexpr uint16_t GENERIC_FLASH_DATA_TAG = 66;
// Must equal the table's name for tag 66: next() compares names, not tags, to place the data after
// the longer header.
const char* const GENERIC_FLASH_DATA = "CFG Generic Flash Data";
constexpr uint32_t PACKET_COUNT_OFFSET = 8;
constexpr uint32_t FIRST_PACKET = 12;

// The rows of each packet that has any: a text, a CRC, the flash data.
enum PACKET_KIND
{
    PACKET_TEXT,
    PACKET_CRC,
    PACKET_FLASH_DATA,
    PACKET_GENERIC_FLASH_DATA,
};

// Matched to a packet by name, so a name here must be spelt as in the type table. The label is
// null for the flash-data kinds, whose handling never reads it.
struct PACKET_ROW
{
    const char* name;
    PACKET_KIND kind;
    const char* label;
};

constexpr PACKET_ROW DESCRIBED_PACKETS[] = {
    {"Creator ID", PACKET_TEXT, "Creator"},
    {"Device Name", PACKET_TEXT, "Device name"},
    {"CFG FLASH Device Name", PACKET_TEXT, "Flash device"},
    {"Terminator", PACKET_CRC, "CRC"},
    {"CFG FLASH Data", PACKET_FLASH_DATA, nullptr},
    {"Logical Address and Data 32", PACKET_FLASH_DATA, nullptr},
    {"CFG Generic Flash Data", PACKET_GENERIC_FLASH_DATA, nullptr},
};

// Offsets in the data of the flash-data packets.
constexpr uint32_t FLASH_DATA_BITS = 6;
constexpr uint32_t FLASH_DATA_IMAGE = 12;
// Layout of the generic packet's data: a 2-byte version at 0, the 4-byte chip-select mask at 2,
// the 4-byte erase size at 6, and the image from 10 to the end.
constexpr uint32_t GENERIC_MASK = 2;
constexpr uint32_t GENERIC_ERASE_SIZE = 6;
constexpr uint32_t GENERIC_IMAGE = 10;

} // namespace

std::string pof_packet_type_name(uint16_t tag)
{
    if (tag == 0)
        return {};
    for (const PACKET_TYPE& type : POF_PACKET_TYPE_NAMES)
        if (type.tag == tag)
            return type.name;
    return "Unknown";
}

// The walk keeps references to the report and the file and the bare tag pointer, so all three must
// outlive it.
PGMTCL_FILE_PARSER_JIC::PACKET_WALK::PACKET_WALK(const PGMTCL_FILE_PARSER_JIC& report, const FILE_BYTES& file,
                                                 const char* tag)
    : m_report(report), m_file(file), m_tag(tag)
{
}

bool PGMTCL_FILE_PARSER_JIC::PACKET_WALK::start()
{
    if (!fits(m_file, 0, 4)) {
        m_report.post_corrupted_stream("The file is too short for its tag");
        m_failed = true;
        return false;
    }
    // A different tag leaves m_failed unset, so failed() does not report it; callers must test the
    // result of start() itself.
    if (text_at(m_file, 0, 4) != m_tag)
        return false;
    if (!fits(m_file, PACKET_COUNT_OFFSET, 4)) {
        m_report.post_corrupted_stream("The file is too short for its packet count");
        m_failed = true;
        return false;
    }
    m_count = dword_at(m_file, PACKET_COUNT_OFFSET);
    m_offset = FIRST_PACKET;
    return true;
}

// Steps from packet to packet by their lengths. A packet at offset 12 with tag 1 and length 5 has
// its data at 18, and the next packet is expected at 23. A count of zero ends the walk at once.
bool PGMTCL_FILE_PARSER_JIC::PACKET_WALK::next(PGMTCL_PACKET_HEADER& header, uint32_t& data_offset)
{
    if (m_failed || m_read == m_count)
        return false;
    // When the header cannot be read, header keeps the previous packet's values and the data
    // offset worked out from them means nothing; testing read first keeps both out of the bounds
    // check.
    const bool read = read_packet_header(m_file, m_offset, header);
    const uint64_t data = m_offset + (header.name == GENERIC_FLASH_DATA ? 10 : 6);
    if (!read || !fits(m_file, data, header.length)) {
        m_report.post_corrupted_stream(MEM_DETAIL::stl_raw_sprintf(
            "Packet %u of %u at offset 0x%08llX runs past the end of the file", m_read + 1, m_count,
            static_cast<unsigned long long>(m_offset)));
        m_failed = true;
        return false;
    }
    // The position was computed in 64 bits so that adding the header size cannot wrap; it is
    // narrowed only after the bounds check has passed.
    data_offset = uint32_t(data);
    m_offset = data + header.length;
    ++m_read;
    return true;
}

PGMTCL_FILE_PARSER_JIC::PGMTCL_FILE_PARSER_JIC(FIO_PATH file_path, Tcl_Interp* tcl_interp)
    : PGMTCL_FILE_PARSER_RPD(std::move(file_path), tcl_interp)
{
}

PGMTCL_FILE_PARSER_JIC::~PGMTCL_FILE_PARSER_JIC() = default;

// Checks in two steps because the tag decides how wide the length is: 2 bytes for the tag, then 8
// or 4 more. header is written only when both fit. Whether the data itself fits is left to the
// caller.
bool PGMTCL_FILE_PARSER_JIC::read_packet_header(const FILE_BYTES& file, uint64_t offset, PGMTCL_PACKET_HEADER& header)
{
    if (!fits(file, offset, 2))
        return false;
    const uint16_t tag = word_at(file, offset);
    const bool long_length = tag == GENERIC_FLASH_DATA_TAG;
    if (!fits(file, offset + 2, long_length ? 8 : 4))
        return false;
    header.name = pof_packet_type_name(tag);
    header.length = long_length ? qword_at(file, offset + 2) : dword_at(file, offset + 2);
    return true;
}

// A packet without a row in DESCRIBED_PACKETS is skipped as a success. Only the flash-data kinds
// write span, so in a JIC stream with several such packets the last one decides which image is
// analysed.
bool PGMTCL_FILE_PARSER_JIC::describe_packet(const FILE_BYTES& file, uint32_t data_offset,
                                             const PGMTCL_PACKET_HEADER& header, PGMTCL_FLASH_SPAN& span,
                                             ITEMS& items) const
{
    const PACKET_ROW* row = nullptr;
    for (const PACKET_ROW& described : DESCRIBED_PACKETS)
        if (header.name == described.name)
            row = &described;
    if (!row)
        return true;
    // The walk has checked that the data lies in the file; each field must lie in the data.
    const BITASM_DATA data = bitasm_view(file, data_offset, uint32_t(header.length), 0);
    // Returns true after posting when the data is shorter than needed, so each case must call it
    // before reading its fixed fields.
    auto missing = [&](uint64_t needed) {
        if (header.length >= needed)
            return false;
        post_corrupted_stream(MEM_DETAIL::stl_raw_sprintf("The %s packet at offset 0x%08X holds %llu bytes, not %llu",
                                                          header.name.c_str(), data_offset,
                                                          static_cast<unsigned long long>(header.length),
                                                          static_cast<unsigned long long>(needed)));
        return true;
    };
    switch (row->kind) {
    case PACKET_TEXT: {
        // A text without its NUL ends with the packet.
        const std::string text = bytes_at(data, 0, data.size);
        // With no NUL, find gives npos and substr keeps the whole text; with one, the padding
        // after it is dropped.
        items.emplace_back(row->label, text.substr(0, text.find('\0')));
        return true;
    }
    case PACKET_CRC:
        if (missing(2))
            return false;
        items.emplace_back(row->label, word_to_hex_string(word_at(data, 0)));
        return true;
    case PACKET_FLASH_DATA: {
        if (missing(FLASH_DATA_IMAGE))
            return false;
        // The field counts bits, so 4096 gives an image of 512 bytes.
        const uint32_t length = dword_at(data, FLASH_DATA_BITS) / 8;
        // This length comes from the packet's own bit count, not from header.length, so the walk's
        // check does not cover it and the file bound is tested here.
        if (!fits(file, uint64_t(data_offset) + FLASH_DATA_IMAGE, length)) {
            post_corrupted_stream(MEM_DETAIL::stl_raw_sprintf(
                "The flash data of %u bytes at offset 0x%08X runs past the end of the file", length,
                data_offset + FLASH_DATA_IMAGE));
            return false;
        }
        span = {data_offset + FLASH_DATA_IMAGE, length};
        return true;
    }
    case PACKET_GENERIC_FLASH_DATA: {
        if (missing(GENERIC_IMAGE))
            return false;
        items.emplace_back("Version", MEM_DETAIL::stl_raw_sprintf("%d", int(word_at(data, 0))));
        std::string connected;
        const uint32_t mask = dword_at(data, GENERIC_MASK);
        // Only bits 0 to 3 are looked at. A mask of 0x5 gives "nCS0 nCS2 ", with the trailing
        // space.
        for (unsigned select = 0; select < 4; ++select)
            if ((mask >> select) & 1u)
                connected += MEM_DETAIL::stl_raw_sprintf("nCS%u ", select);
        items.emplace_back("Flash connected", connected);
        // The shift turns bytes into whole kilobytes: 65536 is shown as 64KB.
        items.emplace_back("Minimum erase size",
                           MEM_DETAIL::stl_raw_sprintf("%dKB", int(dword_at(data, GENERIC_ERASE_SIZE) >> 10)));
        // The walk has checked that the data, and so the image, lies in the file.
        span = {data_offset + GENERIC_IMAGE, uint32_t(header.length - GENERIC_IMAGE)};
        return true;
    }
    }
    return true;
}

// Rows are gathered locally and pushed only after the whole walk has succeeded, so a damaged
// stream adds no "JIC Header" group.
bool PGMTCL_FILE_PARSER_JIC::read_jic_packets(const FILE_BYTES& file, PGMTCL_FLASH_SPAN& span,
                                              std::vector<PGMTCL_FILE_INFO_SECTION>& sections) const
{
    PACKET_WALK walk(*this, file, "JIC");
    if (!walk.start())
        return false;
    ITEMS items;
    PGMTCL_PACKET_HEADER header;
    uint32_t data_offset = 0;
    while (walk.next(header, data_offset))
        if (!describe_packet(file, data_offset, header, span, items))
            return false;
    // next() returns false both at the end of the count and on a bad packet; only failed() tells
    // the two apart.
    if (walk.failed())
        return false;
    sections.push_back({"", {{"JIC Header", std::move(items)}}});
    return true;
}

bool PGMTCL_FILE_PARSER_JIC::read_file_info(std::vector<PGMTCL_FILE_INFO_SECTION>& sections)
{
    const LOADED_FILE loaded = load_file(true);
    return loaded && read_opened_file(loaded, sections);
}

// The watch is set before the first read and source_changed() is asked last, so a change it
// reports makes the result false even after a good analysis. Sections already added stay in the
// list. Without a flash-data packet the span keeps offset 0 and length 0, and the analyser is
// given that empty view.
bool PGMTCL_FILE_PARSER_JIC::read_opened_file(const LOADED_FILE& loaded, std::vector<PGMTCL_FILE_INFO_SECTION>& sections)
{
    watch_source(loaded);
    const FILE_BYTES file = view_of(loaded, 0, loaded->size());
    PGMTCL_FLASH_SPAN span;
    if (!read_jic_packets(file, span, sections))
        return false;
    // The image is analysed where it lies in the file.
    return analyze_flash_image(m_file_path.fullpath(), sections, view_of(loaded, span.offset, span.length)) &&
           !source_changed();
}
