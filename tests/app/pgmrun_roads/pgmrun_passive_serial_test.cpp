// pgmrun engage in passive-serial mode, in-process, on a port of two FPGAs with a device of the JTAG
// chain between them that is not on the port: 0xFF padding after a design's data is clocked out and
// ignored, so the port's FPGAs take their designs and start as without it; data past the port's last
// device stop the download there, and the device left without its image is named by the number
// pgmrun cables gives it on the port.
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "platform/sim/models/sim_fpga.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <zlib.h>

namespace pgmrun_passive_serial
{
constexpr std::size_t IMAGE_BYTES = 512;   // a ps_fpga ar5c10's configuration image
constexpr std::size_t PORT_FPGAS = 2;
// The JTAG chain: an FPGA on the port, a device that is not, the port's second FPGA.
constexpr const char* BOARD = "cable \"Lab [USB-1]\" features=0x3\n"
                              "device ps_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
                              "device generic name=BOARD_CPLD idcode=0x12345679 ir=8\n"
                              "device ps_fpga name=ar5c10 idcode=0x020B10DD ir=10\n";
constexpr std::size_t FPGA_PLACES[PORT_FPGAS] = {0, 2};

std::vector<std::uint8_t> image(unsigned seed)
{
    return sim_fpga_configuration_image(pgmtest_pattern_bytes(IMAGE_BYTES - SIM_FPGA_IMAGE_OVERHEAD, seed));
}

std::uint32_t crc_of(const std::vector<std::uint8_t>& bytes)
{
    return std::uint32_t(crc32(0, bytes.data(), uInt(bytes.size())));
}

const SIM_PS_FPGA& port_fpga(std::size_t i)
{
    return dynamic_cast<const SIM_PS_FPGA&>(sim_world().cable(0).chain().device(FPGA_PLACES[i]));
}

class PGMRUN_PASSIVE_SERIAL_TEST : public PGMTEST_ROAD_TEST<>
{
protected:
    // Runs a mode PS description of one design per entry of `padding`, design i the image of seed
    // `seed + i` followed by padding[i] bytes of 0xFF.
    PGMTEST_PGMRUN_RESULT configure(const std::vector<std::size_t>& padding, unsigned seed)
    {
        std::string description = "PGMCDF 1\nmode PS\n";
        for (std::size_t i = 0; i < padding.size(); ++i)
        {
            PGMTEST_PROGRAMMING_FILE design;
            design.device = "ar5c10";
            design.config = image(seed + unsigned(i));
            design.config.insert(design.config.end(), padding[i], 0xFF);
            const std::string file = m_dir.file("design" + std::to_string(seed + i) + ".sof");
            EXPECT_TRUE(design.write(file));
            description += "device ar5c10 ops=0x1 file=\"" + file + "\"\n";
        }
        std::ofstream(m_dir.file("board.cdf")) << description;
        return pgmtest_pgmrun({"engage", m_dir.file("board.cdf")});
    }

    PGMTEST_TEMP_DIR m_dir;
};

TEST_F(PGMRUN_PASSIVE_SERIAL_TEST, PaddingAfterADesignIsIgnoredAndDataPastThePortFailNamingTheDevice)
{
    constexpr unsigned OLD = 40, NEW = 3;
    struct CASE
    {
        std::vector<std::size_t> padding;   // one design per entry: the 0xFF bytes after it
        bool fits;                          // as many designs as the port has FPGAs
    };
    const CASE cases[] = {
        {{1, 0}, true},  {{16, 16}, true}, {{512, 0}, true}, {{0, 512}, true},
        {{0, 0, 0}, false}, {{16, 0, 0}, false}, {{512, 16, 0}, false},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(::testing::PrintToString(c.padding));
        sim_install_world_text(BOARD);
        // The FPGAs hold other designs before the run.
        ASSERT_EQ(configure({0, 0}, OLD).exit_code, 0);

        const PGMTEST_PGMRUN_RESULT run = configure(c.padding, NEW);
        const std::string said = run.output + run.errors;
        const auto says = [&](const std::string& part) { return said.find(part) != std::string::npos; };
        for (std::size_t i = 0; i < PORT_FPGAS; ++i)
        {
            EXPECT_TRUE(port_fpga(i).configuration().conf_done()) << i << said;
            EXPECT_TRUE(port_fpga(i).configuration().user_mode()) << i << said;
            EXPECT_EQ(port_fpga(i).configuration().received_crc(), crc_of(image(NEW + unsigned(i)))) << i;
        }
        if (c.fits)
        {
            EXPECT_EQ(run.exit_code, 0) << said;
            EXPECT_TRUE(says("Configuration succeeded -- 2 device(s) configured")) << said;
            EXPECT_FALSE(says("Error")) << said;
            continue;
        }
        // The port's images and their padding went out; the third design's first bit of data stopped it.
        const std::size_t sent = (PORT_FPGAS * IMAGE_BYTES + c.padding[0] + c.padding[1]) * 8;
        EXPECT_EQ(run.exit_code, 1) << said;
        EXPECT_TRUE(says("Error (209010): Device did not accept configuration data (after " + std::to_string(sent) +
                         " bits sent)")) << said;
        EXPECT_TRUE(says("Error (209056): Device number 3 failed to configure in passive serial chain")) << said;
        EXPECT_TRUE(says("pgmrun: device 3 (ar5c10) failed while configuring")) << said;
        EXPECT_FALSE(says("Configuration succeeded")) << said;
    }

    // The numbers are the port's, as pgmrun cables lists it: the JTAG chain numbers the second FPGA 3.
    const PGMTEST_PGMRUN_RESULT listed = pgmtest_pgmrun({"cables"});
    EXPECT_NE(listed.output.find("  3      ar5c10            0x020B10DD  10\n"
                                 "  Passive-serial port (a chain description of mode PS numbers its devices so):\n"
                                 "  1      ar5c10\n  2      ar5c10\n"),
              std::string::npos)
        << listed.output;
}
} // namespace pgmrun_passive_serial
