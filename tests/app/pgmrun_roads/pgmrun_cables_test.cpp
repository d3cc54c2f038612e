// pgmrun cables, in-process on the virtual clock: with --flash, the flash behind the default world's
// loader FPGAs once a run has configured them, and behind its SDM device; before that, the loader
// FPGAs named as not configured. A socket cable says what sits in its socket.
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "platform/sim/sim_hardware_file.h"
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "support/sim_state_fields.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace
{
constexpr const char* FLASH_LINE_INDENT = "         ";
constexpr const char* NOT_CONFIGURED = "flash: no flash loader IP runs in it (not configured with a loader design)";

class PGMRUN_CABLES_TEST : public PGMTEST_ROAD_TEST<>
{
protected:
    // The line below the row of a device index of the listing's cable, "" when there is none.
    static std::string line_under(const std::string& listing, const std::string& cable, unsigned index)
    {
        std::istringstream lines(listing.substr(listing.find(cable)));
        const std::string row = "  " + std::to_string(index) + std::string(7 - std::to_string(index).size(), ' ');
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(row, 0) == 0)
                return std::getline(lines, line) && line.rfind(FLASH_LINE_INDENT, 0) == 0 ? line.substr(9) : "";
        return "";
    }
};
} // namespace

TEST_F(PGMRUN_CABLES_TEST, FlashBehindEachLoaderOnceConfiguredAndBehindTheSdm)
{
    sim_install_world_text(sim_default_hardware_text());
    const PGMTEST_PGMRUN_RESULT before = pgmtest_pgmrun({"cables", "--flash"});
    ASSERT_EQ(before.exit_code, 0) << before.errors;
    for (unsigned index : {1u, 10u, 11u, 12u})
        EXPECT_EQ(line_under(before.output, "USB-Zapline", index), NOT_CONFIGURED) << index;
    EXPECT_EQ(line_under(before.output, "USB-QSPI", 1), NOT_CONFIGURED);

    // The example runs configure the loader FPGAs with their loader designs.
    ASSERT_EQ(pgmtest_pgmrun({"engage", example("flash_loaders.cdf")}).exit_code, 0);
    ASSERT_EQ(pgmtest_pgmrun({"engage", example("qspi_loader.cdf"), "--cable", "usb-q"}).exit_code, 0);
    const PGMTEST_PGMRUN_RESULT after = pgmtest_pgmrun({"cables", "--flash"});
    ASSERT_EQ(after.exit_code, 0) << after.errors;
    EXPECT_EQ(after.errors, "");
    EXPECT_EQ(line_under(after.output, "USB-Zapline", 1), NOT_CONFIGURED);
    EXPECT_EQ(line_under(after.output, "USB-Zapline", 2), "") << "a CPLD has no loader";
    EXPECT_EQ(line_under(after.output, "USB-Zapline", 3), "flash behind its SDM: quad-SPI QSPI64, SD/MMC none; SDM status good");
    EXPECT_EQ(line_under(after.output, "USB-Zapline", 10), "flash behind its serial flash loader: KRNS1");
    EXPECT_EQ(line_under(after.output, "USB-Zapline", 11), "flash behind its parallel flash loader: CFI_16Mb");
    EXPECT_EQ(line_under(after.output, "USB-Zapline", 12), "flash behind its NAND flash loader: NAND_128Mb");
    EXPECT_EQ(line_under(after.output, "USB-QSPI", 1), "flash behind its quad-SPI flash loader: QSPI_128Mb*2");
}

TEST_F(PGMRUN_CABLES_TEST, SocketCablesSayWhatSitsInTheirSockets)
{
    constexpr const char* CONTINUITY =
        "Adapter 0x31: a pin in the socket has no continuity: a device turned round, several devices or a bent pin";
    struct CASE
    {
        const char* world;
        const char* says;
    };
    const CASE cases[] = {
        {"adapter id=0x31\nsocket_device krn1 name=krn1c4 candidate=1\n",
         "Adapter 0x31: krn1c4 in the socket (silicon ID KRN1C4B"},
        {"adapter id=0x21\nsocket_device kq2 name=kq2b64\n", "Adapter 0x21: kq2b64 in the socket (silicon ID "},
        {"adapter id=0x31 socket=empty\n", "Adapter 0x31: the socket is empty"},
        {"adapter id=0x21 socket=empty\n", "Adapter 0x21: the socket is empty"},
        // The continuity check tells several devices apart only for parts whose pins show them; for
        // these a device turned round and several devices both break the continuity.
        {"adapter id=0x31 socket=several\nsocket_device krn1 name=krn1c4\n", CONTINUITY},
        {"adapter id=0x31 socket=backwards\nsocket_device krn1 name=krn1c4\n", CONTINUITY},
        {"adapter id=0x21 socket=backwards\nsocket_device kq2 name=kq2b64\n", "Adapter 0x21: a pin in the socket"},
        {"adapter id=0x41\n", "Adapter 0x41: pgmrun does not look into its socket"},
    };
    for (const CASE& c : cases)
    {
        sim_install_world_text(std::string("cable \"Socket [USB-1]\" features=0x5\n") + c.world);
        const PGMTEST_PGMRUN_RESULT listed = pgmtest_pgmrun({"cables"});
        EXPECT_EQ(listed.exit_code, 0) << c.world;
        EXPECT_NE(listed.output.find("  " + std::string(c.says)), std::string::npos) << c.world << listed.output;
        EXPECT_EQ(listed.output.find("No devices on the chain"), std::string::npos) << c.world;
    }
}

// A TAP whose IR length the JTAG server does not know (no IDCODE, or one it knows no length for),
// and a TAP it hides, are listed with how a run learns the length: program-device measures it when
// the chain leaves that length to an ID-less device alone, else a chain description gives it with
// ir= (the length the chain leaves it, when it leaves it to that TAP alone). The listing changes no
// device, and the road it names configures the SDM device after it.
TEST_F(PGMRUN_CABLES_TEST, ATapOfUnknownLengthIsListedWithTheRoadThatLearnsIt)
{
    const std::string cable = "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n";
    const std::string ar5c10 = "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n";
    const std::string ts1s40 = "device sdm name=ts1s40 idcode=0x0341A0DD ir=10\n";
    const auto idless = [](unsigned bits) { return "device generic name=NOID ir=" + std::to_string(bits) + "\n"; };
    const std::string unknown = "  2      unknown           none        unknown  ";
    struct CASE
    {
        std::string world;
        std::string row;                 // the row of the TAP, whole
        std::vector<std::string> road;   // what the row names, run on the board; the description for engage
    };
    PGMTEST_TEMP_DIR dir;
    const auto description = [&](const std::string& name, const std::string& lines) {
        std::ofstream(dir.file(name)) << "PGMCDF 1\nmode JTAG\n" << lines << "device ts1s40 ops=0x1 file=\""
                                      << example("sdm_design.sof") << "\"\n";
        return dir.file(name);
    };
    const CASE cases[] = {
        {cable + ar5c10 + idless(8) + ts1s40,
         unknown + "(no IDCODE: program-device measures its length, 8 bits; a chain description gives it as ir=8)",
         {"program-device", "3", example("sdm_design.sof")}},
        {cable + idless(8) + idless(4) + ts1s40,
         unknown + "(no IDCODE, and the chain's instruction registers do not tell its length: pgmrun engage runs past "
                   "it from a chain description that gives its ir=)",
         {"engage", description("idless.cdf", "device BOARD_CPLD ir=8 ops=0x0\ndevice CPLD2 ir=4 ops=0x0\n")}},
        {cable + ar5c10 + "device generic name=ODD idcode=0x12345679 ir=7 known=0\n" + ts1s40,
         "  2      unknown           0x12345679  unknown  (the JTAG server knows no length for its IDCODE; the chain's "
         "instruction registers leave it 7 bits: a chain description gives it as ir=7 under a name of its own)",
         {"engage", description("odd.cdf", "device ar5c10 ops=0x0\ndevice BOARD_CHIP ir=7 ops=0x0\n")}},
        {cable + "device generic name=CPLD idcode=0x1234567B ir=8\n" + "device sram_fpga name=ar5c10 idcode=0x020B10DD "
                 "ir=10 known=0\n" + ts1s40,
         "  2      ar5c10            0x020B10DD  unknown  (the JTAG server knows no length for its IDCODE; the device "
         "database gives it 10 bits: a chain description gives it as ir=10 under a name of its own)",
         {"engage", description("known.cdf", "device BOARD_CPLD ir=8 ops=0x0\ndevice MY_FPGA ir=10 ops=0x0\n")}},
        {cable + ar5c10 + "device dummy name=DAP idcode=0x4BA00477 ir=4 idcode_instruction=0xE\n" + ts1s40,
         "  -      unknown           0x4BA00477  4  (hidden by the JTAG server: a chain description gives it as "
         "device PGM_DUMMY_PART ir=4 ops=0x0)",
         {"engage", description("hidden.cdf", "device ar5c10 ops=0x0\ndevice PGM_DUMMY_PART ir=4 ops=0x0\n")}},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.world);
        sim_install_world_text(c.world);
        const std::map<std::string, std::string> before = sim_state_fields(sim_world().cable(0));
        const PGMTEST_PGMRUN_RESULT listed = pgmtest_pgmrun({"cables"});
        EXPECT_EQ(listed.exit_code, 0) << listed.errors;
        std::istringstream lines(listed.output);
        std::string row;
        while (std::getline(lines, row) && row.rfind(c.row.substr(0, 9), 0) != 0)
        {
        }
        EXPECT_EQ(row, c.row) << listed.output;
        EXPECT_EQ(sim_changed_fields(before, sim_state_fields(sim_world().cable(0))), std::set<std::string>{});

        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun(c.road);
        EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
        auto& sdm = dynamic_cast<SIM_SDM_DEVICE&>(sim_world().cable(0).chain().device(2));
        EXPECT_TRUE(sdm.state().conf_done()) << run.output << run.errors;
    }
}

// A cable with a passive-serial port lists the port's devices after its JTAG chain, numbered as a
// chain description of mode PS numbers them, whatever else the JTAG chain holds; a cable without
// JTAG lists its port too, and a cable without the port lists none.
TEST_F(PGMRUN_CABLES_TEST, APassiveSerialPortIsListedAsAChainDescriptionNumbersIt)
{
    const std::string ps_fpga = "device ps_fpga name=ar5c10 idcode=0x020B10DD ir=10\n";
    const std::string cpld = "device generic name=BOARD_CPLD idcode=0x12345679 ir=8\n";
    const std::string port = "  Passive-serial port (a chain description of mode PS numbers its devices so):\n";
    struct CASE
    {
        std::string world;
        std::string ends;   // how the cable's listing ends
    };
    const CASE cases[] = {
        {"cable \"Lab [USB-1]\" features=0x3\n" + cpld + ps_fpga + cpld +
             "device generic name=PS_CHIP idcode=0x1234567B ir=10 ps_bits=64\n" + ps_fpga,
         "  5      ar5c10            0x020B10DD  10\n" + port + "  1      ar5c10\n  2      PS_CHIP\n  3      ar5c10\n"},
        {"cable \"Lab [USB-1]\" features=0x2\n" + ps_fpga, "  No JTAG chain: the cable has no JTAG feature\n" + port +
                                                               "  1      ar5c10\n"},
        {"cable \"Lab [USB-1]\" features=0x3\n" + cpld, "  1      unknown           0x12345679  8\n"
                                                        "  Passive-serial port: no devices\n"},
        {"cable \"Lab [USB-1]\" features=0x1\n" + ps_fpga, "  1      ar5c10            0x020B10DD  10\n"},
    };
    for (const CASE& c : cases)
    {
        sim_install_world_text(c.world);
        const PGMTEST_PGMRUN_RESULT listed = pgmtest_pgmrun({"cables"});
        EXPECT_EQ(listed.exit_code, 0) << c.world << listed.errors;
        EXPECT_GE(listed.output.size(), c.ends.size());
        EXPECT_EQ(listed.output.substr(listed.output.size() - std::min(listed.output.size(), c.ends.size())), c.ends)
            << c.world << listed.output;
    }
}

// Two TAPs with one IDCODE and different IR lengths: the JTAG server knows one length for the IDCODE,
// so its scan of the chain fails; pgmrun cables and a run on the chain name the TAPs, the length the
// server takes and the bits the chain leaves them.
TEST_F(PGMRUN_CABLES_TEST, TapsOfOneIdcodeAndDifferentLengthsAreNamedWhereTheScanFails)
{
    sim_install_world_text("cable \"Lab [USB-1]\" features=0x1\n"
                           "device generic name=ar5c10 idcode=0x020B10DD ir=10\n"
                           "device generic name=BOARD_CPLD idcode=0x12345679 ir=8\n"
                           "device generic name=ar5c10 idcode=0x020B10DD ir=14\n");
    const std::string why = "its instruction registers are 32 bits long in all, where the lengths the JTAG server "
                            "knows for its TAPs add up to 28; devices 1 and 3 answer with one IDCODE, 0x020B10DD, "
                            "which it knows as 10 bits long, so it takes them as 20 bits together where the chain "
                            "leaves them 24: TAPs of one IDCODE with different lengths cannot be scanned\n";
    const PGMTEST_PGMRUN_RESULT listed = pgmtest_pgmrun({"cables"});
    EXPECT_EQ(listed.exit_code, 1);
    EXPECT_EQ(listed.errors, "  Unable to read the device chain (JTAG client error 87): " + why);

    PGMTEST_TEMP_DIR dir;
    std::ofstream(dir.file("board.cdf")) << "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x1 file=\""
                                         << example("blinky.sof") << "\"\ndevice BOARD_CPLD ir=8 ops=0x0\n"
                                         << "device ar5c10 ops=0x0\n";
    struct ROAD
    {
        std::vector<std::string> args;
        const char* error;   // the engine's message of the failed scan
    };
    const ROAD roads[] = {
        {{"engage", dir.file("board.cdf")}, "Error (209040): Can't access JTAG chain"},
        {{"program-device", "1", example("blinky.sof")}, "Error (209029): Can't invoke Programmer to configure device"},
    };
    for (const ROAD& road : roads)
    {
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun(road.args);
        EXPECT_EQ(run.exit_code, 1) << road.args[0];
        const std::string said = run.output + run.errors;
        EXPECT_NE(said.find(road.error), std::string::npos) << said;
        EXPECT_NE(said.find("pgmrun: the JTAG server cannot scan the chain of Lab [USB-1]: " + why), std::string::npos)
            << said;
    }
}
