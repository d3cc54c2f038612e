// The quad-SPI flash loader inside engage runs: an FPGA on the cable whose debug hub carries the
// loader node, one or two flash models behind it, and what the flashes hold afterwards.
#include "engage_fixture.h"

#include "pgm/pgme/pgme_qpfl_algorithm.h"
#include "platform/debughub/debughub_api.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/sim/models/sim_qpfl_node.h"
#include "platform/sim/models/sim_serial_flash.h"
#include "support/sim_worlds.h"

#include <algorithm>
#include <numeric>

namespace
{
constexpr unsigned ERASING = 209043;
constexpr unsigned VERIFYING = 209022;
constexpr unsigned LOADER_NOT_FOUND = 209062;
constexpr unsigned FLASH_NOT_RECOGNIZED = 18591;
constexpr unsigned IMAGE_TOO_LARGE = 209079;
constexpr unsigned OPERATION_FAILED = 209012;

std::vector<uint8_t> pattern(std::size_t n, unsigned seed)
{
    std::vector<uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>((i * 7 + seed * 13 + (i >> 8)) & 0xFF);
    return bytes;
}

class QPFL_TEST : public ENGAGE_TEST
{
protected:
    // The FPGA configured, a loader node with `count` flashes on its hub (none for count < 0).
    SIM_QPFL_NODE* install_loader(int count, unsigned mbit = 128, bool multi_io = false)
    {
        install({"ar5c10"});
        sim_configure_fpga(fpga(0));
        if (count < 0)
            return nullptr;
        SIM_HUB_NODE_DESCRIPTION node;
        node.kind = "qpfl";
        node.type = 11;
        node.options["count"] = std::to_string(count);
        node.options["mbit"] = std::to_string(mbit);
        node.options["multi_io"] = multi_io ? "1" : "0";
        auto made = sim_create_hub_node(node);
        auto* qpfl = dynamic_cast<SIM_QPFL_NODE*>(made.get());
        fpga(0).debug_hub()->add_node(std::move(made));
        return qpfl;
    }

    // The loader element with one flash child asking `op_mask` and the image as its data.
    PGM_CHAIN_ELEMENT* loader_element(const std::vector<uint8_t>& image, unsigned op_mask)
    {
        m_elements.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(ZOZ_EZIICE_INDEX::lookup_device("ar5c10")));
        PGM_CHAIN_ELEMENT* element = m_elements.back().get();
        element->set_loader_marks(PGM_LOADER_MARK_QPFL_1);
        auto* bitfield = new PGMIO_BITFIELD("qspi");
        PGMIO_SEC_BLOCK block;
        block.device_name = "FLASH_128MBIT";
        block.data.bytes.assign(image.begin(), image.end());
        block.data.n_bits = image.size() * 8;
        bitfield->sec_blocks().push_back(block);
        element->set_bitfield(bitfield);
        PGM_CHILD child;
        child.operation_mask = op_mask;
        child.sec_device = ZOZ_EZIICE_INDEX::lookup_device("FLASH_128MBIT");
        child.bitstream_bits = image.size() * 8;
        child.display_name = "QSPI_128Mb";
        element->children().push_back(child);
        m_chain = {element};
        element->set_position(0);
        return element;
    }

    // The bytes the flashes hold from image offset 0, interleaved as the loader spreads them.
    static std::vector<uint8_t> held(SIM_QPFL_NODE& node, std::size_t n)
    {
        std::vector<uint8_t> bytes(n);
        for (std::size_t i = 0; i < n; ++i)
            bytes[i] = node.flash(i % node.flash_count()).byte(std::uint32_t(i / node.flash_count()));
        return bytes;
    }
};
} // namespace

TEST_F(QPFL_TEST, ProgramsAndVerifiesOneAndTwoFlashes)
{
    // Images ending inside a page row: the rest of the row stays erased.
    struct CASE
    {
        int flashes;
        std::size_t bytes;
        const char* name;
        unsigned mbit;
    };
    // The 256 Mbit part takes four-byte addresses.
    for (const CASE& c : {CASE{1, 1000, "QSPI_128Mb", 128}, CASE{2, 3000, "QSPI_128Mb*2", 128},
                          CASE{1, 700, "QSPI_256Mb", 256}})
    {
        SCOPED_TRACE(c.name);
        SIM_QPFL_NODE* node = install_loader(c.flashes, c.mbit);
        // Protected flashes: identification unprotects them.
        for (std::size_t f = 0; f < node->flash_count(); ++f)
            node->flash(f).set_status(0x1C);
        const std::vector<uint8_t> image = pattern(c.bytes, 3);
        loader_element(image, PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
        // Old data in the flashes: the erase must clear it.
        for (std::size_t f = 0; f < node->flash_count(); ++f)
            node->flash(f).load(0, std::vector<std::uint8_t>(70000, 0x00));

        EXPECT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
        EXPECT_EQ(text_of(ERASING), "Erasing device 1");
        EXPECT_EQ(text_of(PROGRAMMING), "Programming device 1");
        EXPECT_EQ(text_of(VERIFYING), "Performing standard verification on device 1");
        EXPECT_EQ(held(*node, c.bytes), image);
        const std::vector<uint8_t> after = held(*node, 4096 * c.flashes);
        EXPECT_TRUE(std::all_of(after.begin() + static_cast<std::ptrdiff_t>(c.bytes), after.end(),
                                [](uint8_t b) { return b == 0xFF; }));
        for (std::size_t f = 0; f < node->flash_count(); ++f)
        {
            EXPECT_EQ(node->flash(f).status() & 0x1C, 0);
            EXPECT_EQ(node->flash(f).four_byte_mode(), c.mbit == 256);
        }
        EXPECT_EQ(m_programmer->get_qpfl_device_name(m_chain, 0), c.name);
        expect_nothing_held();
    }
}

TEST_F(QPFL_TEST, TheCleanUpAfterTheStagesDoesNotDecideTheRun)
{
    // The IP reset after the stages is the run's last node instruction: failing it leaves a run
    // whose flashes hold the image a success.
    const std::vector<uint8_t> image = pattern(1000, 9);
    install_loader(1);
    loader_element(image, PGM_OP_PROGRAM | PGM_OP_VERIFY);
    m_world->set_call_log(true);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    const auto instructions = static_cast<unsigned>(
        std::count_if(m_world->call_log().begin(), m_world->call_log().end(),
                      [](const std::string& line) { return line.rfind("dhub_node_access_ir(", 0) == 0; }));

    SIM_QPFL_NODE* node = install_loader(1);
    loader_element(image, PGM_OP_PROGRAM | PGM_OP_VERIFY);
    m_world->inject_error("dhub_node_access_ir", instructions, DHUB_ERR_JTAG);
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    EXPECT_FALSE(m_world->faults_pending()) << "the reset was sent and failed";
    EXPECT_EQ(held(*node, image.size()), image);
    EXPECT_EQ(count(OPERATION_FAILED), 0u);
    expect_nothing_held();

    // A configuration start the element asks for is part of the run: when the reset before it fails,
    // the start is never sent and the run says so.
    node = install_loader(1);
    loader_element(image, PGM_OP_PROGRAM | PGM_OP_VERIFY)->setup().initiate_config = true;
    m_world->inject_error("dhub_node_access_ir", instructions, DHUB_ERR_JTAG);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(held(*node, image.size()), image);
    EXPECT_EQ(count(CONFIGURATION_FAILED), 1u);
    EXPECT_EQ(count(OPERATION_FAILED), 1u);
    expect_nothing_held();
}

TEST_F(QPFL_TEST, BulkEraseAndItsFallbackToSectors)
{
    // A flash that starts the bulk erase is erased by it alone; one idle at the first status read
    // is erased sector by sector from there on.
    for (const bool idle_at_once : {false, true})
    {
        SCOPED_TRACE(idle_at_once ? "fallback" : "bulk");
        SIM_QPFL_NODE* node = install_loader(1);
        if (idle_at_once)
            node->flash(0).set_busy_reads(0);
        node->flash(0).load(0, std::vector<std::uint8_t>(200000, 0x00));
        const std::vector<uint8_t> image = pattern(150000, 4);
        loader_element(image, PGM_OP_ERASE | PGM_OP_PROGRAM);
        cfg_set_on("PGM_QPFL_BULK_ERASE", true);
        EXPECT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
        EXPECT_EQ(node->flash(0).command_count(0xC7), 1u);
        EXPECT_EQ(node->flash(0).command_count(0xD8), idle_at_once ? 3u : 0u);
        EXPECT_EQ(held(*node, image.size()), image);
    }
}

TEST_F(QPFL_TEST, PagesOfAChildErasedByAccidentAreProgrammedAgain)
{
    // Behind the whole-image record, the first block is not asked for; the sector erase for the
    // second takes it too, and the program stage writes its pages back from the image.
    SIM_QPFL_NODE* node = install_loader(1);
    const std::vector<uint8_t> image = pattern(3000, 6);
    node->flash(0).load(0, image);
    PGM_CHAIN_ELEMENT* element = loader_element(image, 0);
    PGM_CHILD first = element->children()[0];
    first.bitstream_bits = 1000 * 8;
    element->children().push_back(first);
    PGM_CHILD second = first;
    second.operation_mask = PGM_OP_ERASE | PGM_OP_PROGRAM;
    second.start_address = 1000;
    second.bitstream_bits = 2000 * 8;
    element->children().push_back(second);

    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    EXPECT_EQ(node->flash(0).command_count(0xD8), 1u);
    EXPECT_EQ(held(*node, image.size()), image);
}

TEST_F(QPFL_TEST, FlashLeftInAMultiIoProtocolIsRecovered)
{
    // Stuck in quad protocol: single I/O and the dual-I/O attempt find nothing, the quad-I/O
    // recovery rewrites the configuration register and the third detection finds the flash.
    for (const bool recovery : {true, false})
    {
        SCOPED_TRACE(recovery ? "with recovery" : "without");
        SIM_QPFL_NODE* node = install_loader(1, 128, recovery);
        node->flash(0).set_nv_config(0xFFF7);
        const std::vector<uint8_t> image = pattern(500, 8);
        loader_element(image, PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);

        EXPECT_EQ(engage(PGM_MODE_JTAG), recovery) << ::testing::PrintToString(ids());
        EXPECT_EQ(count(FLASH_NOT_RECOGNIZED), recovery ? 0u : 1u);
        EXPECT_EQ(node->flash(0).stuck_in_quad_protocol(), !recovery);
        if (recovery)
        {
            EXPECT_EQ(held(*node, image.size()), image);
        }
    }
}

TEST_F(QPFL_TEST, ExamineHandsTheElementExactlyTheImageSize)
{
    SIM_QPFL_NODE* node = install_loader(2);
    const std::vector<uint8_t> image = pattern(1500, 9);
    for (std::size_t i = 0; i < image.size(); ++i)
        node->flash(i % 2).set_byte(std::uint32_t(i / 2), image[i]);
    PGM_CHAIN_ELEMENT* element = loader_element(std::vector<uint8_t>(1500, 0), PGM_OP_EXAMINE);

    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    const PGMIO_DATA_BLOCK& data = element->get_bitfield()->sec_blocks()[0].data;
    EXPECT_EQ(data.n_bits, 1500u * 8);
    EXPECT_EQ(pgmtest_as_vector(data.bytes), image);
    EXPECT_TRUE(element->holds_examined_data());
    EXPECT_EQ(element->get_child_operation_mask(0), unsigned(PGM_OP_EXAMINE));
}

TEST_F(QPFL_TEST, VerifyFindsAChangedByteStandardAndOnChip)
{
    // 3000 bytes: the on-chip group at the end has fewer than 64 rows.
    for (const bool on_chip : {false, true})
    {
        SCOPED_TRACE(on_chip ? "on chip" : "standard");
        SIM_QPFL_NODE* node = install_loader(1);
        const std::vector<uint8_t> image = pattern(3000, 5);
        node->flash(0).load(0, image);
        loader_element(image, PGM_OP_VERIFY);
        cfg_set_user_ini_int_value(83, on_chip ? 1 : 0);
        EXPECT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
        EXPECT_EQ(text_of(VERIFYING),
                  on_chip ? "Performing on-chip verification on device 1" : "Performing standard verification on device 1");

        node->flash(0).set_byte(2900, std::uint8_t(node->flash(0).byte(2900) ^ 0x04));
        EXPECT_FALSE(engage(PGM_MODE_JTAG));
        EXPECT_EQ(count(OPERATION_FAILED), 1u);
        expect_nothing_held();
    }
}

TEST_F(QPFL_TEST, FailedBlankCheckStopsTheLaterStagesOfThatIndex)
{
    // Blank-check without erase finds a programmed byte; verify, which follows it, never runs.
    SIM_QPFL_NODE* node = install_loader(1);
    node->flash(0).set_byte(10, 0x00);
    loader_element(pattern(600, 1), PGM_OP_BLANK_CHECK | PGM_OP_VERIFY);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(209020), 1u);
    EXPECT_EQ(count(VERIFYING), 0u);
    EXPECT_EQ(node->pages_written(), 0u);
    expect_nothing_held();
}

TEST_F(QPFL_TEST, IdentificationFailures)
{
    struct CASE
    {
        const char* what;
        int flashes;
        std::size_t image_bytes;
        unsigned message;
        const char* text;
    };
    const CASE cases[] = {
        {"no loader node", -1, 100, LOADER_NOT_FOUND, "Flash Loader IP not loaded on device 1"},
        {"loader reports no flash", 0, 100, FLASH_NOT_RECOGNIZED, nullptr},
        // A few bytes past 128 Mbit: refused, and named by the megabit they reach into.
        {"image larger than the flash", 1, (16u << 20) + 4, IMAGE_TOO_LARGE,
         "Programmer Object File (129Mb) is larger than the Quad SPI Flash device QSPI_128Mb"},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.what);
        SIM_QPFL_NODE* node = install_loader(c.flashes);
        loader_element(pattern(c.image_bytes, 2), PGM_OP_ERASE | PGM_OP_PROGRAM);
        EXPECT_FALSE(engage(PGM_MODE_JTAG));
        EXPECT_EQ(count(c.message), 1u) << ::testing::PrintToString(ids());
        if (c.text)
        {
            EXPECT_EQ(text_of(c.message), c.text);
        }
        EXPECT_EQ(count(PROGRAMMING), 0u);
        if (node)
        {
            EXPECT_EQ(node->pages_written(), 0u);
        }
        expect_nothing_held();
    }
}

TEST_F(QPFL_TEST, ManufacturerSettingPicksTheTableRow)
{
    // Manufacturer 0x20 has two sets of rows with the same names: the setting decides which maker
    // the detection names.
    for (const auto& [mfc, maker] : {std::pair{0, "Numonyx"}, std::pair{1, "DORVEX"}})
    {
        SCOPED_TRACE(maker);
        install_loader(1);
        loader_element(pattern(100, 1), PGM_OP_PROGRAM);
        cfg_set_int_value("PGM_PFL_QSPI_MFC", mfc);
        std::vector<std::string> lines;
        const MSG_DEBUG_SINK previous = msg_set_debug_sink(
            [&](const std::string&, int, const std::string& text) { lines.push_back(text); });
        EXPECT_EQ(m_programmer->get_qpfl_device_name(m_chain, 0), "QSPI_128Mb");
        msg_set_debug_sink(previous);
        const std::string detected = std::string("Total of 1 ") + maker + " Quad SPI Flash device detected";
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.rfind(detected, 0) == 0; }))
            << ::testing::PrintToString(lines);
    }
}

TEST_F(QPFL_TEST, ImageOfPartBytesFailsWithAMessage)
{
    SIM_QPFL_NODE* node = install_loader(1);
    PGM_CHAIN_ELEMENT* element = loader_element(pattern(100, 1), PGM_OP_ERASE | PGM_OP_PROGRAM);
    element->get_writable_bitfield()->sec_blocks()[0].data.n_bits = 100 * 8 - 3;
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(209048), "Program failure on device number 1");
    EXPECT_EQ(node->pages_written(), 0u);
    expect_nothing_held();
}

// The loader's flash table and the flash model's parts are written apart, in different forms. Each
// flash the loader knows must have a part that answers its identification and agrees on what both
// tables hold, or a run against the model proves nothing about that flash.
TEST(QpflFlashTable, EveryFlashOfTheLoaderHasAModelPartThatAgrees)
{
    for (const QSPI_FLASH_INFO* row = pgme_qpfl_flash_table; row->manufacturer_id != 0; ++row) {
        SCOPED_TRACE(std::string(row->manufacturer) + " " + row->name + " id " + std::to_string(row->device_id));
        const uint8_t maker = uint8_t(row->manufacturer_id), type = uint8_t(row->device_id >> 8),
                      capacity = uint8_t(row->device_id);
        const SIM_SERIAL_FLASH_PART* part = sim_serial_flash_part_by_id({maker, type, capacity});
        ASSERT_NE(part, nullptr);
        // Parts that share three bytes differ in the fifth, which the loader compares as its extra id.
        if (part->id5 != 0xFF)
            part = sim_serial_flash_part_by_id({maker, type, capacity, part->id4, uint8_t(row->extra_id)});
        ASSERT_NE(part, nullptr);
        EXPECT_EQ(uint64_t(part->size_bytes) * 8, row->density);
        EXPECT_EQ(part->four_byte, row->addressing_bit == 32);
        // The loader's sector is one the part erases: its sector, or its subsector with 0x20.
        EXPECT_EQ(row->sector_erase_opcode == 0x20 ? part->subsector_bytes : part->sector_bytes, row->sector_size);
        // The commands the loader sends are ones the part has.
        const bool four_byte_opcodes = row->program_opcode == 0x12 || row->read_opcode == 0x13 ||
                                       row->sector_erase_opcode == 0xDC;
        EXPECT_TRUE(!four_byte_opcodes || part->four_byte_opcodes);
        EXPECT_TRUE(row->bulk_opcode_c7 || part->chip_erase_60);
        EXPECT_TRUE(!row->cfg_own_command || part->own_config_command);
    }
}
