#include "pgm/pgmtcl/pgmtcl_file_parser_pof.h"

#include "pgm/pgmtcl/pgmtcl_config_pin_names.h"
#include "pgm/pgmtcl/pgmtcl_report_bytes.h"
#include "platform/corelib/corelib_memory.h"
#include "platform/proglib/proglib_bitfield.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_container.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_header_values.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

namespace {

const char* const NO_SCHEME = "none";
constexpr uint32_t TABLE_END = 0xFFFFFFFF;
constexpr uint32_t TABLE_ADDRESS_MASK = 0x0FFFF800;
constexpr uint32_t SCHEME_BITS = 0x1F;

// The engine's programming-file container: its magic, and where its header keeps the CRC-32.
constexpr const char CONTAINER_MAGIC[] = "PGMC";
constexpr uint32_t CONTAINER_CRC = 12;
// The container's header value that names the configuration scheme.
constexpr const char* SCHEME_VALUE = "prog_mode";
// The header values that mark an image for the NAND or the quad-SPI loader.
constexpr const char* NAND_VALUE = "nand_reserved_block_start";
constexpr const char* QUAD_SPI_VALUE = "quad_spi_loader";

bool is_container(const BITASM_DATA& file)
{
    return bytes_at(file, 0, 4) == std::string(CONTAINER_MAGIC, 4);
}

std::string yes_or_no(std::int32_t flag) { return flag ? "yes" : "no"; }
std::string decimal(std::int32_t number) { return std::to_string(number); }
std::string hexadecimal(std::int32_t number) { return MEM_DETAIL::stl_raw_sprintf("0x%X", unsigned(number)); }
std::string reserved_start(std::int32_t number) { return number < 0 ? "none" : std::to_string(number); }

// How the report shows each header value the reader keeps but the configuration scheme, which has
// a row of its own: how the file lays its data over the device and its flashes.
struct HEADER_VALUE_ROW
{
    const char* name;
    const char* label;
    std::string (*shown)(std::int32_t number);
};
constexpr HEADER_VALUE_ROW HEADER_VALUE_ROWS[] = {
    {"asc_cascaded_count", "Serial flashes cascaded", &decimal},
    {"asc_mode_info", "Active-serial mode word", &hexadecimal},
    {"qspi_chip_select_mask", "Quad-SPI chip-select mask", &hexadecimal},
    {"qspi_min_erase_size", "Quad-SPI minimum erase size", &decimal},
    {"vab_supported", "VAB supported", &yes_or_no},
    {"ICB_BACKUP", "ICB backup", &yes_or_no},
    {"nand_reserved_block_start", "NAND reserved block start", &reserved_start},
    {"quad_spi_loader", "Image for the quad-SPI loader", &yes_or_no},
};

// A header value's row, with what a run makes of a value the reader refuses; false for a value
// the report has no row for.
bool header_value_row(const PGMIO_NAMED_VALUE& value, std::string& label, std::string& shown)
{
    const PGMIO_HEADER_VALUE* kept = pgmio_header_value_of(value);
    for (const HEADER_VALUE_ROW& row : HEADER_VALUE_ROWS)
    {
        if (!kept || value.name != row.name)
            continue;
        label = row.label;
        shown = row.shown(value.number);
        PGMIO_BITFIELD scratch;
        if (!kept->read(value.number, scratch) && kept->refusal)
            shown += std::string(" (") + kept->refusal + ": a run refuses the file)";
        return true;
    }
    return false;
}

// A flash block's addresses, with what a run makes of a block whose bits are no whole bytes.
std::string block_addresses_shown(const PGMIO_SECTION_FLASH_BLOCK& block)
{
    const std::string addresses = pgmio_flash_block_addresses(block.start_address, block.data.n_bits);
    if (block.data.n_bits % 8 == 0)
        return addresses;
    return addresses + MEM_DETAIL::stl_raw_sprintf(" (%llu bits, not whole bytes: a run refuses the block)",
                                                   static_cast<unsigned long long>(block.data.n_bits));
}

// A block for a flash other than 0 of an image whose loader works one flash: a run refuses the file,
// and its loader-flash row (at `rows`, one per block) says so.
template <class ROWS>
void refuse_further_flashes(const std::vector<PGMIO_SECTION_FLASH_BLOCK>& blocks,
                            std::span<const std::uint8_t> loader_flashes, bool nand_image, bool quad_spi_image, ROWS rows)
{
    const bool parallel = std::any_of(blocks.begin(), blocks.end(), [](const PGMIO_SECTION_FLASH_BLOCK& block) {
        const ZOZ_EZIICE* flash = ZOZ_EZIICE_INDEX::lookup_device(block.device_name);
        return flash && flash->get_user_family_type() == DEV_FAMILY_FLASH;
    });
    if (pgmio_blocks_may_name_further_flashes(parallel, nand_image, quad_spi_image))
        return;
    for (std::size_t n = 0; n < loader_flashes.size(); ++n)
        if (loader_flashes[n] != 0)
            rows[n].second += std::string(" (") + PGMIO_FURTHER_FLASHES_RULE + ": a run refuses the file)";
}

// A row for two blocks of one flash (by its name, behind a loader with several flashes by the
// loader's flash too; `loader_flashes` empty when the file names none) that lie on the same bytes.
void add_overlap_rows(const std::vector<PGMIO_SECTION_FLASH_BLOCK>& blocks, std::span<const std::uint8_t> loader_flashes,
                      std::vector<std::pair<std::string, std::string>>& items)
{
    std::map<std::pair<unsigned, std::string>, std::vector<std::size_t>> by_flash;
    for (std::size_t n = 0; n < blocks.size(); ++n)
        by_flash[{n < loader_flashes.size() ? loader_flashes[n] : 0u, blocks[n].device_name}].push_back(n);
    for (const auto& [key, indices] : by_flash)
    {
        const auto& [loader_flash, name] = key;
        const std::string flash = loader_flash == 0 ? name : name + " (loader flash " + std::to_string(loader_flash) + ")";
        std::vector<PGMIO_FLASH_SPAN> spans;
        for (std::size_t n : indices)
            spans.push_back({blocks[n].start_address, blocks[n].data.n_bits});
        const auto overlap = pgmio_overlapping_flash_spans(spans);
        if (!overlap)
            continue;
        const std::size_t first = indices[overlap->first];
        const std::size_t second = indices[overlap->second];
        items.emplace_back(MEM_DETAIL::stl_raw_sprintf("Flash blocks %zu and %zu", first, second),
                           "overlap on " + flash + ": " +
                               pgmio_flash_block_addresses(blocks[first].start_address, blocks[first].data.n_bits) +
                               " and " +
                               pgmio_flash_block_addresses(blocks[second].start_address, blocks[second].data.n_bits) +
                               " lie on the same bytes: whichever is written last hides the other");
    }
}

} // namespace

PGMTCL_FILE_PARSER_POF::PGMTCL_FILE_PARSER_POF(FIO_PATH file_path, Tcl_Interp* tcl_interp)
    : PGMTCL_FILE_PARSER_JIC(std::move(file_path), tcl_interp)
{
}

PGMTCL_FILE_PARSER_POF::~PGMTCL_FILE_PARSER_POF() = default;

std::string PGMTCL_FILE_PARSER_POF::read_config_scheme(const FILE_BYTES& file, uint32_t data_offset)
{
    return config_scheme_name(dword_at(file, data_offset));
}

std::string PGMTCL_FILE_PARSER_POF::config_scheme_name(uint32_t value)
{
    const uint32_t index = value & SCHEME_BITS;
    if (index >= config_scheme_names.size() || config_scheme_names[index].empty())
        return "Unknown";
    return config_scheme_names[index];
}

bool PGMTCL_FILE_PARSER_POF::read_pof_packets(const FILE_BYTES& file, std::string& scheme, RECORDS& records,
                                              std::vector<PGMTCL_FILE_INFO_SECTION>& sections) const
{
    PACKET_WALK walk(*this, file, "POF");
    if (!walk.start())
        return false;
    ITEMS items;
    PGMTCL_FLASH_SPAN span;
    PGMTCL_PACKET_HEADER header;
    uint32_t data_offset = 0;
    while (walk.next(header, data_offset)) {
        if (header.name == "ASC Mode") {
            if (header.length < 4) {
                post_corrupted_stream(MEM_DETAIL::stl_raw_sprintf(
                    "The ASC Mode packet at offset 0x%08X holds no scheme", data_offset));
                return false;
            }
            scheme = read_config_scheme(file, data_offset);
            items.emplace_back("Config scheme", scheme);
        } else if (header.name == "Logical Address and Data 32") {
            if (!describe_packet(file, data_offset, header, span, items))
                return false;
            if (scheme != NO_SCHEME)
                records.push_back(span);
            else if (!split_address_table(file, span, records))
                return false;
        } else if (!describe_packet(file, data_offset, header, span, items)) {
            return false;
        }
    }
    if (walk.failed())
        return false;
    sections.push_back({"", {{"POF Header", std::move(items)}}});
    return true;
}

bool PGMTCL_FILE_PARSER_POF::split_address_table(const FILE_BYTES& file, const PGMTCL_FLASH_SPAN& span,
                                                 RECORDS& records) const
{
    const BITASM_DATA image = bitasm_view(file, span.offset, span.length, 0);
    for (uint64_t pair = 0;; pair += 8) {
        if (!fits(image, pair, 4)) {
            post_corrupted_stream(MEM_DETAIL::stl_raw_sprintf(
                "The address table at offset 0x%08X has no end inside its image", span.offset));
            return false;
        }
        const uint32_t first = dword_at(image, pair);
        if (first == TABLE_END)
            return true;
        const uint64_t start = uint64_t(first & TABLE_ADDRESS_MASK) * 4;
        const uint64_t end = uint64_t(dword_at(image, pair + 4)) * 4;
        if (!fits(image, pair + 4, 4) || end < start || !fits(image, start, end - start + 4)) {
            post_corrupted_stream(MEM_DETAIL::stl_raw_sprintf(
                "Entry %llu of the address table at offset 0x%08X names bytes outside its image",
                static_cast<unsigned long long>(pair / 8), span.offset));
            return false;
        }
        records.push_back({uint32_t(span.offset + start), uint32_t(end - start + 4)});
    }
}

bool PGMTCL_FILE_PARSER_POF::join_blocks(const BITASM_DATA& record, std::vector<unsigned char>& joined) const
{
    joined.clear();
    joined.reserve(record.size);
    for (uint64_t position = 0; position < record.size;) {
        const uint32_t length = dword_at(record, position) >> 16;
        if (!fits(record, position, 4) || !fits(record, position + 4, length)) {
            post_corrupted_stream(MEM_DETAIL::stl_raw_sprintf(
                "The block at byte %llu of a flash record runs past the record's %u bytes",
                static_cast<unsigned long long>(position), record.size));
            return false;
        }
        const std::size_t at = joined.size();
        joined.resize(at + length);
        bitasm_read(record, position + 4, joined.data() + at, length);
        position += 4 + uint64_t(length);
    }
    return true;
}

bool PGMTCL_FILE_PARSER_POF::read_opened_file(const LOADED_FILE& file, std::vector<PGMTCL_FILE_INFO_SECTION>& sections)
{
    watch_source(file);
    const bool described = is_container(view_of(file, 0, file->size())) ? read_container(file, sections)
                                                                         : read_packet_stream(file, sections);
    return described && !source_changed();
}

bool PGMTCL_FILE_PARSER_POF::read_packet_stream(const LOADED_FILE& loaded,
                                                std::vector<PGMTCL_FILE_INFO_SECTION>& sections)
{
    const FILE_BYTES file = view_of(loaded, 0, loaded->size());
    std::string scheme = NO_SCHEME;
    RECORDS records;
    const bool walked = read_pof_packets(file, scheme, records, sections);
    if (!walked || records.empty())
        return walked;

    // Whether the records are joined is decided by the scheme after the whole walk. Every record is
    // analysed, and the report fails when any of them fails.
    bool result = true;
    for (const PGMTCL_FLASH_SPAN& span : records) {
        if (scheme != NO_SCHEME) {
            const IMAGE image = view_of(loaded, span.offset, span.length);
            result = analyze_flash_image(m_file_path.fullpath(), sections, image) && result;
            continue;
        }
        auto joined = std::make_shared<std::vector<unsigned char>>();
        if (!join_blocks(bitasm_view(file, span.offset, span.length, 0), *joined)) {
            result = false;
            continue;
        }
        const IMAGE image{uint32_t(joined->size()), joined->data(), 0, {joined, joined->data()}};
        result = analyze_flash_image(m_file_path.fullpath(), sections, image) && result;
    }
    return result;
}

bool PGMTCL_FILE_PARSER_POF::read_container(const LOADED_FILE& loaded,
                                            std::vector<PGMTCL_FILE_INFO_SECTION>& sections)
{
    // The container is parsed where it lies in the mapped file, which touches only its headers; its
    // CRC reads the whole file a piece at a time on threads of its own, while this one describes the
    // container. The description and its messages stand only once the CRC is known to match.
    FIO_MAPPED_FILE mapped;
    if (!mapped.open(m_file_path.fullpath()) || mapped.size() != loaded->size()) {
        post_file_io_error();
        return false;
    }
    const FILE_BYTES file{uint32_t(mapped.size()), mapped.data(), 0};
    PGMIO_CONTAINER_READER container;
    const std::size_t sections_before = sections.size();
    bool described = false;
    bool checked = false;
    {
        HELD_MESSAGES held(*this);
        checked = container.parse_view({file.data, file.size}, loaded->file(),
                                       [&] { described = describe_container(container, file, loaded, sections); });
        if (checked)
            held.release();
    }
    if (!checked) {
        sections.resize(sections_before);
        std::string reason = container.get_error();
        if (!reason.empty())
            reason[0] = char(std::toupper(static_cast<unsigned char>(reason[0])));
        post_corrupted_stream(reason);
        return false;
    }
    return described;
}

bool PGMTCL_FILE_PARSER_POF::describe_container(const PGMIO_CONTAINER_READER& container, const FILE_BYTES& file,
                                                const LOADED_FILE& loaded,
                                                std::vector<PGMTCL_FILE_INFO_SECTION>& sections)
{
    if (container.get_kind() != PGMIO_CONTAINER_POF) {
        post_corrupted_file("invalid", "The programming file it holds is not a POF");
        return false;
    }
    // The header's rows in the order of the file's sections, as a packet stream gives them.
    ITEMS items;
    std::vector<PGMIO_SECTION_FLASH_BLOCK> blocks;
    std::span<const std::uint8_t> loader_flashes;
    // The items of the blocks' loader flashes, told once the whole header says whether a run takes them.
    std::size_t loader_flash_items = 0;
    bool grade_told = false;
    bool nand_image = false;
    bool quad_spi_image = false;
    for (const PGMIO_SECTION& section : container.get_sections()) {
        std::string text;
        PGMIO_NAMED_VALUE value;
        PGMIO_SECTION_FLASH_BLOCK block;
        std::uint32_t grade = 0;
        bool well_formed = true;
        switch (section.tag) {
        case PGMIO_TAG_DEVICE:
        case PGMIO_TAG_CREATOR:
            well_formed = PGMIO_CONTAINER_READER::decode_text(section, &text);
            items.emplace_back(section.tag == PGMIO_TAG_DEVICE ? "Device name" : "Creator", text);
            break;
        case PGMIO_TAG_GRADE:
            // A flash CPLD's stringent verify adds the margin reads for an automotive-grade part.
            // A run takes the file's first grade; a later one is shown as what it is.
            well_formed = PGMIO_CONTAINER_READER::decode_u32(section, &grade);
            items.emplace_back(grade_told ? "Automotive grade (a further grade section)" : "Automotive grade",
                               yes_or_no(grade == PGMIO_GRADE_AUTOMOTIVE) +
                                   (grade_told ? " (a run takes the file's first grade section)" : ""));
            grade_told = true;
            break;
        case PGMIO_TAG_FLASH_BLOCK:
            well_formed = PGMIO_CONTAINER_READER::decode_flash_block(section, &block);
            items.emplace_back("Flash device", block.device_name);
            if (well_formed)
                items.emplace_back("Flash block " + std::to_string(blocks.size()) + " addresses", block_addresses_shown(block));
            blocks.push_back(block);
            break;
        case PGMIO_TAG_BLOCK_FLASHES:
            well_formed = pgmio_block_flashes_fault(section.payload, container.find_all(PGMIO_TAG_FLASH_BLOCK).size()) == nullptr;
            if (well_formed)
                loader_flashes = section.payload;
            loader_flash_items = items.size();
            for (std::size_t n = 0; well_formed && n < section.payload.size(); ++n)
                items.emplace_back("Flash block " + std::to_string(n) + " loader flash", std::to_string(section.payload[n]));
            break;
        case PGMIO_TAG_NAMED_VALUE:
            well_formed = PGMIO_CONTAINER_READER::decode_named_value(section, &value);
            nand_image = nand_image || (well_formed && value.name == NAND_VALUE && value.number >= 0);
            quad_spi_image = quad_spi_image || (well_formed && value.name == QUAD_SPI_VALUE && value.number != 0);
            if (well_formed && value.kind == PGMIO_NAMED_INTEGER && value.name == SCHEME_VALUE)
                items.emplace_back("Config scheme", config_scheme_name(uint32_t(value.number)));
            else if (std::string label, shown; well_formed && header_value_row(value, label, shown))
                items.emplace_back(label, shown);
            break;
        default:
            break;
        }
        if (!well_formed) {
            post_corrupted_stream(MEM_DETAIL::stl_raw_sprintf("The section at offset 0x%08llX is malformed",
                                                              static_cast<unsigned long long>(section.offset - 8)));
            return false;
        }
    }
    refuse_further_flashes(blocks, loader_flashes, nand_image, quad_spi_image, items.begin() + loader_flash_items);
    add_overlap_rows(blocks, loader_flashes, items);
    items.emplace_back("CRC", dword_to_hex_string(dword_at(file, CONTAINER_CRC)));
    sections.push_back({"", {{"POF Header", std::move(items)}}});

    // A block for the flash behind a loader, or one read back from an erased flash, holds no SDM
    // image: the report says so and goes on with the next block.
    bool result = true;
    for (std::size_t n = 0; n < blocks.size(); ++n) {
        const std::span<const uint8_t> bytes = blocks[n].data.bytes;
        const IMAGE image = view_of(loaded, uint64_t(bytes.data() - file.data), bytes.size());
        if (begins_as_sdm_image(image))
            result = analyze_flash_image(m_file_path.fullpath(), sections, image) && result;
        else
            sections.push_back({MEM_DETAIL::stl_raw_sprintf("Flash block %d holds no SDM flash image.", int(n)), {}});
    }
    return result;
}
