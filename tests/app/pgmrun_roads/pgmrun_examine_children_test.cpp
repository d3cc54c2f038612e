// An examine of flash blocks behind a parallel flash loader with two CFI flashes, through pgmrun
// engage: the examine reads each flash that holds an asked block and hands the element one image of
// that flash in place of its blocks, yet the run's line names each block asked by its number in the
// file, and the flashes are as they were. In-process, on the virtual clock.
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_pfl_node.h"
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <fstream>

// Named, not anonymous: the folder's sources are built as one unit.
namespace pgmrun_examine_children
{
constexpr const char* TWO_FLASH_BOARD = "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n"
                                        "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
                                        "node pfl type=5 version=6 part=10 flashes=2\n";

SIM_PFL_NODE& loader()
{
    auto& fpga = dynamic_cast<SIM_SRAM_FPGA&>(sim_world().cable(0).chain().device(0));
    return dynamic_cast<SIM_PFL_NODE&>(fpga.debug_hub()->node(0));
}

std::vector<std::uint8_t> flash_bytes(unsigned flash)
{
    const SIM_CFI_FLASH& part = loader().flash(flash);
    return part.bytes(0, part.size_bytes());
}

using EXAMINE_CHILDREN_TEST = PGMTEST_ROAD_TEST<>;

// Blocks 0 and 1 on the first flash, block 2 on the second; each examine asked of any of them.
TEST_F(EXAMINE_CHILDREN_TEST, TheLineNamesEachBlockAskedByItsNumberInTheFile)
{
    PGMTEST_TEMP_DIR dir;
    PGMTEST_PROGRAMMING_FILE file;
    file.kind = PGMIO_CONTAINER_POF;
    file.device = "ar5c10";
    file.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 5));
    file.flash_blocks = {{0x10000, "FLASH_16MBIT", pgmtest_pattern_bytes(0x100, 71), 0, 0},
                         {0x20000, "FLASH_16MBIT", pgmtest_pattern_bytes(0x100, 72), 0, 0},
                         {0x10000, "FLASH_16MBIT", pgmtest_pattern_bytes(0x100, 73), 0, 1}};
    ASSERT_TRUE(file.write(dir.file("design.pof")));
    const struct
    {
        const char* masks;
        const char* line;
    } rows[] = {
        {"child0=0x8 child1=0x8 child2=0x8",
         "pgmrun: device 1 (ar5c10): configured; flash block 0 examined; flash block 1 examined; flash block 2 examined\n"},
        {"child0=0x8 child2=0x8", "pgmrun: device 1 (ar5c10): configured; flash block 0 examined; flash block 2 examined\n"},
        // Not the first block of its flash, whose examine takes the flash's image.
        {"child1=0x8", "pgmrun: device 1 (ar5c10): configured; flash block 1 examined\n"},
        {"child2=0x8", "pgmrun: device 1 (ar5c10): configured; flash block 2 examined\n"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.masks);
        sim_install_world_text(TWO_FLASH_BOARD);
        // The flashes hold data other than the file's where its blocks lie.
        for (unsigned f = 0; f < 2; ++f)
            for (const std::uint32_t at : {0x10000u, 0x20000u})
                for (std::uint32_t i = 0; i < 0x100; ++i)
                    loader().flash(f).set_byte(at + i, static_cast<std::uint8_t>(i * 7 + f));
        const std::vector<std::uint8_t> before[] = {flash_bytes(0), flash_bytes(1)};
        std::ofstream(dir.file("run.cdf"), std::ios::trunc)
            << "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x1 " << row.masks << " file=\"" << dir.file("design.pof") << "\"\n";
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"engage", dir.file("run.cdf")});
        EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
        EXPECT_NE(run.output.find(row.line), std::string::npos) << run.output;
        for (unsigned f = 0; f < 2; ++f)
            EXPECT_TRUE(flash_bytes(f) == before[f]) << "the examine changed flash " << f;
    }
}
} // namespace pgmrun_examine_children
