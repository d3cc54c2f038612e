// Writes what `pgmrun engage` needs for the whole-process runs that bench/count_instructions.sh
// counts: the board (a hardware description file), the programming file and a chain description.
//
//   loader_run_files FOLDER loaders MIB      cfi.hw, cfi.pof, cfi.cdf and nand.hw, nand.pof,
//                                            nand.cdf: a loader FPGA configured and a MIB MiB image
//                                            programmed through the CFI, and the NAND, loader
//   loader_run_files FOLDER process MIB      qspi.* and sflash.*: a MIB MiB image through the quad-SPI
//                                            loader (two 128 Mbit flashes), and through a serial
//                                            flash loader of version 3 (a 128 Mbit flash)
//   loader_run_files FOLDER ROAD SIZE N...   ROAD_N.hw, ROAD_N.cdf and the files they name, for each N
//                                            of a road that grows (below); SIZE is the size of the
//                                            road's designs or images in KiB
//
// The roads: what a user can grow, one N at a time.
//   chain_sram    N ar5c10 on one chain, all given one SIZE KiB configuration (N = 0: one device
//                 asked for nothing, the run the road starts from: bench/floor/pgmrun_scan_chain.cpp)
//   chain_sfl     N ar5c10, each with a serial flash loader (a 128 Mbit flash), all given one design
//                 with a SIZE KiB image (N = 0 as above)
//   file          one serial flash loader given an image of N KiB
//   blocks        the SD/MMC card behind an SDM device given a file of N flash blocks of SIZE KiB,
//                 one every 4 KiB
//   children_cfi  one CFI flash given N flash blocks (children) of 64 bytes, one every KiB
//   children_nand the same on a NAND flash
//   children_as   a 128 Mbit serial configuration flash on the cable's active-serial port given a
//                 design whose data lie in N flash blocks (children) of 64 bytes, one in each 64 KiB
//                 sector, each programmed and verified (mode AS)
//   device_blocks the loader FPGA given a design of N flash blocks of 16 bytes, one every 256 bytes
//                 of its CFI flash, for `pgmrun program-device 1 device_blocks_N.pof --child-ops
//                 MASK` (no chain description)
//   device_blocks_nand the same on the NAND flash behind the NAND loader
//   device_blocks_as a 16 Mbit serial configuration flash on the active-serial port given a design
//                 of N flash blocks of 64 bytes, one every 512 bytes, all reached by the device's
//                 operations (ops=0x3: programmed and verified; mode AS)
#include "platform/sim/models/sim_fpga.h"
#include "support/proglib_files.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <string>

namespace
{
constexpr const char* k_cable = "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n";
constexpr const char* k_loader_fpga = "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n";

bool write_text(const std::string& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

// A chain description of these device lines.
std::string description(const std::string& devices) { return "PGMCDF 1\nmode JTAG\n" + devices; }

// A loader FPGA's design: a small configuration carrying flash blocks.
PGMTEST_PROGRAMMING_FILE loader_design(unsigned seed)
{
    PGMTEST_PROGRAMMING_FILE design;
    design.kind = PGMIO_CONTAINER_POF;
    design.device = "ar5c10";
    design.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, seed));
    return design;
}

// The boards and flashes of the loader runs: a 128 Mbit CFI flash behind a parallel flash loader of
// version 3, and a 256 Mbit small-page NAND flash behind the NAND loader, its reserved area at block
// 136 (17 MiB), past any image the script asks for; two 128 Mbit quad-SPI flashes behind the quad-SPI
// loader, and a 128 Mbit flash behind a serial flash loader of version 3.
struct LOADER_BOARD
{
    const char* name;
    const char* node;
    const char* flash;
    std::int32_t nand_reserved_start;  // 0: not a NAND image
    const char* loader;                // the description's loader key ("" for none)
};

constexpr LOADER_BOARD k_cfi{"cfi", "node pfl type=5 version=3 part=0", "FLASH_128MBIT", 0, ""};
constexpr LOADER_BOARD k_nand{"nand", "node npfl type=12 manufacturer=110 version=1 part=VN256S08 rba=136",
                              "FLASH_256MBIT", 136 << 17, ""};
constexpr LOADER_BOARD k_qspi{"qspi", "node qpfl type=11 count=2 mbit=128", "FLASH_128MBIT", 0, "qpfl"};
constexpr LOADER_BOARD k_sflash{"sflash", "node sfl type=4 version=3 flash=KRNS128", "ksc128", 0, ""};

std::string board(const LOADER_BOARD& loader) { return std::string(k_cable) + k_loader_fpga + loader.node + "\n"; }

// A run of the board whose loader programs these blocks (the description's masks for them), as
// base.hw, base.pof and base.cdf.
bool write_loader_run(const std::string& base, const LOADER_BOARD& loader, PGMTEST_PROGRAMMING_FILE design,
                      const std::string& masks)
{
    if (loader.nand_reserved_start != 0)
        design.named_int("nand_reserved_block_start", loader.nand_reserved_start);
    const std::string key = *loader.loader ? std::string(" loader=") + loader.loader : std::string();
    const std::string file = base.substr(base.rfind('/') + 1) + ".pof";
    return design.write(base + ".pof") && write_text(base + ".hw", board(loader)) &&
           write_text(base + ".cdf", description("device ar5c10 ops=0x1" + masks + key + " file=\"" + file + "\"\n"));
}

// One image of `bytes` at address 0.
bool write_image_run(const std::string& base, const LOADER_BOARD& loader, std::size_t bytes)
{
    PGMTEST_PROGRAMMING_FILE design = loader_design(1);
    design.flash_blocks.push_back({0, loader.flash, pgmtest_pattern_bytes(bytes, 3)});
    return write_loader_run(base, loader, design, " child0=0x1");
}

// ---- The roads ----

// A chain of `devices` copies of one device's lines, each given `file` (none: one device asked for
// nothing).
bool write_chain(const std::string& base, const std::string& device, const std::string& ops, const std::string& file,
                 unsigned devices)
{
    std::string hardware = k_cable;
    std::string lines;
    for (unsigned i = 0; i < std::max(devices, 1u); ++i)
    {
        hardware += device;
        lines += "device ar5c10 " + (devices == 0 ? std::string("ops=0x0") : ops) + " file=\"" + file + "\"\n";
    }
    return write_text(base + ".hw", hardware) && write_text(base + ".cdf", description(lines));
}

// The configuration every device of a chain_sram is given.
bool write_sram_design(const std::string& folder, std::size_t kib)
{
    PGMTEST_PROGRAMMING_FILE sram;
    sram.device = "ar5c10";
    sram.config = sim_fpga_configuration_image(pgmtest_pattern_bytes((kib << 10) - SIM_FPGA_IMAGE_OVERHEAD, 5));
    return sram.write(folder + "/chain_sram.sof");
}

bool write_sram_chain(const std::string&, const std::string& base, std::size_t kib, unsigned devices)
{
    return write_chain(base,
                       "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10 config_bits=" +
                           std::to_string(kib << 13) + "\n",
                       "ops=0x1", "chain_sram.sof", devices);
}

// The loader design every device of a chain_sfl is given.
bool write_sfl_design(const std::string& folder, std::size_t kib)
{
    PGMTEST_PROGRAMMING_FILE design = loader_design(3);
    design.flash_blocks.push_back({0, k_sflash.flash, pgmtest_pattern_bytes(kib << 10, 7)});
    return design.write(folder + "/chain_sfl.pof");
}

bool write_sfl_chain(const std::string&, const std::string& base, std::size_t, unsigned devices)
{
    return write_chain(base, std::string(k_loader_fpga) + k_sflash.node + "\n", "ops=0x1 child0=0x1",
                       "chain_sfl.pof", devices);
}

bool write_file_run(const std::string&, const std::string& base, std::size_t, unsigned kib)
{
    return write_image_run(base, k_sflash, std::size_t(kib) << 10);
}

// The SD/MMC card (1 MiB) behind an SDM device, given `blocks` partitions, each programmed and
// verified.
bool write_blocks_run(const std::string&, const std::string& base, std::size_t kib, unsigned blocks)
{
    PGMTEST_PROGRAMMING_FILE card;
    card.kind = PGMIO_CONTAINER_POF;
    card.device = "ts1s40";
    std::string masks;
    for (unsigned b = 0; b < blocks; ++b)
    {
        card.flash_blocks.push_back({std::uint32_t(b) << 12, "sdmmc", pgmtest_pattern_bytes(kib << 10, 13 + b)});
        masks += " child" + std::to_string(b) + "=0x3";
    }
    const std::string file = base.substr(base.rfind('/') + 1) + ".pof";
    return card.write(base + ".pof") &&
           write_text(base + ".hw", std::string(k_cable) + "device sdm name=ts1s40 idcode=0x0341A0DD ir=10\n") &&
           write_text(base + ".cdf", description("device ts1s40 ops=0x0" + masks + " file=\"" + file + "\"\n"));
}

// One loader flash given `children` flash blocks of 64 bytes, one every KiB from address 0, each
// programmed and verified: small, so that what a child costs beside its data shows.
bool write_children_run(const LOADER_BOARD& loader, const std::string& base, unsigned children)
{
    PGMTEST_PROGRAMMING_FILE design = loader_design(1);
    std::string masks;
    for (unsigned c = 0; c < children; ++c)
    {
        design.flash_blocks.push_back({std::uint32_t(c) << 10, loader.flash, pgmtest_pattern_bytes(64, 11 + c)});
        masks += " child" + std::to_string(c) + "=0x3";
    }
    return write_loader_run(base, loader, design, masks);
}

bool write_cfi_children(const std::string&, const std::string& base, std::size_t, unsigned children)
{
    return write_children_run(k_cfi, base, children);
}

bool write_nand_children(const std::string&, const std::string& base, std::size_t, unsigned children)
{
    return write_children_run(k_nand, base, children);
}

// A serial configuration device on the active-serial port: its name and its flash's part.
struct AS_FLASH
{
    const char* device;
    const char* part;
};
constexpr AS_FLASH k_ksc128{"ksc128", "KRNS128"};   // 16 MiB
constexpr AS_FLASH k_ksc16{"ksc16", "KRNS16"};      // 2 MiB

// The flash given `blocks` blocks of 64 bytes, one every `spacing` bytes from address 0; the
// design's data are blank but for theirs. With child masks each block is programmed and verified
// by its own mask; without, the device's operations (`ops=0x3`) reach them all.
bool write_as_blocks(const AS_FLASH& flash, const std::string& base, unsigned blocks, std::uint32_t spacing,
                     bool child_masks)
{
    PGMTEST_PROGRAMMING_FILE design;
    design.kind = PGMIO_CONTAINER_POF;
    design.device = flash.device;
    design.config.assign(std::size_t(blocks) * spacing, 0xFF);
    std::string masks;
    for (unsigned c = 0; c < blocks; ++c)
    {
        const std::vector<std::uint8_t> data = pgmtest_pattern_bytes(64, 11 + c);
        std::copy(data.begin(), data.end(), design.config.begin() + std::ptrdiff_t(c) * spacing);
        design.flash_blocks.push_back({c * spacing, flash.device, data});
        if (child_masks)
            masks += " child" + std::to_string(c) + "=0x3";
    }
    const std::string file = base.substr(base.rfind('/') + 1) + ".pof";
    return design.write(base + ".pof") &&
           write_text(base + ".hw", std::string("cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x9\n"
                                                "active_serial flash=") + flash.part + "\n") &&
           write_text(base + ".cdf", std::string("PGMCDF 1\nmode AS\ndevice ") + flash.device +
                                         (child_masks ? " ops=0x0" : " ops=0x3") + masks + " file=\"" + file + "\"\n");
}

// One block at the start of each 64 KiB sector, each with its own mask.
bool write_as_children(const std::string&, const std::string& base, std::size_t, unsigned children)
{
    return write_as_blocks(k_ksc128, base, children, 1 << 16, true);
}

// One block every 512 bytes, 128 to a sector: 4096 fill the 2 MiB flash.
bool write_as_device_blocks(const std::string&, const std::string& base, std::size_t, unsigned blocks)
{
    return write_as_blocks(k_ksc16, base, blocks, 1 << 9, false);
}

// The loader FPGA's design with `blocks` flash blocks of 16 bytes, one every 256 bytes of the
// loader's flash, for program-device (no chain description).
bool write_program_device_blocks(const LOADER_BOARD& loader, const std::string& base, unsigned blocks)
{
    PGMTEST_PROGRAMMING_FILE design = loader_design(1);
    if (loader.nand_reserved_start != 0)
        design.named_int("nand_reserved_block_start", loader.nand_reserved_start);
    for (unsigned b = 0; b < blocks; ++b)
        design.flash_blocks.push_back({b << 8, loader.flash, pgmtest_pattern_bytes(16, 11 + b)});
    return design.write(base + ".pof") && write_text(base + ".hw", board(loader));
}

bool write_device_blocks(const std::string&, const std::string& base, std::size_t, unsigned blocks)
{
    return write_program_device_blocks(k_cfi, base, blocks);
}

bool write_nand_device_blocks(const std::string&, const std::string& base, std::size_t, unsigned blocks)
{
    return write_program_device_blocks(k_nand, base, blocks);
}

struct ROAD
{
    const char* name;
    // Writes what every N shares (FOLDER, SIZE), or null.
    bool (*shared)(const std::string&, std::size_t);
    // Writes base.hw, base.cdf and what they name for N (FOLDER, base, SIZE, N).
    bool (*write)(const std::string&, const std::string&, std::size_t, unsigned);
};

constexpr ROAD k_roads[] = {
    {"chain_sram", &write_sram_design, &write_sram_chain},
    {"chain_sfl", &write_sfl_design, &write_sfl_chain},
    {"file", nullptr, &write_file_run},
    {"blocks", nullptr, &write_blocks_run},
    {"children_cfi", nullptr, &write_cfi_children},
    {"children_nand", nullptr, &write_nand_children},
    {"children_as", nullptr, &write_as_children},
    {"device_blocks", nullptr, &write_device_blocks},
    {"device_blocks_nand", nullptr, &write_nand_device_blocks},
    {"device_blocks_as", nullptr, &write_as_device_blocks},
};

int usage()
{
    std::fputs("usage: loader_run_files FOLDER loaders|process MIB (1 to 64)\n"
               "       loader_run_files FOLDER ROAD SIZE_KIB N... (roads: chain_sram chain_sfl file blocks "
               "children_cfi children_nand children_as device_blocks device_blocks_nand device_blocks_as)\n",
               stderr);
    return 2;
}

long number(const char* text)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' ? value : -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return usage();
    const std::string folder = argv[1];
    const std::string what = argv[2];
    const long size = number(argv[3]);
    bool written = true;
    if (what == "loaders" || what == "process")
    {
        if (argc != 4 || size < 1 || size > 64)
            return usage();
        const std::size_t bytes = std::size_t(size) << 20;
        const bool loaders = what == "loaders";
        for (const LOADER_BOARD* loader : {loaders ? &k_cfi : &k_qspi, loaders ? &k_nand : &k_sflash})
            written = written && write_image_run(folder + "/" + loader->name, *loader, bytes);
    }
    else
    {
        const ROAD* road = nullptr;
        for (const ROAD& candidate : k_roads)
            if (what == candidate.name)
                road = &candidate;
        if (!road || size < 0)
            return usage();
        written = !road->shared || road->shared(folder, std::size_t(size));
        for (int i = 4; i < argc && written; ++i)
        {
            const long n = number(argv[i]);
            if (n < 0 || n > 65536)
                return usage();
            written = road->write(folder, folder + "/" + what + "_" + argv[i], std::size_t(size), unsigned(n));
        }
    }
    if (!written)
    {
        std::fprintf(stderr, "loader_run_files: cannot write the %s runs into %s\n", what.c_str(), folder.c_str());
        return 1;
    }
    return 0;
}
