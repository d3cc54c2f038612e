/*
 * Turns a chain element's data into the bytes of a programming file and puts such bytes on disk.
 * The element's extension picks the form: raw extensions get the primary data block as it is, and
 * other extensions get a container assembled section by section. Choosing the extension and
 * building the bytes rest on the same test, so name and content agree.
 */
#include "platform/proglib/proglib_element_file.h"

#include "platform/corelib/corelib_fileio.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_container.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_file_sections.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace
{
bool is_raw(const PGM_CHAIN_ELEMENT& element)
{
    const FIO_EXTENSION_TYPE type = fio_get_extension_type(element.get_extension());
    return type == FIO_EXTENSION_RPD || type == FIO_EXTENSION_RBF;
}

std::vector<std::uint8_t> container_of(const PGM_CHAIN_ELEMENT& element, const PGMIO_BITFIELD& data)
{
    PGMIO_CONTAINER_WRITER writer(PGMIO_CONTAINER_POF);
    for (const PGMIO_FILE_SECTION& section : pgmio_file_sections())
        section.write(element, data, writer);
    return writer.bytes();
}
}

bool PGMIO_ELEMENT_FILE::grade_unknown(const PGM_CHAIN_ELEMENT& element)
{
    // The flash CPLD families, whose stringent verify reads the margins of an automotive-grade part.
    constexpr DEV_FAMILY_ENUM GRADED_FAMILIES[] = {DEV_FAMILY_ZEB2, DEV_FAMILY_ZEB5};
    const ZOZ_EZIICE* device = element.get_device();
    // An element that has a path never counts here, whatever its family.
    return device != nullptr && element.get_path().empty() &&
           std::find(std::begin(GRADED_FAMILIES), std::end(GRADED_FAMILIES), device->get_family()) !=
               std::end(GRADED_FAMILIES);
}

std::string PGMIO_ELEMENT_FILE::extension_for(const PGM_CHAIN_ELEMENT& element)
{
    return is_raw(element) ? element.get_extension() : "pof";
}

// Returns false when there is nothing to write. The raw form carries only the primary block, so
// user flash or sector blocks alone do not make a raw file.
bool PGMIO_ELEMENT_FILE::file_bytes(const PGM_CHAIN_ELEMENT& element, std::vector<std::uint8_t>* bytes)
{
    const PGMIO_BITFIELD* data = element.get_bitfield();
    if (data == nullptr || element.get_device() == nullptr)
        return false;
    if (is_raw(element))
    {
        const PGMIO_DATA_BLOCK& raw = data->primary();
        // Rounds up to whole bytes, so 12 bits give 2 bytes, and leaves out anything stored beyond
        // the bit count.
        bytes->assign(raw.bytes.begin(), raw.bytes.begin() + static_cast<std::ptrdiff_t>((raw.n_bits + 7) / 8));
        return !bytes->empty();
    }
    const bool has_data = data->primary().n_bits != 0 || data->user_flash().n_bits != 0 ||
                          std::any_of(data->sec_blocks().begin(), data->sec_blocks().end(),
                                      [](const PGMIO_SEC_BLOCK& block) { return block.data.n_bits != 0; });
    if (!has_data)
        return false;
    *bytes = container_of(element, *data);
    return true;
}

// Returns 0 or an error number. O_EXCL makes an existing path fail, so nothing is overwritten and
// the unlink below only concerns a file this call created.
int pgmio_write_new_file(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return errno;
    int failure = fio_write_all(fd, bytes.data(), bytes.size());
    // Closing can report a late write error, so it counts as a failure too, but an earlier write
    // error is kept.
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    // A file cut short is no programming file: it goes again.
    if (failure != 0)
        ::unlink(path.c_str());
    return failure;
}
