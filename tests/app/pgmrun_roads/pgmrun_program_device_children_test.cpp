// pgmrun program-device with --child-ops on the default world's flash FPGA and flash CPLD: the mask
// reaches the configuration and user flash of the device, so a verify compares them with the file
// and a program writes them; the model's flash tells what the run did.
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "platform/sim/models/sim_flash_fpga.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_serial_flash.h"
#include "platform/sim/models/sim_sfl_node.h"
#include "platform/sim/models/sim_zebii_cpld.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace
{
constexpr const char* SUCCEEDED = "(209011)";
constexpr const char* ENDED = "Info (209061)";

// Where the runs start from: a device as it left the factory, one that holds the file's data, or
// one that holds it but for one bit of its configuration or user flash.
enum class START
{
    BLANK,
    HOLDS_FILE,
    CFM_BIT_OFF,
    UFM_BIT_OFF,
};

struct CASE
{
    const char* what;
    const char* mask;
    START start;
    bool passes;
    bool writes;   // the flash holds the file's data afterwards
    const char* done; // how a passing run says what it did to the device and to each child
};

// For both devices: a verify of the flash children alone (bit 31 takes the device's own program
// away), a program and verify of them alone, and the device's program with a verify of its children.
const CASE k_cases[] = {
    {"verify of a device that holds the file", "0x80000002", START::HOLDS_FILE, true, false,
     "flash block 0 verified; flash block 1 verified"},
    {"verify of a blank device", "0x80000002", START::BLANK, false, false, ""},
    {"verify of a device one bit off in its configuration flash", "0x80000002", START::CFM_BIT_OFF, false, false, ""},
    {"verify of a device one bit off in its user flash", "0x80000002", START::UFM_BIT_OFF, false, false, ""},
    {"program and verify of the children", "0x80000003", START::BLANK, true, true,
     "flash block 0 programmed and verified; flash block 1 programmed and verified"},
    {"program with a verify of the children", "0x2", START::BLANK, true, true,
     "programmed; flash block 0 verified; flash block 1 verified"},
};

class PGMRUN_PROGRAM_DEVICE_CHILDREN_TEST : public PGMTEST_DEFAULT_WORLD_TEST
{
protected:
    // The device at the chain's position (from 0), by the INDEX pgmrun cables lists it at (from 1).
    PGMTEST_PGMRUN_RESULT program_device(unsigned position, const std::string& file, const char* mask)
    {
        return pgmtest_pgmrun(
            {"program-device", std::to_string(position + 1), file, "--cable", "usb-z", "--child-ops", mask});
    }

    std::string pof(const std::string& device, const std::vector<std::uint8_t>& config,
                    const std::vector<std::uint8_t>& user_flash = {})
    {
        PGMTEST_PROGRAMMING_FILE file;
        file.kind = PGMIO_CONTAINER_POF;
        file.device = device;
        file.config = config;
        file.user_flash = user_flash;
        const std::string path = m_dir.file(device + ".pof");
        EXPECT_TRUE(file.write(path));
        return path;
    }

    static SIM_TAP_DEVICE& device(std::size_t index) { return sim_world().cable(0).chain().device(index); }

    // A passing run posts no error and one success, its last message, and says what it did; a
    // failing one says that the verify of the device (position + 1) failed, and posts no success.
    // pgmrun's own line names the device as the engine does and as the user typed its INDEX.
    static void expect_outcome(const PGMTEST_PGMRUN_RESULT& run, const CASE& c, unsigned position,
                               const std::string& file)
    {
        const unsigned device_number = position + 1;
        const std::string device_named = " device " + std::to_string(device_number) + " of ";
        if (c.passes)
        {
            EXPECT_NE(run.output.find("Device " + std::to_string(device_number) + " of USB-Zapline [USB-0], from " +
                                      file + " (100%): " + c.done + "\n"),
                      std::string::npos)
                << run.output;
            EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
            EXPECT_EQ(run.errors.find("Error ("), std::string::npos) << run.errors;
            const std::size_t success = run.output.find(SUCCEEDED);
            ASSERT_NE(success, std::string::npos) << run.output;
            EXPECT_EQ(run.output.find(SUCCEEDED, success + 1), std::string::npos) << run.output;
            EXPECT_EQ(run.output.find("Info (", success + 1), run.output.find(ENDED)) << "only the end time follows\n"
                                                                                  << run.output;
            return;
        }
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.errors.find("Error (209048): Verify failure on device number " + std::to_string(device_number)),
                  std::string::npos)
            << run.errors;
        // Every failing case is a verify alone: the line says what could not be done.
        EXPECT_NE(run.errors.find("pgmrun: could not verify" + device_named), std::string::npos) << run.errors;
        EXPECT_EQ(run.output.find(SUCCEEDED), std::string::npos) << run.output;
    }

    PGMTEST_TEMP_DIR m_dir;
};

// zb10m08 (position 3): its user flash and configuration flash by byte address.
constexpr std::size_t FLASH_FPGA_INDEX = 3;
constexpr std::uint32_t UFM_START = 0x10000;
constexpr std::uint32_t CFM_START = 0x14000;
constexpr std::uint32_t FLASH_END = 0x20000;

// zb2c240 (position 1): 1000 configuration-flash and 512 user-flash words of 16 bits; bit 21 is
// the done bit, which the run that programs the device clears at its end.
constexpr std::size_t FLASH_CPLD_INDEX = 1;
constexpr std::size_t CPLD_CFM_WORDS = 1000;
constexpr std::size_t CPLD_UFM_WORDS = 512;
constexpr unsigned CPLD_DONE_BIT = 21;
constexpr unsigned CPLD_SECURITY_BITS[] = {2, 50};

std::vector<std::uint16_t> words_of(const std::vector<std::uint8_t>& bytes)
{
    std::vector<std::uint16_t> words(bytes.size() / 2);
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return words;
}

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& bytes, std::uint32_t from, std::uint32_t to)
{
    return {bytes.begin() + from, bytes.begin() + to};
}
} // namespace

TEST_F(PGMRUN_PROGRAM_DEVICE_CHILDREN_TEST, FlashFpgaChildrenTakeTheMask)
{
    for (const CASE& c : k_cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        const std::vector<std::uint8_t> image = pgmtest_pattern_bytes(FLASH_END, 7);
        const std::string file = pof("zb10m08", image);
        auto& fpga = dynamic_cast<SIM_FLASH_FPGA&>(device(FLASH_FPGA_INDEX));
        if (c.start != START::BLANK)
        {
            std::vector<std::uint8_t> held = slice(image, UFM_START, FLASH_END);
            if (c.start == START::CFM_BIT_OFF)
                held[CFM_START - UFM_START + 0x123] ^= 0x10;
            if (c.start == START::UFM_BIT_OFF)
                held[0x1F00] ^= 0x01;
            fpga.write_flash_bytes(UFM_START, held);
        }
        const std::vector<std::uint8_t> before = fpga.flash_bytes(0, FLASH_END);

        const PGMTEST_PGMRUN_RESULT run = program_device(FLASH_FPGA_INDEX, file, c.mask);
        expect_outcome(run, c, FLASH_FPGA_INDEX, file);
        EXPECT_FALSE(fpga.in_isp());
        if (!c.writes)
        {
            EXPECT_EQ(fpga.flash_bytes(0, FLASH_END), before) << "the device is as it was";
            continue;
        }
        EXPECT_EQ(fpga.flash_bytes(UFM_START, CFM_START - UFM_START), slice(image, UFM_START, CFM_START));
        EXPECT_EQ(fpga.flash_bytes(CFM_START, FLASH_END - CFM_START), slice(image, CFM_START, FLASH_END));
    }
}

TEST_F(PGMRUN_PROGRAM_DEVICE_CHILDREN_TEST, FlashCpldChildrenTakeTheMask)
{
    for (const CASE& c : k_cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        // The file carries the done and security bits set, as a programming file does.
        std::vector<std::uint8_t> cfm = pgmtest_pattern_bytes(CPLD_CFM_WORDS * 2, 9);
        for (unsigned bit : {CPLD_DONE_BIT, CPLD_SECURITY_BITS[0], CPLD_SECURITY_BITS[1]})
            cfm[bit / 8] = static_cast<std::uint8_t>(cfm[bit / 8] | (1u << (bit % 8)));
        const std::vector<std::uint8_t> ufm = pgmtest_pattern_bytes(CPLD_UFM_WORDS * 2, 10);
        const std::string file = pof("zb2c240", cfm, ufm);
        // A programmed device holds the file's words with its done bit cleared.
        std::vector<std::uint16_t> programmed_cfm = words_of(cfm);
        programmed_cfm[CPLD_DONE_BIT / 16] = static_cast<std::uint16_t>(programmed_cfm[CPLD_DONE_BIT / 16] &
                                                                        ~(1u << (CPLD_DONE_BIT % 16)));
        auto& cpld = dynamic_cast<SIM_ZEBII_CPLD&>(device(FLASH_CPLD_INDEX));
        if (c.start != START::BLANK)
        {
            cpld.cfm() = programmed_cfm;
            cpld.ufm() = words_of(ufm);
            if (c.start == START::CFM_BIT_OFF)
                cpld.cfm()[500] ^= 0x0008;
            if (c.start == START::UFM_BIT_OFF)
                cpld.ufm()[300] ^= 0x0400;
        }
        const std::vector<std::uint16_t> cfm_before = cpld.cfm();
        const std::vector<std::uint16_t> ufm_before = cpld.ufm();

        const PGMTEST_PGMRUN_RESULT run = program_device(FLASH_CPLD_INDEX, file, c.mask);
        expect_outcome(run, c, FLASH_CPLD_INDEX, file);
        EXPECT_FALSE(cpld.in_isp());
        EXPECT_EQ(cpld.cfm(), c.writes ? programmed_cfm : cfm_before);
        EXPECT_EQ(cpld.ufm(), c.writes ? words_of(ufm) : ufm_before);
    }
}

// A mask is 32 bits, hexadecimal after "0x" or decimal. Nothing is run.
TEST_F(PGMRUN_PROGRAM_DEVICE_CHILDREN_TEST, ChildOpsThatAreNoMaskAreRefused)
{
    const std::string file = pof("zb10m08", pgmtest_pattern_bytes(FLASH_END, 11));
    for (const char* mask : {"0x", "x2", "0x2g", "-1", "0x100000000", "4294967296", "99999999999"})
    {
        const PGMTEST_PGMRUN_RESULT run = program_device(FLASH_FPGA_INDEX, file, mask);
        EXPECT_EQ(run.exit_code, 2) << mask;
        EXPECT_NE(run.errors.find(std::string("\"") + mask + "\" is no 32-bit MASK"), std::string::npos)
            << run.errors;
        EXPECT_EQ(run.output.find("(209060)"), std::string::npos) << run.output;
    }
}

// Bits that name no operation (bit 31 aside), and operations no flash's road does, are refused as a
// chain description refuses them, and so is bit 31 alone, which leaves nothing to do, and all 32 bits set, which the engine reserves for "no
// child masks"; nothing is run and the device is as it was.
TEST_F(PGMRUN_PROGRAM_DEVICE_CHILDREN_TEST, ChildOpsWithBitsThatNameNoOperationAreRefused)
{
    const std::string file = pof("zb10m08", pgmtest_pattern_bytes(FLASH_END, 12));
    auto& fpga = dynamic_cast<SIM_FLASH_FPGA&>(device(FLASH_FPGA_INDEX));
    const std::vector<std::uint8_t> before = fpga.flash_bytes(0, FLASH_END);
    const std::pair<const char*, const char*> cases[] = {
        {"0x100", "--child-ops 0x100: bits 0x100 are no operation (the operation bits are 0x1 to 0x80)"},
        {"0x80000100", "--child-ops 0x80000100: bits 0x100 are no operation (the operation bits are 0x1 to 0x80)"},
        {"0x40000002", "--child-ops 0x40000002: bits 0x40000000 are no operation (the operation bits are 0x1 to 0x80)"},
        {"0x80000000", "--child-ops 0x80000000 asks for no operation"},
        // Operations no flash's road does: a success would claim them.
        {"0x10", "--child-ops 0x10: 0x10 (secure) would be done by no stage of a flash's road"},
        {"0x80000020", "--child-ops 0x80000020: 0x20 (read checksum) would be done by no stage of a flash's road"},
        {"0xFFFFFFFF", "--child-ops 0xFFFFFFFF: all 32 bits set is reserved"},
        {"4294967295", "--child-ops 4294967295: all 32 bits set is reserved"},
    };
    for (const auto& [mask, refusal] : cases)
    {
        SCOPED_TRACE(mask);
        const PGMTEST_PGMRUN_RESULT run = program_device(FLASH_FPGA_INDEX, file, mask);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_NE(run.errors.find(refusal), std::string::npos) << run.errors;
        EXPECT_EQ(run.output.find("(209060)"), std::string::npos) << run.output;
        EXPECT_EQ(fpga.flash_bytes(0, FLASH_END), before) << "the device is as it was";
    }
}

// The line of a successful run says what the engine did to the device and to each flash block, as
// engage's does, not what the mask asked: an SDM device's flash image (a file that holds no design)
// takes the erase of its flash block, and the device's own program, which the file has nothing for,
// is named as not done; a loader FPGA is configured with its loader design, and its flash block
// takes the mask alone (a verify of a flash that holds the file writes nothing to it).
TEST_F(PGMRUN_PROGRAM_DEVICE_CHILDREN_TEST, TheSuccessLineSaysWhatTheEngineDid)
{
    auto& sdm = dynamic_cast<SIM_SDM_DEVICE&>(device(2)).state();
    sdm.qspi[0]->load(0x100, std::vector<std::uint8_t>(16, 0x00));
    const PGMTEST_PGMRUN_RESULT run = program_device(2, example("sdm_flash.pof"), "0x80");
    EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
    EXPECT_NE(run.output.find("Device 3 of USB-Zapline [USB-0], from " + example("sdm_flash.pof") +
                              " (100%): program not done (no stage of the run did it); flash block 0 erased\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(sdm.qspi[0]->bytes(0x100, 16), std::vector<std::uint8_t>(16, 0xFF)) << "the block's bytes were erased";
    EXPECT_EQ(sdm.config_state, SIM_SDM_CONFIG_STATE::UNCONFIGURED) << "no design was loaded";

    // The default world's serial flash behind device 10, first programmed with the file's block.
    auto& fpga = dynamic_cast<SIM_SRAM_FPGA&>(device(9));
    const SIM_SERIAL_FLASH& flash = *dynamic_cast<SIM_SFL_NODE&>(fpga.debug_hub()->node(0)).flash(0);
    ASSERT_EQ(program_device(9, example("serial_flash.pof"), "0x3").exit_code, 0);
    const std::vector<std::uint8_t> programmed = flash.bytes(0, flash.size());
    const struct
    {
        const char* mask;
        const char* done;
        bool erases;
    } rows[] = {{"0x2", "configured; flash block 0 verified", false},
                {"0x80", "configured; flash block 0 erased", true}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.mask);
        const PGMTEST_PGMRUN_RESULT loader = program_device(9, example("serial_flash.pof"), row.mask);
        EXPECT_EQ(loader.exit_code, 0) << loader.output << loader.errors;
        EXPECT_NE(loader.output.find("Device 10 of USB-Zapline [USB-0], from " + example("serial_flash.pof") +
                                     " (100%): " + row.done + "\n"),
                  std::string::npos)
            << loader.output;
        const std::vector<std::uint8_t> now = flash.bytes(0, flash.size());
        if (row.erases)
            EXPECT_TRUE(std::all_of(now.begin(), now.end(), [](std::uint8_t b) { return b == 0xFF; }));
        else
            EXPECT_TRUE(now == programmed) << "the verify wrote to the flash";
    }

    // A key file's program is told as engage tells it.
    auto& keyed = dynamic_cast<SIM_FLASH_FPGA&>(device(FLASH_FPGA_INDEX));
    const std::vector<std::uint32_t> key_before = keyed.key_words();
    const PGMTEST_PGMRUN_RESULT key = pgmtest_pgmrun({"program-device", "4", example("flash_fpga_key.ekp")});
    EXPECT_EQ(key.exit_code, 0) << key.output << key.errors;
    EXPECT_NE(key.output.find(" (100%): key programmed\n"), std::string::npos) << key.output;
    EXPECT_NE(keyed.key_words(), key_before) << "the key was not written";
}
