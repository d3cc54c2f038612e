// The NAND loader node through the debug-hub client: its information register and the NAND cycles
// behind it, checked against the flash model's state.
#include "platform/debughub/debughub_api.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_npfl_node.h"
#include "platform/sim/sim_hardware_file.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
constexpr const char* CABLE = "USB-Zapline [USB-0]";
// Instruction values for the node; shift loads one of them before moving the data that belongs to
// it.
constexpr unsigned long INFO = 17, DATA_IN = 18, DATA_OUT = 19, COMMAND = 20, ADDRESS = 21;

class SimNpflNodeTest : public SIM_WORLD_TEST
{
protected:
    // Opens the hub and node handles and takes the bus width from the part, since cmd, addr, write
    // and read all shift that many bits. It must run before any of them, and close must come
    // before the next install.
    SIM_NPFL_NODE& install(const std::string& node_line)
    {
        auto& node = dynamic_cast<SIM_NPFL_NODE&>(sim_install_hub_node(node_line, m_hub, m_node));
        m_width = node.flash().part().bus_width;
        return node;
    }
    // The node is closed before the hub it belongs to. Clearing the handles makes a second call do
    // nothing, which TearDown needs after a test that has already closed them.
    void close()
    {
        if (m_node)
            dhub_node_close(m_node);
        if (m_hub)
            dhub_hub_close(m_hub);
        m_node = 0;
        m_hub = 0;
    }
    void TearDown() override
    {
        close();
        SIM_WORLD_TEST::TearDown();
    }

    // Loads the instruction, then exchanges up to 32 bits of data, lowest byte first. The
    // four-byte buffers set that limit. The result is put together only after the flush, when the
    // queued scans have been carried out.
    uint32_t shift(unsigned long instruction, uint32_t value, unsigned bits)
    {
        unsigned long captured = 0;
        EXPECT_EQ(DHUB_OK, dhub_node_access_ir(m_node, instruction, &captured, 0));
        unsigned char tdi[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        unsigned char tdo[4] = {};
        EXPECT_EQ(DHUB_OK, dhub_node_access_dr(m_node, bits, tdi, tdo));
        EXPECT_EQ(DHUB_OK, dhub_node_flush(m_node));
        return uint32_t(tdo[0]) | uint32_t(tdo[1]) << 8 | uint32_t(tdo[2]) << 16 | uint32_t(tdo[3]) << 24;
    }
    void cmd(uint8_t value) { shift(COMMAND, value, m_width); }
    void addr(std::vector<uint8_t> bytes)
    {
        for (uint8_t b : bytes)
            shift(ADDRESS, b, m_width);
    }
    void write(uint16_t value) { shift(DATA_IN, value, m_width); }
    uint16_t read() { return uint16_t(shift(DATA_OUT, 0, m_width)); }
    // Leaves the flash answering with its status. To go on reading data, a test has to send
    // command 0x00 again.
    uint16_t status()
    {
        cmd(0x70);
        return read();
    }

    DHUB_HUB m_hub = 0;
    DHUB_NODE m_node = 0;
    unsigned m_width = 8;
};
} // namespace

TEST_F(SimNpflNodeTest, InformationAndIdentification)
{
    // The low 14 bits of the expected information word are the rba value: 16 shows as 0x10 and
    // 0x3FFF fills them. Bit 16 is set except in the case with grant=0.
    struct CASE
    {
        const char* line;
        uint32_t info;
        uint16_t id;
    };
    const CASE cases[] = {
        {"node npfl type=12 part=VN128S08 rba=16", 0x10010, 0x9A33},
        {"node npfl type=12 part=VN01GL16 rba=16 grant=0", 0x0C010, 0x9AC1},
        {"node npfl type=12 part=VN01GL08 rba=0x3FFF", 0x17FFF, 0x9AF1},
    };
    for (const CASE& c : cases) {
        install(c.line);
        EXPECT_EQ(shift(INFO, 0, 17), c.info) << c.line;
        cmd(0xFF);
        cmd(0x90);
        addr({0x00});
        // Kept in a variable because C++ does not fix the order in which two read calls in one
        // expression would run, and the first ID byte must end up in the high half.
        const uint16_t first = read();
        EXPECT_EQ(uint16_t(first << 8 | read()), c.id) << c.line;
        // Releases the handles before the next case overwrites them.
        close();
    }
}

TEST_F(SimNpflNodeTest, HardwareFileRefusesUnknownParts)
{
    SIM_HARDWARE_FILE_ERROR error;
    EXPECT_FALSE(sim_parse_hardware_text(std::string("cable \"") + CABLE + "\" pid=0x6001 features=0x1\n"
                                         "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
                                         "node npfl type=12 part=NOSUCH\n", error));
    EXPECT_NE(error.message.find("NOSUCH"), std::string::npos);
}

TEST_F(SimNpflNodeTest, SmallPageProgramReadEraseAndFaults)
{
    SIM_NPFL_NODE& node = install("node npfl type=12 part=VN128S08");
    SIM_NAND_FLASH& flash = node.flash();
    // Block 9 page 3, from column 2 of the first half: row = block << 5 | page.
    const uint32_t row = 9u << 5 | 3u;
    // Command 0x00 points at the first half of the page before 0x80 starts data input. The row is
    // 9 * 32 + 3 = 0x123, so the address goes out as column 2, then 0x23, 0x01 and 0.
    cmd(0x00);
    cmd(0x80);
    addr({2, uint8_t(row), uint8_t(row >> 8), 0});
    for (uint16_t v : {0x12, 0x34, 0x56})
        write(v);
    cmd(0x10);
    // In a NAND status byte, bit 7 means not write-protected, bit 6 ready and bit 0 failed, so
    // 0xC0 is a success.
    EXPECT_EQ(status(), 0xC0);
    EXPECT_EQ(flash.page(9, 3)[2], 0x12);
    EXPECT_EQ(flash.page(9, 3)[4], 0x56);
    // Column 5 follows the three written bytes and must keep its erased value.
    EXPECT_EQ(flash.page(9, 3)[5], 0xFF);

    // Read with the spare pointer: the factory marker column of the spare area.
    flash.mark_factory_bad(9, 1);
    const uint32_t row1 = 9u << 5 | 1u;
    // Command 0x50 makes the column count from the start of the spare area, so column 5 is byte
    // 512 + 5 of the page.
    cmd(0x50);
    addr({5, uint8_t(row1), uint8_t(row1 >> 8), 0});
    EXPECT_EQ(read(), 0x00);
    // The data pointer, a status read between, then back to the data.
    cmd(0x00);
    addr({2, uint8_t(row), uint8_t(row >> 8), 0});
    EXPECT_EQ(status(), 0xC0);
    // Sent without an address, 0x00 returns to the earlier read. The status read in between must
    // not have used up a data byte, so column 2 comes next.
    cmd(0x00);
    EXPECT_EQ(read(), 0x12);
    EXPECT_EQ(read(), 0x34);

    // A bit flipped on reading leaves the stored byte alone.
    flash.flip_on_read(9, 3, 3, 0);
    cmd(0x00);
    addr({3, uint8_t(row), uint8_t(row >> 8), 0});
    EXPECT_EQ(read(), 0x35);
    EXPECT_EQ(flash.page(9, 3)[3], 0x34);

    // Erase (three row bytes) keeps the factory marker.
    cmd(0x60);
    // An erase takes no column, only the row. The page bits in it do not limit the effect: the
    // block is erased as a whole.
    addr({uint8_t(row), uint8_t(row >> 8), 0});
    cmd(0xD0);
    EXPECT_EQ(status(), 0xC0);
    EXPECT_EQ(flash.erases(9), 1u);
    EXPECT_EQ(flash.page(9, 3)[2], 0xFF);
    EXPECT_EQ(flash.page(9, 1)[512 + 5], 0x00);

    flash.fail_erase(9);
    cmd(0x60);
    addr({uint8_t(row), uint8_t(row >> 8), 0});
    cmd(0xD0);
    // Bit 0 now reports the failed erase, while the ready and unprotected bits stay set.
    EXPECT_EQ(status(), 0xC1);
    flash.fail_program(10);
    cmd(0x80);
    // Block 10, page 0 is row 10 * 32 = 0x140: the low byte is 0x40, and 10 >> 3 gives the high
    // byte 1.
    addr({0, uint8_t(10u << 5), uint8_t(10u >> 3), 0});
    write(0x00);
    cmd(0x10);
    EXPECT_EQ(status(), 0xC1);
    // The failed program must leave the cell erased although 0x00 was sent.
    EXPECT_EQ(flash.page(10, 0)[0], 0xFF);
    flash.set_write_protected(true);
    EXPECT_EQ(status() & 0x80, 0);
}

TEST_F(SimNpflNodeTest, LargePageReadConfirmAndFeatures)
{
    SIM_NPFL_NODE& node = install("node npfl type=12 part=VN01GL08");
    SIM_NAND_FLASH& flash = node.flash();
    // Stored straight into the model, so the read below does not depend on programming.
    flash.page(5, 2)[0x801] = 0xA5;
    const uint32_t row = 5u << 6 | 2u;
    cmd(0x00);
    // Large pages take two column bytes, low first, so 0x801 goes out as 0x01, 0x08. The row is 5
    // * 64 + 2 = 0x142, sent as 0x42, 0x01. The read then needs the confirming command 0x30, which
    // the small-page part does without.
    addr({0x01, 0x08, uint8_t(row), uint8_t(row >> 8)});
    cmd(0x30);
    EXPECT_EQ(read(), 0xA5);

    // Set-features takes a one-byte feature address and then four parameter bytes, without a
    // confirming command.
    cmd(0xEF);
    addr({0x90});
    for (uint16_t v : {0x08, 0x00, 0x00, 0x00})
        write(v);
    EXPECT_EQ(flash.feature_address(), 0x90);
    EXPECT_EQ(flash.features(), (std::array<uint8_t, 4>{0x08, 0, 0, 0}));

    // Erase with two row bytes.
    cmd(0x60);
    // This part needs one row byte fewer than the small-page one, and again no column.
    addr({uint8_t(row), uint8_t(row >> 8)});
    cmd(0xD0);
    EXPECT_EQ(flash.erases(5), 1u);
    EXPECT_EQ(flash.page(5, 2)[0x801], 0xFF);
}
