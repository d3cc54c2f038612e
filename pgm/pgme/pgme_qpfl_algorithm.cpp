// PGME_QPFL_ALGORITHM: the flash table, node access, the primitive flash commands and positions.
#include "pgm/pgme/pgme_qpfl_algorithm.h"
#include "pgm/pgme/pgme_qpfl_algorithm_common.h"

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
using namespace pgme_qpfl;


// The flashes the quad-SPI loader programs, one row each (a field left out is 0).
const QSPI_FLASH_INFO pgme_qpfl_flash_table[] = {
    {.manufacturer = "DORVEX", .name = "QSPI_16Mb", .mfc_mask = 1, .manufacturer_id = 0x20, .device_id = 0xBA15,
     .density = 16u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0x9C, .write_status_size = 8},
    {.manufacturer = "DORVEX", .name = "QSPI_32Mb", .mfc_mask = 1, .manufacturer_id = 0x20, .device_id = 0xBA16,
     .density = 32u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0x9C, .write_status_size = 8},
    {.manufacturer = "DORVEX", .name = "QSPI_64Mb", .mfc_mask = 1, .manufacturer_id = 0x20, .device_id = 0xBA17,
     .density = 64u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "DORVEX", .name = "QSPI_128Mb", .mfc_mask = 1, .manufacturer_id = 0x20, .device_id = 0xBA18,
     .density = 128u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "DORVEX", .name = "QSPI_128Mb", .mfc_mask = 1, .manufacturer_id = 0x20, .device_id = 0xBB18,
     .density = 128u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "DORVEX", .name = "QSPI_256Mb", .mfc_mask = 1, .manufacturer_id = 0x20, .device_id = 0xBA19,
     .density = 256u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addressing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "DORVEX", .name = "QSPI_256Mb", .mfc_mask = 1, .manufacturer_id = 0x20, .device_id = 0xBB19,
     .density = 256u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addressing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "DORVEX", .name = "QSPI_512Mb", .mfc_mask = 1, .manufacturer_id = 0x20, .device_id = 0xBA20,
     .density = 512u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 460, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addressing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "DORVEX", .name = "QSPI_512Mb", .mfc_mask = 1, .manufacturer_id = 0x20, .device_id = 0xBB20,
     .density = 512u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 2, .flag_status = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 480, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addressing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "DORVEX", .name = "QSPI_1024Mb", .mfc_mask = 1, .manufacturer_id = 0x20, .device_id = 0xBB21,
     .density = 1024u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 4, .flag_status = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 480, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addressing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "Atmel", .name = "QSPI_16Mb", .mfc_mask = 2, .manufacturer_id = 0x1F, .device_id = 0x8600,
     .density = 16u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 28, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_mask = 0x8C, .write_status_size = 8,
     .cfg_check = 1, .cfg_own_command = 1, .read_cfg_opcode = 0x3F, .read_cfg_size = 8, .quad_enable_mask = 0x80,
     .write_cfg_size = 8, .write_cfg_value = 0x80},
    {.manufacturer = "Macronix", .name = "QSPI_8Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x2014,
     .density = 8u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 15, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_16Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x2015,
     .density = 16u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 30, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_16Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x2415,
     .density = 16u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 30, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_16Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x2515,
     .density = 16u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 30, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_32Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x5E16,
     .density = 32u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 50, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_64Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x2017,
     .density = 64u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 80, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_128Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x2018,
     .density = 128u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 200, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_128Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x2538,
     .density = 128u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 150, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_256Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x2019,
     .density = 256u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 400, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addressing_bit = 32, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_256Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x2539,
     .density = 256u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 260, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addressing_bit = 32, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_256Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x9539,
     .density = 256u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 260, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addressing_bit = 32, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_512Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x201A,
     .density = 512u << 20, .sector_size = 4u * 1024, .page_program_time = 1000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 200, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addressing_bit = 32, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_512Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x253A,
     .density = 512u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 320, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addressing_bit = 32, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_512Mb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x953A,
     .density = 512u << 20, .sector_size = 4u * 1024, .page_program_time = 1000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 300, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addressing_bit = 32, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_1024Mb", .mfc_mask = -1, .manufacturer_id = 0xC2,
     .device_id = 0x253B, .density = 1024u << 20, .sector_size = 4u * 1024, .page_program_time = 1000,
     .program_opcode = 0x02, .die_count = 1, .bulk_erase_timeout = 300, .sector_erase_timeout = 1,
     .sector_erase_opcode = 0x20, .addressing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_value = 0x40, .status_mask = 0xFC, .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_1024Mb", .mfc_mask = -1, .manufacturer_id = 0xC2,
     .device_id = 0x953B, .density = 1024u << 20, .sector_size = 4u * 1024, .page_program_time = 1000,
     .program_opcode = 0x02, .die_count = 1, .bulk_erase_timeout = 300, .sector_erase_timeout = 1,
     .sector_erase_opcode = 0x20, .addressing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_value = 0x40, .status_mask = 0xFC, .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_2Gb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x253C,
     .density = 0x80000000u, .sector_size = 4u * 1024, .page_program_time = 1500, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 300, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addressing_bit = 32, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Macronix", .name = "QSPI_2Gb", .mfc_mask = -1, .manufacturer_id = 0xC2, .device_id = 0x953C,
     .density = 0x80000000u, .sector_size = 4u * 1024, .page_program_time = 1500, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 300, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addressing_bit = 32, .read_opcode = 0x03, .read_status_size = 8, .status_value = 0x40, .status_mask = 0xFC,
     .write_status_size = 8, .write_status_value = 0x0040},
    {.manufacturer = "Numonyx", .name = "QSPI_16Mb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBA15,
     .density = 16u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0x9C, .write_status_size = 8},
    {.manufacturer = "Numonyx", .name = "QSPI_32Mb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBA16,
     .density = 32u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0x9C, .write_status_size = 8},
    {.manufacturer = "Numonyx", .name = "QSPI_64Mb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBA17,
     .density = 64u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "Numonyx", .name = "QSPI_128Mb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBA18,
     .density = 128u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "Numonyx", .name = "QSPI_128Mb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBB18,
     .density = 128u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "Numonyx", .name = "QSPI_256Mb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBA19,
     .density = 256u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addressing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "Numonyx", .name = "QSPI_256Mb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBB19,
     .density = 256u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 250, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addressing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "Numonyx", .name = "QSPI_512Mb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBA20,
     .density = 512u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 2, .flag_status = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 480, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addressing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "Numonyx", .name = "QSPI_512Mb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBB20,
     .density = 512u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 2, .flag_status = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 480, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addressing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "Numonyx", .name = "QSPI_1024Mb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBA21,
     .density = 1024u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 4, .flag_status = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 480, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addressing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "Numonyx", .name = "QSPI_1024Mb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBB21,
     .density = 1024u << 20, .sector_size = 64u * 1024, .page_program_time = 5000, .program_opcode = 0x02,
     .die_count = 4, .flag_status = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 480, .sector_erase_timeout = 3,
     .sector_erase_opcode = 0xD8, .addressing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "Numonyx", .name = "QSPI_2Gb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBA22,
     .density = 0x80000000u, .sector_size = 64u * 1024, .page_program_time = 1800, .program_opcode = 0x02,
     .die_count = 4, .flag_status = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 460, .sector_erase_timeout = 1,
     .sector_erase_opcode = 0xD8, .addressing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "Numonyx", .name = "QSPI_2Gb", .mfc_mask = -1, .manufacturer_id = 0x20, .device_id = 0xBB22,
     .density = 0x80000000u, .sector_size = 64u * 1024, .page_program_time = 1800, .program_opcode = 0x02,
     .die_count = 4, .flag_status = 1, .bulk_opcode_c7 = 1, .bulk_erase_timeout = 460, .sector_erase_timeout = 1,
     .sector_erase_opcode = 0xD8, .addressing_bit = 32, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0xDC, .write_status_size = 8},
    {.manufacturer = "Spansion", .name = "QSPI_32Mb", .mfc_mask = -1, .manufacturer_id = 0x01, .device_id = 0x0215,
     .density = 32u << 20, .sector_size = 64u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 64, .sector_erase_timeout = 2, .sector_erase_opcode = 0xD8,
     .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_mask = 0x9C, .write_status_size = 16,
     .write_status_value = 0x0002, .cfg_check = 1, .read_cfg_opcode = 0x35, .read_cfg_size = 8,
     .quad_enable_mask = 0x02},
    {.manufacturer = "Spansion", .name = "QSPI_64Mb", .mfc_mask = -1, .manufacturer_id = 0x01, .device_id = 0x0216,
     .density = 64u << 20, .sector_size = 64u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 128, .sector_erase_timeout = 2, .sector_erase_opcode = 0xD8,
     .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_mask = 0x9C, .write_status_size = 16,
     .write_status_value = 0x0002, .cfg_check = 1, .read_cfg_opcode = 0x35, .read_cfg_size = 8,
     .quad_enable_mask = 0x02},
    {.manufacturer = "Spansion", .name = "QSPI_128Mb", .mfc_mask = -1, .manufacturer_id = 0x01, .device_id = 0x2018,
     .extra_id = 0x01, .density = 128u << 20, .sector_size = 64u * 1024, .page_program_time = 3000,
     .program_opcode = 0x02, .die_count = 1, .bulk_erase_timeout = 256, .sector_erase_timeout = 2,
     .sector_erase_opcode = 0xD8, .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8,
     .status_mask = 0x9C, .write_status_size = 16, .write_status_value = 0x0002, .cfg_check = 1,
     .read_cfg_opcode = 0x35, .read_cfg_size = 8, .quad_enable_mask = 0x02},
    {.manufacturer = "Spansion", .name = "QSPI_128Mb", .mfc_mask = -1, .manufacturer_id = 0x01, .device_id = 0x2018,
     .density = 128u << 20, .sector_size = 256u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 256, .sector_erase_timeout = 8, .sector_erase_opcode = 0xD8,
     .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_mask = 0x9C, .write_status_size = 16,
     .write_status_value = 0x0002, .cfg_check = 1, .read_cfg_opcode = 0x35, .read_cfg_size = 8,
     .quad_enable_mask = 0x02},
    {.manufacturer = "Spansion", .name = "QSPI_256Mb", .mfc_mask = -1, .manufacturer_id = 0x01, .device_id = 0x0219,
     .extra_id = 0x01, .density = 256u << 20, .sector_size = 64u * 1024, .page_program_time = 750,
     .program_opcode = 0x12, .die_count = 1, .bulk_erase_timeout = 330, .sector_erase_timeout = 11,
     .sector_erase_opcode = 0xDC, .addressing_bit = 32, .read_opcode = 0x13, .read_status_size = 8,
     .status_mask = 0x9C, .write_status_size = 16, .write_status_value = 0x0002, .cfg_check = 1,
     .read_cfg_opcode = 0x35, .read_cfg_size = 8, .quad_enable_mask = 0x02},
    {.manufacturer = "Spansion", .name = "QSPI_256Mb", .mfc_mask = -1, .manufacturer_id = 0x01, .device_id = 0x0219,
     .density = 256u << 20, .sector_size = 256u * 1024, .page_program_time = 750, .program_opcode = 0x12,
     .die_count = 1, .bulk_erase_timeout = 330, .sector_erase_timeout = 11, .sector_erase_opcode = 0xDC,
     .addressing_bit = 32, .read_opcode = 0x13, .read_status_size = 8, .status_mask = 0x9C, .write_status_size = 16,
     .write_status_value = 0x0002, .cfg_check = 1, .read_cfg_opcode = 0x35, .read_cfg_size = 8,
     .quad_enable_mask = 0x02},
    {.manufacturer = "Spansion", .name = "QSPI_512Mb", .mfc_mask = -1, .manufacturer_id = 0x01, .device_id = 0x0220,
     .density = 512u << 20, .sector_size = 256u * 1024, .page_program_time = 750, .program_opcode = 0x12,
     .die_count = 1, .bulk_erase_timeout = 460, .sector_erase_timeout = 3, .sector_erase_opcode = 0xDC,
     .addressing_bit = 32, .read_opcode = 0x13, .read_status_size = 8, .status_mask = 0x9C, .write_status_size = 16,
     .write_status_value = 0x0002, .cfg_check = 1, .read_cfg_opcode = 0x35, .read_cfg_size = 8,
     .quad_enable_mask = 0x02},
    {.manufacturer = "Winbond", .name = "QSPI_4Mb", .mfc_mask = 4, .manufacturer_id = 0xEF, .device_id = 0x4013,
     .density = 4u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 4, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_mask = 0x9C, .write_status_size = 16,
     .write_status_value = 0x0002, .cfg_check = 1, .read_cfg_opcode = 0x35, .read_cfg_size = 8,
     .quad_enable_mask = 0x02},
    {.manufacturer = "Winbond", .name = "QSPI_8Mb", .mfc_mask = 4, .manufacturer_id = 0xEF, .device_id = 0x4014,
     .density = 8u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 6, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_mask = 0x9C, .write_status_size = 16,
     .write_status_value = 0x0002, .cfg_check = 1, .read_cfg_opcode = 0x35, .read_cfg_size = 8,
     .quad_enable_mask = 0x02},
    {.manufacturer = "Winbond", .name = "QSPI_16Mb", .mfc_mask = 4, .manufacturer_id = 0xEF, .device_id = 0x4015,
     .density = 16u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 10, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_mask = 0x9C, .write_status_size = 16,
     .write_status_value = 0x0002, .cfg_check = 1, .read_cfg_opcode = 0x35, .read_cfg_size = 8,
     .quad_enable_mask = 0x02},
    {.manufacturer = "Winbond", .name = "QSPI_32Mb", .mfc_mask = 4, .manufacturer_id = 0xEF, .device_id = 0x4016,
     .density = 32u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 15, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_mask = 0x9C, .write_status_size = 16,
     .write_status_value = 0x0002, .cfg_check = 1, .read_cfg_opcode = 0x35, .read_cfg_size = 8,
     .quad_enable_mask = 0x02},
    {.manufacturer = "Winbond", .name = "QSPI_64Mb", .mfc_mask = 4, .manufacturer_id = 0xEF, .device_id = 0x4017,
     .density = 64u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 30, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_mask = 0x9C, .write_status_size = 16,
     .write_status_value = 0x0002, .cfg_check = 1, .read_cfg_opcode = 0x35, .read_cfg_size = 8,
     .quad_enable_mask = 0x02},
    {.manufacturer = "Winbond", .name = "QSPI_128Mb", .mfc_mask = 4, .manufacturer_id = 0xEF, .device_id = 0x4018,
     .density = 128u << 20, .sector_size = 4u * 1024, .page_program_time = 3000, .program_opcode = 0x02,
     .die_count = 1, .bulk_erase_timeout = 40, .sector_erase_timeout = 1, .sector_erase_opcode = 0x20,
     .addressing_bit = 24, .read_opcode = 0x03, .read_status_size = 8, .status_mask = 0x9C, .write_status_size = 16,
     .write_status_value = 0x0002, .cfg_check = 1, .read_cfg_opcode = 0x35, .read_cfg_size = 8,
     .quad_enable_mask = 0x02},
    {},
};

// Names the algorithm for the base class and puts it in the flash family. The body opens no node,
// so the commands below work only after m_node has been opened. check_index and element_at reach
// the positions through the chain pointer given here, so it must stay valid for as long as they
// can be called.
PGME_QPFL_ALGORITHM::PGME_QPFL_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                         HWL_CHAIN* hwl_chain)
    : PGME_ALGORITHM(programmer, chain, hwl_chain, "QPFL", "QPFL programming algorithm", "1.0", false)
{
    set_family(DEV_FAMILY_FLASH);
}

PGME_QPFL_ALGORITHM::~PGME_QPFL_ALGORITHM()
{
    // Closing here covers each way an operation can end, including an early return after a failed
    // scan, so the node is not left open once the object is gone.
    close_node();
}

// ---- Node access ----

bool PGME_QPFL_ALGORITHM::ir(unsigned instruction, unsigned long* captured)
{
    // Any hub code other than DHUB_OK becomes false and the code itself is dropped, so callers can
    // only learn that the access failed, not why. The same holds for dr, flush and delay, which
    // lets the commands below chain all four with && and stop at the first failure.
    return dhub_node_access_ir(m_node, instruction, captured, 0) == DHUB_OK;
}

bool PGME_QPFL_ALGORITHM::dr(unsigned bits, const unsigned char* tdi, unsigned char* tdo)
{
    // The length is in bits, and both buffers have to cover it rounded up to whole bytes: 49 bits
    // take 7 bytes. Either pointer may be absent: run_word passes no tdi when it only wants the
    // answer, and most shifts pass no tdo.
    return dhub_node_access_dr(m_node, bits, tdi, tdo) == DHUB_OK;
}

bool PGME_QPFL_ALGORITHM::flush()
{
    // run_word ends with this call, so its callers look at the captured bits only after the flush
    // has succeeded. The methods that call ir and dr directly, such as select_flash and reset_ip,
    // do not flush by themselves.
    return dhub_node_flush(m_node) == DHUB_OK;
}

bool PGME_QPFL_ALGORITHM::delay(unsigned long microseconds)
{
    // The unit is microseconds: the 10000 used after a power command is 10 ms, and the 1000 used
    // between status polls is 1 ms.
    return dhub_node_delay(m_node, microseconds) == DHUB_OK;
}

// Loads a command word and runs it with the given instruction, then one 49-bit shift.
bool PGME_QPFL_ALGORITHM::run_word(uint64_t word, unsigned instruction, unsigned char* captured)
{
    // Eight bytes hold the whole 64-bit word, although a 49-bit shift uses only the first seven;
    // word bits 49 and up are never sent.
    unsigned char bytes[8];
    // Lays the word out lowest byte first, so that word bit 0 is bit 0 of the first byte whatever
    // the byte order of the host. For example, 0x01AB gives bytes[0] = 0xAB and bytes[1] = 0x01.
    for (unsigned i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(word >> (8 * i));
    // The order matters: the word is shifted in under IR_LOAD_WORD, and only then does the second
    // instruction make use of it. The second shift sends no data of its own and fetches what came
    // back into captured, when the caller gave a buffer. A false from any step skips the rest, the
    // flush included, so captured must not be read after a failure.
    return ir(IR_LOAD_WORD) && dr(QPFL_WORD_BITS, bytes) && ir(instruction) && dr(QPFL_WORD_BITS, nullptr, captured) && flush();
}

// ---- Primitive commands ----

bool PGME_QPFL_ALGORITHM::select_flash(unsigned selection)
{
    // The value is a two-bit pattern, one bit per flash, and not an index. recheck_status uses 2
    // for the flash it reads first and 1 for the other one.
    const unsigned char value = static_cast<unsigned char>(selection);
    // The selection stays in force for the commands that follow, so it has to be made before the
    // register access it is meant for. Nothing is flushed here; the next run_word does that.
    return ir(IR_SELECT) && dr(2, &value);
}

// Opcode 0x06 is the usual SPI flash write enable. The flash drops the enable again when a write,
// program or erase completes, so it has to be sent before each such command and cannot be sent
// once for a series. write_flash_register does this itself; other writing commands have to call it
// first.
bool PGME_QPFL_ALGORITHM::write_enable()
{
    return run_word(make_command_word(0x06), IR_RUN);
}

// Opcode 0xAB wakes the flash from deep power-down and 0xB9 sends it there. While it is powered
// down a flash ignores ordinary commands, so the release has to come before any register read or
// write.
bool PGME_QPFL_ALGORITHM::send_power_command(bool release)
{
    // The 10 ms pause comes after the flush in run_word, so it is counted from a command that has
    // already gone out. It gives the flash time to change state before the next command; without
    // it that command could be lost.
    return run_word(make_command_word(release ? 0xAB : 0xB9), IR_RUN) && delay(10000);
}

// Reads an 8-bit or 16-bit register by running its opcode through run_word and picking the answer
// out of the captured shift. The status and configuration readers are both built on it. The flash
// read is the one chosen by the last select_flash.
bool PGME_QPFL_ALGORITHM::read_flash_register(unsigned opcode, unsigned bits, uint32_t& value)
{
    // The width has to be 8 or 16 because there is one run instruction for each of these two data
    // lengths and none for others.
    QPFL_CHECK(bits == 8 || bits == 16);
    unsigned char captured[8] = {};
    // Until the scan succeeds the result is all ones, which no 8-bit or 16-bit register can give.
    // A caller that ignores the return value therefore does not see a plausible register content.
    value = 0xFFFFFFFF;
    if (!run_word(make_command_word(opcode), bits == 8 ? IR_RUN_DATA8 : IR_RUN_DATA16, captured))
        return false;
    // Value bit n-1 in captured bit 9 down to bit 0 in captured bit 8+n.
    value = 0;
    // SPI sends the highest bit first, so the register arrives mirrored behind the bits clocked
    // during the opcode. With 8 bits, value bit j comes from captured bit 16 - j: a status of 0x40
    // has bit 6 set, which shows up in captured bit 10. With 16 bits, bit 15 is again in captured
    // bit 9 and bit 0 moves out to bit 24.
    for (unsigned j = 0; j < bits; ++j)
        if (bit_of(captured, 8 + bits - j))
            value |= 1u << j;
    qpfl_debug("Read flash with 0x%02X instruction and with %d bits and value is 0x%04X", opcode, bits, value);
    return true;
}

// Sends a write enable and then the opcode with its data. True means that both went out, not that
// the flash has finished or accepted the write: a register write goes on inside the chip, so the
// caller has to wait for ready and read the register back if it needs to know.
bool PGME_QPFL_ALGORITHM::write_flash_register(unsigned opcode, unsigned bits, uint32_t value)
{
    // The data field takes at most 16 bits, so a value with higher bits set is an error of the
    // caller and is caught before anything is sent.
    QPFL_CHECK((value & 0xFFFF0000) == 0);
    QPFL_CHECK(bits == 8 || bits == 16);
    // The write enable has to come directly before the write; without it the flash ignores the
    // register command. If the enable fails, the write is not attempted. The width is used twice,
    // once to build the word and once to choose the matching run instruction.
    return write_enable() && run_word(make_command_word(opcode, value, bits), bits == 8 ? IR_RUN_DATA8 : IR_RUN_DATA16);
}

// Reads the status of the selected flash and tells through rewrite whether its bits differ from
// what the table row wants. The return value only says whether the read worked; on false, rewrite
// keeps whatever it held before. M_FLASH has to be set, since the expected value and mask come
// from it.
bool PGME_QPFL_ALGORITHM::read_status_register(bool& rewrite)
{
    QPFL_CHECK(M_FLASH->read_status_size == 8);
    uint32_t status = 0;
    if (!read_flash_register(0x05, 8, status))
        return false;
    qpfl_debug("Flash status register is 0x%04X", status);
    // The mask keeps the bits that have to be right before programming. Each mask in the table
    // leaves out bits 0 and 1, write in progress and write enable latch, because these change
    // during normal work and must not trigger a rewrite.
    const uint32_t masked = status & M_FLASH->status_mask;
    // Example for a row with mask 0x9C and expected value 0: status 0x02 is masked to 0 and is
    // fine, while 0x1C stays 0x1C and asks for a rewrite. With the Macronix rows, mask 0xFC and
    // value 0x40, an erased 0x00 also asks for a rewrite, because bit 6 has to be on.
    rewrite = masked != M_FLASH->status_value;
    if (rewrite)
        qpfl_debug("Flash status register is 0x%04X and need to be re-written 0x%04X", masked, M_FLASH->status_value);
    return true;
}

// Writes the table's value to the status register of the selected flash, clearing the block
// protection that would make it refuse erase and program commands. It does not wait for the write
// to end, so a following read_status_register needs a wait in between.
bool PGME_QPFL_ALGORITHM::write_status_register()
{
    // A row with width 16 writes the status and the configuration register in one command. In
    // those rows the value is 0x0002, whose low byte is the same bit that quad_enable_mask tests,
    // so lifting the protection does not switch quad mode off.
    QPFL_CHECK(M_FLASH->write_status_size == 8 || M_FLASH->write_status_size == 16);
    qpfl_debug("Unprotect device writing to status register with value 0x%04X", M_FLASH->write_status_value);
    // In the rows with width 8, the value written equals status_value, so a write that took effect
    // makes read_status_register answer that no rewrite is needed. Changing one of the two fields
    // alone would break this match.
    return write_flash_register(0x01, M_FLASH->write_status_size, M_FLASH->write_status_value);
}

// Checks the status of one or two flashes and stops at the first that needs a rewrite. The
// selection is left on the flash read last, so when rewrite comes back true, that flash is the one
// still selected.
bool PGME_QPFL_ALGORITHM::recheck_status(bool& rewrite)
{
    // The flash behind selection 2 is always read, also when it is the only one. A failed
    // selection or read returns false, and rewrite then has no meaning.
    if (!select_flash(2) || !read_status_register(rewrite))
        return false;
    // The second flash is looked at only when the first is in order; otherwise its answer would
    // overwrite the true already found. With two flashes of which the first is wrong, the second
    // stays unread, so a caller that repairs the first has to check again to learn about the
    // second.
    if (!rewrite && m_device_count >= 2)
        return select_flash(1) && read_status_register(rewrite);
    return true;
}

// Tells whether quad mode is on in the selected flash, using the opcode and the bit given by the
// table row. quad_on is set only when the read succeeds.
bool PGME_QPFL_ALGORITHM::read_cfg_register(bool& quad_on)
{
    // Rows without a configuration register to check leave read_cfg_size at 0 and would fail here,
    // so this may be called only for rows that have cfg_check set. Each of those has a size of 8.
    QPFL_CHECK(M_FLASH->read_cfg_size == 8);
    uint32_t value = 0;
    if (!read_flash_register(M_FLASH->read_cfg_opcode, 8, value))
        return false;
    // The bit depends on the maker: 0x80, read with opcode 0x3F, in the Atmel row, and 0x02, read
    // with opcode 0x35, in the Spansion and Winbond rows. A value of 0x02 thus means on for
    // Winbond but off for Atmel.
    quad_on = (value & M_FLASH->quad_enable_mask) != 0;
    return true;
}

bool PGME_QPFL_ALGORITHM::stopped() const
{
    // Without a programmer there is nobody who could ask for a stop, so the answer is then false
    // and waiting goes on until ready or time-out.
    return m_programmer && m_programmer->get_user_stop();
}

// Polls the selected flash until its write-in-progress bit drops, or, with flag_status_read, reads
// the flag status register once. False can mean a user stop, a failed scan or a time-out; a caller
// that has to tell a stop from the others can ask stopped() afterwards.
bool PGME_QPFL_ALGORITHM::wait_flash_ready(uint32_t timeout_s, bool with_progress, bool flag_status_read)
{
    // Rows without flag_status need no such read, so the request succeeds without touching the
    // flash. In the table the field is set just for the rows with more than one die. The null test
    // is needed only on this path: the ordinary poll does not use M_FLASH and so also works before
    // a flash has been identified.
    if (flag_status_read && (!M_FLASH || M_FLASH->flag_status == 0))
        return true;
    // Starts the bar at 0 for this wait, but skips the call when the last reported percentage is
    // already 0.
    if (with_progress && PGME_PROGRAMMER::get_last_percent() != 0)
        set_percent_complete(0);
    // 0x70 reads the flag status register and 0x05 the status register. Both answer with 8 bits,
    // so the poll below can share one run instruction.
    const unsigned opcode = flag_status_read ? 0x70 : 0x05;
    // Taken before the first poll, so the time spent in the scans counts towards the time-out as
    // well.
    const unsigned long long started = qpfl_seconds_now();
    bool first = true;
    for (;;)
    {
        // Asked before each poll, so a stop takes effect within one round of the loop. It only
        // ends the waiting: an erase or write already started goes on inside the flash.
        if (stopped())
            return false;
        // Cleared anew in each round, so no bit of an earlier answer can be taken for the present
        // one.
        unsigned char captured[8] = {};
        if (!run_word(make_command_word(opcode), IR_RUN_DATA8, captured))
            return false;
        // For the flag status the read itself is what counts: its content is not looked at, there
        // is no second read, and the time-out plays no part.
        if (flag_status_read)
            return true;
        // Captured bit 16: status bit 0, write in progress.
        const bool ready = !bit_of(captured, 16);
        // Readiness is tested before the time, so a flash that finishes during the last allowed
        // second still counts as a success, and even a time-out of 0 gets one poll.
        if (ready)
        {
            // Ready on the very first poll means the flash was never seen busy, as happens when a
            // command was not taken up or was over before the poll.
            if (first)
            {
                // Clears the bulk-erase flag whatever command is being waited for, so a caller
                // that relies on the flag has to read it with this in mind. This path also returns
                // without moving the bar to 100.
                m_bulk_erase = false;
                return true;
            }
            // The percentages shown while waiting are estimates from the clock, so an operation
            // that ends early jumps from its last value straight to 100.
            if (with_progress)
                set_percent_complete(100);
            return true;
        }
        // From here on the flash has been seen busy once, so a later ready is the real end of an
        // operation and leaves m_bulk_erase as it is.
        first = false;
        const unsigned long long elapsed = qpfl_seconds_now() - started;
        // The limit itself is still allowed: with a time-out of 3 the wait goes on while the
        // difference reads 3 and gives up when it reads 4. The flash may still be busy at that
        // point.
        if (elapsed > timeout_s)
            return false;
        // Shows the share of the allowed time that has passed, not the share of work done: 125
        // seconds out of 250 give 50. A time-out of 0 is left out because it would divide by zero.
        if (with_progress && timeout_s != 0)
            set_percent_complete(static_cast<unsigned>(std::min<unsigned long long>(elapsed * 100 / timeout_s, 100)));
        // A pause of 1 ms keeps the poll from flooding the cable. The result is not needed here,
        // since run_word in the next round returns false if the node can no longer be reached.
        delay(1000);
    }
}

// Writes a register of a flash that listens on two or four data lines, where the ordinary command
// word, sent on a single line, would not be understood. It draws the pin levels itself, one 5-bit
// entry per SPI clock, first a write enable and then the opcode with its data, and afterwards
// shifts the entries out one at a time.
bool PGME_QPFL_ALGORITHM::write_register_multi_io(unsigned opcode, unsigned bits, uint32_t value, unsigned mode)
{
    // The mode is the number of data lines used in each clock. Other values would break the
    // arithmetic below, which splits a byte into equal groups.
    QPFL_CHECK(mode == 2 || mode == 4);
    QPFL_CHECK(bits == 8 || bits == 16);
    // Clocks needed for one byte: 4 with two lines, 2 with four lines.
    const unsigned per_byte = 8 / mode;
    std::vector<unsigned char> clocks;
    // Appends the clocks of one byte to the list. Nothing goes to the device at this stage, so the
    // whole sequence exists before the first shift.
    const auto put_byte = [&](uint32_t byte) {
        // Reversing the byte brings its highest bit to the bottom, so that taking groups from the
        // low end upwards sends the high group first, as SPI expects. It also mirrors the bits
        // within each group, which matches the order of the data lines in an entry.
        const auto reversed = static_cast<uint32_t>(pgme_reverse_bits(byte & 0xFF, 8));
        for (unsigned g = 0; g < per_byte; ++g)
        {
            // Example with 0x06, reversed to 0x60: with four lines the groups are 0 and 6, with
            // two lines they are 0, 0, 2 and 1.
            const uint32_t group = (reversed >> (g * mode)) & ((1u << mode) - 1);
            // With four lines the group fills bits 0 to 3. With two lines it moves to bits 2 and 3
            // while bits 0 and 1 are held high, so the groups 0, 0, 2, 1 become 0x03, 0x03, 0x0B,
            // 0x07. Bit 4 stays 0 in both cases, which sets these entries apart from the 0x1F
            // between commands.
            clocks.push_back(static_cast<unsigned char>(mode == 4 ? group : ((group << 2) | 0x3)));
        }
    };
    // An entry with all five bits high stands before, between and after the two commands. Bit 4 is
    // high in these entries alone and marks the gap where a command ends.
    clocks.push_back(0x1F);
    put_byte(0x06);
    // The gap between the commands is required: a flash acts on a write enable only once its
    // command has been closed. Without this entry the register opcode would be taken as more bits
    // of the same command.
    clocks.push_back(0x1F);
    // Remembers where the first group of the opcode will land, so that the loop below can find it:
    // index 4 with four lines (one gap, two groups, one gap) and index 6 with two lines.
    const std::size_t opcode_start = clocks.size();
    put_byte(opcode);
    uint32_t data = static_cast<uint32_t>(pgme_reverse_bits(value, bits));
    if (bits == 16)
        data = ((data & 0xFF) << 8) | (data >> 8);
    for (unsigned b = 0; b < bits / 8; ++b)
        put_byte(data >> (8 * b));
    clocks.push_back(0x1F);
    // Nine is the shortest list possible: three gap entries plus three bytes of two clocks each,
    // with four lines and an 8-bit value. Two lines and 16 bits give 3 + 4 * 4 = 19.
    QPFL_CHECK(clocks.size() >= 9);
    // Under this instruction each 5-bit shift is one entry of the list, so it has to be loaded
    // before the loop and stay loaded throughout; another instruction in between would break the
    // sequence.
    if (!ir(IR_RAW_CLOCK))
        return false;
    for (std::size_t i = 0; i < clocks.size(); ++i)
    {
        // A failure leaves the sequence half sent, with the raw-clock instruction still loaded, so
        // the caller cannot assume that the flash is between commands.
        if (!dr(5, &clocks[i]))
            return false;
        // Pauses once in the whole sequence, for 1.3 ms, after the entry at opcode_start has been
        // shifted.
        if (i == opcode_start && !delay(1300))
            return false;
    }
    // Loads another instruction at the end, so that a later data shift is not taken as one more
    // clock on the flash pins. This method does not flush, unlike run_word.
    return ir(IR_IP_INFO);
}

// Resets the IP through its own instruction, with no data shift. It sends nothing to the flash by
// itself and does not flush.
bool PGME_QPFL_ALGORITHM::reset_ip()
{
    // Requires exactly one active position. Passing true skips the flash check in
    // get_total_active, so the reset can also be used before a flash has been identified.
    QPFL_CHECK(get_total_active(true) == 1);
    return ir(IR_RESET);
}

// ---- Positions ----

void PGME_QPFL_ALGORITHM::check_index(int index) const
{
    // DEFAULT_STATE stands for no position chosen and must not reach the code that indexes the
    // chain. The upper bound is exclusive: a chain of 3 accepts 2 and rejects 3.
    if (index == DEFAULT_STATE || index >= static_cast<int>(m_device_chain->size()))
        pgme_internal_error(QPFL_ALGORITHM_SOURCE,
                            "device_index != DEFAULT_STATE && device_index < UINT(this->device_chain().size())", __LINE__);
    // Walks over all positions to make sure that the given one is active and that no other is,
    // since this algorithm works on one position at a time.
    for (std::size_t i = 0; i < m_op_mask.size(); ++i)
    {
        // The chosen position has to be marked active; otherwise the caller is about to work on a
        // device nobody asked for.
        if (static_cast<int>(i) == index && !m_op_mask[i].active())
            pgme_internal_error(QPFL_ALGORITHM_SOURCE, "m_op_mask[i].active", __LINE__);
        // Any other active position is an error too. With index 1, the marks off, on, off pass,
        // while on, on, off are reported at position 0.
        if (static_cast<int>(i) != index && m_op_mask[i].active())
            pgme_internal_error(QPFL_ALGORITHM_SOURCE, "!m_op_mask[i].active", __LINE__);
    }
}

// Looks up the element of a position. The index is used without a range test, so it has to be one
// that check_index accepts.
PGM_CHAIN_ELEMENT* PGME_QPFL_ALGORITHM::element_at(int index) const
{
    PGM_CHAIN_ELEMENT* element = (*m_device_chain)[static_cast<std::size_t>(index)];
    // A position in the chain may hold a null pointer. The check catches this here, so callers can
    // use the result without testing it again.
    QPFL_CHECK(element != nullptr);
    return element;
}

// Counts the active positions and insists that there is at most one, so the result works as a yes
// or no.
unsigned PGME_QPFL_ALGORITHM::get_total_active(bool no_flash_check) const
{
    // By default a count makes sense only once the flash is known. Callers that run earlier, such
    // as reset_ip, pass true to lift this condition.
    QPFL_CHECK(no_flash_check || M_FLASH != nullptr);
    unsigned result = 0;
    for (const PGME_ALG_OP_MASK& flags : m_op_mask)
        result += flags.active() ? 1 : 0;
    // Zero is allowed here, so a caller that needs a position must test for 1 itself, as reset_ip
    // does. Two or more would break the rule that check_index enforces as well.
    QPFL_CHECK(result == 0 || result == 1);
    return result;
}

// Turns an amount done into a percentage for the progress bar. Both numbers have to be in the same
// unit, whichever that is, because only their ratio is used.
void PGME_QPFL_ALGORITHM::report_progress(uint64_t done, uint64_t total)
{
    // With nothing to do there is no ratio to show, so the bar keeps its value and the division by
    // zero below is avoided.
    if (total == 0)
        return;
    // Multiplying before dividing keeps the fraction: 1 of 3 gives 33, where dividing first would
    // give 0. The 64-bit type leaves room for the factor of 100 even at 0x80000000, which would
    // overflow 32 bits. An amount beyond the total is shown as 100.
    set_percent_complete(static_cast<unsigned>(std::min<uint64_t>(done * 100 / total, 100)));
}
