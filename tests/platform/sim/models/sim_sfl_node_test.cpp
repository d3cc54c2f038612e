// The serial flash loader node through the debug-hub client: its hub record, the access request,
// chip selects and the load/execute frame pipeline, checked against hand-built frames and the
// flash models' state.
#include "platform/debughub/debughub_api.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_sfl_node.h"
#include "platform/sim/sim_hardware_file.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

constexpr unsigned PAGE_BITS = 8 * (4 + 256);

// A frame the way the loader's wire sees it: bytes most significant bit first, bit 0 of the frame
// first. Built by hand here so that the node is not checked against the programmer's own encoder.
std::vector<unsigned char> frame(const std::vector<uint8_t>& bytes, unsigned extra_bits = 0)
{
    std::vector<unsigned char> bits((bytes.size() * 8 + extra_bits + 7) / 8, 0);
    for (std::size_t i = 0; i < bytes.size() * 8; ++i)
        if (bytes[i / 8] & (0x80u >> (i % 8)))
            bits[i / 8] = (unsigned char)(bits[i / 8] | 1u << (i % 8));
    return bits;
}

// The byte of a captured shift that starts at bit `start`, most significant bit first.
uint8_t byte_at(const std::vector<unsigned char>& bits, unsigned start)
{
    uint8_t value = 0;
    for (unsigned j = 0; j < 8; ++j)
        value = uint8_t(value << 1 | ((bits[(start + j) / 8] >> ((start + j) % 8)) & 1));
    return value;
}

class SimSflNodeTest : public SIM_WORLD_TEST
{
protected:
    SIM_SFL_NODE& install(const std::string& node_line)
    {
        return dynamic_cast<SIM_SFL_NODE&>(sim_install_hub_node(node_line, m_hub, m_node));
    }
    void TearDown() override
    {
        if (m_node)
            dhub_node_close(m_node);
        if (m_hub)
            dhub_hub_close(m_hub);
        SIM_WORLD_TEST::TearDown();
    }

    unsigned long ir(unsigned long instruction)
    {
        unsigned long captured = 0;
        EXPECT_EQ(DHUB_OK, dhub_node_access_ir(m_node, instruction, &captured, 0));
        return captured;
    }
    std::vector<unsigned char> dr(unsigned long instruction, const std::vector<unsigned char>& tdi, unsigned bits)
    {
        ir(instruction);
        std::vector<unsigned char> tdo((bits + 7) / 8, 0);
        EXPECT_EQ(DHUB_OK, dhub_node_access_dr(m_node, bits, tdi.data(), tdo.data()));
        return tdo;
    }
    void select(unsigned chip_select) { dr(0xA00, {(unsigned char)(1u << chip_select)}, 8); }
    void command(const std::vector<uint8_t>& bytes, unsigned long load, unsigned long execute)
    {
        dr(load, frame(bytes), unsigned(bytes.size() * 8));
        dr(execute, frame(bytes), unsigned(bytes.size() * 8));
    }

    DHUB_HUB m_hub = 0;
    DHUB_NODE m_node = 0;
};

TEST_F(SimSflNodeTest, HubListsTheLoaderAndTheAccessRequestReportsChipSelects)
{
    SIM_SFL_NODE& node = install("node sfl type=4 version=3 flashes=1 chip_selects=3 grant_after=2");
    DHUB_NODE_INFO info{};
    ASSERT_EQ(DHUB_OK, dhub_hub_get_node_info(m_hub, 0, &info));
    EXPECT_EQ(110u, info.manufacturer);
    EXPECT_EQ(4u, info.node_type);
    EXPECT_EQ(3u, info.version);

    ir(0xFFF);
    const unsigned long first = ir(0xFFF);
    const unsigned long second = ir(0xFFF);
    const unsigned long third = ir(0xFFF);
    EXPECT_EQ(0u, first & 1u << 11) << "not granted yet";
    EXPECT_EQ(0u, second & 1u << 11);
    EXPECT_NE(0u, third & 1u << 11);
    EXPECT_EQ(3u, (third >> 6) & 0xF);
    EXPECT_EQ(3u, node.chip_select_count());
    EXPECT_EQ(nullptr, node.flash(1)) << "one flash on three chip selects";
}

// The node's line gives each chip select its part (flashN, else flash) and the register values the
// flash powers up with (statusN before status); a part the catalogue lacks refuses the line.
TEST(SimSflNodeKeys, EachChipSelectTakesItsPartAndRegisterValues)
{
    SIM_HARDWARE_FILE_ERROR error;
    const std::string board = "cable \"Lab [USB-1]\" features=0x1\ndevice sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n";
    std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(
        board + "node sfl type=4 version=3 chip_selects=2 flashes=2 flash=KRNS1 flash1=KRNQ256 status=0x04 "
                "status1=0x1C config=0x82 nvcr=0xFFF7\n",
        error);
    ASSERT_TRUE(world) << error.message;
    auto& node = dynamic_cast<SIM_SFL_NODE&>(world->cable(0).chain().device(0).debug_hub()->node(0));
    EXPECT_STREQ(node.flash(0)->part().name, "KRNS1");
    EXPECT_STREQ(node.flash(1)->part().name, "KRNQ256");
    EXPECT_EQ(node.flash(0)->status(), 0x04);
    EXPECT_EQ(node.flash(1)->status(), 0x1C);
    EXPECT_EQ(node.flash(1)->config_register(), 0x82);
    EXPECT_EQ(node.flash(1)->nv_config(), 0xFFF7);

    EXPECT_FALSE(sim_parse_hardware_text(board + "node sfl type=4 chip_selects=2 flashes=2 flash1=KRNX9\n", error));
    EXPECT_EQ(error.line, 3);
    EXPECT_NE(error.message.find("unknown serial flash 'KRNX9'"), std::string::npos) << error.message;
}

TEST_F(SimSflNodeTest, JedecReadAnswersThroughTheExecuteShiftOneBitLate)
{
    SIM_SFL_NODE& node = install("node sfl type=4 version=3 flash=KRNQ256 flashes=2 chip_selects=2");
    select(1);
    dr(1024, frame({0x9F, 0, 0, 0}), 32);
    const std::vector<unsigned char> answer = dr(2048, frame({0x9F, 0, 0, 0}, 1), 33);
    EXPECT_EQ(0x20, byte_at(answer, 9));
    EXPECT_EQ(0xBC, byte_at(answer, 17));
    EXPECT_EQ(0x19, byte_at(answer, 25));
    EXPECT_EQ(1u, node.flash(1)->command_count(0x9F));
    EXPECT_EQ(0u, node.flash(0)->command_count(0x9F)) << "only the selected flash hears it";
}

TEST_F(SimSflNodeTest, RegisterWriteSendsTheHighByteFirstAndNeedsItsOwnLoad)
{
    SIM_SFL_NODE& node = install("node sfl type=4 version=3 flash=KRNQ256");
    select(0);
    command({0x06}, 1, 16);
    command({0xB1, 0xEF, 0xCF}, 11, 27);
    // The flash takes the first byte on the wire as the register's low byte.
    EXPECT_EQ(0xCFEF, node.flash(0)->nv_config());

    // A control-register write drops the pending frame: a lone execute runs nothing.
    const unsigned before = node.frames_run();
    select(0);
    dr(16, frame({0x06}), 8);
    EXPECT_EQ(before, node.frames_run());
}

// A page frame: opcode, 24-bit address most significant byte first, then a 256-byte page.
std::vector<uint8_t> page_frame(uint8_t opcode, uint32_t address, const std::vector<uint8_t>& page)
{
    std::vector<uint8_t> bytes(4 + 256, 0);
    bytes[0] = opcode;
    for (unsigned i = 0; i < 3; ++i)
        bytes[1 + i] = uint8_t(address >> (16 - 8 * i));
    for (std::size_t i = 0; i < page.size() && i < 256; ++i)
        bytes[4 + i] = page[i];
    return bytes;
}

TEST_F(SimSflNodeTest, PageProgramPageReadAndBulkEraseOnTheSelectedFlash)
{
    SIM_SFL_NODE& node = install("node sfl type=4 version=1 flash=KRNQ256 flashes=2 chip_selects=2");
    std::vector<uint8_t> page(256);
    for (unsigned i = 0; i < page.size(); ++i)
        page[i] = uint8_t(i * 7 + 3);
    select(1);
    command({0x06}, 1, 16);
    command(page_frame(0x02, 0x000100, page), 4, 64);
    SIM_SERIAL_FLASH& flash = *node.flash(1);
    EXPECT_EQ(flash.bytes(0x100, page.size()), page);
    EXPECT_EQ(0xFF, flash.byte(0xFF));
    EXPECT_EQ(0xFF, flash.byte(0x200));
    EXPECT_EQ(0xFF, node.flash(0)->byte(0x100)) << "only the selected flash is programmed";

    // Page read: the read command is loaded under 8; the page comes out under 128, one bit late
    // after the 32 command bits, in a shift one bit longer than the command.
    dr(8, frame(page_frame(0x03, 0x000100, {})), PAGE_BITS);
    const std::vector<unsigned char> answer = dr(128, frame(page_frame(0x0B, 0x000100, {}), 1), PAGE_BITS + 1);
    for (unsigned i = 0; i < page.size(); ++i)
        ASSERT_EQ(page[i], byte_at(answer, 33 + 8 * i)) << "byte " << i;

    command({0x06}, 1, 16);
    command({0xC7}, 1, 16);
    EXPECT_EQ(0xFF, flash.byte(0x100)) << "bulk erase";
}

} // namespace
