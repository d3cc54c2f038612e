// pgmrun engage --save, family by family, in-process on the virtual clock: a device is programmed
// from a file, examined into a saved file, and the saved file programs a device of a fresh world;
// both devices then hold the same. Each case names the device's line of a chain description, the
// file it is programmed from and the masks of the two runs.
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_container.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/sim/models/sim_flash_fpga.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_kq1_cpld.h"
#include "platform/sim/models/sim_kq2_cpld.h"
#include "platform/sim/models/sim_krn1.h"
#include "platform/sim/models/sim_krn2.h"
#include "platform/sim/models/sim_nand_flash.h"
#include "platform/sim/models/sim_npfl_node.h"
#include "platform/sim/models/sim_oskin.h"
#include "platform/sim/models/sim_pfl_node.h"
#include "platform/sim/models/sim_qpfl_node.h"
#include "platform/sim/models/sim_serial_flash.h"
#include "platform/sim/models/sim_sfl_node.h"
#include "platform/sim/models/sim_socket_adapter.h"
#include "platform/sim/models/sim_zebii_cpld.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "platform/sim/sim_hardware_file.h"
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "support/proglib_files.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string_view>

namespace
{
using BYTES = std::vector<std::uint8_t>;

// What a device holds: its memories, or the flash behind it, as bytes.
using HELD = BYTES (*)(SIM_WORLD& world);

template <typename MODEL>
MODEL& device_of(SIM_WORLD& world, std::size_t cable, std::size_t position)
{
    return dynamic_cast<MODEL&>(world.cable(cable).chain().device(position));
}

template <typename NODE>
NODE& round_trip_node_of(SIM_WORLD& world, std::size_t cable, std::size_t position)
{
    return dynamic_cast<NODE&>(device_of<SIM_SRAM_FPGA>(world, cable, position).debug_hub()->node(0));
}

BYTES words_bytes(const std::vector<std::uint16_t>& words)
{
    BYTES bytes;
    for (std::uint16_t word : words)
        bytes.insert(bytes.end(), {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8)});
    return bytes;
}

constexpr std::size_t LOOKED_AT = 0x10000;   // bytes of a large flash the comparison looks at

BYTES serial_flash_behind_loader(SIM_WORLD& w) { return round_trip_node_of<SIM_SFL_NODE>(w, 0, 9).flash(0)->bytes(); }
// The flash's first 8 KB chunk, where the example's block lies (examine saves the whole flash).
BYTES cfi_flash_behind_loader(SIM_WORLD& w)
{
    constexpr std::size_t EXAMINED_CHUNK = 8192;
    BYTES bytes;
    for (std::size_t a = 0; a < EXAMINED_CHUNK; ++a)
        bytes.push_back(round_trip_node_of<SIM_PFL_NODE>(w, 0, 10).flash(0).byte(a));
    return bytes;
}
BYTES nand_flash_behind_loader(SIM_WORLD& w)
{
    SIM_NAND_FLASH& flash = round_trip_node_of<SIM_NPFL_NODE>(w, 0, 11).flash();
    BYTES bytes;
    for (std::uint32_t page = 0; page < 16; ++page)
        bytes.insert(bytes.end(), flash.page(0, page).begin(), flash.page(0, page).end());
    return bytes;
}
BYTES quad_spi_flashes(SIM_WORLD& w)
{
    SIM_QPFL_NODE& node = round_trip_node_of<SIM_QPFL_NODE>(w, 3, 0);
    BYTES bytes = node.flash(0).bytes(0, LOOKED_AT);
    const BYTES second = node.flash(1).bytes(0, LOOKED_AT);
    bytes.insert(bytes.end(), second.begin(), second.end());
    return bytes;
}
BYTES flash_cpld(SIM_WORLD& w)
{
    const SIM_ZEBII_CPLD& cpld = device_of<SIM_ZEBII_CPLD>(w, 0, 1);
    BYTES bytes = words_bytes(cpld.cfm());
    const BYTES ufm = words_bytes(cpld.ufm());
    bytes.insert(bytes.end(), ufm.begin(), ufm.end());
    return bytes;
}
// Examine does not read the ICB (its first 2 KB) back; it rebuilds it only from a backup the image
// carries, and this one carries none: the ICB is the area the saved file does not hold.
constexpr std::uint32_t FLASH_FPGA_ICB_BYTES = 0x800;
BYTES flash_fpga(SIM_WORLD& w)
{
    return device_of<SIM_FLASH_FPGA>(w, 0, 3).flash_bytes(FLASH_FPGA_ICB_BYTES, 0x20000 - FLASH_FPGA_ICB_BYTES);
}
BYTES flash_fpga_icb(SIM_WORLD& w) { return device_of<SIM_FLASH_FPGA>(w, 0, 3).flash_bytes(0, FLASH_FPGA_ICB_BYTES); }
BYTES product_term_rows(SIM_WORLD& w)
{
    const SIM_KQ1_CPLD& cpld = device_of<SIM_KQ1_CPLD>(w, 0, 4);
    BYTES bytes;
    for (std::size_t r = 0; r < cpld.n_rows(); ++r)
    {
        BYTES row((cpld.row(r).size() + 7) / 8);
        cpld.row(r).copy_to_bytes(0, cpld.row(r).size(), row.data());
        bytes.insert(bytes.end(), row.begin(), row.end());
    }
    return bytes;
}
BYTES kq2_rows(SIM_WORLD& w)
{
    BYTES bytes;
    for (const auto& row : device_of<SIM_KQ2_CPLD>(w, 0, 5).array()->rows())
        bytes.insert(bytes.end(), row.begin(), row.end());
    return bytes;
}
BYTES memory_bytes(const SIM_MEMORY_ARRAY& memory) { return BYTES(memory.data(), memory.data() + memory.size()); }
BYTES enhanced_configuration(SIM_WORLD& w) { return memory_bytes(device_of<SIM_OSKIN_DEVICE>(w, 0, 6).logic().memory()); }
BYTES serial_configuration(SIM_WORLD& w) { return memory_bytes(device_of<SIM_KRN2_DEVICE>(w, 0, 7).memory()); }
// KRN1's read-back keeps the bits of its blocks' compare masks only (the first-block bit and the bits
// the device fixes itself are left out), so the examined data holds those bits cleared: both devices
// are compared under the masks.
BYTES krn1_in_socket(SIM_WORLD& w)
{
    auto* adapter = dynamic_cast<SIM_SOCKET_ADAPTER*>(w.cable(1).parameter_target());
    std::vector<std::uint16_t> words = dynamic_cast<SIM_KRN1_DEVICE&>(*adapter->device()).memory();
    PGM_CHAIN_ELEMENT element(ZOZ_EZIICE_INDEX::lookup_device("krn1c4"));
    element.create_pcf_tree(true);
    const PGMIO_PCF_KRN1_LAYOUT& layout = *element.get_pcf_info()->get_current_entry()->krn1.layout;
    for (std::size_t b = 0; b < layout.blocks.size(); ++b)
    {
        const std::uint32_t start = layout.blocks[b].start_address;
        const std::vector<std::uint32_t>& masks = layout.compare_masks(b);
        for (std::size_t i = 0; i < masks.size() && start + i < words.size(); ++i)
            words[start + i] = static_cast<std::uint16_t>(words[start + i] & masks[i]);
    }
    return words_bytes(words);
}
BYTES active_serial_flash(SIM_WORLD& w)
{
    return dynamic_cast<const SIM_SERIAL_FLASH&>(*w.cable(0).active_serial_target()).bytes();
}
SIM_SDM_STATE& sdm(SIM_WORLD& w) { return device_of<SIM_SDM_DEVICE>(w, 0, 0).state(); }
BYTES sdm_quad_spi(SIM_WORLD& w) { return sdm(w).qspi[0]->bytes(); }
BYTES sdm_card(SIM_WORLD& w)
{
    BYTES bytes(0x50000);
    sdm(w).sdmmc.read(0, bytes.data(), bytes.size());
    return bytes;
}
BYTES sdm_internal_flash(SIM_WORLD& w) { return sdm(w).internal_flash; }

// An area of the device that the saved file does not hold, as its save line names it: the file's
// configuration data hold it erased, and so does a device programmed from the file.
struct NOT_HELD
{
    const char* note;      // in the save line
    std::size_t start;     // in the saved configuration data
    std::size_t bytes;
    HELD held;             // the device's bytes there
};

const NOT_HELD FLASH_FPGA_ICB = {"without the ICB, bytes 0x00000000-0x000007FF: the examine reads no ICB back, and "
                                 "the image carries no backup ICB to rebuild it from",
                                 0, FLASH_FPGA_ICB_BYTES, &flash_fpga_icb};

// The configuration data of a saved programming file.
BYTES saved_configuration(const std::string& path)
{
    PGMIO_CONTAINER_READER reader;
    PGMIO_SECTION_BITS bits;
    const PGMIO_SECTION* section = reader.read_file(path) ? reader.find(PGMIO_TAG_CONFIG_DATA) : nullptr;
    if (section == nullptr || !PGMIO_CONTAINER_READER::decode_bits(*section, &bits))
        return {};
    return BYTES(bits.bytes.begin(), bits.bytes.end());
}

constexpr const char* ROUND_TRIP_SDM_WORLD = "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n"
                                             "device sdm name=ts1s40 idcode=0x0341A0DD ir=10 qspi0_size=131072\n";
constexpr const char* SDM_INTERNAL_FLASH_WORLD = "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n"
                                                 "device sdm name=ts1e02 idcode=0x0344C0DD ir=10\n";

// The programming files of the SDM cases, written by the test (the examples have none).
enum class FILE_KIND
{
    EXAMPLE,
    SDM_QUAD_SPI,
    SDM_CARD,
    SDM_INTERNAL_FLASH,
};

struct ROUND_TRIP
{
    const char* family;
    const char* world;           // a hardware description; null: the default world
    std::size_t cable;
    const char* mode;
    std::size_t line;            // the device's line; the default world's other devices stand by
    const char* device;          // null: the default world's JTAG chain, the device at `line`
    const char* file;            // an example file (FILE_KIND::EXAMPLE)
    FILE_KIND kind;
    const char* program;         // the line's masks when it programs
    const char* examine;         // and when it examines
    HELD held;
    const char* setting = nullptr;   // an on setting the family's run takes
    const char* again = nullptr;     // the masks that program the saved file (null: `program`)
    const NOT_HELD* not_held = nullptr;   // compared apart from `held`
};

const ROUND_TRIP CASES[] = {
    {"SerialFlashLoader", nullptr, 0, "JTAG", 9, nullptr, "serial_flash.pof", FILE_KIND::EXAMPLE,
     "ops=0x1 child0=0x3", "ops=0x1 child0=0x8", &serial_flash_behind_loader},
    {"ParallelFlashLoader", nullptr, 0, "JTAG", 10, nullptr, "cfi_flash.pof", FILE_KIND::EXAMPLE,
     "ops=0x1 child0=0x3", "ops=0x1 child0=0x8", &cfi_flash_behind_loader},
    {"NandFlashLoader", nullptr, 0, "JTAG", 11, nullptr, "nand_flash.pof", FILE_KIND::EXAMPLE,
     "ops=0x1 child0=0x3", "ops=0x1 child0=0x8", &nand_flash_behind_loader},
    {"QuadSpiFlashLoader", nullptr, 3, "JTAG", 0, "ar5c10", "qspi_flash.pof", FILE_KIND::EXAMPLE,
     "ops=0x1 child0=0x3 loader=qpfl", "ops=0x1 child0=0x8 loader=qpfl", &quad_spi_flashes, nullptr,
     // the saved file's header flag marks it for the quad-SPI loader
     "ops=0x1 child0=0x3"},
    {"FlashCpld", nullptr, 0, "JTAG", 1, nullptr, "flash_cpld.pof", FILE_KIND::EXAMPLE, "ops=0x3", "ops=0x8",
     &flash_cpld},
    {"FlashFpga", nullptr, 0, "JTAG", 3, nullptr, "flash_fpga.pof", FILE_KIND::EXAMPLE, "ops=0x3", "ops=0x8",
     &flash_fpga, nullptr, nullptr, &FLASH_FPGA_ICB},
    {"ProductTermCpld", nullptr, 0, "JTAG", 4, nullptr, "product_term.pof", FILE_KIND::EXAMPLE, "ops=0x3", "ops=0x8",
     &product_term_rows},
    {"Kq2CpldInJtagMode", nullptr, 0, "JTAG", 5, nullptr, "product_term_kq2.pof", FILE_KIND::EXAMPLE, "ops=0x3",
     "ops=0x8", &kq2_rows},
    {"EnhancedConfigurationDevice", nullptr, 0, "JTAG", 6, nullptr, "enhanced_config.pof", FILE_KIND::EXAMPLE,
     "ops=0x83", "ops=0x8", &enhanced_configuration},
    {"ClassicEnhancedConfigurationDevice", nullptr, 0, "JTAG", 6, nullptr, "enhanced_config.pof", FILE_KIND::EXAMPLE,
     "ops=0x83", "ops=0x8", &enhanced_configuration, "PGME_REVERT_OSKIN_ALGO"},
    {"SerialConfigurationDevice", nullptr, 0, "JTAG", 7, nullptr, "serial_config.pof", FILE_KIND::EXAMPLE, "ops=0x83",
     "ops=0x8", &serial_configuration},
    {"Krn1InSocket", nullptr, 1, "JTAG_SOCKET", 0, "krn1c4", "krn1.pof", FILE_KIND::EXAMPLE, "ops=0x3", "ops=0x8",
     &krn1_in_socket},
    {"ActiveSerialFlash", nullptr, 0, "AS", 0, "ksc1", "active_serial.pof", FILE_KIND::EXAMPLE, "ops=0x3", "ops=0x8",
     &active_serial_flash},
    {"SdmQuadSpiFlash", ROUND_TRIP_SDM_WORLD, 0, "JTAG", 0, "ts1s40", nullptr, FILE_KIND::SDM_QUAD_SPI, "ops=0x0 child0=0x3",
     "ops=0x0 child0=0x8", &sdm_quad_spi},
    {"SdmCard", ROUND_TRIP_SDM_WORLD, 0, "JTAG", 0, "ts1s40", nullptr, FILE_KIND::SDM_CARD, "ops=0x0 child0=0x3 child1=0x3",
     "ops=0x0 child0=0x8 child1=0x8", &sdm_card},
    {"SdmInternalFlash", SDM_INTERNAL_FLASH_WORLD, 0, "JTAG", 0, "ts1e02", nullptr, FILE_KIND::SDM_INTERNAL_FLASH,
     "ops=0x1", "ops=0x8", &sdm_internal_flash},
};

void PrintTo(const ROUND_TRIP& c, std::ostream* out)
{
    *out << c.family;
}

class SAVE_ROUND_TRIP_TEST : public PGMTEST_ROAD_TEST<::testing::TestWithParam<ROUND_TRIP>>
{
protected:
    void SetUp() override
    {
        PGMTEST_ROAD_TEST::SetUp();
        if (GetParam().setting)
            cfg_set_on(GetParam().setting, true);
    }

    SIM_WORLD& fresh_world()
    {
        return sim_install_world_text(GetParam().world ? GetParam().world : sim_default_hardware_text());
    }

    // The programming file of the case.
    std::string programming_file()
    {
        PGMTEST_PROGRAMMING_FILE file;
        file.kind = PGMIO_CONTAINER_POF;
        file.device = GetParam().device ? GetParam().device : "";
        switch (GetParam().kind)
        {
        case FILE_KIND::EXAMPLE:
            return example(GetParam().file);
        case FILE_KIND::SDM_QUAD_SPI:
            file.flash_blocks = {{0, "ksc1", pgmtest_pattern_bytes(100000, 3)}};
            break;
        case FILE_KIND::SDM_CARD:
            file.flash_blocks = {{0x1000, "sdmmc", pgmtest_pattern_bytes(3000, 7)},
                                 {0x40000, "sdmmc", pgmtest_pattern_bytes(5000, 8)}};
            break;
        case FILE_KIND::SDM_INTERNAL_FLASH:
            file.config = pgmtest_pattern_bytes(10000, 4);
            break;
        }
        EXPECT_TRUE(file.write(m_dir.file("design.pof")));
        return m_dir.file("design.pof");
    }

    // A chain description in which the case's line takes the masks and the file, the others stand by.
    std::string description(const std::string& name, const std::string& masks, const std::string& file)
    {
        const ROUND_TRIP& c = GetParam();
        const std::vector<std::string> parts = c.device ? std::vector<std::string>{c.device} : sim_default_world_parts();
        std::string text = std::string("PGMCDF 1\nmode ") + c.mode + "\n";
        for (std::size_t p = 0; p < parts.size(); ++p)
            text += "device " + parts[p] + " " + (p == c.line ? masks + " file=\"" + file + "\"" : "ops=0x0") + "\n";
        std::ofstream(m_dir.file(name)) << text;
        return m_dir.file(name);
    }

    PGMTEST_PGMRUN_RESULT engage(const std::string& cdf, std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {"engage", cdf, "--cable", m_cable_name};
        args.insert(args.end(), more.begin(), more.end());
        return pgmtest_pgmrun(args);
    }

    PGMTEST_TEMP_DIR m_dir;
    std::string m_cable_name;
};
} // namespace

TEST_P(SAVE_ROUND_TRIP_TEST, ExaminedFileProgramsAFreshDeviceToTheSameContent)
{
    const ROUND_TRIP& c = GetParam();
    SIM_WORLD& programmed = fresh_world();
    m_cable_name = programmed.cable(c.cable).name();
    const BYTES blank = c.held(programmed);
    const std::string file = programming_file();

    const PGMTEST_PGMRUN_RESULT program = engage(description("program.cdf", c.program, file));
    ASSERT_EQ(program.exit_code, 0) << program.output << program.errors;
    const BYTES held = c.held(programmed);
    ASSERT_NE(held, blank) << "the first run programmed nothing";
    if (c.not_held)
    {
        const BYTES erased(c.not_held->bytes, 0xFF);
        ASSERT_NE(c.not_held->held(programmed), erased) << "the first run left the area erased: nothing to tell";
    }

    const PGMTEST_PGMRUN_RESULT examine = engage(description("examine.cdf", c.examine, file), {"--save", m_dir.path()});
    ASSERT_EQ(examine.exit_code, 0) << examine.output << examine.errors;
    const std::string saved = pgmtest_saved_path(examine.output);
    ASSERT_EQ(saved.rfind(m_dir.path() + "/" + std::to_string(c.line + 1) + "_", 0), 0u) << examine.output << examine.errors;

    // The save line names the area the file does not hold, and only then.
    if (!c.not_held)
    {
        EXPECT_EQ(examine.output.find(" (without the "), std::string::npos) << examine.output;
    }
    else
    {
        EXPECT_NE(examine.output.find(c.not_held->note), std::string::npos) << examine.output;
        const BYTES configuration = saved_configuration(saved);
        ASSERT_GE(configuration.size(), c.not_held->start + c.not_held->bytes);
        EXPECT_EQ(BYTES(configuration.begin() + std::ptrdiff_t(c.not_held->start),
                        configuration.begin() + std::ptrdiff_t(c.not_held->start + c.not_held->bytes)),
                  BYTES(c.not_held->bytes, 0xFF));
    }

    SIM_WORLD& fresh = fresh_world();
    const PGMTEST_PGMRUN_RESULT again = engage(description("again.cdf", c.again ? c.again : c.program, saved));
    ASSERT_EQ(again.exit_code, 0) << again.output << again.errors;
    EXPECT_EQ(c.held(fresh), held);
    if (c.not_held)
    {
        EXPECT_EQ(c.not_held->held(fresh), BYTES(c.not_held->bytes, 0xFF));
    }
}

INSTANTIATE_TEST_SUITE_P(Families, SAVE_ROUND_TRIP_TEST, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<ROUND_TRIP>& param) { return param.param.family; });

namespace
{
class SAVE_WITHOUT_FILE_TEST : public PGMTEST_ROAD_TEST<>
{
protected:
    // engage of a description whose one line is the ts1e02's, with `masks`.
    PGMTEST_PGMRUN_RESULT engage(const std::string& masks, std::vector<std::string> more = {})
    {
        const std::string path = m_dir.file("line.cdf");
        std::ofstream(path, std::ios::trunc) << "PGMCDF 1\nmode JTAG\ndevice ts1e02 " << masks << "\n";
        std::vector<std::string> args = {"engage", path};
        args.insert(args.end(), more.begin(), more.end());
        return pgmtest_pgmrun(args);
    }

    PGMTEST_TEMP_DIR m_dir;
};
} // namespace

// The internal flash's layout is the device's own: an examine of it without a file saves what an
// examine with one saves (the header aside: that keeps what the file carried, its creator among it),
// and either saved file programs a fresh device to the content the examined one holds.
TEST_F(SAVE_WITHOUT_FILE_TEST, AnInternalFlashExaminedWithoutAFileSavesWhatAnExamineWithOneSaves)
{
    PGMTEST_PROGRAMMING_FILE file;
    file.kind = PGMIO_CONTAINER_POF;
    file.device = "ts1e02";
    file.config = pgmtest_pattern_bytes(10000, 4);
    ASSERT_TRUE(file.write(m_dir.file("design.pof")));
    for (const bool with_file : {true, false})
    {
        SCOPED_TRACE(with_file ? "examined with the file" : "examined without a file");
        SIM_WORLD& programmed = sim_install_world_text(SDM_INTERNAL_FLASH_WORLD);
        const PGMTEST_PGMRUN_RESULT program = engage("ops=0x1 file=\"design.pof\"");
        ASSERT_EQ(program.exit_code, 0) << program.output << program.errors;
        const BYTES held = sdm_internal_flash(programmed);
        const PGMTEST_PGMRUN_RESULT examine =
            engage(with_file ? "ops=0x8 file=\"design.pof\"" : "ops=0x8", {"--save", m_dir.path()});
        ASSERT_EQ(examine.exit_code, 0) << examine.output << examine.errors;
        const std::string saved = pgmtest_saved_path(examine.output);
        ASSERT_NE(saved, "") << examine.output;

        SIM_WORLD& fresh = sim_install_world_text(SDM_INTERNAL_FLASH_WORLD);
        const PGMTEST_PGMRUN_RESULT again = engage("ops=0x1 file=\"" + saved + "\"");
        ASSERT_EQ(again.exit_code, 0) << again.output << again.errors;
        EXPECT_EQ(sdm_internal_flash(fresh), held);
    }
}
