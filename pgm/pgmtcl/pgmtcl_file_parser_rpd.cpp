/*
 * Takes a raw flash image apart and reports its contents as titled groups of rows.
 * analyze_flash_image() chooses among three layouts, and each layout runs the same cycle on one
 * byte range after another: analyse() splits the range into sections, succeeded() judges the
 * outcome, then describe() turns the sections into rows or report_failure() posts messages. One
 * ANALYSIS record carries the state between these steps. Order matters: the piece that names the
 * device must be analysed before the firmware pieces, and in an RSU image the pointer blocks are
 * checked first because later steps need their addresses and the list of bad copies.
 */
#include "pgm/pgmtcl/pgmtcl_file_parser_rpd.h"

#include "pgm/pgmtcl/pgmtcl_messages.h"
#include "pgm/pgmtcl/pgmtcl_report_bytes.h"
#include "pgm/pgmtcl/pgmtcl_rsu.h"
#include "platform/corelib/corelib_memory.h"
#include "platform/proglib/bitstream/bitasm_file_source.h"
#include "platform/proglib/bitstream/bitasm_mgr.h"
#include "platform/proglib/bitstream/bitasm_sdm_bitstream.h"
#include "platform/proglib/proglib_common.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <span>

namespace {

// Reversing the bits of 0x46, 0x94, 0x12 and 0xA9 gives 0x62, 0x29, 0x48 and 0x95, so a reversed
// image that starts with this word starts with 0x62294895 once it is read the right way round.
constexpr uint32_t REVERSED_CMF_MAGIC = 0x469412A9; // the firmware magic, each byte bit-reversed
constexpr uint32_t SMALLEST_RSU_IMAGE = 786432;      // per unit of the copy stride
constexpr uint32_t COPY_BYTES = 8192;                // header, option block and signature block
// A firmware keeps its size in a descriptor further in, not at the place a plain section keeps it,
// so the two offsets are added. The sum counts from the firmware's first byte.
constexpr uint32_t CMF_SIZE_FIELD = BITASM_CMF_DESCRIPTOR_OFFSET + BITASM_SECTION_SIZE_FIELD;
constexpr unsigned char ERASED_BYTE = 0xFF;                // flash padding between images

// Pointer block of a firmware copy, offsets from the copy's first byte.
constexpr uint32_t PB_SECTION_COUNT = 7936;
constexpr uint32_t PB_FLASH_CONNECTED = 7940;
// Four addresses of eight bytes each start here: 7944, 7952, 7960 and 7968. PB_CPB, PB_SPT and
// PB_PUF likewise start pairs of eight-byte addresses.
constexpr uint32_t PB_MAIN_SECTIONS = 7944;
constexpr uint32_t PB_CPB = 7984;
constexpr uint32_t PB_FACTORY = 8000;
constexpr uint32_t PB_SPT = 8016;
constexpr uint32_t PB_PUF = 8080;
constexpr uint32_t PB_FILE_SYSTEM_SIZE = 8112;
constexpr uint32_t PB_CHECK_WORD = 8188;
constexpr uint32_t PB_CRC_FIRST = 4096;
// The check runs from byte 4096 up to the check word, which is itself left out: (8188 - 4096) * 8
// = 32736 bits.
constexpr uint32_t PB_CRC_BITS = (PB_CHECK_WORD - PB_CRC_FIRST) * 8;

struct ADDRESS_ROW
{
    uint32_t offset;
    const char* label;
};

// Rows are reported in this order. Several offsets repeat a PB_ constant, such as 7984 for PB_CPB
// and 8016 for PB_SPT, so a moved field must be changed in both places. The file system size is
// the one row that is not an address, and it is told apart by its offset.
constexpr ADDRESS_ROW POINTER_BLOCK_ROWS[] = {
    {7944, "Address of first main section"},   {7952, "Address of second main section"},
    {7960, "Address of third main section"},   {7968, "Address of fourth main section"},
    {7984, "Address of CMF pointer block 0"},  {7992, "Address of CMF pointer block 1"},
    {8000, "Address of factory CMF"},          {8008, "Address of upgrade CMF"},
    {8016, "Address of sub-partition table 0"}, {8024, "Address of sub-partition table 1"},
    {8080, "Address of PUF data block 0"},     {8088, "Address of PUF data block 1"},
    {8104, "Address of file system"},          {PB_FILE_SYSTEM_SIZE, "Size of file system"},
};

struct LAYOUT_ROW
{
    // Compared with the four bytes at offset 4 of the image.
    uint32_t word;
    // Scales the size an image must exceed to count as an RSU image.
    uint32_t stride;
    uint32_t family;
};

// An image with 16 at offset 4 gets stride 1 and family 52. A word that is not listed leaves the
// defaults set in detect_rsu_layout().
constexpr LAYOUT_ROW LAYOUTS[] = {{0, 1, 52}, {16, 1, 52}, {32, 2, 29}, {48, 2, 29}, {64, 2, 23}};

// BOS partition.
constexpr uint32_t BOS_BLOCK_0 = 0x200000;
constexpr uint32_t BOS_SIGNATURE = 0x00534F42; // "BOS"
constexpr uint32_t BOS_SEARCH_STEP = 0x8000;
// With steps of 0x8000 the search reaches 32 * 0x8000 = 0x100000 bytes past its start, so from
// BOS_BLOCK_0 it tries 0x208000 up to and including 0x300000.
constexpr uint32_t BOS_SEARCH_STEPS = 32;
constexpr uint32_t BOS_FIRST_SLOT = 16;
// Counted from the start of the block, like the first slot: (512 - 16) / 16 leaves room for 31
// slots.
constexpr uint32_t BOS_SLOTS_END = 512;
constexpr uint32_t BOS_SLOT_BYTES = 16;

struct BOS_TYPE
{
    uint32_t type;
    const char* text;
};

constexpr BOS_TYPE BOS_TYPES[] = {
    {0x00444850, "UDS VOKRA PUF"}, {0x00444949, "USER IID PUF"}, {0x40444949, "UDS IID PUF"}};

struct PUF_ROW
{
    uint32_t offset;
    const char* label;
};

constexpr PUF_ROW PUF_ROWS[] = {
    {8, "Offset of USER IID PUF help data"},
    {12, "Offset of USER IID PUF Wrapped User AES Root Key"},
    {16, "Offset of UDS IID PUF help data"},
    {20, "Offset of UDS IID PUF Wrapped User AES Root Key"},
};
// The last row starts at 20 and takes four bytes, which makes 24. A row added further on must
// raise this number, because it is the extent that is checked against the image before the rows
// are read.
constexpr uint32_t PUF_BLOCK_BYTES = 24;

// The RSU records are read within their 1024 bytes; a table holds at most 31 entries there.
constexpr uint32_t RSU_RECORD_BYTES = 1024;
constexpr uint32_t SPT_MOST_ENTRIES = 31;

// An address of the pointer block names something unless it is 0 or erased flash.
bool is_present(uint64_t address) { return address != 0 && address != 0xFFFFFFFF; }

bool contains(const std::vector<int>& list, int value) { return std::find(list.begin(), list.end(), value) != list.end(); }

// length bytes of the image from offset (they fit), kept alive with it.
BITASM_DATA piece_of(const BITASM_DATA& image, uint64_t offset, uint64_t length)
{
    return bitasm_view(image, offset, uint32_t(length), 0);
}

// A copy of the record at address, at most a record's worth and never past the image.
BITASM_DATA record_at(const BITASM_DATA& image, uint64_t address)
{
    if (address >= image.size)
        return {};
    // The check above keeps this subtraction from wrapping below zero. A record that starts 300
    // bytes before the end of the image comes out 300 bytes long, so readers must go by the
    // record's own size and not assume 1024.
    const auto length = uint32_t(std::min<uint64_t>(RSU_RECORD_BYTES, image.size - address));
    return bitasm_copy_of(image, address, length, length, 0);
}

// The offset of the first byte from start on that is not erased flash; the image's size when there
// is none. The image is read a piece at a time.
uint64_t first_unerased_byte(const BITASM_DATA& image, uint64_t start)
{
    // Flash images can be large and may be backed by a file, so the search holds 64 KiB at a time
    // instead of the whole rest of the image.
    constexpr uint64_t PIECE = 65536;
    std::array<unsigned char, PIECE> piece;
    for (uint64_t at = start; at < image.size; at += PIECE) {
        const auto length = std::size_t(std::min<uint64_t>(PIECE, image.size - at));
        bitasm_read(image, at, piece.data(), length);
        const auto* found = std::find_if(piece.data(), piece.data() + length,
                                         [](unsigned char byte) { return byte != ERASED_BYTE; });
        // The position inside the piece is added to the piece's own offset: a hit at index 5 of
        // the piece read from 0x10000 gives 0x10005.
        if (found != piece.data() + length)
            return at + uint64_t(found - piece.data());
    }
    return image.size;
}

// An image whose every byte is stored with its bits reversed, read the right way round.
class BIT_REVERSED_SOURCE : public BITASM_BYTE_SOURCE
{
public:
    explicit BIT_REVERSED_SOURCE(BITASM_DATA image) : m_image(std::move(image)) {}

    void read(uint64_t offset, unsigned char* dest, std::size_t length) override
    {
        // Built once, on the first read, and shared by all instances. Each byte of the image then
        // costs one lookup.
        static const std::array<unsigned char, 256> REVERSED = [] {
            std::array<unsigned char, 256> table{};
            for (unsigned value = 0; value < 256; ++value)
                table[value] = DER_URARIV::reverse_byte(static_cast<unsigned char>(value));
            return table;
        }();
        // A failed read gives zeros instead of whatever the buffer held before. Zero reversed is
        // still zero, so the step below leaves them as they are.
        if (!bitasm_read(m_image, offset, dest, length))
            std::fill(dest, dest + length, 0);
        std::transform(dest, dest + length, dest, [](unsigned char byte) { return REVERSED[byte]; });
    }
    // Passes the question on to the image underneath, so a file that changes is still noticed
    // through the reversed view. An image without a source reports no change.
    bool changed() const override { return m_image.source && m_image.source->changed(); }

private:
    const BITASM_DATA m_image;
};

BITASM_DATA bit_reversed(const BITASM_DATA& image)
{
    // The source keeps its own BITASM_DATA for the image, and the size stays the same. Only the
    // bits within a byte change places, so each offset means the same in both views.
    return bitasm_source_data(std::make_shared<BIT_REVERSED_SOURCE>(image), image.size);
}

} // namespace

// The state of one analysis of a flash image: the analyser's latest text, the one record every
// analysis of the image fills (a device name found once serves the later pieces), the section and
// signature-data lists the next description takes, and the result so far.
struct PGMTCL_FILE_PARSER_RPD::ANALYSIS
{
    ANALYSIS(const std::string& path, std::vector<PGMTCL_FILE_INFO_SECTION>& sections, IMAGE image)
        : path(path), sections(sections), image(std::move(image))
    {
    }
    ~ANALYSIS()
    {
        release_bitstream_data(section_list);
        release_bitstream_data(signature_data);
    }
    ANALYSIS(const ANALYSIS&) = delete;
    ANALYSIS& operator=(const ANALYSIS&) = delete;

    // The path and the section list are held by reference, so both must outlive the analysis.
    const std::string& path;
    std::vector<PGMTCL_FILE_INFO_SECTION>& sections;
    // Already the right way round: a bit-reversed image is wrapped before it is stored here. The
    // layout steps must read this one and not the image the caller passed in.
    const IMAGE image;
    // Empty after a piece was analysed without complaint. Each analysis overwrites it, so it
    // speaks for the latest piece only.
    std::string text;
    BITASM_BITSTREAM_INFO info;
    DATA_LIST section_list;
    DATA_LIST signature_data;
    // Starts false, so a layout that gives up early reports failure without having to say so.
    bool result = false;

    // The latest split that succeeded: the bytes it took, where its sections begin in the section
    // list, and their signature data, which spares the section map of the same bytes a second read.
    bool split = false;
    // These are compared with the range that describe() is asked for. The saved signature data is
    // used only when both offset and length agree.
    uint64_t split_offset = 0, split_length = 0;
    // The section list may already hold sections of earlier pieces, so this index marks where the
    // latest ones begin.
    std::size_t split_first = 0;
    DATA_LIST split_signature_data;

    // RSU images: what the pointer blocks of the four copies say.
    ADDRESSES main_sections;
    uint32_t section_count = 0;
    // Copies are numbered from 0 here, while the messages and group titles number them from 1.
    std::vector<int> bad_copies;
};

PGMTCL_FILE_PARSER_RPD::PGMTCL_FILE_PARSER_RPD(FIO_PATH file_path, Tcl_Interp* tcl_interp)
    : PGMTCL_FILE_PARSER_RBF(std::move(file_path), tcl_interp)
{
}

PGMTCL_FILE_PARSER_RPD::~PGMTCL_FILE_PARSER_RPD() = default;

bool PGMTCL_FILE_PARSER_RPD::read_file_info(std::vector<PGMTCL_FILE_INFO_SECTION>& sections)
{
    // With false, a file that exists but cannot be opened posts no message here. A missing file
    // posts one in either case.
    const LOADED_FILE file = load_file(false);
    return file && read_opened_file(file, sections);
}

bool PGMTCL_FILE_PARSER_RPD::read_opened_file(const LOADED_FILE& file, std::vector<PGMTCL_FILE_INFO_SECTION>& sections)
{
    // The change check comes after the analysis because the image is read while it is being
    // analysed. A file that changed in the meantime turns a good result into a failure.
    return analyze_flash_image(m_file_path.fullpath(), sections, view_of(file, 0, file->size())) && !source_changed();
}

PGMTCL_FILE_PARSER_RPD::LOADED_FILE PGMTCL_FILE_PARSER_RPD::load_file(bool unreadable_is_posted) const
{
    const std::string path = m_file_path.fullpath();
    if (!FIO_FILE_SYSTEM::exists(path)) {
        post_file_io_error();
        return nullptr;
    }
    auto file = std::make_shared<BITASM_FILE_SOURCE>();
    if (!file->open(path)) {
        if (unreadable_is_posted)
            post_file_io_error();
        return nullptr;
    }
    // Registered only once the file is open, so that source_changed() can later tell whether the
    // bytes on disk moved under the analysis.
    watch_source(file);
    return file;
}

PGMTCL_FILE_PARSER_RPD::IMAGE PGMTCL_FILE_PARSER_RPD::view_of(const LOADED_FILE& file, uint64_t offset,
                                                             uint64_t length)
{
    BITASM_DATA view = bitasm_source_data(file, uint32_t(length));
    // Records where in the file the view begins, since the view's own offsets start again at 0.
    view.origin = offset;
    return view;
}

bool PGMTCL_FILE_PARSER_RPD::analyze_flash_image(const std::string& path,
                                                 std::vector<PGMTCL_FILE_INFO_SECTION>& sections, const IMAGE& image)
{
    // An image read from a file is watched: should the file change, the analysis of what it then
    // reads gives one message.
    if (image.source)
        watch_source(image.source);
    // Only the first four bytes decide whether the whole image is read bit-reversed. The layout
    // tests below look at analysis.image, so they see the normal magic in both cases and need no
    // reversed variant.
    ANALYSIS analysis(path, sections, dword_at(image, 0) == REVERSED_CMF_MAGIC ? bit_reversed(image) : image);
    // The RSU test goes first, and the plain layout takes whatever neither test recognises.
    // detect_rsu_layout() also sets the stride and family members, so it must run for every image,
    // not just for RSU ones.
    if (detect_rsu_layout(analysis.image))
        analyze_rsu_image(analysis);
    else if (is_dcio_first_layout(analysis.image))
        analyze_dcio_first_image(analysis);
    else
        analyze_plain_image(analysis);
    return analysis.result;
}

// ---- Steps every layout uses ---------------------------------------------------------------------

void PGMTCL_FILE_PARSER_RPD::analyse(ANALYSIS& analysis, uint64_t offset, uint64_t length, bool image_piece) const
{
    // Dropped before the range check, so that a refused range cannot leave an older split behind
    // for describe() to pick up.
    forget_split(analysis);
    if (!fits(analysis.image, offset, length)) {
        analysis.text = MEM_DETAIL::stl_raw_sprintf("The bitstream of %llu bytes at offset 0x%08llX runs past the "
                                                    "end of the image",
                                                    static_cast<unsigned long long>(length),
                                                    static_cast<unsigned long long>(offset));
        // The sections gathered so far stay in the list. The text set above is enough to make
        // succeeded() return false, and report_failure() posts it as the detail.
        return;
    }
    // Taken before the call, because the analyser appends to the same list. With three sections
    // already there, the new ones start at index 3.
    const std::size_t first = analysis.section_list.size();
    analysis.text = BITASM_MGR::analyze_bitstream(piece_of(analysis.image, offset, length), analysis.section_list,
                                                  analysis.info, image_piece, true, &analysis.split_signature_data);
    remember_split(analysis, offset, length, first);
}

void PGMTCL_FILE_PARSER_RPD::remember_split(ANALYSIS& analysis, uint64_t offset, uint64_t length, std::size_t first)
{
    // A split with a complaint is not reused. describe() then builds the section map from the
    // bytes again.
    analysis.split = analysis.text.empty();
    analysis.split_offset = offset;
    analysis.split_length = length;
    analysis.split_first = first;
}

void PGMTCL_FILE_PARSER_RPD::forget_split(ANALYSIS& analysis)
{
    analysis.split = false;
    release_bitstream_data(analysis.split_signature_data);
}

void PGMTCL_FILE_PARSER_RPD::analyse_with_device_name(ANALYSIS& analysis, uint64_t offset, uint64_t length) const
{
    if (!fits(analysis.image, offset, length)) {
        // The range fails the same test in there, so the message about the end of the image is
        // written in one place only.
        analyse(analysis, offset, length, true); // says why
        return;
    }
    forget_split(analysis);
    const std::size_t first = analysis.section_list.size();
    // A copy, because info is handed to the same call as the record to fill, and the name must not
    // change while the analyser works with it.
    const std::string device_name = analysis.info.device_name;
    analysis.text = BITASM_MGR::analyze_bitstream_with_opn(piece_of(analysis.image, offset, length),
                                                           analysis.section_list, analysis.info, device_name,
                                                           &analysis.split_signature_data);
    remember_split(analysis, offset, length, first);
}

bool PGMTCL_FILE_PARSER_RPD::succeeded(const ANALYSIS& analysis)
{
    // An empty text alone is not enough. The device and family names may come from an earlier
    // piece of the same image, since info is kept from piece to piece, but there must be sections
    // waiting to be described.
    return analysis.text.empty() && !analysis.info.device_name.empty() && !analysis.info.family_name.empty() &&
           !analysis.section_list.empty();
}

void PGMTCL_FILE_PARSER_RPD::describe(ANALYSIS& analysis, uint64_t offset, uint64_t length, GROUPS& groups)
{
    const IMAGE& image = analysis.image;
    // Cuts the range to what the image holds. An offset at or past the end gives 0, and the test
    // comes first so that the subtraction cannot wrap.
    const uint64_t available = offset < image.size ? std::min<uint64_t>(length, image.size - offset) : 0;
    // True when exactly this range was the last one split. After two main sections analysed one by
    // one, the split covers only the second while the range covers both, so the map is built
    // afresh. The last condition keeps subspan() within the list.
    const bool just_split = analysis.split && analysis.split_offset == offset && analysis.split_length == available &&
                            analysis.split_first <= analysis.section_list.size();
    if (just_split)
        take_section_map(piece_of(image, offset, available),
                         std::span(analysis.section_list).subspan(analysis.split_first),
                         analysis.split_signature_data, analysis.signature_data);
    else if (available > 0)
        build_section_map(piece_of(image, offset, available), analysis.signature_data);
    forget_split(analysis);
    describe_bitstream(groups, analysis.info, analysis.section_list, analysis.signature_data);
    // The lists are emptied once their rows are written, so the next piece starts clean and does
    // not report these sections again.
    release_bitstream_data(analysis.section_list);
    release_bitstream_data(analysis.signature_data);
}

void PGMTCL_FILE_PARSER_RPD::post_corrupted(const ANALYSIS& analysis, const std::string& detail) const
{
    post_error(new_epgmtcl_corrupted_file(analysis.path, "corrupted", detail));
}

void PGMTCL_FILE_PARSER_RPD::report_failure(ANALYSIS& analysis, const std::string& label) const
{
    // Two messages are posted: first what could not be found, then the analyser's own reason. The
    // lists are released afterwards so that sections of the failed piece do not count for the next
    // one.
    post_corrupted(analysis, label);
    post_corrupted(analysis, analysis.text);
    release_bitstream_data(analysis.section_list);
    release_bitstream_data(analysis.signature_data);
    forget_split(analysis);
}

void PGMTCL_FILE_PARSER_RPD::release_bitstream_data(DATA_LIST& list) { bitasm_release_data(list); }

uint32_t PGMTCL_FILE_PARSER_RPD::measure_image(const IMAGE& image, uint64_t offset, uint32_t limit,
                                               bool one_bitstream)
{
    uint64_t length = 0;
    // Adds up section sizes until the limit is reached or something that is not a section turns
    // up. The last section counts whole: with a limit of 0x3000 and sections of 0x1000 and 0x4000
    // the result is 0x5000, so callers must allow for a length above their limit.
    while (length < limit) {
        const uint64_t at = offset + length;
        // A bitstream's first section carries its identity record: another one starts the next.
        if (one_bitstream && length > 0 && dword_at(image, at + BITASM_IDENTITY_OFFSET) == BITASM_IDENTITY_MAGIC)
            break;
        const uint32_t magic = dword_at(image, at);
        // A firmware and an ordinary section keep their size in different fields, so the magic
        // decides which one is read. Any other word, erased flash included, gives 0 and ends the
        // walk.
        const uint32_t size = magic == BITASM_CMF_MAGIC       ? dword_at(image, at + CMF_SIZE_FIELD)
                              : magic == BITASM_SECTION_MAGIC ? dword_at(image, at + BITASM_SECTION_SIZE_FIELD)
                                                              : 0;
        // A size of 0 would never move on.
        if (size == 0)
            break;
        length += size;
    }
    // The last section can carry the sum past 32 bits, so it is capped here instead of wrapping to
    // a small length.
    return uint32_t(std::min<uint64_t>(length, std::numeric_limits<uint32_t>::max()));
}

// ---- Layouts ---------------------------------------------------------------------------------------

bool PGMTCL_FILE_PARSER_RPD::begins_as_sdm_image(const IMAGE& image)
{
    const uint32_t first = dword_at(image, 0); // 0 for an image of fewer than four bytes
    // Accepts the reversed firmware magic as well, because this looks at the image before any
    // reversal has been applied.
    return first == BITASM_CMF_MAGIC || first == BITASM_SECTION_MAGIC || first == REVERSED_CMF_MAGIC;
}

bool PGMTCL_FILE_PARSER_RPD::is_dcio_first_layout(const IMAGE& image)
{
    // An image whose first size is 0 names no second firmware: it is taken as plain.
    const uint32_t first_size = dword_at(image, CMF_SIZE_FIELD);
    if (dword_at(image, 0) != BITASM_CMF_MAGIC || first_size == 0 || dword_at(image, first_size) != BITASM_CMF_MAGIC)
        return false;
    // Two firmwares stand back to back with DCIO behind them. Sizes of 0x40000 each put DCIO at
    // 0x80000. The sum is made in 64 bits, so two large sizes cannot wrap round to an offset
    // inside the image.
    const uint64_t dcio = uint64_t(first_size) + dword_at(image, uint64_t(first_size) + CMF_SIZE_FIELD);
    if (dword_at(image, dcio) != BITASM_SECTION_MAGIC ||
        !fits(image, dcio + BITASM_SECTION_NAME_FIELD, BITASM_SECTION_NAME_LENGTH))
        return false;
    // The magic only shows that some section starts here. The name settles that it is DCIO, and
    // the range check above makes sure the whole name can be read.
    return text_at(image, dcio + BITASM_SECTION_NAME_FIELD, BITASM_SECTION_NAME_LENGTH) == "DCIO";
}

void PGMTCL_FILE_PARSER_RPD::analyze_plain_image(ANALYSIS& analysis)
{
    analyse(analysis, 0, analysis.image.size, false);
    if (!succeeded(analysis)) {
        report_failure(analysis, "Device information is not found");
        return;
    }
    // Set before the description because success depends on the analysis alone.
    analysis.result = true;
    GROUPS groups;
    describe(analysis, 0, analysis.image.size, groups);
    analysis.sections.push_back({"", std::move(groups)});
}

void PGMTCL_FILE_PARSER_RPD::analyze_dcio_first_image(ANALYSIS& analysis)
{
    const IMAGE& image = analysis.image;
    // These offsets rely on is_dcio_first_layout() having accepted the image: the first size is
    // not 0 and a DCIO section does start at their sum.
    const uint64_t upgraded = dword_at(image, CMF_SIZE_FIELD);
    const uint64_t second = dword_at(image, upgraded + CMF_SIZE_FIELD);
    const uint64_t dcio_start = upgraded + second;
    const uint64_t dcio = dword_at(image, dcio_start + BITASM_SECTION_SIZE_FIELD);

    // Filled now but added to the report only after the two firmwares. DCIO is analysed first for
    // the device name it provides, while the report keeps the order of the flash.
    GROUPS dcio_groups;
    analyse(analysis, dcio_start, dcio, true);
    if (succeeded(analysis))
        describe(analysis, dcio_start, dcio, dcio_groups);
    else
        report_failure(analysis, "DCIO information is not found");

    // The firmware sections carry no identity of their own: they take the device DCIO named.
    struct FIRMWARE
    {
        uint64_t offset, length;
        const char* title;
        bool decides; // the second firmware decides the result
    };
    for (const FIRMWARE& firmware :
         {FIRMWARE{0, upgraded, "Upgraded CMF", false}, FIRMWARE{upgraded, second, "DCMF", true}}) {
        analyse_with_device_name(analysis, firmware.offset, firmware.length);
        const bool found = succeeded(analysis);
        if (found) {
            GROUPS groups;
            describe(analysis, firmware.offset, firmware.length, groups);
            analysis.sections.push_back({firmware.title, std::move(groups)});
        } else {
            report_failure(analysis, std::string(firmware.title) + " information is not found");
        }
        if (firmware.decides)
            analysis.result = found;
    }
    if (!dcio_groups.empty())
        analysis.sections.push_back({"DCIO", std::move(dcio_groups)});

    // The factory image follows DCIO and ends where its own sections end; erased bytes after it are
    // skipped, and a section there starts the application image. Without one, the report stands.
    const char* const titles[] = {"Factory Image", "Application Image"};
    uint64_t start = dcio_start + dcio;
    for (const char* title : titles) {
        // Skipped only where an image may follow: after the last one the rest of the flash is not read.
        if (title != titles[0])
            start = first_unerased_byte(image, start);
        if (start >= image.size)
            break;
        // Measured as one bitstream: the walk stops at the next section that carries an identity
        // record, so a second image placed directly behind is not swallowed by the first.
        const uint32_t length = measure_image(image, start, uint32_t(image.size - start), true);
        analyse(analysis, start, length, true);
        // Overwrites the result of the firmwares, and the application image in turn overwrites
        // that of the factory image. The last image present decides.
        analysis.result = succeeded(analysis);
        if (analysis.result) {
            GROUPS groups;
            describe(analysis, start, length, groups);
            analysis.sections.push_back({title, std::move(groups)});
        } else {
            report_failure(analysis, std::string(title) + " information is not found");
        }
        // Moves to the end of this image also when it failed, so the application image is still
        // looked for.
        start += length;
    }
}

// ---- RSU images --------------------------------------------------------------------------------------

void PGMTCL_FILE_PARSER_RPD::analyze_rsu_image(ANALYSIS& analysis)
{
    check_pointer_blocks(analysis.image, analysis.main_sections, analysis.section_count, analysis.bad_copies);
    GROUPS main_groups;
    // The main sections go first because they name the device that the firmware copies are
    // analysed with. Their group is still added after the copies' group, also when the copies
    // fail.
    if (analyze_main_sections(analysis, main_groups)) {
        analyze_firmware_copies(analysis);
        analysis.sections.push_back({"", std::move(main_groups)});
    }
    // analyze_firmware_copies() is what sets the result to true, so a failure up to there skips
    // the rest. A failed factory image clears it again and the RSU structures are left out.
    if (analysis.result)
        analyze_factory_image(analysis);
    if (analysis.result)
        describe_rsu_structures(analysis);
}

bool PGMTCL_FILE_PARSER_RPD::analyze_main_sections(ANALYSIS& analysis, GROUPS& main_groups)
{
    const IMAGE& image = analysis.image;
    uint64_t start = 0, length = 0;
    // No good copy named an address, so the sections are found by walking the image. Otherwise the
    // addresses are followed as given.
    if (analysis.main_sections.empty()) {
        // The sections follow the four copies back to back; the count is capped by what the image
        // holds: a section of size 0 or one that runs past the end ends the run.
        start = 4ull * copy_distance();
        uint64_t offset = start;
        for (uint32_t i = 0; i < analysis.section_count; ++i) {
            const uint32_t size = dword_at(image, offset + BITASM_SECTION_SIZE_FIELD);
            if (size == 0 || !fits(image, offset, size))
                break;
            analyse(analysis, offset, size, true);
            length += size;
            offset += size;
        }
    } else {
        start = analysis.main_sections.front();
        // Each section is analysed by itself and all of them add to one section list, which is
        // then described as a single range whose length is the sum of the sizes.
        for (uint64_t address : analysis.main_sections) {
            const uint32_t size = dword_at(image, address + BITASM_SECTION_SIZE_FIELD);
            analyse(analysis, address, size, true);
            length += size;
        }
    }
    if (!succeeded(analysis)) {
        report_failure(analysis, "DCIO/Main section data information is not found");
        return false;
    }
    describe(analysis, start, length, main_groups);
    return true;
}

void PGMTCL_FILE_PARSER_RPD::analyze_firmware_copies(ANALYSIS& analysis)
{
    const IMAGE& image = analysis.image;
    for (int k = 0; k < 4; ++k) {
        if (contains(analysis.bad_copies, k)) {
            post_corrupted(analysis, MEM_DETAIL::stl_raw_sprintf("CMF/DCMF %d is corrupted", k + 1));
            continue;
        }
        if (analysis.info.device_name.empty())
            continue;
        const uint64_t offset = uint64_t(k) * copy_distance();
        const uint32_t length = dword_at(image, offset + CMF_SIZE_FIELD);
        analyse_with_device_name(analysis, offset, length);
        // Adds this copy's signature data in the same order in which the sections were added, so
        // describe_cmf_sections() can pair them. describe() is not used here because the four
        // copies share one group list.
        if (fits(image, offset, length))
            build_section_map(piece_of(image, offset, length), analysis.signature_data);
    }
    // With all four copies bad nothing was added to the section list, which describe() left empty
    // after the main sections, so this fails as well.
    if (!succeeded(analysis)) {
        report_failure(analysis, "CMF/DCMF information is not found");
        return;
    }
    GROUPS groups;
    describe_cmf_sections(groups, analysis.section_list, analysis.signature_data, analysis.bad_copies);
    release_bitstream_data(analysis.section_list);
    release_bitstream_data(analysis.signature_data);
    analysis.sections.push_back({"", std::move(groups)});
    analysis.result = true;
}

void PGMTCL_FILE_PARSER_RPD::analyze_factory_image(ANALYSIS& analysis)
{
    const IMAGE& image = analysis.image;
    const uint32_t factory = dword_at(image, PB_FACTORY);
    // An image that names no factory image is no failure: the result stays true and the RSU
    // structures are still described.
    if (!is_present(factory))
        return;
    // The factory image ends where sub-partition table 0 begins.
    const uint32_t table = dword_at(image, PB_SPT);
    // Tested before the subtraction below, which would otherwise wrap to a huge limit.
    if (table < factory) {
        analysis.text = MEM_DETAIL::stl_raw_sprintf(
            "The factory image at 0x%08X lies after sub-partition table 0 at 0x%08X", factory, table);
        report_failure(analysis, "Factory image information is not found");
        analysis.result = false;
        return;
    }
    const uint32_t length = measure_image(image, factory, table - factory);
    analyse(analysis, factory, length, true);
    if (!succeeded(analysis)) {
        report_failure(analysis, "Factory image information is not found");
        analysis.result = false;
        return;
    }
    GROUPS groups;
    describe(analysis, factory, length, groups);
    analysis.sections.push_back({"Factory Image", std::move(groups)});
}

void PGMTCL_FILE_PARSER_RPD::describe_rsu_structures(ANALYSIS& analysis)
{
    const IMAGE& image = analysis.image;
    // A structure that gave no groups gets no section in the report, so the callers need not test
    // for it.
    auto append = [&](const char* title, GROUPS groups) {
        if (!groups.empty())
            analysis.sections.push_back({title, std::move(groups)});
    };
    GROUPS puf, bos, rsu;
    describe_puf_table(puf, image);
    append("PUF Data Block Allocation Table", std::move(puf));
    describe_bos_partition(bos, image);
    append("BOS Partition Block", std::move(bos));
    ADDRESSES image_pointers;
    APPLICATION_IMAGES application_images;
    // Must run before the sub-partition tables: the pointers collected here decide which
    // partitions count as application images, and those are then analysed last.
    describe_config_pointer_blocks(rsu, image_pointers, image);
    describe_sub_partition_tables(rsu, application_images, image, image_pointers);
    append("Sub Partition Table and Configuration Pointer Block", std::move(rsu));
    analyze_application_images(analysis, application_images);
}

void PGMTCL_FILE_PARSER_RPD::analyze_application_images(ANALYSIS& analysis, const APPLICATION_IMAGES& images)
{
    const IMAGE& image = analysis.image;
    for (std::size_t n = 0; n < images.size(); ++n) {
        const auto [start, length] = images[n];
        const std::string title = MEM_DETAIL::stl_raw_sprintf("Application Image #%d", int(n));
        if (!fits(image, start, length)) {
            // On a board of several flash devices the image may lie in another one.
            if (has_multiple_flash_devices(image)) {
                // The section gets a title but no groups, and the walk goes on, since later images
                // may still lie in this file.
                analysis.sections.push_back({title + " is not located within this file.", {}});
                continue;
            }
            post_corrupted(analysis, title + " information is not found");
            return;
        }
        // The last section counts whole, also where it runs past the sub-partition; only the
        // image's own end bounds it.
        const uint32_t measured = measure_image(image, start, length);
        analyse(analysis, start, measured, true);
        if (!succeeded(analysis)) {
            report_failure(analysis, title + " information is not found");
            return;
        }
        GROUPS groups;
        describe(analysis, start, measured, groups);
        analysis.sections.push_back({title, std::move(groups)});
    }
}

// ---- Firmware copies and pointer blocks ------------------------------------------------------------

bool PGMTCL_FILE_PARSER_RPD::detect_rsu_layout(const IMAGE& image)
{
    // Starting values for an image whose word is not in the table. They are set on each call, so
    // nothing is left over from an image examined earlier.
    m_copy_stride = 2;
    m_layout_family = 0;
    const uint32_t word = dword_at(image, 4);
    for (const LAYOUT_ROW& row : LAYOUTS)
        if (row.word == word) {
            m_copy_stride = row.stride;
            m_layout_family = row.family;
        }
    // Stride 1 needs more than 786432 bytes and stride 2 more than 1572864. An image of exactly
    // that size is refused too.
    if (image.size <= uint64_t(SMALLEST_RSU_IMAGE) * m_copy_stride)
        return false;
    // One missing magic rules the layout out. Damage further inside a copy does not, and is left
    // to check_pointer_blocks().
    for (uint64_t k = 0; k < 4; ++k)
        if (dword_at(image, k * copy_distance()) != BITASM_CMF_MAGIC)
            return false;
    return true;
}

void PGMTCL_FILE_PARSER_RPD::check_pointer_blocks(const IMAGE& image, ADDRESSES& main_sections,
                                                  uint32_t& section_count, std::vector<int>& bad_copies) const
{
    // Addresses are collected from copies until one has named any, so the same sections are not
    // listed once per copy. The lists are appended to and not cleared, so the caller must pass
    // them empty.
    bool collecting = true;
    for (int k = 0; k < 4; ++k) {
        const uint64_t copy = uint64_t(k) * copy_distance();
        // A copy cut short by the end of the image has no pointer block to trust.
        if (!fits(image, copy, COPY_BYTES)) {
            bad_copies.push_back(k);
            continue;
        }
        const std::string checked = bytes_at(image, copy + PB_CRC_FIRST, PB_CHECK_WORD - PB_CRC_FIRST);
        const uint32_t crc = DER_URARIV::msb_calculate_crc32(reinterpret_cast<const unsigned char*>(checked.data()), 0,
                                                             PB_CRC_BITS, 0xFFFFFFFF, 0x04C11DB7, true);
        // The stored word is the complement of the calculated CRC. A copy that does not match is
        // listed as bad, and neither its section count nor its addresses are used.
        if (~crc != dword_at(image, copy + PB_CHECK_WORD)) {
            bad_copies.push_back(k);
            continue;
        }
        section_count = dword_at(image, copy + PB_SECTION_COUNT);
        if (collecting)
            for (uint32_t i = 0; i < 4; ++i)
                if (const uint64_t address = qword_at(image, copy + PB_MAIN_SECTIONS + 8 * i); address != 0)
                    main_sections.push_back(address);
        collecting = main_sections.empty();
    }
}

bool PGMTCL_FILE_PARSER_RPD::has_multiple_flash_devices(const BITASM_DATA& copy)
{
    // Bits 1 to 3 stand for nCS1 to nCS3, hence the mask 0xE. Bit 0 is left out, so a value of 1
    // means a single device and a value of 3 means more than one.
    return dword_at(copy, 0) == BITASM_CMF_MAGIC && (dword_at(copy, PB_FLASH_CONNECTED) & 0xE) != 0;
}

void PGMTCL_FILE_PARSER_RPD::describe_cmf_sections(GROUPS& groups, const DATA_LIST& sections,
                                                   const DATA_LIST& signature_data,
                                                   const std::vector<int>& bad_copies)
{
    DATA_LIST records, signatures;
    // Kept in a variable so that the signature data is selected whether or not there are records.
    // Both must be found before anything is reported.
    const bool have_records = select_cmf_records(sections, {"CMF"}, records);
    if (!select_cmf_signature_data(signature_data, {"CMF"}, signatures) || !have_records)
        return;
    int copy = 0;
    std::size_t next_signature = 0;
    for (const BITASM_DATA& record : records) {
        // Bad copies have no record in the list, so their numbers are stepped over. With
        // bad_copies holding 1, the three records are reported as CMF Section 1, 3 and 4.
        while (contains(bad_copies, copy))
            ++copy;
        const int number = ++copy; // the groups carry the numbers of the good copies
        ITEMS items;
        // number counts from 1, so one is taken off to get the offset at which this copy starts in
        // the flash.
        describe_firmware_header(items, record, uint32_t(number - 1) * copy_distance());
        if (has_multiple_flash_devices(record)) {
            std::string connected = "nCS0 ";
            const uint32_t bits = dword_at(record, PB_FLASH_CONNECTED);
            for (unsigned select = 1; select <= 3; ++select)
                if ((bits >> select) & 1u)
                    connected += MEM_DETAIL::stl_raw_sprintf("nCS%u ", select);
            items.emplace_back("Flash connected", connected);
        }
        for (const ADDRESS_ROW& row : POINTER_BLOCK_ROWS) {
            if (row.offset == PB_FILE_SYSTEM_SIZE) {
                // Counted in 512-byte units; the product is kept whole.
                if (const uint64_t size = dword_at(record, row.offset); size != 0)
                    items.emplace_back(row.label,
                                       MEM_DETAIL::stl_raw_sprintf("%llu", static_cast<unsigned long long>(size * 512)));
            } else if (const uint64_t address = qword_at(record, row.offset); address != 0) {
                items.emplace_back(row.label, qword_to_hex_string(address));
            }
        }
        // Records and signatures are paired by position. When the signatures run out, the
        // remaining copies are reported without a signature chain.
        if (next_signature < signatures.size())
            describe_cmf_signature_chain(items, record, signatures[next_signature++]);
        groups.push_back({MEM_DETAIL::stl_raw_sprintf("CMF Section %d", number), std::move(items)});
    }
}

bool PGMTCL_FILE_PARSER_RPD::select_cmf_records(const DATA_LIST& sections, const NAMES& names, DATA_LIST& records)
{
    std::vector<int> codes;
    if (!section_codes(names, codes))
        return false;
    // The list may already hold entries from before, so success means that this call added at
    // least one.
    const std::size_t before = records.size();
    for (int code : codes)
        for (const BITASM_DATA& entry : sections) {
            std::string name;
            // The type code must match and so must the name read from the section itself. An entry
            // whose name cannot be read is passed over.
            if (int(entry.type) == code && read_section_name(entry, name) &&
                DER_URARIV::compare_strings(name, names, false))
                records.push_back(entry);
        }
    return records.size() > before;
}

bool PGMTCL_FILE_PARSER_RPD::select_cmf_signature_data(const DATA_LIST& signature_data, const NAMES& names,
                                                       DATA_LIST& selected)
{
    std::vector<int> codes;
    if (!section_codes(names, codes))
        return false;
    const std::size_t before = selected.size();
    for (int code : codes)
        for (const BITASM_DATA& entry : signature_data)
            if (int(entry.type) == code)
                selected.push_back(entry);
    return selected.size() > before;
}

void PGMTCL_FILE_PARSER_RPD::describe_cmf_signature_chain(ITEMS& items, const BITASM_DATA& record,
                                                          const BITASM_DATA& signature_data)
{
    describe_signature_block(items, record, signature_data, m_layout_family == 52 ? "ostrand" : "tarnwell");
}

// ---- BOS partition and PUF data ------------------------------------------------------------------------

uint32_t PGMTCL_FILE_PARSER_RPD::find_bos_block(const IMAGE& image, uint32_t start)
{
    // Begins at 1 because the caller has already dealt with the block at start itself.
    for (uint32_t k = 1; k <= BOS_SEARCH_STEPS; ++k) {
        const uint64_t offset = uint64_t(start) + uint64_t(k) * BOS_SEARCH_STEP;
        if (dword_at(image, offset) == BOS_SIGNATURE)
            return uint32_t(offset);
    }
    // 0 can stand for not found, as each offset tried lies at least one step beyond start.
    return 0;
}

void PGMTCL_FILE_PARSER_RPD::describe_bos_partition(GROUPS& groups, const IMAGE& image) const
{
    auto header_rows = [&](uint32_t block, ITEMS& items) {
        items.emplace_back("Offset", dword_to_hex_string(dword_at(image, uint64_t(block) + 4)));
        items.emplace_back("Size", dword_to_hex_string(dword_at(image, uint64_t(block) + 8)));
        items.emplace_back("Checksum", dword_to_hex_string(dword_at(image, uint64_t(block) + 12)));
        // The block's own rows come first and its objects follow in the same item list.
        describe_bos_objects(image, block, items);
    };
    uint32_t second = 0;
    if (dword_at(image, BOS_BLOCK_0) == BOS_SIGNATURE) {
        ITEMS items;
        header_rows(BOS_BLOCK_0, items);
        groups.push_back({"BOS Partition block 0", std::move(items)});
        const uint32_t size = dword_at(image, BOS_BLOCK_0 + 8);
        // Block 1 directly follows block 0 when block 0 gives a usable size: 0x8000 puts it at
        // 0x208000. A size of 0 or erased flash says nothing, so the signature is searched for
        // instead.
        second = is_present(size) ? BOS_BLOCK_0 + size : find_bos_block(image, BOS_BLOCK_0);
        if (second == 0)
            return;
    } else {
        second = find_bos_block(image, BOS_BLOCK_0);
        // With neither block found no group is added, and the report gets no BOS section at all.
        // Block 0 is called missing only when block 1 exists.
        if (second == 0)
            return;
        groups.push_back({"BOS Partition block 0", {{"Offset", "Block 0 is not found or invalid"}}});
    }
    ITEMS items;
    // A block found by searching always passes this. The test matters for an address worked out
    // from the size of block 0, where something else may stand.
    if (dword_at(image, second) == BOS_SIGNATURE)
        header_rows(second, items);
    else
        items.emplace_back("Offset", "Block 1 is not found or invalid");
    groups.push_back({"BOS Partition block 1", std::move(items)});
}

void PGMTCL_FILE_PARSER_RPD::describe_bos_objects(const IMAGE& image, uint32_t block, ITEMS& items) const
{
    int number = 1;
    for (uint64_t slot = uint64_t(block) + BOS_FIRST_SLOT; slot < uint64_t(block) + BOS_SLOTS_END;
         slot += BOS_SLOT_BYTES) {
        const uint32_t type = dword_at(image, slot);
        // Empty and erased slots are skipped without ending the walk, so objects behind a gap are
        // still found. Objects are numbered as they are found, so the number is not the slot's
        // position.
        if (type == 0 || type == 0xFFFFFFFF)
            continue;
        std::string type_text = "UNKNOWN (" + dword_to_hex_string(type) + ")";
        for (const BOS_TYPE& known : BOS_TYPES)
            if (known.type == type)
                type_text = known.text;
        const std::string title = MEM_DETAIL::stl_raw_sprintf("BOS Object #%d", number++);
        items.emplace_back(title + " type", type_text);
        items.emplace_back(title + " start block", dword_to_hex_string(dword_at(image, slot + 4)));
        items.emplace_back(title + " size", dword_to_hex_string(dword_at(image, slot + 8)));
        items.emplace_back(title + " checksum", dword_to_hex_string(dword_at(image, slot + 12)));
    }
}

void PGMTCL_FILE_PARSER_RPD::describe_puf_table(GROUPS& groups, const IMAGE& image) const
{
    // Taken from the pointer block of the first copy, since the offset is used directly on the
    // image. Only the first of the two data blocks is read for the rows.
    const uint64_t block = qword_at(image, PB_PUF);
    // Both blocks must be named; a block that does not lie in the image is taken as absent.
    if (!is_present(block) || !is_present(qword_at(image, PB_PUF + 8)) || !fits(image, block, PUF_BLOCK_BYTES))
        return;
    ITEMS items;
    for (const PUF_ROW& row : PUF_ROWS)
        if (const uint32_t value = dword_at(image, block + row.offset); value != 0)
            items.emplace_back(row.label, dword_to_hex_string(value));
    groups.push_back({"PUF Data Block Allocation Table", std::move(items)});
}

// ---- RSU configuration pointer blocks and sub-partition tables -------------------------------------------

void PGMTCL_FILE_PARSER_RPD::describe_config_pointer_blocks(GROUPS& groups, ADDRESSES& image_pointers,
                                                            const IMAGE& image) const
{
    image_pointers.clear();
    bool collecting = true;
    for (int i = 0; i < 2; ++i) {
        const uint64_t address = qword_at(image, PB_CPB + 8 * i);
        if (!is_present(address))
            continue;
        const BITASM_DATA record = record_at(image, address);
        PGMTCL_RSU_CONFIG_POINTER_BLOCK block;
        ITEMS items;
        // A block whose header cannot be read still gets its group further down, but without
        // items, so the report shows that the address was named.
        if (pgmtcl_rsu::read_cpb_header(record.data, record.size, block)) {
            items.emplace_back("Header size", dword_to_hex_string(block.get_header_size()));
            items.emplace_back("Block size", dword_to_hex_string(block.get_block_size()));
            items.emplace_back("Image pointer offset", dword_to_hex_string(block.get_offset_to_pointers()));
            items.emplace_back("Number of image pointer slots", dword_to_hex_string(block.get_total_pointer_slots()));
            // Slots past the record end the walk, whatever the count says.
            for (uint32_t k = 0; k < block.get_total_pointer_slots(); ++k) {
                uint64_t pointer = 0;
                if (!pgmtcl_rsu::read_cpb_slot(record.data, record.size,
                                               uint64_t(block.get_offset_to_pointers()) + 8ull * k, pointer))
                    break;
                // An empty slot is skipped and the walk goes on. The label uses the slot index k,
                // so the numbers in the report can have gaps.
                if (pointer == pgmtcl_rsu::EMPTY_POINTER_SLOT)
                    continue;
                items.emplace_back(MEM_DETAIL::stl_raw_sprintf("Image Pointer #%u", k), qword_to_hex_string(pointer));
                if (collecting)
                    image_pointers.push_back(pointer);
            }
            // The second block supplies pointers only if the first gave none. Otherwise an image
            // named in both blocks would be listed twice.
            collecting = image_pointers.empty();
        }
        groups.push_back({MEM_DETAIL::stl_raw_sprintf("Configuration pointer block %d", i), std::move(items)});
    }
}

void PGMTCL_FILE_PARSER_RPD::describe_sub_partition_tables(GROUPS& groups, APPLICATION_IMAGES& application_images,
                                                           const IMAGE& image, ADDRESSES image_pointers) const
{
    application_images.clear();
    bool collecting = true;
    for (int i = 0; i < 2; ++i) {
        const uint64_t address = qword_at(image, PB_SPT + 8 * i);
        if (!is_present(address))
            continue;
        const BITASM_DATA record = record_at(image, address);
        PGMTCL_RSU_SUB_PARTITION_TABLE table;
        uint32_t count = 0;
        ITEMS items;
        if (pgmtcl_rsu::read_spt_header(record.data, record.size, table, count)) {
            items.emplace_back("Version", uint_to_string(table.get_version()));
            items.emplace_back("Number of entries", dword_to_hex_string(count));
            items.emplace_back("Checksum", dword_to_hex_string(table.get_checksum()));
            // The count comes from the flash and may be any value, so the loop is held to 31
            // entries. The report still shows the count as it was read.
            for (uint32_t e = 0; e < std::min(count, SPT_MOST_ENTRIES); ++e) {
                PGMTCL_RSU_SUB_PARTITION entry;
                if (!pgmtcl_rsu::read_spt_entry(record.data, record.size, e, entry))
                    break;
                // Sub-partitions are numbered from 1, while the application images in the report
                // are numbered from 0.
                const std::string title = MEM_DETAIL::stl_raw_sprintf("Sub-partition #%u", e + 1);
                items.emplace_back(title + " name", entry.name);
                items.emplace_back(title + " start offset", qword_to_hex_string(entry.offset));
                items.emplace_back(title + " length", dword_to_hex_string(entry.length));
                items.emplace_back(title + " flags", dword_to_hex_string(entry.flags));
                if (collecting)
                    for (uint64_t pointer : image_pointers)
                        if (pointer == entry.offset)
                            application_images.emplace_back(entry.offset, entry.length);
            }
            // As with the pointer blocks, the second table is used for images only when the first
            // one yielded none. Its rows are reported either way.
            collecting = application_images.empty();
        }
        groups.push_back({MEM_DETAIL::stl_raw_sprintf("Sub-partition table %d", i), std::move(items)});
    }
}
