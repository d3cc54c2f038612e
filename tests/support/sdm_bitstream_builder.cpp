/*
 * Builds bitstream sections as byte vectors and writes fields into them at fixed offsets. A caller
 * makes a section with sdm_section, fills it through the sdm_put_ functions, and passes the
 * finished sections to sdm_join. Offsets count from the start of the vector given, so fields
 * belong in a section before it is joined. The field writers throw when they run past the end, but
 * the copying of signature blocks is unchecked.
 */
#include "support/sdm_bitstream_builder.h"

#include <algorithm>

namespace {

constexpr uint32_t CMF_MAGIC = 0x62294895;
constexpr uint32_t SECTION_MAGIC = 0x97566593;
constexpr std::size_t SIGNATURE_DATA = 4096;
// Counted from the signature data, so the first block lands at 4096 + 256 = 4352 in the section.
// The space before it holds the words that point at the blocks.
constexpr std::size_t FIRST_BLOCK_PLACE = 256;

void put_name(REPORT_BYTES& bytes, std::size_t offset, const std::string& name)
{
    // Names fill exactly four bytes: shorter ones are padded with zeros, longer ones cut.
    for (std::size_t i = 0; i < 4; ++i)
        bytes.at(offset + i) = i < name.size() ? static_cast<unsigned char>(name[i]) : 0;
}

} // namespace

REPORT_BYTES sdm_section(const std::string& name, uint32_t size)
{
    // Starts with at least 4096 bytes so that the header writes fit whatever the size, then the
    // resize below cuts back. A size of 100 gives 100 bytes, with 100 in the size field.
    REPORT_BYTES bytes(std::max<uint32_t>(size, 4096), 0);
    const std::size_t header = name == "CMF" ? 1024 : 0;
    if (header)
        report_put_u32(bytes, 0, CMF_MAGIC);
    report_put_u32(bytes, header, SECTION_MAGIC);
    report_put_u32(bytes, header + 8, size);
    put_name(bytes, header + 12, name);
    bytes.resize(size);
    return bytes;
}

void sdm_put_u8(REPORT_BYTES& bytes, std::size_t offset, uint8_t value) { bytes.at(offset) = value; }

void sdm_put_u16(REPORT_BYTES& bytes, std::size_t offset, uint16_t value)
{
    bytes.at(offset) = static_cast<unsigned char>(value);
    bytes.at(offset + 1) = static_cast<unsigned char>(value >> 8);
}

void sdm_put_u64(REPORT_BYTES& bytes, std::size_t offset, uint64_t value)
{
    // Low dword first, which makes the whole value little-endian.
    report_put_u32(bytes, offset, static_cast<uint32_t>(value));
    report_put_u32(bytes, offset + 4, static_cast<uint32_t>(value >> 32));
}

void sdm_put_identity(REPORT_BYTES& section, uint32_t idcode, uint32_t jtag_user_code, uint32_t config_scheme,
                      uint32_t hps_dap_pin)
{
    // The record fills bytes 3968 to 3987, so a section shorter than 3988 bytes makes these writes
    // throw.
    report_put_u32(section, 3968, 0x44495344);
    report_put_u32(section, 3972, idcode);
    report_put_u32(section, 3976, jtag_user_code);
    report_put_u32(section, 3980, config_scheme);
    report_put_u32(section, 3984, hps_dap_pin);
}

void sdm_put_entry_list(REPORT_BYTES& section, uint32_t locator, uint32_t first, const std::vector<SDM_ENTRY>& entries)
{
    // The low half holds the list's offset and the high half its count: 3 entries at 0x200 give
    // 0x00030200. `first` must stay below 0x10000 or it would run into the count.
    report_put_u32(section, locator, first | static_cast<uint32_t>(entries.size()) << 16);
    std::size_t offset = first;
    for (const SDM_ENTRY& entry : entries) {
        // The fields reach to byte 47 of the entry. With a length below 48, the next entry
        // overwrites the tail of this one.
        sdm_put_u8(section, offset, entry.length);
        sdm_put_u8(section, offset + 3, entry.kind);
        report_put_u32(section, offset + 4, entry.region);
        // The hash bytes wrap after 0xFF: a start of 0xF0 ends at 0x0F.
        for (std::size_t i = 0; i < 32; ++i)
            sdm_put_u8(section, offset + 8 + i, static_cast<uint8_t>(entry.hash_first + i));
        sdm_put_u8(section, offset + 40, entry.authority);
        report_put_u32(section, offset + 44, entry.authority_mode);
        offset += entry.length;
    }
}

void sdm_put_signatures(REPORT_BYTES& section, const std::string& family, const std::vector<REPORT_BYTES>& blocks)
{
    std::size_t place = FIRST_BLOCK_PLACE;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // The section must already be long enough, as std::copy does not grow it: a single
        // 400-byte block needs 4752 bytes.
        std::copy(blocks[i].begin(), blocks[i].end(), section.begin() + std::ptrdiff_t(SIGNATURE_DATA + place));
        // Slots are dwords from offset 64, relative to the signature data like the places they
        // hold. Two 400-byte blocks give 256 and 656. There is room for 48 slots before the first
        // block.
        if (family == "tarnwell")
            report_put_u32(section, SIGNATURE_DATA + 64 + 4 * i, static_cast<uint32_t>(place));
        place += blocks[i].size();
    }
    // One start and one total length describe the run: two 400-byte blocks give 256 and 800.
    // Without blocks, both words stay as they were.
    if (family == "ostrand" && !blocks.empty()) {
        report_put_u32(section, SIGNATURE_DATA + 64, static_cast<uint32_t>(FIRST_BLOCK_PLACE));
        report_put_u32(section, SIGNATURE_DATA + 68, static_cast<uint32_t>(place - FIRST_BLOCK_PLACE));
    }
}

REPORT_BYTES sdm_join(const std::vector<REPORT_BYTES>& sections)
{
    REPORT_BYTES bytes;
    for (const REPORT_BYTES& section : sections)
        bytes.insert(bytes.end(), section.begin(), section.end());
    return bytes;
}
