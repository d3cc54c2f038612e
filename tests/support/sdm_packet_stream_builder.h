// Writers of JIC and POF files packet by packet: "JIC" or "POF" and a NUL, 4 bytes of 0, the u32
// packet count, then packets of u16 tag, data length (u64 for tag 66, else u32) and data. Also the
// address table and blocks of a POF flash image. Standard library only.
#pragma once

#include "support/report_signature_builder.h"

#include <cstdint>
#include <string>
#include <vector>

// A packet of any tag with the given data.
REPORT_BYTES packet_bytes(uint16_t tag, const REPORT_BYTES& data);
// The file: the magic ("JIC" or "POF"), the count (that of the packets unless given) and the packets.
REPORT_BYTES packet_stream(const std::string& magic, const std::vector<REPORT_BYTES>& packets, int64_t count = -1);

// Tags 1 (creator), 2 (device name), 27 (flash device name): the text and, unless left out, its NUL.
REPORT_BYTES text_packet(uint16_t tag, const std::string& text, bool terminated = true);
// Tag 8: the 16-bit CRC.
REPORT_BYTES terminator_packet(uint16_t crc);
// Tag 35: the 32-bit scheme value.
REPORT_BYTES asc_mode_packet(uint32_t scheme);
// Tags 17 and 28: the image size in bits at 6, the image from 12.
REPORT_BYTES flash_data_packet(uint16_t tag, const REPORT_BYTES& image);
// Tag 66: version at 0, chip-select mask at 2, minimum erase size at 6, the image from 10.
REPORT_BYTES generic_flash_packet(uint16_t version, uint32_t mask, uint32_t erase_size, const REPORT_BYTES& image);

// The image of a POF address-and-data packet: an address table naming each record, then the records,
// each at a multiple of 8192 bytes and made of blocks (u32 header with the data length in its upper
// 16 bits, then the data) of at most block_size bytes of its bitstream. table_flags are set in the
// first word of every pair outside the address bits.
REPORT_BYTES pof_record_image(const std::vector<REPORT_BYTES>& bitstreams, uint32_t block_size = 4096,
                              uint32_t table_flags = 0);
