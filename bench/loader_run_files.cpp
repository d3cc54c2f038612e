// Writes what `pgmrun engage` needs for a whole-process run of each bulk loader row of
// bench_flash_programming, with a smaller image: the board (a hardware description file), the
// loader FPGA's design carrying the flash image, and a chain description that configures the FPGA
// and programs the flash. bench/count_instructions.sh counts the instructions of those runs.
//
//   loader_run_files FOLDER MIB   writes FOLDER/cfi.hw, cfi.pof, cfi.cdf and nand.hw, nand.pof,
//                                 nand.cdf, each image MIB MiB of pattern data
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
// block 136 (17 MiB), past any image the script asks for.
struct LOADER_RUN
{
    const char* name;
    const char* node;
    const char* flash;
    std::int32_t nand_reserved_start;  // 0: not a NAND image
};

constexpr LOADER_RUN k_runs[] = {
    {"cfi", "node pfl type=5 version=3 part=0", "FLASH_128MBIT", 0},
    {"nand", "node npfl type=12 manufacturer=110 version=1 part=VN256S08 rba=136", "FLASH_256MBIT", 136 << 17},
};

bool write_text(const std::string& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

bool write_run(const std::string& folder, const LOADER_RUN& run, std::size_t image_bytes)
{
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
           write_text(base + ".cdf", "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x1 child0=0x1 file=\"" +
                                         std::string(run.name) + ".pof\"\n");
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
    return 0;
}
