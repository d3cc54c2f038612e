// Files that programming runs write from what an SDM device read back: text files, the device
// information file and unsigned certificates.
#include "platform/proglib/proglib_f2p.h"

#include "platform/proglib/algo/pgmalgo_records.h"
#include "platform/proglib/bitstream/pgmio_compact_cert_reader.h"
#include "platform/proglib/bitstream/pgmio_compact_cert_writer.h"
#include "platform/proglib/proglib_common.h"

#include <fmt/format.h>

namespace
{
constexpr uint32_t k_f2p_packet_chip_id = 11;
constexpr uint32_t k_packet_challenge = 12;
// Every packet body starts after this many bytes, and the size a packet reports counts them too.
constexpr std::size_t k_f2p_packet_header = 4;
constexpr std::size_t k_challenge_bytes = 4;
constexpr uint32_t k_cert_subtype = 1;

// The bytes of the manager's first packet of that type after its header; null when there is none or
// it holds fewer than `need` bytes after the header. Valid while the manager lives.
const unsigned char* packet_body(const PGMALGO_TRACE_LOG_MGR& packets, uint32_t type, std::size_t need)
{
    uint32_t size = 0;
    const uint8_t* packet = packets.get_packet(type, size, false);
    // The size is checked with the header included: a chip id body of 8 bytes needs a packet of at
    // least 12. The pointer returned is already past the header.
    return packet && size >= k_f2p_packet_header + need ? packet + k_f2p_packet_header : nullptr;
}
} // namespace

bool PGMIO_F2P::create_output_text_file(const std::string& name, const std::vector<std::string>& lines,
                                        std::string* reason)
{
    if (lines.empty())
        return false;
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return create_output_file(name, reinterpret_cast<const unsigned char*>(text.data()), text.size(), reason);
}

bool PGMIO_F2P::create_device_information_file(const std::string& name,
                                               const std::vector<PGMALGO_TRACE_LOG_PACKET>& packets,
                                               std::string* reason)
{
    // The two body pointers below point into this manager, so it has to live until the lines have
    // been formatted.
    PGMALGO_TRACE_LOG_MGR manager;
    manager.set_packet_list(packets);
    const unsigned char* chip_id = packet_body(manager, k_f2p_packet_chip_id, 8);
    const unsigned char* challenge = packet_body(manager, k_packet_challenge, k_challenge_bytes);
    // Both packets are needed before anything is written, so a missing one leaves no half-filled
    // file behind.
    if (!chip_id || !challenge)
        return false;
    // The widths pad with zeros to a fixed number of digits: a challenge of 0x1A2B is written as
    // 0x00001A2B.
    return create_output_text_file(name, {"PGMDEVINFO 1", fmt::format("chip_id 0x{:016X}", DER_URARIV::get_qword(chip_id)),
                                          fmt::format("security_challenge 0x{:08X}", DER_URARIV::get_dword(challenge))},
                                   reason);
}

bool PGMIO_F2P::create_cert(const std::string&, const std::string& name, const unsigned char* data, std::size_t n,
                            std::uint32_t type, const unsigned char* challenge, const std::vector<std::string>&,
                            unsigned, const std::string&, bool, std::string* reason)
{
    // The limit is subtracted from UINT32_MAX instead of added to n, so that the test itself
    // cannot overflow. It keeps header, data and challenge together within a 32-bit size.
    if (!data || n == 0 || !challenge || n > UINT32_MAX - PGMIO_COMPACT_CERT_HEADER_SIZE - k_challenge_bytes)
        return false;
    std::vector<unsigned char> payload(data, data + n);
    // The challenge comes last in the payload. Its length is not passed in, so the caller must
    // supply at least 4 bytes; 100 bytes of data make a payload of 104.
    payload.insert(payload.end(), challenge, challenge + k_challenge_bytes);
    const std::vector<unsigned char> bytes = PGMIO_COMPACT_CERT_WRITER::unsigned_cert_bytes(type, k_cert_subtype, payload);
    return create_output_file(name, bytes.data(), bytes.size(), reason);
}
