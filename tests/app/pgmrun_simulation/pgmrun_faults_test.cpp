// The faults and presets of the hardware description file, each run through `pgmrun engage` as a
// user would: cable, chain and device faults; the NAND flash behind its loader; the serial flashes
// behind a serial flash loader; the erase and program faults of the CPLDs and configuration devices;
// an SDM device's PUF data and certificates; and a device that never finishes, which fails at its
// time-out on the simulated clock with its waiting lines shown.
#include "pgmrun_world.h"
#include "platform/corelib/corelib_fileio.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using RESULT = PGMTEST_PROCESS_RESULT;

// One run of a chain description on a hardware description: what it says and how it ends. A case
// with a first run programs the device (on a state kept from that run to the one checked).
struct FAULT_CASE
{
    std::string what;
    std::string hardware;
    std::string device_line;  // the chain description's device line, file paths of the examples
    std::string mode = "JTAG";
    std::string first_run;    // the device line of the run before, on the same state ("": none)
    bool succeeds = false;
    std::vector<std::string> messages;
};

std::string description(const std::string& mode, const std::string& device_line)
{
    return "PGMCDF 1\nmode " + mode + "\n" + device_line + "\n";
}

void run_case(const FAULT_CASE& c)
{
    SCOPED_TRACE(c.what);
    PGMTEST_TEMP_DIR dir;
    pgmrun_write_text(dir.file("board.hw"), c.hardware);
    if (!c.first_run.empty())
    {
        pgmrun_write_text(dir.file("first.cdf"), description(c.mode, c.first_run));
        const RESULT first = pgmrun_on(dir.file("board.hw"), {"engage", dir.file("first.cdf")}, dir.file("state"));
        ASSERT_EQ(first.exit_code, 0) << first.output;
    }
    pgmrun_write_text(dir.file("board.cdf"), description(c.mode, c.device_line));
    const RESULT run = pgmrun_on(dir.file("board.hw"), {"engage", dir.file("board.cdf")}, dir.file("state"));
    EXPECT_EQ(run.exit_code, c.succeeds ? 0 : 1) << run.output;
    EXPECT_EQ(pgmrun_says(run, "(209011)"), c.succeeds) << run.output;
    for (const std::string& message : c.messages)
        EXPECT_TRUE(pgmrun_says(run, message)) << message << "\n" << run.output;
}

// A device line of the examples' files: `part ops=OPS file="<example>"` and what follows.
std::string line(const std::string& part, const char* ops, const std::string& example, const std::string& more = "")
{
    return "device " + part + " ops=" + ops + " file=\"" + pgmrun_example(example) + "\"" + more;
}

const char* const LAB_CABLE = "cable \"Lab [USB-1]\" features=0x1";
const char* const LOADER_FPGA = "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10";

std::string lab(const std::string& lines) { return std::string(LAB_CABLE) + "\n" + lines + "\n"; }
} // namespace

TEST(PgmrunFaults, CableChainAndDeviceFaultsEndInTheirMessages)
{
    const std::string krn2 = "device krn2 name=KRN2 idcode=0x0E0030DD ir=10";
    const std::string program = line("KRN2", "0x83", "serial_config.pof");
    const FAULT_CASE cases[] = {
        {"another application holds the chain", "cable \"Lab [USB-1]\" features=0x1 in_use_by=\"Logic Probe\"\n" + krn2,
         program, "JTAG", "", false, {"Error (209035): Device chain in use"}},
        {"the cable is unplugged", "cable \"Lab [USB-1]\" features=0x1 gone_after=1\n" + krn2, program, "JTAG", "", false,
         {"Error (209037): JTAG Server can't access selected programming hardware"}},
        {"TDO stuck", "cable \"Lab [USB-1]\" features=0x1 broken=1\n" + krn2, program, "JTAG", "", false,
         {"Error (209040): Can't access JTAG chain"}},
        {"a device stops answering", lab(krn2 + " stops_answering=4"), program, "JTAG", "", false,
         {"Error (209052): Device not responding"}},
    };
    for (const FAULT_CASE& c : cases)
        run_case(c);
}

TEST(PgmrunFaults, NandFlashBehindItsLoader)
{
    const std::string node = std::string(LOADER_FPGA) + "\nnode npfl type=12 part=VN128S08 rba=8 ";
    const std::string program = line("ar5c10", "0x1", "nand_flash.pof", " child0=0x3");
    const FAULT_CASE cases[] = {
        // Blocks the flash cannot use are replaced from the reserved area, and the run succeeds.
        {"factory-bad blocks", lab(node + "bad_blocks=0,2"), program, "JTAG", "", true,
         {"Programming NAND flash replaced block address 64 to replace bad block address 0"}},
        {"a block whose erase fails", lab(node + "fail_erase=0"), program, "JTAG", "", true,
         {"Erasing the replaced block address 64 to replace the bad block address 0"}},
        {"a block whose program fails", lab(node + "fail_program=0"), program, "JTAG", "", true,
         {"Erasing NAND flash replaced block address 64 to replace bad block address 0"}},
        {"a bit that reads flipped", lab(node + "flip=0:0:17:2"), program, "JTAG", "", false,
         {"Error (209048): Verify (address 0x00000011) failure on device number 1"}},
        {"write protection", lab(node + "write_protect=1"), program, "JTAG", "", false, {"Error (209012)"}},
    };
    for (const FAULT_CASE& c : cases)
        run_case(c);
}

// A large-page NAND's own ECC, switched on by user setting 85, corrects one flipped bit in each
// 512-byte sector and asks for a rewrite; with it off, or with two flips in a sector, the verify
// sees the flip.
TEST(PgmrunFaults, LargePageNandCorrectsOneFlipPerSectorWithItsEccOn)
{
    struct CASE
    {
        const char* what;
        bool ecc_on;
        const char* flips;
        bool succeeds;
        const char* message;
    };
    const CASE cases[] = {
        {"one flip, ECC on", true, "0:0:17:2", true, "Info (209005): Programming status: Device recommends to rewrite"},
        {"one flip, ECC off", false, "0:0:17:2", false, "Error (209048): Verify (address 0x00000011) failure on device number 1"},
        {"a flip in each of two sectors, ECC on", true, "0:0:17:2,0:0:600:1", true, "Device recommends to rewrite"},
        {"two flips in one sector, ECC on", true, "0:0:17:2,0:0:300:1", false,
         "Error (209048): Verify (address 0x00000011) failure on device number 1"},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.what);
        PGMTEST_TEMP_DIR dir;
        pgmrun_write_text(dir.file("board.hw"), lab(std::string(LOADER_FPGA) +
                                                    "\nnode npfl type=12 part=VN512L08 rba=8 flip=" + c.flips));
        pgmrun_write_text(dir.file("pgm_settings.ini"), c.ecc_on ? "user.85=1\n" : "user.85=0\n");
        pgmrun_write_text(dir.file("board.cdf"),
                          description("JTAG", line("ar5c10", "0x1", "nand_flash.pof", " child0=0x3")));
        const RESULT run = pgmtest_run_process("env", {"PGM_SIM_HARDWARE=" + dir.file("board.hw"),
                                                       "PGM_SETTINGS_DIR=" + dir.path(), PGMRUN_PATH, "engage",
                                                       dir.file("board.cdf")});
        EXPECT_EQ(run.exit_code, c.succeeds ? 0 : 1) << run.output;
        EXPECT_EQ(pgmrun_says(run, "(209011)"), c.succeeds) << run.output;
        EXPECT_TRUE(pgmrun_says(run, c.message)) << run.output;
        EXPECT_EQ(pgmrun_says(run, "Device recommends to rewrite"), c.succeeds) << run.output;
    }
}

TEST(PgmrunFaults, SerialFlashesBehindTheirLoader)
{
    const std::string node = std::string(LOADER_FPGA) + "\nnode sfl type=4 ";
    const std::string program = line("ar5c10", "0x1", "serial_flash.pof", " child0=0x3");
    const FAULT_CASE cases[] = {
        {"a part per chip select", lab(node + "version=1 chip_selects=2 flashes=2 flash0=KRNS1 flash1=KRNS4"), program,
         "JTAG", "", false,
         {"Device 1 silicon ID is 0x10", "Device 1 silicon ID is 0x12",
          "Error (16280): Multiple serial flash devices at index 1 do not match"}},
        {"every sector protected", lab(node + "version=1 flash=KRNS1 status=0x1C"), program, "JTAG", "", false,
         {"Error (209077): Can't erase or program protected sectors in the KRNS/KRNQ device"}},
        {"two chip selects for a one-flash image of 1 Mbit",
         lab(node + "version=1 chip_selects=2 flashes=2 flash=KRNS1 status1=0x1C"), program, "JTAG", "", false,
         {"Error (209025)", "Error (16281): Device at index 1 only supports 256 Mb and larger serial flash devices"}},
        {"a flash that stays busy", lab(node + "version=2 flash=KRNS1 stays_busy=1"), program, "JTAG", "", false,
         {"Error (209012)"}},
        {"status reads a write stays busy", lab(node + "version=1 flash=KRNS1 busy_reads=40"), program, "JTAG", "", true,
         {}},
    };
    for (const FAULT_CASE& c : cases)
        run_case(c);
}

namespace
{
// The devices of the erase and program faults' cases, on a cable of their own.
const std::string KQ1 = "device kq1_cpld name=kq1b64 idcode=0x01700B65 ir=10 ";
const std::string KQ2 = "device kq2_cpld name=kq2b64 idcode=0x01710B65 ir=10 ";
const std::string FLASH_CPLD = "device zebii_cpld name=zb2c240 idcode=0x020A10DD ir=10 ";
const std::string FLASH_FPGA = "device flash_fpga name=zb10m08 idcode=0x031820DD ir=10 ";
const std::string KQ2_SOCKET = "cable \"Socket [USB-2]\" features=0x5\nadapter id=0x21\nsocket_device kq2 name=kq2b64 ";
const std::string KRN1_SOCKET = "cable \"Socket [USB-1]\" features=0x5\nadapter id=0x31\nsocket_device krn1 name=krn1c4 ";
} // namespace

// An erase that fails leaves what the device held: a first run programs it, the run checked erases
// and blank-checks it.
TEST(PgmrunFaults, EraseFaultsOfCpldsAndTheFlashFpga)
{
    const FAULT_CASE cases[] = {
        {"KQ1", lab(KQ1 + "fail_erase=1"), line("kq1b64", "0x84", "product_term.pof"), "JTAG",
         line("kq1b64", "0x3", "product_term.pof"), false, {"Error (209026): Blank-Check failed on device 1"}},
        // Over JTAG the erase runs within the program's action, which blank-checks before it writes.
        {"KQ2 on the chain", lab(KQ2 + "fail_erase=1"), line("kq2b64", "0x85", "product_term_kq2.pof"), "JTAG",
         line("kq2b64", "0x3", "product_term_kq2.pof"), false, {"Error (209002): Blank-Check failed on device"}},
        // In its socket too: an erase is asked for with a program, the bulk erase coming first.
        {"KQ2 in its socket", KQ2_SOCKET + "fail_erase=1\n", line("kq2b64", "0x85", "product_term_kq2.pof"),
         "JTAG_SOCKET", line("kq2b64", "0x3", "product_term_kq2.pof"), false,
         {"Error (209026): Blank-Check failed on device 1"}},
        {"flash CPLD", lab(FLASH_CPLD + "fail_erase=1"), line("zb2c240", "0x84", "flash_cpld.pof"), "JTAG",
         line("zb2c240", "0x3", "flash_cpld.pof"), false, {"Error (209048): Blank-Check failure on device number 1"}},
        {"flash FPGA", lab(FLASH_FPGA + "fail_erase=1"), line("zb10m08", "0x84", "flash_fpga.pof"), "JTAG",
         line("zb10m08", "0x3", "flash_fpga.pof"), false, {"Error (209048): Blank-Check failure on device number 1"}},
    };
    for (const FAULT_CASE& c : cases)
        run_case(c);
}

// A program that fails leaves the cells as they were, which the verify finds.
TEST(PgmrunFaults, ProgramFaultsOfCpldsAndConfigurationDevices)
{
    const FAULT_CASE cases[] = {
        {"KQ1", lab(KQ1 + "fail_program=1"), line("kq1b64", "0x3", "product_term.pof"), "JTAG", "", false,
         {"Error (209027): Verification failed for device number 1"}},
        {"KQ2 on the chain", lab(KQ2 + "fail_program=1"), line("kq2b64", "0x3", "product_term_kq2.pof"), "JTAG", "",
         false, {"Error (209000): Can't verify device"}},
        {"KQ2 in its socket", KQ2_SOCKET + "fail_program=1\n", line("kq2b64", "0x3", "product_term_kq2.pof"),
         "JTAG_SOCKET", "", false, {"Error (209027): Verification failed for device number 1"}},
        {"KRN1", KRN1_SOCKET + "fail_program=1\n", line("krn1c4", "0x3", "krn1.pof"), "JTAG_SOCKET", "", false,
         {"Info (209024): Programming device 1", "Error (209012)"}},
        {"flash CPLD", lab(FLASH_CPLD + "fail_program=1"), line("zb2c240", "0x3", "flash_cpld.pof"), "JTAG", "", false,
         {"Error (209048): Verify failure on device number 1"}},
    };
    for (const FAULT_CASE& c : cases)
        run_case(c);
}

// What the hardware description gives an SDM device comes back through an examine of its PUF data
// and an attestation run.
TEST(PgmrunFaults, SdmPufDataAndCertificatesAreReadBack)
{
    PGMTEST_TEMP_DIR dir;
    const std::string sdm = "device sdm name=ts1s40 idcode=0x0341A0DD ir=10";
    pgmrun_write_text(dir.file("board.hw"), lab(sdm + " puf=00112233445566778899 certs=1:6669726d,64:0102"));
    pgmrun_write_text(dir.file("blank.hw"), lab(sdm));
    const std::string read_back = "device ts1s40 ops=0x0 fuse_ops=0x8 fuse0=\"" + dir.file("device.puf") + "\"";
    const std::string attest = "device ts1s40 ops=0x0 fuse_ops=0x8 fuse0=\"" + dir.file("attest.der") +
                               "\" attestation=1 attestation_flow=1 attestation_certs=1,64";
    pgmrun_write_text(dir.file("puf.cdf"), description("JTAG", read_back));
    pgmrun_write_text(dir.file("attest.cdf"), description("JTAG", attest));

    // Without PUF data the device has nothing to give.
    EXPECT_EQ(pgmrun_on(dir.file("blank.hw"), {"engage", dir.file("puf.cdf")}).exit_code, 1);

    const RESULT puf = pgmrun_on(dir.file("board.hw"), {"engage", dir.file("puf.cdf")});
    EXPECT_EQ(puf.exit_code, 0) << puf.output;
    // "PUFD", the byte count, the layout, the bytes.
    EXPECT_EQ(pgmrun_read_text(dir.file("device.puf")),
              std::string("PUFD\x0a\0\0\0\x01\0\0\0\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99", 22));

    // A wrapped-key examine is made against a device-ID certificate: without ccert_file= or
    // ccert_type= there is none, and the run says so.
    const std::string wkey = "device ts1s40 ops=0x0 fuse_ops=0x8 fuse0=\"" + dir.file("device.wkey") + "\"";
    pgmrun_write_text(dir.file("wkey.cdf"), description("JTAG", wkey));
    const RESULT no_certificate = pgmrun_on(dir.file("board.hw"), {"engage", dir.file("wkey.cdf")});
    EXPECT_EQ(no_certificate.exit_code, 1) << no_certificate.output;
    EXPECT_TRUE(pgmrun_says(no_certificate,
                            "Error (291013): No device-ID compact certificate data to send to the device at index 1"))
        << no_certificate.output;

    // A type the device lacks fails the run, naming the type, and no type is written.
    pgmrun_write_text(dir.file("firmware_only.hw"), lab(sdm + " certs=1:6669726d"));
    const RESULT lacking = pgmrun_on(dir.file("firmware_only.hw"), {"engage", dir.file("attest.cdf")});
    EXPECT_EQ(lacking.exit_code, 1) << lacking.output;
    EXPECT_TRUE(pgmrun_says(
        lacking, "Error (291014): Device 1 (ts1s40) returned no attestation certificate type 64 (uds_iid_puf_alias) data"))
        << lacking.output;
    EXPECT_FALSE(pgmrun_says(lacking, "(209011)")) << lacking.output;
    EXPECT_FALSE(FIO_FILE_SYSTEM::exists(dir.file("attest_firmware.der")));

    const RESULT certificates = pgmrun_on(dir.file("board.hw"), {"engage", dir.file("attest.cdf")});
    EXPECT_EQ(certificates.exit_code, 0) << certificates.output;
    EXPECT_EQ(pgmrun_read_text(dir.file("attest_firmware.der")), "firm");
    EXPECT_EQ(pgmrun_read_text(dir.file("attest_uds_iid_puf_alias.der")), std::string("\x01\x02"));

    // Flow 0 (the default) creates and reloads the attestation and writes no file: the engine ends in
    // success, pgmrun's line says that no file was written and why, and the examine asked and not
    // done ends the run with exit status 1, its last line naming the flow.
    const std::string reload = "device ts1s40 ops=0x0 fuse_ops=0x8 fuse0=\"" + dir.file("reload.der") + "\" attestation=1";
    pgmrun_write_text(dir.file("reload.cdf"), description("JTAG", reload));
    const RESULT reloaded = pgmrun_on(dir.file("board.hw"), {"engage", dir.file("reload.cdf")});
    EXPECT_EQ(reloaded.exit_code, 1) << reloaded.output;
    EXPECT_TRUE(reloaded.output.ends_with("pgmrun: device 1 (ts1s40): fuse and key files examine not done "
                                          "(attestation_flow=0 (the default) creates and reloads the device's "
                                          "attestation and writes no file)\n"))
        << reloaded.output;
    EXPECT_TRUE(pgmrun_says(reloaded, "Info (209011): Successfully performed operation(s)")) << reloaded.output;
    EXPECT_TRUE(pgmrun_says(reloaded, "pgmrun: device 1 (ts1s40): no attestation file was written to " +
                                          dir.file("reload.der") + ": attestation_flow=0 (the default) creates and "
                                          "reloads the device's attestation and writes no file; attestation_flow=1 "
                                          "writes the certificates, 2 the certificate service's URLs\n"))
        << reloaded.output;
    EXPECT_FALSE(FIO_FILE_SYSTEM::exists(dir.file("reload.der")));
}

// On the simulated clock a loader that never grants its flash is waited for to the end of its
// time-out at once, its waiting lines shown; --real-time would give it its real time.
TEST(PgmrunFaults, ADeviceThatNeverFinishesFailsAtItsTimeOut)
{
    const FAULT_CASE never_granted = {
        "a parallel flash loader that never grants the flash bus",
        lab(std::string(LOADER_FPGA) + "\nnode pfl type=5 version=6 part=10 grant=0"),
        line("ar5c10", "0x1", "cfi_flash.pof", " child0=0x3"), "JTAG", "", false,
        {"not ready - waiting for pfl_flash_access_granted to be asserted",
         "Error (209064): Failed to get access to the flash interface"}};
    run_case(never_granted);
}
