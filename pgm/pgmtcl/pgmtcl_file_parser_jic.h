// Report on a JTAG Indirect Configuration File (JIC): the descriptive packets of its packet stream
// as the group "JIC Header", then the flash image of its flash-data packet described by the
// flash-image analyser. The packet stream, its type names, the header reader and the describer are
// shared with the POF report.
//
// File: "JIC" and a NUL (or "POF" and a NUL), 4 bytes not read, u32 packet count, then the packets.
// Packet: u16 type tag, the data length (u64 for tag 66, u32 for every other tag), the data.
#pragma once

#include "pgm/pgmtcl/pgmtcl_file_parser_rpd.h"

#include <cstdint>
#include <string>
#include <vector>

// The packet-type name of a tag; tag 0 has the empty name, a tag not in the table the name "Unknown".
std::string pof_packet_type_name(uint16_t tag);

struct PGMTCL_PACKET_HEADER
{
    std::string name;
    uint64_t length = 0; // of the data
};

// Where the flash image lies in the file.
struct PGMTCL_FLASH_SPAN
{
    uint32_t offset = 0;
    uint32_t length = 0;
};

class PGMTCL_FILE_PARSER_JIC : public PGMTCL_FILE_PARSER_RPD
{
public:
    PGMTCL_FILE_PARSER_JIC(FIO_PATH file_path, Tcl_Interp* tcl_interp);
    ~PGMTCL_FILE_PARSER_JIC() override;

    bool read_file_info(std::vector<PGMTCL_FILE_INFO_SECTION>& sections) override;
    bool read_opened_file(const std::shared_ptr<BITASM_FILE_SOURCE>& file,
                          std::vector<PGMTCL_FILE_INFO_SECTION>& sections) override;

protected:
    using FILE_BYTES = BITASM_DATA; // the loaded file, read through pgmtcl_report_bytes.h

    // The stream's packets, one by one: the walk of both reports. Each read is checked against the
    // file; what does not fit is posted as a corrupted file and ends the walk with false.
    class PACKET_WALK
    {
    public:
        PACKET_WALK(const PGMTCL_FILE_PARSER_JIC& report, const FILE_BYTES& file, const char* tag);
        // False, with nothing posted, for another tag; false, posted, for a file too short.
        bool start();
        // The next packet's header and data offset; false at the end of the count or, posted, when
        // the packet does not lie inside the file.
        bool next(PGMTCL_PACKET_HEADER& header, uint32_t& data_offset);
        bool failed() const { return m_failed; }

    private:
        const PGMTCL_FILE_PARSER_JIC& m_report;
        const FILE_BYTES& m_file;
        const char* m_tag;
        uint32_t m_count = 0;
        uint32_t m_read = 0;
        uint64_t m_offset = 12;
        bool m_failed = false;
    };

    // Reads the tag at offset and the length after it; false when they do not lie in the file.
    static bool read_packet_header(const FILE_BYTES& file, uint64_t offset, PGMTCL_PACKET_HEADER& header);
    // Appends the packet's rows and, for a flash-data packet, sets the span. False, posted, when the
    // fields the packet needs are not inside it or its flash image is not inside the file.
    bool describe_packet(const FILE_BYTES& file, uint32_t data_offset, const PGMTCL_PACKET_HEADER& header,
                         PGMTCL_FLASH_SPAN& span, ITEMS& items) const;
    bool read_jic_packets(const FILE_BYTES& file, PGMTCL_FLASH_SPAN& span,
                          std::vector<PGMTCL_FILE_INFO_SECTION>& sections) const;

    void post_corrupted_stream(const std::string& detail) const { post_corrupted_file("corrupted", detail); }
};
