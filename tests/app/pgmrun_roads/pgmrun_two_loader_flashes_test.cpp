// pgmrun engage on a loader FPGA whose parallel flash loader has two CFI flashes: each flash block of
// a file goes to the flash it names and is verified there; a block for a flash the loader lacks, and
// a file whose blocks name their flashes wrongly, are refused before a flash is touched; the POF
// report shows each block's flash. (An examine's saved file on a fresh board is a row of the saved
// sections test.) In-process, on the virtual clock.
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_pfl_node.h"
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <fstream>

// Named, not anonymous: the folder's sources are built as one unit.
namespace pgmrun_two_loader_flashes
{
using BYTES = std::vector<std::uint8_t>;

constexpr const char* TWO_FLASH_BOARD = "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n"
                                        "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
                                        "node pfl type=5 version=6 part=10 flashes=2\n";
constexpr const char* FLASH = "FLASH_16MBIT";
constexpr unsigned FLASHES = 2;

struct FLASH_BLOCK_ASKED
{
    unsigned flash;
    std::uint32_t address;
    BYTES data;
};

SIM_PFL_NODE& loader_of(SIM_WORLD& world)
{
    auto& fpga = dynamic_cast<SIM_SRAM_FPGA&>(world.cable(0).chain().device(0));
    return dynamic_cast<SIM_PFL_NODE&>(fpga.debug_hub()->node(0));
}

BYTES flash_bytes(SIM_WORLD& world, unsigned flash)
{
    const SIM_CFI_FLASH& part = loader_of(world).flash(flash);
    return part.bytes(0, part.size_bytes());
}

// What flash f holds after a blank flash took the blocks of the file that name it.
BYTES flash_after(SIM_WORLD& world, unsigned flash, const std::vector<FLASH_BLOCK_ASKED>& blocks)
{
    BYTES image(loader_of(world).flash(flash).size_bytes(), 0xFF);
    for (const FLASH_BLOCK_ASKED& block : blocks)
        if (block.flash == flash)
            std::copy(block.data.begin(), block.data.end(), image.begin() + block.address);
    return image;
}

// "child0=0x3 child1=0x3" for n blocks.
std::string child_masks(std::size_t n_blocks, const char* mask)
{
    std::string masks;
    for (std::size_t c = 0; c < n_blocks; ++c)
        masks += " child" + std::to_string(c) + "=" + mask;
    return masks;
}

class LOADER_FLASHES_TEST : public PGMTEST_ROAD_TEST<>
{
protected:
    void SetUp() override
    {
        PGMTEST_ROAD_TEST::SetUp();
        m_world = &sim_install_world_text(TWO_FLASH_BOARD);
    }

    // A loader design with the blocks; `block_flashes` as the file states them (empty: the blocks').
    std::string design(const std::string& name, const std::vector<FLASH_BLOCK_ASKED>& blocks, BYTES block_flashes = {})
    {
        PGMTEST_PROGRAMMING_FILE file;
        file.kind = PGMIO_CONTAINER_POF;
        file.device = "ar5c10";
        file.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 5));
        for (const FLASH_BLOCK_ASKED& block : blocks)
            file.flash_blocks.push_back({block.address, FLASH, block.data, 0, block.flash});
        file.block_flashes = std::move(block_flashes);
        EXPECT_TRUE(file.write(m_dir.file(name)));
        return m_dir.file(name);
    }

    PGMTEST_PGMRUN_RESULT run(const std::string& file, const std::string& masks)
    {
        std::ofstream(m_dir.file("run.cdf")) << "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x1" << masks << " file=\""
                                             << file << "\"\n";
        return pgmtest_pgmrun({"engage", m_dir.file("run.cdf")});
    }

    void expect_blank_flashes()
    {
        for (unsigned f = 0; f < FLASHES; ++f)
            EXPECT_EQ(flash_bytes(*m_world, f), flash_after(*m_world, f, {})) << "flash " << f << " was touched";
    }

    PGMTEST_TEMP_DIR m_dir;
    SIM_WORLD* m_world = nullptr;
};

std::string run_text(const PGMTEST_PGMRUN_RESULT& result)
{
    return result.output + result.errors;
}

constexpr std::uint32_t AT = 0x10000;

// A file's blocks and the blocks a run is asked to program and verify (the others get mask 0).
struct FLASHES_ROW
{
    const char* name;
    std::vector<FLASH_BLOCK_ASKED> blocks;
    std::vector<bool> asked;
};

// Blocks at the same address of both flashes, the same file with the second flash's block left
// out of the run, and a file for the second flash alone.
const FLASHES_ROW FLASHES_ROWS[] = {
    {"one block per flash", {{0, AT, pgmtest_pattern_bytes(0x2000, 41)}, {1, AT, pgmtest_pattern_bytes(0x3000, 42)}}, {true, true}},
    {"the first flash's block alone", {{0, AT, pgmtest_pattern_bytes(0x2000, 41)}, {1, AT, pgmtest_pattern_bytes(0x3000, 42)}}, {true, false}},
    {"a file for the second flash alone", {{1, AT, pgmtest_pattern_bytes(0x3000, 43)}}, {true}},
};

// "child0=0x3 child1=0x0": the mask for each block asked, 0 for the others.
std::string masks_of(const FLASHES_ROW& row, const char* mask)
{
    std::string masks;
    for (std::size_t c = 0; c < row.blocks.size(); ++c)
        masks += " child" + std::to_string(c) + "=" + (row.asked[c] ? mask : "0x0");
    return masks;
}

std::vector<FLASH_BLOCK_ASKED> asked_blocks(const FLASHES_ROW& row)
{
    std::vector<FLASH_BLOCK_ASKED> asked;
    for (std::size_t c = 0; c < row.blocks.size(); ++c)
        if (row.asked[c])
            asked.push_back(row.blocks[c]);
    return asked;
}

// Each flash holds the blocks asked that name it, and a byte changed in the last block asked fails
// its verify.
TEST_F(LOADER_FLASHES_TEST, EachFlashIsProgrammedAndVerifiedWithTheBlocksThatNameIt)
{
    for (const FLASHES_ROW& row : FLASHES_ROWS)
    {
        SCOPED_TRACE(row.name);
        m_world = &sim_install_world_text(TWO_FLASH_BOARD);
        const PGMTEST_PGMRUN_RESULT programmed = run(design("design.pof", row.blocks), masks_of(row, "0x3"));
        ASSERT_EQ(programmed.exit_code, 0) << run_text(programmed);
        std::vector<BYTES> held;
        for (unsigned f = 0; f < FLASHES; ++f)
        {
            held.push_back(flash_bytes(*m_world, f));
            EXPECT_EQ(held.back(), flash_after(*m_world, f, asked_blocks(row))) << "flash " << f;
        }

        std::vector<FLASH_BLOCK_ASKED> changed = row.blocks;
        std::size_t last_asked = row.blocks.size();
        while (!row.asked[--last_asked])
            ;
        changed[last_asked].data[0x1234] ^= 0x10;
        const PGMTEST_PGMRUN_RESULT verified = run(design("changed.pof", changed), masks_of(row, "0x2"));
        EXPECT_EQ(verified.exit_code, 1) << run_text(verified);
        EXPECT_NE(run_text(verified).find("Verify (address 0x"), std::string::npos) << run_text(verified);
        for (unsigned f = 0; f < FLASHES; ++f)
            EXPECT_EQ(flash_bytes(*m_world, f), held[f]) << "the verify changed flash " << f;
    }
}

TEST_F(LOADER_FLASHES_TEST, ABlockForAFlashTheLoaderLacksIsRefusedBeforeAFlashIsTouched)
{
    // Blocks for flashes 1 and 3, and (so that no flash the loader has is identified) for flash 3 alone.
    const struct
    {
        std::string file;
        std::size_t blocks;
        const char* refusal;
    } cases[] = {
        {design("three.pof", {{0, AT, pgmtest_pattern_bytes(0x2000, 44)}, {2, AT, pgmtest_pattern_bytes(0x2000, 45)}}), 2,
         "Flash block 1 is for flash device 3, and the loader has 2 -- failure on device number 1"},
        {design("beyond.pof", {{2, AT, pgmtest_pattern_bytes(0x2000, 48)}}), 1,
         "Flash block 0 is for flash device 3, and the loader has 2 -- failure on device number 1"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.refusal);
        const PGMTEST_PGMRUN_RESULT refused = run(c.file, child_masks(c.blocks, "0x3"));
        EXPECT_EQ(refused.exit_code, 1) << run_text(refused);
        EXPECT_NE(run_text(refused).find(c.refusal), std::string::npos) << run_text(refused);
        expect_blank_flashes();
    }
}

// A file whose block flashes section does not fit its blocks is refused as it is read.
TEST_F(LOADER_FLASHES_TEST, AFileWhoseBlocksNameTheirFlashesWronglyIsRefused)
{
    const std::vector<FLASH_BLOCK_ASKED> blocks = {{0, AT, pgmtest_pattern_bytes(0x2000, 46)}, {0, AT * 2, pgmtest_pattern_bytes(0x2000, 47)}};
    const struct
    {
        BYTES block_flashes;
        const char* fault;
    } cases[] = {
        {{0}, "the block flashes section does not give one flash for each flash block"},
        {{0, 1, 1}, "the block flashes section does not give one flash for each flash block"},
        {{0, 16}, "a flash block names a flash beyond the 16 a loader can have"},
        {{1, 0}, "the flash blocks do not list each flash's blocks together, in the order of the flashes"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.fault);
        const std::string file = design("wrong.pof", blocks, c.block_flashes);
        const PGMTEST_PGMRUN_RESULT refused = run(file, child_masks(2, "0x3"));
        EXPECT_EQ(refused.exit_code, 1) << run_text(refused);
        EXPECT_NE(run_text(refused).find("Error (213002): Programming file " + file + " is corrupt or truncated: " + c.fault),
                  std::string::npos)
            << run_text(refused);
    }
    expect_blank_flashes();
}

// Blocks at the same address of two flashes share no byte.
TEST_F(LOADER_FLASHES_TEST, TheReportShowsEachBlocksFlash)
{
    const std::string file =
        design("two.pof", {{0, AT, pgmtest_pattern_bytes(0x100, 48)}, {1, AT, pgmtest_pattern_bytes(0x100, 49)}});
    const PGMTEST_PGMRUN_RESULT report = pgmtest_pgmrun({"--report", file});
    ASSERT_EQ(report.exit_code, 0) << run_text(report);
    EXPECT_NE(report.output.find("Flash block 0 loader flash: 0\nFlash block 1 loader flash: 1\n"), std::string::npos)
        << report.output;
    EXPECT_EQ(report.output.find("overlap"), std::string::npos) << report.output;
}

// The other loaders work one flash by the blocks (a serial flash loader's further flashes are
// chip selects of one image): a block for a second flash is refused as the file is read.
TEST_F(LOADER_FLASHES_TEST, ABlockForASecondFlashOfAnotherLoaderIsRefusedAsTheFileIsRead)
{
    const struct
    {
        const char* node;
        const char* flash;
        void (*mark)(PGMTEST_PROGRAMMING_FILE&);
    } loaders[] = {
        {"node sfl type=4 version=3 flash=KRNQ128\n", "ksc1", [](PGMTEST_PROGRAMMING_FILE&) {}},
        {"node qpfl type=11 count=2 mbit=128\n", "FLASH_128MBIT",
         [](PGMTEST_PROGRAMMING_FILE& f) { f.named_flag("quad_spi_loader", true); }},
        {"node npfl type=12 version=1 part=VN128S08 rba=8 grant=1\n", "FLASH_128MBIT",
         [](PGMTEST_PROGRAMMING_FILE& f) { f.named_int("nand_reserved_block_start", 0x100000); }},
    };
    for (const auto& loader : loaders)
    {
        SCOPED_TRACE(loader.node);
        sim_install_world_text(std::string(TWO_FLASH_BOARD).substr(0, std::string(TWO_FLASH_BOARD).rfind("node")) +
                               loader.node);
        PGMTEST_PROGRAMMING_FILE file;
        file.kind = PGMIO_CONTAINER_POF;
        file.device = "ar5c10";
        file.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 5));
        file.flash_blocks = {{0, loader.flash, pgmtest_pattern_bytes(0x100, 50)}, {0, loader.flash, pgmtest_pattern_bytes(0x100, 51), 0, 1}};
        loader.mark(file);
        ASSERT_TRUE(file.write(m_dir.file("other.pof")));
        const PGMTEST_PGMRUN_RESULT refused = run(m_dir.file("other.pof"), child_masks(2, "0x3"));
        EXPECT_EQ(refused.exit_code, 1) << run_text(refused);
        EXPECT_NE(run_text(refused).find("Error (213002): Programming file " + m_dir.file("other.pof") +
                                         " is corrupt or truncated: flash block 1 is for flash 1 behind the device"),
                  std::string::npos)
            << run_text(refused);
        // Its report says so beside the block's loader flash.
        const PGMTEST_PGMRUN_RESULT report = pgmtest_pgmrun({"--report", m_dir.file("other.pof")});
        EXPECT_NE(report.output.find("Flash block 0 loader flash: 0\nFlash block 1 loader flash: 1 (only a parallel "
                                     "flash loader's image has blocks for a flash other than 0: a run refuses the "
                                     "file)\n"),
                  std::string::npos)
            << report.output;
    }
}
} // namespace pgmrun_two_loader_flashes
