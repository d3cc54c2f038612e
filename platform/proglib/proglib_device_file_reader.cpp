#include "platform/proglib/proglib_device_file_reader.h"

#include "platform/proglib/proglib_common.h"
#include "platform/proglib/proglib_common_crc.h"
#include "platform/proglib/proglib_container.h"
#include "platform/proglib/proglib_ekp_file.h"
#include "platform/proglib/proglib_file_sections.h"
#include "platform/proglib/proglib_messages.h"
#include "platform/proglib/proglib_raw_file_most.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <sys/stat.h>
#include <time.h>

namespace
{
enum class FILE_FORM
{
    UNSUPPORTED,
    CONTAINER,
    RAW,
    KEY,          // a design-security key file: its bits go to the key data, never to the file's sums
};

struct EXTENSION_ROW
{
    FIO_EXTENSION_TYPE type;
    FILE_FORM form;
    PGMIO_CONTAINER_KIND kind;   // for containers
};

constexpr EXTENSION_ROW k_extensions[] = {
    {FIO_EXTENSION_SOF, FILE_FORM::CONTAINER, PGMIO_CONTAINER_SOF},
    {FIO_EXTENSION_POF, FILE_FORM::CONTAINER, PGMIO_CONTAINER_POF},
    {FIO_EXTENSION_PMSF, FILE_FORM::CONTAINER, PGMIO_CONTAINER_PMSF},
    // A key file: a design-security key file of its own form (see proglib_ekp_file.h), or else a
    // container holding a flash FPGA's key.
    {FIO_EXTENSION_EKP, FILE_FORM::KEY, PGMIO_CONTAINER_POF},
    {FIO_EXTENSION_RBF, FILE_FORM::RAW, PGMIO_CONTAINER_SOF},
    {FIO_EXTENSION_RPD, FILE_FORM::RAW, PGMIO_CONTAINER_SOF},
    {FIO_EXTENSION_JAM, FILE_FORM::RAW, PGMIO_CONTAINER_SOF},
    {FIO_EXTENSION_JBC, FILE_FORM::RAW, PGMIO_CONTAINER_SOF},
};

constexpr const char* CONTENTS_NOT_OF_EXTENSION = "the file's contents do not match its extension";

const EXTENSION_ROW* row_of(const std::string& extension)
{
    const FIO_EXTENSION_TYPE type = fio_get_extension_type(extension);
    for (const EXTENSION_ROW& row : k_extensions)
        if (row.type == type)
            return &row;
    return nullptr;
}

void copy_bits(const PGMIO_SECTION_BITS& bits, PGMIO_DATA_BLOCK& block)
{
    block.bytes.copy_from(bits.bytes);
    block.n_bits = bits.n_bits;
}

// Hands each data section to its block once the sections are read and checked. The file's bulk,
// read into a buffer of its own, becomes its block's without a copy, so that an image is never held
// twice while it is read; the others are copied.
void hand_over_sections(PGMIO_CONTAINER_READER& reader, const std::vector<PGMIO_SECTIONS_READ::DATA>& sections)
{
    const PGMIO_SECTIONS_READ::DATA* bulk = nullptr;
    for (const PGMIO_SECTIONS_READ::DATA& section : sections)
        if (!section.bits.bytes.empty() && section.bits.bytes.data() == reader.get_bulk().data())
            bulk = &section;
        else
            copy_bits(section.bits, *section.block);
    if (bulk == nullptr)
        return;
    bulk->block->n_bits = bulk->bits.n_bits;
    bulk->block->bytes = reader.take_bulk();
}

// Reads a container file, its bulk (PGMIO_CONTAINER_READER::find_bulk) into a buffer of its own.
bool read_container_file(const std::string& path, MEM_BYTES* bytes, MEM_BYTES* bulk,
                         PGMIO_FILE_PART* bulk_part, std::string* reason, const FIO_PIECE_LOOK& look)
{
    FIO_FILE_READER file;
    if (!file.open(path, reason))
        return false;
    *bulk_part = PGMIO_CONTAINER_READER::find_bulk(file);
    return file.read_all(bytes, bulk_part->first, bulk_part->size, bulk, reason, look);
}

// A STAPL text, read as a text: the reading stops at the first NUL byte, which no text holds, and
// the file is refused there (`nul_fault`) without the rest of it being read.
bool read_text_file(const std::string& path, MEM_BYTES* bytes, std::string* reason, std::string* nul_fault)
{
    std::size_t size = 0;
    std::size_t nul_at = std::string::npos;
    const std::unique_ptr<char[]> text = fio_read_text_buffer(path, &size, &nul_at, reason);
    if (!text)
        return false;
    if (nul_at != std::string::npos)
    {
        *nul_fault = "it holds a NUL byte at offset " + std::to_string(nul_at) + ", and a STAPL text holds none";
        return false;
    }
    bytes->copy_from({reinterpret_cast<const std::uint8_t*>(text.get()), size});
    return true;
}

// Why the file cannot be read as its extension's row reads it, told from what can be checked before
// it is read whole: a raw file by its size against the most its kind can need, a key file of its own
// form by its stated length, a container by its header and its sections' headers, and a container's
// kind against its extension. "" when nothing refuses it yet, or when it cannot be opened (the
// reading then says why).
std::string fault_before_reading(const std::string& path, const EXTENSION_ROW& row)
{
    FIO_FILE_READER file;
    if (!file.open(path))
        return "";
    if (row.form == FILE_FORM::RAW)
        return pgmio_raw_file_size_fault(row.type, file);
    std::uint8_t head[PGMIO_CONTAINER_HEADER_SIZE] = {};
    const std::size_t got = file.read_at(0, head, sizeof head);
    if (row.form == FILE_FORM::KEY && pgmio_is_ekp_file({head, got}))
        return got < 8 ? "" : pgmio_ekp_length_fault(DER_URARIV::get_dword(head + 4), file.size());
    if (std::string fault = PGMIO_CONTAINER_READER::layout_fault(file); !fault.empty())
        return fault;
    return pgmio_container_kind_of({head, got}) == row.kind ? "" : CONTENTS_NOT_OF_EXTENSION;
}

// Fills the bitfield from a parsed container, section by section (proglib_file_sections.h); false
// (and a message) when a section is malformed.
bool fill_from_container(PGMIO_CONTAINER_READER& reader, const std::string& name, PGMIO_BITFIELD& bitfield,
                         const ZOZ_EZIICE** device)
{
    PGMIO_SECTIONS_READ reading{reader, name, bitfield, nullptr, {}};
    for (const PGMIO_FILE_SECTION& section : pgmio_file_sections())
        if (!section.read(reading))
            return false;
    *device = reading.device;
    // The data sections' bits go to the bitfield once every section is checked.
    hand_over_sections(reader, reading.data);
    if (!pgmio_join_own_flash_image(reading))
        return false;

    // Each kind must carry the data its algorithms program.
    const bool has_config = bitfield.get_bit_count() != 0;
    switch (reader.get_kind())
    {
    case PGMIO_CONTAINER_SOF:
        return has_config || reading.bad("the file holds no configuration data");
    case PGMIO_CONTAINER_POF:
        return has_config || bitfield.get_n_sec() != 0 || bitfield.get_unvm_bit_count() != 0 ||
               bitfield.get_flash_key_data() != nullptr || reading.bad("the file holds no programming data");
    case PGMIO_CONTAINER_PMSF:
        return bitfield.pr_mask().n_bits != 0 || reading.bad("the file holds no partial-reconfiguration mask");
    }
    return reading.bad("unknown file kind");
}
}

namespace
{
bool earlier(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// What identifies a file's contents without reading them, with the path and device hint the image
// was read under (a raw file's image names the hinted device).
struct FILE_IDENTITY
{
    std::string path;
    std::string device_hint;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FILE_IDENTITY& other) const
    {
        const auto same_time = [](const timespec& a, const timespec& b) { return !earlier(a, b) && !earlier(b, a); };
        return path == other.path && device_hint == other.device_hint && device == other.device &&
               inode == other.inode && size == other.size && same_time(modified, other.modified) &&
               same_time(changed, other.changed);
    }
};

// Whether a later change of the file must show in its times: it was last changed before `now`, a
// time of the clock the file system stamps files by, taken before the file was looked at. A file
// changed within the clock's current tick may change again in the same tick, its times unchanged.
bool times_tell_changes(const FILE_IDENTITY& identity, const timespec& now)
{
    return earlier(identity.modified, now) && earlier(identity.changed, now);
}

std::optional<FILE_IDENTITY> identity_of(const std::string& path, const std::string& device_hint)
{
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return FILE_IDENTITY{path, device_hint, status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

// The images read from files that some holder still keeps. Weak: an image goes with its last holder.
class SHARED_IMAGES
{
public:
    static SHARED_IMAGES& get()
    {
        static SHARED_IMAGES* const s_images = new SHARED_IMAGES;   // never destroyed: holders may outlive statics
        return *s_images;
    }

    struct IMAGE
    {
        std::shared_ptr<PGMIO_BITFIELD> bitfield;
        std::uint64_t file_size = 0;
        const ZOZ_EZIICE* device = nullptr;
        bool file_crc = false;   // whether the whole file's CRC was taken
    };

    // The image of the file, when some holder keeps one that has the file CRC if it is asked for.
    std::optional<IMAGE> find(const FILE_IDENTITY& identity, bool file_crc)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (const ENTRY& entry : m_entries)
            if (entry.identity == identity && (entry.file_crc || !file_crc))
                if (std::shared_ptr<PGMIO_BITFIELD> held = entry.bitfield.lock())
                    return IMAGE{std::move(held), entry.file_size, entry.device, entry.file_crc};
        return std::nullopt;
    }

    void add(const FILE_IDENTITY& identity, const IMAGE& image)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        std::erase_if(m_entries, [&](const ENTRY& entry) { return entry.bitfield.expired() || entry.identity == identity; });
        m_entries.push_back({identity, image.bitfield, image.file_size, image.device, image.file_crc});
    }

    bool release(const std::shared_ptr<PGMIO_BITFIELD>& bitfield)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        std::erase_if(m_entries, [&](const ENTRY& entry) {
            return !entry.bitfield.owner_before(bitfield) && !bitfield.owner_before(entry.bitfield);
        });
        // Only the entries could hand the image to a new holder, so a count of one stays one.
        return bitfield.use_count() == 1;
    }

private:
    struct ENTRY
    {
        FILE_IDENTITY identity;
        std::weak_ptr<PGMIO_BITFIELD> bitfield;
        std::uint64_t file_size = 0;
        const ZOZ_EZIICE* device = nullptr;
        bool file_crc = false;
    };
    std::mutex m_mutex;
    std::vector<ENTRY> m_entries;
};

void fill_pr_mask(const PGMIO_BITFIELD& bitfield, const PGMIO_READ_EXTRAS& extras)
{
    if (extras.pr_mask && extras.pr_mask_out != nullptr)
    {
        extras.pr_mask_out->resize(0);
        extras.pr_mask_out->append(bitfield.pr_mask().bytes.data(), bitfield.pr_mask().n_bits);
    }
}

// The checks of a read that come before the file is opened; false (and a message) for a refusal.
bool may_read(const FIO_PATH& path, const FIO_PATH& second_file)
{
    if (row_of(path.extension()) == nullptr)
    {
        pgmio_post_error(PGMIO_MSG_UNSUPPORTED_FILE, EPGMIO_UNSUPPORTED_FILE, path.text());
        return false;
    }
    if (!second_file.empty() && second_file.text() != "none")
    {
        pgmio_post_error(PGMIO_MSG_UNSUPPORTED_FILE, EPGMIO_UNSUPPORTED_FILE, second_file.text());
        return false;
    }
    return true;
}
}

bool PGMIO_DEVICE_FILE_READER::read_file_shared(const FIO_PATH& path, std::uint64_t* file_size,
                                                std::shared_ptr<PGMIO_BITFIELD>* bitfield, const ZOZ_EZIICE** device,
                                                const FIO_PATH& second_file, const std::string& device_hint,
                                                const PGMIO_READ_EXTRAS& extras)
{
    if (!may_read(path, second_file))
        return false;
    const std::string full = path.fullpath();
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const std::optional<FILE_IDENTITY> before = identity_of(full, device_hint);
    std::optional<SHARED_IMAGES::IMAGE> image = before ? SHARED_IMAGES::get().find(*before, extras.file_crc) : std::nullopt;
    if (!image)
    {
        PGMIO_BITFIELD* read = nullptr;
        image.emplace();
        if (!read_file(path, &image->file_size, &read, &image->device, second_file, device_hint, extras))
            return false;
        image->bitfield.reset(read);
        image->file_crc = extras.file_crc;
        // Shared only when a change would show: not one that changed while it was read.
        if (before && times_tell_changes(*before, now) && identity_of(full, device_hint) == before)
            SHARED_IMAGES::get().add(*before, *image);
    }
    else
        fill_pr_mask(*image->bitfield, extras);
    if (file_size != nullptr)
        *file_size = image->file_size;
    if (device != nullptr)
        *device = image->device;
    if (bitfield != nullptr)
        *bitfield = std::move(image->bitfield);
    return true;
}

bool PGMIO_DEVICE_FILE_READER::own_for_writing(const std::shared_ptr<PGMIO_BITFIELD>& bitfield)
{
    return SHARED_IMAGES::get().release(bitfield);
}

bool PGMIO_DEVICE_FILE_READER::is_supported_extension(const std::string& extension)
{
    return row_of(extension) != nullptr;
}

std::vector<FIO_EXTENSION_TYPE> PGMIO_DEVICE_FILE_READER::raw_extensions()
{
    std::vector<FIO_EXTENSION_TYPE> types;
    for (const EXTENSION_ROW& row : k_extensions)
        if (row.form == FILE_FORM::RAW)
            types.push_back(row.type);
    return types;
}

bool PGMIO_DEVICE_FILE_READER::read_file(const FIO_PATH& path, std::uint64_t* file_size, PGMIO_BITFIELD** bitfield,
                                         const ZOZ_EZIICE** device, const FIO_PATH& second_file,
                                         const std::string& device_hint, const PGMIO_READ_EXTRAS& extras)
{
    const std::string name = path.text();
    if (!may_read(path, second_file))
        return false;
    const EXTENSION_ROW* row = row_of(path.extension());
    if (const std::string fault = fault_before_reading(path.fullpath(), *row); !fault.empty())
    {
        pgmio_post_error(PGMIO_MSG_FILE_FORMAT, EPGMIO_FILE_FORMAT, name, fault);
        return false;
    }
    MEM_BYTES bytes;
    MEM_BYTES bulk;
    PGMIO_FILE_PART bulk_part;
    std::string reason;
    // The sums of a programming file are taken as it is read, each piece while it is still in the
    // cache; a key file (which may turn out to be a container) is summed after, once its form is known,
    // and so is a STAPL text, read as a text.
    // The whole file's CRC only when asked: a report shows it, nothing else reads it.
    const bool text = row->type == FIO_EXTENSION_JAM;
    const bool summed_as_read = row->form != FILE_FORM::KEY && !text;
    std::uint16_t whole_crc = 0xFFFF;
    PGMIO_CONTAINER_CRC container_crc;
    const auto sum_piece = [&](const unsigned char* piece, std::size_t size) {
        if (extras.file_crc)
            whole_crc = pgmio_crc16(whole_crc, piece, size);
        if (row->form == FILE_FORM::CONTAINER)
            container_crc.add(piece, size);
    };
    const FIO_PIECE_LOOK look = summed_as_read && (extras.file_crc || row->form == FILE_FORM::CONTAINER)
                                    ? FIO_PIECE_LOOK(sum_piece) : FIO_PIECE_LOOK();
    std::string nul_fault;
    const bool read = row->form == FILE_FORM::CONTAINER
                          ? read_container_file(path.fullpath(), &bytes, &bulk, &bulk_part, &reason, look)
                      : text ? read_text_file(path.fullpath(), &bytes, &reason, &nul_fault)
                             : fio_read_file(path.fullpath(), &bytes, &reason, look);
    if (!nul_fault.empty())
    {
        pgmio_post_error(PGMIO_MSG_FILE_FORMAT, EPGMIO_FILE_FORMAT, name, nul_fault);
        return false;
    }
    if (!read)
    {
        pgmio_post_error(PGMIO_MSG_FILE_READ, EPGMIO_FILE_READ, name, reason);
        return false;
    }
    const std::uint64_t size = bytes.size() + bulk.size();
    const FILE_FORM form = row->form == FILE_FORM::KEY && !pgmio_is_ekp_file(bytes) ? FILE_FORM::CONTAINER : row->form;
    if (!summed_as_read && form != FILE_FORM::KEY && extras.file_crc)
        whole_crc = pgmio_crc16(whole_crc, bytes.data(), bytes.size());
    const std::uint16_t file_crc = form == FILE_FORM::KEY || !extras.file_crc ? 0 : whole_crc;

    auto result = std::make_unique<PGMIO_BITFIELD>(path.filename());
    const ZOZ_EZIICE* found = nullptr;
    if (form == FILE_FORM::KEY)
    {
        PGMIO_KEY_DATA key;
        const std::string fault = pgmio_parse_ekp(bytes, key);
        pgmio_wipe(bytes.data(), bytes.size());
        if (!fault.empty())
        {
            pgmio_post_error(PGMIO_MSG_FILE_FORMAT, EPGMIO_FILE_FORMAT, name, fault);
            return false;
        }
        result->file_info().device_name = device_hint;
        result->set_key_data(key);
    }
    else if (form == FILE_FORM::RAW)
    {
        if (bytes.empty())
        {
            pgmio_post_error(PGMIO_MSG_FILE_FORMAT, EPGMIO_FILE_FORMAT, name, "the file is empty");
            return false;
        }
        result->file_info().device_name = device_hint;
        result->primary().bytes = std::move(bytes);
        result->primary().n_bits = size * 8;
    }
    else
    {
        PGMIO_CONTAINER_READER reader;
        const bool parsed = summed_as_read
                                ? reader.parse_apart(std::move(bytes), std::move(bulk), bulk_part, container_crc)
                                : reader.parse(std::move(bytes));
        if (!parsed)
        {
            pgmio_post_error(PGMIO_MSG_FILE_FORMAT, EPGMIO_FILE_FORMAT, name, reader.get_error());
            return false;
        }
        if (reader.get_kind() != row->kind)
        {
            pgmio_post_error(PGMIO_MSG_FILE_FORMAT, EPGMIO_FILE_FORMAT, name, CONTENTS_NOT_OF_EXTENSION);
            return false;
        }
        if (!fill_from_container(reader, name, *result, &found))
            return false;
    }

    result->file_info().file_crc = file_crc;
    result->file_info().data_sum = pgmio_byte_sum(0, result->primary().bytes.data(), result->primary().bytes.size());
    fill_pr_mask(*result, extras);
    if (file_size != nullptr)
        *file_size = size;
    if (device != nullptr)
        *device = found;
    if (bitfield != nullptr)
        *bitfield = result.release();
    return true;
}
