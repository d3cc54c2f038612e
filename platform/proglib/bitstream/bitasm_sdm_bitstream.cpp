#include "platform/proglib/bitstream/bitasm_sdm_bitstream.h"

#include "platform/proglib/bitstream/bitasm_byte_reader.h"
#include "platform/proglib/bitstream/bitasm_signature_chain.h"

#include <fmt/format.h>

namespace {

struct SECTION_ROW
{
    int code;
    const char* name;
};

constexpr SECTION_ROW SECTIONS[] = {
    {2, "CMF"},   {3, "IO"},   {4, "CORE"}, {5, "PR"},   {6, "ASIC"}, {7, "HPIO"}, {8, "DCIO"},
    {9, "HPS"},   {12, "FBRC"}, {13, "DPB"}, {14, "VALA"}, {15, "ACR"}, {16, "IMC"}, {17, "SCRB"},
};

// Where a section's own header keeps its size and name: behind the firmware descriptor for the
// firmware, at the start for any other section.
bool read_section_header(const BITASM_BYTE_READER& bytes, std::size_t offset, uint32_t& size, std::string& name)
{
    uint32_t magic = 0;
    if (!bytes.read_u32(offset, magic))
        return false;
    std::size_t header = offset;
    if (magic == BITASM_CMF_MAGIC) {
        uint32_t descriptor = 0;
        header += BITASM_CMF_DESCRIPTOR_OFFSET;
        if (!bytes.read_u32(header, descriptor) || descriptor != BITASM_SECTION_MAGIC)
            return false;
    } else if (magic != BITASM_SECTION_MAGIC) {
        return false;
    }
    if (!bytes.read_u32(header + BITASM_SECTION_SIZE_FIELD, size) ||
        !bytes.contains(header + BITASM_SECTION_NAME_FIELD, BITASM_SECTION_NAME_LENGTH))
        return false;
    name = DER_URARIV::get_null_termination_string(bytes.data() + header + BITASM_SECTION_NAME_FIELD,
                                                   BITASM_SECTION_NAME_LENGTH);
    return true;
}

std::string parse_ostrand_runs(const BITASM_BYTE_READER& data, std::vector<BITASM_SIGNATURE_CHAIN_INFO>& chains)
{
    for (uint32_t i = 0; i < 4; ++i) {
        uint32_t offset = 0, length = 0;
        data.read_u32(BITASM_SIGNATURE_SLOTS_OFFSET + 8 * i, offset);
        data.read_u32(BITASM_SIGNATURE_SLOTS_OFFSET + 8 * i + 4, length);
        if (length == 0)
            continue;
        if (!data.contains(offset, length))
            return fmt::format("Signature run {} lies outside the signature data", i);
        std::string error = bitasm_parse_signature_blocks(data.sub(offset, length), offset, chains);
        if (!error.empty())
            return error;
    }
    return {};
}

std::string parse_tarnwell_slots(const BITASM_BYTE_READER& data, std::vector<BITASM_SIGNATURE_CHAIN_INFO>& chains)
{
    for (uint32_t i = 0; i < 8; ++i) {
        uint32_t offset = 0, length = 0;
        data.read_u32(BITASM_SIGNATURE_SLOTS_OFFSET + 4 * i, offset);
        if (offset == 0)
            continue;
        if (!data.read_u32(std::size_t(offset) + 4, length) || !data.contains(offset, length))
            return fmt::format("Signature slot {} lies outside the signature data", i);
        std::string error = bitasm_parse_signature_blocks(data.sub(offset, length), offset, chains);
        if (!error.empty())
            return error;
    }
    return {};
}

} // namespace

int bitasm_section_code(const std::string& name)
{
    for (const SECTION_ROW& row : SECTIONS)
        if (name == row.name)
            return row.code;
    return 0;
}

std::string bitasm_section_name(int code)
{
    for (const SECTION_ROW& row : SECTIONS)
        if (code == row.code)
            return row.name;
    return {};
}

namespace {

// Walks the sections of a bitstream; section(offset, size, code) makes the block of each.
template <class SECTION>
std::string split_sections(const unsigned char* bytes, uint32_t count, std::vector<BITASM_DATA>& sections,
                           SECTION section)
{
    const BITASM_BYTE_READER bitstream(bytes, count);
    if (bitstream.size() == 0)
        return "The bitstream is empty";
    std::vector<BITASM_DATA> split;
    std::size_t offset = 0;
    std::string error;
    while (offset < bitstream.size()) {
        uint32_t size = 0;
        std::string name;
        if (!read_section_header(bitstream, offset, size, name))
            error = fmt::format("The section at offset 0x{:08X} has no valid header", offset);
        else if (size < BITASM_SECTION_NAME_FIELD + BITASM_SECTION_NAME_LENGTH || !bitstream.contains(offset, size))
            error = fmt::format("The section at offset 0x{:08X} has the size {}, which does not fit the bitstream",
                                offset, size);
        if (!error.empty())
            break;
        split.push_back(section(offset, size, uint32_t(bitasm_section_code(name))));
        offset += size;
    }
    if (!error.empty())
        return error;
    sections.insert(sections.end(), std::make_move_iterator(split.begin()), std::make_move_iterator(split.end()));
    return {};
}

} // namespace

std::string bitasm_split_sdm_sections(const unsigned char* bytes, uint32_t count, std::vector<BITASM_DATA>& sections)
{
    return split_sections(bytes, count, sections, [bytes](std::size_t offset, uint32_t size, uint32_t code) {
        return bitasm_copy_data(bytes + offset, size, size, code);
    });
}

std::string bitasm_split_sdm_sections(const BITASM_DATA& bytes, std::vector<BITASM_DATA>& sections)
{
    if (!bytes.keep)
        return bitasm_split_sdm_sections(bytes.data, bytes.size, sections);
    return split_sections(bytes.data, bytes.size, sections, [&bytes](std::size_t offset, uint32_t size, uint32_t code) {
        return BITASM_DATA{size, bytes.data + offset, code, bytes.keep};
    });
}

bool bitasm_read_identity(const unsigned char* bytes, uint32_t count, BITASM_IDENTITY& identity)
{
    const BITASM_BYTE_READER bitstream(bytes, count);
    uint32_t magic = 0;
    BITASM_IDENTITY read;
    if (!bitstream.read_u32(BITASM_IDENTITY_OFFSET, magic) || magic != BITASM_IDENTITY_MAGIC ||
        !bitstream.read_u32(BITASM_IDENTITY_OFFSET + 4, read.idcode) ||
        !bitstream.read_u32(BITASM_IDENTITY_OFFSET + 8, read.jtag_user_code) ||
        !bitstream.read_u32(BITASM_IDENTITY_OFFSET + 12, read.config_scheme) ||
        !bitstream.read_u32(BITASM_IDENTITY_OFFSET + 16, read.hps_dap_pin))
        return false;
    identity = read;
    return true;
}

std::string bitasm_parse_sdm_signatures(const unsigned char* signature_data, const std::string& family,
                                        std::vector<BITASM_SIGNATURE_CHAIN_INFO>& chains)
{
    if (!signature_data)
        return "There is no signature data";
    const BITASM_BYTE_READER data(signature_data, BITASM_SIGNATURE_DATA_SIZE);
    std::vector<BITASM_SIGNATURE_CHAIN_INFO> parsed;
    std::string error;
    if (family == "ostrand")
        error = parse_ostrand_runs(data, parsed);
    else if (family == "tarnwell")
        error = parse_tarnwell_slots(data, parsed);
    else
        error = fmt::format("The family \"{}\" has no signature format", family);
    if (!error.empty())
        return error;
    chains.insert(chains.end(), parsed.begin(), parsed.end());
    return {};
}
