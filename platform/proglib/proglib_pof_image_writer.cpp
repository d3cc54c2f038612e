#include "platform/proglib/proglib_pof_image_writer.h"

#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_general.h"
#include "platform/proglib/proglib_container.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_messages.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{
// The file as a parsed SOF container of a flash FPGA; false when it is anything else.
// A speed-mode design (named flag SPEEDMODE_IMAGE) configures the device and is never meant for
// its flash.
bool is_speed_mode_design(const PGMIO_CONTAINER_READER& reader)
{
    for (const PGMIO_SECTION* section : reader.find_all(PGMIO_TAG_NAMED_VALUE))
    {
        PGMIO_NAMED_VALUE value;
        if (PGMIO_CONTAINER_READER::decode_named_value(*section, &value) && value.kind == PGMIO_NAMED_FLAG &&
            value.name == "SPEEDMODE_IMAGE" && value.number == 1)
            return true;
    }
    return false;
}

bool read_flash_fpga_sof(const char* path, PGMIO_CONTAINER_READER* reader, std::string* device_name)
{
    if (path == nullptr || fio_get_extension_type(FIO_PATH(path).extension()) != FIO_EXTENSION_SOF ||
        !reader->read_file(FIO_PATH(path).fullpath()) || reader->get_kind() != PGMIO_CONTAINER_SOF)
        return false;
    const PGMIO_SECTION* device = reader->find(PGMIO_TAG_DEVICE);
    if (device == nullptr || !PGMIO_CONTAINER_READER::decode_text(*device, device_name) || is_speed_mode_design(*reader))
        return false;
    const ZOZ_EZIICE* record = ZOZ_EZIICE_INDEX::lookup_device(*device_name);
    return record != nullptr &&
           (record->get_family() == DEV_FAMILY_ZEB10 || record->get_family() == DEV_FAMILY_ZEB10_M);
}

// Writes into a file that was just created for us; refuses to follow a link put in its place.
bool write_into(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = fio_write_all(fd, bytes.data(), bytes.size()) == 0;
    return ::close(fd) == 0 && written;
}
}

bool PGMIO_POF_IMAGE_WRITER::is_pof_image(const char* path)
{
    PGMIO_CONTAINER_READER reader;
    std::string device;
    return read_flash_fpga_sof(path, &reader, &device);
}

bool PGMIO_POF_IMAGE_WRITER::write_pof_image(const char** path)
{
    if (path == nullptr || *path == nullptr)
        return false;
    PGMIO_CONTAINER_READER reader;
    std::string device;
    if (!read_flash_fpga_sof(*path, &reader, &device))
    {
        pgmio_post_error(PGMIO_MSG_UNSUPPORTED_FILE, EPGMIO_UNSUPPORTED_FILE, *path);
        return false;
    }
    // The POF carries the same sections, the configuration data going to the device's flash.
    PGMIO_CONTAINER_WRITER writer(PGMIO_CONTAINER_POF);
    for (const PGMIO_SECTION& section : reader.get_sections())
        if (section.tag != PGMIO_TAG_CREATOR)
            writer.add_raw(section.tag, section.payload);
    writer.add_text(PGMIO_TAG_CREATOR, "POF image writer");

    const std::string pof = gen_create_temp_file_with_extension(gen_get_temp_path(), "pgm_pof_image_", ".pof");
    if (pof.empty())
    {
        pgmio_post_error(PGMIO_MSG_FILE_WRITE, EPGMIO_FILE_WRITE, gen_get_temp_path());
        return false;
    }
    if (!write_into(pof, writer.bytes()))
    {
        FIO_FILE_SYSTEM::remove(pof);
        pgmio_post_error(PGMIO_MSG_FILE_WRITE, EPGMIO_FILE_WRITE, pof);
        return false;
    }
    char* copy = new char[pof.size() + 1];
    std::memcpy(copy, pof.c_str(), pof.size() + 1);
    *path = copy;
    return true;
}

void PGMIO_POF_IMAGE_WRITER::release_path(const char* path)
{
    delete[] path;
}
