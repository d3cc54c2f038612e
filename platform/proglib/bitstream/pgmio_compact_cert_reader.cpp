/*
 * Checks the bytes of a compact certificate and lists its fields as pairs of text.
 * read_compact_cert() relies on locate(), which runs header_fault() before it reads the remaining
 * header words, so each step builds on bounds the earlier one has established. Faults travel up as
 * text, an empty string meaning success. No state is kept between calls.
 */
#include "platform/proglib/bitstream/pgmio_compact_cert_reader.h"

#include "platform/proglib/bitstream/bitasm_byte_reader.h"
#include "platform/proglib/bitstream/bitasm_signature_chain.h"

#include <fmt/format.h>

std::string PGMIO_COMPACT_CERT_READER::header_fault(const unsigned char* head, uint32_t got, uint64_t file_size)
{
    const BITASM_BYTE_READER reader(head, got);
    if (file_size == 0)
        return "The file is empty";
    uint32_t magic = 0, length = 0;
    // The two reads need just 8 bytes, so the test on got is what catches a head of, say, 12
    // bytes.
    if (!reader.read_u32(0, magic) || !reader.read_u32(4, length) || got < PGMIO_COMPACT_CERT_HEADER_SIZE)
        return "The certificate header is cut short";
    if (magic != PGMIO_COMPACT_CERT_MAGIC)
        return "The file does not start with the compact certificate tag";
    // Tested before the size comparison, so an oversized certificate gets this message even when
    // its length matches the file.
    if (length > PGMIO_COMPACT_CERT_MOST)
        return fmt::format("The header gives {} bytes, more than a compact certificate holds ({}: what one "
                           "certificate command carries to a device)",
                           length, PGMIO_COMPACT_CERT_MOST);
    if (length != file_size)
        return fmt::format("The header gives {} bytes but the file has {}", length, file_size);
    return {};
}

std::string PGMIO_COMPACT_CERT_READER::locate(const unsigned char* bytes, uint32_t count,
                                              PGMIO_COMPACT_CERT_LAYOUT& layout)
{
    const BITASM_BYTE_READER reader(bytes, count);
    // The whole certificate is in memory here, so count serves as both head size and file size.
    // Passing proves at least 20 bytes, which is why the results of the three reads below are not
    // checked.
    if (std::string fault = header_fault(bytes, count, count); !fault.empty())
        return fault;
    uint32_t type = 0, subtype = 0, payload_length = 0;
    reader.read_u32(8, type);
    reader.read_u32(12, subtype);
    reader.read_u32(16, payload_length);
    if (type < 1 || type > PGMIO_COMPACT_CERT_MAX_TYPE)
        return fmt::format("The certificate type {} is out of range", type);
    if (subtype < 1 || subtype > PGMIO_COMPACT_CERT_MAX_SUBTYPE)
        return fmt::format("The certificate subtype {} is out of range", subtype);
    if (!reader.contains(PGMIO_COMPACT_CERT_HEADER_SIZE, payload_length))
        return fmt::format("The payload of {} bytes extends past the end of the certificate", payload_length);

    layout.type = type;
    layout.subtype = subtype;
    layout.payload_offset = PGMIO_COMPACT_CERT_HEADER_SIZE;
    layout.payload_length = payload_length;
    // The sum cannot wrap, as the payload was just found to fit. With 60 bytes and a payload of 32
    // the signatures start at 52 and take the last 8; an offset equal to count means there are
    // none.
    layout.signatures_offset = PGMIO_COMPACT_CERT_HEADER_SIZE + payload_length;
    return {};
}

bool PGMIO_COMPACT_CERT_READER::read_compact_cert(const unsigned char* bytes, uint32_t count, ITEMS& items,
                                                  std::string* error)
{
    PGMIO_COMPACT_CERT_LAYOUT layout;
    std::string problem = locate(bytes, count, layout);
    if (!problem.empty()) {
        if (error)
            *error = std::move(problem);
        return false;
    }
    // Items are appended only once locate() has succeeded, so a failed call leaves the caller's
    // list unchanged.
    items.emplace_back("Certificate type", fmt::format("{}", layout.type));
    items.emplace_back("Certificate subtype", fmt::format("{}", layout.subtype));
    items.emplace_back("Payload size", fmt::format("{}", layout.payload_length));
    if (layout.payload_length > 0)
        items.emplace_back("Payload", bitasm_hex_text(bytes + layout.payload_offset, layout.payload_length));
    return true;
}
