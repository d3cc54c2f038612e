// What pgmrun engage makes of the engine's messages: the last line of a failed run names the device
// the first error names (every message of the catalogue that gives a device by number, counted as
// the posting algorithm counts it), the cable when the cable failed and the file when it does not
// fit; after a successful run, a line for each position asked for work, from the engine's record.
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "app/pgmrun_run_account.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_kq1_cpld.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "support/proglib_files.h"
#include "support/sim_state_fields.h"
#include "support/text_search.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

// Named, not anonymous: the folder's sources are built as one unit.
namespace pgmrun_run_account
{
// What the last line adds when the serial flash loader's setting asked for detection only: the
// setting, in the settings file the run reads.
std::string detection_only_reason()
{
    return ": user.97 in " + cfg_get_settings_file_path() + " has bit 0x400, which asks the run only to detect the "
           "serial flash's size, and the run cannot tell this flash's; clear the bit to program the flash";
}

// The text of a catalogue message, without its identifier.
std::string text_of(const PGME_MESSAGE& message)
{
    const std::string literal = message.literal;
    return literal.substr(0, literal.rfind('/'));
}

// The argument a message's text gives a device by number with: a decimal placeholder right after
// "device", "position", "index" or "number" ("at device index %1!d!"); 0 when the text has none.
unsigned device_argument_of_text(const std::string& text)
{
    static const std::regex device_number(R"((?:[Dd]evice|position|index|number) %(\d+)!d!)");
    std::smatch found;
    return std::regex_search(text, found, device_number) ? static_cast<unsigned>(std::stoul(found[1])) : 0u;
}

// The message filled with `device` as its device argument, every other number 7 and every text
// "x", as it reaches a sink.
MSG_RECORD posted(const PGME_MESSAGE& message, unsigned device)
{
    static const std::regex placeholder(R"(%(\d+)!([^!]*)!)");
    const std::string text = text_of(message);
    std::vector<MSG_ARG> args;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder); it != std::sregex_iterator(); ++it)
    {
        const std::size_t number = std::stoul((*it)[1]);
        if (args.size() < number)
            args.resize(number, MSG_ARG(7));
        args[number - 1] = number == message.about.device_argument ? MSG_ARG(device)
                           : (*it)[2] == "s"                        ? MSG_ARG("x")
                                                                    : MSG_ARG(7);
    }
    MSG_E filled;
    filled.fill_args_list(message.literal, args);
    filled.set_id(message.id);
    return {MSG_ERROR, message.id, filled.get_identifier(), filled.get_text(), filled.get_args()};
}

// Every message whose text gives a device by number says which argument that is, and a message
// says so of no other: the last line of a run reads the catalogue, so a message added later is
// named as soon as its row is right.
TEST(PGMRUN_RUN_ACCOUNT_TEST, EveryMessageThatGivesADeviceByNumberIsMarkedWithItsArgument)
{
    for (const PGME_MESSAGE* message : pgme_msg::CATALOGUE)
    {
        SCOPED_TRACE(std::to_string(message->id) + " " + text_of(*message));
        const unsigned expected = device_argument_of_text(text_of(*message));
        EXPECT_EQ(message->about.device_argument, expected);
        if (expected != 0)
        {
            EXPECT_TRUE(message->about.subject == PGME_SUBJECT::DEVICE || message->about.subject == PGME_SUBJECT::FILE);
        }
    }
}

// Each message marked with a device, as a run's first error, gives the last line that device as
// pgmrun cables numbers it: on the run's chain as the engine numbers it, and on the serial flash
// loader's chain, which counts a TAP the JTAG server hides in front (the engine gives the elements
// those positions while the loader runs).
TEST(PGMRUN_RUN_ACCOUNT_TEST, TheLastLineNamesTheDeviceOfEveryMarkedMessage)
{
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> owned;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    for (const std::string& part : sim_default_world_parts())
    {
        owned.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(ZOZ_EZIICE_INDEX::lookup_device(part)));
        chain.push_back(owned.back().get());
    }
    constexpr std::size_t KQ1_CPLD = 4;   // listed by pgmrun cables as device 5
    chain[KQ1_CPLD]->set_path(FIO_PATH("product_term.pof"));
    HWL_HARDWARE cable{};
    cable.name = "USB-Zapline [USB-0]";
    for (const unsigned hidden_taps : {0u, 1u})
    {
        for (std::size_t i = 0; i < chain.size(); ++i)
            chain[i]->set_position(static_cast<unsigned>(i + hidden_taps));
        const unsigned number = static_cast<unsigned>(KQ1_CPLD + hidden_taps + 1);
        for (const PGME_MESSAGE* message : pgme_msg::CATALOGUE)
        {
            if (message->about.device_argument == 0)
                continue;
            SCOPED_TRACE(std::to_string(message->id) + " " + text_of(*message) + ", hidden TAPs " +
                         std::to_string(hidden_taps));
            PGMRUN_RUN_ACCOUNT account(&chain);
            const MSG_RECORD record = posted(*message, number);
            ASSERT_TRUE(contains(record.text, std::to_string(number))) << record.text;
            account.note(record);
            EXPECT_EQ(account.failure_line(cable, nullptr, ""),
                      message->about.subject == PGME_SUBJECT::FILE
                          ? "pgmrun: device 5 (kq1b64) failed: its file product_term.pof does not fit it"
                          : "pgmrun: device 5 (kq1b64) failed");
        }
    }
}

class PGMRUN_RUN_ACCOUNT_ROADS_TEST : public PGMTEST_DEFAULT_WORLD_TEST
{
protected:
    // Description lines for the default world's devices from index `from` to `to`, asked for nothing.
    static std::string standing_by(std::size_t from, std::size_t to = SIZE_MAX)
    {
        const std::vector<std::string> parts = sim_default_world_parts();
        std::string lines;
        for (std::size_t p = from; p < std::min(to, parts.size()); ++p)
            lines += "device " + parts[p] + " ops=0x0\n";
        return lines;
    }
    // The default world's hardware text with `extra` after the first occurrence of `line`.
    static std::string default_world_with(const std::string& line, const std::string& extra)
    {
        std::string text = sim_default_hardware_text();
        const std::size_t at = text.find(line);
        EXPECT_NE(at, std::string::npos) << line;
        return at == std::string::npos ? text : text.insert(at + line.size(), extra);
    }
    std::string write(const std::string& name, const std::string& text)
    {
        std::ofstream(m_dir.file(name), std::ios::binary | std::ios::trunc) << text;
        return m_dir.file(name);
    }

    PGMTEST_TEMP_DIR m_dir;
};

// The issue's runs that blamed the wrong device: each last line names what the first error names.
TEST_F(PGMRUN_RUN_ACCOUNT_ROADS_TEST, TheLastLineNamesWhatTheFirstErrorNames)
{
    const std::string flash_loader = example("serial_flash.pof");
    const std::string hidden_tap = "cable \"Lab [USB-1]\" features=0x1\n"
                                   "device dummy name=DAP idcode=0x4BA00477 ir=4 idcode_instruction=0xE\n"
                                   "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
                                   "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
                                   "node sfl type=4 version=1 flash=KRNS1\n";
    struct CASE
    {
        const char* what;
        std::string hardware;
        std::vector<std::string> args;   // after "engage"
        std::string error;               // the first error
        std::string line;                // pgmrun's last line
        const char* setting = nullptr;   // user.97 (the serial flash loader's detection-only bit)
    };
    const std::vector<CASE> cases = {
        {"a KRN device where the flash CPLD should be, after the FPGA's configuration began",
         default_world_with("name=zb2c240 idcode=0x020A10DD ir=10", " krne=1"),
         {write("krn.cdf", "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x1 file=\"" + example("blinky.sof") +
                               "\"\ndevice zb2c240 ops=0x3 file=\"" + example("flash_cpld.pof") + "\"\n" +
                               standing_by(2))},
         "Error (11504): Device 2 is detected as KRN device instead of ZEB II/ZEB V.",
         "pgmrun: device 2 (zb2c240) failed"},
        {"flash size detection on a flash it does not know, after a CPLD was programmed", sim_default_hardware_text(),
         {write("detect.cdf", "PGMCDF 1\nmode JTAG\n" + standing_by(0, 4) + "device kq1b64 ops=0x1 file=\"" +
                                  example("product_term.pof") + "\"\n" + standing_by(5, 9) +
                                  "device ar5c10 ops=0x1 child0=0x3 file=\"" + flash_loader + "\"\n" +
                                  standing_by(10))},
         "Error (209084): Flash size detection does not support the flash device KRNS1 attached to device 10",
         "pgmrun: device 10 (ar5c10) failed", "0x400"},
        {"the cable unplugged during the run", default_world_with("JtagClock=24000000", " gone_after=5"),
         {example("default_world.cdf")}, "Error (209037)",
         "pgmrun: the run failed on cable USB-Zapline [USB-0], not on a device"},
        {"byte code for another chain", sim_default_hardware_text(),
         {example("byte_code.cdf"), "--cable", "usb-q"}, "Error (209001)",
         "pgmrun: " + example("kq2_board.jbc") +
             " does not fit the chain of cable USB-QSPI [USB-3] (pgmrun cables lists the chain)"},
        {"a serial flash loader behind a hidden TAP, which its messages count", hidden_tap,
         {write("hidden.cdf", "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x0\ndevice ar5c10 ops=0x0 child0=0x3 file=\"" +
                                  flash_loader + "\"\n")},
         "Error (209062): Flash Loader IP not loaded on device 3", "pgmrun: device 2 (ar5c10) failed"},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.what);
        sim_install_world_text(c.hardware);
        cfg_clear_all();
        if (c.setting)
            cfg_set_user_ini_int_value(97, static_cast<int>(std::stoul(c.setting, nullptr, 16)));
        std::vector<std::string> args{"engage"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun(args);
        EXPECT_EQ(run.exit_code, 1);
        const std::size_t first_error = run.errors.find("Error (");
        EXPECT_EQ(run.errors.substr(first_error, c.error.size()), c.error) << run.errors;
        const std::size_t last_line = run.errors.rfind("pgmrun: ");
        EXPECT_EQ(run.errors.substr(last_line == std::string::npos ? 0 : last_line),
                  c.line + (c.setting ? detection_only_reason() : "") + "\n")
            << run.errors;
    }
}

// Every error of the engine's catalogue that is about a device, the cable or a file, as a run meets
// it: a row raises it through pgmrun engage from a hardware description's fault key, a file or a
// chain description, and checks pgmrun's last line, whole (what it names and the stage it says
// failed); every other such error is listed with why no run of pgmrun raises it. The table is read
// against the catalogue, so an error added later without a row or a reason fails.
TEST_F(PGMRUN_RUN_ACCOUNT_ROADS_TEST, EveryErrorAboutADeviceTheCableOrAFileEndsInALineNamingIt)
{
    const std::string lab = "cable \"Lab [USB-1]\" features=0x1";
    const std::string fpga = "\ndevice sram_fpga name=ar5c10 idcode=0x020B10DD ir=10";
    const std::string kq1 = "\ndevice kq1_cpld name=kq1b64 idcode=0x01700B65 ir=10";
    const std::string zeb = "\ndevice zebii_cpld name=zb2c240 idcode=0x020A10DD ir=10";
    const std::string loader = fpga + "\nnode sfl type=4 version=1 ";
    const std::string socket = "cable \"Socket-Config [USB-1]\" features=0x5\nadapter id=0x31";
    const auto file = [](const std::string& name) { return " file=\"" + example(name) + "\""; };
    const std::string blinky = "device ar5c10 ops=0x1" + file("blinky.sof");
    const std::string flash = "device ar5c10 ops=0x1 child0=0x3" + file("serial_flash.pof");
    const std::string failed = "pgmrun: device 1 (ar5c10) failed";
    const std::string on_cable = "pgmrun: the run failed on cable Lab [USB-1], not on a device";

    // Files a row needs: a design whose CRC does not hold, data larger than the flash CPLD.
    PGMTEST_PROGRAMMING_FILE design;
    design.device = "ar5c10";
    design.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 3));
    design.config[100] ^= 0x10;
    ASSERT_TRUE(design.write(m_dir.file("damaged.sof")));
    PGMTEST_PROGRAMMING_FILE large;
    large.kind = PGMIO_CONTAINER_POF;
    large.device = "zb2c240";
    large.config = pgmtest_pattern_bytes(2000 + 1024 * 1024, 3);
    ASSERT_TRUE(large.write(m_dir.file("large.pof")));
    // Designs of the loader FPGA with a flash block: one reaching into the NAND flash's reserved area
    // (from 1 MB), one past the end of the smallest NAND flash (16 MB), one for a cascade of two serial
    // flashes where the loader has one, one naming a device that is no flash, one for a parallel
    // flash of 128 Mbit and one a little larger than a quad-SPI flash of 1 MB.
    const auto loader_design = [&](const std::string& name, const PGMTEST_PROGRAMMING_FILE::FLASH_BLOCK& block,
                                   const char* named = nullptr, std::int32_t value = 0) {
        PGMTEST_PROGRAMMING_FILE image;
        image.kind = PGMIO_CONTAINER_POF;
        image.device = "ar5c10";
        image.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 5));
        image.flash_blocks.push_back(block);
        if (named)
            image.named_int(named, value);
        EXPECT_TRUE(image.write(m_dir.file(name)));
        return m_dir.file(name);
    };
    const std::string reserved = loader_design("reserved.pof", {0x100000 - 0x4000, "FLASH_128MBIT",
                                                                pgmtest_pattern_bytes(0x8000, 43)},
                                               "nand_reserved_block_start", 0x100000);
    const std::string past_nand = loader_design("past_nand.pof", {0x1000000 - 0x1000, "FLASH_256MBIT",
                                                                  pgmtest_pattern_bytes(0x2000, 44)},
                                                "nand_reserved_block_start", 0x100000);
    const std::string cascade =
        loader_design("cascade.pof", {0, "ksc16", pgmtest_pattern_bytes(0x1000, 6)}, "asc_cascaded_count", 2);
    const std::string not_a_flash = loader_design("not_a_flash.pof", {0, "ar5c10", pgmtest_pattern_bytes(0x1000, 7)});
    const std::string ksc128 = loader_design("ksc128.pof", {0, "ksc128", pgmtest_pattern_bytes(0x1000, 10)});
    const std::string cfi_128 = loader_design("cfi_128.pof", {0, "FLASH_128MBIT", pgmtest_pattern_bytes(0x800, 8)});
    const std::string past_qspi =
        loader_design("past_qspi.pof", {0, "FLASH_128MBIT", pgmtest_pattern_bytes(0x100000 + 0x100, 9)});
    const auto loader_line = [](const std::string& path, const char* loader_key = "") {
        return std::string("device ar5c10 ops=0x1 child0=0x3") + loader_key + " file=\"" + path + "\"";
    };

    struct ROW
    {
        unsigned id;
        std::string hardware;
        std::string devices;          // the chain description's lines
        std::string line;             // pgmrun's last line
        std::string mode = "JTAG";
        std::string before = "";      // the lines of a run before, on the same board
        int setting = 0;              // user.97, when not 0
    };
    const std::vector<ROW> rows = {
        {209035, lab + " in_use_by=\"Probe\"" + fpga, blinky, "pgmrun: cable Lab [USB-1] is in use by Probe"},
        {209037, lab + " gone_after=2" + fpga, blinky, on_cable},
        {209040, lab + " broken=1" + fpga, blinky, on_cable},
        {209052, lab + fpga + " stops_answering=1", blinky, failed + " while configuring"},
        {209014, lab + fpga, "device ar5c10 ops=0x1 file=\"" + m_dir.file("damaged.sof") + "\"",
         failed + " while configuring"},
        // The download's error names no device, and the next one the device and its stage.
        {209056, "cable \"Lab [USB-1]\" features=0x3\ndevice ps_fpga name=ar5c10 idcode=0x020B10DD ir=10",
         blinky + "\n" + blinky, "pgmrun: device 2 (ar5c10) failed while configuring", "PS"},
        {209015, lab + "\ndevice kq2_cpld name=kq2b64 idcode=0x01710B65 ir=10",
         "device kq1b64 ops=0x3" + file("product_term.pof"),
         "pgmrun: position 1: the cable's chain has kq2b64, the chain description kq1b64 (pgmrun cables lists the chain)"},
        {209026, lab + kq1 + " fail_erase=1", "device kq1b64 ops=0x84",
         "pgmrun: device 1 (kq1b64) failed while blank-checking", "JTAG",
         "device kq1b64 ops=0x1" + file("product_term.pof")},
        {209027, lab + kq1 + " fail_program=1", "device kq1b64 ops=0x3" + file("product_term.pof"),
         "pgmrun: device 1 (kq1b64) failed while verifying"},
        {209048, lab + zeb + " fail_program=1", "device zb2c240 ops=0x3" + file("flash_cpld.pof"),
         "pgmrun: device 1 (zb2c240) failed while verifying"},
        // The verify of a stage of several devices, another device's configuration not yet done: the
        // error tells its stage.
        {209048, lab + fpga + "\ndevice krn2 name=KRN2 idcode=0x0E0030DD ir=10 fail_program=1",
         blinky + "\ndevice KRN2 ops=0x3" + file("serial_config.pof"), "pgmrun: device 2 (KRN2) failed while verifying"},
        {11504, lab + zeb + " krne=1", "device zb2c240 ops=0x3" + file("flash_cpld.pof"), "pgmrun: device 1 (zb2c240) failed"},
        {11708, lab + "\ndevice oskin_cpld name=kce1h idcode=0x020A40DD ir=10 hub_a=0",
         "device kce1 ops=0x3" + file("enhanced_config.pof"), "pgmrun: device 1 (kce1) failed"},
        {209081, lab + zeb, "device zb2c240 ops=0x3 file=\"" + m_dir.file("large.pof") + "\"",
         "pgmrun: device 1 (zb2c240) failed: its file " + m_dir.file("large.pof") + " does not fit it"},
        {209062, lab + fpga, flash, failed},
        {209075, lab + loader + "flash=KRNS1 never_grant=1", flash, failed},
        {209025, lab + loader + "flash=UNKNOWN", flash, failed},
        {209025, lab + loader + "flash=KRNS16", loader_line(ksc128),
         failed + ": the flash behind its loader is KRNS16, and its file " + ksc128 +
             " holds an image for ksc128, which that flash does not take"},
        {18591, lab + fpga + "\nnode pfl type=5 version=6 part=8", "device ar5c10 ops=0x1 child0=0x3" + file("cfi_flash.pof"),
         failed},
        {16280, lab + loader + "chip_selects=2 flashes=2 flash0=KRNS1 flash1=KRNS4", flash, failed},
        {16281, lab + loader + "chip_selects=2 flashes=2 flash=KRNS1 status1=0x1C", flash,
         failed + ": the flash behind its loader is KRNS1*2, and its file " + example("serial_flash.pof") +
             " holds an image for ksc1, which that flash does not take"},
        {209084, lab + loader + "flash=KRNS1", flash, failed, "JTAG", "", 0x400},
        {16284, lab + fpga + "\nnode sfl type=4 version=3 chip_selects=1 flashes=1 flash=KRNS16",
         "device ar5c10 ops=0x1 child0=0x3 file=\"" + cascade + "\"", failed + ": its file " + cascade + " does not fit it"},
        {209083, lab + fpga + "\nnode npfl type=12 part=VN128S08 rba=8", "device ar5c10 ops=0x1 child0=0x3 file=\"" + reserved + "\"",
         failed + ": its file " + reserved + " does not fit it"},
        {209080, lab + fpga + "\nnode sfl type=4 version=0 flash=KRNQ256", flash, failed},
        {20647, lab + loader + "flash=KRNS1", loader_line(not_a_flash), failed},
        {209068, lab + fpga + "\nnode pfl type=5 version=6 part=4 address_bits=24", loader_line(cfi_128),
         failed + ": its file " + cfi_128 + " does not fit it"},
        {209069, lab + fpga + "\nnode pfl type=5 version=6 part=0 address_bits=19", "device ar5c10 ops=0x1 child0=0x3" + file("cfi_flash.pof"),
         failed + ": its file " + example("cfi_flash.pof") + " does not fit it"},
        {209079, lab + fpga + "\nnode qpfl type=11 count=1 jedec=C2,20,14", loader_line(past_qspi, " loader=qpfl"),
         failed + ": its file " + past_qspi + " does not fit it"},
        {209082, lab + fpga + "\nnode npfl type=12 part=VN128S08 rba=8", loader_line(past_nand),
         failed + ": its file " + past_nand + " does not fit it"},
        {209066, lab + fpga + " known=0", blinky, failed},
        // The cable unplugged at the JTAG server's definition of a device without an IDCODE, and
        // amid the parallel flash loader's debug-hub calls, whose codes the engine does not know.
        {209065, lab + " gone_after=3\ndevice generic name=NOID ir=8" + fpga, "device NOID ir=8 ops=0x0\n" + blinky,
         on_cable},
        {209053, lab + " gone_after=150" + fpga + "\nnode pfl type=5 version=6 part=8",
         "device ar5c10 ops=0x1 child0=0x3" + file("cfi_flash.pof"), on_cable},
        {209001, lab + fpga, "device MULTIPLE ops=0x3" + file("kq2_board.jbc"),
         "pgmrun: " + example("kq2_board.jbc") + " does not fit the chain of cable Lab [USB-1] (pgmrun cables lists the chain)"},
    };
    // The errors no run of pgmrun meets, and why.
    const std::map<unsigned, const char*> none = {
        {209030, "the engine posts it for a run without a cable, and pgmrun selects its cable before every run"},
        {209036, "pgmrun takes its cable from the JTAG server's own list, so the server knows every cable it runs on"},
        {209042, "pgmrun locks a cable's chain before any device, so another holder is met as 209035"},
        {209034, "the simulated JTAG server runs in the process: it is never out of reach"},
        {209041, "the simulated cables have no port another program can hold"},
        {11098, "no simulated cable is on-board programming hardware that can be disabled"},
        {209032, "the JTAG client answers out of memory only when the process runs out of it"},
        {209073, "only an old network cable shifts in pieces, and no simulated cable is one"},
        {209054, "a KRN2 in a KRN1 socket: a hardware description puts no KRN2 in a socket"},
    };

    // An error may have several rows (neighbouring runs that meet it), but no row and a reason.
    std::set<unsigned> listed;
    for (const ROW& row : rows)
        listed.insert(row.id);
    for (const auto& [id, why] : none)
        EXPECT_TRUE(listed.insert(id).second) << id << " is listed twice";
    for (const PGME_MESSAGE* message : pgme_msg::CATALOGUE)
    {
        if (message->kind == MSG_ERROR && message->about.subject != PGME_SUBJECT::RUN)
        {
            EXPECT_EQ(listed.erase(message->id), 1u) << message->id << " " << text_of(*message) << ": no row, no reason";
        }
    }
    EXPECT_TRUE(listed.empty()) << *listed.begin() << " is no error about a device, the cable or a file";

    for (const ROW& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.id));
        sim_install_world_text(row.hardware + "\n");
        cfg_clear_all();
        if (!row.before.empty())
        {
            const PGMTEST_PGMRUN_RESULT before =
                pgmtest_pgmrun({"engage", write("before.cdf", "PGMCDF 1\nmode " + row.mode + "\n" + row.before + "\n")});
            ASSERT_EQ(before.exit_code, 0) << before.output << before.errors;
        }
        if (row.setting != 0)
            cfg_set_user_ini_int_value(97, row.setting);
        const PGMTEST_PGMRUN_RESULT run =
            pgmtest_pgmrun({"engage", write("row.cdf", "PGMCDF 1\nmode " + row.mode + "\n" + row.devices + "\n")});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_TRUE(contains(run.errors, "Error (" + std::to_string(row.id) + ")")) << run.errors;
        const std::size_t last_line = run.errors.rfind('\n', run.errors.size() - 2);
        EXPECT_EQ(run.errors.substr(last_line == std::string::npos ? 0 : last_line + 1),
                  row.line + (row.setting ? detection_only_reason() : "") + "\n")
            << run.errors;
        // An FPGA the line says failed while configuring runs no design.
        if (unsigned failed_device = 0; std::sscanf(row.line.c_str(), "pgmrun: device %u", &failed_device) == 1 &&
                                        row.line.ends_with(" while configuring") &&
                                        failed_device <= sim_world().cable(0).chain().size())
        {
            auto* failed_fpga = dynamic_cast<SIM_SRAM_FPGA*>(&sim_world().cable(0).chain().device(failed_device - 1));
            EXPECT_FALSE(failed_fpga && failed_fpga->configuration().conf_done()) << run.errors;
        }
    }
}

// A byte-code file that fails in the player is named, with what the player met in it (a damaged
// file), what is wrong with the file (cut short, STAPL text), or the chain it was played on (a
// verify or a blank-check, which the byte code does not tie to one device); a failure is told with
// the stage that failed, not the one the messages began last (a region's reconfiguration after the
// configuration ended). What the devices hold is what the line says was done to them.
TEST_F(PGMRUN_RUN_ACCOUNT_ROADS_TEST, TheLastLineNamesTheByteCodeFileAndTheStageThatFailed)
{
    std::ifstream source(example("kq2_board.jbc"), std::ios::binary);
    const std::string byte_code((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    ASSERT_GT(byte_code.size(), 1000u);
    std::string flipped = byte_code;
    flipped[flipped.size() / 2] ^= 0x10;
    const auto play = [&](const std::string& name, const std::string& bytes, const char* ops) {
        const std::string path = write(name, bytes);
        return write("play.cdf", std::string("PGMCDF 1\nmode JTAG\ndevice MULTIPLE ops=") + ops + " file=\"" + path + "\"\n");
    };
    const std::string chain = "on the chain of cable USB-Zapline [USB-0]: its devices 1 (ar5c10), 2 (zb2c240), 3 "
                              "(ts1s40), 4 (zb10m08), 5 (kq1b64), 6 (kq2b64), 7 (kce1), 8 (KRN2), 9 (ls3e20), 10 "
                              "(ar5c10), 11 (ar5c10) and 12 (ar5c10)";
    constexpr unsigned KQ2 = 5;   // the device the byte code programs, from 0
    struct CASE
    {
        const char* what;
        std::string file;          // the file played
        const char* ops;
        std::string line;          // pgmrun's last line
        bool programmed_before = false;   // the byte code programmed the board in a run before
    };
    const CASE cases[] = {
        {"a flipped byte", "flipped.jbc", "0x3",
         "pgmrun: byte-code file " + m_dir.file("flipped.jbc") + " failed in the player: CRC mismatch"},
        {"cut short in its header", "header.jbc", "0x3",
         "pgmrun: " + m_dir.file("header.jbc") + " is cut short: its 40 bytes end before the byte code its header "
         "describes (copy the whole file again)"},
        {"cut short in the middle", "half.jbc", "0x3",
         "pgmrun: " + m_dir.file("half.jbc") + " is cut short: its " + std::to_string(byte_code.size() / 2) +
             " bytes end before the byte code its header describes (copy the whole file again)"},
        {"a verify of a fresh board", "board.jbc", "0x2",
         "pgmrun: byte-code file " + m_dir.file("board.jbc") + " failed while verifying " + chain},
        {"a blank-check after a program", "board.jbc", "0x4",
         "pgmrun: byte-code file " + m_dir.file("board.jbc") + " failed while blank-checking " + chain, true},
    };
    const std::map<std::string, std::string> files = {{"flipped.jbc", flipped},
                                                      {"header.jbc", byte_code.substr(0, 40)},
                                                      {"half.jbc", byte_code.substr(0, byte_code.size() / 2)},
                                                      {"board.jbc", byte_code}};
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.what);
        sim_install_world_text(sim_default_hardware_text());
        const std::map<std::string, std::string> fresh = sim_state_fields(sim_world().cable(0));
        if (c.programmed_before)
        {
            ASSERT_EQ(pgmtest_pgmrun({"engage", play(c.file, files.at(c.file), "0x1")}).exit_code, 0);
        }
        const std::map<std::string, std::string> before = sim_state_fields(sim_world().cable(0));
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"engage", play(c.file, files.at(c.file), c.ops)});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_TRUE(run.errors.ends_with("\n" + c.line + "\n")) << run.errors;
        const std::map<std::string, std::string> after = sim_state_fields(sim_world().cable(0));
        EXPECT_EQ(sim_changed_devices(sim_changed_fields(before, after)), std::set<unsigned>{})
            << "a failed play wrote nothing";
        // The blank-check failed on what the program before left in the KQ2 CPLD.
        EXPECT_EQ(sim_changed_devices(sim_changed_fields(fresh, after)),
                  c.programmed_before ? std::set<unsigned>{KQ2} : std::set<unsigned>{});
    }

    // STAPL text: the player's set-up posts its own words first, and pgmrun's line names the file.
    sim_install_world_text(sim_default_hardware_text());
    const PGMTEST_PGMRUN_RESULT text = pgmtest_pgmrun(
        {"engage", play("text.jam", "NOTE \"CREATOR\" \"x\";\nACTION PROGRAM = DO_PROGRAM;\n", "0x1")});
    EXPECT_TRUE(contains(text.output, "Info (209005): Programming status: Current hardware doesn't support security "
                                      "key programming")) << text.output;
    EXPECT_TRUE(text.errors.ends_with("pgmrun: " + m_dir.file("text.jam") + " is not STAPL byte code: the byte-code "
                                      "player plays compiled byte code only; the STAPL text of a .jam file (as pgmrun "
                                      "export writes it) is not compiled here\n")) << text.errors;

    // A region the FPGA has no reconfiguration IP for fails after its configuration succeeded.
    sim_install_world_text("cable \"Lab [USB-1]\" features=0x1\ndevice sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n");
    const PGMTEST_PGMRUN_RESULT region = pgmtest_pgmrun(
        {"engage", write("region.cdf", "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x1 file=\"" + example("blinky.sof") +
                                           "\" pr_ops=0x1 pr_file=\"" + example("region.rbf") + "\"\n")});
    EXPECT_TRUE(contains(region.output, "Configuration succeeded")) << region.output;
    EXPECT_TRUE(region.errors.starts_with("Error (12896): Partial Reconfiguration status: Cannot recognize Partial "
                                          "Reconfiguration IP in the device chain.\n")) << region.errors;
    EXPECT_TRUE(region.errors.ends_with("\npgmrun: device 1 (ar5c10) failed while reconfiguring a region\n"))
        << region.errors;
    const auto& fpga = dynamic_cast<const SIM_SRAM_FPGA&>(sim_world().cable(0).chain().device(0));
    EXPECT_TRUE(fpga.configuration().user_mode());
}

// A cable unplugged during a run fails each later call of the run alike: its cause is told once,
// and the last line of engage and of program-device says that the cable failed.
TEST_F(PGMRUN_RUN_ACCOUNT_ROADS_TEST, AnUnpluggedCableIsToldOnceAndEachRoadSaysTheCableFailed)
{
    const std::string on_cable = "pgmrun: the run failed on cable Lab [USB-1], not on a device\n";
    const std::string krn2 = "device krn2 name=KRN2 idcode=0x0E0030DD ir=10\n";
    const std::vector<std::string> roads[] = {
        {"engage", write("krn2.cdf", "PGMCDF 1\nmode JTAG\ndevice KRN2 ops=0x83 file=\"" + example("serial_config.pof") +
                                         "\"\n")},
        {"program-device", "1", example("serial_config.pof")},
    };
    for (const std::vector<std::string>& road : roads)
    {
        SCOPED_TRACE(road[0]);
        sim_install_world_text("cable \"Lab [USB-1]\" features=0x1 gone_after=20\n" + krn2);
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun(road);
        EXPECT_EQ(run.exit_code, 1);
        std::size_t told = 0;
        for (std::size_t at = run.errors.find("Error (209037)"); at != std::string::npos;
             at = run.errors.find("Error (209037)", at + 1))
            ++told;
        EXPECT_EQ(told, 1u) << run.errors;
        EXPECT_TRUE(run.errors.ends_with(on_cable)) << run.errors;
    }
}

// A cable unplugged at any call of the chain check before a device without an IDCODE is defined,
// defined or read again, or before program-device's own scan (its engine then posts a bare 209029,
// "Can't invoke Programmer"): whatever the engine posts, or nothing, the last line says the cable
// failed, and the FPGA after it was not configured.
TEST_F(PGMRUN_RUN_ACCOUNT_ROADS_TEST, AnUnplugDuringTheChainCheckEndsInTheCableLine)
{
    const std::string cdf = write("noid.cdf", "PGMCDF 1\nmode JTAG\ndevice NOID ir=8 ops=0x0\ndevice ar5c10 ops=0x1 file=\"" +
                                                  example("blinky.sof") + "\"\n");
    const std::vector<std::string> roads[] = {{"engage", cdf}, {"program-device", "2", example("blinky.sof")}};
    for (const std::vector<std::string>& road : roads)
        for (int calls = 1; calls <= 6; ++calls)
        {
            SCOPED_TRACE(road[0] + " " + std::to_string(calls));
            sim_install_world_text("cable \"Lab [USB-1]\" features=0x1 gone_after=" + std::to_string(calls) +
                                   "\ndevice generic name=NOID ir=8\ndevice sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n");
            const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun(road);
            EXPECT_EQ(run.exit_code, 1);
            EXPECT_TRUE(run.errors.ends_with("pgmrun: the run failed on cable Lab [USB-1], not on a device\n"))
                << run.errors;
            const auto& fpga = dynamic_cast<const SIM_SRAM_FPGA&>(sim_world().cable(0).chain().device(1));
            EXPECT_FALSE(fpga.configuration().user_mode());
        }
}

// A failure whose error names no device is the device of the engine's stage under way (not the one
// the messages named last), with what that stage did; a stage of several devices names those of
// them not done. Before the last line, each position whose work the engine recorded as finished is
// named with it. The devices hold what the lines say: the one that failed is as it was, or as the
// stage left it, and a finished one holds its file as a run of it alone leaves it.
TEST_F(PGMRUN_RUN_ACCOUNT_ROADS_TEST, AFailureNamesTheDeviceOfTheEnginesStageAndWhatTheRunFinished)
{
    const std::string lab = "cable \"Lab [USB-1]\" features=0xB\n";
    const std::string fpga = "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n";
    const std::string zeb = "device zebii_cpld name=zb2c240 idcode=0x020A10DD ir=10";
    const std::string kq1 = "device kq1_cpld name=kq1b64 idcode=0x01700B65 ir=10\n";
    const auto line = [](const std::string& device, const char* ops, const char* file) {
        return "device " + device + " ops=" + ops + " file=\"" + example(file) + "\"\n";
    };
    const std::string blinky = line("ar5c10", "0x1", "blinky.sof");
    const std::string cpld = line("zb2c240", "0x3", "flash_cpld.pof");
    const std::string product_term = line("kq1b64", "0x3", "product_term.pof");
    const std::vector<std::string> parts = sim_default_world_parts();
    std::string protected_flash = "PGMCDF 1\nmode JTAG\n";
    for (std::size_t p = 0; p < parts.size(); ++p)
        protected_flash += p == 1   ? line("zb2c240", "0x1", "flash_cpld.pof")
                           : p == 4 ? line("kq1b64", "0x1", "product_term.pof")
                           : p == 9 ? "device ar5c10 ops=0x1 child0=0x3 file=\"" + example("serial_flash.pof") + "\"\n"
                                    : "device " + parts[p] + " ops=0x0\n";
    struct CASE
    {
        const char* what;
        std::string hardware;
        std::string description;
        std::vector<std::string> lines;    // pgmrun's lines after the engine's, the last one last
        std::set<unsigned> changed;        // the chain positions (from 0) whose models changed
        std::string untouched = "-";       // the fields of the flash the failed stage was to write
        unsigned product_term = UINT_MAX;  // the position of a product-term CPLD programmed before it
        std::string before;                // a run on the same board first
    };
    const std::vector<CASE> cases = {
        {"the CPLD after the FPGA's configuration stops answering", lab + fpga + zeb + " stops_answering=3\n",
         "PGMCDF 1\nmode JTAG\n" + blinky + cpld,
         {"pgmrun: device 1 (ar5c10) holds its new design but was not started: the run stopped before the start-up "
          "of the devices it configured",
          "pgmrun: device 2 (zb2c240) failed"},
         {0}, "-", UINT_MAX, ""},
        {"the CPLD's verify fails after the product-term CPLD was programmed and verified",
         lab + fpga + zeb + " fail_program=1\n" + kq1, "PGMCDF 1\nmode JTAG\n" + blinky + cpld + product_term,
         {"pgmrun: device 1 (ar5c10) holds its new design but was not started: the run stopped before the start-up "
          "of the devices it configured",
          "pgmrun: device 3 (kq1b64): programmed and verified before the run failed, without its done bits: the run "
          "stopped before the end stage that writes them",
          "pgmrun: device 2 (zb2c240) failed while verifying"},
         {0, 2}, "-", 2, ""},
        {"a protected serial flash behind its loader, the CPLDs programmed before",
         default_world_with("node sfl type=4 version=1 flash=KRNS1", " status=0x1C"), protected_flash,
         {"pgmrun: device 2 (zb2c240): programmed before the run failed",
          "pgmrun: device 5 (kq1b64): programmed before the run failed",
          "pgmrun: device 10 (ar5c10) failed while erasing"},
         {1, 4, 9}, "d9.node0.", UINT_MAX, ""},
        {"a protected flash on the active-serial header", lab + fpga + "active_serial flash=KRNS1 status=0x1C\n",
         "PGMCDF 1\nmode AS\n" + line("ksc1", "0x3", "active_serial.pof"), {"pgmrun: device 1 (ksc1) failed while erasing"},
         {}, "as.", UINT_MAX, ""},
        {"a stage of two CPLDs, one of which stops answering", lab + fpga + zeb + "\n" + zeb + " stops_answering=3\n",
         "PGMCDF 1\nmode JTAG\n" + blinky + cpld + cpld,
         {"pgmrun: device 1 (ar5c10) holds its new design but was not started: the run stopped before the start-up "
          "of the devices it configured",
          "pgmrun: the run failed on device 2 (zb2c240) or 3 (zb2c240)"},
         {0}, "-", UINT_MAX, ""},
        {"a blank-check of the SDM device's flash the run before programmed", sim_default_hardware_text(),
         "PGMCDF 1\nmode JTAG\n" + standing_by(0, 2) + "device ts1s40 ops=0x0 child0=0x4 file=\"" +
             example("sdm_flash.pof") + "\"\n" + standing_by(3),
         {"pgmrun: device 3 (ts1s40) failed while blank-checking"}, {}, "d2.",
         UINT_MAX,
         "PGMCDF 1\nmode JTAG\n" + standing_by(0, 2) + "device ts1s40 ops=0x0 child0=0x3 file=\"" +
             example("sdm_flash.pof") + "\"\n" + standing_by(3)},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.what);
        sim_install_world_text(c.hardware);
        if (!c.before.empty())
        {
            ASSERT_EQ(pgmtest_pgmrun({"engage", write("before.cdf", c.before)}).exit_code, 0);
        }
        const std::map<std::string, std::string> before = sim_state_fields(sim_world().cable(0));
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"engage", write("failing.cdf", c.description)});
        EXPECT_EQ(run.exit_code, 1);
        std::string ours;
        std::istringstream errors(run.errors);
        for (std::string text; std::getline(errors, text);)
            if (text.rfind("pgmrun: ", 0) == 0)
                ours += text + "\n";
        std::string expected;
        for (const std::string& text : c.lines)
            expected += text + "\n";
        EXPECT_EQ(ours, expected) << run.output << run.errors;
        const std::map<std::string, std::string> after = sim_state_fields(sim_world().cable(0));
        const std::set<std::string> changed = sim_changed_fields(before, after);
        EXPECT_EQ(sim_changed_devices(changed), c.changed) << testing::PrintToString(changed);
        for (const std::string& field : changed)
            EXPECT_NE(field.rfind(c.untouched, 0), 0u) << field << " changed";
        if (c.product_term == UINT_MAX)
            continue;
        // It holds every row a run of its line alone leaves, but the first: the program-done column,
        // which that run's end stage writes.
        const auto rows_of = [](std::size_t position) {
            const auto& array = dynamic_cast<const SIM_KQ1_CPLD&>(sim_world().cable(0).chain().device(position));
            std::vector<std::string> rows;
            for (std::size_t r = 0; r < array.n_rows(); ++r)
            {
                std::vector<std::uint8_t> row((array.row(r).size() + 7) / 8);
                array.row(r).copy_to_bytes(0, array.row(r).size(), row.data());
                rows.emplace_back(row.begin(), row.end());
            }
            return rows;
        };
        const std::vector<std::string> left = rows_of(c.product_term);
        sim_install_world_text(lab + kq1);
        ASSERT_EQ(pgmtest_pgmrun({"engage", write("alone.cdf", "PGMCDF 1\nmode JTAG\n" + product_term)}).exit_code, 0);
        const std::vector<std::string> alone = rows_of(0);
        ASSERT_EQ(left.size(), alone.size());
        EXPECT_NE(left[0], alone[0]);
        for (std::size_t r = 1; r < left.size(); ++r)
            EXPECT_EQ(left[r], alone[r]) << "row " << r;
    }
}

// After a successful run, each position asked for work gets pgmrun's line from the engine's record:
// what its stages did, and each operation asked that no stage did. The devices the lines name as
// changed are the ones whose models changed, and no other. The README says what each example run
// does.
TEST_F(PGMRUN_RUN_ACCOUNT_ROADS_TEST, TheLineAfterTheRunSaysWhatTheEngineDid)
{
    std::ofstream(m_dir.file("rows.fuse")) << "PGMFUSE 1\nrow 0 8 0x1\n";
    const std::string fuse_line = "device ts1s40 ops=0x0 fuse_ops=0x1 fuse0=\"" + m_dir.file("rows.fuse") + "\"";
    std::string fuses = "PGMCDF 1\nmode JTAG\n";
    for (const std::string& part : sim_default_world_parts())
        fuses += (part == "ts1s40" ? fuse_line : "device " + part + " ops=0x0") + "\n";
    // A secure of a product-term CPLD over JTAG, which the byte code plays within its program.
    const std::string secured = "PGMCDF 1\nmode JTAG\n" + standing_by(0, 5) + "device kq2b64 ops=0x11 file=\"" +
                                example("product_term_kq2.pof") + "\"\n" + standing_by(6);
    struct CASE
    {
        std::vector<std::string> args;   // after "engage"
        std::vector<std::string> lines;  // pgmrun's lines of the run, in order
        std::set<unsigned> changed;      // the positions (from 0) whose models the run changed
    };
    // The fuse program last: its fuse is checked in the world it ran on.
    const CASE cases[] = {
        {{example("sdm_flash.cdf")}, {"pgmrun: device 3 (ts1s40): flash block 0 programmed and verified"}, {2}},
        {{example("byte_code.cdf")},
         {"pgmrun: " + example("kq2_board.jbc") + " (byte code) played on the chain: programmed and verified"},
         {5}},
        {{example("qspi_loader.cdf"), "--cable", "usb-q"},
         {"pgmrun: device 1 (ar5c10): configured; flash block 0 programmed and verified"},
         {}},
        {{example("default_world.cdf")},
         {"pgmrun: device 1 (ar5c10): configured; region reconfigured", "pgmrun: device 3 (ts1s40): configured",
          "pgmrun: device 5 (kq1b64): programmed and verified", "pgmrun: device 6 (kq2b64): programmed and verified",
          "pgmrun: device 9 (ls3e20): key programmed",
          "pgmrun: device 10 (ar5c10): configured; flash block 0 programmed and verified"},
         {0, 2, 4, 5, 8, 9}},
        {{write("secured.cdf", secured)}, {"pgmrun: device 6 (kq2b64): programmed and secured"}, {5}},
        {{write("fuses.cdf", fuses)}, {"pgmrun: device 3 (ts1s40): fuses programmed"}, {2}},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.args[0]);
        sim_install_world_text(sim_default_hardware_text());
        const std::map<std::string, std::string> before = sim_state_fields(sim_world().cable(0));
        std::vector<std::string> args{"engage"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun(args);
        ASSERT_EQ(run.exit_code, 0) << run.output << run.errors;
        std::vector<std::string> lines;
        for (std::size_t at = run.output.find("pgmrun: "); at != std::string::npos; at = run.output.find("pgmrun: ", at + 1))
            lines.push_back(run.output.substr(at, run.output.find('\n', at) - at));
        EXPECT_EQ(lines, c.lines) << run.output;
        EXPECT_EQ(sim_changed_devices(sim_changed_fields(before, sim_state_fields(sim_world().cable(0)))), c.changed);
    }
    // The fuse the last line reports is the device's now.
    const auto& sdm = dynamic_cast<SIM_SDM_DEVICE&>(sim_world().cable(0).chain().device(2)).state();
    EXPECT_EQ(sdm.fuse_banks.at(0).at(8), 0x1u);
}
} // namespace pgmrun_run_account
