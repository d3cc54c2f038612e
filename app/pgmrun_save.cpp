#include "pgmrun_save.h"
#include "pgmrun_commands.h"

#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_element_file.h"
#include "platform/proglib/proglib_fuse.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace
{
// Tries name, name_2, name_3 ... before giving up on a folder full of earlier saves.
constexpr unsigned MAX_NAME_TRIES = 100000;
constexpr const char* FUSE_EXTENSION = "fuse";
// A key file's examine reads the device's fuse rows back too.
constexpr const char* KEY_FILE_EXTENSION = "akf";
// A flash CPLD examined without a file: nothing tells whether the part is of automotive grade.
constexpr const char* NO_GRADE_NOTE =
    " (no automotive grade: the examine had no programming file to take the part's grade from)";

bool examines(const PGM_CHAIN_ELEMENT& element)
{
    if (element.get_operation_mask() & PGM_OP_EXAMINE)
        return true;
    for (unsigned c = 0; c < element.children().size(); ++c)
        if (element.get_child_operation_mask(c) & PGM_OP_EXAMINE)
            return true;
    return false;
}

// A display name as part of a file name: letters, digits, '.', '-' and '_' only.
std::string file_name_part(const PGM_CHAIN_ELEMENT& element)
{
    std::string name = element.get_user_display_name().empty() ? element.get_device()->get_name()
                                                               : element.get_user_display_name();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            c = '_';
    return name;
}

// As shown to the user: a device given by a name of the user's choice may hold any byte.
std::string device_text(const PGM_CHAIN_ELEMENT& element, unsigned number)
{
    return "device " + std::to_string(number) + " (" + msg_escape_controls(element.get_device()->get_name()) + ")";
}

// After a run, an element's position is the engine's: its device number counted from 0.
std::string device_text(const PGM_CHAIN_ELEMENT& element)
{
    return device_text(element, element.get_position() + 1);
}

// The bytes as a new file named by the element's index and display name (a free name: nothing is
// overwritten), and where it went, with the note on what the file lacks.
bool save_new_file(const std::string& folder, const PGM_CHAIN_ELEMENT& element, const std::string& extension,
                   const std::vector<std::uint8_t>& bytes, const char* note = "")
{
    const std::string stem = folder + "/" + std::to_string(element.get_position() + 1) + "_" + file_name_part(element);
    int failure = EEXIST;
    std::string path;
    for (unsigned n = 1; failure == EEXIST && n <= MAX_NAME_TRIES; ++n)
    {
        path = stem + (n == 1 ? "" : "_" + std::to_string(n)) + extension;
        failure = pgmio_write_new_file(path, bytes);
    }
    if (failure != 0)
    {
        std::fprintf(stderr, "pgmrun: cannot save the examined data of %s as %s: %s\n", device_text(element).c_str(),
                     msg_escape_controls(path).c_str(), std::strerror(failure));
        return false;
    }
    std::printf("Saved the examined data of %s in %s%s\n", device_text(element).c_str(),
                msg_escape_controls(path).c_str(), note);
    return true;
}

// What the saved file lacks, as the examine handed the element over: the part's grade, an area of
// the device it could not fill.
std::string saved_file_notes(const PGM_CHAIN_ELEMENT& element)
{
    std::string notes = PGMIO_ELEMENT_FILE::grade_unknown(element) ? NO_GRADE_NOTE : "";
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    if (bitfield && bitfield->area_not_held() && bitfield->area_not_held()->bytes != 0)
    {
        const PGMIO_AREA_NOT_HELD& area = *bitfield->area_not_held();
        char range[48];
        std::snprintf(range, sizeof range, "bytes 0x%08X-0x%08X", area.start, area.start + area.bytes - 1);
        notes += " (without the " + area.name + ", " + range + ": " + area.reason +
                 "; the file holds them erased, and a device programmed from it gets its " + area.name + " erased)";
    }
    return notes;
}

bool save_element(const std::string& folder, const PGM_CHAIN_ELEMENT& element)
{
    std::vector<std::uint8_t> bytes;
    if (!PGMIO_ELEMENT_FILE::file_bytes(element, &bytes))
    {
        std::fprintf(stderr, "pgmrun: %s holds no examined data to save\n", device_text(element).c_str());
        return false;
    }
    return save_new_file(folder, element, "." + PGMIO_ELEMENT_FILE::extension_for(element), bytes,
                         saved_file_notes(element).c_str());
}

// The element's fuse rows are examined: its fuse_ops examine a fuse file or a key file.
bool examines_fuses(const PGM_CHAIN_ELEMENT& element)
{
    const std::string extension = element.get_fuse_path(0).extension();
    return (element.get_fuse_operation_mask() & PGM_OP_EXAMINE) &&
           (extension == FUSE_EXTENSION || extension == KEY_FILE_EXTENSION);
}

// The examined rows are kept as a fuse file: those of a fuse file's examine, which lists them.
bool saves_fuses(const PGM_CHAIN_ELEMENT& element)
{
    return element.get_fuse_path(0).extension() == FUSE_EXTENSION;
}

// Only an element still in the chain is looked at: a run may take one out (and delete it).
const PGM_CHAIN_ELEMENT* in_chain(const std::vector<PGM_CHAIN_ELEMENT*>& chain, const PGM_CHAIN_ELEMENT* element)
{
    const auto found = std::find(chain.begin(), chain.end(), element);
    if (found != chain.end())
        return *found;
    std::fputs("pgmrun: an examined device left the chain during the run; nothing is shown or saved for it\n", stderr);
    return nullptr;
}

// The rows the element's fuse file lists, as the run read them back into its fuse object.
std::vector<PGMIO_FUSE_ROW> examined_rows(const PGM_CHAIN_ELEMENT& element, const PGMIO_FUSE& listing)
{
    return element.get_fuse_info()->rows_listed_by(listing);
}
} // namespace

PGMRUN_FUSE_EXAMINE::PGMRUN_FUSE_EXAMINE() = default;
PGMRUN_FUSE_EXAMINE::~PGMRUN_FUSE_EXAMINE() = default;

bool PGMRUN_FUSE_EXAMINE::prepare(const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    m_listings.clear();
    for (const PGM_CHAIN_ELEMENT* element : chain)
    {
        if (!examines_fuses(*element))
            continue;
        auto listing = std::make_unique<PGMIO_FUSE>();
        listing->init(element->get_device());
        const std::string path = element->get_fuse_path(0).fullpath();
        if (saves_fuses(*element) && fio_can_read_file(path) && !listing->read_fuse_file(path, true))
            return false;
        m_listings.emplace_back(element, std::move(listing));
    }
    return true;
}

void PGMRUN_FUSE_EXAMINE::show(const std::vector<PGM_CHAIN_ELEMENT*>& chain) const
{
    for (const auto& [examining, listing] : m_listings)
        if (const PGM_CHAIN_ELEMENT* element = in_chain(chain, examining))
            for (const PGMIO_FUSE_ROW& row : examined_rows(*element, *listing))
                std::printf("Fuses of %s: bank %u row %u = 0x%08X\n", device_text(*element).c_str(), row.bank, row.row,
                            row.value);
}

bool PGMRUN_FUSE_EXAMINE::saves_any() const
{
    return std::any_of(m_listings.begin(), m_listings.end(),
                       [](const auto& listing) { return saves_fuses(*listing.first); });
}

bool PGMRUN_FUSE_EXAMINE::save(const std::string& folder, const std::vector<PGM_CHAIN_ELEMENT*>& chain) const
{
    bool saved = true;
    for (const auto& [examining, listing] : m_listings)
    {
        if (!saves_fuses(*examining))
            continue;
        const PGM_CHAIN_ELEMENT* element = in_chain(chain, examining);
        if (!element)
        {
            saved = false;
            continue;
        }
        const std::string text = pgmio_fuse_file_text(examined_rows(*element, *listing));
        saved = save_new_file(folder, *element, "." + std::string(FUSE_EXTENSION),
                              std::vector<std::uint8_t>(text.begin(), text.end())) &&
                saved;
    }
    return saved;
}

bool PGMRUN_SAVE::prepare(const std::string& folder, const std::vector<PGM_CHAIN_ELEMENT*>& chain,
                          const PGMRUN_FUSE_EXAMINE& fuses)
{
    m_fuses = &fuses;
    if (const std::string fault = pgmrun_folder_fault(folder); !fault.empty())
    {
        std::fprintf(stderr, "pgmrun: --save needs a folder it may write in; \"%s\" %s\n",
                     msg_escape_controls(folder).c_str(), fault.c_str());
        return false;
    }
    m_folder = folder;
    while (m_folder.size() > 1 && m_folder.back() == '/')
        m_folder.pop_back();
    m_before.clear();
    for (const PGM_CHAIN_ELEMENT* element : chain)
        if (examines(*element))
            m_before.emplace_back(element, element->get_bitfield());
    if (!m_before.empty() || fuses.saves_any())
        return true;
    for (const PGM_CHAIN_ELEMENT* element : chain)
        if (element->get_fuse_operation_mask() & PGM_OP_EXAMINE) {
            std::fprintf(stderr,
                         "pgmrun: --save keeps examined data, and the examine of %s's key file %s reads its key "
                         "banks but has nothing to save\n",
                         device_text(*element, pgmrun_device_number(chain, element)).c_str(),
                         msg_escape_controls(element->get_fuse_path(0).filename()).c_str());
            return false;
        }
    std::fputs("pgmrun: --save keeps examined data, and the chain description examines no device "
               "(no ops, childN or fuse_ops mask with 0x8)\n",
               stderr);
    return false;
}

// An examine hands the element new data, or marks the flash data it read into it.
bool PGMRUN_SAVE::save(const std::vector<PGM_CHAIN_ELEMENT*>& chain) const
{
    bool saved = !m_fuses || m_fuses->save(m_folder, chain);
    for (const auto& [examining, before] : m_before)
    {
        const PGM_CHAIN_ELEMENT* found = in_chain(chain, examining);
        if (!found)
        {
            saved = false;
            continue;
        }
        const PGM_CHAIN_ELEMENT& element = *found;
        if (element.holds_examined_data() || element.get_bitfield() != before)
        {
            saved = save_element(m_folder, element) && saved;
            continue;
        }
        std::fprintf(stderr, "pgmrun: the examine of %s handed over no data; nothing is saved for it\n",
                     device_text(element).c_str());
        saved = false;
    }
    return saved;
}
