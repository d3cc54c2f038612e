// The simulated active-serial flash: named in a hardware description file, and driven through the
// JTAG client's active-serial calls the way a programmer drives it.
#include "platform/sim/models/sim_serial_flash.h"

#include "platform/jtaglink/jtaglink_client.h"
#include "platform/sim/sim_hardware_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <vector>

namespace
{
SIM_SERIAL_FLASH* flash_of(const SIM_WORLD& world)
{
    return dynamic_cast<SIM_SERIAL_FLASH*>(world.cable(0).active_serial_target());
}

// A session on the flash of the installed world, with the pins taken.
class FLASH_PORT
{
public:
    FLASH_PORT()
    {
        EXPECT_EQ(hwl_find_hardware(1ul, &m_cable, 0), 0);
        EXPECT_EQ(hwl_open_entire_device_chain(m_cable.chain, &m_open, 3, "test"), 0);
        EXPECT_EQ(hwl_direct_pin_control(m_open, HWL_PIN_AS_TARGET, 0, nullptr), 0);
    }
    ~FLASH_PORT() { hwl_close_device(m_open); }

    std::vector<std::uint8_t> command(std::vector<std::uint8_t> bytes, unsigned answer_bytes = 0)
    {
        std::vector<std::uint8_t> answer(answer_bytes);
        EXPECT_EQ(hwl_active_serial_command(m_open, bytes.data(), 8 * unsigned(bytes.size()), answer.data(),
                                            8 * answer_bytes),
                  0);
        return answer;
    }

private:
    HWL_HARDWARE m_cable{};
    HWL_OPEN* m_open = nullptr;
};
} // namespace

class SIM_SERIAL_FLASH_TEST : public ::testing::Test
{
protected:
    SIM_SERIAL_FLASH& install(const std::string& text)
    {
        SIM_HARDWARE_FILE_ERROR error;
        std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(text, error);
        EXPECT_TRUE(world) << error.message;
        SIM_SERIAL_FLASH* flash = flash_of(*world);
        EXPECT_NE(flash, nullptr);
        sim_install_world(std::move(world));
        return *flash;
    }
    void TearDown() override { sim_install_world(std::make_unique<SIM_WORLD>()); }
};

TEST_F(SIM_SERIAL_FLASH_TEST, TheHardwareFileNamesTheFlashAndWritesItBack)
{
    const std::string text = "cable \"USB-Zapline [USB-0]\" features=0x9\n"
                             "active_serial flash=KRNQ256 size=65536 status=0x1C stays_busy=1\n";
    SIM_HARDWARE_FILE_ERROR error;
    std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(text, error);
    ASSERT_TRUE(world) << error.message;
    const SIM_SERIAL_FLASH* flash = flash_of(*world);
    ASSERT_NE(flash, nullptr);
    EXPECT_STREQ(flash->part().name, "KRNQ256");
    EXPECT_EQ(flash->size(), 65536u);
    EXPECT_EQ(flash->status(), 0x1C);

    std::unique_ptr<SIM_WORLD> again = sim_parse_hardware_text(sim_write_hardware_text(*world), error);
    ASSERT_TRUE(again) << error.message;
    EXPECT_EQ(flash_of(*again)->as_description(), flash->as_description());
}

// docs/simulated-hardware.md lists every part an active_serial line takes, walked from the parts'
// table, each one the board file accepts.
TEST_F(SIM_SERIAL_FLASH_TEST, TheDocsListEveryPartTheBoardFileTakes)
{
    std::ifstream file(std::string(PGM_SOURCE_DIR) + "/docs/simulated-hardware.md");
    const std::string docs((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t first = docs.find("- `active_serial flash=PART`");
    ASSERT_NE(first, std::string::npos);
    const std::string entry = docs.substr(first, docs.find("\n- ", first) - first);
    for (const SIM_SERIAL_FLASH_PART& part : sim_serial_flash_parts())
    {
        EXPECT_TRUE(std::regex_search(entry, std::regex(std::string("[ ,]") + part.name + "[ ,.)]")))
            << part.name << " is not listed";
        SIM_HARDWARE_FILE_ERROR error;
        EXPECT_TRUE(sim_parse_hardware_text(std::string("cable \"C\" features=0x9\nactive_serial flash=") + part.name + "\n",
                                            error))
            << part.name << ": " << error.message;
    }
}

TEST_F(SIM_SERIAL_FLASH_TEST, AMalformedActiveSerialLineIsRefusedWithItsLine)
{
    const char* const lines[] = {
        "active_serial flash=KRNS16\n",                                         // before any cable
        "cable \"C\"\nactive_serial size=4\n",                                 // no part
        "cable \"C\"\nactive_serial flash=NOSUCH\n",
        "cable \"C\"\nactive_serial flash=KRNS16 colour=1\n",
        "cable \"C\"\nactive_serial flash=KRNS16 status=high\n",
        "cable \"C\"\nactive_serial flash=KRNS16 size=0x100000000\n",            // more than any part holds
    };
    for (const char* text : lines)
    {
        SIM_HARDWARE_FILE_ERROR error;
        EXPECT_FALSE(sim_parse_hardware_text(text, error)) << text;
        EXPECT_GT(error.line, 0) << text;
        EXPECT_FALSE(error.message.empty()) << text;
    }
}

TEST_F(SIM_SERIAL_FLASH_TEST, ProgrammingNeedsWriteEnableAndAndsIntoOnePage)
{
    SIM_SERIAL_FLASH& flash = install("cable \"C\" features=0x9\nactive_serial flash=KRNS16\n");
    FLASH_PORT port;
    EXPECT_EQ(port.command({0xAB, 0, 0, 0}, 1), std::vector<std::uint8_t>{0x14});

    port.command({0x02, 0x00, 0x01, 0x00, 0x0F});           // no write enable: refused
    EXPECT_EQ(flash.byte(0x100), 0xFF);
    port.command({0x06});
    port.command({0x02, 0x00, 0x01, 0xFE, 0xF0, 0x3C, 0x81}); // the third byte wraps to the page start
    port.command({0x06});
    port.command({0x02, 0x00, 0x01, 0xFE, 0x0F});            // AND with what is there
    EXPECT_EQ(port.command({0x0B, 0x00, 0x01, 0xFE, 0x00}, 2), (std::vector<std::uint8_t>{0x00, 0x3C}));
    EXPECT_EQ(flash.byte(0x100), 0x81);
    EXPECT_EQ(flash.refused_writes(), 1u);

    port.command({0x06});
    port.command({0xD8, 0x00, 0x00, 0x00});
    EXPECT_EQ(flash.byte(0x100), 0xFF);
}

// A page program longer than the page goes round it again, ANDing into what it wrote; a page cut by
// the end of an array of odd size goes on at the array's start, and so does a read past the end.
TEST_F(SIM_SERIAL_FLASH_TEST, ProgramsAndReadsWrapRoundThePageAndTheArray)
{
    struct CASE
    {
        const char* name;
        std::uint32_t size;     // bytes of the array
        std::uint32_t address;  // of the page program
        std::size_t n_data;
    };
    const CASE cases[] = {
        {"more than a page, from the middle of one", 0x200000, 0x1FE, 260},
        {"a page cut by the end of the array", 0x10080, 0x10010, 200},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.name);
        SIM_SERIAL_FLASH& flash =
            install("cable \"C\" features=0x9\nactive_serial flash=KRNS16 size=" + std::to_string(c.size) + "\n");
        FLASH_PORT port;
        std::vector<std::uint8_t> data(c.n_data);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = std::uint8_t(~(1u << (i % 8)) & (0xF0 | i % 16));
        // Where each byte lands, one at a time: the page's bytes in turn, the array's in turn.
        std::vector<std::uint8_t> expected(c.size, 0xFF);
        const std::uint32_t page_start = c.address & ~0xFFu;
        for (std::size_t i = 0; i < data.size(); ++i)
            expected[(page_start + (c.address - page_start + i) % 256) % c.size] &= data[i];

        std::vector<std::uint8_t> program{0x02, std::uint8_t(c.address >> 16), std::uint8_t(c.address >> 8),
                                          std::uint8_t(c.address)};
        program.insert(program.end(), data.begin(), data.end());
        port.command({0x06});
        port.command(program);
        EXPECT_EQ(flash.bytes(), expected);
        // A read of the array's last two bytes and two more: those are its first two.
        const std::uint32_t last = c.size - 2;
        EXPECT_EQ(port.command({0x03, std::uint8_t(last >> 16), std::uint8_t(last >> 8), std::uint8_t(last)}, 4),
                  (std::vector<std::uint8_t>{expected[last], expected[last + 1], expected[0], expected[1]}));
    }
}

TEST_F(SIM_SERIAL_FLASH_TEST, FourByteModeChangesHowAddressesAreRead)
{
    SIM_SERIAL_FLASH& flash = install("cable \"C\" features=0x9\nactive_serial flash=KRNQ256\n");
    FLASH_PORT port;
    EXPECT_EQ(port.command({0x9F}, 3), (std::vector<std::uint8_t>{0x20, 0xBC, 0x19}));
    port.command({0x06});
    port.command({0xB7});
    ASSERT_TRUE(flash.four_byte_mode());
    port.command({0x06});
    port.command({0x02, 0x01, 0x00, 0x00, 0x00, 0x5A});
    EXPECT_EQ(flash.byte(0x1000000), 0x5A);
    port.command({0x06});
    port.command({0xE9});
    EXPECT_FALSE(flash.four_byte_mode());
    EXPECT_EQ(port.command({0x03, 0x00, 0x00, 0x00}, 1), std::vector<std::uint8_t>{0xFF});
}

// Block protection as the parts' data sheets give it: the protect bits make a level, level 1 guards
// the smallest area of the part's table, each level above twice as much, up to the whole array; the
// top/bottom bit moves the area to the start of the array. A page program or sector erase inside
// the area is refused, one beside it takes effect; a bulk erase is refused at any level.
TEST_F(SIM_SERIAL_FLASH_TEST, TheProtectBitsGuardTheAreaTheirLevelNames)
{
    struct CASE
    {
        const char* part;
        std::uint8_t status;
        std::uint32_t first;  // the area's first byte
        std::uint32_t end;    // the byte after its last
    };
    const CASE cases[] = {
        {"KRNS1", 0x04, 0x18000, 0x20000},        // 4 sectors of 32 KB: level 1, the upper quarter
        {"KRNS1", 0x08, 0x10000, 0x20000},        // level 2, the upper half
        {"KRNS16", 0x04, 0x1F0000, 0x200000},     // 32 sectors: level 1, the upper 32nd (sector 31)
        {"KRNS16", 0x14, 0x100000, 0x200000},     // level 5, the upper half
        {"KRNS16", 0x18, 0x0, 0x200000},          // level 6, all sectors
        {"KRNS64", 0x04, 0x7E0000, 0x800000},     // 128 sectors: level 1, the upper 64th (two sectors)
        {"KRNS128", 0x04, 0xFC0000, 0x1000000},   // 64 sectors of 256 KB: level 1, the upper 64th
        {"S25FL064", 0x24, 0x0, 0x20000},         // bottom bit: level 1, the lower 64th
        {"KRNQ128", 0x40, 0x800000, 0x1000000},   // fourth protect bit (status bit 6): level 8, the upper half
        {"KRNQ128", 0x64, 0x0, 0x1000000},        // level 9, all sectors
        {"KRNQ128", 0x24, 0x0, 0x10000},          // bottom bit: level 1, sector 0
        {"MX25L1606", 0x14, 0x100000, 0x200000},  // protect bits 2-5: level 5, the upper half
        {"AT25DQ161", 0x0C, 0x0, 0x200000},       // its power-up state: every sector protected
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(std::string(c.part) + " status " + std::to_string(c.status));
        SIM_SERIAL_FLASH& flash = install(std::string("cable \"C\" features=0x9\nactive_serial flash=") + c.part +
                                          " status=" + std::to_string(c.status) + "\n");
        for (const std::uint32_t at : {c.first - 1, c.first, c.end - 1, c.end})
            flash.set_byte(at, 0x00); // (no byte before a first byte of 0, none at the end of the flash)
        FLASH_PORT port;
        const auto address = [](std::uint8_t opcode, std::uint32_t at) {
            return std::vector<std::uint8_t>{opcode, std::uint8_t(at >> 16), std::uint8_t(at >> 8), std::uint8_t(at)};
        };
        const auto erase_sector_at = [&](std::uint32_t at) {
            port.command({0x06});
            port.command(address(0xD8, at));
        };
        // The sector just inside each end of the area stays as it was; the ones beside it erase.
        for (const std::uint32_t inside : {c.first, c.end - 1})
        {
            erase_sector_at(inside);
            EXPECT_EQ(flash.byte(inside), 0x00) << std::hex << inside;
        }
        for (const std::uint32_t beside : {c.first - 1, c.end}) // (a first byte of 0 has none before it)
        {
            if (beside >= flash.size())
                continue;
            erase_sector_at(beside);
            EXPECT_EQ(flash.byte(beside), 0xFF) << std::hex << beside;
        }
        // A page program: inside the area refused, beside it taken.
        port.command({0x06});
        std::vector<std::uint8_t> program = address(0x02, c.first + 1);
        program.push_back(0x5A);
        port.command(program);
        EXPECT_EQ(flash.byte(c.first + 1), 0xFF);
        if (c.end < flash.size())
        {
            port.command({0x06});
            program = address(0x02, c.end);
            program.push_back(0x5A);
            port.command(program);
            EXPECT_EQ(flash.byte(c.end), 0x5A);
        }
        port.command({0x06});
        port.command({0xC7});
        EXPECT_EQ(flash.byte(c.first), 0x00) << "a bulk erase is refused while a protect bit is set";
    }

    // The bottom bit alone protects nothing.
    SIM_SERIAL_FLASH& flash = install("cable \"C\" features=0x9\nactive_serial flash=S25FL064 status=0x20\n");
    flash.load(0, std::vector<std::uint8_t>(0x100, 0x00));
    FLASH_PORT port;
    port.command({0x06});
    port.command({0xC7});
    EXPECT_EQ(flash.byte(0), 0xFF);
}

// S25FL256S keeps its top/bottom bit in configuration bit 5, one-time: status bit 5 moves nothing, the
// configuration bit moves the area to the bottom, and a status write with its configuration byte
// does not clear it.
TEST_F(SIM_SERIAL_FLASH_TEST, AConfigurationTopBottomBitMovesTheAreaAndStaysSet)
{
    constexpr std::uint32_t TOP_64TH = 0x1F80000;
    SIM_SERIAL_FLASH& flash =
        install("cable \"C\" features=0x9\nactive_serial flash=S25FL256S status=0x24 config=0x82\n");
    FLASH_PORT port;
    const auto program_at = [&](std::uint32_t at) {  // with four address bytes
        port.command({0x06});
        port.command({0x12, std::uint8_t(at >> 24), std::uint8_t(at >> 16), std::uint8_t(at >> 8), std::uint8_t(at), 0x5A});
        return flash.byte(at) == 0x5A;
    };
    EXPECT_TRUE(program_at(0x0));
    EXPECT_FALSE(program_at(TOP_64TH)) << "status bit 5 is no top/bottom bit";

    flash.set_config_register(0xA2);
    EXPECT_FALSE(program_at(0x100));
    EXPECT_TRUE(program_at(TOP_64TH + 0x100));
    port.command({0x06});
    port.command({0x01, 0x04, 0x82});
    EXPECT_EQ(flash.config_register(), 0xA2) << "a one-time bit stays set";
    EXPECT_FALSE(program_at(0x200));
}
