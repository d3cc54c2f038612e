// What a file is: a programming file named as a chain description (the likeliest slip: `pgmrun
// engage blinky.sof`) is named as what it is, with the roads that program it; and the device a
// programming file is for.
#include "pgmrun_commands.h"

#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_container.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace
{
// The files a run programs a device from, by extension, as the user reads them.
struct PROGRAMMING_FILE_KIND
{
    FIO_EXTENSION_TYPE extension;
    const char* what;
};
constexpr PROGRAMMING_FILE_KIND PROGRAMMING_FILE_KINDS[] = {
    {FIO_EXTENSION_SOF, "a programming file (SOF)"},
    {FIO_EXTENSION_POF, "a programming file (POF)"},
    {FIO_EXTENSION_PMSF, "a programming file (PMSF)"},
    {FIO_EXTENSION_RBF, "a raw bitstream (RBF)"},
    {FIO_EXTENSION_JBC, "a byte-code program (JBC)"},
    {FIO_EXTENSION_EKP, "a key programming file (EKP)"},
};

// The container's kinds, as its header's kind word names them.
constexpr const char* CONTAINER_KIND_TEXT[] = {"", "a programming file (SOF)", "a programming file (POF)",
                                               "a programming file (PMSF)"};

constexpr char CDF_MAGIC[] = "PGMCDF";

// What a programming file's extension says it is; "" for another extension.
std::string kind_by_extension(const std::string& path)
{
    const FIO_EXTENSION_TYPE extension = fio_get_extension_type(FIO_PATH(path).extension());
    for (const PROGRAMMING_FILE_KIND& row : PROGRAMMING_FILE_KINDS)
        if (row.extension == extension)
            return row.what;
    return "";
}

// What the file's first bytes say it is: a programming file's kind, "" for a chain description or
// another file (and for one that cannot be read); `read` says whether it could.
std::string kind_by_header(const std::string& path, bool& read, bool& description)
{
    read = fio_can_read_file(path);
    description = false;
    if (!read)
        return "";
    std::uint8_t head[8] = {};
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(head), sizeof head);
    description = std::memcmp(head, CDF_MAGIC, std::strlen(CDF_MAGIC)) == 0;
    const unsigned kind = description ? 0 : pgmio_container_kind_of(head);
    return kind ? CONTAINER_KIND_TEXT[kind] : "";
}

// What the file is when it is a programming file and no chain description; "" otherwise (a
// chain description, or a file whose kind its reader will tell).
std::string programming_file_kind(const std::string& path)
{
    bool read = false;
    bool description = false;
    const std::string kind = kind_by_header(path, read, description);
    if (!read || description)
        return "";
    return kind.empty() ? kind_by_extension(path) : kind;
}
} // namespace

// Byte code plays on the cable's whole chain, from a description's one MULTIPLE line: the engine
// takes it on no device's line beside others, and never for program-device's one device.
bool pgmrun_is_byte_code(const std::string& path)
{
    return fio_get_extension_type(FIO_PATH(path).extension()) == FIO_EXTENSION_JBC;
}

std::string pgmrun_byte_code_road(const std::string& path)
{
    return "play it on the cable's whole chain with pgmrun engage and a chain description whose one device line is "
           "device MULTIPLE ops=MASK file=\"" + msg_escape_controls(path) + "\"";
}

std::string pgmrun_file_device(const std::string& path)
{
    FIO_MAPPED_FILE mapped;
    PGMIO_CONTAINER_READER container;
    if (!fio_can_read_file(path) || !mapped.open(path) || !container.parse_view({mapped.data(), mapped.size()}))
        return "";
    std::string device;
    for (const PGMIO_SECTION& section : container.get_sections())
        if (section.tag == PGMIO_TAG_DEVICE && PGMIO_CONTAINER_READER::decode_text(section, &device))
            return device;
    return "";
}

std::string pgmrun_programming_file_kind(const std::string& path)
{
    bool read = false;
    bool description = false;
    const std::string kind = kind_by_header(path, read, description);
    return !kind.empty() || description ? kind : kind_by_extension(path);
}

std::string pgmrun_input_file_kind(const std::string& path)
{
    bool read = false;
    bool description = false;
    const std::string kind = kind_by_header(path, read, description);
    if (description || FIO_PATH(path).lower_extension() == "cdf")
        return "a chain description";
    return kind.empty() ? kind_by_extension(path) : kind;
}

bool pgmrun_refuse_programming_file(const std::string& path)
{
    const std::string kind = programming_file_kind(path);
    if (kind.empty())
        return false;
    const std::string shown = msg_escape_controls(path);
    const std::string road = pgmrun_is_byte_code(path)
                                 ? pgmrun_byte_code_road(path)
                                 : "program a device from it with pgmrun program-device INDEX " + shown +
                                       " (INDEX as pgmrun cables lists the chain), or name it in file= on the "
                                       "device's line of a chain description";
    std::fprintf(stderr, "pgmrun: %s is %s, not a chain description: %s\n", shown.c_str(), kind.c_str(), road.c_str());
    return true;
}
