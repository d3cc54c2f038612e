/*
 * Walks an SDM bitstream from section to section by the size in each header, and reads the
 * identity record and the signature chains kept at fixed places in those bytes. The public split
 * functions all lead to split_sections, which checks each header through read_section_header
 * before it hands out a section. Signature data taken on that walk go to
 * bitasm_parse_sdm_signatures in a separate call, which finds the blocks for the family and leaves
 * their decoding to bitasm_parse_signature_blocks. Results are gathered in locals first, so a
 * failed call leaves the caller's lists and identity as they were.
 */
#include "platform/proglib/bitstream/bitasm_sdm_bitstream.h"

#include "platform/proglib/bitstream/bitasm_byte_reader.h"
#include "platform/proglib/bitstream/bitasm_signature_chain.h"

#include <fmt/format.h>

#include <algorithm>

namespace {

struct SECTION_ROW
{
    int code;
    const char* name;
};

// Codes 10 and 11 have no row, so a row's position does not give its code and both lookups search
// by value. Code 0 must stay out of the table, since it stands for an unknown name.
constexpr SECTION_ROW SECTIONS[] = {
    {2, "CMF"},   {3, "IO"},   {4, "CORE"}, {5, "PR"},   {6, "ASIC"}, {7, "HPIO"}, {8, "DCIO"},
    {9, "HPS"},   {12, "FBRC"}, {13, "DPB"}, {14, "VALA"}, {15, "ACR"}, {16, "IMC"}, {17, "SCRB"},
};

bool read_u32(const BITASM_DATA& bytes, uint64_t offset, uint32_t& value)
{
    // The bytes go through a local buffer because a block backed by a source has no memory to
    // point into. When the four bytes do not lie in the block, value keeps what it held.
    unsigned char field[4];
    if (!bitasm_read(bytes, offset, field, sizeof field))
        return false;
    value = DER_URARIV::get_dword(field);
    return true;
}

// Where a section's own header keeps its size and name: behind the firmware descriptor for the
// firmware, at the start for any other section.
bool read_section_header(const BITASM_DATA& bytes, uint64_t offset, uint32_t& size, std::string& name)
{
    uint32_t magic = 0;
    if (!read_u32(bytes, offset, magic))
        return false;
    uint64_t header = offset;
    if (magic == BITASM_CMF_MAGIC) {
        uint32_t descriptor = 0;
        // In a firmware section the size is therefore read at 1024 + 8 = 1032 and the name at 1024
        // + 12 = 1036, though the size still counts from the section's first byte.
        header += BITASM_CMF_DESCRIPTOR_OFFSET;
        if (!read_u32(bytes, header, descriptor) || descriptor != BITASM_SECTION_MAGIC)
            return false;
    } else if (magic != BITASM_SECTION_MAGIC) {
        return false;
    }
    unsigned char text[BITASM_SECTION_NAME_LENGTH];
    // size may already be set when the name cannot be read, so callers may use it only after a
    // true result.
    if (!read_u32(bytes, header + BITASM_SECTION_SIZE_FIELD, size) ||
        !bitasm_read(bytes, header + BITASM_SECTION_NAME_FIELD, text, sizeof text))
        return false;
    // A four-letter name such as CORE fills the field and leaves no NUL, so the field's length has
    // to go along.
    name = DER_URARIV::get_null_termination_string(text, sizeof text);
    return true;
}

// Chains of earlier runs stay in the list when a later run fails, so the caller passes a scratch
// list.
std::string parse_ostrand_runs(const BITASM_BYTE_READER& data, std::vector<BITASM_SIGNATURE_CHAIN_INFO>& chains)
{
    for (uint32_t i = 0; i < 4; ++i) {
        uint32_t offset = 0, length = 0;
        // The four pairs end at byte 64 + 32 = 96 of the 4096, so these reads stay inside the data
        // and their results are not tested.
        data.read_u32(BITASM_SIGNATURE_SLOTS_OFFSET + 8 * i, offset);
        data.read_u32(BITASM_SIGNATURE_SLOTS_OFFSET + 8 * i + 4, length);
        if (length == 0)
            continue;
        if (!data.contains(offset, length))
            return fmt::format("Signature run {} lies outside the signature data", i);
        // The run's offset is passed as the base, so a chain's block_offset counts from the start
        // of the signature data, not of the bitstream.
        std::string error = bitasm_parse_signature_blocks(data.sub(offset, length), offset, chains);
        if (!error.empty())
            return error;
    }
    return {};
}

// A slot gives only an offset; the length comes from the second word of the block it points at.
// Slots are not compared, so two with the same offset yield the same chain twice.
std::string parse_tarnwell_slots(const BITASM_BYTE_READER& data, std::vector<BITASM_SIGNATURE_CHAIN_INFO>& chains)
{
    for (uint32_t i = 0; i < 8; ++i) {
        uint32_t offset = 0, length = 0;
        data.read_u32(BITASM_SIGNATURE_SLOTS_OFFSET + 4 * i, offset);
        if (offset == 0)
            continue;
        // The sum is widened first: with a 64-bit size_t, an offset of 0xFFFFFFFE plus 4 lands
        // past the data instead of wrapping round to 2.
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

// A copy of the signature data of the section at offset, when it starts inside the bitstream.
void take_signature_data(const BITASM_DATA& bitstream, uint64_t offset, uint32_t code,
                         std::vector<BITASM_DATA>& signature_data)
{
    const uint64_t start = offset + BITASM_SECTION_BLOCK_SIZE;
    if (start >= bitstream.size)
        return;
    // In a bitstream of 10000 bytes, a section at 4096 has its signature data at 8192: 1808 bytes
    // are copied and the other 2288 are zeros. The block has full size regardless, because
    // bitasm_parse_sdm_signatures gets no length and reads it as 4096 bytes.
    const auto available = uint32_t(std::min<uint64_t>(BITASM_SIGNATURE_DATA_SIZE, bitstream.size - start));
    signature_data.push_back(bitasm_copy_of(bitstream, start, available, BITASM_SIGNATURE_DATA_SIZE, code));
}

// Why no section starts at offset. Data that fail at their first bytes are no SDM bitstream at all
// (another kind of bitstream, such as one for a partial-reconfiguration IP), which is worth saying
// in so many words rather than as a damaged section.
std::string missing_header(uint64_t offset)
{
    if (offset == 0)
        return fmt::format("No SDM bitstream: the data do not begin with a firmware section (0x{:08X}) or an "
                           "option section (0x{:08X})",
                           BITASM_CMF_MAGIC, BITASM_SECTION_MAGIC);
    return fmt::format("The section at offset 0x{:08X} has no valid header", offset);
}

// Walks the sections of a bitstream; each is handed out as a view into its bytes, or as a copy when
// nothing keeps them alive, and with its signature data when asked for.
std::string split_sections(const BITASM_DATA& bitstream, std::vector<BITASM_DATA>& sections,
                           std::vector<BITASM_DATA>* signature_data)
{
    if (bitstream.size == 0 || !bitasm_has_bytes(bitstream))
        return "The bitstream is empty";
    // Without a keep or a source nothing ties the bytes' life to the sections, which may outlive
    // them, so each section then gets its own copy.
    const bool views = bitstream.keep || bitstream.source;
    std::vector<BITASM_DATA> split, signatures;
    uint64_t offset = 0;
    std::string error;
    while (offset < bitstream.size) {
        uint32_t size = 0;
        std::string name;
        // The minimum size of 16 covers the header up to the end of the name, and also makes each
        // step move forward: a size of 0 would keep the loop at the same offset.
        if (!read_section_header(bitstream, offset, size, name))
            error = missing_header(offset);
        else if (size < BITASM_SECTION_NAME_FIELD + BITASM_SECTION_NAME_LENGTH || !bitasm_fits(bitstream, offset, size))
            error = fmt::format("The section at offset 0x{:08X} has the size {}, which does not fit the bitstream",
                                offset, size);
        if (!error.empty())
            break;
        // A section with an unknown name is kept, with code 0.
        const auto code = uint32_t(bitasm_section_code(name));
        split.push_back(views ? bitasm_view(bitstream, offset, size, code)
                              : bitasm_copy_of(bitstream, offset, size, size, code));
        // Offsets only rise, so sections without signature data can only be the last ones, and
        // entry i of both local lists belongs to the same section.
        if (signature_data)
            take_signature_data(bitstream, offset, code, signatures);
        // The size was found to fit, so offset ends exactly at the bitstream's size: sections of
        // 8192 and 4096 bytes in 12288 give 0, 8192, 12288 and the loop stops.
        offset += size;
    }
    if (!error.empty())
        return error;
    sections.insert(sections.end(), std::make_move_iterator(split.begin()), std::make_move_iterator(split.end()));
    if (signature_data)
        signature_data->insert(signature_data->end(), std::make_move_iterator(signatures.begin()),
                               std::make_move_iterator(signatures.end()));
    return {};
}

} // namespace

std::string bitasm_split_sdm_sections(const unsigned char* bytes, uint32_t count, std::vector<BITASM_DATA>& sections)
{
    // This block has no keep, so the sections come out as copies and do not depend on the caller's
    // bytes afterwards. The const_cast only suits the field's type; the bytes are read, not
    // written.
    return split_sections({count, const_cast<unsigned char*>(bytes), 0}, sections, nullptr);
}

std::string bitasm_split_sdm_sections(const BITASM_DATA& bytes, std::vector<BITASM_DATA>& sections)
{
    return split_sections(bytes, sections, nullptr);
}

std::string bitasm_split_sdm_sections(const BITASM_DATA& bytes, std::vector<BITASM_DATA>& sections,
                                      std::vector<BITASM_DATA>& signature_data)
{
    return split_sections(bytes, sections, &signature_data);
}

bool bitasm_read_identity(const BITASM_DATA& bytes, BITASM_IDENTITY& identity)
{
    uint32_t magic = 0;
    // All five words are read into a local, so a record cut short does not leave identity half
    // filled.
    BITASM_IDENTITY read;
    if (!read_u32(bytes, BITASM_IDENTITY_OFFSET, magic) || magic != BITASM_IDENTITY_MAGIC ||
        !read_u32(bytes, BITASM_IDENTITY_OFFSET + 4, read.idcode) ||
        !read_u32(bytes, BITASM_IDENTITY_OFFSET + 8, read.jtag_user_code) ||
        !read_u32(bytes, BITASM_IDENTITY_OFFSET + 12, read.config_scheme) ||
        !read_u32(bytes, BITASM_IDENTITY_OFFSET + 16, read.hps_dap_pin))
        return false;
    identity = read;
    return true;
}

bool bitasm_read_identity(const unsigned char* bytes, uint32_t count, BITASM_IDENTITY& identity)
{
    return bitasm_read_identity({count, const_cast<unsigned char*>(bytes), 0}, identity);
}

std::string bitasm_parse_sdm_signatures(const unsigned char* signature_data, const std::string& family,
                                        std::vector<BITASM_SIGNATURE_CHAIN_INFO>& chains)
{
    if (!signature_data)
        return "There is no signature data";
    // The pointer comes without a length: it must have 4096 readable bytes behind it, as the
    // blocks made by take_signature_data do.
    const BITASM_BYTE_READER data(signature_data, BITASM_SIGNATURE_DATA_SIZE);
    std::vector<BITASM_SIGNATURE_CHAIN_INFO> parsed;
    std::string error;
    // The family word is matched exactly, so other spellings or upper case end in the error below.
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
