#include "pgm/pgme/pgme_qpfl_algorithm.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_debug_hub.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "pgm/pgme/pgme_one_image_flash.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/devdb/devdb_families.h"
#include "platform/jtagapi/jtagapi_rudu.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_device_info.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

using namespace pgme_msg;

namespace
{
constexpr const char* QPFL_ALGORITHM_SOURCE = "pgm/pgme/pgme_qpfl_algorithm";

constexpr unsigned QPFL_NODE_TYPE = 11;
constexpr unsigned OLD_NODE_TYPE = 6;
constexpr unsigned QPFL_WORD_BITS = 49;
constexpr unsigned CHUNK_BITS = 268;
constexpr unsigned CHUNK_DATA_BYTES = 33;
constexpr unsigned CHUNK_BUFFER_BYTES = 34;
constexpr unsigned ON_CHIP_GROUP_ROWS = 64;
constexpr unsigned long IP_READY_TIMEOUT_S = 5;

// Node instructions.
enum : unsigned
{
    IR_START_CONFIG = 0,
    IR_SELECT = 1,
    IR_LOAD_WORD = 2,
    IR_RUN = 3,
    IR_RUN_DATA16 = 4,
    IR_ERASE32 = 5,
    IR_STREAM_FIRST = 8,
    IR_COMPARE_START = 9,
    IR_IP_INFO = 16,
    IR_RUN_DATA8 = 19,
    IR_ERASE24 = 20,
    IR_READ_ID = 21,
    IR_STREAM_NEXT = 24,
    IR_COMPARE_STATUS = 25,
    IR_RAW_CLOCK = 250,
    IR_RESET = 255,
};

// Operation masks of the gate.
constexpr unsigned QPFL_OP_PROGRAM = 0x01;
constexpr unsigned QPFL_OP_VERIFY = 0x02;
constexpr unsigned QPFL_OP_BLANK_CHECK = 0x04;
constexpr unsigned QPFL_OP_EXAMINE = 0x08;
constexpr unsigned QPFL_OP_ERASE = 0x80;
constexpr unsigned OP_ALL = 143;

// User settings.
constexpr int USER_ON_CHIP_VERIFY = 83;
constexpr int USER_EXTRA_DELAY_ON = 86;
constexpr int USER_EXTRA_DELAY = 87;

// Flags of a position.
enum : unsigned
{
    F_ERASE = 4,
    F_BLANK_AFTER_ERASE = 5,
    F_BLANK = 6,
    F_PROGRAM = 7,
    F_VERIFY_AFTER_PROGRAM = 8,
    F_VERIFY = 9,
    F_VERIFY_AFTER_PROGRAM_2 = 10,
    F_VERIFY_2 = 11,
    F_EXAMINE = 12,
    F_SECURE = 13,
};

void check(bool condition, const char* text, int line)
{
    if (!condition)
        pgme_internal_error(QPFL_ALGORITHM_SOURCE, text, line);
}
#define QPFL_CHECK(condition) check((condition), #condition, __LINE__)

void qpfl_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void qpfl_debug(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    pgme_debug_print(2, "%s", text);
}

unsigned long long qpfl_seconds_now()
{
    return gen_clock_now_us() / 1000000ULL;
}

// The 49-bit command word: the opcode bit-reversed in bits 0-7, the argument bit-reversed over its
// width from bit 8.
uint64_t make_command_word(unsigned opcode, uint32_t argument = 0, unsigned bits = 0)
{
    QPFL_CHECK(bits <= 32 && (bits % 8) == 0);
    return pgme_reverse_bits(opcode & 0xFF, 8) | (uint64_t(pgme_reverse_bits(argument, bits)) << 8);
}

bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

bool bit_of(const unsigned char* bytes, unsigned bit)
{
    return (bytes[bit / 8] >> (bit % 8)) & 1;
}
} // namespace

// The flashes the quad-SPI loader programs, one row each (a field left out is 0).
const QSPI_FLASH_INFO pgme_qpfl_flash_table[] = {
    {.manufacturer = "DORVEX", .name = "QSPI_16Mb", .mfc_mask = 1, .manufacturer_id = 0x20, .device_id = 0xBA15,
     .density = 16u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0x9C, .write_status_size = 8},
    {.manufacturer = "DORVEX", .name = "QSPI_32Mb", .mfc_mask = 1, .manufacturer_id = 0x20, .device_id = 0xBA16,
     .density = 32u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0x9C, .write_status_size = 8},
    {.manufacturer = "DORVEX", .name = "QSPI_64Mb", .mfc_mask = 1, .manufacturer_id = 0x20, .device_id = 0xBA17,
     .density = 64u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "DORVEX", .name = "QSPI_128Mb", .mfc_mask = 1, .manufacturer_id = 0x20, .device_id = 0xBA18,
     .density = 128u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "DORVEX", .name = "QSPI_128Mb", .mfc_mask = 1, .manufacturer_id = 0x20, .device_id = 0xBB18,
     .density = 128u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "DORVEX", .name = "QSPI_256Mb", .mfc_mask = 1, .manufacturer_id = 0x20, .device_id = 0xBA19,
     .density = 256u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addessing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "DORVEX", .name = "QSPI_256Mb", .mfc_mask = 1, .manufacturer_id = 0x20, .device_id = 0xBB19,
     .density = 256u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addessing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "DORVEX", .name = "QSPI_512Mb", .mfc_mask = 1, .manufacturer_id = 0x20, .device_id = 0xBA20,
     .density = 512u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 460, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addessing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "DORVEX", .name = "QSPI_512Mb", .mfc_mask = 1, .manufacturer_id = 0x20, .device_id = 0xBB20,
     .density = 512u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 2, .flag_status = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 480, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addessing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "DORVEX", .name = "QSPI_1024Mb", .mfc_mask = 1, .manufacturer_id = 0x20, .device_id = 0xBB21,
     .density = 1024u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 4, .flag_status = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 480, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addessing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "Atmel", .name = "QSPI_16Mb", .mfc_mask = 2, .manufacturer_id = 0x1F, .device_id = 0x8600,
     .density = 16u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 28, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_mask = 0x8C, .write_status_size = 8,
     .cfg_check = 1, .cfg_own_command = 1, .read_cfg_opcode = 0x3F, .read_cfg_size = 8, .quad_enable_mask = 0x80,
     .write_cfg_size = 8, .write_cfg_value = 0x80},
    {.manufacturer = "Macronix", .name = "QSPI_8Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x2014,
     .density = 8u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 15, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_16Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x2015,
     .density = 16u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 30, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_16Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x2415,
     .density = 16u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 30, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_16Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x2515,
     .density = 16u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 30, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_32Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x5E16,
     .density = 32u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 50, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_64Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x2017,
     .density = 64u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 80, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_128Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x2018,
     .density = 128u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 200, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_128Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x2538,
     .density = 128u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 150, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_256Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x2019,
     .density = 256u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 400, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addessing_bit = 32, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_256Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x2539,
     .density = 256u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 260, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addessing_bit = 32, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_256Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x9539,
     .density = 256u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 260, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addessing_bit = 32, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_512Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x201A,
     .density = 512u << 20, .sector_size = 4u * 1024, .page_program_time = 1000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 200, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addessing_bit = 32, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_512Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x253A,
     .density = 512u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 320, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addessing_bit = 32, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_512Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x953A,
     .density = 512u << 20, .sector_size = 4u * 1024, .page_program_time = 1000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 300, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addessing_bit = 32, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_1024Mb", .mfc_mask = -1, .manufacturer_id = 0xC2,
     .device_id = 0x253B, .density = 1024u << 20, .sector_size = 4u * 1024, .page_program_time = 1000,
     .program_opcode = 0x02, .die_count = 1, .bulk_erase_timeout = 300, .sector_erase_timeout = 1,
     .sector_erase_opcode = 0x20, .addessing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_value = 0x40, .status_mask = 0xFC, .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_1024Mb", .mfc_mask = -1, .manufacturer_id = 0xC2,
     .device_id = 0x953B, .density = 1024u << 20, .sector_size = 4u * 1024, .page_program_time = 1000,
     .program_opcode = 0x02, .die_count = 1, .bulk_erase_timeout = 300, .sector_erase_timeout = 1,
     .sector_erase_opcode = 0x20, .addessing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_value = 0x40, .status_mask = 0xFC, .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_2Gb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x253C,
     .density = 0x80000000u, .sector_size = 4u * 1024, .page_program_time = 1500, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 300, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addessing_bit = 32, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_2Gb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x953C,
     .density = 0x80000000u, .sector_size = 4u * 1024, .page_program_time = 1500, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 300, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addessing_bit = 32, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Numonyx", .name = "QSPI_16Mb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBA15,
     .density = 16u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0x9C, .write_status_size = 8},
    {.manufacturer = "Numonyx", .name = "QSPI_32Mb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBA16,
     .density = 32u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0x9C, .write_status_size = 8},
    {.manufacturer = "Numonyx", .name = "QSPI_64Mb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBA17,
     .density = 64u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "Numonyx", .name = "QSPI_128Mb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBA18,
     .density = 128u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "Numonyx", .name = "QSPI_128Mb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBB18,
     .density = 128u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "Numonyx", .name = "QSPI_256Mb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBA19,
     .density = 256u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addessing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "Numonyx", .name = "QSPI_256Mb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBB19,
     .density = 256u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addessing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "Numonyx", .name = "QSPI_512Mb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBA20,
     .density = 512u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 2, .flag_status = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 480, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addessing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "Numonyx", .name = "QSPI_512Mb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBB20,
     .density = 512u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 2, .flag_status = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 480, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addessing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "Numonyx", .name = "QSPI_1024Mb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBA21,
     .density = 1024u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 4, .flag_status = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 480, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addessing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "Numonyx", .name = "QSPI_1024Mb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBB21,
     .density = 1024u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 4, .flag_status = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 480, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addessing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "Numonyx", .name = "QSPI_2Gb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBA22,
     .density = 0x80000000u, .sector_size = 64u * 1024, .page_program_time = 1800, .program_opcode = 0x02,
     .die_count = 4, .flag_status = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 460, .sector_erase_timeout = 1,
     .sector_erase_opcode = 0xD8, .addessing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "Numonyx", .name = "QSPI_2Gb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBB22,
     .density = 0x80000000u, .sector_size = 64u * 1024, .page_program_time = 1800, .program_opcode = 0x02,
     .die_count = 4, .flag_status = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 460, .sector_erase_timeout = 1,
     .sector_erase_opcode = 0xD8, .addessing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "Spansion", .name = "QSPI_32Mb", .mfc_mask = -1, .manufacturer_id = 0x01, .device_id = 0x0215,
     .density = 32u << 20, .sector_size = 64u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 64, .sector_erase_timeout = 2, .sector_erase_opcode = 0xD8,
     .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_mask = 0x9C, .write_status_size = 16,
     .write_status_value = 0x0002, .cfg_check = 1, .read_cfg_opcode = 0x35, .read_cfg_size = 8,
     .quad_enable_mask = 0x02},
    {.manufacturer = "Spansion", .name = "QSPI_64Mb", .mfc_mask = -1, .manufacturer_id = 0x01, .device_id = 0x0216,
     .density = 64u << 20, .sector_size = 64u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 128, .sector_erase_timeout = 2, .sector_erase_opcode = 0xD8,
     .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_mask = 0x9C, .write_status_size = 16,
     .write_status_value = 0x0002, .cfg_check = 1, .read_cfg_opcode = 0x35, .read_cfg_size = 8,
     .quad_enable_mask = 0x02},
    {.manufacturer = "Spansion", .name = "QSPI_128Mb", .mfc_mask = -1, .manufacturer_id = 0x01, .device_id = 0x2018,
     .extra_id = 0x01, .density = 128u << 20, .sector_size = 64u * 1024, .page_program_time = 3000,
     .program_opcode = 0x02, .die_count = 1, .bulk_erase_timeout = 256, .sector_erase_timeout = 2,
     .sector_erase_opcode = 0xD8, .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0x9C, .write_status_size = 16, .write_status_value = 0x0002, .cfg_check = 1,
     .read_cfg_opcode = 0x35, .read_cfg_size = 8, .quad_enable_mask = 0x02},
    {.manufacturer = "Spansion", .name = "QSPI_128Mb", .mfc_mask = -1, .manufacturer_id = 0x01, .device_id = 0x2018,
     .density = 128u << 20, .sector_size = 256u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 256, .sector_erase_timeout = 8, .sector_erase_opcode = 0xD8,
     .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_mask = 0x9C, .write_status_size = 16,
     .write_status_value = 0x0002, .cfg_check = 1, .read_cfg_opcode = 0x35, .read_cfg_size = 8,
     .quad_enable_mask = 0x02},
    {.manufacturer = "Spansion", .name = "QSPI_256Mb", .mfc_mask = -1, .manufacturer_id = 0x01, .device_id = 0x0219,
     .extra_id = 0x01, .density = 256u << 20, .sector_size = 64u * 1024, .page_program_time = 750,
     .program_opcode = 0x12, .die_count = 1, .bulk_erase_timeout = 330, .sector_erase_timeout = 11,
     .sector_erase_opcode = 0xDC, .addessing_bit = 32, .read_opcode = 0x13, .read_status_size = 8,
     .status_mask = 0x9C, .write_status_size = 16, .write_status_value = 0x0002, .cfg_check = 1,
     .read_cfg_opcode = 0x35, .read_cfg_size = 8, .quad_enable_mask = 0x02},
    {.manufacturer = "Spansion", .name = "QSPI_256Mb", .mfc_mask = -1, .manufacturer_id = 0x01, .device_id = 0x0219,
     .density = 256u << 20, .sector_size = 256u * 1024, .page_program_time = 750, .program_opcode = 0x12,
     .die_count = 1, .bulk_erase_timeout = 330, .sector_erase_timeout = 11, .sector_erase_opcode = 0xDC,
     .addessing_bit = 32, .read_opcode = 0x13, .read_status_size = 8, .status_mask = 0x9C, .write_status_size = 16,
     .write_status_value = 0x0002, .cfg_check = 1, .read_cfg_opcode = 0x35, .read_cfg_size = 8,
     .quad_enable_mask = 0x02},
    {.manufacturer = "Spansion", .name = "QSPI_512Mb", .mfc_mask = -1, .manufacturer_id = 0x01, .device_id = 0x0220,
     .density = 512u << 20, .sector_size = 256u * 1024, .page_program_time = 750, .program_opcode = 0x12,
     .die_count = 1, .bulk_erase_timeout = 460, .sector_erase_timeout = 3, .sector_erase_opcode = 0xDC,
     .addessing_bit = 32, .read_opcode = 0x13, .read_status_size = 8, .status_mask = 0x9C, .write_status_size = 16,
     .write_status_value = 0x0002, .cfg_check = 1, .read_cfg_opcode = 0x35, .read_cfg_size = 8,
     .quad_enable_mask = 0x02},
    {.manufacturer = "Winbond", .name = "QSPI_4Mb", .mfc_mask = 4, .manufacturer_id = 0xEF, .device_id = 0x4013,
     .density = 4u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 4, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_mask = 0x9C, .write_status_size = 16,
     .write_status_value = 0x0002, .cfg_check = 1, .read_cfg_opcode = 0x35, .read_cfg_size = 8,
     .quad_enable_mask = 0x02},
    {.manufacturer = "Winbond", .name = "QSPI_8Mb", .mfc_mask = 4, .manufacturer_id = 0xEF, .device_id = 0x4014,
     .density = 8u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 6, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_mask = 0x9C, .write_status_size = 16,
     .write_status_value = 0x0002, .cfg_check = 1, .read_cfg_opcode = 0x35, .read_cfg_size = 8,
     .quad_enable_mask = 0x02},
    {.manufacturer = "Winbond", .name = "QSPI_16Mb", .mfc_mask = 4, .manufacturer_id = 0xEF, .device_id = 0x4015,
     .density = 16u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 10, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_mask = 0x9C, .write_status_size = 16,
     .write_status_value = 0x0002, .cfg_check = 1, .read_cfg_opcode = 0x35, .read_cfg_size = 8,
     .quad_enable_mask = 0x02},
    {.manufacturer = "Winbond", .name = "QSPI_32Mb", .mfc_mask = 4, .manufacturer_id = 0xEF, .device_id = 0x4016,
     .density = 32u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 15, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_mask = 0x9C, .write_status_size = 16,
     .write_status_value = 0x0002, .cfg_check = 1, .read_cfg_opcode = 0x35, .read_cfg_size = 8,
     .quad_enable_mask = 0x02},
    {.manufacturer = "Winbond", .name = "QSPI_64Mb", .mfc_mask = 4, .manufacturer_id = 0xEF, .device_id = 0x4017,
     .density = 64u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 30, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_mask = 0x9C, .write_status_size = 16,
     .write_status_value = 0x0002, .cfg_check = 1, .read_cfg_opcode = 0x35, .read_cfg_size = 8,
     .quad_enable_mask = 0x02},
    {.manufacturer = "Winbond", .name = "QSPI_128Mb", .mfc_mask = 4, .manufacturer_id = 0xEF, .device_id = 0x4018,
     .density = 128u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 40, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addessing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_mask = 0x9C, .write_status_size = 16,
     .write_status_value = 0x0002, .cfg_check = 1, .read_cfg_opcode = 0x35, .read_cfg_size = 8,
     .quad_enable_mask = 0x02},
    {},
};

PGME_QPFL_ALGORITHM::PGME_QPFL_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                         HWL_CHAIN* hwl_chain)
    : PGME_ALGORITHM(programmer, chain, hwl_chain, "QPFL", "QPFL programming algorithm", "1.0", false)
{
    set_family(DEV_FAMILY_FLASH);
}

PGME_QPFL_ALGORITHM::~PGME_QPFL_ALGORITHM()
{
    close_node();
}

// ---- Node access ----

bool PGME_QPFL_ALGORITHM::ir(unsigned instruction, unsigned long* captured)
{
    return dhub_node_access_ir(m_node, instruction, captured, 0) == DHUB_OK;
}

bool PGME_QPFL_ALGORITHM::dr(unsigned bits, const unsigned char* tdi, unsigned char* tdo)
{
    return dhub_node_access_dr(m_node, bits, tdi, tdo) == DHUB_OK;
}

bool PGME_QPFL_ALGORITHM::flush()
{
    return dhub_node_flush(m_node) == DHUB_OK;
}

bool PGME_QPFL_ALGORITHM::delay(unsigned long microseconds)
{
    return dhub_node_delay(m_node, microseconds) == DHUB_OK;
}

// Loads a command word and runs it with the given instruction, then one 49-bit shift.
bool PGME_QPFL_ALGORITHM::run_word(uint64_t word, unsigned instruction, unsigned char* captured)
{
    unsigned char bytes[8];
    for (unsigned i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(word >> (8 * i));
    return ir(IR_LOAD_WORD) && dr(QPFL_WORD_BITS, bytes) && ir(instruction) && dr(QPFL_WORD_BITS, nullptr, captured) && flush();
}

// ---- Primitive commands ----

bool PGME_QPFL_ALGORITHM::select_flash(unsigned selection)
{
    const unsigned char value = static_cast<unsigned char>(selection);
    return ir(IR_SELECT) && dr(2, &value);
}

bool PGME_QPFL_ALGORITHM::write_enable()
{
    return run_word(make_command_word(0x06), IR_RUN);
}

bool PGME_QPFL_ALGORITHM::send_power_command(bool release)
{
    return run_word(make_command_word(release ? 0xAB : 0xB9), IR_RUN) && delay(10000);
}

bool PGME_QPFL_ALGORITHM::read_flash_register(unsigned opcode, unsigned bits, uint32_t& value)
{
    QPFL_CHECK(bits == 8 || bits == 16);
    unsigned char captured[8] = {};
    value = 0xFFFFFFFF;
    if (!run_word(make_command_word(opcode), bits == 8 ? IR_RUN_DATA8 : IR_RUN_DATA16, captured))
        return false;
    // Value bit n-1 in captured bit 9 down to bit 0 in captured bit 8+n.
    value = 0;
    for (unsigned j = 0; j < bits; ++j)
        if (bit_of(captured, 8 + bits - j))
            value |= 1u << j;
    qpfl_debug("Read flash with 0x%02X instruction and with %d bits and value is 0x%04X", opcode, bits, value);
    return true;
}

bool PGME_QPFL_ALGORITHM::write_flash_register(unsigned opcode, unsigned bits, uint32_t value)
{
    QPFL_CHECK((value & 0xFFFF0000) == 0);
    QPFL_CHECK(bits == 8 || bits == 16);
    return write_enable() && run_word(make_command_word(opcode, value, bits), bits == 8 ? IR_RUN_DATA8 : IR_RUN_DATA16);
}

bool PGME_QPFL_ALGORITHM::read_status_register(bool& rewrite)
{
    QPFL_CHECK(M_FLASH->read_status_size == 8);
    uint32_t status = 0;
    if (!read_flash_register(0x05, 8, status))
        return false;
    qpfl_debug("Flash status register is 0x%04X", status);
    const uint32_t masked = status & M_FLASH->status_mask;
    rewrite = masked != M_FLASH->status_value;
    if (rewrite)
        qpfl_debug("Flash status register is 0x%04X and need to be re-written 0x%04X", masked, M_FLASH->status_value);
    return true;
}

bool PGME_QPFL_ALGORITHM::write_status_register()
{
    QPFL_CHECK(M_FLASH->write_status_size == 8 || M_FLASH->write_status_size == 16);
    qpfl_debug("Unprotect device writing to status register with value 0x%04X", M_FLASH->write_status_value);
    return write_flash_register(0x01, M_FLASH->write_status_size, M_FLASH->write_status_value);
}

bool PGME_QPFL_ALGORITHM::recheck_status(bool& rewrite)
{
    if (!select_flash(2) || !read_status_register(rewrite))
        return false;
    if (!rewrite && m_device_count >= 2)
        return select_flash(1) && read_status_register(rewrite);
    return true;
}

bool PGME_QPFL_ALGORITHM::read_cfg_register(bool& quad_on)
{
    QPFL_CHECK(M_FLASH->read_cfg_size == 8);
    uint32_t value = 0;
    if (!read_flash_register(M_FLASH->read_cfg_opcode, 8, value))
        return false;
    quad_on = (value & M_FLASH->quad_enable_mask) != 0;
    return true;
}

bool PGME_QPFL_ALGORITHM::stopped() const
{
    return m_programmer && m_programmer->get_user_stop();
}

bool PGME_QPFL_ALGORITHM::wait_flash_ready(uint32_t timeout_s, bool with_progress, bool flag_status_read)
{
    if (flag_status_read && (!M_FLASH || M_FLASH->flag_status == 0))
        return true;
    if (with_progress && PGME_PROGRAMMER::get_last_percent() != 0)
        set_percent_complete(0);
    const unsigned opcode = flag_status_read ? 0x70 : 0x05;
    const unsigned long long started = qpfl_seconds_now();
    bool first = true;
    for (;;)
    {
        if (stopped())
            return false;
        unsigned char captured[8] = {};
        if (!run_word(make_command_word(opcode), IR_RUN_DATA8, captured))
            return false;
        if (flag_status_read)
            return true;
        // Captured bit 16: status bit 0, write in progress.
        const bool ready = !bit_of(captured, 16);
        if (ready)
        {
            if (first)
            {
                m_bulk_erase = false;
                return true;
            }
            if (with_progress)
                set_percent_complete(100);
            return true;
        }
        first = false;
        const unsigned long long elapsed = qpfl_seconds_now() - started;
        if (elapsed > timeout_s)
            return false;
        if (with_progress && timeout_s != 0)
            set_percent_complete(static_cast<unsigned>(std::min<unsigned long long>(elapsed * 100 / timeout_s, 100)));
        delay(1000);
    }
}

bool PGME_QPFL_ALGORITHM::write_register_multi_io(unsigned opcode, unsigned bits, uint32_t value, unsigned mode)
{
    QPFL_CHECK(mode == 2 || mode == 4);
    QPFL_CHECK(bits == 8 || bits == 16);
    const unsigned per_byte = 8 / mode;
    std::vector<unsigned char> clocks;
    const auto put_byte = [&](uint32_t byte) {
        const auto reversed = static_cast<uint32_t>(pgme_reverse_bits(byte & 0xFF, 8));
        for (unsigned g = 0; g < per_byte; ++g)
        {
            const uint32_t group = (reversed >> (g * mode)) & ((1u << mode) - 1);
            clocks.push_back(static_cast<unsigned char>(mode == 4 ? group : ((group << 2) | 0x3)));
        }
    };
    clocks.push_back(0x1F);
    put_byte(0x06);
    clocks.push_back(0x1F);
    const std::size_t opcode_start = clocks.size();
    put_byte(opcode);
    uint32_t data = static_cast<uint32_t>(pgme_reverse_bits(value, bits));
    if (bits == 16)
        data = ((data & 0xFF) << 8) | (data >> 8);
    for (unsigned b = 0; b < bits / 8; ++b)
        put_byte(data >> (8 * b));
    clocks.push_back(0x1F);
    QPFL_CHECK(clocks.size() >= 9);
    if (!ir(IR_RAW_CLOCK))
        return false;
    for (std::size_t i = 0; i < clocks.size(); ++i)
    {
        if (!dr(5, &clocks[i]))
            return false;
        if (i == opcode_start && !delay(1300))
            return false;
    }
    return ir(IR_IP_INFO);
}

bool PGME_QPFL_ALGORITHM::reset_ip()
{
    QPFL_CHECK(get_total_active(true) == 1);
    return ir(IR_RESET);
}

// ---- Positions ----

void PGME_QPFL_ALGORITHM::check_index(int index) const
{
    if (index == DEFAULT_STATE || index >= static_cast<int>(m_device_chain->size()))
        pgme_internal_error(QPFL_ALGORITHM_SOURCE,
                            "device_index != DEFAULT_STATE && device_index < UINT(this->device_chain().size())", __LINE__);
    for (std::size_t i = 0; i < m_op_mask.size(); ++i)
    {
        if (static_cast<int>(i) == index && !m_op_mask[i].active())
            pgme_internal_error(QPFL_ALGORITHM_SOURCE, "m_op_mask[i].active", __LINE__);
        if (static_cast<int>(i) != index && m_op_mask[i].active())
            pgme_internal_error(QPFL_ALGORITHM_SOURCE, "!m_op_mask[i].active", __LINE__);
    }
}

PGM_CHAIN_ELEMENT* PGME_QPFL_ALGORITHM::element_at(int index) const
{
    PGM_CHAIN_ELEMENT* element = (*m_device_chain)[static_cast<std::size_t>(index)];
    QPFL_CHECK(element != nullptr);
    return element;
}

unsigned PGME_QPFL_ALGORITHM::get_total_active(bool no_flash_check) const
{
    QPFL_CHECK(no_flash_check || M_FLASH != nullptr);
    unsigned result = 0;
    for (const PGME_ALG_OP_MASK& flags : m_op_mask)
        result += flags.active() ? 1 : 0;
    QPFL_CHECK(result == 0 || result == 1);
    return result;
}

void PGME_QPFL_ALGORITHM::report_progress(uint64_t done, uint64_t total)
{
    if (total == 0)
        return;
    set_percent_complete(static_cast<unsigned>(std::min<uint64_t>(done * 100 / total, 100)));
}

// ---- Identification ----

void PGME_QPFL_ALGORITHM::reset()
{
    m_device_count = 0;
    m_io_mode = 1;
    m_multi_io_recovery = false;
    m_shift_count = 0;
    m_last_byte_count = 0;
    m_children.clear();
}

bool PGME_QPFL_ALGORITHM::read_ip_info(int index)
{
    QPFL_CHECK(get_total_active(true) == 1);
    if (!ir(IR_IP_INFO))
        return false;
    const unsigned long long started = qpfl_seconds_now();
    for (;;)
    {
        unsigned long captured = 0;
        if (!ir(IR_IP_INFO, &captured))
            return false;
        if (captured & 0x80)
        {
            m_device_count = static_cast<unsigned>((captured >> 1) & 0x1F);
            m_multi_io_recovery = (captured >> 6) & 1;
            return true;
        }
        if (qpfl_seconds_now() - started > IP_READY_TIMEOUT_S)
        {
            pgme_post_message(EPGME_SFL_GRANTED_FAILED, index + 1);
            return false;
        }
        delay(10000);
    }
}

bool PGME_QPFL_ALGORITHM::read_flash_id(unsigned selection, bool compare)
{
    unsigned char captured[8] = {};
    if (!select_flash(selection) || !run_word(make_command_word(0x9F), IR_READ_ID, captured))
        return false;
    if (cfg_is_on("PGM_QPFL_READ_EXTRA_ID", false))
    {
        unsigned char chunk[CHUNK_BUFFER_BYTES] = {};
        unsigned char answer[CHUNK_BUFFER_BYTES] = {};
        chunk[0] = static_cast<unsigned char>(pgme_reverse_bits(0x9F, 8));
        if (!ir(IR_STREAM_FIRST) || !dr(CHUNK_BITS, chunk) || !ir(IR_STREAM_NEXT) || !dr(CHUNK_BITS, nullptr, answer) ||
            !flush())
            return false;
        for (unsigned k = 1; k <= 5; ++k)
        {
            unsigned byte = 0;
            for (unsigned i = 0; i < 8; ++i)
                byte |= unsigned(bit_of(answer, 8 * k + 1 + i)) << (7 - i);
            qpfl_debug("Device ID index %d: 0x%02X", k, byte);
        }
    }
    // Most significant bit first from the captured bit given.
    const auto field = [&](unsigned first, unsigned bits) {
        uint32_t value = 0;
        for (unsigned i = 0; i < bits; ++i)
            value = (value << 1) | unsigned(bit_of(captured, first + i));
        return value;
    };
    const uint32_t manufacturer = field(9, 8);
    const uint32_t device = field(17, 16);
    const bool has_extra = manufacturer == 0x01 && (device == 0x2018 || device == 0x0219);
    const uint32_t extra = has_extra ? field(41, 8) : 0;
    if (!compare)
    {
        m_manufacturer_id = manufacturer;
        m_device_id = device;
        m_extra_id = extra;
        return true;
    }
    return manufacturer == m_manufacturer_id && device == m_device_id && extra == m_extra_id;
}

std::string PGME_QPFL_ALGORITHM::detect_flash(int index)
{
    QPFL_CHECK(get_total_active(true) == 1);
    qpfl_debug("Reading Device ID of Device %d", index + 1);
    const bool info_ok = ir(IR_IP_INFO);
    M_FLASH = nullptr;
    m_manufacturer_id = m_device_id = m_extra_id = 0;
    std::string name;
    bool ok = info_ok;
    if (ok && m_io_mode == 1)
        ok = send_power_command(false) && send_power_command(true);
    ok = ok && read_flash_id(2, false);
    if (ok && m_device_count >= 2)
        ok = read_flash_id(1, true);

    const int mfc = cfg_get_int_value("PGM_PFL_QSPI_MFC", 0);
    bool detected = false;
    if (ok)
    {
        for (const QSPI_FLASH_INFO* row = pgme_qpfl_flash_table;
             row->manufacturer_id != 0 || row->device_id != 0 || row->sector_size != 0; ++row)
        {
            const bool usable = row->mfc_mask == -1 || (row->mfc_mask & mfc) != 0;
            const bool extra_compared = row->manufacturer_id == 0x01 && (row->device_id == 0x2018 || row->device_id == 0x0219);
            if (!usable || row->manufacturer_id != m_manufacturer_id || row->device_id != m_device_id ||
                (extra_compared && row->extra_id != m_extra_id))
                continue;
            M_FLASH = row;
            break;
        }
    }
    if (M_FLASH)
    {
        char text[64];
        if (m_device_count == 1)
            name = M_FLASH->name;
        else
        {
            std::snprintf(text, sizeof text, "%s*%d", M_FLASH->name, m_device_count);
            name = text;
        }
        const unsigned mbit = M_FLASH->density >> 20;
        qpfl_debug("Total of %d %s Quad SPI Flash device detected (%d*%s ==> QSPI_%dMb) - each density is %dMb and each "
                   "sector size is %dKB",
                   m_device_count, M_FLASH->manufacturer, m_device_count, M_FLASH->name, mbit * m_device_count, mbit,
                   M_FLASH->sector_size / 1024);
        const unsigned address_bytes = M_FLASH->addessing_bit / 8;
        const unsigned row_bytes = 1 + address_bytes + QPFL_PROGRAM_PAGE_SIZE * m_device_count;
        m_shift_count = (row_bytes + CHUNK_DATA_BYTES - 1) / CHUNK_DATA_BYTES;
        m_last_byte_count = row_bytes - CHUNK_DATA_BYTES * (m_shift_count - 1);
        qpfl_debug("Device %d data shift info - Count ==> %d, Last Remaining Byte ==> %d, Last Valid Bit ==> %d (used by IP)",
                   index + 1, m_shift_count, m_last_byte_count, m_last_byte_count * 8 + (m_shift_count - 1) * CHUNK_BITS);
        detected = prepare_flash();
        if (detected && M_FLASH->addessing_bit == 32)
            detected = write_enable() && run_word(make_command_word(0xB7), IR_RUN);
        // A configuration register left unset would go unnoticed by every later step.
        if (detected && M_FLASH->manufacturer_id == 0x20)
            detected = check_numonyx_registers(true);
    }
    else if (m_multi_io_recovery && m_io_mode != 4)
    {
        m_io_mode *= 2;
        check_numonyx_registers(false);
        name = detect_flash(index);
        return name;
    }
    return detected ? name : std::string();
}

bool PGME_QPFL_ALGORITHM::prepare_flash()
{
    bool rewrite = false;
    if (!select_flash(2) || !read_status_register(rewrite))
        return false;
    if (!rewrite && m_device_count >= 2 && (!select_flash(1) || !read_status_register(rewrite)))
        return false;
    if (rewrite)
    {
        if (!write_status_register() || !wait_flash_ready(1, false, false) || !recheck_status(rewrite))
            return false;
        if (rewrite && (!write_status_register() || !wait_flash_ready(1, false, false)))
            return false;
        if (!recheck_status(rewrite) || rewrite)
            return false;
    }
    if (M_FLASH->cfg_check == 0)
        return true;
    bool quad_on = false;
    if (!read_cfg_register(quad_on))
        return false;
    if (quad_on)
        return true;
    const unsigned opcode = M_FLASH->cfg_own_command ? 0x3E : 0x01;
    const uint32_t value = M_FLASH->cfg_own_command ? M_FLASH->write_cfg_value : M_FLASH->write_status_value;
    const uint32_t bits = M_FLASH->cfg_own_command ? M_FLASH->write_cfg_size : M_FLASH->write_status_size;
    QPFL_CHECK(bits == 8 || bits == 16);
    return write_flash_register(opcode, bits, value) && wait_flash_ready(1, false, false);
}

bool PGME_QPFL_ALGORITHM::check_numonyx_registers(bool fix)
{
    QPFL_CHECK(get_total_active(true) == 1);
    bool result = true;
    if (fix)
    {
        const bool four_byte = M_FLASH && M_FLASH->addessing_bit == 32;
        const uint32_t mask = four_byte ? 0x1DF0 : 0x1CF0;
        const uint32_t wanted = four_byte ? 0xEEAF : 0xEFAF;
        const auto fix_selected = [&] {
            uint32_t value = 0;
            if (!read_flash_register(0xB5, 16, value))
                return false;
            if ((value & mask) == 0x0CA0)
                return true;
            return write_flash_register(0xB1, 16, wanted) && wait_flash_ready(1, false, false);
        };
        result = select_flash(2) && fix_selected();
        if (result && m_device_count >= 2)
            result = select_flash(1) && fix_selected();
    }
    else
    {
        qpfl_debug(m_io_mode == 4 ? "Trying Nymonyx Quad Mode" : "Trying Nymonyx Dual Mode");
        result = write_register_multi_io(0xB1, 16, 0xFFEF, m_io_mode) && delay(200000) &&
                 write_register_multi_io(0x81, 8, 0xFB, m_io_mode) && delay(1) &&
                 write_register_multi_io(0x61, 8, 0xCF, m_io_mode) && delay(1);
    }
    if (result && cfg_is_on("PGM_QPFL_NUMONYX_SPECIAL_REG_DEBUG", true))
    {
        struct DUMP
        {
            unsigned opcode;
            unsigned bits;
        };
        static constexpr DUMP DUMPS[] = {{0xB5, 16}, {0x85, 8}, {0x65, 8}, {0x05, 8}, {0x70, 8}};
        const auto dump = [&] {
            for (const DUMP& read : DUMPS)
            {
                uint32_t value = 0;
                if (!read_flash_register(read.opcode, read.bits, value))
                    return false;
            }
            return true;
        };
        result = select_flash(2) && dump();
        if (result && m_device_count >= 2)
            result = select_flash(1) && dump();
        result = result && select_flash(2);
    }
    return result;
}

bool PGME_QPFL_ALGORITHM::check_unknown_device_chain() const
{
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain)
    {
        const ZOZ_EZIICE* device = element ? element->get_device() : nullptr;
        if (device && device->get_family_type() == 78 && contains(device->get_name(), "UNKNOWN"))
        {
            qpfl_debug("Unknown device chain");
            return false;
        }
    }
    return true;
}

bool PGME_QPFL_ALGORITHM::open_node(int index, bool lock)
{
    const auto open = [&](unsigned type) {
        return RUDU::open_dhub_node(m_chain, &m_hub, &m_node, static_cast<unsigned>(index),
                                    static_cast<unsigned>(m_device_chain->size()), type, true, lock);
    };
    DHUB_ERROR result = open(QPFL_NODE_TYPE);
    if (result == DHUB_ERR_NO_NODE && cfg_is_on("pgm_enable_old_pfl_node_id", false))
        result = open(OLD_NODE_TYPE);
    return result == DHUB_OK;
}

void PGME_QPFL_ALGORITHM::close_node()
{
    if (!m_node_open)
        return;
    dhub_node_unlock(m_node);
    dhub_node_close(m_node);
    pgme_close_hub(m_hub);
    m_node_open = false;
}

bool PGME_QPFL_ALGORITHM::init(int device_index)
{
    if (!check_unknown_device_chain())
    {
        pgme_post_message(OPGME_SFL_CANT_PROGRAM_UNKNOWN_DEVICE_CHAIN);
        return false;
    }
    m_node_open = false;
    if (!open_node(device_index, true))
    {
        pgme_post_message(EPGME_SFL_NOT_FOUND, device_index + 1);
        return false;
    }
    m_node_open = true;
    PGM_CHAIN_ELEMENT* element = element_at(device_index);
    QPFL_CHECK(element->get_bitfield() != nullptr);
    element->set_loader_marks(element->get_loader_marks() | PGM_LOADER_MARK_PFL_1 | PGM_LOADER_MARK_QPFL_1);
    const unsigned result = read_silicon_id(device_index);
    if (result == 0 || result == 0xFFFFFFFFu)
        return false;
    build_child_table(device_index);
    return true;
}

unsigned PGME_QPFL_ALGORITHM::read_silicon_id(int device_index)
{
    check_index(device_index);
    QPFL_CHECK(get_total_active(true) == 1);
    reset();
    if (!read_ip_info(device_index))
        return 0xFFFFFFFFu;
    // A loader that reports no flash has nothing to identify (and rows would never advance).
    const std::string name = m_device_count == 0 ? std::string() : detect_flash(device_index);
    if (name.empty())
    {
        pgme_post_message(EPGME_CANT_RECOGNIZE_FLASH_DEVICE, device_index + 1);
        return 0xFFFFFFFFu;
    }
    return load_image(device_index) && image_fits_flashes() ? 1 : 0;
}

// Compared in bytes: an image a few bytes larger than the flashes must not pass. The message
// names whole megabits, so a part of one counts as one.
bool PGME_QPFL_ALGORITHM::image_fits_flashes() const
{
    const uint64_t flash_bytes = uint64_t(M_FLASH->density / 8) * m_device_count;
    if (m_image_bytes <= flash_bytes)
        return true;
    constexpr uint64_t MBIT = uint64_t(1) << 20;
    pgme_post_message(EPGME_QPFL_POF_SIZE_MISMATCH, static_cast<int>((m_image_bits + MBIT - 1) / MBIT),
                      static_cast<int>((M_FLASH->density >> 20) * m_device_count));
    return false;
}

// The image bytes, where the element holds them. Before the run, the file was found to hold one
// block with data, from address 0.
bool PGME_QPFL_ALGORITHM::load_image(int index)
{
    PGM_CHAIN_ELEMENT* element = element_at(index);
    const PGMIO_BITFIELD* bitfield = element->get_bitfield();
    QPFL_CHECK(bitfield != nullptr && bitfield->get_sec_base_address(0) != nullptr);
    m_image_bits = bitfield->get_sec_bit_count(0);
    if (m_image_bits % 8 != 0)
    {
        pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE, "Program", index + 1);
        return false;
    }
    m_image_bytes = m_image_bits / 8;
    m_image = std::span<const uint8_t>(bitfield->get_sec_base_address(0), m_image_bytes);
    return true;
}

bool PGME_QPFL_ALGORITHM::end(int device_index)
{
    bool result = true;
    if (m_node_open)
    {
        result = reset_ip();
        if (result && element_at(device_index)->get_initiate_config())
            result = ir(IR_START_CONFIG);
        close_node();
    }
    m_children.clear();
    return result;
}

std::string PGME_QPFL_ALGORITHM::read_flash_device_name(int tap)
{
    if (tap == DEFAULT_STATE || tap >= static_cast<int>(m_device_chain->size()))
        pgme_internal_error(QPFL_ALGORITHM_SOURCE,
                            "tap != DEFAULT_STATE && tap < UINT(this->device_chain().size())", __LINE__);
    std::string name;
    if (check_unknown_device_chain() && open_node(tap, false))
    {
        m_op_mask[static_cast<std::size_t>(tap)].set_active(true);
        m_node_open = true;
        reset();
        if (read_ip_info(tap))
        {
            name = m_device_count == 0 ? std::string() : detect_flash(tap);
            reset_ip();
        }
        close_node();
    }
    m_op_mask[static_cast<std::size_t>(tap)].set_active(false);
    return name;
}

// ---- Gate ----

void PGME_QPFL_ALGORITHM::build_child_table(int index)
{
    m_children.clear();
    const PGM_CHAIN_ELEMENT* element = element_at(index);
    constexpr unsigned MARKS =
        PGM_LOADER_MARK_PFL_1 | PGM_LOADER_MARK_PFL_2 | PGM_LOADER_MARK_QPFL_1 | PGM_LOADER_MARK_QPFL_2;
    if ((element->get_loader_marks() & MARKS) == 0)
        return;
    const std::vector<PGM_CHILD>& children = element->children();
    for (std::size_t i = 0; i < children.size(); ++i)
    {
        const std::string name = element->get_child_user_display_name(static_cast<unsigned>(i));
        if (contains(name, "UFM") || contains(name, "CFM"))
            continue;
        QPFL_CHILD_INFO info;
        info.op_mask = children[i].operation_mask;
        info.start = children[i].start_address;
        info.end = static_cast<uint32_t>(info.start + (children[i].bitstream_bits + 7) / 8);
        m_children.push_back(info);
    }
}

bool PGME_QPFL_ALGORITHM::set_op_flags(unsigned position, unsigned requested, unsigned child_mask)
{
    if (child_mask == 0)
        return false;
    PGME_ALG_OP_MASK& flags = m_op_mask[position];
    bool set = false;
    const auto raise = [&](unsigned flag) {
        flags.set(flag);
        set = true;
    };
    if (requested == QPFL_OP_ERASE && (child_mask & (QPFL_OP_ERASE | QPFL_OP_PROGRAM)))
        raise(F_ERASE);
    const unsigned common = requested & child_mask;
    if (common & QPFL_OP_PROGRAM)
        raise(F_PROGRAM);
    if (common & QPFL_OP_BLANK_CHECK)
        raise(flags.get(F_ERASE) ? F_BLANK_AFTER_ERASE : F_BLANK);
    if (common & QPFL_OP_VERIFY)
    {
        const bool after = flags.get(F_PROGRAM);
        raise(after ? F_VERIFY_AFTER_PROGRAM : F_VERIFY);
        raise(after ? F_VERIFY_AFTER_PROGRAM_2 : F_VERIFY_2);
    }
    if (common & QPFL_OP_EXAMINE)
        raise(F_EXAMINE);
    if (common & 0x10)
        raise(F_SECURE);
    return set;
}

bool PGME_QPFL_ALGORITHM::set_active_device(int offset, int device_index, unsigned op, uint32_t length)
{
    if (device_index == DEFAULT_STATE || device_index >= static_cast<int>(m_device_chain->size()))
        pgme_internal_error(QPFL_ALGORITHM_SOURCE,
                            "device_index != DEFAULT_STATE && device_index < UINT(this->device_chain().size())", __LINE__);
    if (op == static_cast<unsigned>(DEFAULT_STATE))
        pgme_internal_error(QPFL_ALGORITHM_SOURCE, "current_op_mask != DEFAULT_STATE", __LINE__);
    for (PGME_ALG_OP_MASK& flags : m_op_mask)
        flags.clear();

    const auto position = static_cast<unsigned>(device_index);
    PGM_CHAIN_ELEMENT* element = element_at(device_index);
    constexpr unsigned MARKS =
        PGM_LOADER_MARK_PFL_1 | PGM_LOADER_MARK_PFL_2 | PGM_LOADER_MARK_QPFL_1 | PGM_LOADER_MARK_QPFL_2;
    bool takes_part = false;
    if (element->get_loader_marks() & MARKS)
        takes_part = takes_part_in(element, position, offset, op, length);
    m_op_mask[position].set_active(takes_part);
    m_op_mask[position].set(1);
    m_op_mask[position].set(2);
    return takes_part;
}

namespace
{
// The first child that is a flash behind the device; the count of children when none is.
std::size_t first_flash_child(const PGM_CHAIN_ELEMENT* element)
{
    const std::size_t n = element->children().size();
    for (std::size_t i = 0; i < n; ++i)
        if (pgme_user_family(element->get_sec_device(static_cast<unsigned>(i))) == DEV_FAMILY_FLASH)
            return i;
    return n;
}

bool meets(uint64_t first, uint64_t last, uint32_t start, uint32_t end)
{
    return first < end && last >= start;
}
} // namespace

bool PGME_QPFL_ALGORITHM::takes_part_in(PGM_CHAIN_ELEMENT* element, unsigned position, int offset, unsigned op,
                                        uint32_t length)
{
    QPFL_CHECK(element->children().size() >= 1);
    const ZOZ_EZIICE* device = element->get_sec_device(0);
    QPFL_CHECK(device != nullptr);
    if (!serves_family_of(device))
        return false;
    if (op != OP_ALL && M_FLASH == nullptr)
        pgme_internal_error(QPFL_ALGORITHM_SOURCE,
                            "(current_op_mask == (PGM_OP_ERASE | PGM_OP_BLANK_CHECK | PGM_OP_PROGRAM | PGM_OP_VERIFY | "
                       "PGM_OP_EXAMINE)) || (M_FLASH != NULL)",
                       __LINE__);

    if (offset == DEFAULT_STATE)
    {
        const std::size_t n = element->children().size();
        for (std::size_t i = first_flash_child(element); i < n; ++i)
            if (element->get_child_operation_mask(static_cast<unsigned>(i)) & op)
                return true;
        return false;
    }
    const uint64_t start = static_cast<uint32_t>(offset);
    if (start >= m_image_bytes)
        return false;
    const uint32_t window =
        length != 0 ? length : (op == QPFL_OP_ERASE ? M_FLASH->sector_size : QPFL_PROGRAM_PAGE_SIZE) * m_device_count;
    const uint64_t last = start + window - 1;

    if (!m_children.empty() && set_op_flags(position, op, m_children[0].op_mask))
    {
        // The first record answers for the whole image.
        if (op == QPFL_OP_ERASE)
        {
            const uint64_t sectors = m_image_bits / (uint64_t(m_device_count) * M_FLASH->sector_size * 8);
            if (sectors * M_FLASH->sector_erase_timeout >= M_FLASH->bulk_erase_timeout && M_FLASH->die_count == 1)
                m_bulk_erase = true;
            return true;
        }
        if (op == QPFL_OP_PROGRAM)
        {
            // Past the image's end every byte is erased.
            const auto bytes = m_image.subspan(start, std::min<uint64_t>(window, m_image_bytes - start));
            return std::any_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte != 0xFF; });
        }
        return true;
    }

    bool takes_part = false;
    for (std::size_t i = 1; i < m_children.size(); ++i)
        if (meets(start, last, m_children[i].start, m_children[i].end) &&
            set_op_flags(position, op, m_children[i].op_mask))
            takes_part = true;
    if (!takes_part && op == QPFL_OP_PROGRAM)
        takes_part = restore_erased(static_cast<uint32_t>(start), window);
    if (takes_part && op == QPFL_OP_ERASE)
        track_erased(static_cast<uint32_t>(start), window, static_cast<int>(position));
    return takes_part;
}

// Pages of children that an erase took by accident are programmed again.
bool PGME_QPFL_ALGORITHM::restore_erased(uint32_t offset, uint32_t length)
{
    const uint64_t last = uint64_t(offset) + length - 1;
    for (std::size_t i = 1; i < m_children.size(); ++i)
    {
        const QPFL_CHILD_INFO& child = m_children[i];
        struct NAMED
        {
            const QPFL_CHILD_INFO::RANGE& range;
            const char* name;
        };
        const NAMED ranges[] = {{child.front_erased, "(Front)"}, {child.middle_erased, "(Middle)"}, {child.end_erased, "(End)"}};
        bool found = false;
        for (const NAMED& named : ranges)
        {
            if (!named.range.erased || !meets(offset, last, named.range.start, named.range.end))
                continue;
            found = true;
            qpfl_debug("Programming address 0x%08X - 0x%08X: Child at position %d (excluded UFM/CFM) because it had been "
                       "accidentally erased %s",
                       offset, static_cast<unsigned>(last), static_cast<int>(i), named.name);
        }
        if (found)
            return true;
    }
    return false;
}

void PGME_QPFL_ALGORITHM::track_erased(uint32_t offset, uint32_t length, int index)
{
    const uint64_t last = uint64_t(offset) + length - 1;
    for (std::size_t i = 1; i < m_children.size(); ++i)
    {
        QPFL_CHILD_INFO& child = m_children[i];
        if (!meets(offset, last, child.start, child.end) || (child.op_mask & (QPFL_OP_ERASE | QPFL_OP_PROGRAM)))
            continue;
        qpfl_debug("Erasing address 0x%08X - 0x%08X: Child at position %d (excluded UFM/CFM) is erased accidentally (device %d)",
                   offset, static_cast<unsigned>(last), static_cast<int>(i), index + 1);
        const uint32_t window_end = offset + length;
        if (offset < child.start && last < child.end)
            child.end_erased = {true, child.start, window_end};
        else if (offset < child.start)
            child.middle_erased = {true, child.start, child.end};
        else if (offset == child.start && last < child.end)
            child.end_erased = {true, child.start, window_end};
        else if (last >= child.end)
            child.front_erased = {true, offset, child.end};
        else
            pgme_internal_error(QPFL_ALGORITHM_SOURCE, "Impossible logic", __LINE__);
    }
}

// ---- Erase and program ----

bool PGME_QPFL_ALGORITHM::stage_start(int index)
{
    check_index(index);
    QPFL_CHECK(get_total_active() == 1);
    return true;
}

bool PGME_QPFL_ALGORITHM::erase(int device_index)
{
    stage_start(device_index);
    pgme_post_message(IPGME_PERFORMING_ERASE_ON_DEVICE, device_index + 1);
    const unsigned long long started = qpfl_seconds_now();
    bool result = select_flash(2);
    set_percent_complete(0);
    bool reverted = false;
    const uint64_t row = uint64_t(M_FLASH->sector_size) * m_device_count;
    for (uint64_t d = 0; result && d < m_image_bytes;)
    {
        if (stopped())
        {
            result = false;
            break;
        }
        set_active_device(static_cast<int>(d), device_index, QPFL_OP_ERASE, 0);
        if (get_total_active() == 1)
        {
            if (!reverted && (m_bulk_erase || cfg_is_on("PGM_QPFL_BULK_ERASE")))
            {
                qpfl_debug("Bulk erase");
                m_bulk_erase = true;
                const bool waited = write_enable() &&
                                    run_word(make_command_word(M_FLASH->bulk_opcode_c7 ? 0xC7 : 0x60), IR_RUN) &&
                                    wait_flash_ready(M_FLASH->bulk_erase_timeout, true, false);
                if (m_bulk_erase)
                {
                    result = waited;
                    d = m_image_bytes;
                }
                else
                {
                    qpfl_debug("Revert to sector erase");
                    reverted = true;
                    result = waited && erase_sector(static_cast<uint32_t>(d));
                }
            }
            else
                result = erase_sector(static_cast<uint32_t>(d));
            if (M_FLASH->flag_status)
                run_word(make_command_word(0x70), IR_RUN_DATA8);
            if (stopped())
                result = false;
        }
        if (d < m_image_bytes)
        {
            report_progress(d, m_image_bytes);
            d += row;
        }
    }
    if (result)
        set_percent_complete(100);
    qpfl_debug("Complete QPFL erase in %d seconds at device %d", static_cast<int>(qpfl_seconds_now() - started), device_index + 1);
    return result;
}

bool PGME_QPFL_ALGORITHM::erase_sector(uint32_t offset)
{
    QPFL_CHECK(get_total_active() == 1);
    QPFL_CHECK(M_FLASH->addessing_bit == 24 || M_FLASH->addessing_bit == 32);
    if (offset % m_device_count != 0)
        pgme_internal_error(QPFL_ALGORITHM_SOURCE, "(wl % m_device_info.device_count) == 0", __LINE__);
    const uint32_t address = offset / m_device_count;
    const bool byte4 = M_FLASH->addessing_bit == 32;
    if (!byte4 && address >= 0x1000000)
        pgme_internal_error(QPFL_ALGORITHM_SOURCE, "byte4 || single_flash_wl < 0x1000000", __LINE__);
    return write_enable() &&
           run_word(make_command_word(M_FLASH->sector_erase_opcode, address, M_FLASH->addessing_bit),
                    byte4 ? IR_ERASE32 : IR_ERASE24) &&
           wait_flash_ready(M_FLASH->sector_erase_timeout, false, false);
}

unsigned PGME_QPFL_ALGORITHM::program(int device_index)
{
    stage_start(device_index);
    pgme_post_message(IPGME_PERFORMING_PROGRAM_ON_DEVICE, device_index + 1);
    const unsigned long long started = qpfl_seconds_now();
    bool result = select_flash(2);
    set_percent_complete(0);
    unsigned long wait = M_FLASH->page_program_time;
    if (cfg_user_ini_is_on(USER_EXTRA_DELAY_ON))
        wait += static_cast<unsigned long>(cfg_get_user_ini_int_value(USER_EXTRA_DELAY));
    const uint64_t sector_row = uint64_t(M_FLASH->sector_size) * m_device_count;
    const uint64_t page_row = uint64_t(QPFL_PROGRAM_PAGE_SIZE) * m_device_count;
    const bool poll = cfg_is_on("PGM_QPFL_POLL_STATUS");
    for (uint64_t g = 0; result && g < m_image_bytes; g += page_row)
    {
        if (stopped())
        {
            result = false;
            break;
        }
        bool takes_part = true;
        if (g % sector_row == 0)
        {
            takes_part = set_active_device(static_cast<int>(g), device_index, QPFL_OP_PROGRAM, static_cast<uint32_t>(sector_row));
            if (!takes_part)
            {
                g += sector_row - page_row;
                continue;
            }
        }
        if (set_active_device(static_cast<int>(g), device_index, QPFL_OP_PROGRAM, 0))
        {
            result = program_page(static_cast<uint32_t>(g)) &&
                     (poll ? wait_flash_ready(1, false, false) : delay(wait)) && !stopped();
            if (result && M_FLASH->flag_status)
                run_word(make_command_word(0x70), IR_RUN_DATA8);
        }
        report_progress(g, m_image_bytes);
    }
    if (result)
        set_percent_complete(100);
    qpfl_debug("Complete QPFL program in %d seconds at device %d", static_cast<int>(qpfl_seconds_now() - started), device_index + 1);
    return result ? 1 : 0;
}

void PGME_QPFL_ALGORITHM::put_command_bytes(unsigned char* chunk, unsigned opcode, uint32_t address) const
{
    if (M_FLASH->addessing_bit != 24 && M_FLASH->addessing_bit != 32)
        pgme_internal_error(QPFL_ALGORITHM_SOURCE, "addr_size == 24 || addr_size == 32", __LINE__);
    const uint64_t word = make_command_word(opcode, address, M_FLASH->addessing_bit);
    for (unsigned i = 0; i <= M_FLASH->addessing_bit / 8; ++i)
        chunk[i] = static_cast<unsigned char>(word >> (8 * i));
}

bool PGME_QPFL_ALGORITHM::program_page(uint32_t offset)
{
    QPFL_CHECK(get_total_active() == 1);
    QPFL_CHECK(offset % m_device_count == 0);
    const uint32_t address = offset / m_device_count;
    if (M_FLASH->addessing_bit != 32 && address >= 0x1000000)
        pgme_internal_error(QPFL_ALGORITHM_SOURCE,
                            "M_FLASH->addessing_bit == 32 || single_flash_wl < 0x1000000", __LINE__);
    if (!write_enable())
        return false;
    unsigned char chunk[CHUNK_BUFFER_BYTES] = {};
    put_command_bytes(chunk, M_FLASH->program_opcode, address);
    const unsigned header = 1 + M_FLASH->addessing_bit / 8;
    std::vector<uint8_t> padded;
    const uint8_t* data = pgme_image_bytes(m_image, offset, QPFL_PROGRAM_PAGE_SIZE * m_device_count, padded).data();
    uint32_t placed = CHUNK_DATA_BYTES - header;
    std::copy(data, data + placed, chunk + header);
    bool ok = ir(IR_STREAM_FIRST) && dr(CHUNK_BITS, chunk) && ir(IR_STREAM_NEXT);
    for (uint32_t s = 0; ok && s + 2 < m_shift_count; ++s)
    {
        std::fill(std::begin(chunk), std::end(chunk), 0);
        std::copy(data + placed, data + placed + CHUNK_DATA_BYTES, chunk);
        placed += CHUNK_DATA_BYTES;
        ok = dr(CHUNK_BITS, chunk);
    }
    // A failed scan ends the page where it stopped; the count below holds only for a whole page.
    if (!ok)
        return false;
    std::fill(std::begin(chunk), std::end(chunk), 0);
    std::copy(data + placed, data + placed + m_last_byte_count, chunk);
    placed += m_last_byte_count;
    if (placed != QPFL_PROGRAM_PAGE_SIZE * m_device_count)
        pgme_internal_error(QPFL_ALGORITHM_SOURCE,
                            "(current_wl - wl) == (QPFL_PROGRAM_PAGE_SIZE * m_device_info.device_count)", __LINE__);
    return dr(CHUNK_BITS, chunk) && dr(CHUNK_BITS, nullptr) && flush();
}

// ---- Read-back ----

unsigned PGME_QPFL_ALGORITHM::blank_check(int device_index)
{
    stage_start(device_index);
    m_on_chip = cfg_user_ini_is_on(USER_ON_CHIP_VERIFY);
    pgme_post_message(IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE, device_index + 1);
    const unsigned long long started = qpfl_seconds_now();
    const bool result = read_back(device_index, QPFL_OP_BLANK_CHECK);
    qpfl_debug("Complete QPFL blank-check in %d seconds at device %d", static_cast<int>(qpfl_seconds_now() - started),
                    device_index + 1);
    return result ? 1 : 0;
}

unsigned PGME_QPFL_ALGORITHM::verify(int device_index)
{
    stage_start(device_index);
    m_on_chip = cfg_user_ini_is_on(USER_ON_CHIP_VERIFY);
    pgme_post_message(IPGME_PERFORMING_VERIFY_ON_DEVICE, m_on_chip ? "on-chip " : "standard ", device_index + 1);
    const unsigned long long started = qpfl_seconds_now();
    const bool result = read_back(device_index, QPFL_OP_VERIFY);
    qpfl_debug("Complete QPFL verify in %d seconds at device %d", static_cast<int>(qpfl_seconds_now() - started), device_index + 1);
    return result ? 1 : 0;
}

unsigned PGME_QPFL_ALGORITHM::exam(int device_index)
{
    stage_start(device_index);
    m_on_chip = false;
    pgme_post_message(IPGME_PERFORMING_EXAMINE_ON_DEVICE, device_index + 1);
    const unsigned long long started = qpfl_seconds_now();
    const bool result = read_back(device_index, QPFL_OP_EXAMINE);
    qpfl_debug("Complete QPFL exam in %d seconds at device %d", static_cast<int>(qpfl_seconds_now() - started), device_index + 1);
    return result ? 1 : 0;
}

bool PGME_QPFL_ALGORITHM::read_back(int index, unsigned op)
{
    if (op != QPFL_OP_VERIFY && op != QPFL_OP_BLANK_CHECK && op != QPFL_OP_EXAMINE)
        pgme_internal_error(QPFL_ALGORITHM_SOURCE,
                                           "operation == PGM_OP_VERIFY || operation == PGM_OP_BLANK_CHECK || operation == PGM_OP_EXAMINE",
                                      __LINE__);
    const bool on_chip = m_on_chip && op != QPFL_OP_EXAMINE;
    const uint64_t page_row = uint64_t(QPFL_PROGRAM_PAGE_SIZE) * m_device_count;
    const uint64_t sector_row = uint64_t(M_FLASH->sector_size) * m_device_count;
    // The examined data, rounded up to whole rows; the element gets exactly the image.
    std::vector<uint8_t> examined;
    if (op == QPFL_OP_EXAMINE)
        examined.assign((m_image_bytes + page_row - 1) / page_row * page_row, 0);
    set_percent_complete(0);
    bool result = true;
    unsigned group = 0;
    for (uint64_t c = 0; result && c < m_image_bytes; c += page_row)
    {
        if (stopped())
        {
            result = false;
            break;
        }
        if (op != QPFL_OP_EXAMINE)
        {
            if (c % sector_row == 0 &&
                !set_active_device(static_cast<int>(c), index, op, static_cast<uint32_t>(sector_row)))
            {
                c += sector_row - page_row;
                continue;
            }
            set_active_device(static_cast<int>(c), index, op, 0);
        }
        if (get_total_active() != 0)
        {
            if (on_chip && group == 0)
                result = ir(IR_COMPARE_START);
            result = result && read_page(static_cast<uint32_t>(c), op, op == QPFL_OP_EXAMINE ? &examined : nullptr);
            if (result && on_chip && ++group == ON_CHIP_GROUP_ROWS)
            {
                result = check_on_chip_status();
                group = 0;
            }
        }
        report_progress(c, m_image_bytes);
    }
    if (result && on_chip && group != 0)
    {
        // The last gate call may have left the position out.
        m_op_mask[static_cast<std::size_t>(index)].set_active(true);
        result = check_on_chip_status();
    }
    if (result)
        set_percent_complete(100);
    if (op != QPFL_OP_EXAMINE || !result)
    {
        qpfl_debug("%s status is 0x%x", on_chip ? "On-Chip" : "Standard", result ? 1u : 0u);
        return result;
    }
    PGM_CHAIN_ELEMENT* element = element_at(index);
    element->set_sfl(false);
    element->set_loader_marks(element->get_loader_marks() | PGM_LOADER_MARK_PFL_2 | PGM_LOADER_MARK_QPFL_2);
    examined.resize(m_image_bytes);
    element->init_sec_bitfield(std::move(examined), 0);
    for (std::size_t i = 0; i < element->children().size(); ++i)
        if (contains(element->get_child_user_display_name(static_cast<unsigned>(i)), "QSPI"))
        {
            element->set_child_operation_mask(QPFL_OP_EXAMINE, static_cast<unsigned>(i));
            break;
        }
    qpfl_debug("New Examine");
    return true;
}

bool PGME_QPFL_ALGORITHM::read_page(uint32_t offset, unsigned op, std::vector<uint8_t>* examined)
{
    QPFL_CHECK((op == QPFL_OP_EXAMINE) == (examined != nullptr));
    QPFL_CHECK(get_total_active() == 1);
    QPFL_CHECK(offset % m_device_count == 0);
    const uint32_t address = offset / m_device_count;
    QPFL_CHECK(M_FLASH->addessing_bit == 32 || address < 0x1000000);
    const bool on_chip = m_on_chip && op != QPFL_OP_EXAMINE;
    const uint32_t row_bytes = QPFL_PROGRAM_PAGE_SIZE * m_device_count;
    // A blank-check expects erased bytes throughout.
    std::vector<uint8_t> padded;
    const std::span<const uint8_t> image = op == QPFL_OP_VERIFY ? m_image : std::span<const uint8_t>();
    const uint8_t* expected = pgme_image_bytes(image, offset, row_bytes, padded).data();
    const unsigned header = 1 + M_FLASH->addessing_bit / 8;

    unsigned char chunk[CHUNK_BUFFER_BYTES] = {};
    put_command_bytes(chunk, M_FLASH->read_opcode, address);
    uint32_t covered = CHUNK_DATA_BYTES - header;
    if (on_chip)
        std::copy(expected, expected + covered, chunk + header);
    if (on_chip)
    {
        bool ok = ir(IR_STREAM_FIRST) && dr(CHUNK_BITS, chunk) && ir(IR_STREAM_NEXT);
        for (uint32_t s = 1; ok && s < m_shift_count; ++s)
        {
            std::fill(std::begin(chunk), std::end(chunk), 0);
            const uint32_t n = s + 1 == m_shift_count ? m_last_byte_count : CHUNK_DATA_BYTES;
            std::copy(expected + covered, expected + covered + n, chunk);
            covered += n;
            ok = dr(CHUNK_BITS, chunk);
        }
        if (covered != row_bytes)
            pgme_internal_error(QPFL_ALGORITHM_SOURCE,
                                "(current_wl - wl) == (QPFL_PROGRAM_PAGE_SIZE * m_device_info.device_count)", __LINE__);
        return ok && dr(CHUNK_BITS, chunk) && flush();
    }

    // Standard: each capture is compared (or kept) here; chunk byte k arrives one bit late.
    unsigned char captured[CHUNK_BUFFER_BYTES] = {};
    bool ok = ir(IR_STREAM_FIRST) && dr(CHUNK_BITS, chunk, captured);
    uint32_t at = 0;
    bool same = true;
    const auto take = [&](unsigned first_byte, unsigned count) {
        for (unsigned k = first_byte; k < first_byte + count && same; ++k, ++at)
            for (unsigned i = 0; i < 8; ++i)
            {
                const bool bit = bit_of(captured, 8 * k + i + 1);
                if (op == QPFL_OP_EXAMINE)
                {
                    if (bit)
                        (*examined)[offset + at] |= static_cast<uint8_t>(1u << i);
                }
                else if (bit != bool((expected[at] >> i) & 1))
                {
                    same = false;
                    break;
                }
            }
    };
    if (ok)
        take(header, CHUNK_DATA_BYTES - header);
    ok = ok && ir(IR_STREAM_NEXT);
    for (uint32_t s = 1; ok && same && s < m_shift_count; ++s)
    {
        ok = dr(CHUNK_BITS, nullptr, captured);
        if (ok)
            take(0, s + 1 == m_shift_count ? m_last_byte_count : CHUNK_DATA_BYTES);
    }
    if (ok && same && at != row_bytes)
        pgme_internal_error(QPFL_ALGORITHM_SOURCE,
                            "(current_wl - wl) == (QPFL_PROGRAM_PAGE_SIZE * m_device_info.device_count)", __LINE__);
    return ok && same && flush();
}

bool PGME_QPFL_ALGORITHM::check_on_chip_status()
{
    QPFL_CHECK(get_total_active() == 1);
    unsigned char bit = 0;
    return ir(IR_COMPARE_STATUS) && dr(1, nullptr, &bit) && (bit & 1);
}

std::string PGME_PROGRAMMER::get_qpfl_device_name(std::vector<PGM_CHAIN_ELEMENT*> chain, int tap)
{
    if (!get_chain_id() || tap < 0 || std::size_t(tap) >= chain.size())
        return "";
    PGME_QPFL_ALGORITHM qpfl(this, &chain, get_chain_id());
    const std::string name = qpfl.read_flash_device_name(tap);
    qpfl.free_child_table();
    return name;
}
