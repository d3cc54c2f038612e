#include "platform/proglib/proglib_raw_file_most.h"

#include "platform/devdb/devdb_devices.h"
#include "platform/devdb/devdb_nand.h"
#include "platform/jtaglink/jtaglink_backend.h"
#include "platform/proglib/proglib_flash_devices.h"
#include "platform/proglib/proglib_instr.h"
#include "platform/proglib/proglib_jbi.h"
#include "platform/proglib/proglib_scan_plan.h"

#include <algorithm>
#include <span>

namespace
{
constexpr std::uint64_t MBIT_BYTES = (std::uint64_t{1} << 20) / 8;

// The most of a list of named sizes in bytes.
struct NAMED_SIZE
{
    std::uint64_t bytes = 0;
    std::string name;
};
void keep_larger(NAMED_SIZE& most, std::uint64_t bytes, const char* name)
{
    if (bytes > most.bytes)
        most = {bytes, name};
}

std::uint64_t config_bytes(const DEV_PART_RECORD& part) { return (part.config_bits + 7) / 8; }

bool has_instruction(const DEV_PART_RECORD& part, int entry)
{
    const std::span<const DEV_INSTRUCTION_CODE> codes = devdb_get_instruction_set(part.instruction_set);
    return std::any_of(codes.begin(), codes.end(), [entry](const DEV_INSTRUCTION_CODE& code) {
        return code.entry == entry && code.code != PGM_INSTR_UNDEFINED_CODE;
    });
}

// What pgmrun export writes for one position besides its configuration data (its IDCODE checks, its
// padding and scans), with room to spare; and for the program itself (its header, actions and
// procedure frames).
constexpr std::uint64_t STAPL_TEXT_PER_POSITION = 4096;
constexpr std::uint64_t STAPL_TEXT_OF_PROGRAM = 4096;

PGMIO_RAW_FILE_MOST stapl_text_most()
{
    // The text writes the configuration data of each device configured over JTAG (not an SDM
    // device), in hexadecimal, a line of PGMIO_HEX_LINE_DIGITS digits at a time.
    NAMED_SIZE largest;
    for (const DEV_PART_RECORD& part : devdb_get_part_records())
        if (part.instruction_set != DEV_ISET_SDM && has_instruction(part, PGM_INSTR_CONFIGURE) &&
            has_instruction(part, PGM_INSTR_STARTUP))
            keep_larger(largest, config_bytes(part), part.name);
    const std::uint64_t digits = 2 * largest.bytes;
    const std::uint64_t per_position = digits + digits / PGMIO_HEX_LINE_DIGITS + 1 + STAPL_TEXT_PER_POSITION;
    return {JTL_MAX_TAPS * per_position + STAPL_TEXT_OF_PROGRAM,
            "the STAPL text pgmrun export writes for a chain of " + std::to_string(JTL_MAX_TAPS) + " devices, each with "
            "the configuration data of " + largest.name + " in hexadecimal"};
}

// Any device's: a bitstream is read under the name of the device whose line names it, and a
// region's bitstream (pr_file=) is not bounded by that FPGA's own configuration data.
PGMIO_RAW_FILE_MOST bitstream_most()
{
    DEV_BITSTREAM_MOST most = devdb_bitstream_most();
    return {most.bytes, std::move(most.why)};
}

PGMIO_RAW_FILE_MOST byte_code_most(const FIO_FILE_READER& file)
{
    unsigned char head[PGMIO_JBI_JTAG::HEADER_MOST] = {};
    const std::size_t got = file.read_at(0, head, sizeof head);
    if (const std::uint64_t described = PGMIO_JBI_JTAG::jbi_described_length(head, got); described != 0)
        return {described, "the byte code its header describes"};
    PGMIO_RAW_FILE_MOST text = stapl_text_most();
    text.why = "a STAPL text holds (its first word is no byte-code header): " + text.why;
    return text;
}
} // namespace

PGMIO_RAW_FILE_MOST pgmio_flash_image_most()
{
    NAMED_SIZE largest;
    const PGMDEV_FLASH_MANAGER serial(true, 0, true, true);
    for (const PGMDEV_FLASH_RECORD& flash : serial.get_records())
        keep_larger(largest, flash.size_bits / 8, flash.part_name.c_str());
    for (const PGMIO_CFI_CONSTANTS& flash : pgmdev_cfi_constants_list(0))
        keep_larger(largest, flash.density_mbit * MBIT_BYTES, flash.name);
    for (const DEV_NAND_PART& flash : devdb_nand_parts(0))
        keep_larger(largest, flash.density_mbit * MBIT_BYTES, flash.name);
    return {largest.bytes, "the largest flash the flash database knows (" + largest.name + ")"};
}

std::optional<PGMIO_RAW_FILE_MOST> pgmio_raw_file_most(FIO_EXTENSION_TYPE type, const FIO_FILE_READER& file)
{
    switch (type)
    {
    case FIO_EXTENSION_RBF: return bitstream_most();
    case FIO_EXTENSION_RPD: return pgmio_flash_image_most();
    case FIO_EXTENSION_JBC: return byte_code_most(file);
    case FIO_EXTENSION_JAM: return stapl_text_most();
    default: return std::nullopt;
    }
}

std::string pgmio_size_fault(std::uint64_t size, const PGMIO_RAW_FILE_MOST& most)
{
    if (size <= most.bytes)
        return "";
    return "it is " + std::to_string(size) + " bytes, more than " + most.why + " (" + std::to_string(most.bytes) + ")";
}

std::string pgmio_raw_file_size_fault(FIO_EXTENSION_TYPE type, const FIO_FILE_READER& file)
{
    const std::optional<PGMIO_RAW_FILE_MOST> most = pgmio_raw_file_most(type, file);
    return most ? pgmio_size_fault(file.size(), *most) : "";
}
