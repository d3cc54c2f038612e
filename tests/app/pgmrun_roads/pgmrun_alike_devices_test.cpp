// pgmrun engage, in-process on the virtual clock, of one chain of alike devices among devices in
// BYPASS, each given a design of its own in one run: the long scans that cross the chain hand each
// device its own bits, so every ALIKE_FPGA ends configured with its own design and every serial flash
// loader's flash holds its own image.
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_serial_flash.h"
#include "platform/sim/models/sim_sfl_node.h"
#include "platform/sim/sim_hardware_file.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "support/proglib_files.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <zlib.h>

namespace
{
using BYTES = std::vector<std::uint8_t>;

// 16 KiB configurations: a configuration scan is longer than the pieces a long scan goes in.
constexpr std::size_t ALIKE_CONFIG_BYTES = 16 << 10;
constexpr std::size_t ALIKE_IMAGE_BYTES = 12 << 10;
const std::string ALIKE_CABLE = "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n";
const std::string ALIKE_FPGA = "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10 config_bits=" +
                         std::to_string(ALIKE_CONFIG_BYTES * 8) + "\n";
const std::string ALIKE_LOADER = "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
                           "node sfl type=4 version=3 flash=KRNS1\n";
const std::string ALIKE_OTHER = "device generic name=zb2c240 idcode=0x020A10DD ir=10\n";

// The flash receives every byte most significant bit first.
BYTES as_held_by_flash(const BYTES& image)
{
    BYTES held(image.size());
    std::transform(image.begin(), image.end(), held.begin(), [](std::uint8_t byte) {
        std::uint8_t out = 0;
        for (unsigned bit = 0; bit < 8; ++bit)
            out = static_cast<std::uint8_t>(out | ((byte >> bit) & 1) << (7 - bit));
        return out;
    });
    return held;
}

class PGMRUN_ALIKE_DEVICES_TEST : public ::testing::Test
{
protected:
    void SetUp() override
    {
        gen_clock_set_virtual(true);
        cfg_clear_all();
    }
    void TearDown() override { sim_install_world(std::make_unique<SIM_WORLD>()); }

    PGMTEST_TEMP_DIR m_dir;
};

// The chain from TDI, by letter: 'F' an ALIKE_FPGA given a configuration, 'L' a loader ALIKE_FPGA whose flash is
// given an image, 'o' another device, asked for nothing.
TEST_F(PGMRUN_ALIKE_DEVICES_TEST, EachDeviceOfAChainTakesItsOwnDesign)
{
    for (const std::string layout : {"FFF", "oFoFFo", "LLL", "oLoLFLo", "FLFLFLFL"})
    {
        SCOPED_TRACE(layout);
        std::string hardware = ALIKE_CABLE, description = "PGMCDF 1\nmode JTAG\n";
        std::vector<BYTES> designs(layout.size());
        for (std::size_t i = 0; i < layout.size(); ++i)
        {
            const std::string file = m_dir.file("design" + std::to_string(i) + ".pof");
            PGMTEST_PROGRAMMING_FILE design;
            design.kind = PGMIO_CONTAINER_POF;
            design.device = "ar5c10";
            if (layout[i] == 'F')
            {
                designs[i] = sim_fpga_configuration_image(pgmtest_pattern_bytes(ALIKE_CONFIG_BYTES - SIM_FPGA_IMAGE_OVERHEAD, 3 + unsigned(i)));
                design.config = designs[i];
            }
            else if (layout[i] == 'L')
            {
                design.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 5));
                designs[i] = pgmtest_pattern_bytes(ALIKE_IMAGE_BYTES, 40 + unsigned(i));
                design.flash_blocks.push_back({0, "ksc1", designs[i]});
            }
            ASSERT_TRUE(layout[i] == 'o' || design.write(file));
            hardware += layout[i] == 'F' ? ALIKE_FPGA : layout[i] == 'L' ? ALIKE_LOADER : ALIKE_OTHER;
            description += layout[i] == 'o' ? std::string("device zb2c240 ops=0x0\n")
                                            : "device ar5c10 ops=0x1" + std::string(layout[i] == 'L' ? " child0=0x3" : "") +
                                                  " file=\"" + file + "\"\n";
        }
        SIM_WORLD& world = sim_install_world_text(hardware);
        std::ofstream(m_dir.file("chain.cdf")) << description;

        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"engage", m_dir.file("chain.cdf")});
        ASSERT_EQ(run.exit_code, 0) << run.output << run.errors;
        for (std::size_t i = 0; i < layout.size(); ++i)
        {
            SCOPED_TRACE(i);
            if (layout[i] == 'o')
                continue;
            auto& fpga = dynamic_cast<SIM_SRAM_FPGA&>(world.cable(0).chain().device(i));
            if (layout[i] == 'F')
            {
                EXPECT_TRUE(fpga.configuration().conf_done());
                EXPECT_EQ(fpga.configuration().received_crc(), crc32(0, designs[i].data(), uInt(designs[i].size())));
                continue;
            }
            const SIM_SERIAL_FLASH& flash = *dynamic_cast<SIM_SFL_NODE&>(fpga.debug_hub()->node(0)).flash(0);
            EXPECT_EQ(flash.bytes(0, ALIKE_IMAGE_BYTES), as_held_by_flash(designs[i]));
            EXPECT_EQ(flash.bytes(ALIKE_IMAGE_BYTES, 16), BYTES(16, 0xFF)) << "nothing past the image";
        }
    }
}
} // namespace
