// pgmrun runs of programming files with several flash blocks, in-process on the virtual clock. The
// quad-SPI flash behind an SDM device and the quad-SPI loader's flashes take one image: any other
// file is refused before the device is touched, and the flash keeps what it held. The SD/MMC card
// behind an SDM device takes every block at its own address.
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_qpfl_node.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "platform/sim/sim_hardware_file.h"
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "support/proglib_files.h"
#include "support/sdm_flash_samples.h"
#include "support/text_search.h"

#include <gtest/gtest.h>

#include <fstream>

namespace
{
using BYTES = std::vector<std::uint8_t>;
using BLOCKS = std::vector<PGMTEST_PROGRAMMING_FILE::FLASH_BLOCK>;

constexpr int REFUSED = 1;
constexpr const char* SDM_WORLD = "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n"
                                  "device sdm name=ts1s40 idcode=0x0341A0DD ir=10 qspi0_size=131072\n";
constexpr const char* SDM_CABLE = "USB-Zapline [USB-0]";

bool contains(const PGMTEST_PGMRUN_RESULT& run, const std::string& text)
{
    return ::contains(run.output + run.errors, text);
}

class FLASH_BLOCKS_TEST : public PGMTEST_ROAD_TEST<>
{
protected:

    std::string pof(const std::string& name, const std::string& device, const BLOCKS& blocks, bool quad_spi_loader = false)
    {
        PGMTEST_PROGRAMMING_FILE file;
        file.kind = PGMIO_CONTAINER_POF;
        file.device = device;
        file.flash_blocks = blocks;
        if (quad_spi_loader)
        {
            file.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 5));
            file.named_flag("quad_spi_loader", true);
        }
        EXPECT_TRUE(file.write(m_dir.file(name)));
        return m_dir.file(name);
    }

    // engage of a one-line chain description: the device takes the masks and the file.
    PGMTEST_PGMRUN_RESULT engage(const std::string& cable, const std::string& part, const std::string& masks,
                                 const std::string& file)
    {
        std::ofstream(m_dir.file("run.cdf")) << "PGMCDF 1\nmode JTAG\ndevice " << part << " " << masks << " file=\""
                                             << file << "\"\n";
        return pgmtest_pgmrun({"engage", m_dir.file("run.cdf"), "--cable", cable});
    }

    PGMTEST_TEMP_DIR m_dir;
};

// ---- The quad-SPI flash behind an SDM device ----

class SDM_QUAD_SPI_BLOCKS_TEST : public FLASH_BLOCKS_TEST
{
protected:
    void SetUp() override
    {
        FLASH_BLOCKS_TEST::SetUp();
        m_world = &sim_install_world_text(SDM_WORLD);
    }
    BYTES held() { return dynamic_cast<SIM_SDM_DEVICE&>(m_world->cable(0).chain().device(0)).state().qspi[0]->bytes(); }

    SIM_WORLD* m_world = nullptr;
};

TEST_F(SDM_QUAD_SPI_BLOCKS_TEST, AFileOfSeveralBlocksIsRefusedWhateverTheRoadAndTheFlashKeepsItsData)
{
    const BYTES image = pgmtest_pattern_bytes(0x4000, 31);
    const std::string one = pof("one.pof", "ts1s40", {{0, "ksc1", image}});
    const std::string two = pof("two.pof", "ts1s40", {{0, "ksc1", image}, {0x8000, "ksc1", pgmtest_pattern_bytes(0x1000, 32)}});
    // The second block lies past the flash's 128 KB: it must not pass unnoticed either.
    const std::string far = pof("far.pof", "ts1s40", {{0, "ksc1", image}, {0x7FF00000, "ksc1", pgmtest_pattern_bytes(0x100, 33)}});

    // The one-block file programs, and verifies.
    const PGMTEST_PGMRUN_RESULT programmed = engage(SDM_CABLE, "ts1s40", "ops=0x0 child0=0x3", one);
    ASSERT_EQ(programmed.exit_code, 0) << programmed.output << programmed.errors;
    const BYTES before = held();
    EXPECT_EQ(BYTES(before.begin(), before.begin() + image.size()), sdm_bit_reversed(image));
    const PGMTEST_PGMRUN_RESULT verified = engage(SDM_CABLE, "ts1s40", "ops=0x0 child0=0x2", one);
    EXPECT_EQ(verified.exit_code, 0) << verified.output << verified.errors;

    struct ROAD
    {
        const char* what;
        std::string file;
        const char* masks;   // null: program-device with --child-ops 0x80000003
    };
    const ROAD roads[] = {
        {"program both blocks", two, "ops=0x0 child0=0x3 child1=0x3"},
        {"verify both blocks", two, "ops=0x0 child0=0x2 child1=0x2"},
        {"verify the second block alone", two, "ops=0x0 child1=0x2"},
        {"a second block past the flash", far, "ops=0x0 child0=0x3 child1=0x3"},
        {"program-device", two, nullptr},
    };
    for (const ROAD& road : roads)
    {
        SCOPED_TRACE(road.what);
        const PGMTEST_PGMRUN_RESULT refused =
            road.masks ? engage(SDM_CABLE, "ts1s40", road.masks, road.file)
                       : pgmtest_pgmrun({"program-device", "1", road.file, "--child-ops", "0x80000003", "--cable", SDM_CABLE});
        EXPECT_EQ(refused.exit_code, REFUSED) << refused.output << refused.errors;
        EXPECT_TRUE(contains(refused, "Error (22502)")) << refused.output << refused.errors;
        EXPECT_TRUE(contains(refused, "It holds 2 flash blocks; the quad-SPI flash behind device 1 (ts1s40) takes one"))
            << refused.output << refused.errors;
        EXPECT_EQ(held(), before);
    }

    // Asked for no flash work, the file's blocks are left alone: the device's own operation is
    // refused as it would be for any file, with a message and never an internal error.
    const PGMTEST_PGMRUN_RESULT device_only = engage(SDM_CABLE, "ts1s40", "ops=0x1 child0=0x0 child1=0x0", two);
    EXPECT_EQ(device_only.exit_code, REFUSED) << device_only.output << device_only.errors;
    EXPECT_EQ(held(), before);
}

// A block away from 0 on a flash that holds other data: the sectors it lies in are erased, yet every
// byte beside the block, in those sectors too, holds what it held.
TEST_F(SDM_QUAD_SPI_BLOCKS_TEST, ABlockAwayFromZeroChangesNoOtherByte)
{
    const BYTES other = pgmtest_pattern_bytes(131072, 34);
    const PGMTEST_PGMRUN_RESULT filled =
        engage(SDM_CABLE, "ts1s40", "ops=0x0 child0=0x3", pof("other.pof", "ts1s40", {{0, "ksc1", other}}));
    ASSERT_EQ(filled.exit_code, 0) << filled.output << filled.errors;

    constexpr std::uint32_t AT = 0x1045; // inside a sector, on an odd byte; the block ends inside the next
    const BYTES block = pgmtest_pattern_bytes(0x1011, 35);
    const PGMTEST_PGMRUN_RESULT programmed =
        engage(SDM_CABLE, "ts1s40", "ops=0x0 child0=0x3", pof("block.pof", "ts1s40", {{AT, "ksc1", block}}));
    ASSERT_EQ(programmed.exit_code, 0) << programmed.output << programmed.errors;
    BYTES wanted = other;
    std::copy(block.begin(), block.end(), wanted.begin() + AT);
    EXPECT_TRUE(held() == sdm_bit_reversed(wanted));
}

// ---- The quad-SPI loader ----

class QUAD_SPI_LOADER_BLOCKS_TEST : public FLASH_BLOCKS_TEST
{
protected:
    static constexpr const char* CABLE = "usb-q";

    void SetUp() override
    {
        FLASH_BLOCKS_TEST::SetUp();
        m_world = &sim_install_world_text(sim_default_hardware_text());
    }
    // The flashes side by side, as the loader spreads the image over them.
    BYTES held(std::size_t n)
    {
        auto& fpga = dynamic_cast<SIM_SRAM_FPGA&>(m_world->cable(3).chain().device(0));
        SIM_QPFL_NODE& node = dynamic_cast<SIM_QPFL_NODE&>(fpga.debug_hub()->node(0));
        BYTES bytes(n);
        for (std::size_t i = 0; i < n; ++i)
            bytes[i] = node.flash(i % node.flash_count()).byte(std::uint32_t(i / node.flash_count()));
        return bytes;
    }

    SIM_WORLD* m_world = nullptr;
};

TEST_F(QUAD_SPI_LOADER_BLOCKS_TEST, OnlyAFileOfOneBlockWithDataReachesTheFlashes)
{
    constexpr std::size_t LOOKED_AT = 0x12000;
    const BYTES image = pgmtest_pattern_bytes(3000, 41);
    const PGMTEST_PGMRUN_RESULT programmed =
        engage(CABLE, "ar5c10", "ops=0x1 child0=0x3", pof("one.pof", "ar5c10", {{0, "FLASH_128MBIT", image}}, true));
    ASSERT_EQ(programmed.exit_code, 0) << programmed.output << programmed.errors;
    const BYTES before = held(LOOKED_AT);
    ASSERT_EQ(BYTES(before.begin(), before.begin() + image.size()), image);

    const std::string two =
        pof("two.pof", "ar5c10", {{0, "FLASH_128MBIT", image}, {0x10000, "FLASH_128MBIT", pgmtest_pattern_bytes(500, 42)}}, true);
    struct CASE
    {
        const char* what;
        std::string file;
        const char* masks;
        const char* fault;
    };
    const CASE cases[] = {
        {"program both blocks", two, "ops=0x1 child0=0x3 child1=0x3",
         "It holds 2 flash blocks; the quad-SPI flashes of device 1 (ar5c10) take one"},
        {"verify the second block alone", two, "ops=0x1 child1=0x2",
         "It holds 2 flash blocks; the quad-SPI flashes of device 1 (ar5c10) take one"},
        {"a block without data", pof("empty.pof", "ar5c10", {{0, "FLASH_128MBIT", {}}}, true), "ops=0x1 child0=0x3",
         "Its flash block holds no data"},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.what);
        const PGMTEST_PGMRUN_RESULT refused = engage(CABLE, "ar5c10", c.masks, c.file);
        EXPECT_EQ(refused.exit_code, REFUSED) << refused.output << refused.errors;
        EXPECT_TRUE(contains(refused, "Error (22502)")) << refused.output << refused.errors;
        EXPECT_TRUE(contains(refused, c.fault)) << refused.output << refused.errors;
        EXPECT_EQ(held(LOOKED_AT), before);
    }
}

// ---- The SD/MMC card behind an SDM device ----

class SDM_CARD_BLOCKS_TEST : public SDM_QUAD_SPI_BLOCKS_TEST
{
protected:
    BYTES card(std::uint64_t address, std::size_t n)
    {
        BYTES bytes(n);
        dynamic_cast<SIM_SDM_DEVICE&>(m_world->cable(0).chain().device(0)).state().sdmmc.read(address, bytes.data(), n);
        return bytes;
    }
};

TEST_F(SDM_CARD_BLOCKS_TEST, EveryBlockIsWrittenAndVerifiedAtItsOwnAddress)
{
    const BYTES first = pgmtest_pattern_bytes(3000, 51);
    const BYTES second = pgmtest_pattern_bytes(5000, 52);
    const PGMTEST_PGMRUN_RESULT programmed = engage(SDM_CABLE, "ts1s40", "ops=0x0 child0=0x3 child1=0x3",
                                                    pof("card.pof", "ts1s40", {{0x1000, "sdmmc", first}, {0x40000, "sdmmc", second}}));
    ASSERT_EQ(programmed.exit_code, 0) << programmed.output << programmed.errors;
    EXPECT_EQ(card(0x1000, first.size()), sdm_bit_reversed(first));
    EXPECT_EQ(card(0x40000, second.size()), sdm_bit_reversed(second));

    // A verify compares the second block with its own data.
    BYTES other = second;
    other[4000] ^= 0x04;
    const PGMTEST_PGMRUN_RESULT verified = engage(SDM_CABLE, "ts1s40", "ops=0x0 child0=0x2 child1=0x2",
                                                  pof("other.pof", "ts1s40", {{0x1000, "sdmmc", first}, {0x40000, "sdmmc", other}}));
    EXPECT_NE(verified.exit_code, 0) << verified.output;

    // A block past the card's end is refused before the first block is written.
    const PGMTEST_PGMRUN_RESULT refused =
        engage(SDM_CABLE, "ts1s40", "ops=0x0 child0=0x3 child1=0x3",
               pof("past.pof", "ts1s40", {{0x1000, "sdmmc", pgmtest_pattern_bytes(3000, 53)}, {0x7FF00000, "sdmmc", second}}));
    EXPECT_EQ(refused.exit_code, REFUSED) << refused.output << refused.errors;
    EXPECT_EQ(card(0x1000, first.size()), sdm_bit_reversed(first));
}

TEST_F(SDM_CARD_BLOCKS_TEST, EachBlockTakesTheOperationsOfItsOwnMask)
{
    const BYTES first = pgmtest_pattern_bytes(3000, 54);
    const BYTES second = pgmtest_pattern_bytes(5000, 55);
    const std::string file = pof("card.pof", "ts1s40", {{0x1000, "sdmmc", first}, {0x40000, "sdmmc", second}});
    const BYTES blank = card(0x40000, second.size());

    // The second block is left out: its area keeps what it held.
    const PGMTEST_PGMRUN_RESULT first_only = engage(SDM_CABLE, "ts1s40", "ops=0x0 child0=0x3 child1=0x0", file);
    ASSERT_EQ(first_only.exit_code, 0) << first_only.output << first_only.errors;
    EXPECT_EQ(card(0x1000, first.size()), sdm_bit_reversed(first));
    EXPECT_EQ(card(0x40000, second.size()), blank);

    // One run, each block its own operation: the first is compared, the second written.
    const PGMTEST_PGMRUN_RESULT mixed = engage(SDM_CABLE, "ts1s40", "ops=0x0 child0=0x2 child1=0x1", file);
    ASSERT_EQ(mixed.exit_code, 0) << mixed.output << mixed.errors;
    EXPECT_EQ(card(0x40000, second.size()), sdm_bit_reversed(second));

    // A verify of the second block alone compares it with its own data, not the first block's.
    BYTES other = second;
    other[100] ^= 0x10;
    const PGMTEST_PGMRUN_RESULT verified =
        engage(SDM_CABLE, "ts1s40", "ops=0x0 child1=0x2",
               pof("other.pof", "ts1s40", {{0x1000, "sdmmc", first}, {0x40000, "sdmmc", other}}));
    EXPECT_EQ(verified.exit_code, REFUSED) << verified.output << verified.errors;
}
} // namespace

namespace {
// The mailbox can write and read a card, not erase or blank-check it: a run asking for either is
// refused before the card is touched, naming the device and the operation, instead of reporting a
// success it did not earn.
TEST_F(SDM_CARD_BLOCKS_TEST, EraseAndBlankCheckAreRefusedBeforeTheCardIsTouched)
{
    const BYTES held_before = pgmtest_pattern_bytes(3000, 56);
    const std::string kept = pof("kept.pof", "ts1s40", {{0x1000, "sdmmc", held_before}});
    ASSERT_EQ(engage(SDM_CABLE, "ts1s40", "ops=0x0 child0=0x3", kept).exit_code, 0);

    const std::string other =
        pof("other.pof", "ts1s40", {{0x1000, "sdmmc", pgmtest_pattern_bytes(3000, 57)}, {0x40000, "sdmmc", held_before}});
    // engage refuses the line before the run; program-device's run refuses it before the card is
    // touched.
    struct CASE
    {
        std::vector<std::string> args;
        const char* refusal;
    };
    int lines = 0;
    const auto line = [this, &other, &lines](const char* masks) {
        const std::string path = m_dir.file("run" + std::to_string(++lines) + ".cdf");
        std::ofstream(path) << "PGMCDF 1\nmode JTAG\ndevice ts1s40 " << masks << " file=\"" << other << "\"\n";
        return std::vector<std::string>{"engage", path, "--cable", SDM_CABLE};
    };
    const CASE cases[] = {
        {line("ops=0x0 child0=0x4"), "pgmrun: position 1 (ts1s40): child0=0x4: operation 0x4 (blank-check) would be "
                                     "done by no stage of the JTAG mode: the card is written and read, never erased or "
                                     "blank-checked"},
        {line("ops=0x0 child0=0x80"), "child0=0x80: operation 0x80 (erase) would be done by no stage"},
        {line("ops=0x0 child0=0x83"), "child0=0x83: operation 0x80 (erase) would be done by no stage"},
        {line("ops=0x0 child0=0x3 child1=0x4"), "child1=0x4: operation 0x4 (blank-check) would be done by no stage"},
        {{"program-device", "1", other, "--cable", SDM_CABLE, "--child-ops", "0x80000080"},
         "Erase of the SD/MMC card failure on device number 1"},
        {{"program-device", "1", other, "--cable", SDM_CABLE, "--child-ops", "0x80000004"},
         "Blank-Check of the SD/MMC card failure on device number 1"},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const PGMTEST_PGMRUN_RESULT refused = pgmtest_pgmrun(c.args);
        EXPECT_EQ(refused.exit_code, REFUSED) << refused.output << refused.errors;
        EXPECT_TRUE(contains(refused, c.refusal)) << refused.output << refused.errors;
        EXPECT_EQ(contains(refused, "Error (24306)"), c.args[0] == "program-device") << refused.output << refused.errors;
        EXPECT_FALSE(contains(refused, "Successfully performed")) << refused.output;
        EXPECT_EQ(card(0x1000, held_before.size()), sdm_bit_reversed(held_before));
    }
}
} // namespace

// ---- Every flash road ----

// A flash is written in bytes: a block whose bit count ends inside a byte is refused as the file is
// read, naming the block, on every road, before a run starts (the loaders blamed the cable or a
// program failure, the SDM roads wrote it).
TEST_F(FLASH_BLOCKS_TEST, ABlockOfBitsThatAreNotWholeBytesIsRefusedOnEveryRoadAsTheFileIsRead)
{
    const std::string cable = "cable \"Lab [USB-1]\" features=0x1\n";
    const std::string lab = cable + "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n";
    const std::string sdm = cable + "device sdm name=ts1s40 idcode=0x0341A0DD ir=10\n";
    struct ROAD
    {
        const char* what;
        std::string world;
        const char* part;
        const char* masks;
        const char* flash;
        bool quad_spi_loader;
    };
    const ROAD roads[] = {
        {"serial flash loader", lab + "node sfl type=4 version=1 flash=KRNS1\n", "ar5c10", "ops=0x1 child0=0x3", "ksc1", false},
        {"quad-SPI loader", lab + "node qpfl type=11 count=2 mbit=128\n", "ar5c10", "ops=0x1 child0=0x3", "FLASH_128MBIT", true},
        {"parallel flash loader", lab + "node pfl type=5 version=6 part=10\n", "ar5c10", "ops=0x1 child0=0x3", "FLASH_16MBIT", false},
        {"SDM quad-SPI flash", sdm, "ts1s40", "ops=0x0 child0=0x3", "ksc1", false},
        {"SDM SD/MMC card", sdm, "ts1s40", "ops=0x0 child0=0x3", "sdmmc", false},
    };
    for (const ROAD& road : roads)
    {
        SCOPED_TRACE(road.what);
        sim_install_world_text(road.world);
        PGMTEST_PROGRAMMING_FILE::FLASH_BLOCK block{0x10000, road.flash, pgmtest_pattern_bytes(1024, 61), 8191};
        const std::string file = pof("odd.pof", road.part, {block}, road.quad_spi_loader);
        const PGMTEST_PGMRUN_RESULT refused = engage("Lab", road.part, road.masks, file);
        EXPECT_EQ(refused.exit_code, REFUSED);
        EXPECT_TRUE(contains(refused, "Programming file " + file + " is corrupt or truncated: flash block 0 (" +
                                          road.flash + " at 0x00010000) holds 8191 bits, not whole bytes"))
            << refused.output << refused.errors;
        EXPECT_FALSE(contains(refused, "(209060)")) << "no run started\n" << refused.output;
    }
}
