// What a file is: a programming file named as a chain description (the likeliest slip: `pgmrun
// engage blinky.sof`) is named as what it is, with the one road that programs from it; and the
// device a programming file is for.
#include "pgmrun_commands.h"
#include "pgmrun_flash.h"
#include "pgmrun_mode.h"

#include "pgm/pgme/pgme_engine.h"
#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_cdf.h"
#include "platform/proglib/proglib_container.h"
#include "platform/proglib/proglib_device_index.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
// Where a run takes a file: the file's device (program-device, or the description of the mode that
// serves the device), a region's line (pr_file=, beside the device's own work), a design-security
// key's line (file= with volatile_key=), or the one MULTIPLE line of byte code.
enum class FILE_ROAD
{
    DEVICE,
    REGION,
    DESIGN_KEY,
    BYTE_CODE,
};

// The files a run programs a device from, by extension, as the user reads them, and their road.
struct PROGRAMMING_FILE_KIND
{
    FIO_EXTENSION_TYPE extension;
    const char* what;
    FILE_ROAD road;
};
constexpr PROGRAMMING_FILE_KIND PROGRAMMING_FILE_KINDS[] = {
    {FIO_EXTENSION_SOF, "a programming file (SOF)", FILE_ROAD::DEVICE},
    {FIO_EXTENSION_POF, "a programming file (POF)", FILE_ROAD::DEVICE},
    {FIO_EXTENSION_PMSF, "a programming file (PMSF)", FILE_ROAD::REGION},
    {FIO_EXTENSION_RBF, "a raw bitstream (RBF)", FILE_ROAD::REGION},
    {FIO_EXTENSION_JBC, "a byte-code program (JBC)", FILE_ROAD::BYTE_CODE},
    {FIO_EXTENSION_EKP, "a key programming file (EKP)", FILE_ROAD::DESIGN_KEY},
};

// The modes a description can program a device's own file in, the one program-device runs first.
constexpr PGM_PROGRAMMING_MODE DEVICE_FILE_MODES[] = {PGM_MODE_JTAG, PGM_MODE_ACTIVE_SERIAL, PGM_MODE_JTAG_SOCKET};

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

// The file's road by its extension; a key file that names its device (a flash FPGA's key) goes that
// device's road, and a file of another extension its device's.
FILE_ROAD road_of(const std::string& path, const std::string& device)
{
    const FIO_EXTENSION_TYPE extension = fio_get_extension_type(FIO_PATH(path).extension());
    for (const PROGRAMMING_FILE_KIND& row : PROGRAMMING_FILE_KINDS)
        if (row.extension == extension)
            return row.road == FILE_ROAD::DESIGN_KEY && !device.empty() ? FILE_ROAD::DEVICE : row.road;
    return FILE_ROAD::DEVICE;
}

// A path as a chain description's line names it when pasted: absolute, as a description reads a
// relative file from its own folder, not from where the hint was read; in double quotes with the
// description's escapes, its other control bytes shown escaped as in messages.
std::string description_text(const std::string& path)
{
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    const std::string full = error ? path : absolute.lexically_normal().string();
    std::string quoted = "\"";
    for (const char c : full)
        quoted += c == '"' || c == '\\' ? std::string("\\") + c : c == '\n' ? std::string("\\n") : std::string(1, c);
    return msg_escape_controls(quoted + "\"");
}

// Lines for the user to paste into a chain description, after a colon, each on a line of the
// message of its own.
std::string lines_to_paste(std::initializer_list<std::string> lines)
{
    std::string text = ":";
    for (const std::string& line : lines)
        text += "\n    " + line;
    return text;
}

// The device's name in a line to paste: DEVICE when the file names none.
std::string device_or_placeholder(const std::string& device)
{
    return device.empty() ? "DEVICE" : msg_escape_controls(device);
}

// The first mode whose road programs the device from a file of the path's extension, as the engine
// offers it, with the operations offered there; false when none does.
bool programming_mode(const ZOZ_EZIICE& device, const std::string& path, PGM_PROGRAMMING_MODE& mode, unsigned& offered)
{
    for (const PGM_PROGRAMMING_MODE candidate : DEVICE_FILE_MODES)
        if (PGME_PROGRAMMER::device_is_legal(candidate, &device, &offered, FIO_PATH(path).extension(), false, false) &&
            (offered & PGM_OP_PROGRAM))
        {
            mode = candidate;
            return true;
        }
    return false;
}

// The lines of a chain description that programs the device from the file in the mode, to paste.
std::string mode_description(const std::string& name, PGM_PROGRAMMING_MODE mode, unsigned offered,
                             const std::string& path)
{
    char ops[16];
    std::snprintf(ops, sizeof ops, "0x%X", unsigned(PGM_OP_PROGRAM) | (offered & PGM_OP_VERIFY));
    return lines_to_paste({"PGMCDF 1", std::string("mode ") + PGMIO_CDF::mode_name(mode),
                           "device " + name + " ops=" + ops + " file=" + description_text(path)});
}

// Whether one of the attached cables' JTAG chains holds a device of the name.
bool on_a_chain(const std::string& device_name, const std::vector<HWL_HARDWARE>& cables)
{
    return std::any_of(cables.begin(), cables.end(), [&](const HWL_HARDWARE& cable) {
        std::vector<HWL_DEVICE> taps;
        return (cable.features & HWL_FEATURE_JTAG) && pgmrun_read_taps(cable.chain, taps) == HWL_OK &&
               std::any_of(taps.begin(), taps.end(),
                           [&](const HWL_DEVICE& tap) { return pgmrun_database_name(tap, "") == device_name; });
    });
}

// The adapter cable whose socket takes the device, when no JTAG chain of the attached cables holds
// it: a device a JTAG chain could serve as well is then programmed where it sits. False when a chain
// holds it, or no socket takes it.
bool only_in_a_socket(const std::string& device_name, HWL_HARDWARE& socket_cable)
{
    std::vector<HWL_HARDWARE> cables;
    for (const unsigned long id : pgmrun_cable_ids())
        if (HWL_HARDWARE cable{}; hwl_find_hardware(id, &cable, 0) == HWL_OK)
            cables.push_back(cable);
    const auto socket = std::find_if(cables.begin(), cables.end(), [&](const HWL_HARDWARE& cable) {
        return (cable.features & HWL_FEATURE_SOCKET_ADAPTER) && pgmrun_socket_device(cable) == device_name;
    });
    if (socket == cables.end() || on_a_chain(device_name, cables))
        return false;
    socket_cable = *socket;
    return true;
}

// Whether the file programs flash behind a loader IP in the device: the file of an FPGA configured in
// SRAM that holds flash blocks. An SDM device reaches its flash itself.
bool holds_loader_flash(const ZOZ_EZIICE& device, const std::string& path)
{
    FIO_FILE_READER file;
    return device.has_trait(DEV_TRAIT_JTAG_SRAM) && !device.is_sdm() && fio_can_read_file(path) && file.open(path) &&
           PGMIO_CONTAINER_READER::has_section(file, PGMIO_TAG_FLASH_BLOCK);
}

// The device's own file: program-device, or a description's line, over JTAG; a device that no JTAG
// road programs from it gets the whole description of the mode that does, and one that sits only in
// a socket the description of the socket's mode, with its cable.
std::string device_road(const std::string& path, const std::string& device_name, bool& by_program_device)
{
    const ZOZ_EZIICE* device = device_name.empty() ? nullptr : ZOZ_EZIICE_INDEX::lookup_device(device_name);
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    unsigned offered = 0;
    by_program_device = device == nullptr || !programming_mode(*device, path, mode, offered) || mode == PGM_MODE_JTAG;
    const std::string name = msg_escape_controls(device_name);
    HWL_HARDWARE socket{};
    unsigned socket_offered = 0;
    if (by_program_device && device &&
        PGME_PROGRAMMER::device_is_legal(PGM_MODE_JTAG_SOCKET, device, &socket_offered, FIO_PATH(path).extension(),
                                         false, false) &&
        (socket_offered & PGM_OP_PROGRAM) && only_in_a_socket(device_name, socket))
    {
        by_program_device = false;
        return name + " sits in the socket of cable " + msg_escape_controls(socket.name) +
               ", on no JTAG chain: program it there with pgmrun engage DESCRIPTION --cable " +
               pgmrun_shell_word(socket.name) + ", DESCRIPTION a chain description of these lines" +
               mode_description(name, PGM_MODE_JTAG_SOCKET, socket_offered, path);
    }
    if (by_program_device && device && holds_loader_flash(*device, path))
        return "program the flash behind the loader IP of an " + name + " from it with pgmrun program-device INDEX " +
               pgmrun_shell_word(path) + " --cable CABLE, at the " + name + " whose board has that flash behind it (" +
               pgmrun_loader_fpga_places(device_name) + "; the run configures it with the file's loader design first), "
               "or name it in file= on that device's line of a chain description of its cable";
    if (by_program_device)
        return "program a device from it with pgmrun program-device INDEX " + pgmrun_shell_word(path) + " (INDEX " +
               (device_name.empty() ? "" : "of " + name + " ") + "as pgmrun cables lists the chain), or name it in "
               "file= on the device's line of a chain description";
    return name + " is programmed in the " + pgmrun_mode_text(mode) + " mode, which no JTAG chain serves: program it "
           "with pgmrun engage and this chain description" + mode_description(name, mode, offered, path);
}

// A region's bitstream goes beside the work of the device whose design holds the region.
std::string region_road(const std::string& path, const std::string& device)
{
    const bool raw = fio_get_extension_type(FIO_PATH(path).extension()) == FIO_EXTENSION_RBF;
    return std::string("reconfigure the region it holds with pgmrun engage, naming it in pr_file= on the line of the "
                       "device that runs the base design it was made for (ops=0x1 and that design's file= on the same "
                       "line configure the device first), in a chain description of the cable's chain (pgmrun cables "
                       "lists it)") +
           (raw ? "; a bitstream of a device's whole design goes in file= on its line instead" : "") +
           lines_to_paste({"device " + device_or_placeholder(device) + " ops=0x0 pr_ops=0x1 pr_file=" +
                           description_text(path)});
}

std::string design_key_road(const std::string& path)
{
    return "program the key with pgmrun engage, naming it in file= on the line of the FPGA whose design-security key "
           "it is, in a chain description of the cable's chain (pgmrun cables lists it); volatile_key=1 loads the "
           "volatile key, without it the non-volatile (one-time) key is programmed" +
           lines_to_paste({"device DEVICE ops=0x1 file=" + description_text(path) + " volatile_key=1"});
}

// The one road that programs from the file, in words ending in what to paste; `by_program_device`
// tells whether it is program-device's.
std::string file_road(const std::string& path, bool& by_program_device)
{
    const std::string device = pgmrun_file_device(path);
    by_program_device = false;
    switch (road_of(path, device))
    {
    case FILE_ROAD::DEVICE: return device_road(path, device, by_program_device);
    case FILE_ROAD::REGION: return region_road(path, device);
    case FILE_ROAD::DESIGN_KEY: return design_key_road(path);
    case FILE_ROAD::BYTE_CODE: return pgmrun_byte_code_road(path);
    }
    return "";
}
} // namespace

std::string pgmrun_shell_word(const std::string& word)
{
    constexpr const char* LITERAL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-./+,:=@%";
    if (!word.empty() && word.find_first_not_of(LITERAL) == std::string::npos)
        return msg_escape_controls(word);
    std::string quoted = "'";
    for (const char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return msg_escape_controls(quoted + "'");
}

std::string pgmrun_byte_code_road(const std::string& path)
{
    return "play it on the cable's whole chain with pgmrun engage and a chain description whose one device line is "
           "device MULTIPLE, MASK the actions it plays (0x1 program, 0x2 verify, ...)" +
           lines_to_paste({"PGMCDF 1", "mode JTAG", "device MULTIPLE ops=MASK file=" + description_text(path)});
}

// Read from the sections' headers and the device section alone: the run reads the file whole, and
// says what else is wrong with it.
std::string pgmrun_file_device(const std::string& path)
{
    // Far longer than any device's name.
    constexpr std::size_t LONGEST_NAME = 256;
    FIO_FILE_READER file;
    std::string device;
    if (!fio_can_read_file(path) || !file.open(path) ||
        !PGMIO_CONTAINER_READER::read_text_section(file, PGMIO_TAG_DEVICE, LONGEST_NAME, &device))
        return "";
    return device;
}

bool pgmrun_holds_loader_flash(const std::string& path)
{
    const std::string name = pgmrun_file_device(path);
    const ZOZ_EZIICE* device = name.empty() ? nullptr : ZOZ_EZIICE_INDEX::lookup_device(name);
    return device && holds_loader_flash(*device, path);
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
    bool by_program_device = false;
    const std::string road = file_road(path, by_program_device);
    std::fprintf(stderr, "pgmrun: %s is %s, not a chain description: %s\n", msg_escape_controls(path).c_str(),
                 kind.c_str(), road.c_str());
    return true;
}

std::string pgmrun_not_for_program_device(const std::string& path)
{
    bool by_program_device = false;
    const std::string road = file_road(path, by_program_device);
    if (by_program_device)
        return "";
    const std::string kind = pgmrun_programming_file_kind(path);
    return (kind.empty() ? "a file" : kind) + ", which program-device does not take: " + road;
}

std::vector<std::string> pgmrun_programming_file_extensions()
{
    std::vector<std::string> extensions;
    for (const PROGRAMMING_FILE_KIND& row : PROGRAMMING_FILE_KINDS)
        extensions.push_back(FIO_EXTENSION_TYPE_INFO::get_extension_string(row.extension));
    return extensions;
}
