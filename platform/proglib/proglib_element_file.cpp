#include "platform/proglib/proglib_element_file.h"

#include "platform/corelib/corelib_fileio.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_container.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_header_values.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace
{
bool is_raw(const PGM_CHAIN_ELEMENT& element)
{
    const FIO_EXTENSION_TYPE type = fio_get_extension_type(element.get_extension());
    return type == FIO_EXTENSION_RPD || type == FIO_EXTENSION_RBF;
}

// The flash a child's block belongs to: the block's own name, else the child's flash.
std::string flash_name(const PGM_CHAIN_ELEMENT& element, const PGMIO_SEC_BLOCK& block, std::size_t child)
{
    if (!block.device_name.empty())
        return block.device_name;
    const ZOZ_EZIICE* flash = child < element.children().size() ? element.children()[child].sec_device : nullptr;
    return flash != nullptr ? flash->get_name() : std::string();
}

// Each header value the reader would keep, as the element holds it.
void add_header_values(const PGM_CHAIN_ELEMENT& element, const PGMIO_BITFIELD& data, PGMIO_CONTAINER_WRITER& writer)
{
    for (const PGMIO_HEADER_VALUE& value : pgmio_header_values())
    {
        const std::optional<std::int32_t> number = value.written(element, data);
        if (!number)
            continue;
        if (value.kind == PGMIO_NAMED_FLAG)
            writer.add_named_flag(value.name, *number != 0);
        else
            writer.add_named_integer(value.name, *number);
    }
}

std::vector<std::uint8_t> container_of(const PGM_CHAIN_ELEMENT& element, const PGMIO_BITFIELD& data)
{
    PGMIO_CONTAINER_WRITER writer(PGMIO_CONTAINER_POF);
    writer.add_text(PGMIO_TAG_DEVICE, element.get_device()->get_name());
    writer.add_text(PGMIO_TAG_CREATOR, "Programmer examine");
    writer.add_u32(PGMIO_TAG_USERCODE, element.get_usercode());
    if (data.primary().n_bits != 0)
        writer.add_bits(PGMIO_TAG_CONFIG_DATA, data.primary().bytes.data(), data.primary().n_bits);
    if (data.user_flash().n_bits != 0)
        writer.add_bits(PGMIO_TAG_USER_FLASH, data.user_flash().bytes.data(), data.user_flash().n_bits);
    for (std::size_t c = 0; c < data.sec_blocks().size(); ++c)
    {
        const PGMIO_SEC_BLOCK& block = data.sec_blocks()[c];
        if (block.data.n_bits != 0)
            writer.add_flash_block(block.start_address, flash_name(element, block, c), block.data.bytes.data(),
                                   block.data.n_bits);
    }
    add_header_values(element, data, writer);
    return writer.bytes();
}
}

std::string PGMIO_ELEMENT_FILE::extension_for(const PGM_CHAIN_ELEMENT& element)
{
    return is_raw(element) ? element.get_extension() : "pof";
}

bool PGMIO_ELEMENT_FILE::file_bytes(const PGM_CHAIN_ELEMENT& element, std::vector<std::uint8_t>* bytes)
{
    const PGMIO_BITFIELD* data = element.get_bitfield();
    if (data == nullptr || element.get_device() == nullptr)
        return false;
    if (is_raw(element))
    {
        const PGMIO_DATA_BLOCK& raw = data->primary();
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

int pgmio_write_new_file(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return errno;
    int failure = fio_write_all(fd, bytes.data(), bytes.size());
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    // A file cut short is no programming file: it goes again.
    if (failure != 0)
        ::unlink(path.c_str());
    return failure;
}
