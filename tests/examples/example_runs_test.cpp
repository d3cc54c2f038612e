// The example chain descriptions the build writes, each engaged on the embedded default world: the
// run succeeds and the devices hold what the example files carry (configured FPGAs and regions,
// flash behind the loaders, the SDM's design, the flash CPLD and FPGA, the configuration devices,
// the keys, the devices in the socket adapters).
#include "pgm/pgme/pgme_engine.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/proglib_cdf.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_container.h"
#include "platform/proglib/proglib_ekp_file.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_debug_hub.h"
#include "platform/sim/models/sim_flash_fpga.h"
#include "platform/sim/models/sim_key_fpga.h"
#include "platform/sim/models/sim_kq2_cpld.h"
#include "platform/sim/models/sim_kq2_socket.h"
#include "platform/sim/models/sim_krn1.h"
#include "platform/sim/models/sim_krn2.h"
#include "platform/sim/models/sim_nand_flash.h"
#include "platform/sim/models/sim_npfl_node.h"
#include "platform/sim/models/sim_oskin.h"
#include "platform/sim/models/sim_pfl_node.h"
#include "platform/sim/models/sim_pr_ip_node.h"
#include "platform/sim/models/sim_qpfl_node.h"
#include "platform/sim/models/sim_serial_flash.h"
#include "platform/sim/models/sim_sfl_node.h"
#include "platform/sim/models/sim_socket_adapter.h"
#include "platform/sim/models/sim_zebii_cpld.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "platform/sim/sim_hardware_file.h"
#include "support/message_recorder.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace
{
using BYTES = std::vector<std::uint8_t>;

// Positions of the default world's JTAG chain.
enum POSITION : std::size_t
{
    FIRST_FPGA = 0,
    FLASH_CPLD = 1,
    SDM_FPGA = 2,
    FLASH_FPGA = 3,
    KQ2_CPLD = 5,
    ENHANCED_CONFIG = 6,
    SERIAL_CONFIG = 7,
    KEY_FPGA = 8,
    SERIAL_FLASH_LOADER = 9,
    CFI_LOADER = 10,
    NAND_LOADER = 11,
};

std::string example(const std::string& name)
{
    return std::string(PGM_EXAMPLES_DIR) + "/" + name;
}

BYTES file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return BYTES(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The configuration data, or the first flash block, of an example programming file.
BYTES section_data(const std::string& name, PGMIO_SECTION_TAG tag)
{
    PGMIO_CONTAINER_READER reader;
    EXPECT_TRUE(reader.read_file(example(name))) << name;
    const PGMIO_SECTION* section = reader.find(tag);
    if (section == nullptr)
        return {};
    PGMIO_SECTION_BITS bits;
    PGMIO_SECTION_FLASH_BLOCK block;
    if (tag == PGMIO_TAG_FLASH_BLOCK && PGMIO_CONTAINER_READER::decode_flash_block(*section, &block))
        return BYTES(block.data.bytes.begin(), block.data.bytes.end());
    if (tag != PGMIO_TAG_FLASH_BLOCK && PGMIO_CONTAINER_READER::decode_bits(*section, &bits))
        return BYTES(bits.bytes.begin(), bits.bytes.end());
    return {};
}

std::uint8_t reversed(std::uint8_t byte)
{
    std::uint8_t out = 0;
    for (unsigned bit = 0; bit < 8; ++bit)
        out = static_cast<std::uint8_t>(out | (((byte >> bit) & 1u) << (7 - bit)));
    return out;
}

// A serial flash holds an image with the bits of every byte reversed (it takes the most
// significant bit first).
void expect_serial_flash_holds(const SIM_SERIAL_FLASH& flash, const BYTES& image)
{
    ASSERT_FALSE(image.empty());
    ASSERT_GE(flash.size(), image.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < image.size(); ++i)
        wrong += flash.byte(std::uint32_t(i)) != reversed(image[i]);
    EXPECT_EQ(wrong, 0u) << "bytes that differ from the image";
}

class EXAMPLE_RUNS_TEST : public ::testing::Test
{
protected:
    void SetUp() override
    {
        gen_clock_set_virtual(true);
        cfg_clear_all();
        SIM_HARDWARE_FILE_ERROR error;
        std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(sim_default_hardware_text(), error);
        ASSERT_TRUE(world) << error.message;
        m_world = world.get();
        sim_install_world(std::move(world));
    }

    void TearDown() override
    {
        m_elements.clear();
        sim_install_world(std::make_unique<SIM_WORLD>());
        cfg_clear_all();
    }

    // Reads the example chain description and engages it in its own mode on the cable (the JTAG
    // cable by default). A run that succeeds posts no error and one success message, at its end:
    // 209011, or on the passive-serial road its configuration message 209007.
    bool engage(const std::string& name, std::size_t cable = 0)
    {
        PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
        const bool ok = run(name, cable, mode);
        const unsigned success = mode == PGM_MODE_PASSIVE_SERIAL ? 209007 : 209011;
        if (ok)
            EXPECT_EQ(m_recorder.success_fault(success), "") << name << ": " << ::testing::PrintToString(m_recorder.ids());
        else
            ADD_FAILURE() << name << " failed:\n" << m_recorder.errors();
        return ok;
    }

    // The run alone, its messages recorded; `mode` is the description's.
    bool run(const std::string& name, std::size_t cable, PGM_PROGRAMMING_MODE& mode)
    {
        m_recorder.clear();
        PGME_PROGRAMMER programmer;
        std::vector<PGM_CHAIN_ELEMENT*> chain;
        unsigned long value = 0;
        const bool read = programmer.read_cdf(FIO_PATH(example(name)), mode, chain, value, nullptr, true);
        for (PGM_CHAIN_ELEMENT* element : chain)
            m_elements.emplace_back(element);
        return read && programmer.set_hardware(m_world->cable(cable).id()) && programmer.engage(mode, &chain, false, nullptr);
    }

    template <typename MODEL>
    MODEL& device(std::size_t position)
    {
        return dynamic_cast<MODEL&>(m_world->cable(0).chain().device(position));
    }

    // The device in the socket of the adapter on the cable.
    template <typename MODEL>
    MODEL& socket_device(std::size_t cable)
    {
        auto* adapter = dynamic_cast<SIM_SOCKET_ADAPTER*>(m_world->cable(cable).parameter_target());
        EXPECT_NE(adapter, nullptr);
        return dynamic_cast<MODEL&>(*adapter->device());
    }

    template <typename NODE>
    NODE& node_of(std::size_t position, std::size_t cable = 0)
    {
        auto& fpga = dynamic_cast<SIM_SRAM_FPGA&>(m_world->cable(cable).chain().device(position));
        return dynamic_cast<NODE&>(fpga.debug_hub()->node(0));
    }

    // ---- What each example leaves in the devices ----

    void expect_first_fpga_configured_and_its_region_reconfigured()
    {
        EXPECT_TRUE(device<SIM_SRAM_FPGA>(FIRST_FPGA).configuration().user_mode());
        const BYTES region = file_bytes(example("region.rbf"));
        std::vector<std::uint16_t> words;
        for (std::size_t i = 0; i + 1 < region.size(); i += 2)
            words.push_back(static_cast<std::uint16_t>(region[i] | (region[i + 1] << 8)));
        EXPECT_EQ(node_of<SIM_PR_IP_NODE>(FIRST_FPGA).received_words(), words);
    }

    void expect_sdm_configured()
    {
        SIM_SDM_STATE& state = device<SIM_SDM_DEVICE>(SDM_FPGA).state();
        EXPECT_TRUE(state.conf_done());
        EXPECT_EQ(state.configured_design, section_data("sdm_design.sof", PGMIO_TAG_CONFIG_DATA));
    }

    void expect_volatile_key()
    {
        PGMIO_KEY_DATA key;
        ASSERT_EQ(pgmio_parse_ekp(file_bytes(example("security_key.ekp")), key), "");
        const SIM_KEY_FPGA& fpga = device<SIM_KEY_FPGA>(KEY_FPGA);
        EXPECT_EQ(fpga.volatile_key(), SIM_BITS::from_bytes(key.key.bytes.data(), std::size_t(key.key.n_bits)));
        EXPECT_TRUE(fpga.nonvolatile_key().empty());
    }

    void expect_serial_flash_behind_its_loader()
    {
        expect_serial_flash_holds(*node_of<SIM_SFL_NODE>(SERIAL_FLASH_LOADER).flash(0),
                                  section_data("serial_flash.pof", PGMIO_TAG_FLASH_BLOCK));
    }

    // The x16 CFI flash holds the image from its first byte.
    void expect_cfi_flash_behind_its_loader()
    {
        const BYTES image = section_data("cfi_flash.pof", PGMIO_TAG_FLASH_BLOCK);
        ASSERT_FALSE(image.empty());
        SIM_CFI_FLASH& flash = node_of<SIM_PFL_NODE>(CFI_LOADER).flash(0);
        BYTES held;
        for (std::size_t i = 0; i < image.size(); ++i)
            held.push_back(flash.byte(i));
        EXPECT_EQ(held, image);
    }

    // No block is bad, so the image lies from block 0 page by page.
    void expect_nand_flash_behind_its_loader()
    {
        const BYTES image = section_data("nand_flash.pof", PGMIO_TAG_FLASH_BLOCK);
        SIM_NAND_FLASH& flash = node_of<SIM_NPFL_NODE>(NAND_LOADER).flash();
        ASSERT_GT(image.size(), flash.page_bytes());
        BYTES held;
        for (std::uint32_t page = 0; held.size() < image.size(); ++page)
        {
            const std::vector<std::uint8_t>& bytes = flash.page(0, page);
            held.insert(held.end(), bytes.begin(), bytes.begin() + flash.page_bytes());
        }
        held.resize(image.size());
        EXPECT_EQ(held, image);
    }

    void expect_flash_cpld_done()
    {
        const SIM_ZEBII_CPLD& cpld = device<SIM_ZEBII_CPLD>(FLASH_CPLD);
        EXPECT_TRUE(cpld.done());
        EXPECT_FALSE(cpld.in_isp());
    }

    // The user flash and configuration flash sectors (from 0x10000) hold the image's bytes at their
    // addresses.
    void expect_flash_fpga_sectors()
    {
        const BYTES image = section_data("flash_fpga.pof", PGMIO_TAG_CONFIG_DATA);
        ASSERT_EQ(image.size(), 0x20000u);
        const SIM_FLASH_FPGA& fpga = device<SIM_FLASH_FPGA>(FLASH_FPGA);
        EXPECT_EQ(fpga.flash_bytes(0x10000, 0x10000), BYTES(image.begin() + 0x10000, image.end()));
        EXPECT_FALSE(fpga.in_isp());
    }

    // The key area holds the file's four key words (after the 3-byte address register value).
    void expect_flash_fpga_key()
    {
        PGMIO_CONTAINER_READER reader;
        ASSERT_TRUE(reader.read_file(example("flash_fpga_key.ekp")));
        const PGMIO_SECTION* section = reader.find(PGMIO_TAG_KEY_DATA);
        ASSERT_NE(section, nullptr);
        ASSERT_EQ(section->payload.size(), 147u);
        std::vector<std::uint32_t> words(4);
        for (std::size_t w = 0; w < 4; ++w)
            for (std::size_t b = 0; b < 4; ++b)
                words[w] |= std::uint32_t(section->payload[3 + 4 * w + b]) << (8 * b);
        EXPECT_EQ(device<SIM_FLASH_FPGA>(FLASH_FPGA).key_words(), words);
    }

    // The device holds the image, the done bit its end step clears excepted, and stays erased past it.
    static void expect_configuration_device(const SIM_MEMORY_ARRAY& memory, const char* file, std::size_t done_byte,
                                            std::uint8_t done_bit)
    {
        BYTES image = section_data(file, PGMIO_TAG_CONFIG_DATA);
        ASSERT_GT(image.size(), done_byte);
        image[done_byte] = static_cast<std::uint8_t>(image[done_byte] & ~done_bit);
        ASSERT_GT(memory.size(), image.size());
        EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.data()));
        EXPECT_EQ(memory.data()[image.size()], 0xFF);
    }

    SIM_WORLD* m_world = nullptr;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> m_elements;
    PGMTEST_MESSAGE_RECORDER m_recorder;
};
} // namespace

TEST_F(EXAMPLE_RUNS_TEST, DefaultWorldRunConfiguresAndProgramsItsQuickDevices)
{
    ASSERT_TRUE(engage("default_world.cdf"));
    expect_first_fpga_configured_and_its_region_reconfigured();
    expect_sdm_configured();
    expect_volatile_key();
    expect_serial_flash_behind_its_loader();
    EXPECT_FALSE(device<SIM_SRAM_FPGA>(CFI_LOADER).configuration().user_mode()) << "left to flash_loaders.cdf";
}

TEST_F(EXAMPLE_RUNS_TEST, FlashLoadersProgramTheFlashesBehindThem)
{
    ASSERT_TRUE(engage("flash_loaders.cdf"));
    expect_serial_flash_behind_its_loader();
    expect_cfi_flash_behind_its_loader();
    expect_nand_flash_behind_its_loader();
}

TEST_F(EXAMPLE_RUNS_TEST, DescriptionsOfOneFamilyEach)
{
    ASSERT_TRUE(engage("flash_cpld.cdf"));
    expect_flash_cpld_done();
    ASSERT_TRUE(engage("flash_fpga.cdf"));
    expect_flash_fpga_sectors();
    ASSERT_TRUE(engage("flash_fpga_key.cdf"));
    expect_flash_fpga_key();
    ASSERT_TRUE(engage("enhanced_config.cdf"));
    expect_configuration_device(device<SIM_OSKIN_DEVICE>(ENHANCED_CONFIG).logic().memory(), "enhanced_config.pof", 0x10001, 0x20);
    ASSERT_TRUE(engage("serial_config.cdf"));
    expect_configuration_device(device<SIM_KRN2_DEVICE>(SERIAL_CONFIG).memory(), "serial_config.pof", 3, 0x40);
}

TEST_F(EXAMPLE_RUNS_TEST, EveryDeviceInOneRun)
{
    ASSERT_TRUE(engage("every_device.cdf"));
    expect_first_fpga_configured_and_its_region_reconfigured();
    expect_sdm_configured();
    expect_volatile_key();
    expect_serial_flash_behind_its_loader();
    expect_cfi_flash_behind_its_loader();
    expect_nand_flash_behind_its_loader();
    expect_flash_cpld_done();
    expect_flash_fpga_sectors();
    expect_configuration_device(device<SIM_OSKIN_DEVICE>(ENHANCED_CONFIG).logic().memory(), "enhanced_config.pof", 0x10001, 0x20);
    expect_configuration_device(device<SIM_KRN2_DEVICE>(SERIAL_CONFIG).memory(), "serial_config.pof", 3, 0x40);
}

TEST_F(EXAMPLE_RUNS_TEST, SerialPortsTakeTheirImages)
{
    ASSERT_TRUE(engage("default_world_as.cdf"));
    const auto* flash = dynamic_cast<const SIM_SERIAL_FLASH*>(m_world->cable(0).active_serial_target());
    ASSERT_NE(flash, nullptr);
    expect_serial_flash_holds(*flash, section_data("active_serial.pof", PGMIO_TAG_CONFIG_DATA));

    ASSERT_TRUE(engage("default_world_ps.cdf"));
    EXPECT_TRUE(device<SIM_SRAM_FPGA>(FIRST_FPGA).configuration().conf_done());
}

TEST_F(EXAMPLE_RUNS_TEST, SocketAdaptersProgramTheirDevices)
{
    ASSERT_TRUE(engage("krn1_socket.cdf", 1));
    const BYTES image = section_data("krn1.pof", PGMIO_TAG_CONFIG_DATA);
    const BYTES held = socket_device<SIM_KRN1_DEVICE>(1).memory_bytes();
    ASSERT_GT(held.size(), image.size());
    EXPECT_EQ(BYTES(held.begin(), held.begin() + std::ptrdiff_t(image.size())), image);
    EXPECT_TRUE(std::all_of(held.begin() + std::ptrdiff_t(image.size()), held.end(), [](std::uint8_t b) { return b == 0xFF; }));

    ASSERT_TRUE(engage("kq2_socket.cdf", 2));
    EXPECT_NE(socket_device<SIM_KQ2_SOCKET_DEVICE>(2).programmed_rows(), 0u);
}

// The SDM device's quad-SPI flash takes the POF's flash block from address 0, each byte's bits
// reversed; and the byte-code file the engine's writer made for the KQ2 CPLD, played alone, erases
// and programs it.
TEST_F(EXAMPLE_RUNS_TEST, SdmFlashAndAByteCodeFileOfTheEnginesWriter)
{
    ASSERT_TRUE(engage("sdm_flash.cdf"));
    const BYTES image = section_data("sdm_flash.pof", PGMIO_TAG_FLASH_BLOCK);
    ASSERT_FALSE(image.empty());
    const BYTES held = device<SIM_SDM_DEVICE>(SDM_FPGA).state().qspi[0]->bytes(0, image.size());
    BYTES expected;
    for (const std::uint8_t byte : image)
        expected.push_back(reversed(byte));
    EXPECT_EQ(held, expected);

    ASSERT_TRUE(engage("byte_code.cdf"));
    const SIM_KQ2_SOCKET_DEVICE* kq2 = device<SIM_KQ2_CPLD>(KQ2_CPLD).array();
    ASSERT_NE(kq2, nullptr);
    EXPECT_EQ(kq2->erases(), 1u);
    EXPECT_NE(kq2->programmed_rows(), 0u);
}

// The quad-SPI loader's cable: the description's loader=qpfl sends the image to the quad-SPI loader
// (not the CFI one), which spreads it byte by byte over its two flashes; examine reads it back.
TEST_F(EXAMPLE_RUNS_TEST, QuadSpiLoaderProgramsVerifiesAndExaminesBothFlashes)
{
    constexpr std::size_t QSPI_CABLE = 3;
    ASSERT_TRUE(engage("qspi_loader.cdf", QSPI_CABLE));
    const PGM_CHAIN_ELEMENT& described = *m_elements.back();
    EXPECT_TRUE(described.get_loader_marks() & PGM_LOADER_MARK_QPFL_2);
    EXPECT_EQ(described.get_child_user_display_name(0), "QSPI_FLASH_128MBIT");
    const BYTES image = section_data("qspi_flash.pof", PGMIO_TAG_FLASH_BLOCK);
    SIM_QPFL_NODE& node = node_of<SIM_QPFL_NODE>(0, QSPI_CABLE);
    ASSERT_EQ(node.flash_count(), 2u);
    BYTES held;
    for (std::size_t i = 0; i < image.size(); ++i)
        held.push_back(node.flash(i % 2).byte(std::uint32_t(i / 2)));
    EXPECT_EQ(held, image);
    EXPECT_EQ(node.flash(1).byte(std::uint32_t(image.size() / 2 + 1)), 0xFF);

    ASSERT_TRUE(engage("qspi_examine.cdf", QSPI_CABLE));
    const PGM_CHAIN_ELEMENT& examined = *m_elements.back();
    EXPECT_TRUE(examined.holds_examined_data());
    EXPECT_EQ(pgmtest_as_vector(examined.get_bitfield()->sec_blocks()[0].data.bytes), image);
}

TEST(QuadSpiLoaderKey, ChainDescriptionsWriteItBackAndRefuseOtherLoaders)
{
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    unsigned long value = 0;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    ASSERT_TRUE(PGMIO_CDF::parse_text("PGMCDF 1\ndevice ar5c10 ops=0x1 loader=qpfl\n", "board.cdf", mode, chain, value,
                                      nullptr, false));
    const std::unique_ptr<PGM_CHAIN_ELEMENT> element(chain.front());
    std::string text;
    ASSERT_TRUE(PGMIO_CDF::format_text(mode, chain, value, "board.cdf", &text));
    EXPECT_NE(text.find("device \"ar5c10\" ops=0x1 loader=qpfl\n"), std::string::npos) << text;

    PGMTEST_MESSAGE_RECORDER messages;
    std::vector<PGM_CHAIN_ELEMENT*> refused;
    EXPECT_FALSE(PGMIO_CDF::parse_text("PGMCDF 1\ndevice ar5c10 ops=0x1 loader=pfl\n", "board.cdf", mode, refused,
                                       value, nullptr, false));
    EXPECT_TRUE(refused.empty());
    ASSERT_EQ(messages.records.size(), 1u);
    EXPECT_NE(messages.records[0].text.find("bad value \"pfl\" for loader"), std::string::npos) << messages.records[0].text;
}

// With the examples' folder as the settings folder, the speed-mode design the build writes is found
// and the flash FPGA's sectors go through its node, not the JTAG sector stages.
TEST_F(EXAMPLE_RUNS_TEST, TheSpeedModeDesignServesTheFlashFpgaRun)
{
    cfg_set_settings_folder(PGM_EXAMPLES_DIR);
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    // The speed-mode design's configuration is a step of the run: the user sees one run, with one
    // success message, at its end.
    ASSERT_TRUE(run("flash_fpga.cdf", 0, mode)) << m_recorder.errors();
    EXPECT_EQ(m_recorder.success_fault(), "") << ::testing::PrintToString(m_recorder.ids());
    const std::vector<unsigned> ids = m_recorder.ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 209060u), 1) << "one start line";
    expect_flash_fpga_sectors();
    const SIM_FLASH_FPGA& fpga = device<SIM_FLASH_FPGA>(FLASH_FPGA);
    EXPECT_EQ(fpga.configuration().configurations(), 1u) << "configured once, with the speed-mode design";
    EXPECT_EQ(fpga.sector_erases(), 0u) << "no JTAG sector stage";
}

// The automotive design's grade tag and the settings folder stringent/ make the verify add the
// margin reads: a weak cell the normal read does not show fails that run, and only that one.
TEST_F(EXAMPLE_RUNS_TEST, TheAutomotiveDesignIsVerifiedWithTheMarginReadsUnderTheStringentSettings)
{
    std::string text = sim_default_hardware_text();
    const std::string cpld = "name=zb2c240 idcode=0x020A10DD ir=10";
    ASSERT_NE(text.find(cpld), std::string::npos);
    text.insert(text.find(cpld) + cpld.size(), " weak_word=700");
    struct CASE
    {
        const char* settings;   // folder under the examples' folder, "" for none
        const char* cdf;
        bool succeeds;
    };
    const CASE cases[] = {
        {"stringent", "flash_cpld_automotive.cdf", false},
        {"stringent", "flash_cpld.cdf", true},
        {"", "flash_cpld_automotive.cdf", true},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(std::string(c.cdf) + " settings " + c.settings);
        cfg_clear_all();
        if (*c.settings != '\0')
        {
            cfg_set_settings_folder(std::string(PGM_EXAMPLES_DIR) + "/" + c.settings);
            ASSERT_TRUE(cfg_read_ini_file());
        }
        SIM_HARDWARE_FILE_ERROR error;
        std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(text, error);
        ASSERT_TRUE(world) << error.message;
        m_world = world.get();
        sim_install_world(std::move(world));
        if (c.succeeds)
        {
            EXPECT_TRUE(engage(c.cdf));
            expect_flash_cpld_done();
            continue;
        }
        PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
        EXPECT_FALSE(run(c.cdf, 0, mode));
        EXPECT_NE(m_recorder.errors().find("Verify"), std::string::npos) << m_recorder.errors();
    }
}
