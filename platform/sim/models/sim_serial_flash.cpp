/*
 * Simulates serial flashes with one command interpreter steered by a table of part descriptions. A
 * command enters through as_command or multi_io_command as whole bytes, is counted, looked up in
 * OPCODES and passed to a handler, which takes address and data from the command and fills the
 * answer. Array and register writes first spend the write enable in writable() and end in
 * start_busy(), whose count read_status runs down. The driver therefore sends write enable before
 * such a write and polls the status after it. The address mode and the protocol width persist
 * between commands and decide how later ones are understood.
 */
#include "platform/sim/models/sim_serial_flash.h"

#include "platform/sim/sim_state.h"

#include "platform/sim/sim_hardware_file.h"

#include <algorithm>

namespace {

// read_status works this bit out from the busy counters and overrides whatever m_status holds in
// its place.
constexpr uint8_t STATUS_BUSY = 0x01;
// Kept in m_status itself: write_enable sets it, and writable() clears it whether or not the write
// goes ahead.
constexpr uint8_t STATUS_WRITE_ENABLE = 0x02;
// The opposite sense of STATUS_BUSY: set while the flash is idle, cleared while it is busy.
constexpr uint8_t FLAG_READY = 0x80;
constexpr uint8_t FLAG_PROTECTION_ERROR = 0x02;
// Bit 7 of the byte that follows opcode 0x17: 0x80 turns four-byte addresses on, 0x00 turns them
// off.
constexpr uint8_t BANK_EXTENDED_ADDRESS = 0x80;
// Outside the range of a byte, so each ID from 0x00 to 0xFF stays available as a real answer.
constexpr int NO_ID = -1;

// The parts, each named field as the part's data sheet gives it (the block-protect bits, the
// top/bottom bit and the fraction of the array the first protection level covers from the tables of
// protected areas; the quad-SPI parts' own commands from their command sets).
constexpr uint32_t MB = 0x100000;
constexpr uint32_t KB32 = 0x8000;
constexpr uint32_t KB64 = 0x10000;
constexpr uint32_t KB256 = 0x40000;
constexpr uint32_t KB4 = 0x1000;
// protect_unit_log2 is the number of halvings from the array size down to what protection level 1
// covers: 16 MB >> 8 = 64 KB for KRNQ128. The lookups return the first match, so the order matters
// where parts share their first three identification bytes. A field left out of a row takes the
// default of the structure.
constexpr SIM_SERIAL_FLASH_PART PARTS[] = {
    // Serial configuration flashes answering a silicon ID: three block-protect bits (two on the
    // smallest), level 1 their last sector, up to the last 64th of the larger ones.
    {.name = "KRNS1", .silicon_id = 0x10, .size_bytes = MB / 8, .sector_bytes = KB32, .protect_bits = 0x0C,
     .protect_unit_log2 = 2},
    {.name = "KRNS4", .silicon_id = 0x12, .size_bytes = MB / 2, .sector_bytes = KB64, .protect_bits = 0x1C,
     .protect_unit_log2 = 3},
    {.name = "KRNS4_WORD", .silicon_id = 0x8D, .size_bytes = MB / 2, .sector_bytes = KB64, .protect_bits = 0x3C,
     .protect_unit_log2 = 3, .power_up_status = 0x1C, .word_program = true},
    {.name = "KRNS16", .silicon_id = 0x14, .size_bytes = 2 * MB, .sector_bytes = KB64, .protect_bits = 0x1C,
     .protect_unit_log2 = 5},
    {.name = "KRNS16_HALF", .silicon_id = 0x8E, .size_bytes = 1 * MB, .sector_bytes = KB64, .protect_bits = 0x1C,
     .protect_unit_log2 = 4},
    {.name = "KRNS32", .silicon_id = 0x15, .size_bytes = 4 * MB, .sector_bytes = KB64, .protect_bits = 0x1C,
     .protect_unit_log2 = 6},
    {.name = "KRNS64", .silicon_id = 0x16, .size_bytes = 8 * MB, .sector_bytes = KB64, .protect_bits = 0x1C,
     .protect_unit_log2 = 6},
    {.name = "KRNS128", .silicon_id = 0x18, .size_bytes = 16 * MB, .sector_bytes = KB256, .protect_bits = 0x1C,
     .protect_unit_log2 = 6},
    // Quad parts: four block-protect bits (the fourth in status bit 6) and the top/bottom bit 5;
    // level 1 one sector.
    {.name = "KRNQ128", .maker = 0x20, .memory_type = 0xBC, .capacity = 0x18, .size_bytes = 16 * MB,
     .sector_bytes = KB64, .protect_bits = 0x5C, .top_bottom_bit = 0x20, .protect_unit_log2 = 8,
     .nv_config = true},
    {.name = "KRNQ256", .maker = 0x20, .memory_type = 0xBC, .capacity = 0x19, .size_bytes = 32 * MB,
     .sector_bytes = KB64, .protect_bits = 0x5C, .top_bottom_bit = 0x20, .protect_unit_log2 = 9, .nv_config = true,
     .four_byte = true},
    {.name = "KRNQ512", .maker = 0x20, .memory_type = 0xBC, .capacity = 0x20, .size_bytes = 64 * MB,
     .sector_bytes = KB64, .protect_bits = 0x5C, .top_bottom_bit = 0x20, .protect_unit_log2 = 10,
     .nv_config = true, .four_byte = true},
    {.name = "KRNQ1024", .maker = 0x20, .memory_type = 0xBC, .capacity = 0x21, .size_bytes = 128 * MB,
     .sector_bytes = KB64, .protect_bits = 0x5C, .top_bottom_bit = 0x20, .protect_unit_log2 = 11,
     .nv_config = true, .four_byte = true},
    {.name = "N25Q128", .maker = 0x20, .memory_type = 0xBA, .capacity = 0x18, .size_bytes = 16 * MB,
     .sector_bytes = KB64, .protect_bits = 0x5C, .top_bottom_bit = 0x20, .protect_unit_log2 = 8,
     .nv_config = true},
    {.name = "N25Q256", .maker = 0x20, .memory_type = 0xBA, .capacity = 0x19, .size_bytes = 32 * MB,
     .sector_bytes = KB64, .protect_bits = 0x5C, .top_bottom_bit = 0x20, .protect_unit_log2 = 9, .nv_config = true,
     .four_byte = true},
    // Three block-protect bits, level 1 the last (or with the top/bottom bit the first) 64th; that
    // bit is status bit 5 on S25FL064, configuration bit 5 on S25FL256S.
    {.name = "S25FL064", .maker = 0x01, .memory_type = 0x02, .capacity = 0x17, .size_bytes = 8 * MB,
     .sector_bytes = KB64, .protect_bits = 0x1C, .top_bottom_bit = 0x20, .protect_unit_log2 = 6,
     .config_register = true},
    {.name = "S25FL256S", .maker = 0x01, .memory_type = 0x02, .capacity = 0x19, .id4 = 0x4D, .id5 = 0x01,
     .size_bytes = 32 * MB, .sector_bytes = KB64, .protect_bits = 0x1C, .config_top_bottom_bit = 0x20,
     .protect_unit_log2 = 6, .config_register = true, .four_byte = true, .chip_erase_60 = true, .four_byte_opcodes = true},
    {.name = "UNKNOWN", .maker = 0xC8, .memory_type = 0x99, .capacity = 0x99, .size_bytes = 2 * MB,
     .sector_bytes = KB64, .protect_bits = 0x1C, .protect_unit_log2 = 5},
    // Micron: the small parts have three block-protect bits, the others four (the fourth in status
    // bit 6), with the top/bottom bit 5; level 1 one sector. From 512 Mbit on the parts are stacked
    // dies.
    {.name = "N25Q016", .maker = 0x20, .memory_type = 0xBA, .capacity = 0x15, .size_bytes = 2 * MB,
     .sector_bytes = KB64, .protect_bits = 0x1C, .top_bottom_bit = 0x20, .protect_unit_log2 = 5, .nv_config = true},
    {.name = "N25Q032", .maker = 0x20, .memory_type = 0xBA, .capacity = 0x16, .size_bytes = 4 * MB,
     .sector_bytes = KB64, .protect_bits = 0x1C, .top_bottom_bit = 0x20, .protect_unit_log2 = 6, .nv_config = true},
    {.name = "N25Q064", .maker = 0x20, .memory_type = 0xBA, .capacity = 0x17, .size_bytes = 8 * MB,
     .sector_bytes = KB64, .protect_bits = 0x5C, .top_bottom_bit = 0x20, .protect_unit_log2 = 7, .nv_config = true},
    {.name = "N25Q128_1V8", .maker = 0x20, .memory_type = 0xBB, .capacity = 0x18, .size_bytes = 16 * MB,
     .sector_bytes = KB64, .protect_bits = 0x5C, .top_bottom_bit = 0x20, .protect_unit_log2 = 8, .nv_config = true},
    {.name = "N25Q256_1V8", .maker = 0x20, .memory_type = 0xBB, .capacity = 0x19, .size_bytes = 32 * MB,
     .sector_bytes = KB64, .protect_bits = 0x5C, .top_bottom_bit = 0x20, .protect_unit_log2 = 9, .nv_config = true,
     .four_byte = true},
    {.name = "N25Q512", .maker = 0x20, .memory_type = 0xBA, .capacity = 0x20, .size_bytes = 64 * MB,
     .sector_bytes = KB64, .protect_bits = 0x5C, .top_bottom_bit = 0x20, .protect_unit_log2 = 10, .nv_config = true,
     .four_byte = true, .flag_read_after_write = true},
    {.name = "N25Q512_1V8", .maker = 0x20, .memory_type = 0xBB, .capacity = 0x20, .size_bytes = 64 * MB,
     .sector_bytes = KB64, .protect_bits = 0x5C, .top_bottom_bit = 0x20, .protect_unit_log2 = 10, .nv_config = true,
     .four_byte = true, .flag_read_after_write = true},
    {.name = "N25Q00A", .maker = 0x20, .memory_type = 0xBA, .capacity = 0x21, .size_bytes = 128 * MB,
     .sector_bytes = KB64, .protect_bits = 0x5C, .top_bottom_bit = 0x20, .protect_unit_log2 = 11, .nv_config = true,
     .four_byte = true, .flag_read_after_write = true},
    {.name = "N25Q00A_1V8", .maker = 0x20, .memory_type = 0xBB, .capacity = 0x21, .size_bytes = 128 * MB,
     .sector_bytes = KB64, .protect_bits = 0x5C, .top_bottom_bit = 0x20, .protect_unit_log2 = 11, .nv_config = true,
     .four_byte = true, .flag_read_after_write = true},
    {.name = "MT25Q02G", .maker = 0x20, .memory_type = 0xBA, .capacity = 0x22, .size_bytes = 256 * MB,
     .sector_bytes = KB64, .protect_bits = 0x5C, .top_bottom_bit = 0x20, .protect_unit_log2 = 12, .nv_config = true,
     .four_byte = true, .flag_read_after_write = true},
    {.name = "MT25Q02G_1V8", .maker = 0x20, .memory_type = 0xBB, .capacity = 0x22, .size_bytes = 256 * MB,
     .sector_bytes = KB64, .protect_bits = 0x5C, .top_bottom_bit = 0x20, .protect_unit_log2 = 12, .nv_config = true,
     .four_byte = true, .flag_read_after_write = true},
    // Atmel: software protection in status bits 2-3, sector-protection lock in bit 7 (protected at
    // power-up); quad enable is bit 7 of a register of its own. Its sectors are protected one by
    // one and the status bits say only that some or all are: the model protects all for either.
    {.name = "AT25DQ161", .maker = 0x1F, .memory_type = 0x86, .capacity = 0x00, .size_bytes = 2 * MB,
     .sector_bytes = KB64, .subsector_bytes = KB4, .protect_bits = 0x0C, .power_up_status = 0x0C,
     .config_register = true, .chip_erase_60 = true, .own_config_command = true},
    // Macronix: four block-protect bits (2-5), level 1 one 64 KB block (from the top: their top/bottom
    // choice is a one-time configuration bit the model leaves at its default); quad enable is status
    // bit 6.
    {.name = "MX25L8006", .maker = 0xC2, .memory_type = 0x20, .capacity = 0x14, .size_bytes = 1 * MB,
     .sector_bytes = KB64, .subsector_bytes = KB4, .protect_bits = 0x3C, .protect_unit_log2 = 4,
     .chip_erase_60 = true},
    {.name = "MX25L1606", .maker = 0xC2, .memory_type = 0x20, .capacity = 0x15, .size_bytes = 2 * MB,
     .sector_bytes = KB64, .subsector_bytes = KB4, .protect_bits = 0x3C, .protect_unit_log2 = 5,
     .chip_erase_60 = true},
    {.name = "MX25L1633", .maker = 0xC2, .memory_type = 0x24, .capacity = 0x15, .size_bytes = 2 * MB,
     .sector_bytes = KB64, .subsector_bytes = KB4, .protect_bits = 0x3C, .protect_unit_log2 = 5,
     .chip_erase_60 = true},
    {.name = "MX25U1635", .maker = 0xC2, .memory_type = 0x25, .capacity = 0x15, .size_bytes = 2 * MB,
     .sector_bytes = KB64, .subsector_bytes = KB4, .protect_bits = 0x3C, .protect_unit_log2 = 5,
     .chip_erase_60 = true},
    {.name = "MX25L3235", .maker = 0xC2, .memory_type = 0x5E, .capacity = 0x16, .size_bytes = 4 * MB,
     .sector_bytes = KB64, .subsector_bytes = KB4, .protect_bits = 0x3C, .protect_unit_log2 = 6,
     .chip_erase_60 = true},
    {.name = "MX25L6406", .maker = 0xC2, .memory_type = 0x20, .capacity = 0x17, .size_bytes = 8 * MB,
     .sector_bytes = KB64, .subsector_bytes = KB4, .protect_bits = 0x3C, .protect_unit_log2 = 7,
     .chip_erase_60 = true},
    {.name = "MX25L12835", .maker = 0xC2, .memory_type = 0x20, .capacity = 0x18, .size_bytes = 16 * MB,
     .sector_bytes = KB64, .subsector_bytes = KB4, .protect_bits = 0x3C, .protect_unit_log2 = 8,
     .chip_erase_60 = true},
    {.name = "MX25U12835", .maker = 0xC2, .memory_type = 0x25, .capacity = 0x38, .size_bytes = 16 * MB,
     .sector_bytes = KB64, .subsector_bytes = KB4, .protect_bits = 0x3C, .protect_unit_log2 = 8,
     .chip_erase_60 = true},
    {.name = "MX25L25635", .maker = 0xC2, .memory_type = 0x20, .capacity = 0x19, .size_bytes = 32 * MB,
     .sector_bytes = KB64, .subsector_bytes = KB4, .protect_bits = 0x3C, .protect_unit_log2 = 9, .four_byte = true,
     .chip_erase_60 = true},
    {.name = "MX25U25635", .maker = 0xC2, .memory_type = 0x25, .capacity = 0x39, .size_bytes = 32 * MB,
     .sector_bytes = KB64, .subsector_bytes = KB4, .protect_bits = 0x3C, .protect_unit_log2 = 9, .four_byte = true,
     .chip_erase_60 = true},
    {.name = "MX25_9539", .maker = 0xC2, .memory_type = 0x95, .capacity = 0x39, .size_bytes = 32 * MB,
     .sector_bytes = KB64, .subsector_bytes = KB4, .protect_bits = 0x3C, .protect_unit_log2 = 9, .four_byte = true,
     .chip_erase_60 = true},
    {.name = "MX66L51235", .maker = 0xC2, .memory_type = 0x20, .capacity = 0x1A, .size_bytes = 64 * MB,
     .sector_bytes = KB64, .subsector_bytes = KB4, .protect_bits = 0x3C, .protect_unit_log2 = 10, .four_byte = true,
     .chip_erase_60 = true},
    {.name = "MX66U51235", .maker = 0xC2, .memory_type = 0x25, .capacity = 0x3A, .size_bytes = 64 * MB,
     .sector_bytes = KB64, .subsector_bytes = KB4, .protect_bits = 0x3C, .protect_unit_log2 = 10, .four_byte = true,
     .chip_erase_60 = true},
    {.name = "MX66_953A", .maker = 0xC2, .memory_type = 0x95, .capacity = 0x3A, .size_bytes = 64 * MB,
     .sector_bytes = KB64, .subsector_bytes = KB4, .protect_bits = 0x3C, .protect_unit_log2 = 10, .four_byte = true,
     .chip_erase_60 = true},
    {.name = "MX66U1G45", .maker = 0xC2, .memory_type = 0x25, .capacity = 0x3B, .size_bytes = 128 * MB,
     .sector_bytes = KB64, .subsector_bytes = KB4, .protect_bits = 0x3C, .protect_unit_log2 = 11, .four_byte = true,
     .chip_erase_60 = true},
    {.name = "MX66_953B", .maker = 0xC2, .memory_type = 0x95, .capacity = 0x3B, .size_bytes = 128 * MB,
     .sector_bytes = KB64, .subsector_bytes = KB4, .protect_bits = 0x3C, .protect_unit_log2 = 11, .four_byte = true,
     .chip_erase_60 = true},
    {.name = "MX66U2G45", .maker = 0xC2, .memory_type = 0x25, .capacity = 0x3C, .size_bytes = 256 * MB,
     .sector_bytes = KB64, .subsector_bytes = KB4, .protect_bits = 0x3C, .protect_unit_log2 = 12, .four_byte = true,
     .chip_erase_60 = true},
    {.name = "MX66_953C", .maker = 0xC2, .memory_type = 0x95, .capacity = 0x3C, .size_bytes = 256 * MB,
     .sector_bytes = KB64, .subsector_bytes = KB4, .protect_bits = 0x3C, .protect_unit_log2 = 12, .four_byte = true,
     .chip_erase_60 = true},
    // Spansion: the configuration register (bit 1 quad enable) follows the status byte of 0x01;
    // the fifth identification byte tells 64 KB sectors (0x01) from 256 KB ones (0x00). Three
    // block-protect bits, level 1 the last 64th, or the first with the one-time top/bottom bit 5
    // of the configuration register set.
    {.name = "S25FL032P", .maker = 0x01, .memory_type = 0x02, .capacity = 0x15, .id4 = 0x4D, .id5 = 0x00,
     .size_bytes = 4 * MB, .sector_bytes = KB64, .protect_bits = 0x1C, .config_top_bottom_bit = 0x20,
     .protect_unit_log2 = 6, .config_register = true, .chip_erase_60 = true},
    {.name = "S25FL064P", .maker = 0x01, .memory_type = 0x02, .capacity = 0x16, .id4 = 0x4D, .id5 = 0x00,
     .size_bytes = 8 * MB, .sector_bytes = KB64, .protect_bits = 0x1C, .config_top_bottom_bit = 0x20,
     .protect_unit_log2 = 6, .config_register = true, .chip_erase_60 = true},
    {.name = "S25FL128S", .maker = 0x01, .memory_type = 0x20, .capacity = 0x18, .id4 = 0x4D, .id5 = 0x01,
     .size_bytes = 16 * MB, .sector_bytes = KB64, .protect_bits = 0x1C, .config_top_bottom_bit = 0x20,
     .protect_unit_log2 = 6, .config_register = true, .chip_erase_60 = true, .four_byte_opcodes = true},
    {.name = "S25FL128S_256K", .maker = 0x01, .memory_type = 0x20, .capacity = 0x18, .id4 = 0x4D, .id5 = 0x00,
     .size_bytes = 16 * MB, .sector_bytes = KB256, .protect_bits = 0x1C, .config_top_bottom_bit = 0x20,
     .protect_unit_log2 = 6, .config_register = true, .chip_erase_60 = true, .four_byte_opcodes = true},
    {.name = "S25FL256S_256K", .maker = 0x01, .memory_type = 0x02, .capacity = 0x19, .id4 = 0x4D, .id5 = 0x00,
     .size_bytes = 32 * MB, .sector_bytes = KB256, .protect_bits = 0x1C, .config_top_bottom_bit = 0x20,
     .protect_unit_log2 = 6, .config_register = true, .four_byte = true, .chip_erase_60 = true,
     .four_byte_opcodes = true},
    {.name = "S25FL512S", .maker = 0x01, .memory_type = 0x02, .capacity = 0x20, .id4 = 0x4D, .id5 = 0x00,
     .size_bytes = 64 * MB, .sector_bytes = KB256, .protect_bits = 0x1C, .config_top_bottom_bit = 0x20,
     .protect_unit_log2 = 6, .config_register = true, .four_byte = true, .chip_erase_60 = true,
     .four_byte_opcodes = true},
    // Winbond: status register 2 (bit 1 quad enable) as the configuration register. Three
    // block-protect bits and the top/bottom bit 5; level 1 the last 64th, at least one 64 KB block.
    {.name = "W25Q40", .maker = 0xEF, .memory_type = 0x40, .capacity = 0x13, .size_bytes = MB / 2,
     .sector_bytes = KB64, .subsector_bytes = KB4, .protect_bits = 0x1C, .top_bottom_bit = 0x20,
     .protect_unit_log2 = 3, .config_register = true, .chip_erase_60 = true},
    {.name = "W25Q80", .maker = 0xEF, .memory_type = 0x40, .capacity = 0x14, .size_bytes = 1 * MB,
     .sector_bytes = KB64, .subsector_bytes = KB4, .protect_bits = 0x1C, .top_bottom_bit = 0x20,
     .protect_unit_log2 = 4, .config_register = true, .chip_erase_60 = true},
    {.name = "W25Q16", .maker = 0xEF, .memory_type = 0x40, .capacity = 0x15, .size_bytes = 2 * MB,
     .sector_bytes = KB64, .subsector_bytes = KB4, .protect_bits = 0x1C, .top_bottom_bit = 0x20,
     .protect_unit_log2 = 5, .config_register = true, .chip_erase_60 = true},
    {.name = "W25Q32", .maker = 0xEF, .memory_type = 0x40, .capacity = 0x16, .size_bytes = 4 * MB,
     .sector_bytes = KB64, .subsector_bytes = KB4, .protect_bits = 0x1C, .top_bottom_bit = 0x20,
     .protect_unit_log2 = 6, .config_register = true, .chip_erase_60 = true},
    {.name = "W25Q64", .maker = 0xEF, .memory_type = 0x40, .capacity = 0x17, .size_bytes = 8 * MB,
     .sector_bytes = KB64, .subsector_bytes = KB4, .protect_bits = 0x1C, .top_bottom_bit = 0x20,
     .protect_unit_log2 = 6, .config_register = true, .chip_erase_60 = true},
    {.name = "W25Q128", .maker = 0xEF, .memory_type = 0x40, .capacity = 0x18, .size_bytes = 16 * MB,
     .sector_bytes = KB64, .subsector_bytes = KB4, .protect_bits = 0x1C, .top_bottom_bit = 0x20,
     .protect_unit_log2 = 6, .config_register = true, .chip_erase_60 = true},
};

// The numeric keys of an active_serial line and the largest value each takes.
struct KEY
{
    // Matched exactly, case included, against the key of the option.
    const char* name;
    // Inclusive: create() refuses only values above it.
    unsigned long long max;
};
// The limits also protect the casts in create(): each value that passes fits the type it is
// narrowed to, for instance 0xFFFF for the 16-bit nvcr. A new key needs a limit that fits its
// setter. The flash key is absent because its value is a part name and is handled before this
// table is searched.
constexpr KEY KEYS[] = {
    {"size", 0x8000000},  // bytes, up to 1 Gbit; 0: the part's own size
    {"status", 0xFF},      {"config", 0xFF},      {"nvcr", 0xFFFF},
    {"stays_busy", 1},     {"stuck_quad", 1},     {"busy_reads", 1000000},
};

} // namespace

// One table serves all parts, so a handler for an opcode that only some parts have must test the
// part's description itself and return without effect on the others. Opcodes 0x35 and 0x3F share
// read_config, which compares the opcode with the one the part uses. Each opcode may appear once,
// since run() stops at the first match.
const SIM_SERIAL_FLASH::OPCODE SIM_SERIAL_FLASH::OPCODES[] = {
    {0x06, &SIM_SERIAL_FLASH::write_enable},    {0x04, &SIM_SERIAL_FLASH::write_disable},
    {0x05, &SIM_SERIAL_FLASH::read_status},     {0x70, &SIM_SERIAL_FLASH::read_flag_status},
    {0x35, &SIM_SERIAL_FLASH::read_config},     {0xB5, &SIM_SERIAL_FLASH::read_nv_config},
    {0x3F, &SIM_SERIAL_FLASH::read_config},     {0x3E, &SIM_SERIAL_FLASH::write_own_config},
    {0x01, &SIM_SERIAL_FLASH::write_status},    {0xB1, &SIM_SERIAL_FLASH::write_nv_config},
    {0x9F, &SIM_SERIAL_FLASH::read_jedec},      {0xAB, &SIM_SERIAL_FLASH::read_silicon_id},
    {0x02, &SIM_SERIAL_FLASH::page_program},    {0xAD, &SIM_SERIAL_FLASH::word_program},
    {0xD8, &SIM_SERIAL_FLASH::sector_erase},    {0xC7, &SIM_SERIAL_FLASH::bulk_erase},
    {0x03, &SIM_SERIAL_FLASH::read},            {0x0B, &SIM_SERIAL_FLASH::fast_read},
    {0xB7, &SIM_SERIAL_FLASH::enter_four_byte}, {0xE9, &SIM_SERIAL_FLASH::exit_four_byte},
    {0x17, &SIM_SERIAL_FLASH::write_bank_register},
    {0x12, &SIM_SERIAL_FLASH::page_program_4},  {0x13, &SIM_SERIAL_FLASH::read_4},
    {0xDC, &SIM_SERIAL_FLASH::sector_erase_4},  {0x20, &SIM_SERIAL_FLASH::subsector_erase},
    {0x60, &SIM_SERIAL_FLASH::bulk_erase_60},
};

// Returns a pointer into the static table, valid for the whole run, or null for a name that no row
// has. The comparison is exact.
const SIM_SERIAL_FLASH_PART* sim_serial_flash_part(const std::string& name)
{
    for (const SIM_SERIAL_FLASH_PART& part : PARTS)
        if (name == part.name)
            return &part;
    return nullptr;
}

// A view of the static table in its own order; nothing is copied and the span stays valid for the
// whole run.
std::span<const SIM_SERIAL_FLASH_PART> sim_serial_flash_parts()
{
    return PARTS;
}

// Finds a part by its first three or all five identification bytes; C2,20,18 gives MX25L12835.
// Three bytes can fit several rows, and then the first one wins: 01,02,19 gives S25FL256S, while
// 01,02,19,4D,00 reaches S25FL256S_256K.
const SIM_SERIAL_FLASH_PART* sim_serial_flash_part_by_id(const std::vector<uint8_t>& id)
{
    // The comparison below reads as many bytes of own as id has, so a length above five would run
    // past that array, and an empty id would match the first part that identifies itself.
    if (id.size() != 3 && id.size() != 5)
        return nullptr;
    for (const SIM_SERIAL_FLASH_PART& part : PARTS) {
        if (part.maker == 0xFF)  // answers no identification
            continue;
        const uint8_t own[] = {part.maker, part.memory_type, part.capacity, part.id4, part.id5};
        if (std::equal(id.begin(), id.end(), own))
            return &part;
    }
    return nullptr;
}

// Builds a flash from the options of a description line. The first problem found ends the work
// with a null result and a message in error; on success error is left as it was. Options are
// visited in the order of the map, so with several bad keys the alphabetically first is reported.
std::unique_ptr<SIM_SERIAL_FLASH> SIM_SERIAL_FLASH::create(const std::map<std::string, std::string>& options,
                                                           std::string& error)
{
    const auto flash = options.find("flash");
    const SIM_SERIAL_FLASH_PART* part = flash == options.end() ? nullptr : sim_serial_flash_part(flash->second);
    if (!part) {
        error = flash == options.end() ? "an active-serial flash needs flash=PART"
                                       : "unknown serial flash '" + flash->second + "'";
        return nullptr;
    }
    // Looking up a key that was not given inserts 0. That is the wanted default for size (the
    // part's own size), stuck_quad and stays_busy. The other keys are tested with options.count(),
    // because there a 0 that was given differs from no value at all.
    std::map<std::string, unsigned long long> numbers;
    for (const auto& [key, value] : options) {
        if (key == "flash")
            continue;
        const std::string& name = key;  // clang 14 cannot capture a structured binding
        const KEY* row = std::find_if(std::begin(KEYS), std::end(KEYS), [&](const KEY& k) { return name == k.name; });
        if (row == std::end(KEYS)) {
            error = "unknown active-serial key '" + key + "'";
            return nullptr;
        }
        if (!sim_parse_number(value, numbers[key])) {
            error = "'" + value + "' is not a number for " + key;
            return nullptr;
        }
        if (numbers[key] > row->max) {
            error = key + " " + value + " is larger than " + sim_hex(row->max) + ", the most it can be";
            return nullptr;
        }
    }
    auto model = std::make_unique<SIM_SERIAL_FLASH>(*part, static_cast<uint32_t>(numbers["size"]));
    // status=0 has to reach the model: KRNS4_WORD powers up with 0x1C, and without the count test
    // an explicit 0 could not be told from a missing key.
    if (options.count("status"))
        model->set_status(static_cast<uint8_t>(numbers["status"]));
    if (options.count("config"))
        model->set_config_register(static_cast<uint8_t>(numbers["config"]));
    if (options.count("nvcr"))
        model->set_nv_config(static_cast<uint16_t>(numbers["nvcr"]));
    // Comes after nvcr so that it clears bit 3 of whatever value was set there: 0xFFFF becomes
    // 0xFFF7. In the opposite order an nvcr option would undo it.
    if (numbers["stuck_quad"])
        model->set_nv_config(model->nv_config() & ~0x08);
    model->set_stays_busy(numbers["stays_busy"] != 0);
    // A given 0 is meaningful here: the flash then reports ready at the first status read after a
    // write.
    if (options.count("busy_reads"))
        model->set_busy_reads(static_cast<unsigned>(numbers["busy_reads"]));
    return model;
}

// A size of 0 selects the part's own size. Any other size replaces it everywhere: addresses wrap
// at m_size and the protected area is a fraction of m_size, not of the size in the table.
SIM_SERIAL_FLASH::SIM_SERIAL_FLASH(const SIM_SERIAL_FLASH_PART& part, uint32_t size_bytes)
    : m_part(part), m_size(size_bytes ? size_bytes : part.size_bytes), m_status(part.power_up_status)
{
}

// Direct access to the array, without a command. A range that does not fit entirely gives an empty
// vector, not the part of it that exists.
std::vector<uint8_t> SIM_SERIAL_FLASH::bytes(uint64_t address, uint64_t n) const
{
    return in_range(address, n) ? m_memory.bytes(address, n) : std::vector<uint8_t>{};
}

// Fills the array directly: no write enable, no protection check, no busy time and no command
// count. Data that would not fit entirely is dropped as a whole.
void SIM_SERIAL_FLASH::load(uint64_t address, const std::vector<uint8_t>& data)
{
    if (in_range(address, data.size()))
        m_memory.write(address, data.data(), data.size());
}

// The counterpart of create(): writes an options text holding the part and just those values that
// differ from their defaults, such as "flash=KRNS4 size=262144" for a KRNS4 cut to 256 KB. A
// setting added to create() needs a line here too, or it is lost when a flash is described and
// built again.
std::string SIM_SERIAL_FLASH::as_description() const
{
    std::string text = std::string("flash=") + m_part.name;
    if (m_size != m_part.size_bytes)
        text += " size=" + std::to_string(m_size);
    // The whole register is compared, so a write enable that is still pending shows up in the text
    // as well.
    if (m_status != m_part.power_up_status)
        text += " status=" + sim_hex(m_status);
    if (m_config != 0)
        text += " config=" + sim_hex(m_config);
    // The erased value 0xFFFF is left out. A flash made with stuck_quad=1 is described by the
    // resulting nvcr value, which create() turns into the same state.
    if (m_nv_config != 0xFFFF)
        text += " nvcr=" + sim_hex(m_nv_config);
    if (m_stays_busy)
        text += " stays_busy=1";
    // The 2 is the count that goes unmentioned, so it has to equal the initial value of the
    // member; otherwise the text would build a flash with another busy time.
    if (m_busy_after_write != 2)
        text += " busy_reads=" + std::to_string(m_busy_after_write);
    return text;
}

// Counts by opcode, known to the model or not. as_command counts before it looks at the protocol,
// while multi_io_command counts only what arrives at the flash's current width.
unsigned SIM_SERIAL_FLASH::command_count(uint8_t opcode) const
{
    return m_counts[opcode];
}

// The single-line way in. The caller's answer buffer must hold answer_bits rounded up to whole
// bytes, and may be null when no answer is wanted.
void SIM_SERIAL_FLASH::as_command(const unsigned char* command, unsigned command_bits, unsigned char* answer,
                                  unsigned answer_bits)
{
    // Rounded up: 12 answer bits take two bytes.
    const unsigned answer_bytes = (answer_bits + 7) / 8;
    // Done before anything else, so a command that is too short, unknown, refused or sent in the
    // wrong protocol reads as 0xFF. Handlers rely on this and simply return when they have nothing
    // to answer.
    if (answer)
        std::fill(answer, answer + answer_bytes, 0xFF);
    if (!command || command_bits < 8)
        return;
    // Command bits are rounded down, so 47 bits give five bytes and the incomplete sixth is
    // ignored. With a null answer the length is 0, which makes the fills and copies in the
    // handlers do nothing.
    const COMMAND view{command, command_bits / 8, answer, answer ? answer_bytes : 0};
    ++m_counts[command[0]];
    // A flash left in a multi-line protocol does not act on single-line commands; the command has
    // been counted, and the answer stays 0xFF.
    if (m_protocol_width == 1)
        run(view);
}

// The way in for commands sent over several lines at once. It acts only when width is the one the
// flash is in, so a driver that does not know the state can try one width after another and the
// wrong ones change nothing.
void SIM_SERIAL_FLASH::multi_io_command(const unsigned char* command, unsigned command_bits, unsigned width)
{
    constexpr uint8_t WRITE_ENHANCED_VOLATILE_CONFIG = 0x61;
    constexpr uint8_t MULTI_IO_DISABLED = 0xC0;
    if (!command || command_bits < 8 || width != m_protocol_width)
        return;
    // There is no answer buffer on this path. A read sent here returns nothing, yet its side
    // effects remain: a status read still runs down the busy count.
    const COMMAND view{command, command_bits / 8, nullptr, 0};
    ++m_counts[command[0]];
    // Handled here and absent from OPCODES, so on the single-line path 0x61 has no effect. Without
    // its data byte it goes on to run(), which finds no handler for it.
    if (command[0] == WRITE_ENHANCED_VOLATILE_CONFIG && view.n_bytes > 1) {
        // register_writable() stands first so that the write enable is spent whatever the value.
        // Both upper bits must be set to return to one line: 0xFF does it, 0x7F leaves the
        // protocol as it is.
        if (register_writable() && (command[1] & MULTI_IO_DISABLED) == MULTI_IO_DISABLED)
            sim_keep(m_protocol_width, 1u);
        return;
    }
    run(view);
}

// Expects at least one byte, which both callers make sure of. An opcode without a handler ends
// here with no effect.
void SIM_SERIAL_FLASH::run(const COMMAND& command)
{
    for (const OPCODE& entry : OPCODES)
        if (entry.opcode == command.bytes[0]) {
            (this->*entry.handler)(command);
            return;
        }
}

// ---- Helpers ----

uint32_t SIM_SERIAL_FLASH::address_at(const COMMAND& command, unsigned first, unsigned n_address_bytes) const
{
    // Most significant byte first: 12 34 56 gives 0x123456. A byte the command does not have
    // counts as 0, so a reading past its end is impossible; the handlers check the length
    // beforehand.
    uint32_t address = 0;
    for (unsigned i = 0; i < n_address_bytes; ++i)
        address = address << 8 | (first + i < command.n_bytes ? command.bytes[first + i] : 0);
    return address;
}

// Takes the write enable a write needs; false (counted as refused) when the write cannot happen: no
// write enable, an array write into the protected area or while the part is stuck in the quad
// protocol. A write refused for protection sets the flag-status register's protection error.
bool SIM_SERIAL_FLASH::writable(bool refused_as_protected, bool stuck)
{
    // Sampled before the next line clears it. The enable is used up even when the write is then
    // refused, so a driver has to send 0x06 again before it retries.
    const bool enabled = m_status & STATUS_WRITE_ENABLE;
    sim_keep(m_status, static_cast<uint8_t>(m_status & ~STATUS_WRITE_ENABLE));
    // Depends on the protection alone; the flag is set whether or not write enable was on.
    if (refused_as_protected)
        m_flag_status |= FLAG_PROTECTION_ERROR;
    // However many reasons apply, a write counts as one refusal.
    if (!enabled || refused_as_protected || stuck) {
        ++m_refused;
        return false;
    }
    return true;
}

// Register writes need only the write enable. The block-protect bits and the stuck quad protocol
// do not stop them, so protection can be lifted and the non-volatile configuration rewritten on a
// flash whose array refuses writes.
bool SIM_SERIAL_FLASH::register_writable()
{
    return writable(false, false);
}

// The range must be everything the write could change, not just the bytes sent: one protected byte
// in it refuses the whole write. The quad protocol matters only on parts that have the
// non-volatile configuration register.
bool SIM_SERIAL_FLASH::array_writable(uint64_t address, uint64_t n)
{
    return writable(touches_protected_area(address, n), m_part.nv_config && stuck_in_quad_protocol());
}

// The status register's protect bits, the lowest first, as one number.
unsigned SIM_SERIAL_FLASH::protect_level() const
{
    // The protect bits need not be adjacent. With protect_bits 0x5C (bits 2, 3, 4 and 6) the
    // weights are 1, 2, 4 and 8, so a status of 0x44 gives 1 + 8 = level 9.
    unsigned level = 0, weight = 1;
    for (unsigned bit = 0; bit < 8; ++bit) {
        if ((m_part.protect_bits >> bit & 1) == 0)
            continue;
        if (m_status >> bit & 1)
            level |= weight;
        // Grows for each protect bit the part has, set or clear; advancing it only for set bits
        // would turn the level into a mere count.
        weight <<= 1;
    }
    return level;
}

// Turns the level into a half-open range, start included and end not. Level 1 covers one unit and
// each further level doubles it: KRNQ128 at level 3 has 16 MB >> (8 - 2) = 256 KB, so 0xFC0000 up
// to 0x1000000, or 0 up to 0x40000 with the top/bottom bit set.
SIM_SERIAL_FLASH::AREA SIM_SERIAL_FLASH::protected_area() const
{
    const unsigned level = protect_level();
    // Must come before the subtraction below, which would wrap round for level 0.
    if (level == 0)
        return {0, 0};
    const unsigned doublings = level - 1;
    // Once the doublings reach the unit's exponent the whole array is covered: level 7 with an
    // exponent of 6 gives 6 doublings and everything. The test also keeps the shift count from
    // going negative. With an exponent of 0 any level from 1 up protects the whole array.
    const uint64_t bytes = doublings < m_part.protect_unit_log2
                               ? uint64_t(m_size) >> (m_part.protect_unit_log2 - doublings)
                               : uint64_t(m_size);
    // The part's description says which register holds the bit; a mask of 0 never matches. Either
    // one moves the area to the bottom of the array.
    if ((m_status & m_part.top_bottom_bit) || (m_config & m_part.config_top_bottom_bit))
        return {0, bytes};
    return {m_size - bytes, m_size};
}

// Two half-open ranges overlap when each starts before the other ends. An empty write touches
// nothing, and the empty area {0, 0} is never touched because no address lies below 0. The sum is
// 64 bits wide, so it does not wrap near the top of a 32-bit address.
bool SIM_SERIAL_FLASH::touches_protected_area(uint64_t address, uint64_t n) const
{
    const AREA area = protected_area();
    return n != 0 && address < area.end && area.start < address + n;
}

// Every write that took place (array, status, configuration) ends here.
void SIM_SERIAL_FLASH::start_busy()
{
    // The writes that end here assign their registers directly or go through m_memory, so the
    // change is reported once for them at this point.
    sim_state_changed();
    // The number of status reads that will still say busy: with 2, the first two read_status
    // commands report busy and the third ready. A new write starts the count again and does not
    // add to what was left.
    m_busy_reads = m_busy_after_write;
    m_busy_for_ever = m_stays_busy;
}

// For page programs and erases. Register writes and word programs call start_busy() directly and
// so owe no flag-status read.
void SIM_SERIAL_FLASH::start_array_write()
{
    start_busy();
    // On parts with this trait write_enable does nothing until read_flag_status has run, so a
    // driver that skips that read gets its next write refused.
    m_flag_read_owed = m_part.flag_read_after_write;
}

// Repeats one value over the whole answer, as a register read that is clocked on keeps giving the
// same byte. Does nothing for an answer of length 0.
void SIM_SERIAL_FLASH::answer_bytes(const COMMAND& command, uint8_t value)
{
    std::fill(command.answer, command.answer + command.answer_bytes, value);
}

// Programming clears bits and never sets them: the new bytes are ANDed into the old.
void SIM_SERIAL_FLASH::program_byte(uint32_t address, uint8_t value)
{
    // The address is taken modulo the array size, so callers may step past the end: in a 512 KB
    // flash address 0x80000 lands on 0.
    m_memory.program(address % m_size, &value, 1);
}

// Does not wrap: the caller must keep the whole run inside the array, as program_page does by
// using it only for pages that fit.
void SIM_SERIAL_FLASH::program_bytes(uint32_t address, const uint8_t* values, unsigned count)
{
    m_memory.program(address, values, count);
}

// ---- Registers ----

void SIM_SERIAL_FLASH::write_enable(const COMMAND&)
{
    // The command is dropped without an error or a refusal count; the refusal shows at the next
    // write, which finds no write enable.
    if (m_flag_read_owed)
        return;
    sim_keep(m_status, static_cast<uint8_t>(m_status | STATUS_WRITE_ENABLE));
}

// Besides dropping the write enable this closes a word-program sequence, after which a word
// without an address is refused.
void SIM_SERIAL_FLASH::write_disable(const COMMAND&)
{
    sim_keep(m_status, static_cast<uint8_t>(m_status & ~STATUS_WRITE_ENABLE));
    m_word_sequence = false;
}

void SIM_SERIAL_FLASH::read_status(const COMMAND& command)
{
    // Taken before the count goes down, so the read that uses up the last one still reports busy.
    // m_busy_for_ever keeps the flash busy whatever the count.
    const bool busy = m_busy_for_ever || m_busy_reads > 0;
    if (m_busy_reads > 0)
        --m_busy_reads;
    answer_bytes(command, static_cast<uint8_t>(busy ? (m_status | STATUS_BUSY) : (m_status & ~STATUS_BUSY)));
}

// Looks at the busy count without running it down, and settles the flag read owed after an array
// write, so that write_enable works again.
void SIM_SERIAL_FLASH::read_flag_status(const COMMAND& command)
{
    const bool busy = m_busy_for_ever || m_busy_reads > 0;
    m_flag_read_owed = false;
    answer_bytes(command, static_cast<uint8_t>(busy ? (m_flag_status & ~FLAG_READY) : (m_flag_status | FLAG_READY)));
}

// Reached through 0x35 and 0x3F. A part answers only to its own opcode; the other one, or a part
// without the register, leaves the answer at 0xFF.
void SIM_SERIAL_FLASH::read_config(const COMMAND& command)
{
    if (m_part.config_register && command.bytes[0] == config_read_opcode())
        answer_bytes(command, m_config);
}

void SIM_SERIAL_FLASH::write_own_config(const COMMAND& command)
{
    // register_writable() has to be the last test because it spends the write enable and may count
    // a refusal. A part without this command, or a command without its data byte, thus leaves the
    // write enable on.
    if (!m_part.own_config_command || command.n_bytes < 2 || !register_writable())
        return;
    m_config = written_config(command.bytes[1]);
    start_busy();
}

// A one-time bit once set stays set.
uint8_t SIM_SERIAL_FLASH::written_config(uint8_t value) const
{
    // With a one-time bit of 0x20 already set, writing 0x02 stores 0x22. On parts whose mask is 0
    // the value is stored as it comes.
    return static_cast<uint8_t>(value | (m_config & m_part.config_top_bottom_bit));
}

// The low byte goes out first: 0xFFF7 reads as F7 FF. Unlike the one-byte registers the value is
// not repeated; answer bytes after the second stay 0xFF.
void SIM_SERIAL_FLASH::read_nv_config(const COMMAND& command)
{
    if (!m_part.nv_config)
        return;
    if (command.answer_bytes > 0)
        command.answer[0] = static_cast<uint8_t>(m_nv_config);
    if (command.answer_bytes > 1)
        command.answer[1] = static_cast<uint8_t>(m_nv_config >> 8);
}

void SIM_SERIAL_FLASH::write_status(const COMMAND& command)
{
    // The length is tested first, so a bare opcode does not cost the write enable.
    if (command.n_bytes < 2 || !register_writable())
        return;
    // Busy and write enable cannot be written: 0x1F is stored as 0x1C. The protect bits take
    // effect from the next command on.
    m_status = static_cast<uint8_t>(command.bytes[1] & ~(STATUS_BUSY | STATUS_WRITE_ENABLE));
    // The second data byte is optional; without it the configuration register keeps its value.
    // Parts that have their own command for that register ignore the byte.
    if (m_part.config_register && !m_part.own_config_command && command.n_bytes > 2)
        m_config = written_config(command.bytes[2]);
    start_busy();
}

void SIM_SERIAL_FLASH::write_nv_config(const COMMAND& command)
{
    // Both data bytes are required. A shorter command changes nothing and leaves the write enable
    // on, because register_writable() is not reached.
    if (!m_part.nv_config || command.n_bytes < 3 || !register_writable())
        return;
    // Low byte first, the order in which read_nv_config gives the value back.
    m_nv_config = static_cast<uint16_t>(command.bytes[1] | command.bytes[2] << 8);
    start_busy();
}

// Copies at most the five bytes there are: a three-byte answer gets maker, type and capacity, and
// bytes after the fifth keep their 0xFF.
void SIM_SERIAL_FLASH::read_jedec(const COMMAND& command)
{
    const uint8_t id[] = {m_part.maker, m_part.memory_type, m_part.capacity, m_part.id4, m_part.id5};
    std::copy_n(id, std::min(5u, command.answer_bytes), command.answer);
}

// Answers as soon as the opcode is there; any bytes that follow it are not looked at. Parts
// without a silicon ID leave 0xFF.
void SIM_SERIAL_FLASH::read_silicon_id(const COMMAND& command)
{
    if (m_part.silicon_id != NO_ID)
        answer_bytes(command, static_cast<uint8_t>(m_part.silicon_id));
}

// Needs and spends a write enable, but does not start a busy time. Afterwards the commands that
// use address_bytes() expect one more address byte, so driver and flash must agree on the mode or
// addresses and data shift by a byte.
void SIM_SERIAL_FLASH::enter_four_byte(const COMMAND&)
{
    if (m_part.four_byte && register_writable())
        sim_keep(m_four_byte, true);
}

void SIM_SERIAL_FLASH::exit_four_byte(const COMMAND&)
{
    if (m_part.four_byte && register_writable())
        sim_keep(m_four_byte, false);
}

// Reaches the same mode as 0xB7 and 0xE9 by another route, for parts with both a configuration
// register and four-byte addresses. It asks for no write enable and leaves a pending one alone.
void SIM_SERIAL_FLASH::write_bank_register(const COMMAND& command)
{
    if (m_part.config_register && m_part.four_byte && command.n_bytes > 1)
        sim_keep(m_four_byte, (command.bytes[1] & BANK_EXTENDED_ADDRESS) != 0);
}

// ---- Program, erase, read ----

void SIM_SERIAL_FLASH::page_program(const COMMAND& command)
{
    // The address length follows the current mode, so the same opcode takes data from byte 4 or
    // from byte 5 on.
    program_page(command, address_bytes());
}

// Four address bytes whatever the mode. Parts without these opcodes ignore the command: no refusal
// is counted and the write enable stays.
void SIM_SERIAL_FLASH::page_program_4(const COMMAND& command)
{
    if (m_part.four_byte_opcodes)
        program_page(command, 4);
}

void SIM_SERIAL_FLASH::program_page(const COMMAND& command, unsigned n_address_bytes)
{
    const unsigned data = 1 + n_address_bytes;
    // A command cut off inside its address is ignored. One that ends right after the address
    // passes: it spends the write enable and starts a busy time without programming a byte.
    if (command.n_bytes < data)
        return;
    // Address bits beyond the array are dropped, so a higher address reaches a cell again from the
    // start.
    const uint32_t address = address_at(command, 1, n_address_bytes) % m_size;
    const uint32_t page_start = address - address % m_part.page_bytes;
    // Protection is checked for the full page because data can wrap to any of its bytes. The
    // length is cut at the end of the array for a page that does not fit.
    if (!array_writable(page_start, std::min<uint64_t>(m_part.page_bytes, m_size - page_start)))
        return;
    if (page_start + m_part.page_bytes <= m_size) {
        // Data past the page's end wraps to its start: at most a few runs of whole bytes.
        uint32_t offset = address - page_start;
        // With 256-byte pages, four bytes sent to offset 0xFE go out in two runs: two bytes to
        // 0xFE and 0xFF, then, with offset reset to 0, two bytes to 0x00 and 0x01. Bytes that wrap
        // on to an already programmed cell are ANDed into it.
        for (unsigned i = data; i < command.n_bytes; offset = 0) {
            const unsigned run = std::min(command.n_bytes - i, m_part.page_bytes - offset);
            program_bytes(page_start + offset, command.bytes + i, run);
            i += run;
        }
    } else {
        // A page cut by the end of an array of an odd size wraps round the array as well.
        for (unsigned i = data; i < command.n_bytes; ++i)
            program_byte(page_start + (address - page_start + (i - data)) % m_part.page_bytes, command.bytes[i]);
    }
    // Array timing even when no data byte was sent, since the write enable has been spent by then.
    start_array_write();
}

// Takes two forms: six bytes (opcode, three address bytes, two data bytes) open a sequence, and
// three bytes (opcode, two data bytes) program the next word of it. m_word_address carries the
// position from one command to the next.
void SIM_SERIAL_FLASH::word_program(const COMMAND& command)
{
    if (!m_part.word_program)
        return;
    if (command.n_bytes == 6) {
        // With an address: a new sequence, which needs write enable; it keeps it until 0x04.
        const uint32_t address = uint32_t(command.bytes[1]) << 16 | command.bytes[2] << 8 | command.bytes[3];
        // Clears the write enable as a side effect. If it refuses, an earlier sequence and its
        // address are left as they were.
        if (!array_writable(address % m_size, 2))
            return;
        // Puts back what array_writable() has just taken, so the status shows write enable for as
        // long as the sequence is open.
        m_status |= STATUS_WRITE_ENABLE;
        m_word_address = address;
        m_word_sequence = true;
    } else if (command.n_bytes != 3 || !m_word_sequence || touches_protected_area(m_word_address % m_size, 2)) {
        // Reached for any other length, for a word without an open sequence, and for a next word
        // in the protected area. The sequence stays open and the address does not move.
        ++m_refused;
        return;
    }
    // The data are the last two bytes in both forms: index 4 of six, index 1 of three.
    const unsigned data = command.n_bytes - 2;
    // program_byte() wraps each byte by itself, so m_word_address may run on past the end of the
    // array.
    program_byte(m_word_address, command.bytes[data]);
    program_byte(m_word_address + 1, command.bytes[data + 1]);
    m_word_address += 2;
    // A plain busy time: a sequence depends on its next word being accepted without a new write
    // enable, so no flag read is made due here.
    start_busy();
}

void SIM_SERIAL_FLASH::sector_erase(const COMMAND& command)
{
    erase_block(command, address_bytes(), m_part.sector_bytes);
}

void SIM_SERIAL_FLASH::sector_erase_4(const COMMAND& command)
{
    if (m_part.four_byte_opcodes)
        erase_block(command, 4, m_part.sector_bytes);
}

// A subsector size of 0 marks a part without this erase. The test also keeps a zero divisor out of
// erase_block().
void SIM_SERIAL_FLASH::subsector_erase(const COMMAND& command)
{
    if (m_part.subsector_bytes != 0)
        erase_block(command, address_bytes(), m_part.subsector_bytes);
}

// Shared by the sector and subsector erases. Any address inside a block selects it: 0x12345 with
// 64 KB blocks erases 0x10000 up to 0x20000. Bytes after the address are ignored.
void SIM_SERIAL_FLASH::erase_block(const COMMAND& command, unsigned n_address_bytes, uint32_t block_bytes)
{
    if (command.n_bytes < 1 + n_address_bytes)
        return;
    const uint32_t address = address_at(command, 1, n_address_bytes) % m_size;
    const uint32_t start = address - address % block_bytes;
    // The sum is formed in 64 bits before it is cut to the array size, so a last block that is
    // only partly there ends at the array's end.
    const uint32_t end = std::min<uint64_t>(uint64_t(start) + block_bytes, m_size);
    // A block that only partly overlaps the protected area is refused as a whole.
    if (!array_writable(start, end - start))
        return;
    m_memory.erase(start, end - start);
    start_array_write();
}

// Refused while any protect bit is set, however small the area they protect.
void SIM_SERIAL_FLASH::bulk_erase(const COMMAND&)
{
    // Goes to writable() directly because the level decides here, not an address range. A refusal
    // for protection sets the flag-status error just as a sector erase would.
    if (!writable(protect_level() != 0, m_part.nv_config && stuck_in_quad_protocol()))
        return;
    m_memory.clear();
    start_array_write();
}

// A second opcode for the same erase. On parts without it the command has no effect and the write
// enable stays on.
void SIM_SERIAL_FLASH::bulk_erase_60(const COMMAND& command)
{
    if (m_part.chip_erase_60)
        bulk_erase(command);
}

// Common to all array reads. Neither protection nor a running busy time is looked at, so an array
// read during the busy count returns the current contents.
void SIM_SERIAL_FLASH::read_from(const COMMAND& command, unsigned n_address_bytes, unsigned dummy_bytes)
{
    // Without the full address and dummy bytes, or while the flash is stuck in the quad protocol,
    // the answer stays at the 0xFF that as_command filled in.
    if (command.n_bytes < 1 + n_address_bytes + dummy_bytes || (m_part.nv_config && stuck_in_quad_protocol()))
        return;
    // A read past the end of the array goes on from its start.
    uint64_t at = address_at(command, 1, n_address_bytes) % m_size;
    // Copies in runs that stop at the array's end: four bytes from 0x1FFFE of a 128 KB flash are
    // two from there and two from address 0. An answer longer than the array goes round it again.
    for (unsigned i = 0; i < command.answer_bytes;) {
        const uint64_t run = std::min<uint64_t>(command.answer_bytes - i, m_size - at);
        m_memory.read(at, command.answer + i, run);
        i += unsigned(run);
        // The first run may start anywhere; each later one starts at 0. Without this the next run
        // would start at the old address again.
        at = 0;
    }
}

void SIM_SERIAL_FLASH::read(const COMMAND& command)
{
    read_from(command, address_bytes(), 0);
}

// Takes four address bytes in either mode; on parts without the opcode the answer stays 0xFF.
void SIM_SERIAL_FLASH::read_4(const COMMAND& command)
{
    if (m_part.four_byte_opcodes)
        read_from(command, 4, 0);
}

// One dummy byte must follow the address. Its value is ignored, but a command that lacks it gets
// no data.
void SIM_SERIAL_FLASH::fast_read(const COMMAND& command)
{
    read_from(command, address_bytes(), 1);
}

// The array and the non-volatile registers for good; the volatile configuration, the address mode
// and the protocol while powered.
void SIM_SERIAL_FLASH::visit_state(SIM_STATE_VISITOR& state)
{
    // The busy count, the flag-status bits, an owed flag read and an open word-program sequence
    // are not handed to the visitor. A new member that must outlive a command session needs a line
    // here, with the lifetime that fits it.
    state.sparse("memory", m_memory, m_size);
    state.number("status", m_status, SIM_KEPT::NON_VOLATILE);
    state.number("nv_config", m_nv_config, SIM_KEPT::NON_VOLATILE);
    state.number("config", m_config, SIM_KEPT::WHILE_POWERED);
    state.flag("four_byte", m_four_byte, SIM_KEPT::WHILE_POWERED);
    state.number("protocol_width", m_protocol_width, SIM_KEPT::WHILE_POWERED, {1, 4});
}
