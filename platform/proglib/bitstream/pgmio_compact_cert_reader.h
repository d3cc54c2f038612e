// Compact certificates: small signed statements for a device (a key cancellation, a debug unlock, a
// decommission ...). Little-endian 32-bit words:
//
//    0  u32  magic 0x54524343 ("CCRT")
//    4  u32  certificate length in bytes, signatures included; must equal the byte count, and is at
//            most PGMIO_COMPACT_CERT_MOST: a device takes a certificate in one command
//    8  u32  certificate type, 1 to 0x42444350
//   12  u32  subtype, 1 to 43
//   16  u32  payload length P
//   20  P    payload, the statement's own bytes
//   20+P     the signature blocks (bitasm_signature_chain.h), back to back to the end; none when
//            the certificate is unsigned
#pragma once

#include "platform/proglib/algo/pgmalgo_sdm_protocol.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

inline constexpr uint32_t PGMIO_COMPACT_CERT_MAGIC = 0x54524343;
inline constexpr uint32_t PGMIO_COMPACT_CERT_HEADER_SIZE = 20;
inline constexpr uint32_t PGMIO_COMPACT_CERT_MAX_TYPE = 0x42444350;
inline constexpr uint32_t PGMIO_COMPACT_CERT_MAX_SUBTYPE = 43;
// The longest certificate: what one certificate command carries to a device, after its word that
// says whether the certificate is volatile.
inline constexpr uint32_t PGMIO_COMPACT_CERT_MOST = sdm_mbox::bytes_in_one_command(1);

struct PGMIO_COMPACT_CERT_LAYOUT
{
    uint32_t type = 0;
    uint32_t subtype = 0;
    uint32_t payload_offset = 0;
    uint32_t payload_length = 0;
    uint32_t signatures_offset = 0; // the signatures run from here to the certificate's end
};

class PGMIO_COMPACT_CERT_READER
{
public:
    using ITEMS = std::vector<std::pair<std::string, std::string>>;

    // Appends the certificate's fields to items, in print order, and returns true when the bytes are
    // a certificate. On false, error (when given) says what is wrong.
    static bool read_compact_cert(const unsigned char* bytes, uint32_t count, ITEMS& items,
                                  std::string* error = nullptr);

    // Checks the header and finds the payload and signatures. Returns an empty text, or what is wrong.
    static std::string locate(const unsigned char* bytes, uint32_t count, PGMIO_COMPACT_CERT_LAYOUT& layout);
    // What the header alone tells against the file's size, before the file is read whole: "" or
    // what is wrong (the tag, a stated length more than a certificate holds or other than the
    // file's size). `head` holds the file's first `got` bytes.
    static std::string header_fault(const unsigned char* head, uint32_t got, uint64_t file_size);
};
