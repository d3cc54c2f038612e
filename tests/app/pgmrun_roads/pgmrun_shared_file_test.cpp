// pgmrun engage --save, in-process on the virtual clock, of two quad-SPI loader FPGAs given one
// flash image: the first examines its flash, the second programs and verifies its own. The examine
// reads into the first element's data alone: the second flash holds the file's image, the saved
// file holds what the first flash held, and the file is as it was.
#include "platform/proglib/proglib_container.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_qpfl_node.h"
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "app/pgmrun_roads/pgmrun_quad_spi_file.h"
#include "support/proglib_files.h"
#include "support/session_world.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <fstream>

namespace
{
using BYTES = std::vector<std::uint8_t>;

// The test installs a world of its own over the default one.
class SHARED_FILE_TEST : public PGMTEST_DEFAULT_WORLD_TEST
{
protected:
    PGMTEST_TEMP_DIR m_dir;
};

SIM_QPFL_NODE& loader_of(SIM_WORLD& world, std::size_t position)
{
    auto& fpga = dynamic_cast<SIM_SRAM_FPGA&>(world.cable(0).chain().device(position));
    return dynamic_cast<SIM_QPFL_NODE&>(fpga.debug_hub()->node(0));
}
} // namespace

TEST_F(SHARED_FILE_TEST, AnExamineOfOneElementLeavesTheOthersDataAndTheFile)
{
    const std::string loader_fpga = "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
                                    "node qpfl type=11 jedec=20,BA,16 count=1\n";
    SIM_WORLD& world =
        sim_install_world_text("cable \"USB-QSPI [USB-3]\" pid=0x6001 features=0x1\n" + loader_fpga + loader_fpga);
    const BYTES image = pgmtest_pattern_bytes(100000, 7);
    const PGMTEST_PROGRAMMING_FILE file = pgmtest_quad_spi_loader_file(image);
    const std::string path = m_dir.file("image.pof");
    ASSERT_TRUE(file.write(path));
    pgmtest_settle_file(path);
    const BYTES written = session_read_file(path);
    std::ofstream(m_dir.file("run.cdf")) << "PGMCDF 1\nmode JTAG\n"
                                         << "device ar5c10 ops=0x1 child0=0x8 file=\"" << path << "\"\n"
                                         << "device ar5c10 ops=0x1 child0=0x3 file=\"" << path << "\"\n";

    const PGMTEST_PGMRUN_RESULT run =
        pgmtest_pgmrun({"engage", m_dir.file("run.cdf"), "--cable", "USB-QSPI", "--save", m_dir.path()});
    ASSERT_EQ(run.exit_code, 0) << run.output << run.errors;

    const std::vector<std::uint8_t> programmed = loader_of(world, 1).flash(0).bytes(0, image.size());
    EXPECT_EQ(BYTES(programmed.begin(), programmed.end()), image);

    PGMIO_CONTAINER_READER saved;
    ASSERT_TRUE(saved.read_file(pgmtest_saved_path(run.output))) << run.output;
    const std::vector<const PGMIO_SECTION*> blocks = saved.find_all(PGMIO_TAG_FLASH_BLOCK);
    ASSERT_EQ(blocks.size(), 1u);
    PGMIO_SECTION_FLASH_BLOCK block;
    ASSERT_TRUE(PGMIO_CONTAINER_READER::decode_flash_block(*blocks[0], &block));
    const BYTES examined(block.data.bytes.begin(), block.data.bytes.end());
    const std::vector<std::uint8_t> first_flash = loader_of(world, 0).flash(0).bytes(0, examined.size());
    EXPECT_EQ(examined, BYTES(first_flash.begin(), first_flash.end()));
    EXPECT_EQ(examined, BYTES(examined.size(), 0xFF)) << "the first flash was never programmed";

    EXPECT_EQ(session_read_file(path), written);
}
