/*
 * Turns a configuration bitstream into titled groups of label and value rows. read_file_info opens
 * the file and read_opened_file has it analysed; the sections found, their offsets and their
 * signature data then go to describe_groups, while a file the analysis refuses is tried as bare
 * firmware. Family code and device version are members that choose rows, offsets and wording, so
 * take_device_record must run before the describers. The describers look their section up by name,
 * read fields at fixed offsets or through locating dwords, and append a group. The section offsets
 * are filled by take_section_map or build_section_map and read back by describe_sections.
 */
#include "pgm/pgmtcl/pgmtcl_file_parser_rbf.h"

#include "pgm/pgmtcl/pgmtcl_config_pin_names.h"
#include "pgm/pgmtcl/pgmtcl_report_bytes.h"
#include "pgmtcl_option_enum_names.h"
#include "platform/corelib/corelib_memory.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/devdb/devdb_strings.h"
#include "platform/proglib/bitstream/bitasm_file_source.h"
#include "platform/proglib/bitstream/bitasm_mgr.h"
#include "platform/proglib/bitstream/bitasm_sdm_bitstream.h"
#include "platform/proglib/proglib_common.h"
#include "platform/proglib/proglib_device_index.h"

#include <array>
#include <memory>

namespace {

constexpr uint32_t BLOCK = BITASM_SECTION_BLOCK_SIZE;
// With at least two blocks, length - BLOCK and length - offset - BLOCK cannot wrap below zero at
// the start of a walk, where the offset is 0.
constexpr uint32_t MIN_WALK_LENGTH = 2 * BLOCK;

// The order of these lists is a ranking: find_section tries the names from left to right, so an IO
// section is preferred to a DCIO one wherever the two lie in the file.
const std::vector<std::string> IO_SECTIONS = {"IO", "DCIO", "HPIO", "FBRC"};
const std::vector<std::string> CRC_SECTIONS = {"CORE", "SCRB"};
const std::vector<std::string> TEMPERATURE_SECTIONS = {"IO", "DCIO", "HPIO"};
// Used in two ways: describe_security_options takes the best ranked section of the list, while
// describe_security goes through the names one by one and gathers its findings over several
// sections.
const std::vector<std::string> OPTION_SECTIONS = {"IO", "DCIO", "HPIO", "FBRC", "CORE", "PR", "HPS", "ASIC", "DPB"};
const std::vector<std::string> ATTESTATION_SECTIONS = {"IO", "DCIO", "HPIO"};

// The degree sign in UTF-8, so that Tcl and a terminal show it.
const char* const DEGREE = "\xC2\xB0";

// The schema's name of a value of an option record's enumeration; null for a number it lacks.
template <std::size_t COUNT>
const char* option_value_name(const PGMTCL_OPTIONS::OPTION_VALUE_NAME (&names)[COUNT], int number)
{
    for (const PGMTCL_OPTIONS::OPTION_VALUE_NAME& value : names)
        if (value.number == number)
            return value.name;
    return nullptr;
}

// The same as text, empty for a number the enumeration lacks.
template <std::size_t COUNT>
std::string option_name(const PGMTCL_OPTIONS::OPTION_VALUE_NAME (&names)[COUNT], int number)
{
    const char* name = option_value_name(names, number);
    // A std::string must not be built from a null pointer, so an unknown number becomes empty text
    // here; callers that want other wording use option_value_name and test for null.
    return name ? name : "";
}

// The kind of a list entry, held in the byte at offset 3 of the entry. Entries whose kind is not
// the one asked for are stepped over, so numbers without a name here do no harm to a walk.
enum ENTRY_KIND : int
{
    ENTRY_IO_HASH = 0,
    ENTRY_PR_REGION = 1,
    ENTRY_CVP = 2,
    ENTRY_HPS_IO_HASH = 3,
    ENTRY_EXTERNAL_SCRUBBING = 6,
};
// An entry starts with its length in byte 0 and its kind in byte 3; a partial reconfiguration
// entry has its region ID at 4, and the hash fills bytes 8 to 39.
constexpr uint32_t ENTRY_HASH_OFFSET = 8;
constexpr uint32_t ENTRY_HASH_LENGTH = 32;
constexpr uint32_t ENTRY_AUTHORITY_END = 48; // the authority flag at 40 and its mode at 44

// The number must be below 32, since a wider shift of a 32-bit value is undefined.
bool bit(uint32_t value, unsigned number) { return (value >> number) & 1u; }

using ITEMS = std::vector<std::pair<std::string, std::string>>;

// For groups that are left out of the report when they have no rows; describers that want their
// group shown regardless push it themselves.
void add_group_with_rows(std::vector<PGMTCL_FILE_INFO_GROUP>& groups, const char* name, ITEMS items)
{
    if (!items.empty())
        groups.push_back({name, std::move(items)});
}

// Visits up to the count of entries of the list a locating dword points at (offset in bits 0 to 15,
// count in 16 to 31), passing each entry's offset, until visit returns false or an entry's head lies
// past the section. False when the dword locates no list. An entry of length 0 is visited again.
template <typename VISIT>
bool walk_entries(const BITASM_DATA& section, uint32_t locator, VISIT visit)
{
    // A locator of 0x00030200 means 3 entries, the first at offset 0x200 of the section. Offset 0
    // would be the section header itself, so it stands for no list.
    const uint32_t first = locator & 0xFFFF, count = locator >> 16;
    if (first == 0 || count == 0)
        return false;
    uint64_t offset = first;
    // The four bytes checked here are what lets a visitor read the length and kind bytes without a
    // test of its own; anything further into the entry it has to check with fits.
    for (uint32_t visited = 0; visited < count && fits(section, offset, 4); ++visited) {
        if (!visit(offset))
            break;
        // The entry's first byte is its length, so the step to the next entry is at most 255
        // bytes.
        offset += byte_at(section, offset);
    }
    // True says that a list was located, not that an entry was visited or matched.
    // describe_entry_list relies on the difference to print OFF for a list without the wanted kind
    // and nothing where there is no list.
    return true;
}

// The slave-device type a regulator code stands for.
int slave_device_type(uint8_t regulator)
{
    // Indexed by regulator code: code 2 gives type 6 and code 5 gives type 10. Codes from 12 up
    // lie past the table and are passed on unchanged, to be named or shown as unknown by
    // slave_device_type_name.
    static constexpr std::array<int, 12> TYPES = {0, 1, 6, 7, 3, 10, 9, 8, 15, 16, 17, 18};
    return regulator < TYPES.size() ? TYPES[regulator] : regulator;
}

std::string slave_device_type_name(int type)
{
    if (const char* name = option_value_name(PGMTCL_OPTIONS::OPTIONS_POWER_MANAGEMENT_SLAVE_DEVICE_TYPE_NAMES, type))
        return name;
    return MEM_DETAIL::stl_raw_sprintf("UNKNOWN (%d)", type);
}

// Firmware type texts by type number; numbers past the table are unknown.
std::string firmware_type_name(uint32_t type)
{
    // Type 1 has an empty text because describe_firmware_header leaves out the Type row for it.
    static const char* const NAMES[] = {"UNSIGNED", "", "TEST", "PRODUCTION_DEBUG"};
    return type < std::size(NAMES) ? NAMES[type] : "UNKNOWN";
}

struct FIRMWARE_ADDRESS_ROW
{
    uint32_t offset;
    const char* label;
};

// 64-bit addresses by their byte offset in the firmware section, in the order the rows are shown.
// An address of 0 counts as unused and gets no row.
constexpr FIRMWARE_ADDRESS_ROW FIRMWARE_ADDRESSES[] = {
    {7944, "Address of first main section"},  {7952, "Address of second main section"},
    {7960, "Address of third main section"},  {7968, "Address of fourth main section"},
    {7984, "Address of CMF pointer block 0"}, {7992, "Address of CMF pointer block 1"},
    {8000, "Address of factory CMF"},         {8008, "Address of upgrade CMF"},
    {8016, "Address of sub-partition table"},
};
constexpr uint32_t FIRMWARE_SECTION_COUNT = 7936;

// One two-bit setting within a byte of the section. With shift 4, a byte of 0x30 gives (0x30 >> 4)
// & 3 = 3, which is then looked up among the fuse value names.
struct FUSE_ROW
{
    uint32_t byte;
    // At most 6, so that both bits of the setting lie in the one byte that is read.
    unsigned shift;
    const char* label;
    int versions; // FUSE_ALL, or the device versions the row belongs to
};
// These are compared for equality and not tested as bit flags, although 0, 1 and 2 look like a
// mask; a value of 3 would match no device version.
constexpr int FUSE_ALL = 0, FUSE_OLDER = 1, FUSE_NEWER = 2;

constexpr FUSE_ROW FUSES[] = {
    {256, 2, "Disable JTAG", FUSE_ALL},
    {256, 4, "Force SDM clock to internal oscillator", FUSE_ALL},
    {257, 2, "Force encryption key update", FUSE_OLDER},
    {257, 0, "Use UDS Vokra PUF", FUSE_NEWER},
    {258, 6, "User UDS Vokra PUF", FUSE_NEWER},
    {259, 0, "Disable virtual eFuses", FUSE_ALL},
    {259, 2, "Lock security eFuses", FUSE_ALL},
    {259, 6, "Disable HPS debug", FUSE_ALL},
    {260, 0, "Disable encryption key in eFuses", FUSE_ALL},
    {260, 2, "Disable encryption key in BBRAM", FUSE_ALL},
    {260, 4, "Disable Intrinsic ID PUF-wrapped encryption key in Quad SPI", FUSE_ALL},
};

// Family code of a refused firmware, from its family field.
int raw_firmware_family(uint32_t field)
{
    struct ROW
    {
        uint32_t field;
        int family;
    };
    // Several field values share a family: 0 and 16 both give 52, 32 and 48 both give 29. A value
    // outside the table yields 0, which describe_raw_firmware takes as family unknown.
    static constexpr ROW ROWS[] = {{0, 52}, {16, 52}, {32, 29}, {48, 29}, {64, 23}, {80, 67}};
    for (const ROW& row : ROWS)
        if (row.field == field)
            return row.family;
    return 0;
}

} // namespace

PGMTCL_FILE_PARSER_RBF::PGMTCL_FILE_PARSER_RBF(FIO_PATH file_path, Tcl_Interp* tcl_interp)
    : PGMTCL_FILE_PARSER(std::move(file_path), tcl_interp)
{
}

PGMTCL_FILE_PARSER_RBF::~PGMTCL_FILE_PARSER_RBF() = default;

// Tells a missing file from an unreadable one: the first is posted as a file error, the second as
// a corrupted file. The existence test has to come first, since a failed open alone could not
// separate them.
bool PGMTCL_FILE_PARSER_RBF::read_file_info(std::vector<PGMTCL_FILE_INFO_SECTION>& sections)
{
    const std::string path = m_file_path.fullpath();
    if (!FIO_FILE_SYSTEM::exists(path)) {
        post_file_io_error();
        return false;
    }

    const auto file = std::make_shared<BITASM_FILE_SOURCE>();
    if (!file->open(path)) {
        post_corrupted_file("invalid", "The file cannot be read");
        return false;
    }
    return read_opened_file(file, sections);
}

// Takes a file that is already open. The sections list gets its new entry only at the very end, so
// a false return leaves the caller's list as it was.
bool PGMTCL_FILE_PARSER_RBF::read_opened_file(const std::shared_ptr<BITASM_FILE_SOURCE>& file,
                                              std::vector<PGMTCL_FILE_INFO_SECTION>& sections)
{
    // The analysis, the section map and a refused file's firmware read only the pieces of the file
    // they walk, each when they ask for it; the sections are views into the file.
    watch_source(file);
    DATA_LIST section_list;
    BITASM_BITSTREAM_INFO info;
    // The reader opens files of at most 1 GiB, so the size fits.
    const BITASM_DATA bytes = bitasm_source_data(file, uint32_t(file->size()));
    // Filled by the analysis as it splits the file into sections, then used up by
    // take_section_map, which saves a second walk over the section headers.
    DATA_LIST split_signature_data;
    const std::string error = BITASM_MGR::analyze_bitstream(bytes, section_list, info, false, true, &split_signature_data);
    GROUPS groups;
    bool described = false;
    // An empty error is not enough: without a device, a family and at least one section there is
    // nothing for describe_groups to work on, and the file is tried as firmware instead.
    if (error.empty() && !info.device_name.empty() && !info.family_name.empty() && !section_list.empty()) {
        // The report takes the family of any device the index knows.
        take_device_record(info.device_name, false);
        DATA_LIST signature_data;
        take_section_map(bytes, section_list, split_signature_data, signature_data);
        describe_groups(groups, info, section_list, signature_data);
        described = true;
    } else {
        // The firmware path makes its own views of the whole file, so whatever pieces the analysis
        // left in the list are given up first.
        bitasm_release_data(section_list);
        described = describe_raw_firmware(groups, bytes);
    }
    if (!described) {
        post_corrupted_file("invalid", error);
        return false;
    }
    // Has to follow the last describer: they read from the file while they build their rows, and a
    // file altered in between could give a report mixed from two contents.
    if (source_changed())
        return false;
    // The report is one section with an empty title that holds all the groups.
    sections.push_back({"", std::move(groups)});
    return true;
}

namespace {

// Whether the walk of the section headers takes the data: whole blocks, at least a header and its
// signature data.
bool walks_sections(const BITASM_DATA& data)
{
    return bitasm_has_bytes(data) && data.size >= MIN_WALK_LENGTH && data.size % BLOCK == 0;
}

} // namespace

// Gets section offsets and signature data from what the analysis already split, where
// build_section_map walks the headers itself. Data that is not whole blocks, or is shorter than
// two, leaves the map and signature_data untouched, yet split_signature_data is emptied in either
// case.
void PGMTCL_FILE_PARSER_RBF::take_section_map(const BITASM_DATA& data, std::span<const BITASM_DATA> sections,
                                              DATA_LIST& split_signature_data, DATA_LIST& signature_data)
{
    DATA_LIST taken = std::move(split_signature_data);
    // A moved-from vector is valid but its contents are unspecified; clearing it makes the
    // caller's list certainly empty, on the early return as well.
    split_signature_data.clear();
    if (!walks_sections(data))
        return;
    // Cleared only once the data is accepted, so that a refused call does not wipe the offsets of
    // an earlier one.
    m_section_offsets.clear();
    // The walk stops where less than a block is left; the split took signature data up to there.
    for (const BITASM_DATA& section : sections) {
        // Both origins count from the same start, so their difference is the section's offset
        // within this data, even when the data is itself a piece of a larger file.
        const uint64_t offset = section.origin - data.origin;
        // In 16384 bytes the limit is 12288: a section at 8192 is recorded, one at 12288 has no
        // block of signature data behind it and ends the loop. Sections later in the list are not
        // looked at either.
        if (offset >= data.size - BLOCK)
            break;
        if (section.type != 0) // a name the report never looks for
            m_section_offsets[section_name(int(section.type))].push_back(uint32_t(offset));
    }
    // The entries are appended, so what signature_data already held stays in front.
    signature_data.insert(signature_data.end(), std::make_move_iterator(taken.begin()),
                          std::make_move_iterator(taken.end()));
}

// Walks the data header by header, notes where each position of a name starts and copies the block
// behind it as signature data. The map and the list grow together, which lets describe_sections
// match the second entry of a name with its second offset.
void PGMTCL_FILE_PARSER_RBF::build_section_map(const BITASM_DATA& data, DATA_LIST& signature_data)
{
    const uint32_t length = data.size;
    if (!walks_sections(data))
        return;
    m_section_offsets.clear();
    // Size and name live outside the loop on purpose: a block without a known magic keeps those of
    // the section before it and is stepped over by the same size. If the very first block has no
    // magic, the size is still 0 and the walk ends after one entry with an empty name.
    uint32_t offset = 0, size = 0;
    std::string name;
    for (;;) {
        // The loop keeps offset + 4096 below length, so each header field read lies inside the data.
        const uint32_t magic = dword_at(data, offset);
        if (magic == BITASM_CMF_MAGIC || magic == BITASM_SECTION_MAGIC) {
            // A CMF block starts with its own magic and carries the ordinary section header
            // further in, so size and name are read from there.
            const uint32_t header = magic == BITASM_CMF_MAGIC ? offset + BITASM_CMF_DESCRIPTOR_OFFSET : offset;
            size = dword_at(data, header + BITASM_SECTION_SIZE_FIELD);
            name = text_at(data, header + BITASM_SECTION_NAME_FIELD, BITASM_SECTION_NAME_LENGTH);
        }
        m_section_offsets[name].push_back(offset);

        // A section that is not a whole number of blocks can leave less than a block behind it.
        const uint32_t available = std::min(BLOCK, length - offset - BLOCK);
        // With 12288 bytes and a section at 6144, only 12288 - 6144 - 4096 = 2048 bytes remain
        // behind the header block, fewer than a full block. The loop condition keeps this count
        // above zero.
        signature_data.push_back(bitasm_copy_of(data, offset + BLOCK, available, BLOCK, uint32_t(section_code(name))));

        // A position that does not move forward would be walked for ever.
        if (size == 0 || size > length - offset)
            break;
        // The size is at most length - offset here, so the sum neither wraps nor passes the end of
        // the data.
        offset += size;
        // This keeps the loop's promise that offset + 4096 stays below the length; in 12288 bytes
        // a position of 8192 already ends the walk, as nothing follows its header block.
        if (offset >= length - BLOCK)
            break;
    }
}

int PGMTCL_FILE_PARSER_RBF::section_code(const std::string& name) { return bitasm_section_code(name); }

std::string PGMTCL_FILE_PARSER_RBF::section_name(int code) { return bitasm_section_name(code); }

// Codes come out in the order of the names, which the lookups use as their ranking. False means an
// empty list of names, for which no section can be meant.
bool PGMTCL_FILE_PARSER_RBF::section_codes(const NAMES& names, std::vector<int>& codes)
{
    codes.clear();
    for (const std::string& name : names)
        codes.push_back(section_code(name));
    return !codes.empty();
}

// Picks the first section that has the type of the best ranked name present, then checks that its
// header agrees. If that section fails the check the search ends without trying another, and found
// keeps its former value.
bool PGMTCL_FILE_PARSER_RBF::find_section(const DATA_LIST& sections, const NAMES& names, BITASM_DATA& found)
{
    std::vector<int> codes;
    if (!section_codes(names, codes))
        return false;
    const BITASM_DATA* deciding = nullptr;
    for (int code : codes) {
        for (const BITASM_DATA& entry : sections)
            if (int(entry.type) == code) {
                deciding = &entry;
                break;
            }
        // Leaves the outer loop too; otherwise a section of a lower ranked name would replace the
        // one already chosen.
        if (deciding)
            break;
    }
    std::string name;
    // The type comes from whoever built the list, so the name in the section's own bytes must also
    // be one of those asked for before fields are read at fixed offsets.
    if (!deciding || !read_section_name(*deciding, name) || !DER_URARIV::compare_strings(name, names, false))
        return false;
    found = *deciding;
    return true;
}

// Reads the name only from a section of whole blocks that starts with the right magic. Type 2, the
// type given to CMF views, needs two: the CMF magic at the start and the section magic at the
// descriptor.
bool PGMTCL_FILE_PARSER_RBF::read_section_name(const BITASM_DATA& section, std::string& name)
{
    if (!bitasm_has_bytes(section) || section.size < BLOCK || section.size % BLOCK != 0)
        return false;
    uint32_t header = 0;
    if (section.type == 2) {
        if (dword_at(section, 0) != BITASM_CMF_MAGIC || dword_at(section, BITASM_CMF_DESCRIPTOR_OFFSET) !=
                                                            BITASM_SECTION_MAGIC)
            return false;
        header = BITASM_CMF_DESCRIPTOR_OFFSET;
    } else if (dword_at(section, 0) != BITASM_SECTION_MAGIC) {
        return false;
    }
    name = text_at(section, header + BITASM_SECTION_NAME_FIELD, BITASM_SECTION_NAME_LENGTH);
    return true;
}

// Ranks by name order like find_section, but goes by type alone, because signature data has no
// section header from which a name could be checked.
bool PGMTCL_FILE_PARSER_RBF::find_signature_data(const DATA_LIST& signature_data, const NAMES& names,
                                                 BITASM_DATA& found)
{
    std::vector<int> codes;
    if (!section_codes(names, codes))
        return false;
    for (int code : codes)
        for (const BITASM_DATA& entry : signature_data)
            if (int(entry.type) == code) {
                found = entry;
                return true;
            }
    return false;
}

// Last resort for a file the analysis refused: the whole file is taken as one CMF section at
// offset 0. It counts as described if at least one group came out, be it only the family or only
// the firmware.
bool PGMTCL_FILE_PARSER_RBF::describe_raw_firmware(GROUPS& groups, const BITASM_DATA& bytes)
{
    const uint32_t length = bytes.size;
    if (!bitasm_has_bytes(bytes) || length < MIN_WALK_LENGTH || length % BLOCK != 0)
        return false;

    // The family is read only when the file starts with the CMF magic. An unknown field sets the
    // family code to 0, and the General group is then left out.
    if (dword_at(bytes, 0) == BITASM_CMF_MAGIC) {
        m_family_code = raw_firmware_family(dword_at(bytes, 4));
        if (m_family_code != 0)
            groups.push_back(
                {"General", {{"Device family", dstr_get_user_string(DEV_FAMILY_ENUM(m_family_code))}}});
    }
    m_section_offsets.clear();
    m_section_offsets["CMF"] = {0};
    // The signature data runs from the second block to the end of the file.
    describe_firmware(groups, {bitasm_view(bytes, 0, length, 2)}, {bitasm_view(bytes, BLOCK, length - BLOCK, 2)});
    // describe_firmware adds nothing when the header check of find_section fails, so an empty list
    // here means that the bytes are not firmware either.
    return !groups.empty();
}

// For callers that already hold the analysis, the sections and the signature data. It does not
// fill the section offsets: unless build_section_map or take_section_map ran before, the section
// groups lack their Offset rows.
void PGMTCL_FILE_PARSER_RBF::describe_bitstream(GROUPS& groups, const BITASM_BITSTREAM_INFO& info,
                                                const DATA_LIST& sections, const DATA_LIST& signature_data)
{
    take_device_record(info.device_name, true);
    describe_groups(groups, info, sections, signature_data);
}

// Sets the family and version on which the describers base their choices. An unknown device, or a
// user device when only those with information are wanted, leaves both members as they were.
void PGMTCL_FILE_PARSER_RBF::take_device_record(const std::string& device_name, bool only_with_information)
{
    // Only catalogue devices carry an information record; user devices made up at run time do not.
    const ZOZ_EZIICE* device = ZOZ_EZIICE_INDEX::lookup_device(device_name);
    if (!device || (only_with_information && device->is_user_device()))
        return;
    m_family_code = device->get_family();
    if (device->has_version_text())
        m_device_version = version_from_text(device->get_version_text(), m_device_version);
}

// The order of the calls is the order of the groups in the report. The describers exchange nothing
// among themselves, but all of them need the device record taken beforehand.
void PGMTCL_FILE_PARSER_RBF::describe_groups(GROUPS& groups, const BITASM_BITSTREAM_INFO& info,
                                             const DATA_LIST& sections, const DATA_LIST& signature_data)
{
    describe_general(groups, sections, info);
    describe_configuration(groups, sections, info);
    describe_pin_options(groups, sections);
    describe_power_management(groups, sections);
    describe_error_detection(groups, sections);
    describe_cvp(groups, sections);
    describe_partial_reconfiguration(groups, sections);
    describe_security(groups, sections, signature_data);
    describe_anti_tamper(groups, sections);
    describe_temperature(groups, sections);
    describe_attestation(groups, sections);
    describe_security_options(groups, sections);
    describe_firmware(groups, sections, signature_data);
    describe_sections(groups, sections, signature_data);
}

// The group is pushed even without an IO type section; it then holds the device name alone.
void PGMTCL_FILE_PARSER_RBF::describe_general(GROUPS& groups, const DATA_LIST& sections,
                                              const BITASM_BITSTREAM_INFO& info)
{
    PGMTCL_FILE_INFO_GROUP group{"General", {{"Device name", info.device_name}}};
    ITEMS& items = group.items;
    BITASM_DATA io;
    if (find_section(sections, IO_SECTIONS, io)) {
        // One byte per part from the top: 0x18010200 reads as 24.1.2. The lowest byte is not
        // shown, and the build number is a dword of its own.
        const uint32_t version = dword_at(io, 52);
        items.emplace_back("Software version",
                           MEM_DETAIL::stl_raw_sprintf("Pellwin Version %u.%u.%u Build %u", version >> 24,
                                                       (version >> 16) & 0xFF, (version >> 8) & 0xFF,
                                                       dword_at(io, 56)));
        items.emplace_back("JTAG user code", dword_to_hex_string(info.jtag_user_code));
        // Bits that are clear in the mask are shown as 0: an ID of 0x1234ABCD with a mask of
        // 0x0FFFFFFF appears as 0x0234ABCD. The secondary ID shares this mask.
        const uint32_t id_mask = dword_at(io, 132);
        items.emplace_back("JTAG ID", dword_to_hex_string(dword_at(io, 128) & id_mask));
        // The test is made on the unmasked value, so a secondary ID gets its row even if the mask
        // would clear all its bits.
        if (dword_at(io, 124) != 0)
            items.emplace_back("Secondary JTAG ID", dword_to_hex_string(dword_at(io, 124) & id_mask));
        const uint32_t clock = dword_at(io, 148);
        // The low 28 bits are the frequency in Hz and bit 31 is a separate switch, so it must be
        // masked off before the comparison with 0. 125000000 is shown as 125 MHz; a fraction of a
        // MHz is cut off.
        const uint32_t frequency = clock & 0x0FFFFFFF;
        if (frequency == 0) {
            items.emplace_back("Configuration clock source", "Internal Oscillator");
            items.emplace_back("Run configuration CPU from internal oscillator", bool_to_string(bit(clock, 31)));
        } else {
            items.emplace_back("Configuration clock source",
                               MEM_DETAIL::stl_raw_sprintf("%u MHz OSC_CLK_1 pin", frequency / 1000000));
        }
        describe_hashes(items, sections);
        if (is_newer_device())
            items.emplace_back("Use external voltage reference", bool_to_string((dword_at(io, 280) & 3) != 0));
    }
    groups.push_back(std::move(group));
}

void PGMTCL_FILE_PARSER_RBF::describe_hashes(ITEMS& items, const DATA_LIST& sections)
{
    // Only partial reconfiguration rows print this number; here it merely satisfies the call.
    int counter = 0;
    BITASM_DATA section;
    // IO and HPIO are asked for separately rather than as one ranked list, because both may be
    // present and each adds rows of its own.
    if (find_section(sections, {"IO"}, section)) {
        describe_entry_list(counter, items, section, dword_at(section, 176), ENTRY_IO_HASH);
        describe_entry_list(counter, items, section, dword_at(section, 180), ENTRY_HPS_IO_HASH);
    }
    if (find_section(sections, {"HPIO"}, section))
        describe_entry_list(counter, items, section, dword_at(section, 176), ENTRY_HPS_IO_HASH);
}

// Works in two ways by kind. For CvP and external scrubbing it only asks whether an entry of that
// kind exists and adds one row with the answer; for the other kinds it adds rows for each matching
// entry. False means that the locator names no list and nothing was added.
bool PGMTCL_FILE_PARSER_RBF::describe_entry_list(int& counter, ITEMS& items, const BITASM_DATA& section,
                                                 uint32_t locator, int kind)
{
    const bool stops_at_first = kind == ENTRY_CVP || kind == ENTRY_EXTERNAL_SCRUBBING;
    bool met = false;
    // An entry of length 0 is visited until the count runs out (up to 65535 times): its hash text
    // is made once.
    uint64_t hash_offset = 0;
    std::string hash_text;
    const bool listed = walk_entries(section, locator, [&](uint64_t offset) {
        // Returning true passes over an entry of another kind and carries on with the next one;
        // false would end the walk.
        if (byte_at(section, offset + 3) != kind)
            return true;
        if (stops_at_first) {
            met = true;
            return false;
        }
        // Entries are bounded by the section: the walk ends at the first one that does not fit.
        if (!fits(section, offset, ENTRY_HASH_OFFSET + ENTRY_HASH_LENGTH))
            return false;
        if (hash_text.empty() || offset != hash_offset) {
            // The string has to stay alive as long as the pointer on the next line, which points
            // into its buffer.
            const std::string bytes = bytes_at(section, offset + ENTRY_HASH_OFFSET, ENTRY_HASH_LENGTH);
            const auto* hash = reinterpret_cast<const unsigned char*>(bytes.data());
            hash_offset = offset;
            hash_text = kind == ENTRY_PR_REGION
                            ? DER_URARIV::convert_byte_array_to_hex_string(hash, ENTRY_HASH_LENGTH, true, false)
                            : DER_URARIV::convert_byte_array_to_standard_hex_string(hash, ENTRY_HASH_LENGTH, true,
                                                                                     false);
        }
        // Two rows share one number. The caller may carry the counter over several lists, so if
        // the first list ends with POF1, the next one starts at POF2.
        if (kind == ENTRY_PR_REGION) {
            items.emplace_back(MEM_DETAIL::stl_raw_sprintf("POF%d region ID", counter),
                               dword_to_hex_string(dword_at(section, offset + 4)));
            items.emplace_back(MEM_DETAIL::stl_raw_sprintf("POF%d hash", counter), hash_text);
        } else {
            items.emplace_back(kind == ENTRY_IO_HASH ? "IO hash" : "HPS IO hash", hash_text);
        }
        ++counter;
        return true;
    });
    // Without a list there is no row at all; with a list that lacks the kind the row below says
    // OFF or the false text.
    if (!listed)
        return false;
    if (kind == ENTRY_CVP)
        items.emplace_back("Configuration via Protocol", met ? "INITIALIZATION AND UPDATE" : "OFF");
    else if (kind == ENTRY_EXTERNAL_SCRUBBING)
        items.emplace_back("Enable external scrubbing", bool_to_string(met));
    return true;
}

void PGMTCL_FILE_PARSER_RBF::describe_configuration(GROUPS& groups, const DATA_LIST& sections,
                                                    const BITASM_BITSTREAM_INFO& info)
{
    ITEMS items;
    // Scheme numbers from 25 up get no row, which keeps the index inside the names it is meant
    // for.
    if (info.config_scheme < 25)
        items.emplace_back("Configuration scheme", config_scheme_names[info.config_scheme]);
    BITASM_DATA io;
    if (find_section(sections, IO_SECTIONS, io)) {
        // Looked up on its own because this setting is read from DCIO alone, while io may well be
        // the IO section.
        BITASM_DATA dcio;
        if (find_section(sections, {"DCIO"}, dcio))
            items.emplace_back("Direct Factory Image Fallback", bool_to_string(bit(byte_at(dcio, 397), 0)));
        // The same test as in describe_general: a frequency of 0 in the low 28 bits means that the
        // internal oscillator is used.
        const bool external_clock = (dword_at(io, 148) & 0x0FFFFFFF) != 0;
        items.emplace_back("Active serial clock source",
                           MEM_DETAIL::stl_raw_sprintf("%u MHz %s", dword_at(io, 156) / 1000000,
                                                       external_clock ? "Clock Frequency"
                                                                      : "maximum using Internal Oscillator"));
        // The byte holds one less than the count, so 0 is shown as 1 and 255 as 256.
        items.emplace_back("Remote system update MAX_RETRY count", uint_to_string(byte_at(io, 396) + 1u));
        // Bit 1 says that the HPS is present and bit 3 that it is configured first: 0x0A gives HPS
        // first, 0x02 gives HPS after INIT_DONE. With bit 1 clear the remaining HPS rows are left
        // out.
        const uint32_t hps = dword_at(io, 400);
        items.emplace_back("HPS present", bool_to_string(bit(hps, 1)));
        if (bit(hps, 1)) {
            const int order = bit(hps, 3) ? PGMTCL_OPTIONS::OPTIONS_HPS_CONFIG_ORDER_HPS_FIRST
                                          : PGMTCL_OPTIONS::OPTIONS_HPS_CONFIG_ORDER_HPS_AFTER_INIT_DONE;
            items.emplace_back("HPS/FPGA configuration order",
                               option_name(PGMTCL_OPTIONS::OPTIONS_HPS_CONFIG_ORDER_NAMES, order));
            // Only pins 19 and 20 have a choice of their own, 1 and 2; any other value falls back
            // to choice 0.
            const int dap = info.hps_dap_pin == 19 ? 1 : info.hps_dap_pin == 20 ? 2 : 0;
            items.emplace_back("HPS debug access port (DAP)",
                               option_name(PGMTCL_OPTIONS::OPTIONS_HPS_HPS_DAP_NAMES, dap));
            // The stored bit has the opposite sense of the label: a clear bit 4 is shown as true.
            items.emplace_back("Allow HPS debug without certificate", bool_to_string(!bit(byte_at(io, 153), 4)));
        }
    }
    add_group_with_rows(groups, "Configuration", std::move(items));
}

void PGMTCL_FILE_PARSER_RBF::describe_pin_options(GROUPS& groups, const DATA_LIST& sections)
{
    BITASM_DATA io;
    if (!find_section(sections, IO_SECTIONS, io))
        return;
    // The low 16 bits locate a table with one function code byte per pin, SDM_IO0 first; 0 means
    // there is no table.
    const uint32_t table = dword_at(io, 168) & 0xFFFF;
    constexpr uint32_t PIN_COUNT = 17;
    if (table == 0)
        return;
    ITEMS items;
    // Pins whose code lies past the section are left out.
    for (uint32_t pin = 0; pin < PIN_COUNT && fits(io, table + pin, 1); ++pin) {
        const auto function = sdm_pin_function_names.find(byte_at(io, table + pin));
        // A code without a name drops this pin only; the pins after it keep their own numbers
        // because the number comes from the loop.
        if (function == sdm_pin_function_names.end())
            continue;
        std::string value = function->second;
        // These two functions span several pins, so the common name is replaced by the signal at
        // this pin. A pin past the end of the name table keeps the common name.
        if (value == "TLST" && pin < tlst_x8_pin_names.size())
            value = tlst_x8_pin_names[pin];
        else if (value == "QSPI" && pin < as_x4_pin_names.size())
            value = as_x4_pin_names[pin];
        items.emplace_back(MEM_DETAIL::stl_raw_sprintf("SDM_IO%u", pin), value);
    }
    add_group_with_rows(groups, "Configuration Pin Options", std::move(items));
}

void PGMTCL_FILE_PARSER_RBF::describe_power_management(GROUPS& groups, const DATA_LIST& sections)
{
    BITASM_DATA io;
    if (!find_section(sections, IO_SECTIONS, io))
        return;
    const uint32_t block = dword_at(io, 172) & 0xFFFF;
    // The version and the VID switch make the group; the VID rows need the whole block.
    constexpr uint32_t HEAD_LENGTH = 8, BLOCK_LENGTH = 47;
    if (block == 0 || !fits(io, block, HEAD_LENGTH))
        return;
    // Reads relative to the block and checks nothing itself: offsets up to 7 are covered by the
    // head test, offsets up to 46 only after the test of the whole 47 bytes.
    auto field = [&](uint32_t offset) { return byte_at(io, block + offset); };
    // Eight 16-bit words from byte 8 to 23 of the block, just before coefficient m at 24. Only the
    // low 7 bits are the address: both 0x0047 and 0x00C7 are shown as 47.
    auto address = [&](uint32_t slave) {
        return MEM_DETAIL::stl_raw_sprintf("%02X", unsigned(word_at(io, block + 8 + 2 * slave) & 0x7F));
    };

    ITEMS items;
    items.emplace_back("Version", uint_to_string(field(0)));
    // Only the value 1 switches VID on; any other number is reported as off and ends the group
    // after two rows.
    const bool vid = field(7) == 1;
    items.emplace_back("VID enable", bool_to_string(vid));
    if (vid && fits(io, block, BLOCK_LENGTH)) {
        const uint8_t mode = field(1);
        items.emplace_back("VID mode of operation",
                           option_name(PGMTCL_OPTIONS::OPTIONS_POWER_MANAGEMENT_MODE_NAMES, mode));
        // As a slave the device has just one address, its own, kept in the first slot; the
        // regulator rows below apply to the other modes.
        if (mode == PGMTCL_OPTIONS::OPTIONS_POWER_MANAGEMENT_MODE_PMBUS_SLAVE) {
            items.emplace_back("Device address in PMBus Slave mode (Hex)", address(0));
        } else {
            items.emplace_back("Bus speed mode",
                               option_name(PGMTCL_OPTIONS::OPTIONS_POWER_MANAGEMENT_BUS_SPEED_NAMES, field(5)));
            // Kept as text because the status byte further down is read differently for the type
            // named OTHER.
            const std::string type = slave_device_type_name(slave_device_type(field(6)));
            items.emplace_back("Slave device type", type);
            for (uint32_t slave = 0; slave < 8; ++slave)
                items.emplace_back(MEM_DETAIL::stl_raw_sprintf("PMBus device %u slave address (Hex)", slave),
                                   address(slave));
            items.emplace_back("Voltage output format",
                               option_name(PGMTCL_OPTIONS::OPTIONS_POWER_MANAGEMENT_VOUT_FORMAT_NAMES, field(29)));
            // The casts to a signed type make the stored two's complement visible: 0xFFFF is shown
            // as -1, and for the one-byte fields below 0xFD is shown as -3.
            items.emplace_back("Direct format coefficient m",
                               MEM_DETAIL::stl_raw_sprintf("%hi", short(word_at(io, block + 24))));
            items.emplace_back("Direct format coefficient b",
                               MEM_DETAIL::stl_raw_sprintf("%hi", short(word_at(io, block + 26))));
            items.emplace_back("Direct format coefficient R", MEM_DETAIL::stl_raw_sprintf("%i", int(int8_t(field(28)))));
            items.emplace_back("Linear format N", MEM_DETAIL::stl_raw_sprintf("%i", int(int8_t(field(30)))));
            items.emplace_back("Translated voltage value unit",
                               option_name(PGMTCL_OPTIONS::OPTIONS_POWER_MANAGEMENT_VOLTAGE_UNIT_NAMES, field(31)));
            items.emplace_back("Enable PAGE command", bool_to_string(field(40) == 1));
            items.emplace_back("Page value", MEM_DETAIL::stl_raw_sprintf("0x%02X", unsigned(field(39))));
            if (m_family_code == 29 || m_family_code == 67) {
                const uint8_t status = field(46);
                // One byte feeds two rows. For the type OTHER a value of 1 means enabled, for the
                // other types a value of 0 does; bit 1 is read on its own for the diagnostic row.
                items.emplace_back("Enable status byte", bool_to_string(type == "OTHER" ? status == 1 : status == 0));
                items.emplace_back("Enable PMF Diagnostic", bool_to_string(bit(status, 1)));
            }
        }
    }
    groups.push_back({"Power Management & VID", std::move(items)});
}

void PGMTCL_FILE_PARSER_RBF::describe_error_detection(GROUPS& groups, const DATA_LIST& sections)
{
    BITASM_DATA crc;
    if (!find_section(sections, CRC_SECTIONS, crc))
        return;
    ITEMS items;
    items.emplace_back("Enable internal scrubbing", bool_to_string(bit(byte_at(crc, 154), 0)));
    items.emplace_back("Allow SEU fault injection", bool_to_string(bit(dword_at(crc, 280), 0)));
    // These rows are for the newer devices. The external scrubbing row also needs an entry list in
    // the section, so it can be absent while the integrity row is shown.
    if (is_newer_device()) {
        int counter = 0;
        describe_entry_list(counter, items, crc, dword_at(crc, 176), ENTRY_EXTERNAL_SCRUBBING);
        items.emplace_back("Enable CRAM integrity check", bool_to_string(bit(dword_at(crc, 400), 4)));
    }
    groups.push_back({"Error Detection CRC", std::move(items)});
}

void PGMTCL_FILE_PARSER_RBF::describe_cvp(GROUPS& groups, const DATA_LIST& sections)
{
    BITASM_DATA io;
    ITEMS items;
    int counter = 0;
    // The call adds one row if the section has an entry list, whether or not a CvP entry is in it;
    // without a list the whole group is dropped.
    if (find_section(sections, IO_SECTIONS, io))
        describe_entry_list(counter, items, io, dword_at(io, 176), ENTRY_CVP);
    add_group_with_rows(groups, "CvP settings", std::move(items));
}

void PGMTCL_FILE_PARSER_RBF::describe_partial_reconfiguration(GROUPS& groups, const DATA_LIST& sections)
{
    ITEMS items;
    // One counter runs through all three lists so that the POF numbers do not repeat. Changing the
    // order of the calls would renumber the rows.
    int counter = 0;
    BITASM_DATA section;
    if (find_section(sections, {"CORE"}, section))
        describe_entry_list(counter, items, section, dword_at(section, 176), ENTRY_PR_REGION);
    if (find_section(sections, {"PR"}, section)) {
        describe_entry_list(counter, items, section, dword_at(section, 180), ENTRY_PR_REGION);
        describe_entry_list(counter, items, section, dword_at(section, 176), ENTRY_PR_REGION);
    }
    add_group_with_rows(groups, "Partial Reconfiguration", std::move(items));
}

void PGMTCL_FILE_PARSER_RBF::describe_temperature(GROUPS& groups, const DATA_LIST& sections)
{
    BITASM_DATA section;
    if (!is_newer_device() || !find_section(sections, TEMPERATURE_SECTIONS, section))
        return;
    groups.push_back({"Temperature", {{"Temperature threshold",
                                       MEM_DETAIL::stl_raw_sprintf("%u%sC", unsigned(byte_at(section, 336)), DEGREE)}}});
}

// Collects the signing and encryption state over the sections in list order and then writes the
// rows. A section can settle one question and leave the other open for those after it.
void PGMTCL_FILE_PARSER_RBF::describe_security(GROUPS& groups, const DATA_LIST& sections,
                                               const DATA_LIST& signature_data)
{
    bool is_signed = false, encrypted = false, partial = false;
    std::string key_storage, update_ratio, scrambling, ownership;

    // Storage codes count from 1. For older devices code 1 is option number 0, hence the
    // subtraction; newer devices index the table directly, so code 3 gives OFF-CHIP (QSPI). Code 5
    // is out of range for both and is shown as an unknown location with its number.
    auto read_key_texts = [&](const BITASM_DATA& section, uint32_t storage) {
        static const char* const NEWER_STORAGE[] = {"", "BBRAM", "EFUSE", "OFF-CHIP (QSPI)"};
        if (!is_newer_device() && storage >= 1 && storage <= 4)
            key_storage = option_name(PGMTCL_OPTIONS::OPTIONS_SDM_KEY_SELECT_NAMES, int(storage - 1));
        else if (is_newer_device() && storage >= 1 && storage <= 3)
            key_storage = NEWER_STORAGE[storage];
        else
            key_storage = MEM_DETAIL::stl_raw_sprintf("UNKNOWN_STORAGE_LOCATION (%u)", storage);
        // A ratio of 0 means that updates are off; 31 is shown as 31:1.
        const uint32_t ratio = dword_at(section, 276);
        update_ratio = ratio == 0 ? "DISABLED" : MEM_DETAIL::stl_raw_sprintf("%u:1", ratio);
        scrambling = bool_to_string(dword_at(section, 284) != 0);
    };

    for (const std::string& name : OPTION_SECTIONS) {
        if (is_signed && encrypted)
            break;
        BITASM_DATA found;
        // The 96 bytes cover what is read below: both loops take the 32 bytes from offset 64 to
        // 95.
        if (!is_signed && find_signature_data(signature_data, {name}, found) && found.size >= 96) {
            // For family 52 the area is four pairs of dwords and both halves of a pair must be
            // non-zero; for the other families one non-zero dword among eight is enough.
            if (m_family_code == 52) {
                for (uint32_t i = 0; i < 4 && !is_signed; ++i)
                    is_signed = dword_at(found, 64 + 8 * i) != 0 && dword_at(found, 68 + 8 * i) != 0;
            } else {
                for (uint32_t i = 0; i < 8 && !is_signed; ++i)
                    is_signed = dword_at(found, 64 + 4 * i) != 0;
            }
        }
        if (!encrypted && find_section(sections, {name}, found)) {
            // The low byte is the key storage, where 0 and 255 both mean no key; bit 31 of this
            // dword and the byte at 4086 together tell partial from full encryption.
            const uint32_t word = dword_at(found, 4080);
            const uint32_t storage = word & 0xFF;
            const bool has_key = storage != 0 && storage != 255;
            const bool flag = byte_at(found, 4086) != 0;
            // With storage 2, the dword 0x80000002 and a zero flag byte give partial encryption,
            // while 0x00000002 and a non-zero flag byte give full encryption. If both marks are
            // set, or neither, the section counts as not encrypted.
            if (has_key && !flag && bit(word, 31)) {
                partial = true;
                read_key_texts(found, storage);
            } else {
                // The partial state follows the section looked at last. Once full encryption is
                // found no further section is examined, so partial and encrypted are not both true
                // when the rows are written.
                partial = false;
                if (has_key && flag && !bit(word, 31)) {
                    encrypted = true;
                    read_key_texts(found, storage);
                }
            }
            // Taken from the last section examined; the value is shown for newer devices only.
            ownership = bool_to_string(bit(dword_at(found, 304), 0));
        }
    }

    ITEMS items;
    items.emplace_back("Bitstream signed", bool_to_string(is_signed));
    if (is_signed)
        items.emplace_back("Enable multi-authority", bool_to_string(m_family_code != 52 && is_multi_authority(sections)));
    items.emplace_back("Bitstream encrypted", partial ? "PARTIAL" : bool_to_string(encrypted));
    if (encrypted || partial) {
        items.emplace_back("Encryption key storage location", key_storage);
        if (!is_newer_device())
            items.emplace_back("Encryption update ratio", update_ratio);
        items.emplace_back("Enable scrambling", scrambling);
    }
    if (is_newer_device())
        items.emplace_back("Ownership Transfer Mode", ownership);
    groups.push_back({"Security", std::move(items)});
}

// Looks through the entry lists of the sections of type 4 and 5 for a partial reconfiguration
// entry whose authority flag is 1 and whose mode is 2 or 4. The first such entry ends the search.
bool PGMTCL_FILE_PARSER_RBF::is_multi_authority(const DATA_LIST& sections) const
{
    bool found = false;
    for (const BITASM_DATA& section : sections) {
        if (found)
            break;
        if (section.type != 4 && section.type != 5)
            continue;
        walk_entries(section, dword_at(section, 176), [&](uint64_t offset) {
            // The kind lies within the bytes the walk has checked; the flag and mode lie beyond
            // them, so fits must come before they are read.
            if (byte_at(section, offset + 3) == ENTRY_PR_REGION && fits(section, offset, ENTRY_AUTHORITY_END) &&
                byte_at(section, offset + 40) == 1) {
                const uint32_t mode = dword_at(section, offset + 44);
                found = mode == 2 || mode == 4;
            }
            return !found;
        });
    }
    return found;
}

void PGMTCL_FILE_PARSER_RBF::describe_anti_tamper(GROUPS& groups, const DATA_LIST& sections)
{
    BITASM_DATA io;
    if (!find_section(sections, IO_SECTIONS, io))
        return;
    // The first dword holds the main switch, the response and the self-kill bits; the other three
    // hold the settings for frequency, temperature and voltage, with their enable bits at the top.
    const uint32_t u = dword_at(io, 320), f = dword_at(io, 324), t = dword_at(io, 328), v = dword_at(io, 332);
    ITEMS items;
    // With the main switch off the other fields mean nothing, so only the response row is written,
    // with option number 0.
    if (!bit(u, 0)) {
        items.emplace_back("Anti-tamper response",
                           option_name(PGMTCL_OPTIONS::OPTIONS_ANTI_TAMPER_RESPONSE_LEVEL_NAMES, 0));
        groups.push_back({"Anti-Tamper", std::move(items)});
        return;
    }
    const std::string degrees = std::string(DEGREE) + "c";
    // The two stored bits count from 0, while option 0 is kept for the switched-off case, hence
    // the 1 added: a dword of 0x21 has 2 in these bits and selects option 3.
    items.emplace_back("Anti-tamper response",
                       option_name(PGMTCL_OPTIONS::OPTIONS_ANTI_TAMPER_RESPONSE_LEVEL_NAMES, int((u >> 4) & 3) + 1));
    items.emplace_back("Enable FPGA tamper detection", bool_to_string(bit(u, 1)));
    items.emplace_back("Enable FPGA tamper device self-kill", bool_to_string(bit(u, 11)));
    items.emplace_back("Enable frequency tamper detection", bool_to_string(bit(f, 31)));
    items.emplace_back("Enable frequency tamper device self-kill", bool_to_string(bit(u, 8)));
    items.emplace_back("Frequency tamper detection range", MEM_DETAIL::stl_raw_sprintf("+/-%u%%", f & 0xFF));
    items.emplace_back("Enable temperature tamper detection", bool_to_string(bit(t, 31)));
    items.emplace_back("Enable temperature tamper device self-kill", bool_to_string(bit(u, 9)));
    // The upper bound lies in bits 19 to 30 and the lower in bits 3 to 10 of one dword: 0x83200050
    // means enabled, upper bound 100 and lower bound 10.
    items.emplace_back("Temperature tamper upper bound",
                       MEM_DETAIL::stl_raw_sprintf("%u%s", (t >> 19) & 0xFFF, degrees.c_str()));
    items.emplace_back("Temperature tamper lower bound",
                       MEM_DETAIL::stl_raw_sprintf("%u%s", (t >> 3) & 0xFF, degrees.c_str()));
    items.emplace_back("Enable VCCL voltage tamper detection", bool_to_string(bit(v, 31)));
    items.emplace_back("Enable VCCL SDM voltage tamper detection", bool_to_string(bit(v, 30)));
    if (is_newer_device())
        items.emplace_back("Enable VCCL HPS voltage tamper detection", bool_to_string(bit(v, 29)));
    items.emplace_back("Enable voltage tamper device self-kill", bool_to_string(bit(u, 10)));
    items.emplace_back("Voltage tamper detection trigger", MEM_DETAIL::stl_raw_sprintf("%u%%", v & 0xFF));
    groups.push_back({"Anti-Tamper", std::move(items)});
}

void PGMTCL_FILE_PARSER_RBF::describe_attestation(GROUPS& groups, const DATA_LIST& sections)
{
    BITASM_DATA section;
    // Only these two families get the group. Family 52 has a single switch, family 29 a record
    // that may be absent, in which case the group is dropped.
    if ((m_family_code != 52 && m_family_code != 29) || !find_section(sections, ATTESTATION_SECTIONS, section))
        return;
    ITEMS items;
    if (m_family_code == 52) {
        items.emplace_back("Enable Vexaron 10 attestation commands", bool_to_string(bit(dword_at(section, 280), 2)));
    } else if (const uint32_t record = dword_at(section, 174) & 0xFFFF; record != 0 && fits(section, record, 11)) {
        // The third text, the CRL distribution point, follows the first two.
        const uint64_t text = uint64_t(record) + dword_at(section, record) + byte_at(section, record + 8) +
                              byte_at(section, record + 9);
        // The start of the text is a 64-bit sum, so a large dword in the record cannot wrap round
        // to a small offset and pass the fits test. A record at 1024 with a first dword of 16 and
        // lengths of 20 and 30 puts the text at 1090.
        const uint8_t length = byte_at(section, record + 10);
        if (fits(section, text, length))
            items.emplace_back("CRL distribution point",
                               "https://" + bytes_at(section, text, length));
    }
    add_group_with_rows(groups, "Attestation", std::move(items));
}

void PGMTCL_FILE_PARSER_RBF::describe_security_options(GROUPS& groups, const DATA_LIST& sections)
{
    BITASM_DATA section;
    if (!find_section(sections, OPTION_SECTIONS, section))
        return;
    // Picks which version-bound rows of the table apply; the rows marked for all devices are shown
    // in either case.
    const int versions = is_newer_device() ? FUSE_NEWER : FUSE_OLDER;
    ITEMS items;
    for (const FUSE_ROW& row : FUSES)
        if (row.versions == FUSE_ALL || row.versions == versions)
            items.emplace_back(row.label, option_name(PGMTCL_OPTIONS::OPTIONS_FUSE_ENUM_VALUE_NAMES,
                                                      (byte_at(section, row.byte) >> row.shift) & 3));
    groups.push_back({"Security Options", std::move(items)});
}

void PGMTCL_FILE_PARSER_RBF::describe_firmware(GROUPS& groups, const DATA_LIST& sections,
                                               const DATA_LIST& signature_data)
{
    BITASM_DATA firmware;
    if (!find_section(sections, {"CMF"}, firmware))
        return;
    ITEMS items;
    // The offset is passed as 0 because the report takes the firmware to stand at the start of the
    // file.
    describe_firmware_header(items, firmware, 0);
    for (const FIRMWARE_ADDRESS_ROW& row : FIRMWARE_ADDRESSES)
        if (const uint64_t address = qword_at(firmware, row.offset); address != 0)
            items.emplace_back(row.label, qword_to_hex_string(address));
    // Comes last so that the signature chains follow the firmware's own fields; it adds nothing if
    // the CMF signature data is absent.
    describe_signature_chains(items, "CMF", sections, signature_data);
    groups.push_back({"CMF Section", std::move(items)});
}

void PGMTCL_FILE_PARSER_RBF::describe_firmware_header(ITEMS& items, const BITASM_DATA& firmware, uint32_t offset)
{
    items.emplace_back("Offset", dword_to_hex_string(offset));
    // 0x17030401 is shown in full and as 23.3.4; the lowest byte appears only in the hexadecimal
    // form.
    const uint32_t version = dword_at(firmware, 1056);
    items.emplace_back("Version", MEM_DETAIL::stl_raw_sprintf("0x%08X (%u.%u.%u)", version, version >> 24,
                                                              (version >> 16) & 0xFF, (version >> 8) & 0xFF));
    // Four bits from bit 2 up: 0x0C gives 3, PRODUCTION_DEBUG. Type 1 is the ordinary case and
    // gets no row.
    const uint32_t type = (dword_at(firmware, 1064) >> 2) & 0xF;
    if (type != 1)
        items.emplace_back("Type", MEM_DETAIL::stl_raw_sprintf("%u (%s)", type, firmware_type_name(type).c_str()));
    // The byte is both switch and limit: 0 means no upgrade support, any other value is the
    // maximum shown.
    const uint8_t upgrades = byte_at(firmware, 1094);
    items.emplace_back("Support firmware upgrade",
                       upgrades ? MEM_DETAIL::stl_raw_sprintf("TRUE (Max %u)", unsigned(upgrades)) : "FALSE");
    // The pointer fields lie in the second block: a section too short for one leaves its row out.
    if (fits(firmware, FIRMWARE_SECTION_COUNT, 4))
        items.emplace_back("Number of sections following", uint_to_string(dword_at(firmware, FIRMWARE_SECTION_COUNT)));
}

// Makes one group for each signature data entry whose section can be found, in the order of the
// entries, so sections that share a name get groups with the same title but different offsets.
void PGMTCL_FILE_PARSER_RBF::describe_sections(GROUPS& groups, const DATA_LIST& sections,
                                               const DATA_LIST& signature_data)
{
    // The signature chains of a name are those of its first section (one key signs a design), so they
    // are read once per name; each section's group shows where that section starts.
    struct MADE
    {
        ITEMS chains;
        // Counts the groups already written for this name and thereby picks the next offset from
        // the section map.
        std::size_t seen = 0;
    };
    std::map<uint32_t, MADE> made;
    for (const BITASM_DATA& entry : signature_data) {
        // Type 0 has no name to look up, and type 2 is the firmware, which describe_firmware
        // reports in a group of its own.
        if (entry.type == 0 || entry.type == 2)
            continue;
        const std::string name = section_name(int(entry.type));
        auto known = made.find(entry.type);
        if (known == made.end()) {
            BITASM_DATA section;
            if (!find_section(sections, {name}, section))
                continue;
            // Stored before the chains are read so that they are written straight into the map
            // entry. A name whose section is not found is not stored and is simply looked up again
            // next time.
            known = made.emplace(entry.type, MADE{}).first;
            describe_signature_chains(known->second.chains, name, sections, signature_data);
        }
        PGMTCL_FILE_INFO_GROUP group{MEM_DETAIL::stl_raw_sprintf("%s Section", name.c_str()), {}};
        // The index is held at the last offset: with offsets 0x2000 and 0x8000, a third group
        // would show 0x8000 again instead of reading past the list. A name without offsets gets no
        // Offset row.
        if (const auto offsets = m_section_offsets.find(name); offsets != m_section_offsets.end() && !offsets->second.empty())
            group.items.emplace_back("Offset", dword_to_hex_string(offsets->second[std::min(known->second.seen,
                                                                                       offsets->second.size() - 1)]));
        ++known->second.seen;
        // Copied and not moved, because later sections of the same name need the same chains
        // again.
        group.items.insert(group.items.end(), known->second.chains.begin(), known->second.chains.end());
        groups.push_back(std::move(group));
    }
}

void PGMTCL_FILE_PARSER_RBF::describe_signature_chains(ITEMS& items, const std::string& name,
                                                       const DATA_LIST& sections, const DATA_LIST& signature_data)
{
    BITASM_DATA section, signatures;
    // Both pieces are needed: the header is what was signed over and the block behind it holds the
    // signatures. The family text tells the analyser which layout to expect; any family other than
    // 52 gets the second one.
    if (find_section(sections, {name}, section) && find_signature_data(signature_data, {name}, signatures))
        describe_signature_block(items, section, signatures, m_family_code == 52 ? "ostrand" : "tarnwell");
}

void PGMTCL_FILE_PARSER_RBF::describe_signature_block(ITEMS& items, const BITASM_DATA& section,
                                                      const BITASM_DATA& signature_data, const char* family) const
{
    // The size is tested first because the analyser receives bare pointers without lengths and so
    // cannot notice a short block.
    if (!bitasm_has_bytes(section) || !bitasm_has_bytes(signature_data) ||
        signature_data.size < BITASM_SIGNATURE_DATA_SIZE)
        return;
    // The analyser reads the section's header and its signature data in memory.
    const auto in_memory = [](const BITASM_DATA& block, uint32_t length) {
        // A piece without a data pointer is still in the file and has to be copied out; one
        // already in memory is used as it is, whatever its length.
        return block.data ? block : bitasm_copy_of(block, 0, length, length, block.type);
    };
    // Both pieces must be kept in named variables until the analysis returns, since it is given
    // only their data pointers.
    const BITASM_DATA header = in_memory(section, std::min(section.size, BLOCK));
    const BITASM_DATA signatures = in_memory(signature_data, BITASM_SIGNATURE_DATA_SIZE);
    std::vector<BITASM_SIGNATURE_CHAIN_INFO> chains;
    BITASM_MGR::analyze_signature_block(header.data, signatures.data, family, chains);
    read_signature_chain(chains, items);
}
