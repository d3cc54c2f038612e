// Writes what `pgmrun engage` needs for a whole-process run of each bulk loader row of
// bench_flash_programming, with a smaller image, and of the 16 MiB loader rows of bench_pgmrun: the
// board (a hardware description file), the loader FPGA's design carrying the flash image, and a
// chain description that configures the FPGA and programs the flash. bench/count_instructions.sh
// counts the instructions of those runs.
// It also writes the chains of one part repeated that the script sets against one of them: N
// ar5c10 on one chain given one 64 Mbit design, and N ar5c10 each with a serial flash loader given
// one 4 MiB image.
//
//   loader_run_files FOLDER MIB   writes FOLDER/cfi.hw, cfi.pof, cfi.cdf and nand.hw, nand.pof,
//                                 nand.cdf, each image MIB MiB of pattern data; the same for qspi16
//                                 and sflash16, 16 MiB images; sramN.hw, sramN.cdf
//                                 (N = 1, 4, 16) with sram.sof, and sflN.hw, sflN.cdf (N = 1, 8)
//                                 with sfl.pof; cfi_childrenN.pof, cfi_childrenN.cdf and
//                                 nand_childrenN.pof, nand_childrenN.cdf (N = 64, 256) for the cfi
//                                 and nand boards
#include "platform/sim/models/sim_fpga.h"
#include "support/proglib_files.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace
{
// The boards and flashes of the rows: a 128 Mbit CFI flash behind a parallel flash loader of
// version 3, and a 256 Mbit small-page NAND flash behind the NAND loader, its reserved area at
// block 136 (17 MiB), past any image the script asks for; two 128 Mbit quad-SPI flashes behind the
// quad-SPI loader, and a 128 Mbit flash behind a serial flash loader of version 3.
struct LOADER_RUN
{
    const char* name;
    const char* node;
    const char* flash;
    std::int32_t nand_reserved_start;  // 0: not a NAND image
    const char* loader;                // the description's loader key ("" for none)
    std::size_t image_mib;             // 0: the size asked for
};

constexpr LOADER_RUN k_runs[] = {
    {"cfi", "node pfl type=5 version=3 part=0", "FLASH_128MBIT", 0, "", 0},
    {"nand", "node npfl type=12 manufacturer=110 version=1 part=VN256S08 rba=136", "FLASH_256MBIT", 136 << 17, "", 0},
    {"qspi16", "node qpfl type=11 count=2 mbit=128", "FLASH_128MBIT", 0, "qpfl", 16},
    {"sflash16", "node sfl type=4 version=3 flash=KRNS128", "ksc128", 0, "", 16},
};

bool write_text(const std::string& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

bool write_run(const std::string& folder, const LOADER_RUN& run, std::size_t image_bytes)
{
    if (run.image_mib != 0)
        image_bytes = run.image_mib << 20;
    const std::string loader = *run.loader ? std::string(" loader=") + run.loader : std::string();
    const std::string base = folder + "/" + run.name;
    PGMTEST_PROGRAMMING_FILE design;
    design.kind = PGMIO_CONTAINER_POF;
    design.device = "ar5c10";
    design.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 1));
    design.flash_blocks.push_back({0, run.flash, pgmtest_pattern_bytes(image_bytes, 3)});
    if (run.nand_reserved_start != 0)
        design.named_int("nand_reserved_block_start", run.nand_reserved_start);
    return design.write(base + ".pof") &&
           write_text(base + ".hw", std::string("cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n"
                                                "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n") +
                                        run.node + "\n") &&
           write_text(base + ".cdf", "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x1 child0=0x1" + loader + " file=\"" +
                                         std::string(run.name) + ".pof\"\n");
}
// A chain of `devices` copies of one device, each given the same file.
struct CHAIN_RUN
{
    const char* kind;        // the files' base name: sram or sfl
    const char* hardware;    // each device's lines of the hardware file
    const char* description; // each device's line of the chain description, before its file
};

constexpr CHAIN_RUN k_sram_chain{"sram", "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10 config_bits=67108864\n",
                                 "device ar5c10 ops=0x1"};
constexpr CHAIN_RUN k_serial_flash_chain{
    "sfl", "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\nnode sfl type=4 version=3 flash=KRNS128\n",
    "device ar5c10 ops=0x1 child0=0x1"};

bool write_chain(const std::string& folder, const CHAIN_RUN& run, const std::string& file, unsigned devices)
{
    std::string hardware = "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n";
    std::string description = "PGMCDF 1\nmode JTAG\n";
    for (unsigned i = 0; i < devices; ++i)
    {
        hardware += run.hardware;
        description += std::string(run.description) + " file=\"" + file + "\"\n";
    }
    const std::string base = folder + "/" + run.kind + std::to_string(devices);
    return write_text(base + ".hw", hardware) && write_text(base + ".cdf", description);
}

// The two designs the chains share: a 64 Mbit configuration, and the loader's design with a 4 MiB
// image for a 128 Mbit serial flash.
bool write_chain_runs(const std::string& folder)
{
    PGMTEST_PROGRAMMING_FILE sram;
    sram.device = "ar5c10";
    sram.config = sim_fpga_configuration_image(pgmtest_pattern_bytes((64u << 20) / 8 - SIM_FPGA_IMAGE_OVERHEAD, 5));
    PGMTEST_PROGRAMMING_FILE loader;
    loader.kind = PGMIO_CONTAINER_POF;
    loader.device = "ar5c10";
    loader.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 3));
    loader.flash_blocks.push_back({0, "ksc128", pgmtest_pattern_bytes(std::size_t{4} << 20, 7)});
    return sram.write(folder + "/sram.sof") && loader.write(folder + "/sfl.pof") &&
           write_chain(folder, k_sram_chain, "sram.sof", 1) && write_chain(folder, k_sram_chain, "sram.sof", 4) &&
           write_chain(folder, k_sram_chain, "sram.sof", 16) &&
           write_chain(folder, k_serial_flash_chain, "sfl.pof", 1) &&
           write_chain(folder, k_serial_flash_chain, "sfl.pof", 8);
}

// One loader flash given many flash blocks (children), each asked to be programmed and verified: N
// blocks of 64 bytes, one every KB from address 0, on the cfi and nand boards; small, so that what a
// child costs beside its data shows.
constexpr unsigned k_children_counts[] = {64, 256};
constexpr std::size_t k_child_bytes = 64, k_child_stride = 1024;

bool write_children_run(const std::string& folder, const LOADER_RUN& run, unsigned children)
{
    PGMTEST_PROGRAMMING_FILE design;
    design.kind = PGMIO_CONTAINER_POF;
    design.device = "ar5c10";
    design.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 1));
    std::string masks;
    for (unsigned c = 0; c < children; ++c)
    {
        design.flash_blocks.push_back(
            {std::uint32_t(c * k_child_stride), run.flash, pgmtest_pattern_bytes(k_child_bytes, 11 + c)});
        masks += " child" + std::to_string(c) + "=0x3";
    }
    if (run.nand_reserved_start != 0)
        design.named_int("nand_reserved_block_start", run.nand_reserved_start);
    const std::string name = std::string(run.name) + "_children" + std::to_string(children);
    return design.write(folder + "/" + name + ".pof") &&
           write_text(folder + "/" + name + ".cdf",
                      "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x1" + masks + " file=\"" + name + ".pof\"\n");
}

bool write_children_runs(const std::string& folder)
{
    for (const LOADER_RUN& run : {k_runs[0], k_runs[1]})
        for (unsigned children : k_children_counts)
            if (!write_children_run(folder, run, children))
                return false;
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    const long mib = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
    if (mib < 1 || mib > 16)
    {
        std::fputs("usage: loader_run_files FOLDER MIB (1 to 16)\n", stderr);
        return 2;
    }
    for (const LOADER_RUN& run : k_runs)
        if (!write_run(argv[1], run, std::size_t(mib) << 20))
        {
            std::fprintf(stderr, "loader_run_files: cannot write the %s run into %s\n", run.name, argv[1]);
            return 1;
        }
    if (!write_chain_runs(argv[1]) || !write_children_runs(argv[1]))
    {
        std::fprintf(stderr, "loader_run_files: cannot write the chain runs into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
