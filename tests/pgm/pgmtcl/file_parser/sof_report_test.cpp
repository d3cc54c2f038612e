/*
 * Builds programming files in memory, writes them to a test folder and checks the report text that
 * the SOF and PMSF parsers give for them. Protobuf option records are filled field by field,
 * serialised into the primary or secondary record of a file and joined by named values such as
 * prog_mode. The table from sof_cases pairs such builders with the groups of rows expected, and
 * one test runs them all through the same steps. The SofReport fixture points the temporary path
 * at the test folder, so that each test can also check that no key file stays behind. Further
 * tests cover refused files, the owner key hash row and the lookup of named integers.
 */
#include "h/pgm_ddb_struct_auto_export.h"
#include "options.pb.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_pmsf.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_sof.h"
#include "pgm/pgmtcl/pgmtcl_owner_root_key_hash.h"
#include "platform/corelib/corelib_general.h"
#include "report_test_env.h"
#include "support/proglib_files.h"

#include <fmt/format.h>

#include <functional>

namespace {

// The UTF-8 bytes of the degree sign, kept as a string of their own because a hex escape takes in
// every hex digit after it: written in one literal, the "c" or "C" that follows in the rows would
// be read as part of the escape.
const std::string SOF_DEGREE = "\xC2\xB0";

// Goes through a string because protobuf serialises to one, while the file's record fields take
// bytes. A message with nothing set gives zero bytes, which leaves the record as empty as if it
// had never been assigned.
std::vector<std::uint8_t> serialized(const PB::OPTIONS& options)
{
    const std::string bytes = options.SerializeAsString();
    return {bytes.begin(), bytes.end()};
}

// An option record that has no device options but is not empty.
PB::OPTIONS without_device()
{
    PB::OPTIONS options;
    // One scalar is enough to make the serialised record non-empty, while has_device stays false
    // because mutable_device is never called.
    options.set_cvp_talmor_coords(1);
    return options;
}

// Fills only the primary record. A caller that needs a secondary record or named values adds them
// to the returned file before it is written.
PGMTEST_PROGRAMMING_FILE sof_file(const std::string& device, const PB::OPTIONS& primary)
{
    PGMTEST_PROGRAMMING_FILE file = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, device, 64);
    file.creator = "Pellwin 23.1";
    file.options = serialized(primary);
    return file;
}

// A record with every group of an older device filled.
PGMTEST_PROGRAMMING_FILE full_older_file()
{
    PB::OPTIONS options;
    PB::OPTIONS_DEVICE& device = *options.mutable_device();
    // The row pads the code to eight hex digits, so 0xC0FFEE is expected as 0x00C0FFEE.
    device.set_jtag_user_code(0xC0FFEE);
    // A set clock changes the source row: 125000000 Hz is expected as "125 MHz OSC_CLK_1 pin",
    // where the cases that leave it unset expect "Internal Oscillator" and one more row about the
    // configuration CPU.
    device.set_device_init_clock_hz(125000000);
    device.set_active_serial_clock_hz(100000000);
    device.set_cvp_capable(true);
    device.mutable_hps()->set_config_order(PB::OPTIONS_HPS_CONFIG_ORDER_HPS_FIRST);
    device.mutable_hps()->set_hps_dap_split_mode(PB::OPTIONS_HPS_HPS_DAP_USE_HPS_PINS);
    device.set_allow_jtag_debug_wo_certificate(true);
    device.set_enable_multi_authority(true);
    PB::OPTIONS_SDM& sdm = *device.mutable_sdm();
    // The pin number in the row comes from the position in the list, not from a field: the first
    // entry is SDM_IO0, the second SDM_IO1. Swapping these two lines would swap the expected rows.
    sdm.add_pinmux()->set_usage("AS_CLK");
    sdm.add_pinmux()->set_usage("CONF_DONE");
    PB::OPTIONS_POWER_MANAGEMENT& power = *sdm.mutable_power_management();
    power.set_version(2);
    power.set_vid_mode(PB::OPTIONS_POWER_MANAGEMENT_VID_MODE_ENABLE);
    power.set_mode(PB::OPTIONS_POWER_MANAGEMENT_MODE_PMBUS_MASTER);
    power.set_bus_speed_mode_khz(PB::OPTIONS_POWER_MANAGEMENT_BUS_SPEED_speed_400_KHz);
    power.set_slave_device_type(PB::OPTIONS_POWER_MANAGEMENT_SLAVE_DEVICE_TYPE_LTC3882);
    // Addresses are numbered from 0 in the order they are added and shown as two hex digits
    // without a prefix, so 0x0B becomes "0B" for device 1.
    power.add_slave_address()->set_slave_address(0x4A);
    power.add_slave_address()->set_slave_address(0x0B);
    power.mutable_direct_format()->set_m(-1);
    power.mutable_direct_format()->set_b(5);
    power.mutable_direct_format()->set_r(-2);
    // The output format is LINEAR, yet the expected rows hold the three direct format coefficients
    // as well as the linear N. The chosen format does not filter the rows.
    power.set_vout_format(PB::OPTIONS_POWER_MANAGEMENT_VOUT_FORMAT_LINEAR);
    power.set_linear_format_n(-10);
    power.set_voltage_unit(PB::OPTIONS_POWER_MANAGEMENT_VOLTAGE_UNIT_MILLIVOLTS);
    power.set_page_command_enable(true);
    power.set_page_command_payload(3);
    power.set_enable_status_byte(true);
    sdm.set_seu_enable(true);
    sdm.set_seu_min_interval(30);
    sdm.set_seu_fault_injection(true);
    // Set although no row is expected for it on this device. The ts1e10 case sets the same field
    // and expects "Enable external scrubbing: TRUE", so the two cases together pin down that the
    // row depends on the device.
    sdm.set_seu_external_correction_enable(true);
    sdm.set_encryption(true);
    sdm.set_encryption_key_select(PB::OPTIONS_SDM_KEY_SELECT_EFUSE);
    // Shown as "4:1" in a SOF report; the PMSF test below expects the plain "4" for the same
    // value.
    sdm.set_encryption_update_ratio(4);
    // No row is expected on this device, while the ts1e10 case expects "Ownership Transfer Mode:
    // TRUE".
    sdm.set_ownership_transfer_mode(true);
    PB::OPTIONS_ANTI_TAMPER& tamper = *device.mutable_anti_tamper();
    tamper.set_response(PB::OPTIONS_ANTI_TAMPER_RESPONSE_LEVEL_TYPEII);
    tamper.set_enable_frequency_detection(true);
    tamper.set_frequency_range_detection_in_percentage(15);
    // Expected with a small "c" after the degree sign, unlike the temperature threshold row of the
    // ts1e10 case, which ends in a capital "C".
    tamper.set_temperature_detection_upper_value(85);
    tamper.set_voltage_range_detection_in_percentage(10);
    device.mutable_attestation()->set_crl_distribution_point("https://crl.example");
    // Must leave no trace here: the Attestation group of this case holds only the CRL row. The
    // os2a15 case sets both fields too and expects the opposite choice.
    device.set_enable_vx10_attestation_commands(true);
    device.mutable_fuse()->set_disable_jtag(PB::OPTIONS_FUSE_ENUM_VALUE_ON);
    device.mutable_fuse()->set_force_encryption_key_update(PB::OPTIONS_FUSE_ENUM_VALUE_ON_STICKY);
    // Another field without a row on this device; the ts1e10 case expects the UDS row from the
    // same fuse group.
    device.mutable_fuse()->set_use_uds_puf(PB::OPTIONS_FUSE_ENUM_VALUE_ON);
    // No Temperature group is expected for ts1s40, although ts1e10 gets one from the same value.
    device.set_threshold_temp(100);
    // The last HSSI sector decides CvP; the tile rows follow the sectors.
    PB::OPTIONS_SECTOR* hssi = options.add_sectors();
    hssi->set_type(PB::OPTIONS_SECTOR_TYPE_HSSI);
    hssi->set_talmor_presence(true);
    // This sector enables CvP but the one added after it does not, so the expected row is
    // "Configuration via Protocol: OFF". With the sectors in the other order the row would no
    // longer test that the last one wins.
    hssi->set_cvp_enable(true);
    hssi->set_x0(1);
    hssi->set_x1(2);
    hssi->set_talmor_state(PB::OPTIONS_SECTOR_TALMOR_STATE_UNPOWERED);
    // The tile name sits inside other letters, so the case passes only if the type is searched for
    // the name rather than compared whole. Being unpowered, the tile is expected as "P-Tile:
    // UNUSED".
    hssi->set_talmor_type("XXPTILEYY");
    PB::OPTIONS_SECTOR* last = options.add_sectors();
    last->set_type(PB::OPTIONS_SECTOR_TYPE_HSSI);
    last->set_talmor_presence(true);
    last->set_x0(3);
    last->set_x1(4);
    last->set_talmor_state(PB::OPTIONS_SECTOR_TALMOR_STATE_POWERED);
    last->set_talmor_type("ETILE");

    PB::OPTIONS secondary;
    // The partial reconfiguration rows are fed from the secondary record; the primary one above
    // holds no region.
    secondary.mutable_device()->set_enable_pr_pof_id(true);
    PB::OPTIONS_PRPOF_ID* region = secondary.add_prpof_id();
    region->set_rid(0xA);
    // The length is given so that the bytes are taken as binary data. They are shown as two hex
    // digits each, here "01AB", while the region ID 0xA is padded to eight digits.
    region->set_hash(std::string("\x01\xAB", 2));

    PGMTEST_PROGRAMMING_FILE file = sof_file("ts1s40", options);
    file.secondary_options = serialized(secondary);
    // 24 is expected as "SDMMC x8". Cases without this named value expect "1-bit Passive Serial".
    file.named_int("prog_mode", 24);
    file.named_int("rsu_max_retry", 3);
    file.named_flag("hps_present", true);
    // The key bytes alone turn the authentication row to TRUE and give the owner root key hash; no
    // field of the option record says so.
    file.named_bytes("device_design_akf", report_key_file_bytes(report_sample_keychain()));
    return file;
}

// The owner root key hash of the sample keychain: its 48 bytes 0x00 to 0x2F as little-endian words.
const std::string SAMPLE_OWNER_HASH =
    "03020100 07060504 0B0A0908 0F0E0D0C 13121110 17161514 1B1A1918 1F1E1D1C 23222120 27262524 2B2A2928 2F2E2D2C ";

// The groups of a device record whose fields are all unset.
const REPORT_GROUP DEFAULT_CONFIGURATION = {"Configuration",
                                            {"Configuration scheme: 1-bit Passive Serial",
                                             "Active serial clock source: 0 MHz maximum using Internal Oscillator",
                                             "Remote system update MAX_RETRY count: 0", "HPS present: FALSE"}};
// A group without rows is still expected in the report, so it stands in the lists with an empty
// row vector instead of being left out.
const REPORT_GROUP EMPTY_PIN_OPTIONS = {"Configuration Pin Options", {}};
const REPORT_GROUP DEFAULT_ERROR_DETECTION = {
    "Error Detection CRC",
    {"Enable error detection check: FALSE", "Enable internal scrubbing: FALSE", "Allow SEU fault injection: FALSE"}};
const REPORT_GROUP CVP_OFF = {"CvP settings", {"Configuration via Protocol: OFF"}};

// CRC-16 of the CCITT polynomial, initial value 0xFFFF, bit by bit.
uint16_t ccitt_crc16(const std::vector<std::uint8_t>& bytes)
{
    uint16_t crc = 0xFFFF;
    for (std::uint8_t byte : bytes) {
        // The byte enters at the high end because the bits are taken from the top down.
        crc ^= uint16_t(byte << 8);
        // Each step shifts left and applies the polynomial if the bit shifted out was set; the
        // cast drops that bit. For a first byte of 0x00, the register 0xFFFF becomes 0x1FFFE, then
        // 0x1EFDF after the XOR, and is kept as 0xEFDF.
        for (int bit = 0; bit < 8; ++bit)
            crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Unlike sof_file it sets no option record, so the user code and checksum of the file itself must
// supply the rows. It is called once to write the file and again to compute the expected CRC, so
// it must give the same bytes on each call.
PGMTEST_PROGRAMMING_FILE legacy_file()
{
    PGMTEST_PROGRAMMING_FILE file = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "ar5c10", 4096);
    file.creator = "Pellwin 23.1";
    file.usercode = 0x1234;
    file.checksum = 0xABCD;
    return file;
}

// The name serves both as the trace label and as the file name on disk, so it must be unique and
// valid in a path. The file is held as a builder and not as a value, so it is made only when its
// case runs.
struct SOF_CASE
{
    const char* name;
    std::function<PGMTEST_PROGRAMMING_FILE()> build;
    std::vector<REPORT_GROUP> expected;
};

// Groups and rows are compared as one rendered text, so their order in this table matters as much
// as their wording.
const std::vector<SOF_CASE>& sof_cases()
{
    static const std::vector<SOF_CASE> cases = {
        {"RecordWithoutDeviceOptions", [] { return sof_file("ts1s40", without_device()); },
         {{"General",
           {"Device name: ts1s40", "Software version: Pellwin 23.1", "JTAG user code: 0x00000000",
            "Configuration clock source: Internal Oscillator", "Run configuration CPU from internal oscillator: FALSE"}}}},

        {"EveryGroupOfAnOlderDevice", full_older_file,
         {{"General",
           {"Device name: ts1s40", "Software version: Pellwin 23.1", "JTAG user code: 0x00C0FFEE",
            "Configuration clock source: 125 MHz OSC_CLK_1 pin"}},
          {"Configuration",
           {"Configuration scheme: SDMMC x8", "Active serial clock source: 100 MHz Clock Frequency",
            "Remote system update MAX_RETRY count: 3", "HPS present: TRUE", "HPS/FPGA configuration order: HPS_FIRST",
            "HPS debug access port (DAP): USE_HPS_PINS", "Allow HPS debug without certificate: TRUE"}},
          {"Configuration Pin Options", {"SDM_IO0: AS_CLK", "SDM_IO1: CONF_DONE"}},
          {"Power Management & VID",
           {"Version: 2", "VID enable: TRUE", "VID mode of operation: PMBUS_MASTER", "Bus speed mode: speed_400_KHz",
            "Slave device type: LTC3882", "PMBus device 0 slave address (Hex): 4A",
            "PMBus device 1 slave address (Hex): 0B", "Voltage output format: LINEAR",
            "Direct format coefficient m: -1", "Direct format coefficient b: 5", "Direct format coefficient R: -2",
            "Linear format N: -10", "Translated voltage value unit: MILLIVOLTS", "Enable PAGE command: TRUE",
            "Page value: 0x03", "Enable status byte: TRUE"}},
          {"Error Detection CRC",
           {"Enable error detection check: TRUE", "Minimum SEU interval: 30", "Enable internal scrubbing: FALSE",
            "Allow SEU fault injection: TRUE"}},
          {"CvP settings", {"Configuration via Protocol: OFF"}},
          {"Partial Reconfiguration", {"POF0 region ID: 0x0000000A", "POF0 hash: 01AB"}},
          {"Security",
           {"Enable configuration bitstream authentication: TRUE", "Owner root key hash: " + SAMPLE_OWNER_HASH,
            "Enable multi-authority: TRUE", "Enable configuration bitstream encryption: TRUE",
            "Encryption key storage location: EFUSE", "Encryption update ratio: 4:1", "Enable scrambling: FALSE"}},
          {"Anti-Tamper",
           {"Anti-tamper response: TYPEII", "Enable frequency tamper detection: TRUE",
            "Frequency tamper detection range: +/-15%", "Temperature tamper upper bound: 85" + SOF_DEGREE + "c",
            "Voltage tamper detection trigger: 10%"}},
          {"Attestation", {"CRL distribution point: https://crl.example"}},
          {"Security Options", {"Disable JTAG: ON", "Force encryption key update: ON_STICKY"}},
          {"Tiles", {"P-Tile: UNUSED", "E-Tile: USED"}}}},

        {"NewerDeviceRowsAndVidOff",
         [] {
             PB::OPTIONS options;
             PB::OPTIONS_DEVICE& device = *options.mutable_device();
             // With no device init clock set, 100 MHz is expected as "100 MHz maximum using
             // Internal Oscillator", against "100 MHz Clock Frequency" in the older device's case,
             // which sets one.
             device.set_active_serial_clock_hz(100000000);
             device.set_enable_external_voltage_reference(true);
             device.set_threshold_temp(100);
             device.set_enable_vx10_attestation_commands(true);
             PB::OPTIONS_SDM& sdm = *device.mutable_sdm();
             // A disabled mode is named in brackets after FALSE, and the rows that would follow,
             // from the mode of operation on, are absent.
             sdm.mutable_power_management()->set_vid_mode(PB::OPTIONS_POWER_MANAGEMENT_VID_MODE_DISABLE_ON_VID_PART);
             sdm.set_seu_external_correction_enable(true);
             // A false value still has its row, "Enable CRAM integrity check: FALSE"; the same
             // goes for the SPDM routing field below.
             sdm.set_enable_cram_integrity(false);
             sdm.set_encryption(true);
             // A ratio of 0 leaves the ratio row out on this device, whereas the unknown device
             // zz9 is expected to show "DISABLED".
             sdm.set_encryption_update_ratio(0);
             sdm.set_ownership_transfer_mode(true);
             sdm.set_spdm_secure_msg_routing(false);
             device.mutable_anti_tamper()->set_response(PB::OPTIONS_ANTI_TAMPER_RESPONSE_LEVEL_DISABLE);
             // With the response set to DISABLE, this detection must not appear: the group is
             // expected to end after the response row.
             device.mutable_anti_tamper()->set_enable_frequency_detection(true);
             device.mutable_fuse()->set_use_uds_puf(PB::OPTIONS_FUSE_ENUM_VALUE_ON_CHECK);
             // No row is expected for this fuse here, though the older device shows it as
             // ON_STICKY.
             device.mutable_fuse()->set_force_encryption_key_update(PB::OPTIONS_FUSE_ENUM_VALUE_ON);
             PGMTEST_PROGRAMMING_FILE file = sof_file("ts1e10", options);
             // A key value that is present but empty. Authentication is still expected as TRUE,
             // but with no hash row, which separates "there is a value" from "there is a key to
             // hash".
             file.named_bytes("device_design_akf", {});
             return file;
         },
         {{"General",
           {"Device name: ts1e10", "Software version: Pellwin 23.1", "JTAG user code: 0x00000000",
            "Configuration clock source: Internal Oscillator", "Run configuration CPU from internal oscillator: FALSE",
            "Use external voltage reference: TRUE"}},
          {"Configuration",
           {"Configuration scheme: 1-bit Passive Serial",
            "Active serial clock source: 100 MHz maximum using Internal Oscillator",
            "Remote system update MAX_RETRY count: 0", "HPS present: FALSE"}},
          {"Configuration Pin Options", {}},
          {"Power Management & VID", {"Version: 0", "VID enable: FALSE (DISABLE_ON_VID_PART)"}},
          {"Error Detection CRC",
           {"Enable error detection check: FALSE", "Enable internal scrubbing: FALSE",
            "Allow SEU fault injection: FALSE", "Enable external scrubbing: TRUE",
            "Enable CRAM integrity check: FALSE"}},
          {"CvP settings", {"Configuration via Protocol: OFF"}},
          {"Security",
           {"Enable configuration bitstream authentication: TRUE", "Enable multi-authority: FALSE",
            "Enable configuration bitstream encryption: TRUE", "Encryption key storage location: BBRAM",
            "Enable scrambling: FALSE", "Ownership Transfer Mode: TRUE", "SPDM Secure Message Routing: FALSE"}},
          {"Anti-Tamper", {"Anti-tamper response: DISABLE"}},
          {"Temperature", {"Temperature threshold: 100" + SOF_DEGREE + "C"}},
          {"Security Options", {"Use UDS Vokra PUF: ON_CHECK"}}}},

        {"UnknownDeviceGivesAnErrorGroup",
         [] {
             PB::OPTIONS options;
             options.mutable_device()->set_jtag_user_code(1);
             // An unknown device gets no Attestation group for this, and its other groups still
             // follow the Error group: the failed device lookup does not stop the report.
             options.mutable_device()->set_enable_vx10_attestation_commands(true);
             // A slave-mode record without an address, and encryption without an update ratio.
             PB::OPTIONS_SDM& sdm = *options.mutable_device()->mutable_sdm();
             sdm.mutable_power_management()->set_vid_mode(PB::OPTIONS_POWER_MANAGEMENT_VID_MODE_ENABLE);
             sdm.mutable_power_management()->set_mode(PB::OPTIONS_POWER_MANAGEMENT_MODE_PMBUS_SLAVE);
             sdm.set_encryption(true);
             sdm.set_encryption_update_ratio(0);
             return sof_file("zz9", options);
         },
         {{"Error", {"Error info: The SOF file is invalid.", "Error detail: The device zz9 is not in the device index"}},
          {"General",
           {"Device name: zz9", "Software version: Pellwin 23.1", "JTAG user code: 0x00000001",
            "Configuration clock source: Internal Oscillator", "Run configuration CPU from internal oscillator: FALSE"}},
          DEFAULT_CONFIGURATION,
          EMPTY_PIN_OPTIONS,
          {"Power Management & VID", {"Version: 0", "VID enable: TRUE", "VID mode of operation: PMBUS_SLAVE"}},
          DEFAULT_ERROR_DETECTION,
          CVP_OFF,
          {"Security",
           {"Enable configuration bitstream authentication: FALSE", "Enable configuration bitstream encryption: TRUE",
            "Encryption key storage location: BBRAM", "Encryption update ratio: DISABLED",
            "Enable scrambling: FALSE"}}}},

        {"PowerManagementWithoutVidModeAndOstrandAttestation",
         [] {
             PB::OPTIONS options;
             options.mutable_device()->set_enable_vx10_attestation_commands(true);
             // Set so that its absence is tested: on os2a15 only the row for the attestation
             // commands is expected. No SDM options are set either, which is what leads to the
             // error row in the power management group.
             options.mutable_device()->mutable_attestation()->set_crl_distribution_point("https://crl.example");
             return sof_file("os2a15", options);
         },
         {{"General",
           {"Device name: os2a15", "Software version: Pellwin 23.1", "JTAG user code: 0x00000000",
            "Configuration clock source: Internal Oscillator", "Run configuration CPU from internal oscillator: FALSE"}},
          DEFAULT_CONFIGURATION,
          EMPTY_PIN_OPTIONS,
          {"Power Management & VID",
           {"Error: Cannot locate power management or vid mode or both parameters in SOF options."}},
          DEFAULT_ERROR_DETECTION,
          CVP_OFF,
          {"Security",
           {"Enable configuration bitstream authentication: FALSE",
            "Enable configuration bitstream encryption: FALSE"}},
          {"Attestation", {"Enable Vexaron 10 attestation commands: TRUE"}}}},

        {"FileWithoutOptionRecordsTakesTheChainElement", legacy_file,
         {{"General",
           {"Device name: AR5C10", "Software version: Pellwin 23.1", "JTAG user code: 0x00001234",
            "Data checksum: 0x0000ABCD", "Comment: ",
            fmt::format("File CRC: 0x{:04X}", ccitt_crc16(legacy_file().bytes()))}}}},
    };
    return cases;
}

// Sends the temporary key files into the test's own folder, where expect_no_key_files can look for
// them.
class SofReport : public REPORT_TEST
{
protected:
    void SetUp() override
    {
        REPORT_TEST::SetUp();
        gen_set_temp_path(m_folder.string());
    }
    void TearDown() override
    {
        // Undone before the base class ends the test, the reverse of the order in SetUp, so the
        // path does not outlive this fixture.
        gen_set_temp_path("");
        REPORT_TEST::TearDown();
    }

    // Nothing of the temporary key files is left in the temporary folder.
    void expect_no_key_files()
    {
        // Neither pass goes into subfolders. The second makes up for that by refusing any
        // directory, so a key file cannot hide in one; other plain files, such as the report's
        // input, are allowed.
        for (const auto& entry : std::filesystem::directory_iterator(m_folder))
            EXPECT_NE(entry.path().extension(), ".akf") << entry.path();
        for (const auto& entry : std::filesystem::directory_iterator(m_folder))
            EXPECT_FALSE(entry.is_directory()) << entry.path();
    }
};

TEST_F(SofReport, RendersTheGroupsOfTheBuiltFiles)
{
    for (const SOF_CASE& sof : sof_cases()) {
        SCOPED_TRACE(sof.name);
        const std::string path = path_of(std::string(sof.name) + ".sof");
        ASSERT_TRUE(sof.build().write(path));
        EXPECT_EQ(report_text<PGMTCL_FILE_PARSER_SOF>(path, false), render_groups(sof.expected));
        EXPECT_TRUE(m_messages.empty());
        // Removed before the check so that only what the parser left behind remains in the folder.
        std::filesystem::remove(path);
        expect_no_key_files();
    }
}

TEST_F(SofReport, MissingAndCorruptedFilesFail)
{
    const std::string missing = path_of("absent.sof");
    // "untouched" is the text the report variable holds beforehand, so getting it back shows that
    // a failed parse writes nothing to it.
    EXPECT_EQ(report_text<PGMTCL_FILE_PARSER_SOF>(missing, false, false), "untouched");
    const std::string cut = write("cut.sof", {'P', 'G', 'M', 'C', 1});
    EXPECT_EQ(report_text<PGMTCL_FILE_PARSER_SOF>(cut, false, false), "untouched");
    EXPECT_EQ(report_text<PGMTCL_FILE_PARSER_PMSF>(cut, false, false), "untouched");
    // One message for each of the three failures, in call order: the missing file has an id of its
    // own, and the cut file is reported as corrupted.
    ASSERT_EQ(m_messages.size(), 3u);
    EXPECT_EQ(m_messages[0].id, 22600u);
    EXPECT_EQ(m_messages[1].id, 22650u);
    // A search for the last match limited to position 0 acts as a "starts with" test, which leaves
    // the detail after the prefix open.
    EXPECT_EQ(m_messages[1].text.rfind("File " + cut + " is corrupted. ", 0), 0u) << m_messages[1].text;
}

TEST_F(SofReport, PmsfReportsItsSecondaryRecord)
{
    PB::OPTIONS secondary;
    PB::OPTIONS_DEVICE& device = *secondary.mutable_device();
    device.set_enable_pr_pof_id(true);
    device.set_enable_multi_authority(true);
    device.mutable_sdm()->set_encryption(true);
    device.mutable_sdm()->set_encryption_key_select(PB::OPTIONS_SDM_KEY_SELECT_BBRAM);
    device.mutable_sdm()->set_encryption_update_ratio(4);
    PB::OPTIONS_PRPOF_ID* region = secondary.add_prpof_id();
    region->set_rid(7);
    region->set_hash("\x10");
    PGMTEST_PROGRAMMING_FILE file = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_PMSF, "ts1s40", 64);
    file.creator = "Pellwin 23.1";
    // The primary record holds no device options, so the region and security rows can come only
    // from the secondary record and the key bytes.
    file.options = serialized(without_device());
    file.secondary_options = serialized(secondary);
    file.named_bytes("device_design_akf", report_key_file_bytes(report_sample_keychain()));
    const std::string path = path_of("region.pmsf");
    ASSERT_TRUE(file.write(path));

    EXPECT_EQ(report_text<PGMTCL_FILE_PARSER_PMSF>(path, false),
              render_groups({{"General",
                              {"Device name: ts1s40", "Software version: Pellwin 23.1", "POF0 region ID: 0x00000007",
                               "POF0 hash: 10"}},
                             {"Security",
                              {"Enable configuration bitstream authentication: TRUE",
                               "Owner root key hash: " + SAMPLE_OWNER_HASH, "Enable multi-authority: TRUE",
                               "Enable configuration bitstream encryption: TRUE",
                               "Encryption key storage location: BBRAM", "Encryption update ratio: 4",
                               "Enable scrambling: FALSE"}}}));
    // Also the baseline for the second half, where exactly one message is expected after the same
    // path is written again.
    EXPECT_TRUE(m_messages.empty());
    expect_no_key_files();

    // Without option records there is nothing to describe a mask file with.
    file.options.clear();
    file.secondary_options.clear();
    ASSERT_TRUE(file.write(path));
    EXPECT_EQ(report_text<PGMTCL_FILE_PARSER_PMSF>(path, false, false), "untouched");
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].text, "File " + path + " is invalid. The file carries no option records.");
}

// What the analyser gives for the temporary key file, and what the row then says.
TEST_F(SofReport, OwnerRootKeyHashRowFromWhatTheAnalyserGives)
{
    // Static so that the lambdas can use it without a capture and the pointer they return stays
    // valid after they end.
    static std::vector<unsigned char> s_hash;
    struct CASE
    {
        const char* name;
        PGMTCL_AKF_FUSE_READER reader;
        std::string value;
    };
    const std::vector<CASE> cases = {
        {"EightBytes",
         [](const std::string&, uint32_t& count, bool) -> unsigned char* {
             // Each group of four bytes is read as a little-endian word: 1, 2, 3, 4 gives
             // "04030201". Every word is followed by a space, the last one too.
             s_hash = {1, 2, 3, 4, 5, 6, 7, 8};
             count = 8;
             return s_hash.data();
         },
         "04030201 08070605 "},
        {"SixBytes",
         [](const std::string&, uint32_t& count, bool) -> unsigned char* {
             // Six bytes do not fill whole four-byte words, and "NA" is expected instead of a
             // partial hash. The buffer still holds the bytes of the case before, so this case
             // relies on running after it.
             count = 6;
             return s_hash.data();
         },
         "NA"},
        {"None", [](const std::string&, uint32_t& count, bool) -> unsigned char* { return nullptr; }, "NA"},
        {"Throws",
         [](const std::string& path, uint32_t&, bool) -> unsigned char* {
             // The exception text becomes the value of the row. Only the extension is put in it,
             // since the rest of the temporary path is not known to the test.
             throw std::runtime_error("cannot read " + std::filesystem::path(path).extension().string());
         },
         "cannot read .akf"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> items;
        std::string failed;
        // True is expected even when the reader gives nothing or throws: such a failure shows in
        // the row's value and not in the return value.
        EXPECT_TRUE(pgmtcl_read_owner_root_key_hash({1, 2, 3}, items, failed, c.reader));
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].first, "Owner root key hash");
        EXPECT_EQ(items[0].second, c.value);
        expect_no_key_files();
    }
}

TEST_F(SofReport, NamedIntegersAndTheirNameLimit)
{
    const std::map<std::string, int32_t> values = {{"rsu_max_retry", 5}};
    // Starts as true so that the lookup of a missing name has to write false to pass.
    bool found = true;
    EXPECT_EQ(lookup_named_int(values, "prog_mode", &found, true, 0), 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(lookup_named_int(values, "rsu_max_retry", &found, false, 0), 5);
    EXPECT_TRUE(found);
    // A name of 256 characters throws even though the fourth argument is true, which for a short
    // missing name gives the default, as above. With false, in the next check, a missing name
    // throws as well.
    EXPECT_THROW(lookup_named_int(values, std::string(256, 'a'), nullptr, true, 0), std::logic_error);
    EXPECT_THROW(lookup_named_int(values, "prog_mode", nullptr, false, 0), std::logic_error);
}

} // namespace
