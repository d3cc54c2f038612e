/*
 * Writes packets as little-endian bytes and joins them into files. The typed writers lay out a
 * payload with its fixed fields first, then hand it to packet_bytes, which adds the tag and
 * length; packet_stream puts finished packets behind the file header without looking into them.
 * pof_record_image works one level lower and yields only an image, which a caller still has to
 * wrap in a packet.
 */
#include "support/sdm_packet_stream_builder.h"

#include <algorithm>

namespace {

// The buffer must already reach offset + 2, since at() throws instead of growing it.
void put_u16(REPORT_BYTES& bytes, std::size_t offset, uint16_t value)
{
    bytes.at(offset) = static_cast<unsigned char>(value);
    bytes.at(offset + 1) = static_cast<unsigned char>(value >> 8);
}

void append_stream(REPORT_BYTES& bytes, const REPORT_BYTES& more) { bytes.insert(bytes.end(), more.begin(), more.end()); }

} // namespace

REPORT_BYTES packet_bytes(uint16_t tag, const REPORT_BYTES& data)
{
    // The wider length moves the data from offset 6 to 10: 5 bytes of data make a packet of 11
    // bytes, or of 15 for tag 66.
    const std::size_t length_size = tag == 66 ? 8 : 4;
    REPORT_BYTES packet(2 + length_size, 0);
    put_u16(packet, 0, tag);
    report_put_u32(packet, 2, static_cast<uint32_t>(data.size()));
    if (length_size == 8)
        report_put_u32(packet, 6, static_cast<uint32_t>(uint64_t(data.size()) >> 32));
    append_stream(packet, data);
    return packet;
}

REPORT_BYTES packet_stream(const std::string& magic, const std::vector<REPORT_BYTES>& packets, int64_t count)
{
    REPORT_BYTES file(12, 0);
    // At most 4 characters are copied over zeros, so a 3-letter magic gets its NUL from the
    // buffer.
    std::copy(magic.begin(), magic.begin() + std::ptrdiff_t(std::min<std::size_t>(magic.size(), 4)), file.begin());
    // Only a negative count means the real number of packets. Zero and above are written as given,
    // so a file can state a count that differs from its contents.
    report_put_u32(file, 8, count < 0 ? static_cast<uint32_t>(packets.size()) : static_cast<uint32_t>(count));
    for (const REPORT_BYTES& packet : packets)
        append_stream(file, packet);
    return file;
}

REPORT_BYTES text_packet(uint16_t tag, const std::string& text, bool terminated)
{
    REPORT_BYTES data(text.begin(), text.end());
    if (terminated)
        data.push_back(0);
    return packet_bytes(tag, data);
}

REPORT_BYTES terminator_packet(uint16_t crc)
{
    REPORT_BYTES data(2, 0);
    put_u16(data, 0, crc);
    return packet_bytes(8, data);
}

REPORT_BYTES asc_mode_packet(uint32_t scheme)
{
    REPORT_BYTES data(4, 0);
    report_put_u32(data, 0, scheme);
    return packet_bytes(35, data);
}

REPORT_BYTES flash_data_packet(uint16_t tag, const REPORT_BYTES& image)
{
    REPORT_BYTES data(12, 0);
    // The bit count has to fit 32 bits, which holds for images below 512 MiB.
    report_put_u32(data, 6, static_cast<uint32_t>(image.size() * 8));
    append_stream(data, image);
    return packet_bytes(tag, data);
}

REPORT_BYTES generic_flash_packet(uint16_t version, uint32_t mask, uint32_t erase_size, const REPORT_BYTES& image)
{
    REPORT_BYTES data(10, 0);
    put_u16(data, 0, version);
    report_put_u32(data, 2, mask);
    report_put_u32(data, 6, erase_size);
    append_stream(data, image);
    return packet_bytes(66, data);
}

REPORT_BYTES pof_record_image(const std::vector<REPORT_BYTES>& bitstreams, uint32_t block_size, uint32_t table_flags)
{
    constexpr std::size_t ALIGNMENT = 8192; // the address bits of a pair's first word
    std::vector<REPORT_BYTES> records;
    for (const REPORT_BYTES& bitstream : bitstreams) {
        REPORT_BYTES record;
        // block_size must be from 1 to 65535: 0 would never advance the loop, and a greater length
        // would not fit the upper half of the header. With 4096, a bitstream of 5000 bytes becomes
        // blocks of 4096 and 904 bytes, a record of 5008 with both headers.
        for (std::size_t at = 0; at < bitstream.size(); at += block_size) {
            const std::size_t length = std::min<std::size_t>(block_size, bitstream.size() - at);
            REPORT_BYTES header(4, 0);
            report_put_u32(header, 0, static_cast<uint32_t>(length) << 16);
            append_stream(record, header);
            record.insert(record.end(), bitstream.begin() + std::ptrdiff_t(at),
                          bitstream.begin() + std::ptrdiff_t(at + length));
        }
        // The table counts in 4-byte words, so a record has to end on a word boundary for its last
        // word to be addressable.
        record.resize((record.size() + 3) / 4 * 4, 0);
        records.push_back(record);
    }
    // The table takes the first 8192 bytes. A pair is 8 bytes and the end marker 4, so at most
    // 1023 records fit before the marker would reach the first record.
    REPORT_BYTES image(ALIGNMENT, 0);
    std::size_t table = 0;
    for (const REPORT_BYTES& record : records) {
        const std::size_t start = image.size();
        report_put_u32(image, table, static_cast<uint32_t>(start / 4) | table_flags);
        // The second word names the record's last word, inclusive. A first record of 5008 bytes
        // starts at 8192 and gives the pair 2048 and 3299.
        report_put_u32(image, table + 4, static_cast<uint32_t>((start + record.size() - 4) / 4));
        table += 8;
        append_stream(image, record);
        image.resize((image.size() + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT, 0);
    }
    report_put_u32(image, table, 0xFFFFFFFF);
    return image;
}
