// Compact certificates (format in pgmio_compact_cert_reader.h) as programming runs use them: their
// type and subtype, whether one may be programmed into a device, and the certificates and PUF files
// a run writes from what it read back.
//
// PUF file: u32 tag "PUFD", u32 byte count n, u32 layout (1 the common layout, 2 the layout of user
// family 52), then the n bytes of PUF data. Little-endian.
#pragma once

#include "platform/proglib/proglib_chain_element.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ZOZ_EZIICE;
struct PGMALGO_TRACE_LOG_PACKET;

inline constexpr uint32_t PGMIO_PUF_FILE_LAYOUT_COMMON = 1;
inline constexpr uint32_t PGMIO_PUF_FILE_LAYOUT_FAMILY_52 = 2;
// The type of the certificates an examine is made against (a device-identity statement).
inline constexpr uint32_t PGMIO_COMPACT_CERT_TYPE_DEVICE_ID = 2;

class PGMIO_COMPACT_CERT_WRITER
{
public:
    // Type and subtype from a certificate's header; 0 when the bytes are too short for a header or
    // do not start with the certificate tag.
    static uint32_t get_compact_cert_type(const unsigned char* data, std::size_t size);
    static uint32_t get_compact_cert_subtype(const unsigned char* data, std::size_t size);

    // Whether the certificate is whole (header and lengths) and its signature blocks and keychains
    // are well formed, for a device that takes compact certificates (an SDM device).
    static bool verify_compact_cert_keychain(const ZOZ_EZIICE* device, const unsigned char* data, std::size_t size);

    // Whether the certificate file may be programmed into the element's device: a valid, signed
    // certificate (an unsigned one is only a request a device answers, never programmed).
    static bool is_programmable(const std::string& path, const PGM_CHAIN_ELEMENT* element);

    // An unsigned certificate of the information's type and subtype whose payload is the chip ID of
    // the packets (none: empty); a new buffer (delete[]) and its size, null when the type or subtype
    // is out of range.
    static unsigned char* generate_compact_cert_data(uint32_t& size, const PGM_COMPACT_CERT::INFO& info,
                                                     const std::vector<PGMALGO_TRACE_LOG_PACKET>* packets);

    // Writes that certificate, with the packets' chip ID, to path (mode 0600). False when the
    // packets hold no chip ID or the file cannot be written.
    static bool create_compact_cert(const std::string& path, const PGM_COMPACT_CERT::INFO& info,
                                    const std::vector<PGMALGO_TRACE_LOG_PACKET>& packets,
                                    std::string* reason = nullptr);

    // Writes PUF data read from a device as a PUF file (mode 0600); family_52 chooses that family's
    // layout. False for no data or a file that cannot be written (then with the reason, when asked).
    static bool create_puf(const std::string& path, const unsigned char* data, std::size_t size, bool family_52,
                           std::string* reason = nullptr);

    // The bytes of an unsigned certificate and of a PUF file (the writers' and the algorithm
    // library's one layout of each).
    static std::vector<unsigned char> unsigned_cert_bytes(uint32_t type, uint32_t subtype,
                                                          const std::vector<unsigned char>& payload);
    static std::vector<unsigned char> puf_file_bytes(const unsigned char* data, std::size_t size, bool family_52);
};
