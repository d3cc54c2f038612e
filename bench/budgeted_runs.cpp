/*
 * Builds the boards, chain descriptions and programming files of the runs. Each run writer puts
 * out a hardware text and a description that must list the same devices in the same order.
 * write_shared_design_run only names its design by path, and write_64mbit_design can make that
 * file; programmed_pof fills its flash blocks from one_design_image and returns the bytes instead
 * of writing them.
 */
#include "budgeted_runs.h"

#include "platform/sim/models/sim_fpga.h"
#include "support/proglib_files.h"
#include "support/sdm_bitstream_builder.h"
#include "support/sdm_rbf_samples.h"

#include <fstream>

const LOADER_ROW QUAD_SPI_16MB{"node qpfl type=11 count=2 mbit=128", "FLASH_128MBIT", std::size_t{16} << 20, "qpfl"};
const LOADER_ROW SERIAL_FLASH_16MB{"node sfl type=4 version=3 flash=KRNS128", "ksc128", std::size_t{16} << 20, ""};
const LOADER_ROW QUAD_SPI_64MB_512MBIT{"node qpfl type=11 count=1 jedec=C2,20,1A", "FLASH_512MBIT",
                                       std::size_t{64} << 20, "qpfl"};
// 1 MB is 8 Mbit, a thirty-second of the 256-Mbit flash; the next row fills half of the same
// flash.
const LOADER_ROW SERIAL_FLASH_1MB_256MBIT{"node sfl type=4 version=3 flash=KRNQ256", "ksc256", std::size_t{1} << 20, ""};
const LOADER_ROW SERIAL_FLASH_16MB_256MBIT{"node sfl type=4 version=3 flash=KRNQ256", "ksc256", std::size_t{16} << 20, ""};

namespace
{
constexpr const char* CABLE_LINE = "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n";
// Has no line end, unlike CABLE_LINE, so that a caller can add keys such as config_bits before
// ending the line.
constexpr const char* FPGA_LINE = "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10";
} // namespace

bool write_loader_run(const LOADER_ROW& row, const RUN_FILES& paths)
{
    std::ofstream(paths.hardware) << CABLE_LINE << FPGA_LINE << "\n" << row.node << "\n";
    PGMTEST_PROGRAMMING_FILE design;
    design.kind = PGMIO_CONTAINER_POF;
    design.device = "ar5c10";
    design.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 3));
    design.flash_blocks.push_back({0, row.flash, pgmtest_pattern_bytes(row.image_bytes, 7)});
    // An empty loader leaves the key out altogether, while "qpfl" gives " loader=qpfl". The
    // pointer is dereferenced, so it must not be null.
    const std::string loader = *row.loader ? std::string(" loader=") + row.loader : std::string();
    std::ofstream(paths.description) << "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x1 child0=0x1" << loader << " file=\""
                                     << paths.file << "\"\n";
    return design.write(paths.file);
}

bool write_64mbit_design(const std::string& path)
{
    PGMTEST_PROGRAMMING_FILE design;
    design.device = "ar5c10";
    // 64 Mbit is 8 MB, less the overhead that the image carries; the total has to match the
    // config_bits that write_shared_design_run gives each FPGA.
    design.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(IMAGE_BITS / 8 - SIM_FPGA_IMAGE_OVERHEAD, 5));
    return design.write(path);
}

bool write_shared_design_run(unsigned count, const std::string& design, const RUN_FILES& paths)
{
    std::ofstream world(paths.hardware);
    std::ofstream chain(paths.description);
    world << CABLE_LINE;
    chain << "PGMCDF 1\nmode JTAG\n";
    for (unsigned i = 0; i < count; ++i)
    {
        world << FPGA_LINE << " config_bits=" << IMAGE_BITS << "\n";
        chain << "device ar5c10 ops=0x1 file=\"" << design << "\"\n";
    }
    return static_cast<bool>(world) && static_cast<bool>(chain);
}

std::vector<std::uint8_t> one_design_image(std::size_t size_mb)
{
    // Built in place, each byte written once: the POF of the report row is 254 MiB.
    std::vector<std::uint8_t> image;
    image.reserve(size_mb << 20);
    for (const REPORT_BYTES& section : sdm_sample_bitstream(SDM_SAMPLE_TS1S40))
        image.insert(image.end(), section.begin(), section.end());
    const REPORT_BYTES core = sdm_section("CORE", 1u << 20);
    // Adds only whole sections that still fit, so the image may end short of size_mb: at 127 with
    // 1 MB sections, the sample in front leaves room for 126.
    while (image.size() + core.size() <= (size_mb << 20))
        image.insert(image.end(), core.begin(), core.end());
    return image;
}

std::vector<std::uint8_t> programmed_pof(std::size_t size_mb)
{
    // 1 Gbit is 128 MB, so the blocks start at 0 and 0x8000000. Half of size_mb must fit in one
    // flash: 254 gives two images of up to 127 MB.
    constexpr std::uint32_t FLASH_BYTES = std::uint32_t(128) << 20;
    PGMTEST_PROGRAMMING_FILE pof;
    pof.kind = PGMIO_CONTAINER_POF;
    pof.device = "ts1s40";
    for (std::uint32_t block = 0; block < 2; ++block)
        pof.flash_blocks.push_back({block * FLASH_BYTES, "ksc1024", one_design_image(size_mb / 2)});
    pof.named_int("prog_mode", 13);
    return pof.bytes();
}
