// pgmrun engage through the quad-SPI loader to flashes of each register kind the loader knows,
// each named in the hardware description by its identification bytes, one flash or two side by side:
// each flash then holds its share of the file, and its registers hold what the loader had to write
// to unprotect it and enable quad I/O.
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_qpfl_node.h"
#include "platform/sim/sim_hardware_file.h"
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "app/pgmrun_roads/pgmrun_quad_spi_file.h"
#include "support/proglib_files.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>

namespace
{
using BYTES = std::vector<std::uint8_t>;

// The file's flash block (FLASH_1MBIT): two 64 KB sectors, the second one in part.
constexpr std::size_t QSPI_IMAGE_BYTES = 100000;
constexpr int NOT_CHECKED = -1;

struct FLASH_ROW
{
    const char* name;
    const char* jedec;
    int manufacturers;          // PGM_PFL_QSPI_MFC: bit 1 Atmel, bit 2 Winbond
    std::uint8_t status_before; // block-protect bits set, as a flash may come
    std::uint8_t status_after;  // protection cleared (Macronix: quad enable, bit 6, set)
    int config_after;           // quad enable in the configuration register
    int nv_config_after;        // Micron: 0xEFAF / 0xEEAF sent high byte first, taken low byte first
    bool four_byte_mode;
    std::uint8_t program_opcode, read_opcode, erase_opcode;
    unsigned erases;            // the image over the row's sector size, or one bulk erase
    bool flag_status_per_write; // the flag-status register is read after every page and erase
    unsigned count = 1;         // flashes side by side; the image's bytes alternate between them
    unsigned child_ops = 0x3;   // program and verify, or program alone
};

void PrintTo(const FLASH_ROW& row, std::ostream* out)
{
    *out << row.name;
}

// The erase is the bulk erase 0x60 where the sector estimate for the image reaches the flash's
// bulk-erase time (24 sectors of 4 KB at 1 s: below Atmel's 28 s, above Winbond's 15 s).
const FLASH_ROW ROWS[] = {
    {"R1_N25Q032", "20,BA,16", 0, 0x1C, 0x00, NOT_CHECKED, 0xAFEF, false, 0x02, 0x03, 0xD8, 2, false},
    {"R2_StackedN25Q512", "20,BA,20", 0, 0x5C, 0x00, NOT_CHECKED, 0xAFEE, true, 0x02, 0x03, 0xD8, 2, true},
    // Stacked dies side by side: each flash owes a flag-status read after each write, so both must
    // take it; a program-only run must leave the image in both as well.
    {"R2_TwoStackedN25Q512", "20,BA,20", 0, 0x5C, 0x00, NOT_CHECKED, 0xAFEE, true, 0x02, 0x03, 0xD8, 1, true, 2},
    {"R2_TwoStackedN25Q512ProgramOnly", "20,BA,20", 0, 0x5C, 0x00, NOT_CHECKED, 0xAFEE, true, 0x02, 0x03, 0xD8, 1,
     true, 2, 0x1},
    {"R2_TwoStackedN25Q512_1V8", "20,BB,20", 0, 0x5C, 0x00, NOT_CHECKED, 0xAFEE, true, 0x02, 0x03, 0xD8, 1, true, 2},
    {"R3_AT25DQ161", "1F,86,00", 2, 0x0C, 0x00, 0x80, NOT_CHECKED, false, 0x02, 0x03, 0x20, 25, false},
    {"R4_MX25L12835", "C2,20,18", 0, 0x3C, 0x40, NOT_CHECKED, NOT_CHECKED, false, 0x02, 0x03, 0x20, 25, false},
    {"R4_MX25U25635", "C2,25,39", 0, 0x3C, 0x40, NOT_CHECKED, NOT_CHECKED, true, 0x02, 0x03, 0x20, 25, false},
    {"R5_W25Q32", "EF,40,16", 4, 0x1C, 0x00, 0x02, NOT_CHECKED, false, 0x02, 0x03, 0x60, 1, false},
    // The fifth identification byte tells 64 KB sectors (0x01) from 256 KB ones (0x00). Erasing by
    // 256 KB on the first would leave old data in the second sector.
    {"R5_S25FL128S64K", "01,20,18,4D,01", 0, 0x1C, 0x00, 0x02, NOT_CHECKED, false, 0x02, 0x03, 0xD8, 2, false},
    {"R5_S25FL128S256K", "01,20,18,4D,00", 0, 0x1C, 0x00, 0x02, NOT_CHECKED, false, 0x02, 0x03, 0xD8, 1, false},
    {"R5_S25FL256S64K", "01,02,19,4D,01", 0, 0x1C, 0x00, 0x02, NOT_CHECKED, true, 0x12, 0x13, 0xDC, 2, false},
};

class QUAD_SPI_LOADER_TEST : public PGMTEST_ROAD_TEST<>
{
protected:

    // An FPGA whose loader drives `count` flashes side by side, named by their identification bytes.
    SIM_QPFL_NODE& install(const std::string& jedec, unsigned count)
    {
        SIM_WORLD& world = sim_install_world_text("cable \"USB-QSPI [USB-3]\" pid=0x6001 features=0x1\n"
                                                  "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
                                                  "node qpfl type=11 jedec=" +
                                                  jedec + " count=" + std::to_string(count) + "\n");
        auto& fpga = dynamic_cast<SIM_SRAM_FPGA&>(world.cable(0).chain().device(0));
        return dynamic_cast<SIM_QPFL_NODE&>(fpga.debug_hub()->node(0));
    }

    // Configures the FPGA, then erases and programs the flash image and, with child_ops 0x3,
    // verifies it.
    PGMTEST_PGMRUN_RESULT program(const BYTES& image, unsigned child_ops)
    {
        const PGMTEST_PROGRAMMING_FILE file = pgmtest_quad_spi_loader_file(image);
        EXPECT_TRUE(file.write(m_dir.file("image.pof")));
        std::ofstream(m_dir.file("run.cdf")) << "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x1 child0=" << child_ops
                                             << " file=\"" << m_dir.file("image.pof") << "\"\n";
        return pgmtest_pgmrun({"engage", m_dir.file("run.cdf"), "--cable", "USB-QSPI [USB-3]"});
    }

    PGMTEST_TEMP_DIR m_dir;
};

class QUAD_SPI_FLASHES_TEST : public QUAD_SPI_LOADER_TEST, public ::testing::WithParamInterface<FLASH_ROW>
{
};

// While it lives, the first debug line that holds `text` raises SIGINT, as a user's Ctrl-C at that
// point of the run.
class CTRL_C_AT
{
public:
    explicit CTRL_C_AT(std::string text)
        : m_previous(msg_set_debug_sink([this, text = std::move(text)](const std::string&, int, const std::string& line) {
              if (!m_raised && line.find(text) != std::string::npos)
              {
                  m_raised = true;
                  std::raise(SIGINT);
              }
          }))
    {
    }
    ~CTRL_C_AT() { msg_set_debug_sink(m_previous); }
    CTRL_C_AT(const CTRL_C_AT&) = delete;
    CTRL_C_AT& operator=(const CTRL_C_AT&) = delete;
    bool raised() const { return m_raised; }

private:
    bool m_raised = false;
    MSG_DEBUG_SINK m_previous;
};

// The bytes of the image that flash `index` of `count` side by side holds: every count-th byte.
BYTES share_of(const BYTES& image, unsigned index, unsigned count)
{
    BYTES share;
    for (std::size_t i = index; i < image.size(); i += count)
        share.push_back(image[i]);
    return share;
}
} // namespace

TEST_P(QUAD_SPI_FLASHES_TEST, ProgramAndVerifyReachTheFlashAndItsRegisters)
{
    const FLASH_ROW& row = GetParam();
    cfg_set_int_value("PGM_PFL_QSPI_MFC", row.manufacturers);
    SIM_QPFL_NODE& node = install(row.jedec, row.count);
    ASSERT_EQ(node.flash_count(), row.count);
    for (unsigned f = 0; f < row.count; ++f)
    {
        node.flash(f).set_status(row.status_before);
        // Old data: the erase must clear what the image covers.
        node.flash(f).load(0, BYTES(QSPI_IMAGE_BYTES, 0x00));
    }
    const BYTES image = pgmtest_pattern_bytes(QSPI_IMAGE_BYTES, 7);

    const PGMTEST_PGMRUN_RESULT run = program(image, row.child_ops);
    ASSERT_EQ(run.exit_code, 0) << run.output << run.errors;
    EXPECT_EQ(run.errors, "");

    const unsigned pages = node.pages_written();
    EXPECT_GE(pages, QSPI_IMAGE_BYTES / 256 / row.count);
    for (unsigned f = 0; f < row.count; ++f)
    {
        SCOPED_TRACE("flash " + std::to_string(f));
        SIM_SERIAL_FLASH& flash = node.flash(f);
        const BYTES share = share_of(image, f, row.count);
        EXPECT_EQ(flash.bytes(0, share.size()), share);
        EXPECT_EQ(flash.status(), row.status_after);
        if (row.config_after != NOT_CHECKED)
        {
            EXPECT_EQ(flash.config_register(), row.config_after);
        }
        if (row.nv_config_after != NOT_CHECKED)
        {
            EXPECT_EQ(flash.nv_config(), row.nv_config_after);
        }
        EXPECT_EQ(flash.four_byte_mode(), row.four_byte_mode);
        EXPECT_EQ(flash.refused_writes(), 0u);

        EXPECT_EQ(flash.command_count(row.program_opcode), pages);
        // Verify reads every page of the image.
        if (row.child_ops & 0x2)
        {
            EXPECT_GE(flash.command_count(row.read_opcode), (share.size() + 255) / 256);
        }
        EXPECT_EQ(flash.command_count(row.erase_opcode), row.erases);
        if (row.flag_status_per_write)
        {
            EXPECT_GT(flash.command_count(0x70), pages);
        }
        else
        {
            EXPECT_LT(flash.command_count(0x70), 4u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RegisterKinds, QUAD_SPI_FLASHES_TEST, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<FLASH_ROW>& param) { return param.param.name; });

// Ctrl-C just after the verify, the run's last step, on two stacked-die flashes: nothing is cut
// short, so the run ends with its success, pgmrun says the stop came after every operation had
// finished, and both flashes hold their share of the image.
TEST_F(QUAD_SPI_LOADER_TEST, StopAfterTheLastStepCutsNothingShort)
{
    SIM_QPFL_NODE& node = install("20,BA,20", 2);
    const BYTES image = pgmtest_pattern_bytes(QSPI_IMAGE_BYTES, 8);
    PGMTEST_PGMRUN_RESULT run;
    {
        const CTRL_C_AT ctrl_c("Complete QPFL verify");
        run = program(image, 0x3);
        EXPECT_TRUE(ctrl_c.raised());
    }
    EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
    EXPECT_NE(run.errors.find("pgmrun: stopping the run"), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("pgmrun: the stop came after every operation had finished; nothing was cut short"),
              std::string::npos)
        << run.errors;
    EXPECT_NE(run.output.find("(209011)"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("(209028)"), std::string::npos) << run.output;
    for (unsigned f = 0; f < 2; ++f)
    {
        const BYTES share = share_of(image, f, 2);
        EXPECT_EQ(node.flash(f).bytes(0, share.size()), share)
            << "flash " << f;
    }
}

// Ctrl-C as the erase ends: the program stage stops before its first page, so the flashes hold
// neither their old data nor the file's, and pgmrun names the device that was being written.
TEST_F(QUAD_SPI_LOADER_TEST, StopDuringTheWriteNamesTheDevice)
{
    SIM_QPFL_NODE& node = install("20,BA,20", 2);
    for (unsigned f = 0; f < 2; ++f)
        node.flash(f).load(0, BYTES(QSPI_IMAGE_BYTES / 2, 0x00));
    PGMTEST_PGMRUN_RESULT run;
    {
        const CTRL_C_AT ctrl_c("Complete QPFL erase");
        run = program(pgmtest_pattern_bytes(QSPI_IMAGE_BYTES, 9), 0x3);
        EXPECT_TRUE(ctrl_c.raised());
    }
    EXPECT_EQ(run.exit_code, 1) << run.output << run.errors;
    EXPECT_NE(run.output.find("Info (209028): Operation canceled"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("(209011)"), std::string::npos) << run.output;
    EXPECT_NE(run.errors.find("pgmrun: the stop came while device 1 (ar5c10) was being written: it may now hold "
                              "neither its old image nor the new one"),
              std::string::npos)
        << run.errors;
    for (unsigned f = 0; f < 2; ++f)
    {
        EXPECT_EQ(node.flash(f).bytes(0, QSPI_IMAGE_BYTES / 2), BYTES(QSPI_IMAGE_BYTES / 2, 0xFF)) << "flash " << f;
    }
}

// A verify that finds a byte the flashes do not hold as the file does names where: in the standard
// verify the flash, its address and both bytes; on chip, where the loader compares and tells only
// that a group of rows differs, the flash addresses of that group. The verify compares whole page
// rows: past the image's end its last row must be erased too. Nothing is written.
TEST_F(QUAD_SPI_LOADER_TEST, AVerifyFailureNamesWhereTheFlashesDiffer)
{
    struct CASE
    {
        const char* what;
        bool on_chip;
        std::size_t offset;   // the image byte whose flash byte is changed
        const char* range;    // on chip: the flash addresses the failure names
    };
    // Rows of 512 bytes over two flashes, checked on chip 64 rows at a time; the image ends inside
    // row 195.
    const CASE cases[] = {
        {"standard, second flash", false, 777, nullptr},
        {"standard, first flash", false, 99998, nullptr},
        {"standard, past the image's end", false, QSPI_IMAGE_BYTES + 100, nullptr},
        {"on chip, first group", true, 777, "0x00000000 to 0x00003FFF"},
        {"on chip, the last group's few rows", true, 99999, "0x0000C000 to 0x0000C3FF"},
    };
    const BYTES image = pgmtest_pattern_bytes(QSPI_IMAGE_BYTES, 11);
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.what);
        SIM_QPFL_NODE& node = install("20,BA,16", 2);
        for (unsigned f = 0; f < 2; ++f)
            node.flash(f).load(0, share_of(image, f, 2));
        SIM_SERIAL_FLASH& flash = node.flash(c.offset % 2);
        const std::uint32_t address = std::uint32_t(c.offset / 2);
        const std::uint8_t held = std::uint8_t(flash.byte(address) ^ 0x04);
        flash.set_byte(address, held);
        const BYTES before = flash.bytes(0, QSPI_IMAGE_BYTES);
        cfg_set_user_ini_int_value(83, c.on_chip ? 1 : 0);

        const PGMTEST_PGMRUN_RESULT run = program(image, 0x2);
        EXPECT_EQ(run.exit_code, 1) << run.output << run.errors;
        char where[160];
        if (c.on_chip)
            std::snprintf(where, sizeof where, "compared on chip: a byte at flash addresses %s differs", c.range);
        else
            std::snprintf(where, sizeof where, "flash %u, address 0x%08X: expected 0x%02X, read 0x%02X",
                          unsigned(c.offset % 2 + 1), address,
                          unsigned(c.offset < image.size() ? image[c.offset] : 0xFF), unsigned(held));
        EXPECT_NE(run.errors.find(std::string("Error (209048): Verify (") + where + ") failure on device number 1\n"),
                  std::string::npos)
            << run.errors;
        EXPECT_NE(run.errors.find("pgmrun: device 1 (ar5c10) failed"), std::string::npos) << run.errors;
        EXPECT_EQ(flash.bytes(0, QSPI_IMAGE_BYTES), before);
        EXPECT_EQ(flash.command_count(0x02), 0u);
    }
    cfg_set_user_ini_int_value(83, 0);
}
