// One table of the file's shape on every flash road, through pgmrun engage in-process: a block away
// from address 0, two blocks with a gap, two that overlap, a second one past the end, a mask on the
// second child only, two flashes side by side, blocks shorter than a page at an unaligned start and
// two of them in one page or one sector, blocks that end at the flash's last byte or cross from one
// chip select's flash to the next. Each row programs and verifies on a blank device (the flash's
// bytes beside the blocks stay as they were; where the test can load the flash, the device starts
// with a pattern in every byte instead of blank), verifies against a device holding other data, and
// examines with --save, verifies the saved file and programs it onto a blank device.
//
// What a row expects comes from the file's blocks and what the road takes: a road that takes one
// image refuses a file of several blocks or a mask on a later child with 22502 (and, when its image
// lies at 0, a block anywhere else); every road refuses blocks that overlap and a block past the
// end; a 16-bit flash refuses a block at an odd byte; a road that erases whole sectors refuses to
// erase one that holds bytes of a block not asked for. A run that ends with exit 0 leaves every block
// it was asked for at its address; a refused run ends with exit 1 and a message naming the device,
// the device as it was. No run ends in an internal error.
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "pgm/pgme/pgme_npfl_algorithm.h"
#include "platform/proglib/proglib_container.h"
#include "platform/proglib/proglib_file_sections.h"
#include "platform/sim/models/sim_cfi_flash.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_nand_flash.h"
#include "platform/sim/models/sim_npfl_node.h"
#include "platform/sim/models/sim_pfl_node.h"
#include "platform/sim/models/sim_qpfl_node.h"
#include "platform/sim/models/sim_serial_flash.h"
#include "platform/sim/models/sim_sfl_node.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "support/proglib_files.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <string_view>
#include <stdexcept>

// A namespace of its own: the folder's sources are compiled together, and their helpers share names.
namespace file_shape_sweep
{
namespace
{
using BYTES = std::vector<std::uint8_t>;

// ---- The roads: the device behind which a flash sits, and how to read what the flash holds. ----

template <typename NODE>
NODE& loader_node(SIM_WORLD& world)
{
    return dynamic_cast<NODE&>(dynamic_cast<SIM_SRAM_FPGA&>(world.cable(0).chain().device(0)).debug_hub()->node(0));
}

SIM_SDM_STATE& sdm(SIM_WORLD& world)
{
    return dynamic_cast<SIM_SDM_DEVICE&>(world.cable(0).chain().device(0)).state();
}

// Serial flashes take every byte most significant bit first. A table and a plain loop: the sanitizer
// build compiles the tests without optimisation, and a whole card goes through here several times a
// row.
const std::array<std::uint8_t, 256> k_reversed = [] {
    std::array<std::uint8_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte)
        for (unsigned bit = 0; bit < 8; ++bit)
            table[byte] = static_cast<std::uint8_t>(table[byte] | ((byte >> bit) & 1) << (7 - bit));
    return table;
}();

BYTES reversed_bytes(BYTES bytes)
{
    std::uint8_t* byte = bytes.data();
    for (std::size_t i = 0, n = bytes.size(); i < n; ++i)
        byte[i] = k_reversed[byte[i]];
    return bytes;
}

// The n bytes of the image the flash holds from `address` (as the file's blocks give them).
BYTES cfi_held(SIM_WORLD& w, std::uint64_t address, std::size_t n)
{
    return loader_node<SIM_PFL_NODE>(w).flash(0).bytes(address, n);
}
// Two 16-bit flashes side by side on a 32-bit bus: the first takes each word's low half.
BYTES cfi_pair_held(SIM_WORLD& w, std::uint64_t address, std::size_t n)
{
    SIM_PFL_NODE& node = loader_node<SIM_PFL_NODE>(w);
    BYTES bytes(n);
    for (std::size_t i = 0; i < n; ++i)
    {
        const std::uint64_t a = address + i;
        bytes[i] = node.flash(0, unsigned(a % 4 / 2)).byte(a / 4 * 2 + a % 2);
    }
    return bytes;
}
BYTES cfi_held_on_flash(SIM_WORLD& w, unsigned flash, std::uint64_t address, std::size_t n)
{
    return loader_node<SIM_PFL_NODE>(w).flash(flash).bytes(address, n);
}
BYTES nand_held(SIM_WORLD& w, std::uint64_t address, std::size_t n)
{
    SIM_NAND_FLASH& flash = loader_node<SIM_NPFL_NODE>(w).flash();
    const std::uint32_t page_bytes = flash.page_bytes(), per_block = flash.part().pages_per_block;
    BYTES bytes;
    for (std::uint64_t page = address / page_bytes; bytes.size() < n + address % page_bytes; ++page)
    {
        const BYTES& held = flash.page(std::uint32_t(page / per_block), std::uint32_t(page % per_block));
        bytes.insert(bytes.end(), held.begin(), held.begin() + page_bytes);
    }
    return BYTES(bytes.begin() + std::ptrdiff_t(address % page_bytes),
                 bytes.begin() + std::ptrdiff_t(address % page_bytes + n));
}
// The quad-SPI loader's flashes side by side take the image's bytes in turn.
BYTES quad_spi_held(SIM_WORLD& w, std::uint64_t address, std::size_t n)
{
    SIM_QPFL_NODE& node = loader_node<SIM_QPFL_NODE>(w);
    const std::size_t flashes = node.flash_count();
    const std::uint64_t first = address / flashes;
    std::vector<BYTES> held;
    for (std::size_t f = 0; f < flashes; ++f)
        held.push_back(node.flash(f).bytes(first, (address + n + flashes - 1) / flashes - first));
    BYTES bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = held[(address + i) % flashes].at((address + i) / flashes - first);
    return bytes;
}
BYTES serial_flash_held(SIM_WORLD& w, std::uint64_t address, std::size_t n)
{
    return reversed_bytes(loader_node<SIM_SFL_NODE>(w).flash(0)->bytes(address, n));
}
// Two cascaded flashes: the second holds the image from the first's size on.
BYTES serial_cascade_held(SIM_WORLD& w, std::uint64_t address, std::size_t n)
{
    SIM_SFL_NODE& node = loader_node<SIM_SFL_NODE>(w);
    const std::uint64_t flash_bytes = node.flash(0)->size();
    BYTES bytes;
    for (std::uint64_t at = address; at < address + n;)
    {
        const std::uint64_t in_flash = std::min(address + n - at, flash_bytes - at % flash_bytes);
        const BYTES part = node.flash(unsigned(at / flash_bytes))->bytes(at % flash_bytes, in_flash);
        bytes.insert(bytes.end(), part.begin(), part.end());
        at += in_flash;
    }
    return reversed_bytes(bytes);
}
// The SDM's quad-SPI flashes in chip-select order, each holding its equal share of the image one
// after the other; visit(flash, address in it, offset in the range, bytes) for each piece of the
// n bytes from `address`.
template <typename VISIT>
void for_sdm_quad_spi_pieces(SIM_WORLD& w, std::uint64_t address, std::size_t n, VISIT visit)
{
    std::size_t done = 0;
    for (const std::unique_ptr<SIM_SDM_QSPI_FLASH>& flash : sdm(w).qspi)
    {
        if (!flash || done == n)
            continue;
        if (address >= flash->size())
        {
            address -= flash->size();
            continue;
        }
        const std::size_t piece = std::size_t(std::min<std::uint64_t>(n - done, flash->size() - address));
        visit(*flash, address, done, piece);
        done += piece;
        address = 0;
    }
}
BYTES sdm_quad_spi_held(SIM_WORLD& w, std::uint64_t address, std::size_t n)
{
    BYTES bytes(n);
    for_sdm_quad_spi_pieces(w, address, n, [&](SIM_SDM_QSPI_FLASH& flash, std::uint64_t at, std::size_t offset, std::size_t piece) {
        const BYTES held = flash.bytes(at, piece);
        std::copy(held.begin(), held.end(), bytes.begin() + std::ptrdiff_t(offset));
    });
    return reversed_bytes(bytes);
}
void sdm_quad_spi_load(SIM_WORLD& w, std::uint64_t address, const BYTES& bytes)
{
    const BYTES flash_bytes = reversed_bytes(bytes);
    for_sdm_quad_spi_pieces(w, address, bytes.size(), [&](SIM_SDM_QSPI_FLASH& flash, std::uint64_t at, std::size_t offset, std::size_t piece) {
        flash.load(at, BYTES(flash_bytes.begin() + std::ptrdiff_t(offset), flash_bytes.begin() + std::ptrdiff_t(offset + piece)));
    });
}
BYTES sdm_card_held(SIM_WORLD& w, std::uint64_t address, std::size_t n)
{
    BYTES bytes(n);
    sdm(w).sdmmc.read(address, bytes.data(), n);
    return reversed_bytes(bytes);
}
void sdm_card_load(SIM_WORLD& w, std::uint64_t address, const BYTES& bytes)
{
    const BYTES card_bytes = reversed_bytes(bytes);
    sdm(w).sdmmc.write(address, card_bytes.data(), card_bytes.size());
}

// The flash on the cable's active-serial port: the file's own device, whose image it holds.
SIM_SERIAL_FLASH& active_serial_flash(SIM_WORLD& w)
{
    return dynamic_cast<SIM_SERIAL_FLASH&>(*w.cable(0).active_serial_target());
}
BYTES active_serial_held(SIM_WORLD& w, std::uint64_t address, std::size_t n)
{
    return reversed_bytes(active_serial_flash(w).bytes(address, n));
}

// What the flash holds (digests of its arrays, of a serial flash's written pages) and how often it
// was erased or written: equal snapshots, an untouched flash.
std::string digest(std::string_view bytes)
{
    return std::to_string(std::hash<std::string_view>{}(bytes)) + "/";
}
std::string digest(const BYTES& bytes)
{
    return digest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

constexpr std::uint8_t k_serial_flash_writes[] = {0x02, 0x12, 0x20, 0x21, 0x52, 0xD8, 0xDC, 0xC7, 0x60};

std::string serial_flash_state(const SIM_SERIAL_FLASH& flash)
{
    std::string state = digest(sim_written_pages_text(flash.memory()));
    for (const std::uint8_t opcode : k_serial_flash_writes)
        state += std::to_string(flash.command_count(opcode)) + ",";
    return state;
}
std::string cfi_state(SIM_WORLD& w)
{
    SIM_CFI_FLASH& flash = loader_node<SIM_PFL_NODE>(w).flash(0);
    return digest(cfi_held(w, 0, flash.size_bytes())) + std::to_string(flash.programs()) + "," +
           std::to_string(flash.erases());
}
std::string cfi_flashes_state(SIM_WORLD& w)
{
    SIM_PFL_NODE& node = loader_node<SIM_PFL_NODE>(w);
    std::string state;
    for (unsigned f = 0; f < node.flash_count(); ++f)
    {
        SIM_CFI_FLASH& flash = node.flash(f);
        state += digest(flash.bytes(0, flash.size_bytes())) + std::to_string(flash.programs()) + "," +
                 std::to_string(flash.erases()) + "|";
    }
    return state;
}
std::string cfi_pair_state(SIM_WORLD& w)
{
    SIM_PFL_NODE& node = loader_node<SIM_PFL_NODE>(w);
    std::string state;
    for (unsigned lane = 0; lane < 2; ++lane)
    {
        SIM_CFI_FLASH& flash = node.flash(0, lane);
        state += digest(flash.bytes(0, flash.size_bytes())) + std::to_string(flash.programs()) + "," +
                 std::to_string(flash.erases()) + "|";
    }
    return state;
}
std::string nand_state(SIM_WORLD& w)
{
    SIM_NAND_FLASH& flash = loader_node<SIM_NPFL_NODE>(w).flash();
    std::string state;
    for (std::uint32_t block = 0; block < flash.part().block_count; ++block)
    {
        state += std::to_string(flash.erases(block)) + ":";
        for (std::uint32_t page = 0; page < flash.part().pages_per_block; ++page)
            state += digest(flash.page(block, page));
    }
    return state;
}
// The spare area of each page of the NAND flash up to `end`: erased with the ECC off; with it on,
// erased on a page never programmed, else the codes of the page's data. Empty when all are right.
std::string nand_spare_fault(SIM_WORLD& w, std::uint64_t end, bool ecc)
{
    SIM_NAND_FLASH& flash = loader_node<SIM_NPFL_NODE>(w).flash();
    const std::uint32_t page_bytes = flash.page_bytes(), per_block = flash.part().pages_per_block;
    for (std::uint32_t page = 0; std::uint64_t(page) * page_bytes < end; ++page)
    {
        const BYTES& held = flash.page(page / per_block, page % per_block);
        const auto erased = [](auto from, auto to) { return std::all_of(from, to, [](std::uint8_t b) { return b == 0xFF; }); };
        const auto spare = held.begin() + page_bytes;
        if (erased(spare, held.end()) && (!ecc || erased(held.begin(), spare)))
            continue;
        BYTES codes(std::size_t(held.end() - spare), 0xFF);
        if (ecc)
        {
            const BYTES made = npfl::spare_ecc_bytes(std::span(held).first(page_bytes), true);
            std::copy(made.begin(), made.end(), codes.begin());
        }
        if (!std::equal(spare, held.end(), codes.begin()))
            return "the spare area of page " + std::to_string(page) + (ecc ? " does not hold its codes" : " was written");
    }
    return "";
}

std::string quad_spi_state(SIM_WORLD& w)
{
    SIM_QPFL_NODE& node = loader_node<SIM_QPFL_NODE>(w);
    std::string state;
    for (std::size_t f = 0; f < node.flash_count(); ++f)
        state += serial_flash_state(node.flash(f)) + "|";
    return state;
}
std::string serial_flash_state(SIM_WORLD& w)
{
    return serial_flash_state(*loader_node<SIM_SFL_NODE>(w).flash(0));
}
std::string serial_cascade_state(SIM_WORLD& w)
{
    SIM_SFL_NODE& node = loader_node<SIM_SFL_NODE>(w);
    return serial_flash_state(*node.flash(0)) + "|" + serial_flash_state(*node.flash(1));
}
std::string active_serial_state(SIM_WORLD& w)
{
    return serial_flash_state(active_serial_flash(w));
}
std::string sdm_quad_spi_state(SIM_WORLD& w)
{
    std::string state;
    for (const std::unique_ptr<SIM_SDM_QSPI_FLASH>& flash : sdm(w).qspi)
        if (flash)
            state += digest(flash->bytes());
    return state;
}
std::string sdm_card_state(SIM_WORLD& w)
{
    BYTES bytes(SIM_SDM_STATE::SDMMC_BYTES);
    sdm(w).sdmmc.read(0, bytes.data(), bytes.size());
    return digest(bytes);
}

void no_marks(PGMTEST_PROGRAMMING_FILE&) {}

struct ROAD
{
    const char* name;
    const char* device_lines; // the board's one device, with its loader node
    bool loader;              // the device is an FPGA whose design carries the loader
    const char* flash;        // the device a flash block names
    const char* masks_extra;  // more words of the chain description's device line
    std::uint64_t capacity;   // bytes of the flash (of the flashes side by side)
    std::uint32_t sector, page;
    // What the road takes.
    bool one_image;           // one flash block, the first child's
    bool image_at_zero;       // that image starts at address 0
    unsigned word_bytes;      // a block starts on a word
    BYTES (*held)(SIM_WORLD&, std::uint64_t address, std::size_t n);
    std::string (*state)(SIM_WORLD&);
    void (*mark)(PGMTEST_PROGRAMMING_FILE&) = &no_marks; // header values the road's files carry
    bool erases_blocks = false; // erases whole sectors before it programs
    void (*settings)() = nullptr;                         // settings its runs take
    // What is wrong beside the image the flash holds up to `end` (empty when nothing is).
    std::string (*beside_image)(SIM_WORLD&, std::uint64_t end) = nullptr;
    // Writes bytes of the image into the flash directly. A road that has it starts each board with
    // a pattern in the whole flash, so that a byte written beside a block shows, and is given other
    // data to verify against this way rather than by a run.
    void (*load)(SIM_WORLD&, std::uint64_t address, const BYTES& bytes) = nullptr;
    bool examines = true; // an examine reads the image back (not over several flashes)
    bool erases_alone = true; // erases and blank-checks the blocks asked for without writing them
    // Behind a loader of several flashes (a file's block flashes say which a block is for): the n
    // bytes flash f holds from `address`. Null: the road has one.
    BYTES (*held_on_flash)(SIM_WORLD&, unsigned flash, std::uint64_t address, std::size_t n) = nullptr;
    // The flash is a serial configuration device of its own on the cable's active-serial port (mode
    // AS): the chain description and the file name it (`flash`), and the file's configuration data
    // is its image.
    bool active_serial = false;
};

constexpr const char* LOADER_FPGA = "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n";
constexpr std::uint64_t MBIT = 1 << 17;

// clang-format off
const ROAD CFI = {"CFI flash loader", "node pfl type=5 version=6 part=10\n", true, "FLASH_16MBIT", "",
                  16 * MBIT, 0x2000, 0x20, false, false, 2, &cfi_held, &cfi_state, &no_marks, true};
const ROAD CFI_PAIR = {"CFI flash loader, two flashes", "node pfl type=5 version=6 part=10 pair=1\n", true,
                       "FLASH_32MBIT", "", 32 * MBIT, 0x4000, 0x40, false, false, 4, &cfi_pair_held, &cfi_pair_state,
                       &no_marks, true};
const ROAD NAND = {"NAND flash loader", "node npfl type=12 version=1 part=VN128S08 rba=8 grant=1\n", true,
                   "FLASH_128MBIT", "", 128 * MBIT, 0x4000, 512, false, false, 1, &nand_held, &nand_state,
                   [](PGMTEST_PROGRAMMING_FILE& f) { f.named_int("nand_reserved_block_start", 0x100000); }, true, nullptr,
                   [](SIM_WORLD& w, std::uint64_t end) { return nand_spare_fault(w, end, false); }};
// The loader's own ECC: three bytes of code for each 128 bytes of a page, in its spare area.
const ROAD NAND_ECC = {"NAND flash loader, ECC on", NAND.device_lines, true, "FLASH_128MBIT", "", 128 * MBIT, 0x4000, 512,
                       false, false, 1, &nand_held, &nand_state, NAND.mark, true, [] { cfg_set_user_ini_int_value(85, 1); },
                       [](SIM_WORLD& w, std::uint64_t end) { return nand_spare_fault(w, end, true); }};
const ROAD QUAD_SPI = {"quad-SPI flash loader", "node qpfl type=11 count=1 mbit=128\n", true, "FLASH_128MBIT",
                       " loader=qpfl", 128 * MBIT, 0x10000, 256, true, true, 1, &quad_spi_held, &quad_spi_state,
                       [](PGMTEST_PROGRAMMING_FILE& f) { f.named_flag("quad_spi_loader", true); }};
const ROAD QUAD_SPI_PAIR = {"quad-SPI flash loader, two flashes", "node qpfl type=11 count=2 mbit=128\n", true,
                            "FLASH_128MBIT", " loader=qpfl", 256 * MBIT, 0x20000, 512, true, true, 1, &quad_spi_held,
                            &quad_spi_state, QUAD_SPI.mark};
const ROAD SERIAL = {"serial flash loader", "node sfl type=4 version=3 flash=KRNS1\n", true, "ksc1", "", MBIT,
                     0x10000, 256, true, true, 1, &serial_flash_held, &serial_flash_state};
// Two 128-Mbit flashes cascaded on two chip selects: the file's image is for the whole cascade.
const ROAD SERIAL_CASCADE = {"serial flash loader, two cascaded flashes",
                             "node sfl type=4 version=3 flash=KRNS128 chip_selects=2 flashes=2\n", true, "ksc256", "",
                             256 * MBIT, 0x10000, 256, true, true, 1, &serial_cascade_held, &serial_cascade_state,
                             [](PGMTEST_PROGRAMMING_FILE& f) { f.named_int("asc_cascaded_count", 2); }};
// Two CFI flashes behind one loader, each a block's own.
const ROAD CFI_FLASHES = {"CFI flash loader, two flashes on two chip selects", "node pfl type=5 version=6 part=10 flashes=2\n",
                          true, "FLASH_16MBIT", "", 16 * MBIT, 0x2000, 0x20, false, false, 2, &cfi_held, &cfi_flashes_state,
                          &no_marks, true, nullptr, nullptr, nullptr, true, true, &cfi_held_on_flash};
// A 1-Mbit flash of 32 KB sectors; a file of blocks alone (the image is built from them). It erases
// whole sectors, so its board starts blank. An examine keeps the whole flash as the configuration
// data, no block of it.
const ROAD ACTIVE_SERIAL = {"active-serial port", "active_serial flash=KRNS1\n", false, "ksc1", "", MBIT, 0x8000, 256,
                            false, false, 1, &active_serial_held, &active_serial_state, &no_marks, true, nullptr,
                            nullptr, nullptr, false, true, nullptr, true};
const ROAD SDM_QUAD_SPI = {"SDM quad-SPI flash", "device sdm name=ts1s40 idcode=0x0341A0DD ir=10 qspi0_size=131072\n",
                           false, "ksc1", "", MBIT, 0x1000, 256, true, false, 1, &sdm_quad_spi_held,
                           &sdm_quad_spi_state, &no_marks, false, nullptr, nullptr, &sdm_quad_spi_load};
// The image cut in two equal shares, one on each of two 1-Mbit flashes on chip selects 0 and 1.
const ROAD SDM_QUAD_SPI_PAIR = {"SDM quad-SPI flash, two chip selects",
                                "device sdm name=ts1s40 idcode=0x0341A0DD ir=10 qspi0_size=131072 qspi1_size=131072\n",
                                false, "ZQ25Q001_X2", "", 2 * MBIT, 0x1000, 256, true, false, 1, &sdm_quad_spi_held,
                                &sdm_quad_spi_state,
                                [](PGMTEST_PROGRAMMING_FILE& f) { f.named_int("qspi_chip_select_mask", 0b11); }, false,
                                nullptr, nullptr, &sdm_quad_spi_load, false};
const ROAD SDM_CARD = {"SDM SD card", SDM_QUAD_SPI.device_lines, false, "sdmmc", "", SIM_SDM_STATE::SDMMC_BYTES,
                       0x200, 0x200, false, false, 1, &sdm_card_held, &sdm_card_state, &no_marks, false, nullptr,
                       nullptr, &sdm_card_load, true, false};
// clang-format on

// ---- The shapes: the file's blocks and which children the run asks for. ----

enum class SHAPE
{
    AT_SECTOR,
    AT_PAGE,
    AT_HALF_PAGE,
    AT_ODD_BYTE,
    GAP,
    OVERLAP,
    SECOND_PAST_END,
    SECOND_CHILD_ONLY,
    SHARED_SECTOR, // a mask on the second child only, the first in the sector it starts in
    AT_ZERO, // the image as large as a page and a half at 0: for the flashes side by side
    SHORT_UNALIGNED,
    PAGE_LONG_UNALIGNED,
    TWO_IN_PAGE,
    TWO_IN_SECTOR,
    LAST_BYTE,          // the flash's last byte alone: three bytes past a word
    LAST_TWO_BYTES,     // two bytes past a word, up to the last byte
    ENDS_AT_LAST_BYTE,  // a page but one byte long, up to the last byte: one byte past a word
    ACROSS_THE_MIDDLE,  // six bytes, three on each side of the middle: over two flashes, three on each
    WHOLE_FLASH,        // every byte of the flash
    COUNT               // of the shapes above: a shape goes before it
};

const char* shape_name(SHAPE shape)
{
    constexpr const char* names[] = {"one block at a sector", "one block at a page", "one block at half a page",
                                     "one block at an odd byte", "two blocks with a gap", "two blocks that overlap",
                                     "the second block past the end", "a mask on the second child only",
                                     "a mask on the second child only, the first in its sector", "one block at 0",
                                     "one block shorter than a page at an unaligned start",
                                     "one block a page long at an unaligned start", "two short blocks in one page",
                                     "two short blocks in one sector", "the last byte", "the last two bytes",
                                     "a block that ends at the last byte", "a block across the middle",
                                     "the whole flash", "the container's sections"};
    static_assert(std::size(names) == static_cast<std::size_t>(SHAPE::COUNT) + 1, "a name for every shape");
    return names[static_cast<int>(shape)];
}

constexpr std::size_t BLOCK_BYTES = 0x2C0;  // more than a page of the serial flashes, not a whole one
constexpr std::uint32_t OVERLAP_AT = 0x100; // the second block starts inside the first
constexpr std::uint32_t ODD = 0x45;
constexpr std::uint32_t PAST_END_BY = BLOCK_BYTES - 0x100;
constexpr unsigned FIRST_SEED = 41, SECOND_SEED = 42, OTHER_SEED = 43, BOARD_SEED = 44;

// A block shorter than a page, of an odd length (it ends inside a word), and where it starts: inside
// the first page, on a word.
std::size_t short_bytes(const ROAD& road)
{
    return road.page / 5 | 1;
}
std::uint32_t short_start(const ROAD& road)
{
    return std::max<std::uint32_t>(road.page / 32, road.word_bytes);
}

struct BLOCK
{
    std::uint32_t address;
    BYTES data;
    bool asked = true; // the run gives this child its operations
};

std::vector<BLOCK> blocks_of(const ROAD& road, SHAPE shape)
{
    const BYTES first = pgmtest_pattern_bytes(BLOCK_BYTES, FIRST_SEED);
    const BYTES second = pgmtest_pattern_bytes(BLOCK_BYTES, SECOND_SEED);
    const std::uint32_t beyond_gap = 2 * road.sector + road.page;
    switch (shape)
    {
    case SHAPE::AT_SECTOR: return {{road.sector, first}};
    case SHAPE::AT_PAGE: return {{road.page, first}};
    case SHAPE::AT_HALF_PAGE: return {{road.page / 2, first}};
    case SHAPE::AT_ODD_BYTE: return {{road.sector + ODD, first}};
    case SHAPE::GAP: return {{0, first}, {beyond_gap, second}};
    case SHAPE::OVERLAP: return {{0, first}, {OVERLAP_AT, second}};
    case SHAPE::SECOND_PAST_END: return {{0, first}, {std::uint32_t(road.capacity - PAST_END_BY), second}};
    case SHAPE::SECOND_CHILD_ONLY: return {{0, first, false}, {beyond_gap, second}};
    case SHAPE::SHARED_SECTOR: return {{0, first, false}, {BLOCK_BYTES, second}};
    case SHAPE::AT_ZERO: return {{0, pgmtest_pattern_bytes(3 * road.page / 2 + 2, FIRST_SEED)}};
    case SHAPE::SHORT_UNALIGNED: return {{short_start(road), pgmtest_pattern_bytes(short_bytes(road), FIRST_SEED)}};
    case SHAPE::PAGE_LONG_UNALIGNED: return {{short_start(road), pgmtest_pattern_bytes(road.page, FIRST_SEED)}};
    case SHAPE::TWO_IN_PAGE:
        return {{short_start(road), pgmtest_pattern_bytes(short_bytes(road), FIRST_SEED)},
                {road.page / 2, pgmtest_pattern_bytes(short_bytes(road), SECOND_SEED)}};
    case SHAPE::TWO_IN_SECTOR:
        return {{short_start(road), pgmtest_pattern_bytes(short_bytes(road), FIRST_SEED)},
                {road.sector / 2 + short_start(road), pgmtest_pattern_bytes(short_bytes(road), SECOND_SEED)}};
    case SHAPE::LAST_BYTE: return {{std::uint32_t(road.capacity - 1), pgmtest_pattern_bytes(1, FIRST_SEED)}};
    case SHAPE::LAST_TWO_BYTES: return {{std::uint32_t(road.capacity - 2), pgmtest_pattern_bytes(2, FIRST_SEED)}};
    case SHAPE::ENDS_AT_LAST_BYTE:
        return {{std::uint32_t(road.capacity - road.page + 1), pgmtest_pattern_bytes(road.page - 1, FIRST_SEED)}};
    case SHAPE::ACROSS_THE_MIDDLE: return {{std::uint32_t(road.capacity / 2 - 3), pgmtest_pattern_bytes(6, FIRST_SEED)}};
    case SHAPE::WHOLE_FLASH: return {{0, pgmtest_pattern_bytes(std::size_t(road.capacity), FIRST_SEED)}};
    case SHAPE::COUNT: break;
    }
    return {};
}

// Where the last of the blocks ends.
std::uint64_t end_of(const std::vector<BLOCK>& blocks)
{
    std::uint64_t end = 0;
    for (const BLOCK& block : blocks)
        end = std::max<std::uint64_t>(end, block.address + block.data.size());
    return end;
}

// Whether the road takes the file, from its blocks alone; a refusal that must carry 22502; a refusal
// of the runs that erase only (a sector erased for one block holds bytes of a block not asked for).
struct VERDICT
{
    bool taken;
    bool refused_as_invalid_input = false;
    bool refused_when_erasing = false;
};

bool shares_a_sector(const ROAD& road, const BLOCK& a, const BLOCK& b)
{
    const auto first_sector = [&](const BLOCK& block) { return block.address / road.sector; };
    const auto last_sector = [&](const BLOCK& block) { return (block.address + block.data.size() - 1) / road.sector; };
    return first_sector(a) <= last_sector(b) && first_sector(b) <= last_sector(a);
}

VERDICT verdict(const ROAD& road, const std::vector<BLOCK>& blocks)
{
    const bool later_child_asked = std::any_of(blocks.begin() + 1, blocks.end(), [](const BLOCK& b) { return b.asked; });
    if (road.one_image && (blocks.size() > 1 || later_child_asked))
        return {false, true};
    for (std::size_t i = 0; i < blocks.size(); ++i)
    {
        const std::uint64_t end = blocks[i].address + std::uint64_t(blocks[i].data.size());
        if (end > road.capacity || blocks[i].address % road.word_bytes != 0)
            return {false};
        if (road.image_at_zero && blocks[i].address != 0)
            return {false};
        for (std::size_t j = 0; j < i; ++j)
            if (blocks[i].address < blocks[j].address + blocks[j].data.size() && blocks[j].address < end)
                return {false};
    }
    for (const BLOCK& kept : blocks)
        for (const BLOCK& erased : blocks)
            if (road.erases_blocks && !kept.asked && erased.asked && shares_a_sector(road, kept, erased))
                return {false, false, true};
    return {true};
}

struct ROW
{
    const ROAD* road;
    SHAPE shape;
};

void PrintTo(const ROW& row, std::ostream* out)
{
    *out << row.road->name << ", " << shape_name(row.shape);
}

// clang-format off
const ROW k_rows[] = {
    {&CFI, SHAPE::AT_SECTOR}, {&CFI, SHAPE::AT_PAGE}, {&CFI, SHAPE::AT_ODD_BYTE}, {&CFI, SHAPE::GAP},
    {&CFI, SHAPE::OVERLAP}, {&CFI, SHAPE::SECOND_PAST_END}, {&CFI, SHAPE::SECOND_CHILD_ONLY},
    {&CFI, SHAPE::SHARED_SECTOR}, {&CFI_PAIR, SHAPE::GAP},
    {&CFI, SHAPE::SHORT_UNALIGNED}, {&CFI, SHAPE::TWO_IN_PAGE}, {&CFI, SHAPE::TWO_IN_SECTOR},
    {&CFI_PAIR, SHAPE::SHORT_UNALIGNED}, {&CFI_PAIR, SHAPE::TWO_IN_PAGE}, {&CFI_FLASHES, SHAPE::GAP},

    {&NAND, SHAPE::AT_SECTOR}, {&NAND, SHAPE::AT_PAGE}, {&NAND, SHAPE::AT_HALF_PAGE}, {&NAND, SHAPE::AT_ODD_BYTE},
    {&NAND, SHAPE::GAP}, {&NAND, SHAPE::OVERLAP}, {&NAND, SHAPE::SECOND_PAST_END}, {&NAND, SHAPE::SECOND_CHILD_ONLY},
    {&NAND, SHAPE::SHARED_SECTOR},
    {&NAND, SHAPE::SHORT_UNALIGNED}, {&NAND, SHAPE::PAGE_LONG_UNALIGNED}, {&NAND, SHAPE::TWO_IN_PAGE},
    {&NAND, SHAPE::TWO_IN_SECTOR},
    {&NAND_ECC, SHAPE::AT_ODD_BYTE}, {&NAND_ECC, SHAPE::AT_HALF_PAGE}, {&NAND_ECC, SHAPE::SHORT_UNALIGNED},
    {&NAND_ECC, SHAPE::PAGE_LONG_UNALIGNED}, {&NAND_ECC, SHAPE::TWO_IN_PAGE}, {&NAND_ECC, SHAPE::TWO_IN_SECTOR},

    {&QUAD_SPI, SHAPE::AT_SECTOR}, {&QUAD_SPI, SHAPE::GAP}, {&QUAD_SPI, SHAPE::OVERLAP},
    {&QUAD_SPI, SHAPE::SECOND_PAST_END}, {&QUAD_SPI, SHAPE::SECOND_CHILD_ONLY}, {&QUAD_SPI, SHAPE::SHARED_SECTOR},
    {&QUAD_SPI_PAIR, SHAPE::AT_ZERO}, {&QUAD_SPI_PAIR, SHAPE::GAP},

    {&SERIAL, SHAPE::AT_SECTOR}, {&SERIAL, SHAPE::GAP}, {&SERIAL, SHAPE::OVERLAP}, {&SERIAL, SHAPE::SECOND_PAST_END},
    {&SERIAL, SHAPE::SECOND_CHILD_ONLY}, {&SERIAL, SHAPE::SHARED_SECTOR},
    {&SERIAL_CASCADE, SHAPE::AT_ZERO},

    {&ACTIVE_SERIAL, SHAPE::AT_SECTOR}, {&ACTIVE_SERIAL, SHAPE::AT_ODD_BYTE}, {&ACTIVE_SERIAL, SHAPE::GAP},
    {&ACTIVE_SERIAL, SHAPE::OVERLAP}, {&ACTIVE_SERIAL, SHAPE::SECOND_PAST_END},
    {&ACTIVE_SERIAL, SHAPE::SECOND_CHILD_ONLY}, {&ACTIVE_SERIAL, SHAPE::SHARED_SECTOR},
    {&ACTIVE_SERIAL, SHAPE::TWO_IN_SECTOR}, {&ACTIVE_SERIAL, SHAPE::LAST_BYTE},

    {&SDM_QUAD_SPI, SHAPE::AT_SECTOR}, {&SDM_QUAD_SPI, SHAPE::AT_PAGE}, {&SDM_QUAD_SPI, SHAPE::AT_HALF_PAGE},
    {&SDM_QUAD_SPI, SHAPE::AT_ODD_BYTE}, {&SDM_QUAD_SPI, SHAPE::GAP}, {&SDM_QUAD_SPI, SHAPE::OVERLAP},
    {&SDM_QUAD_SPI, SHAPE::SECOND_PAST_END}, {&SDM_QUAD_SPI, SHAPE::SECOND_CHILD_ONLY},
    {&SDM_QUAD_SPI, SHAPE::SHARED_SECTOR},
    {&SDM_QUAD_SPI, SHAPE::SHORT_UNALIGNED}, {&SDM_QUAD_SPI, SHAPE::TWO_IN_PAGE},
    {&SDM_QUAD_SPI, SHAPE::LAST_BYTE}, {&SDM_QUAD_SPI, SHAPE::LAST_TWO_BYTES}, {&SDM_QUAD_SPI, SHAPE::ENDS_AT_LAST_BYTE},
    {&SDM_QUAD_SPI_PAIR, SHAPE::ACROSS_THE_MIDDLE}, {&SDM_QUAD_SPI_PAIR, SHAPE::ENDS_AT_LAST_BYTE},

    {&SDM_CARD, SHAPE::AT_SECTOR}, {&SDM_CARD, SHAPE::AT_ODD_BYTE}, {&SDM_CARD, SHAPE::GAP},
    {&SDM_CARD, SHAPE::OVERLAP}, {&SDM_CARD, SHAPE::SECOND_PAST_END}, {&SDM_CARD, SHAPE::SECOND_CHILD_ONLY},
    {&SDM_CARD, SHAPE::SHARED_SECTOR},
    {&SDM_CARD, SHAPE::SHORT_UNALIGNED},
    {&SDM_CARD, SHAPE::TWO_IN_PAGE},
    {&SDM_CARD, SHAPE::LAST_BYTE}, {&SDM_CARD, SHAPE::LAST_TWO_BYTES}, {&SDM_CARD, SHAPE::ENDS_AT_LAST_BYTE},
};
// clang-format on

constexpr unsigned PROGRAM = 0x1, VERIFY = 0x2, EXAMINE = 0x8;

// An internal error is reported as a failure of the row, not as the end of the test program, even
// where the engine catches what the hook throws. The run it cut short holds the chain: the row
// stops there.
struct INTERNAL_ERROR : std::runtime_error
{
    using std::runtime_error::runtime_error;
};
std::string g_internal_error;

class FILE_SHAPE_SWEEP_TEST : public PGMTEST_ROAD_TEST<::testing::TestWithParam<ROW>>
{
protected:
    void SetUp() override
    {
        PGMTEST_ROAD_TEST::SetUp();
        if (road().settings)
            road().settings();
        msg_set_internal_error_hook([](const std::string& text, const char*, const char*, int) {
            g_internal_error = text;
            throw INTERNAL_ERROR(text);
        });
    }
    void TearDown() override
    {
        msg_set_internal_error_hook(nullptr);
        PGMTEST_ROAD_TEST::TearDown();
    }

    const ROAD& road() const { return *GetParam().road; }

    // The device the chain description and the file name: the loader FPGA, the SDM device or the
    // flash on the active-serial port.
    const char* device_name() const { return road().loader ? "ar5c10" : road().active_serial ? road().flash : "ts1s40"; }

    SIM_WORLD& fresh_world()
    {
        const char* features = road().active_serial ? "0x9" : "0x1";   // 0x8: the active-serial header
        m_world = &sim_install_world_text("cable \"USB-Zapline [USB-0]\" pid=0x6001 features=" + std::string(features) +
                                          "\n" + std::string(road().loader ? LOADER_FPGA : "") + road().device_lines);
        if (road().loader)
            sim_configure_fpga(dynamic_cast<SIM_SRAM_FPGA&>(m_world->cable(0).chain().device(0)));
        if (road().load)
            road().load(*m_world, 0, pgmtest_pattern_bytes(std::size_t(road().capacity), BOARD_SEED));
        return *m_world;
    }

    std::string state() { return road().state(*m_world); }

    // The road's file of the blocks; `change` makes it another shape of the container.
    std::string write_file(const std::string& name, const std::vector<BLOCK>& blocks,
                           const std::function<void(PGMTEST_PROGRAMMING_FILE&)>& change = {})
    {
        PGMTEST_PROGRAMMING_FILE file;
        file.kind = PGMIO_CONTAINER_POF;
        file.device = device_name();
        if (road().loader)
            file.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 5));
        for (const BLOCK& block : blocks)
            file.flash_blocks.push_back({block.address, road().flash, block.data});
        road().mark(file);
        if (change)
            change(file);
        EXPECT_TRUE(file.write(m_dir.file(name)));
        return m_dir.file(name);
    }

    // A run of `file` whose children take `masks` (0: the child is left out); the device itself
    // takes no operation of its own.
    PGMTEST_PGMRUN_RESULT engage(const std::string& file, const std::vector<unsigned>& masks,
                                 std::vector<std::string> more = {})
    {
        std::string line = std::string("device ") + device_name() + " ops=0x0";
        for (std::size_t c = 0; c < masks.size(); ++c)
            if (masks[c] != 0)
            {
                char word[48];
                std::snprintf(word, sizeof word, " child%zu=0x%X", c, masks[c]);
                line += word;
            }
        std::ofstream(m_dir.file("run.cdf")) << "PGMCDF 1\nmode " << (road().active_serial ? "AS" : "JTAG") << "\n"
                                             << line << road().masks_extra << " file=\"" << file << "\"\n";
        std::vector<std::string> args = {"engage", m_dir.file("run.cdf")};
        args.insert(args.end(), more.begin(), more.end());
        g_internal_error.clear();
        PGMTEST_PGMRUN_RESULT result;
        try
        {
            result = pgmtest_pgmrun(args);
        }
        catch (const INTERNAL_ERROR&)
        {
            result.output = ::testing::internal::GetCapturedStdout();
            result.errors = ::testing::internal::GetCapturedStderr();
        }
        if (!g_internal_error.empty())
        {
            result.errors += "Internal Error: " + g_internal_error + "\n";
            result.exit_code = 2;
            m_cut_short = true;
        }
        return result;
    }

    static std::vector<unsigned> masks_of(const std::vector<BLOCK>& blocks, unsigned ops)
    {
        std::vector<unsigned> masks;
        for (const BLOCK& block : blocks)
            masks.push_back(block.asked ? ops : 0);
        return masks;
    }

    static std::string shown(const PGMTEST_PGMRUN_RESULT& run)
    {
        return "exit " + std::to_string(run.exit_code) + "\n" + run.output + run.errors;
    }

    // What the flash holds where each block lies (up to the flash's end).
    std::vector<BYTES> held_at(const std::vector<BLOCK>& blocks)
    {
        std::vector<BYTES> held;
        for (const BLOCK& block : blocks)
        {
            const std::uint64_t inside = block.address < road().capacity ? road().capacity - block.address : 0;
            held.push_back(road().held(*m_world, block.address, std::size_t(std::min<std::uint64_t>(block.data.size(), inside))));
        }
        return held;
    }

    // Exit 0 with one success message and no error.
    static bool expect_succeeded(const PGMTEST_PGMRUN_RESULT& run)
    {
        EXPECT_EQ(run.exit_code, 0) << shown(run);
        if (run.exit_code != 0)
            return false;
        EXPECT_EQ(run.errors.find("Error"), std::string::npos) << shown(run);
        const std::size_t success = run.output.find("(209011)");
        EXPECT_TRUE(success != std::string::npos && run.output.find("(209011)", success + 1) == std::string::npos)
            << "one success message\n" << shown(run);
        return true;
    }

    // A successful run; every asked block's data at its address, and where a block was not asked
    // for, what the flash held there `before`.
    void expect_held(const PGMTEST_PGMRUN_RESULT& run, const std::vector<BLOCK>& blocks, const std::vector<BYTES>& before)
    {
        if (!expect_succeeded(run))
            return;
        const std::vector<BYTES> after = held_at(blocks);
        for (std::size_t b = 0; b < blocks.size(); ++b)
        {
            const BYTES& wanted = blocks[b].asked ? blocks[b].data : before[b];
            if (std::equal(after[b].begin(), after[b].end(), wanted.begin()))
                continue;
            const auto differ = std::mismatch(after[b].begin(), after[b].end(), wanted.begin());
            ADD_FAILURE() << (blocks[b].asked ? "the flash differs from the block at 0x" : "the block not asked for was written at 0x")
                          << std::hex << blocks[b].address + (differ.first - after[b].begin()) << "\n" << shown(run);
        }
    }

    // After a run that programmed the blocks: from 0 to the last block's end the flash holds the asked
    // blocks' data and, beside them, what it held `before` (from 0 on), and nothing the road checks
    // beside the image is wrong.
    void expect_beside_unchanged(const std::vector<BLOCK>& blocks, const BYTES& before)
    {
        BYTES wanted = before;
        for (const BLOCK& block : blocks)
            if (block.asked)
                std::copy(block.data.begin(), block.data.end(), wanted.begin() + block.address);
        const BYTES after = road().held(*m_world, 0, wanted.size());
        if (after != wanted)
        {
            const auto differ = std::mismatch(after.begin(), after.end(), wanted.begin());
            ADD_FAILURE() << "the flash beside the blocks was changed at 0x" << std::hex << differ.first - after.begin();
        }
        if (road().beside_image)
        {
            EXPECT_EQ(road().beside_image(*m_world, wanted.size()), "");
        }
    }

    // Exit 1, a line of the errors naming the device (by its number or its part; an error message or
    // pgmrun's own line), 22502 where the road takes one image, the flash as it was.
    void expect_refused(const PGMTEST_PGMRUN_RESULT& run, const std::string& before, bool invalid_input = false)
    {
        EXPECT_EQ(run.exit_code, 1) << shown(run);
        EXPECT_EQ((run.output + run.errors).find("Internal Error"), std::string::npos) << shown(run);
        EXPECT_EQ(run.output.find("(209011)"), std::string::npos) << "no success message\n" << shown(run);
        static const std::regex names_device(R"(device (number |index |at index )?1\b|ar5c10|ts1s40|ksc1 )",
                                             std::regex::icase);
        EXPECT_TRUE(std::regex_search(run.errors, names_device)) << "an error naming the device\n" << shown(run);
        if (invalid_input)
        {
            EXPECT_NE(run.errors.find("Error (22502)"), std::string::npos) << shown(run);
        }
        EXPECT_TRUE(state() == before) << "the flash was changed\n" << shown(run);
    }

    // Brings a fresh flash to hold other data, programmed as one image at 0 (or loaded, where the road
    // can load its flash: a run that programs a whole card costs seconds). Where the road takes
    // the row's file: what the flash held after the file was programmed (`programmed`; the other
    // pattern where that run failed), with the asked blocks' data, one byte of the last one changed.
    void hold_other_data(const std::vector<BLOCK>& blocks, bool taken, const BYTES& programmed)
    {
        fresh_world();
        const std::uint64_t end = taken ? end_of(blocks) : blocks[0].data.size();
        BYTES other = programmed.size() == end ? programmed : pgmtest_pattern_bytes(std::size_t(end), OTHER_SEED);
        const BLOCK* last = nullptr;
        for (const BLOCK& block : blocks)
            if (taken && block.asked)
            {
                std::copy(block.data.begin(), block.data.end(), other.begin() + block.address);
                last = &block;
            }
        if (last)
            other[last->address + last->data.size() / 2] ^= 0x10;
        if (road().load)
        {
            road().load(*m_world, 0, other);
            return;
        }
        const PGMTEST_PGMRUN_RESULT prepared = engage(write_file("other.pof", {{0, other}}), {PROGRAM | VERIFY});
        ASSERT_EQ(prepared.exit_code, 0) << "the flash cannot be brought to hold other data\n" << shown(prepared);
        ASSERT_TRUE(road().held(*m_world, 0, other.size()) == other) << "the flash does not hold the other data";
    }

    // How many flash blocks the file at `path` holds (0 when it cannot be read).
    static std::size_t saved_blocks(const std::string& path)
    {
        PGMIO_CONTAINER_READER reader;
        return reader.read_file(path) ? reader.find_all(PGMIO_TAG_FLASH_BLOCK).size() : 0;
    }

    PGMTEST_TEMP_DIR m_dir;
    SIM_WORLD* m_world = nullptr;
    bool m_cut_short = false; // a run ended in an internal error
};
} // namespace

TEST_P(FILE_SHAPE_SWEEP_TEST, TheFlashHoldsWhatTheRunReports)
{
    const std::vector<BLOCK> blocks = blocks_of(road(), GetParam().shape);
    const VERDICT expected = verdict(road(), blocks);
    const std::string file = write_file("shape.pof", blocks);
    SCOPED_TRACE(expected.taken ? "the road takes the file" : "the road refuses the file");

    BYTES programmed; // what the flash held after the file was programmed, from 0 to its last block's end
    {
        SCOPED_TRACE("program and verify on a blank flash");
        fresh_world();
        const std::string blank = state();
        const std::vector<BYTES> blank_at = held_at(blocks);
        const BYTES blank_from_zero = expected.taken ? road().held(*m_world, 0, std::size_t(end_of(blocks))) : BYTES();
        const PGMTEST_PGMRUN_RESULT run = engage(file, masks_of(blocks, PROGRAM | VERIFY));
        if (expected.taken)
            expect_held(run, blocks, blank_at);
        if (expected.taken && run.exit_code == 0)
            expect_beside_unchanged(blocks, blank_from_zero);
        else
            expect_refused(run, blank, expected.refused_as_invalid_input);
        if (expected.taken && run.exit_code == 0)
            programmed = road().held(*m_world, 0, std::size_t(end_of(blocks)));

        if (expected.taken && run.exit_code == 0 && !m_cut_short && road().examines)
        {
            SCOPED_TRACE("examine with --save; the saved file verified, then programmed onto a blank flash");
            const std::string held = state();
            PGMTEST_TEMP_DIR saved_dir;
            const PGMTEST_PGMRUN_RESULT examined = engage(file, masks_of(blocks, EXAMINE), {"--save", saved_dir.path()});
            EXPECT_EQ(examined.exit_code, 0) << shown(examined);
            EXPECT_TRUE(state() == held) << "the examine changed the flash";
            const std::string saved = pgmtest_saved_path(examined.output);
            const std::size_t n_saved = saved.empty() ? 0 : saved_blocks(saved);
            EXPECT_NE(n_saved, 0u) << "no flash block saved\n" << shown(examined);
            if (n_saved != 0)
            {
                const PGMTEST_PGMRUN_RESULT verified = engage(saved, std::vector<unsigned>(n_saved, VERIFY));
                EXPECT_EQ(verified.exit_code, 0) << "the saved file does not verify\n" << shown(verified);
                EXPECT_TRUE(state() == held) << "the verify changed the flash";

                fresh_world();
                const PGMTEST_PGMRUN_RESULT again = engage(saved, std::vector<unsigned>(n_saved, PROGRAM | VERIFY));
                SCOPED_TRACE("the saved file programmed onto a blank flash");
                expect_held(again, blocks, blank_at);
                if (again.exit_code == 0)
                    expect_beside_unchanged(blocks, blank_from_zero);
            }
        }
    }
    if (m_cut_short)
        return;
    {
        SCOPED_TRACE("verify against a flash holding other data");
        hold_other_data(blocks, expected.taken, programmed);
        if (HasFatalFailure())
            return;
        const std::string other = state();
        expect_refused(engage(file, masks_of(blocks, VERIFY)), other, expected.refused_as_invalid_input);
        if (!expected.taken && !expected.refused_when_erasing && !m_cut_short)
        {
            SCOPED_TRACE("examine of the file the road refuses");
            expect_refused(engage(file, masks_of(blocks, EXAMINE)), other, expected.refused_as_invalid_input);
        }
    }
}

std::string row_name(const ::testing::TestParamInfo<ROW>& row)
{
    std::string name = std::string(row.param.road->name) + "__" + shape_name(row.param.shape);
    for (char& c : name)
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Shapes, FILE_SHAPE_SWEEP_TEST, ::testing::ValuesIn(k_rows), row_name);

// ---- Erase and blank-check beside data: the SDM's flashes, whose boards hold a pattern in every
// byte (in the blocks' sectors and in every other sector). ----

namespace
{
constexpr unsigned BLANK_CHECK = 0x4, ERASE = 0x80;

// Every shape a block can take against the sectors, on every SDM flash road.
const std::vector<ROW> k_scope_rows = [] {
    constexpr SHAPE shapes[] = {SHAPE::AT_SECTOR,         SHAPE::AT_ODD_BYTE,   SHAPE::SHORT_UNALIGNED,
                                SHAPE::TWO_IN_SECTOR,     SHAPE::SHARED_SECTOR, SHAPE::LAST_BYTE,
                                SHAPE::ENDS_AT_LAST_BYTE, SHAPE::ACROSS_THE_MIDDLE, SHAPE::WHOLE_FLASH};
    std::vector<ROW> rows;
    for (const ROAD* road : {&SDM_QUAD_SPI, &SDM_QUAD_SPI_PAIR, &SDM_CARD})
        for (const SHAPE shape : shapes)
            rows.push_back({road, shape});
    return rows;
}();

class ERASE_SCOPE_TEST : public FILE_SHAPE_SWEEP_TEST
{
protected:
    BYTES whole_flash() { return road().held(*m_world, 0, std::size_t(road().capacity)); }

    // The whole flash holds `wanted`, the first difference named.
    void expect_whole_flash(const BYTES& wanted)
    {
        const BYTES after = whole_flash();
        if (after == wanted)
            return;
        const auto differ = std::mismatch(after.begin(), after.end(), wanted.begin());
        ADD_FAILURE() << "the flash differs from what the run should leave at 0x" << std::hex
                      << differ.first - after.begin() << ": 0x" << unsigned(*differ.first) << " for 0x"
                      << unsigned(*differ.second);
    }

    // A fresh board whose asked blocks read erased amid the pattern.
    void blank_asked(const std::vector<BLOCK>& blocks)
    {
        fresh_world();
        for (const BLOCK& block : blocks)
            if (block.asked)
                road().load(*m_world, block.address, BYTES(block.data.size(), 0xFF));
    }

    // The address of the flash byte that holds the image's byte at `address`, as a message names it.
    std::uint64_t flash_address(std::uint64_t address)
    {
        std::uint64_t at_flash = address;
        for_sdm_quad_spi_pieces(*m_world, address, 1, [&](SIM_SDM_QSPI_FLASH&, std::uint64_t at, std::size_t, std::size_t) {
            at_flash = at;
        });
        return at_flash;
    }
};
} // namespace

// An erase leaves every byte of the flash as it was but the asked blocks', which read erased; a
// blank-check passes where those bytes are erased whatever the rest of the flash holds, and fails
// at the one of them that is not, the flash unchanged. A road that cannot erase refuses both.
TEST_P(ERASE_SCOPE_TEST, EraseAndBlankCheckTakeTheAskedBlocksAlone)
{
    const std::vector<BLOCK> blocks = blocks_of(road(), GetParam().shape);
    VERDICT expected = verdict(road(), blocks);
    expected.taken = expected.taken && road().erases_alone;
    const std::string file = write_file("shape.pof", blocks);
    SCOPED_TRACE(expected.taken ? "the road takes the file" : "the road refuses the file");
    {
        SCOPED_TRACE("erase");
        fresh_world();
        BYTES wanted = whole_flash();
        for (const BLOCK& block : blocks)
            if (block.asked)
                std::fill_n(wanted.begin() + block.address, block.data.size(), std::uint8_t(0xFF));
        const std::string before = state();
        const PGMTEST_PGMRUN_RESULT run = engage(file, masks_of(blocks, ERASE));
        if (!expected.taken)
            expect_refused(run, before, expected.refused_as_invalid_input);
        else if (expect_succeeded(run))
            expect_whole_flash(wanted);
    }
    {
        SCOPED_TRACE("blank-check of erased blocks amid data");
        blank_asked(blocks);
        const std::string before = state();
        const PGMTEST_PGMRUN_RESULT run = engage(file, masks_of(blocks, BLANK_CHECK));
        if (!expected.taken)
            expect_refused(run, before, expected.refused_as_invalid_input);
        else if (expect_succeeded(run))
        {
            EXPECT_TRUE(state() == before) << "the blank-check changed the flash";
        }
    }
    if (expected.taken)
    {
        SCOPED_TRACE("blank-check of erased blocks but for the last byte of the last one");
        blank_asked(blocks);
        const auto last = std::find_if(blocks.rbegin(), blocks.rend(), [](const BLOCK& b) { return b.asked; });
        const std::uint64_t used = last->address + last->data.size() - 1;
        road().load(*m_world, used, {0x00});
        const std::string before = state();
        const PGMTEST_PGMRUN_RESULT run = engage(file, masks_of(blocks, BLANK_CHECK));
        expect_refused(run, before);
        char failed_at[64];
        std::snprintf(failed_at, sizeof failed_at, "flash address 0x%08llX", static_cast<unsigned long long>(flash_address(used)));
        EXPECT_NE(run.errors.find("Error (291008)"), std::string::npos) << shown(run);
        EXPECT_NE(run.errors.find(failed_at), std::string::npos) << "the failure names " << failed_at << "\n" << shown(run);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ERASE_SCOPE_TEST, ::testing::ValuesIn(k_scope_rows), row_name);

// ---- The container: every section the file reader acts on, present, absent or at odds with the
// others, on every road; and every shape and road of this file with a row. ----

namespace
{
// How the flash roads take a section of the programming file.
enum class USE
{
    DEVICE,         // names the device: without it the file is refused as it is read
    IMAGE,          // the configuration data: on the active-serial port the flash's image, which each
                    // block repeats at its address; elsewhere the device's own design, which the
                    // runs here do not ask for
    FLASH_BLOCKS,   // the data the flash takes: without them there is no child to ask for
    BLOCK_FLASHES,  // the loader flash of each block: a further flash only behind a loader of several
    HEADER_VALUES,  // how the image lies on the road's flashes (the road's marks): others left alone
    BESIDE_FLASH,   // what the file says of its device beside the flash image: no flash road acts on it
};

struct SECTION_ROW
{
    PGMIO_SECTION_TAG tag;
    USE use;
    // Gives the file the section with contents of its own (a BESIDE_FLASH row's).
    void (*put)(PGMTEST_PROGRAMMING_FILE&) = nullptr;
};

using FILE_CHANGE = void (*)(PGMTEST_PROGRAMMING_FILE&);
// clang-format off
const SECTION_ROW k_section_rows[] = {
    {PGMIO_TAG_DEVICE,        USE::DEVICE},
    {PGMIO_TAG_CREATOR,       USE::BESIDE_FLASH,  FILE_CHANGE([](PGMTEST_PROGRAMMING_FILE& f) { f.creator = "another tool"; })},
    {PGMIO_TAG_COMMENT,       USE::BESIDE_FLASH,  FILE_CHANGE([](PGMTEST_PROGRAMMING_FILE& f) { f.comment = "a comment"; })},
    {PGMIO_TAG_USERCODE,      USE::BESIDE_FLASH,  FILE_CHANGE([](PGMTEST_PROGRAMMING_FILE& f) { f.usercode = 0x12345678; })},
    {PGMIO_TAG_CHECKSUM,      USE::BESIDE_FLASH,  FILE_CHANGE([](PGMTEST_PROGRAMMING_FILE& f) { f.checksum = 0x0BADC0DE; })},
    {PGMIO_TAG_GRADE,         USE::BESIDE_FLASH,  FILE_CHANGE([](PGMTEST_PROGRAMMING_FILE& f) { f.automotive = true; })},
    {PGMIO_TAG_CONFIG_DATA,   USE::IMAGE},
    {PGMIO_TAG_USER_FLASH,    USE::BESIDE_FLASH,  FILE_CHANGE([](PGMTEST_PROGRAMMING_FILE& f) { f.user_flash = pgmtest_pattern_bytes(64, 7); })},
    {PGMIO_TAG_FLASH_BLOCK,   USE::FLASH_BLOCKS},
    {PGMIO_TAG_BLOCK_FLASHES, USE::BLOCK_FLASHES},
    {PGMIO_TAG_PR_MASK,       USE::BESIDE_FLASH,  FILE_CHANGE([](PGMTEST_PROGRAMMING_FILE& f) { f.pr_mask = pgmtest_pattern_bytes(64, 8); })},
    {PGMIO_TAG_IOCSR_DATA,    USE::BESIDE_FLASH,  FILE_CHANGE([](PGMTEST_PROGRAMMING_FILE& f) { f.iocsr = pgmtest_pattern_bytes(64, 9); })},
    {PGMIO_TAG_KEY_DATA,      USE::BESIDE_FLASH,  FILE_CHANGE([](PGMTEST_PROGRAMMING_FILE& f) { f.key_data = pgmtest_pattern_bytes(147, 10); })},
    {PGMIO_TAG_OPTIONS,       USE::BESIDE_FLASH,  FILE_CHANGE([](PGMTEST_PROGRAMMING_FILE& f) { f.options = {0x08, 0x01}; })},
    {PGMIO_TAG_NAMED_VALUE,   USE::HEADER_VALUES},
};
// clang-format on

// Every road of this file.
const ROAD* const k_roads[] = {&CFI,           &CFI_PAIR,     &CFI_FLASHES,    &NAND,           &NAND_ECC,
                               &QUAD_SPI,      &QUAD_SPI_PAIR, &SERIAL,        &SERIAL_CASCADE, &ACTIVE_SERIAL,
                               &SDM_QUAD_SPI,  &SDM_QUAD_SPI_PAIR, &SDM_CARD};
// The roads whose files must carry their marks (header values): without them the file lays its
// image out for another road. The quad-SPI loader's runs name their loader in the chain description.
const ROAD* const k_roads_needing_marks[] = {&NAND, &NAND_ECC, &SERIAL_CASCADE, &SDM_QUAD_SPI_PAIR};

constexpr std::size_t PADDING = 0x40;   // blank bytes that end the first block

// The file a row of the container sweep starts from: two blocks (one, at 0, where the road takes one
// image), the first ending in blank padding.
std::vector<BLOCK> container_blocks(const ROAD& road)
{
    BYTES first = pgmtest_pattern_bytes(BLOCK_BYTES, FIRST_SEED);
    std::fill(first.end() - PADDING, first.end(), std::uint8_t(0xFF));
    std::vector<BLOCK> blocks = {{0, first}};
    if (!road.one_image)
        blocks.push_back({2 * road.sector + road.page, pgmtest_pattern_bytes(BLOCK_BYTES, SECOND_SEED)});
    return blocks;
}

// The image the blocks lay out, blank between them (the configuration data an active-serial file
// holds beside its blocks).
BYTES image_of(const std::vector<BLOCK>& blocks)
{
    BYTES image(std::size_t(end_of(blocks)), 0xFF);
    for (const BLOCK& block : blocks)
        std::copy(block.data.begin(), block.data.end(), image.begin() + block.address);
    return image;
}

const std::vector<ROW> k_container_rows = [] {
    std::vector<ROW> rows;
    for (const ROAD* road : k_roads)
        rows.push_back({road, SHAPE::COUNT});
    return rows;
}();

class CONTAINER_SWEEP_TEST : public FILE_SHAPE_SWEEP_TEST
{
protected:
    // Program and verify of the file on a fresh board: each asked block at its address, every
    // other byte as it was.
    void expect_programmed(const std::string& file, const std::vector<BLOCK>& blocks)
    {
        fresh_world();
        const std::vector<BYTES> before = held_at(blocks);
        const BYTES from_zero = road().held(*m_world, 0, std::size_t(end_of(blocks)));
        const PGMTEST_PGMRUN_RESULT run = engage(file, masks_of(blocks, PROGRAM | VERIFY));
        expect_held(run, blocks, before);
        if (run.exit_code == 0)
            expect_beside_unchanged(blocks, from_zero);
    }

    // Program and verify of the file refused on a fresh board (exit 1, no success), an error saying
    // `why` (a refusal of the file names the file, not always its device); the board as it was.
    void expect_file_refused(const std::string& file, const std::vector<BLOCK>& blocks, const std::string& why)
    {
        fresh_world();
        const std::string before = state();
        const PGMTEST_PGMRUN_RESULT run = engage(file, masks_of(blocks, PROGRAM | VERIFY));
        EXPECT_EQ(run.exit_code, 1) << shown(run);
        EXPECT_EQ(run.output.find("(209011)"), std::string::npos) << "no success message\n" << shown(run);
        EXPECT_NE(run.errors.find(why), std::string::npos) << "the refusal says: " << why << "\n" << shown(run);
        EXPECT_TRUE(state() == before) << "the flash was changed\n" << shown(run);
    }

    bool needs_marks() const
    {
        return std::find(std::begin(k_roads_needing_marks), std::end(k_roads_needing_marks), &road()) !=
               std::end(k_roads_needing_marks);
    }
};
} // namespace

// The reader's every section has a row saying how the flash roads take it, and every row is one of
// its sections; every shape and every road has a row of the shape sweep.
TEST(CONTAINER_SECTIONS, EverySectionShapeAndRoadHasItsRows)
{
    for (const PGMIO_FILE_SECTION& section : pgmio_file_sections())
        EXPECT_EQ(std::count_if(std::begin(k_section_rows), std::end(k_section_rows),
                                [&](const SECTION_ROW& row) { return row.tag == section.tag; }),
                  1)
            << "the " << section.name << " section has no row of how the flash roads take it";
    for (const SECTION_ROW& row : k_section_rows)
        EXPECT_TRUE(std::any_of(pgmio_file_sections().begin(), pgmio_file_sections().end(),
                                [&](const PGMIO_FILE_SECTION& section) { return section.tag == row.tag; }))
            << "tag " << row.tag << " is no section of the reader";
    const auto has_row = [](const auto& rows, SHAPE shape) {
        return std::any_of(std::begin(rows), std::end(rows), [&](const ROW& row) { return row.shape == shape; });
    };
    for (int shape = 0; shape < static_cast<int>(SHAPE::COUNT); ++shape)
        EXPECT_TRUE(has_row(k_rows, SHAPE(shape)) || has_row(k_scope_rows, SHAPE(shape)))
            << shape_name(SHAPE(shape)) << " has no row";
    for (const ROAD* road : k_roads)
        EXPECT_TRUE(std::any_of(std::begin(k_rows), std::end(k_rows), [&](const ROW& row) { return row.road == road; }))
            << road->name << " has no row";
    for (const ROW& row : k_rows)
        EXPECT_NE(std::find(std::begin(k_roads), std::end(k_roads), row.road), std::end(k_roads))
            << row.road->name << " is missing from the list of roads";
}

// Each row of the section table on the road: the road's file (its first block ending in blank
// padding) programs and verifies; without its device, its blocks or (where the road needs them) its
// marks, with bytes after its last section, with a header value out of its range, or with a block for
// a flash the loader lacks, it is refused before the device is touched; the sections no flash road
// acts on, an unknown header value and block flashes all 0, given together, change nothing. On the active-serial port
// the configuration data may be left out or repeat the blocks, and a block it does not repeat (a byte
// differs, or the block lies past it) refuses the file; elsewhere it is the device's own design, which
// these runs, asking for the blocks alone, take with or without it.
TEST_P(CONTAINER_SWEEP_TEST, EachSectionOfTheFileActsAsTheRoadTakesIt)
{
    const std::vector<BLOCK> blocks = container_blocks(road());
    {
        SCOPED_TRACE("the road's file, its first block ending in blank padding");
        expect_programmed(write_file("file.pof", blocks), blocks);
    }
    std::vector<FILE_CHANGE> beside_flash;   // given to one file together, below
    for (const SECTION_ROW& row : k_section_rows)
    {
        SCOPED_TRACE(std::string("section ") + std::to_string(row.tag));
        switch (row.use)
        {
        case USE::DEVICE:
            expect_file_refused(write_file("no_device.pof", blocks, [](PGMTEST_PROGRAMMING_FILE& f) { f.device.clear(); }),
                                blocks, "the file names no device");
            break;
        case USE::FLASH_BLOCKS:
        {
            // An active-serial file keeps its image and a loader's its design: the child the run asks
            // for is refused. An SDM device's file then holds nothing, which refuses it as it is read.
            const BYTES image = image_of(blocks);
            const std::string file = write_file("no_blocks.pof", blocks, [&](PGMTEST_PROGRAMMING_FILE& f) {
                f.flash_blocks.clear();
                if (road().active_serial)
                    f.config = image;
            });
            const bool holds_more = road().loader || road().active_serial;
            expect_file_refused(file, blocks, holds_more ? "child0" : "the file holds no programming data");
            break;
        }
        case USE::IMAGE:
            if (!road().active_serial)
            {
                SCOPED_TRACE(road().loader ? "without the loader's design" : "with a design of the device");
                expect_programmed(write_file("design.pof", blocks, [&](PGMTEST_PROGRAMMING_FILE& f) {
                    if (road().loader)
                        f.config.clear();
                    else
                        f.config = pgmtest_pattern_bytes(512, 6);
                }), blocks);
                break;
            }
            {
                SCOPED_TRACE("the configuration data repeats the blocks");
                const BYTES image = image_of(blocks);
                expect_programmed(write_file("image.pof", blocks, [&](PGMTEST_PROGRAMMING_FILE& f) { f.config = image; }),
                                  blocks);
            }
            {
                SCOPED_TRACE("a byte of the first block differs from the configuration data");
                BYTES image = image_of(blocks);
                image[0x10] ^= 0x01;
                expect_file_refused(write_file("differs.pof", blocks, [&](PGMTEST_PROGRAMMING_FILE& f) { f.config = image; }),
                                    blocks, "flash block 0 (ksc1 at 0x00000000) differs from the configuration data at 0x00000010");
            }
            {
                SCOPED_TRACE("the last block past the configuration data");
                BYTES image = image_of(blocks);
                image.resize(image.size() - 1);
                const std::string file = write_file("short.pof", blocks, [&](PGMTEST_PROGRAMMING_FILE& f) { f.config = image; });
                expect_file_refused(file, blocks, "lies past the end of the configuration data");
            }
            break;
        case USE::BLOCK_FLASHES:
        {
            SCOPED_TRACE("the last block on flash 1");
            const std::string file = write_file("flash_1.pof", blocks, [](PGMTEST_PROGRAMMING_FILE& f) {
                f.block_flashes.assign(f.flash_blocks.size(), 0);
                f.block_flashes.back() = 1;
            });
            if (!road().held_on_flash)
            {
                expect_file_refused(file, blocks, "is for flash");
                break;
            }
            fresh_world();
            const BLOCK& last = blocks.back();
            const BYTES elsewhere = road().held(*m_world, last.address, last.data.size());
            expect_succeeded(engage(file, masks_of(blocks, PROGRAM | VERIFY)));
            EXPECT_TRUE(road().held_on_flash(*m_world, 1, last.address, last.data.size()) == last.data)
                << "flash 1 holds the last block";
            EXPECT_TRUE(road().held(*m_world, last.address, last.data.size()) == elsewhere) << "flash 0 as it was there";
            break;
        }
        case USE::HEADER_VALUES:
        {
            {
                SCOPED_TRACE("a header value out of its range");
                expect_file_refused(write_file("out_of_range.pof", blocks, [](PGMTEST_PROGRAMMING_FILE& f) {
                    f.named_int("asc_cascaded_count", 4);
                }), blocks, "Error (213002)");
            }
            if (needs_marks())
            {
                SCOPED_TRACE("without the road's header values");
                fresh_world();
                const std::string before = state();
                const std::string file = write_file("no_marks.pof", blocks, [](PGMTEST_PROGRAMMING_FILE& f) {
                    f.named_values.clear();
                });
                expect_refused(engage(file, masks_of(blocks, PROGRAM | VERIFY)), before);
            }
            break;
        }
        case USE::BESIDE_FLASH:
            beside_flash.push_back(row.put);
            break;
        }
    }
    {
        SCOPED_TRACE("every section beside the flash image, a header value no reader knows and every block "
                     "on flash 0, as the block flashes say");
        expect_programmed(write_file("beside.pof", blocks, [&](PGMTEST_PROGRAMMING_FILE& f) {
            for (const FILE_CHANGE put : beside_flash)
                put(f);
            f.named_int("a_value_nobody_reads", 7);
            f.block_flashes.assign(f.flash_blocks.size(), 0);
        }), blocks);
    }
    {
        SCOPED_TRACE("bytes after the file's last section");
        const std::string file = write_file("trailing.pof", blocks);
        std::ofstream(file, std::ios::binary | std::ios::app) << std::string(16, '\0');
        expect_file_refused(file, blocks, "16 unexpected bytes follow the last section");
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, CONTAINER_SWEEP_TEST, ::testing::ValuesIn(k_container_rows),
                         [](const ::testing::TestParamInfo<ROW>& row) {
                             std::string name = row.param.road->name;
                             for (char& c : name)
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });
} // namespace file_shape_sweep
