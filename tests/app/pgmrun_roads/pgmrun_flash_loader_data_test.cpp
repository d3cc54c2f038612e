// pgmrun engage on the flashes behind the NAND, quad-SPI and CFI loaders of the default world: what
// a run reports against what the flash then holds. Verify and program always work from the file's
// data, whatever an examine in the same run read; a file the flash cannot take as it is made is
// refused before the flash is touched.
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_nand_flash.h"
#include "platform/sim/models/sim_npfl_node.h"
#include "platform/sim/models/sim_pfl_node.h"
#include "platform/sim/models/sim_qpfl_node.h"
#include "platform/sim/sim_hardware_file.h"
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "support/proglib_files.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <fstream>

namespace
{
using BYTES = std::vector<std::uint8_t>;

constexpr std::size_t IMAGE_BYTES = 3000;

template <typename NODE>
NODE& node_of(SIM_WORLD& world, std::size_t cable, std::size_t position)
{
    auto& fpga = dynamic_cast<SIM_SRAM_FPGA&>(world.cable(cable).chain().device(position));
    return dynamic_cast<NODE&>(fpga.debug_hub()->node(0));
}

// The first n bytes the flash holds, as the loader lays the image out.
BYTES nand_held(SIM_WORLD& w, std::size_t n)
{
    SIM_NAND_FLASH& flash = node_of<SIM_NPFL_NODE>(w, 0, 11).flash();
    BYTES bytes;
    for (std::uint32_t page = 0; bytes.size() < n; ++page)
    {
        const std::vector<std::uint8_t>& held = flash.page(0, page);
        bytes.insert(bytes.end(), held.begin(), held.begin() + flash.page_bytes());
    }
    bytes.resize(n);
    return bytes;
}
BYTES quad_spi_held(SIM_WORLD& w, std::size_t n)
{
    SIM_QPFL_NODE& node = node_of<SIM_QPFL_NODE>(w, 3, 0);
    BYTES bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = node.flash(i % node.flash_count()).byte(std::uint32_t(i / node.flash_count()));
    return bytes;
}
BYTES cfi_held(SIM_WORLD& w, std::size_t n)
{
    BYTES bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = node_of<SIM_PFL_NODE>(w, 0, 10).flash(0).byte(i);
    return bytes;
}

struct FAMILY
{
    const char* name;
    std::size_t cable;
    std::size_t line;      // the device's line in the cable's chain
    const char* flash;     // the flash block's device
    const char* loader;    // the chain description's loader word, if any
    BYTES (*held)(SIM_WORLD&, std::size_t);
    void (*mark)(PGMTEST_PROGRAMMING_FILE&);   // header values the family's files carry
};

const FAMILY FAMILIES[] = {
    {"Nand", 0, 11, "FLASH_128MBIT", "", &nand_held,
     [](PGMTEST_PROGRAMMING_FILE& f) { f.named_int("nand_reserved_block_start", 0x100000); }},
    {"QuadSpi", 3, 0, "FLASH_128MBIT", " loader=qpfl", &quad_spi_held,
     [](PGMTEST_PROGRAMMING_FILE& f) { f.named_flag("quad_spi_loader", true); }},
    {"Cfi", 0, 10, "FLASH_16MBIT", "", &cfi_held, [](PGMTEST_PROGRAMMING_FILE&) {}},
};

void PrintTo(const FAMILY& family, std::ostream* out)
{
    *out << family.name;
}

class FLASH_LOADER_DATA_TEST : public PGMTEST_ROAD_TEST<::testing::TestWithParam<FAMILY>>
{
protected:
    void SetUp() override
    {
        PGMTEST_ROAD_TEST::SetUp();
        m_world = &sim_install_world_text(sim_default_hardware_text());
    }

    // A loader design for the family with one flash block of `image` at `address`.
    std::string design(const std::string& name, const BYTES& image, std::uint32_t address = 0)
    {
        PGMTEST_PROGRAMMING_FILE file;
        file.kind = PGMIO_CONTAINER_POF;
        file.device = "ar5c10";
        file.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 5));
        file.flash_blocks = {{address, GetParam().flash, image}};
        GetParam().mark(file);
        EXPECT_TRUE(file.write(m_dir.file(name)));
        return m_dir.file(name);
    }

    // One run: the loader FPGA configured, then the flash child takes `child_mask`.
    PGMTEST_PGMRUN_RESULT run(const std::string& file, unsigned child_mask)
    {
        const FAMILY& family = GetParam();
        const std::vector<std::string> parts =
            family.cable == 0 ? sim_default_world_parts() : std::vector<std::string>{"ar5c10"};
        char masks[64];
        std::snprintf(masks, sizeof masks, "ops=0x1 child0=0x%X", child_mask);
        std::string text = "PGMCDF 1\nmode JTAG\n";
        for (std::size_t p = 0; p < parts.size(); ++p)
            text += "device " + parts[p] + " " +
                    (p == family.line ? masks + std::string(family.loader) + " file=\"" + file + "\"" : "ops=0x0") + "\n";
        std::ofstream(m_dir.file("run.cdf")) << text;
        return pgmtest_pgmrun({"engage", m_dir.file("run.cdf"), "--cable", m_world->cable(family.cable).name()});
    }

    BYTES held(std::size_t n = IMAGE_BYTES) { return GetParam().held(*m_world, n); }

    PGMTEST_TEMP_DIR m_dir;
    SIM_WORLD* m_world = nullptr;
};

constexpr unsigned PROGRAM = 0x1, VERIFY = 0x2, EXAMINE = 0x8;
} // namespace

TEST_P(FLASH_LOADER_DATA_TEST, VerifyWithExamineComparesTheFlashWithTheFile)
{
    const BYTES wanted = pgmtest_pattern_bytes(IMAGE_BYTES, 21);
    const std::string file = design("wanted.pof", wanted);
    const BYTES blank = held();

    const PGMTEST_PGMRUN_RESULT on_blank = run(file, VERIFY | EXAMINE);
    EXPECT_NE(on_blank.exit_code, 0) << on_blank.output;
    EXPECT_EQ(held(), blank);

    BYTES other = wanted;
    other[IMAGE_BYTES / 2] ^= 0x10;
    ASSERT_EQ(run(design("other.pof", other), PROGRAM | VERIFY).exit_code, 0);
    ASSERT_EQ(held(), other);
    const PGMTEST_PGMRUN_RESULT on_other = run(file, VERIFY | EXAMINE);
    EXPECT_NE(on_other.exit_code, 0) << on_other.output;
    EXPECT_EQ(held(), other);
}

TEST_P(FLASH_LOADER_DATA_TEST, ProgramWithExamineWritesTheFile)
{
    const BYTES wanted = pgmtest_pattern_bytes(IMAGE_BYTES, 22);
    const std::string file = design("wanted.pof", wanted);
    ASSERT_EQ(run(design("other.pof", pgmtest_pattern_bytes(IMAGE_BYTES, 23)), PROGRAM).exit_code, 0);

    const PGMTEST_PGMRUN_RESULT programmed = run(file, PROGRAM | VERIFY | EXAMINE);
    ASSERT_EQ(programmed.exit_code, 0) << programmed.output << programmed.errors;
    EXPECT_EQ(held(), wanted);
    // A later run of the same file agrees.
    const PGMTEST_PGMRUN_RESULT verified = run(file, VERIFY);
    EXPECT_EQ(verified.exit_code, 0) << verified.output;
}

INSTANTIATE_TEST_SUITE_P(Loaders, FLASH_LOADER_DATA_TEST, ::testing::ValuesIn(FAMILIES),
                         [](const ::testing::TestParamInfo<FAMILY>& param) { return param.param.name; });

// The quad-SPI loader writes its image from flash address 0.
class QUAD_SPI_REFUSAL_TEST : public FLASH_LOADER_DATA_TEST
{
};

TEST_P(QUAD_SPI_REFUSAL_TEST, ABlockMadeForAnotherAddressIsRefusedBeforeTheFlashesAreTouched)
{
    // Inside the flashes, and past their end.
    const BYTES before = pgmtest_pattern_bytes(IMAGE_BYTES, 24);
    ASSERT_EQ(run(design("before.pof", before), PROGRAM).exit_code, 0);
    for (const char* address : {"0x00100000", "0x7FF00000"})
    {
        SCOPED_TRACE(address);
        const std::string file =
            design("refused.pof", pgmtest_pattern_bytes(IMAGE_BYTES, 25), std::uint32_t(std::stoul(address, nullptr, 16)));
        const PGMTEST_PGMRUN_RESULT refused = run(file, PROGRAM | VERIFY);
        EXPECT_NE(refused.exit_code, 0);
        const std::string message = std::string("Error (22502): Invalid .pof input file '") + file +
                                    "'. Its flash block starts at address " + address +
                                    "; the quad-SPI flashes of device 1 (ar5c10) are written from address 0.";
        EXPECT_NE((refused.output + refused.errors).find(message), std::string::npos) << refused.output << refused.errors;
        EXPECT_EQ(held(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Loaders, QUAD_SPI_REFUSAL_TEST, ::testing::Values(FAMILIES[1]),
                         [](const ::testing::TestParamInfo<FAMILY>& param) { return param.param.name; });

using QUAD_SPI_EXAMPLE = PGMTEST_DEFAULT_WORLD_TEST;

TEST_F(QUAD_SPI_EXAMPLE, ProgramDeviceTakesTheExampleImageForTheQuadSpiLoader)
{
    // The example file says by its header flag which loader it is for: no chain description needed.
    SIM_WORLD& world = sim_world();
    const std::string file = example("qspi_flash.pof");
    const PGMTEST_PGMRUN_RESULT programmed = pgmtest_pgmrun({"program-device", "1", file, "--cable", "usb-q"});
    EXPECT_EQ(programmed.exit_code, 0) << programmed.output << programmed.errors;
    EXPECT_NE(quad_spi_held(world, IMAGE_BYTES), BYTES(IMAGE_BYTES, 0xFF));

    PGMTEST_TEMP_DIR dir;
    std::ofstream(dir.file("verify.cdf")) << "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x1 child0=0x2 file=\"" << file
                                          << "\"\n";
    const PGMTEST_PGMRUN_RESULT verified = pgmtest_pgmrun({"engage", dir.file("verify.cdf"), "--cable", "usb-q"});
    EXPECT_EQ(verified.exit_code, 0) << verified.output << verified.errors;
}
