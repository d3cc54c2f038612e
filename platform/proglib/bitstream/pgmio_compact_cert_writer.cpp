/*
 * Builds unsigned compact certificates and PUF files, and judges whether an existing certificate
 * is fit for a device. The building side takes the chip ID out of trace log packets, lays the
 * bytes out in one of two shared functions and returns them in a buffer or writes them through
 * PGMIO_F2P. The judging side leaves the signature analysis to BITASM_MGR, where an empty result
 * counts as a pass. The functions keep no state, and type and subtype ranges are tested by the
 * callers of the layout function, not in it.
 */
#include "platform/proglib/bitstream/pgmio_compact_cert_writer.h"

#include "platform/corelib/corelib_fileio.h"
#include "platform/proglib/algo/pgmalgo_records.h"
#include "platform/proglib/bitstream/bitasm_mgr.h"
#include "platform/proglib/bitstream/bitasm_byte_reader.h"
#include "platform/proglib/bitstream/pgmio_compact_cert_reader.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_f2p.h"
#include "platform/proglib/proglib_security_files.h"

#include <cstring>
#include <vector>

namespace
{
constexpr uint32_t k_puf_tag = 0x44465550; // "PUFD"
constexpr uint32_t k_packet_chip_id = 11;
constexpr std::size_t k_packet_header = 4;

uint32_t header_word(const unsigned char* data, std::size_t size, std::size_t offset)
{
    const BITASM_BYTE_READER reader(data, size);
    uint32_t magic = 0;
    uint32_t value = 0;
    // A real type or subtype starts at 1, so 0 can stand for a missing one. The stated length is
    // not compared with size here.
    if (!reader.read_u32(0, magic) || magic != PGMIO_COMPACT_CERT_MAGIC || !reader.read_u32(offset, value))
        return 0;
    return value;
}

void put_u32(std::vector<unsigned char>& bytes, uint32_t value)
{
    // The low byte goes first whatever the host's byte order: 0x54524343 becomes 43 43 52 54,
    // which reads "CCRT".
    for (unsigned i = 0; i < 4; ++i)
        bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// The chip ID bytes of the packets: the first chip-ID packet without its header; empty when none.
std::vector<unsigned char> chip_id_of(const std::vector<PGMALGO_TRACE_LOG_PACKET>* packets)
{
    if (!packets)
        return {};
    PGMALGO_TRACE_LOG_MGR manager;
    manager.set_packet_list(*packets);
    uint32_t size = 0;
    const uint8_t* packet = manager.get_packet(k_packet_chip_id, size, false);
    // A packet no longer than its header carries no ID and counts as none. A packet of 12 bytes
    // yields the 8 after the header.
    if (!packet || size <= k_packet_header)
        return {};
    return {packet + k_packet_header, packet + size};
}

bool in_range(const PGM_COMPACT_CERT::INFO& info)
{
    return info.type >= 1 && info.type <= PGMIO_COMPACT_CERT_MAX_TYPE && info.subtype >= 1 &&
           info.subtype <= PGMIO_COMPACT_CERT_MAX_SUBTYPE;
}
} // namespace

uint32_t PGMIO_COMPACT_CERT_WRITER::get_compact_cert_type(const unsigned char* data, std::size_t size)
{
    return header_word(data, size, 8);
}

uint32_t PGMIO_COMPACT_CERT_WRITER::get_compact_cert_subtype(const unsigned char* data, std::size_t size)
{
    return header_word(data, size, 12);
}

bool PGMIO_COMPACT_CERT_WRITER::verify_compact_cert_keychain(const ZOZ_EZIICE* device, const unsigned char* data,
                                                             std::size_t size)
{
    // The size limit has to come before the cast below, which would otherwise cut 0x100000010 down
    // to 0x10.
    if (!device || !device->is_sdm() || !data || size > UINT32_MAX)
        return false;
    std::vector<BITASM_SIGNATURE_CHAIN_INFO> chains;
    return BITASM_MGR::analyze_ccert_signature(data, static_cast<uint32_t>(size), chains).empty();
}

bool PGMIO_COMPACT_CERT_WRITER::is_programmable(const std::string& path, const PGM_CHAIN_ELEMENT* element)
{
    MEM_BYTES bytes;
    if (!element || !pgmio_read_security_file(path, &bytes, nullptr, "ccert"))
        return false;
    // The keychain check keeps its chain list to itself, so the analysis runs again here to obtain
    // one. An unsigned certificate can pass the analysis with no chains, hence the final test that
    // the list is not empty.
    std::vector<BITASM_SIGNATURE_CHAIN_INFO> chains;
    return verify_compact_cert_keychain(element->get_device(), bytes.data(), bytes.size()) &&
           BITASM_MGR::analyze_ccert_signature(bytes.data(), static_cast<uint32_t>(bytes.size()), chains).empty() &&
           !chains.empty();
}

unsigned char* PGMIO_COMPACT_CERT_WRITER::generate_compact_cert_data(
    uint32_t& size, const PGM_COMPACT_CERT::INFO& info, const std::vector<PGMALGO_TRACE_LOG_PACKET>* packets)
{
    // Cleared first, so that a null result comes with a size of 0.
    size = 0;
    if (!in_range(info))
        return nullptr;
    const std::vector<unsigned char> bytes = PGMIO_COMPACT_CERT_WRITER::unsigned_cert_bytes(info.type, info.subtype, chip_id_of(packets));
    // Ownership passes to the caller. The buffer is never of zero length, because the header alone
    // takes 20 bytes.
    auto* buffer = new unsigned char[bytes.size()];
    std::memcpy(buffer, bytes.data(), bytes.size());
    size = static_cast<uint32_t>(bytes.size());
    return buffer;
}

bool PGMIO_COMPACT_CERT_WRITER::create_compact_cert(const std::string& path, const PGM_COMPACT_CERT::INFO& info,
                                                    const std::vector<PGMALGO_TRACE_LOG_PACKET>& packets,
                                                    std::string* reason)
{
    const std::vector<unsigned char> chip_id = chip_id_of(&packets);
    // Stricter than generate_compact_cert_data(), which accepts packets without a chip ID and then
    // makes an empty payload. This refusal leaves reason untouched.
    if (chip_id.empty() || !in_range(info))
        return false;
    const std::vector<unsigned char> bytes = PGMIO_COMPACT_CERT_WRITER::unsigned_cert_bytes(info.type, info.subtype, chip_id);
    return PGMIO_F2P::create_output_file(path, bytes.data(), bytes.size(), reason);
}

bool PGMIO_COMPACT_CERT_WRITER::create_puf(const std::string& path, const unsigned char* data, std::size_t size,
                                           bool family_52, std::string* reason)
{
    if (!data || size == 0 || size > UINT32_MAX)
        return false;
    // Kept non-const so that it can be wiped after writing.
    std::vector<unsigned char> bytes = puf_file_bytes(data, size, family_52);
    const bool ok = PGMIO_F2P::create_output_file(path, bytes.data(), bytes.size(), reason);
    // Wipes this copy of the PUF data whether or not the write succeeded. A plain memset on a
    // buffer about to be freed may be optimised away; explicit_bzero is not. The caller's own data
    // stays as it is.
    explicit_bzero(bytes.data(), bytes.size());
    return ok;
}

std::vector<unsigned char> PGMIO_COMPACT_CERT_WRITER::unsigned_cert_bytes(uint32_t type, uint32_t subtype,
                                                                      const std::vector<unsigned char>& payload)
{
    std::vector<unsigned char> bytes;
    put_u32(bytes, PGMIO_COMPACT_CERT_MAGIC);
    // Without signatures the certificate ends with its payload, so an 8-byte payload gives a
    // length of 28. locate() compares this word with the byte count and would reject any other
    // value.
    put_u32(bytes, static_cast<uint32_t>(PGMIO_COMPACT_CERT_HEADER_SIZE + payload.size()));
    put_u32(bytes, type);
    put_u32(bytes, subtype);
    put_u32(bytes, static_cast<uint32_t>(payload.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

std::vector<unsigned char> PGMIO_COMPACT_CERT_WRITER::puf_file_bytes(const unsigned char* data, std::size_t size,
                                                                    bool family_52)
{
    std::vector<unsigned char> bytes;
    put_u32(bytes, k_puf_tag);
    put_u32(bytes, static_cast<uint32_t>(size));
    // The layout word only labels the data; the bytes that follow are copied unchanged for either
    // family.
    put_u32(bytes, family_52 ? PGMIO_PUF_FILE_LAYOUT_FAMILY_52 : PGMIO_PUF_FILE_LAYOUT_COMMON);
    if (data)
        bytes.insert(bytes.end(), data, data + size);
    return bytes;
}
