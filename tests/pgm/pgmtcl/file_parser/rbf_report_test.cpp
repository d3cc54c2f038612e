/*
 * Tests the report of PGMTCL_FILE_PARSER_RBF on bitstreams built in memory. A table pairs small
 * edits of a sample bitstream with the groups they must give;
 * RendersEveryGroupOfTheBuiltBitstreams writes each one to a file, reports on it and compares the
 * whole text. Further tests cover files that are refused or missing. The last tests call the
 * section walk and the section finder directly through RBF_PROBE, where build_section_map has to
 * run before describe_sections, which takes its offsets and signature data.
 */
#include "pgm/pgmtcl/pgmtcl_file_parser_rbf.h"
#include "report_test_env.h"
#include "sdm_expected_groups.h"
#include "support/pr_bitstream_builder.h"
#include "support/sdm_rbf_samples.h"

#include <fmt/format.h>

#include <functional>
#include <map>

namespace {

using namespace sdm_expected;
// Short name for the function that turns expected groups into report text.
const auto render = render_groups;

// 32 bytes counting up from first, as the region hash rows print them (memory order) and as the
// I/O hash rows print them (one number, last byte first).
std::string counting_hex(unsigned first)
{
    // The mask makes the count wrap from FF to 00 instead of growing to three digits.
    // counting_hex(0x20) gives 202122...3F.
    std::string text;
    for (unsigned i = 0; i < 32; ++i)
        text += fmt::format("{:02X}", (first + i) & 0xFF);
    return text;
}

std::string counting_number(unsigned first)
{
    std::string text = "0x";
    // The test i-- > 0 compares before it decrements, so the body sees 31 down to 0 and the
    // unsigned index ends the loop without being used after it wraps. counting_number(0x10) gives
    // 0x2F2E...10.
    for (unsigned i = 32; i-- > 0;)
        text += fmt::format("{:02X}", (first + i) & 0xFF);
    return text;
}

// The degree sign in UTF-8. It is kept as its own string because a hex escape takes in every hex
// digit that follows, so a "c" or "C" written straight after it would become part of the escape.
const std::string DEGREE = "\xC2\xB0";

// The rows of a section signed with the sample keychain by
// report_signature_block_bytes(report_sample_keychain(), 3), whose second argument is the 3 in the
// last row.
const LINES SIGNED_SHORT = {"Signed: True", "Keychain permission: 0x00000006", "Keychain can be cancelled by ID: 7",
                            "Signature can be cancelled by ID: 3"};

// One row of the table. The input is a function, so its bytes are built only when the test reaches
// the case, while the expected groups are made together with the table.
struct RBF_CASE
{
    const char* name;
    std::function<REPORT_BYTES()> build;
    std::vector<GROUP> expected;
};

REPORT_BYTES plain(uint32_t idcode) { return sdm_join(sdm_sample_bitstream(idcode)); }

// Sample bitstream with changes to its sections (0 the firmware, 1 "IO") and further sections.
REPORT_BYTES changed(uint32_t idcode, const std::function<void(std::vector<REPORT_BYTES>&)>& change)
{
    // The change works on separate sections and the join comes last, so a case can edit fields by
    // their offset within a section and append sections without working out file positions.
    std::vector<REPORT_BYTES> sections = sdm_sample_bitstream(idcode);
    change(sections);
    return sdm_join(sections);
}

const std::vector<RBF_CASE>& rbf_cases()
{
    // Built on the first call and then kept. By then the namespace-scope constants used in the
    // rows, such as DEGREE and SIGNED_SHORT, have been initialised.
    static const std::vector<RBF_CASE> cases = {
        {"PlainOlderDevice", [] { return plain(SDM_SAMPLE_TS1S40); }, plain_older("ts1s40")},

        {"PinsClockHpsAndFirmwareFields",
         [] {
             return changed(SDM_SAMPLE_TS1S40, [](std::vector<REPORT_BYTES>& s) {
                 // This reference and the one to s[1] below point into the vector. Appending a
                 // section may move its elements, so push_back has to come after the last use of
                 // both.
                 REPORT_BYTES& firmware = s[0];
                 sdm_put_identity(firmware, SDM_SAMPLE_TS1S40, 0x00C0FFEE, 24, 19);
                 report_put_u32(firmware, 1064, 1 << 2);
                 sdm_put_u8(firmware, 1094, 3);
                 report_put_u32(firmware, 7936, 2);
                 // Two 64-bit addresses, 0x2000 and 0x10000, that come back in the "CMF Section"
                 // group with sixteen digits each.
                 sdm_put_u64(firmware, 7944, 0x2000);
                 sdm_put_u64(firmware, 8016, 0x10000);
                 REPORT_BYTES& io = s[1];
                 // Printed as 0x0234ABCE: the report drops the top four bits, so the leading 1
                 // stored here must not show.
                 report_put_u32(io, 124, 0x1234ABCE);
                 // Stored in hertz and printed in megahertz: 125000000 becomes "125 MHz".
                 report_put_u32(io, 148, 125000000);
                 report_put_u32(io, 400, 0x2);
                 sdm_put_u8(io, 153, 0x10);
                 // Word 168 holds the offset of the pin table within the section; the loop below
                 // fills the table there, one byte for each pin.
                 report_put_u32(io, 168, 512);
                 // The meaning of a code depends on the pin: 2 is AS_CLK on pin 2 but NA on pin
                 // 10, and 1 is TLSTx8_READY on pin 8 but TLST on pin 16. Pin 5, given 185, has no
                 // row in the expected list.
                 const uint8_t codes[17] = {0, 0, 2, 192, 0, 185, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 1};
                 for (uint32_t pin = 0; pin < 17; ++pin)
                     sdm_put_u8(io, 512 + pin, codes[pin]);
                 REPORT_BYTES dcio = sdm_sample_option_section("DCIO");
                 sdm_put_u8(dcio, 397, 1);
                 // With 8192 bytes for each section, the third one starts at 2 * 8192 = 0x4000,
                 // the offset expected for "DCIO".
                 s.push_back(dcio);
             });
         },
         {{"General",
           {"Device name: ts1s40", "Software version: Pellwin Version 23.1.2 Build 170", "JTAG user code: 0x00C0FFEE",
            "JTAG ID: 0x0234ABCD", "Secondary JTAG ID: 0x0234ABCE",
            "Configuration clock source: 125 MHz OSC_CLK_1 pin"}},
          {"Configuration",
           {"Configuration scheme: SDMMC x8", "Direct Factory Image Fallback: TRUE",
            "Active serial clock source: 100 MHz Clock Frequency", "Remote system update MAX_RETRY count: 256",
            "HPS present: TRUE", "HPS/FPGA configuration order: HPS_AFTER_INIT_DONE",
            "HPS debug access port (DAP): USE_SDM_PINS", "Allow HPS debug without certificate: FALSE"}},
          {"Configuration Pin Options",
           {"SDM_IO0: NA", "SDM_IO1: NA", "SDM_IO2: AS_CLK", "SDM_IO3: HPSCOLDRESET", "SDM_IO4: NA", "SDM_IO6: NA",
            "SDM_IO7: NA", "SDM_IO8: TLSTx8_READY", "SDM_IO9: NA", "SDM_IO10: NA", "SDM_IO11: NA", "SDM_IO12: NA",
            "SDM_IO13: NA", "SDM_IO14: NA", "SDM_IO15: NA", "SDM_IO16: TLST"}},
          {"Security", {"Bitstream signed: FALSE", "Bitstream encrypted: FALSE"}},
          TAMPER_OFF,
          security_options(false),
          {"CMF Section",
           {"Offset: 0x00000000", "Version: 0x14030100 (20.3.1)", "Support firmware upgrade: TRUE (Max 3)",
            "Number of sections following: 2", "Address of first main section: 0x0000000000002000",
            "Address of sub-partition table: 0x0000000000010000", "Signed: False"}},
          section_group("IO", "0x00002000"),
          section_group("DCIO", "0x00004000")}},

        {"NewerDevicePowerHashesScrubbingTamperAndTemperature",
         [] {
             return changed(SDM_SAMPLE_TS1E10, [](std::vector<REPORT_BYTES>& s) {
                 REPORT_BYTES& io = s[1];
                 // Word 172 holds the offset of the power block, so the fields below are written
                 // relative to p.
                 report_put_u32(io, 172, 600);
                 const uint32_t p = 600;
                 sdm_put_u8(io, p + 0, 2);
                 sdm_put_u8(io, p + 1, 0);
                 sdm_put_u8(io, p + 5, 1);
                 sdm_put_u8(io, p + 6, 255);
                 sdm_put_u8(io, p + 7, 1);
                 // Only the low seven bits make the address: 0x1A5 & 0x7F = 0x25, printed as 25.
                 // The higher bits are set to show that they are left out.
                 sdm_put_u16(io, p + 8, 0x1A5);
                 // Gives devices 1 to 7 the addresses 0x11 to 0x17, so a row that reads its
                 // neighbour's slot shows up in the text.
                 for (uint32_t d = 1; d < 8; ++d)
                     sdm_put_u16(io, p + 8 + 2 * d, uint16_t(0x10 + d));
                 // The coefficients are signed: 0xFFFF in sixteen bits prints as -1, and further
                 // down the bytes 0xFE and 0xF6 print as -2 and -10. Read as unsigned they would
                 // give 65535, 254 and 246.
                 sdm_put_u16(io, p + 24, 0xFFFF);
                 sdm_put_u16(io, p + 26, 5);
                 sdm_put_u8(io, p + 28, 0xFE);
                 sdm_put_u8(io, p + 29, 2);
                 sdm_put_u8(io, p + 30, 0xF6);
                 sdm_put_u8(io, p + 31, 1);
                 sdm_put_u8(io, p + 39, 3);
                 sdm_put_u8(io, p + 40, 1);
                 sdm_put_u8(io, p + 46, 3);
                 // The hash in this list counts up from 0x10 and the one in the list of word 180
                 // from 0x40, so the "IO hash" and "HPS IO hash" rows cannot be swapped unnoticed.
                 sdm_put_entry_list(io, 176, 1000, {{0, 48, 0, 0x10}, {2}});
                 sdm_put_entry_list(io, 180, 1200, {{3, 48, 0, 0x40}});
                 report_put_u32(io, 280, 2);
                 report_put_u32(io, 304, 1);
                 report_put_u32(io, 320, 0x833);
                 // The low bits hold the range, 0xF = 15, printed as +/-15%.
                 report_put_u32(io, 324, 0x8000000F);
                 // Packs both temperature bounds into one word: the upper, 100, from bit 19 and
                 // the lower, 5, from bit 3. Shifts bind tighter than |, so no brackets are
                 // needed.
                 report_put_u32(io, 328, 0x80000000u | 100u << 19 | 5u << 3);
                 // The low bits give the 10% trigger. Of the top three bits the outer two are set
                 // (0xA is 1010), in line with the three voltage rows TRUE, FALSE, TRUE.
                 report_put_u32(io, 332, 0xA000000A);
                 sdm_put_u8(io, 336, 100);
                 sdm_put_u8(io, 257, 1);
                 sdm_put_u8(io, 258, 3 << 6);
                 REPORT_BYTES core = sdm_sample_option_section("CORE");
                 sdm_put_u8(core, 154, 1);
                 report_put_u32(core, 280, 1);
                 report_put_u32(core, 400, 0x10);
                 sdm_put_entry_list(core, 176, 1000, {{0}, {6}});
                 // Goes last because io refers to an element of the vector that push_back may
                 // move.
                 s.push_back(core);
             });
         },
         {{"General", LINES{"Device name: ts1e10"} + GENERAL_IO_ROWS +
                          LINES{"IO hash: " + counting_number(0x10), "HPS IO hash: " + counting_number(0x40),
                                "Use external voltage reference: TRUE"}},
          CONFIGURATION,
          {"Power Management & VID",
           {"Version: 2", "VID enable: TRUE", "VID mode of operation: PMBUS_MASTER", "Bus speed mode: speed_400_KHz",
            "Slave device type: OTHER", "PMBus device 0 slave address (Hex): 25",
            "PMBus device 1 slave address (Hex): 11", "PMBus device 2 slave address (Hex): 12",
            "PMBus device 3 slave address (Hex): 13", "PMBus device 4 slave address (Hex): 14",
            "PMBus device 5 slave address (Hex): 15", "PMBus device 6 slave address (Hex): 16",
            "PMBus device 7 slave address (Hex): 17", "Voltage output format: LINEAR",
            "Direct format coefficient m: -1", "Direct format coefficient b: 5", "Direct format coefficient R: -2",
            "Linear format N: -10", "Translated voltage value unit: MILLIVOLTS", "Enable PAGE command: TRUE",
            "Page value: 0x03", "Enable status byte: FALSE", "Enable PMF Diagnostic: TRUE"}},
          {"Error Detection CRC",
           {"Enable internal scrubbing: TRUE", "Allow SEU fault injection: TRUE", "Enable external scrubbing: TRUE",
            "Enable CRAM integrity check: TRUE"}},
          {"CvP settings", {"Configuration via Protocol: INITIALIZATION AND UPDATE"}},
          // Until a section says encrypted, each section found decides anew: "CORE" comes after "IO".
          {"Security", {"Bitstream signed: FALSE", "Bitstream encrypted: FALSE", "Ownership Transfer Mode: FALSE"}},
          {"Anti-Tamper",
           {"Anti-tamper response: TYPEIV", "Enable FPGA tamper detection: TRUE",
            "Enable FPGA tamper device self-kill: TRUE", "Enable frequency tamper detection: TRUE",
            "Enable frequency tamper device self-kill: FALSE", "Frequency tamper detection range: +/-15%",
            "Enable temperature tamper detection: TRUE", "Enable temperature tamper device self-kill: FALSE",
            "Temperature tamper upper bound: 100" + DEGREE + "c", "Temperature tamper lower bound: 5" + DEGREE + "c",
            "Enable VCCL voltage tamper detection: TRUE", "Enable VCCL SDM voltage tamper detection: FALSE",
            "Enable VCCL HPS voltage tamper detection: TRUE", "Enable voltage tamper device self-kill: FALSE",
            "Voltage tamper detection trigger: 10%"}},
          {"Temperature", {"Temperature threshold: 100" + DEGREE + "C"}},
          security_options(true, "ON", "ON_CHECK"),
          {"CMF Section", FIRMWARE_ROWS + LINES{"Signed: False"}},
          section_group("IO", "0x00002000"),
          section_group("CORE", "0x00004000")}},

        {"SignedPartialReconfigurationWithMultiAuthority",
         [] {
             return changed(SDM_SAMPLE_TS1S40, [](std::vector<REPORT_BYTES>& s) {
                 REPORT_BYTES core = sdm_sample_option_section("CORE");
                 // The entry of type 2 between the region entries gives no row and takes no
                 // number: regions 0xA, 0xB and 0xC come out as POF0, POF1 and POF2.
                 sdm_put_entry_list(core, 176, 1000,
                                    {{1, 48, 0xA, 0x00}, {2}, {1, 48, 0xB, 0x20, 1, 2}, {1, 48, 0xC, 0x40}});
                 // Only "CORE" is signed, yet the "Security" group reports the bitstream as
                 // signed; the "Signed" rows of the other sections stay False.
                 sdm_put_signatures(core, "tarnwell", {report_signature_block_bytes(report_sample_keychain(), 3)});
                 REPORT_BYTES pr = sdm_sample_option_section("PR");
                 // The numbering goes on across sections and lists. The entry reached through word
                 // 180 becomes POF3 and the one through word 176 becomes POF4, after the three
                 // from "CORE".
                 sdm_put_entry_list(pr, 180, 1000, {{1, 48, 0xD, 0x60}});
                 sdm_put_entry_list(pr, 176, 1200, {{1, 48, 0xE, 0x80}});
                 s.push_back(core);
                 s.push_back(pr);
             });
         },
         {{"General", LINES{"Device name: ts1s40"} + GENERAL_IO_ROWS},
          CONFIGURATION,
          {"Error Detection CRC", {"Enable internal scrubbing: FALSE", "Allow SEU fault injection: FALSE"}},
          {"Partial Reconfiguration",
           {"POF0 region ID: 0x0000000A", "POF0 hash: " + counting_hex(0x00), "POF1 region ID: 0x0000000B",
            "POF1 hash: " + counting_hex(0x20), "POF2 region ID: 0x0000000C", "POF2 hash: " + counting_hex(0x40),
            "POF3 region ID: 0x0000000D", "POF3 hash: " + counting_hex(0x60), "POF4 region ID: 0x0000000E",
            "POF4 hash: " + counting_hex(0x80)}},
          {"Security", {"Bitstream signed: TRUE", "Enable multi-authority: TRUE", "Bitstream encrypted: FALSE"}},
          TAMPER_OFF,
          security_options(false),
          {"CMF Section", FIRMWARE_ROWS + LINES{"Signed: False"}},
          section_group("IO", "0x00002000"),
          section_group("CORE", "0x00004000", SIGNED_SHORT),
          section_group("PR", "0x00006000")}},

        {"OstrandSignaturesAndAttestationCommands",
         [] {
             return changed(SDM_SAMPLE_OS2A15, [](std::vector<REPORT_BYTES>& s) {
                 const REPORT_BYTES block = report_signature_block_bytes(report_sample_keychain(), 3);
                 // Firmware and "IO" get the same block, so both section groups must end with the
                 // rows of SIGNED_SHORT.
                 sdm_put_signatures(s[0], "ostrand", {block});
                 sdm_put_signatures(s[1], "ostrand", {block});
                 report_put_u32(s[1], 280, 4);
             });
         },
         {{"General", LINES{"Device name: os2a15"} + GENERAL_IO_ROWS + LINES{"Use external voltage reference: FALSE"}},
          CONFIGURATION,
          {"Security",
           {"Bitstream signed: TRUE", "Enable multi-authority: FALSE", "Bitstream encrypted: FALSE",
            "Ownership Transfer Mode: FALSE"}},
          TAMPER_OFF,
          {"Temperature", {"Temperature threshold: 0" + DEGREE + "C"}},
          {"Attestation", {"Enable Vexaron 10 attestation commands: TRUE"}},
          security_options(true),
          {"CMF Section", FIRMWARE_ROWS + SIGNED_SHORT},
          section_group("IO", "0x00002000", SIGNED_SHORT)}},

        {"PartlyEncryptedOlderDevice",
         [] {
             return changed(SDM_SAMPLE_TS1S40, [](std::vector<REPORT_BYTES>& s) {
                 // With the top bit set in this word the row reads PARTIAL.
                 // EncryptedNewerDeviceOffChipKey stores 3 in the same word and gets TRUE.
                 report_put_u32(s[1], 4080, 0x80000002);
                 // Printed as the ratio 4:1. The other encrypted case leaves this word alone and
                 // has no ratio row.
                 report_put_u32(s[1], 276, 4);
                 report_put_u32(s[1], 284, 1);
             });
         },
         [] {
             std::vector<GROUP> groups = plain_older("ts1s40");
             // Index 2 is the "Security" group, after "General" and "Configuration". The other
             // groups stay those of the plain bitstream, so the edits must not show anywhere else.
             groups[2] = {"Security",
                          {"Bitstream signed: FALSE", "Bitstream encrypted: PARTIAL",
                           "Encryption key storage location: EFUSE", "Encryption update ratio: 4:1",
                           "Enable scrambling: TRUE"}};
             return groups;
         }()},

        {"EncryptedNewerDeviceOffChipKey",
         [] {
             return changed(SDM_SAMPLE_TS1E10, [](std::vector<REPORT_BYTES>& s) {
                 report_put_u32(s[1], 4080, 3);
                 sdm_put_u8(s[1], 4086, 1);
             });
         },
         {{"General", LINES{"Device name: ts1e10"} + GENERAL_IO_ROWS + LINES{"Use external voltage reference: FALSE"}},
          CONFIGURATION,
          {"Security",
           {"Bitstream signed: FALSE", "Bitstream encrypted: TRUE", "Encryption key storage location: OFF-CHIP (QSPI)",
            "Enable scrambling: FALSE", "Ownership Transfer Mode: FALSE"}},
          TAMPER_OFF,
          {"Temperature", {"Temperature threshold: 0" + DEGREE + "C"}},
          security_options(true),
          {"CMF Section", FIRMWARE_ROWS + LINES{"Signed: False"}},
          section_group("IO", "0x00002000")}},

        {"AttestationRecordGivesTheCrlPoint",
         [] {
             return changed(SDM_SAMPLE_TS1S40, [](std::vector<REPORT_BYTES>& s) {
                 REPORT_BYTES& io = s[1];
                 // The record lies at 700 and its texts follow 16 bytes in, at 716. The bytes at
                 // 708 to 710 are the lengths of three texts stored back to back without
                 // separators.
                 sdm_put_u16(io, 174, 700);
                 report_put_u32(io, 700, 16);
                 sdm_put_u8(io, 708, 3);
                 sdm_put_u8(io, 709, 4);
                 sdm_put_u8(io, 710, 10);
                 // Splits by the lengths 3, 4 and 10. The third text starts 7 characters in, at
                 // 723, and is the one printed; a reader that forgot either length before it would
                 // print letters of the first two.
                 const std::string texts = "abcdefgcrl.ex.com";
                 std::copy(texts.begin(), texts.end(), io.begin() + 716);
             });
         },
         [] {
             std::vector<GROUP> groups = plain_older("ts1s40");
             // Position 4 is right after the anti-tamper group, where
             // OstrandSignaturesAndAttestationCommands also has its attestation rows ahead of the
             // security options.
             groups.insert(groups.begin() + 4, GROUP{"Attestation", {"CRL distribution point: https://crl.ex.com"}});
             return groups;
         }()},

        {"SlaveModeVidPrintsOnlyTheDeviceAddress",
         [] {
             return changed(SDM_SAMPLE_TS1S40, [](std::vector<REPORT_BYTES>& s) {
                 report_put_u32(s[1], 172, 600);
                 sdm_put_u8(s[1], 600, 1);
                 // A 1 here selects slave mode, where the case for the newer device stores 0 and
                 // gets PMBUS_MASTER with its long list of rows.
                 sdm_put_u8(s[1], 601, 1);
                 sdm_put_u8(s[1], 607, 1);
                 // Masked to seven bits like the addresses in master mode: 0xC2 & 0x7F = 0x42.
                 sdm_put_u16(s[1], 608, 0xC2);
             });
         },
         [] {
             std::vector<GROUP> groups = plain_older("ts1s40");
             groups.insert(groups.begin() + 2,
                           GROUP{"Power Management & VID",
                                 {"Version: 1", "VID enable: TRUE", "VID mode of operation: PMBUS_SLAVE",
                                  "Device address in PMBus Slave mode (Hex): 42"}});
             return groups;
         }()},

        // A pin table that runs past its section keeps only the pins inside.
        {"PinTablePastTheSectionEnd",
         [] { return changed(SDM_SAMPLE_TS1S40, [](std::vector<REPORT_BYTES>& s) { report_put_u32(s[1], 168, 8188); }); },
         [] {
             std::vector<GROUP> groups = plain_older("ts1s40");
             // The table starts at 8188 in a section of 8192 bytes, which leaves 4 bytes and so
             // pins 0 to 3.
             groups.insert(groups.begin() + 2,
                           GROUP{"Configuration Pin Options", {"SDM_IO0: NA", "SDM_IO1: NA", "SDM_IO2: NA", "SDM_IO3: NA"}});
             return groups;
         }()},

        // A list that starts with a zero-length entry visits that entry until its count is used up.
        {"ZeroLengthEntryIsVisitedForEachCount",
         [] {
             return changed(SDM_SAMPLE_TS1S40, [](std::vector<REPORT_BYTES>& s) {
                 REPORT_BYTES core = sdm_sample_option_section("CORE");
                 sdm_put_entry_list(core, 176, 1000, {{1, 0, 0x7}});
                 // Replaces the list word: the offset 1000 stays in the low half and the count in
                 // the high half becomes 3. The entry's length is 0, so the position does not
                 // advance and the same entry is read three times; the count is what ends the
                 // walk.
                 report_put_u32(core, 176, 1000 | 3 << 16);
                 s.push_back(core);
             });
         },
         [] {
             std::vector<GROUP> groups = plain_older("ts1s40");
             // The "CORE" section also brings the "Error Detection CRC" group, which the plain
             // bitstream does not have, so two groups go in here and one more at the end.
             groups.insert(groups.begin() + 2,
                           {GROUP{"Error Detection CRC",
                                  {"Enable internal scrubbing: FALSE", "Allow SEU fault injection: FALSE"}},
                            GROUP{"Partial Reconfiguration",
                                  {"POF0 region ID: 0x00000007", "POF0 hash: " + counting_hex(0),
                                   "POF1 region ID: 0x00000007", "POF1 hash: " + counting_hex(0),
                                   "POF2 region ID: 0x00000007", "POF2 hash: " + counting_hex(0)}}});
             groups.push_back(section_group("CORE", "0x00004000"));
             return groups;
         }()},
    };
    return cases;
}

class RbfReport : public REPORT_TEST
{
protected:
    // Runs the parser on a file and returns its text. With expected_result false the caller
    // expects the text it began with, "untouched", which shows that a failed report writes nothing
    // into it.
    std::string report(const std::string& path, bool expected_result = true)
    {
        return report_text<PGMTCL_FILE_PARSER_RBF>(path, false, expected_result);
    }
};

TEST_F(RbfReport, RendersEveryGroupOfTheBuiltBitstreams)
{
    for (const RBF_CASE& rbf : rbf_cases()) {
        SCOPED_TRACE(rbf.name);
        const std::string path = write(std::string(rbf.name) + ".rbf", rbf.build());
        // Comparing the whole text also checks the order of the groups and that no group appears
        // that the case did not ask for.
        EXPECT_EQ(report(path), render(rbf.expected));
        EXPECT_TRUE(m_messages.empty());
    }
}

TEST_F(RbfReport, RefusedFirmwareFileIsDescribedFromItsHeader)
{
    // The firmware section alone, with no "IO" section to name the device, so "General" gives only
    // the family.
    REPORT_BYTES firmware = sdm_section("CMF");
    report_put_u32(firmware, 4, 32);
    // The version word read byte by byte: 0x14, 0x03 and 0x01 are 20, 3 and 1, which FIRMWARE_ROWS
    // shows as 20.3.1.
    report_put_u32(firmware, 1056, 0x14030100);
    const std::string path = write("firmware.rbf", firmware);
    EXPECT_EQ(report(path), render({{"General", {"Device family: Tarnwell"}},
                                    {"CMF Section", FIRMWARE_ROWS + LINES{"Signed: False"}}}));
    EXPECT_TRUE(m_messages.empty());
}

// A file that is no SDM bitstream at all, such as the bitstream of a partial-reconfiguration IP that
// a run loads as pr_file, is called invalid with the reason: it does not begin as an SDM bitstream.
TEST_F(RbfReport, RefusedFileWithoutFirmwareIsInvalid)
{
    // Zero bytes and a real frame of another format are both tried, so the check cannot be one for
    // empty data alone.
    PGMTEST_PR_FRAME region;
    region.region = 1;
    region.persona = pgmtest_pr_persona(1, 200);
    const struct
    {
        const char* name;
        REPORT_BYTES bytes;
    } files[] = {
        {"zeros.rbf", REPORT_BYTES(8192, 0)},
        {"region.rbf", pgmtest_pr_bytes(pgmtest_pr_frame(region))},
    };
    for (const auto& file : files)
    {
        SCOPED_TRACE(file.name);
        // The fixture keeps its messages from one loop pass to the next, and the count below is
        // meant for this file only.
        m_messages.clear();
        const std::string path = write(file.name, file.bytes);
        EXPECT_EQ(report(path, false), "untouched");
        // An assertion and not an expectation, because the lines below index the first message.
        ASSERT_EQ(m_messages.size(), 1u);
        EXPECT_EQ(m_messages[0].id, 22650u);
        EXPECT_EQ(m_messages[0].text, "File " + path +
                                          " is invalid. No SDM bitstream: the data do not begin with a firmware "
                                          "section (0x62294895) or an option section (0x97566593).");
    }
}

TEST_F(RbfReport, MissingFileIsAnIoError)
{
    const std::string path = path_of("absent.rbf");
    EXPECT_EQ(report(path, false), "untouched");
    ASSERT_EQ(m_messages.size(), 1u);
    // A file that is not there has its own number, 22600, while one that is there but no bitstream
    // gets 22650.
    EXPECT_EQ(m_messages[0].id, 22600u);
}

// Reaches the walk and the section finder directly.
class RBF_PROBE : public PGMTCL_FILE_PARSER_RBF
{
public:
    // The path is only a name: the tests that use the probe hand their bytes straight to the walk.
    RBF_PROBE() : PGMTCL_FILE_PARSER_RBF(FIO_PATH("probe.rbf"), nullptr) {}
    using PGMTCL_FILE_PARSER_RBF::build_section_map;
    using PGMTCL_FILE_PARSER_RBF::describe_sections;
    using PGMTCL_FILE_PARSER_RBF::find_section;
    using PGMTCL_FILE_PARSER_RBF::m_section_offsets;
};

// Input and result of one walk: the sections to join, zero bytes to add after them, the offsets
// recorded under each name, and the type codes of the signature data in walking order.
struct WALK_CASE
{
    const char* name;
    std::vector<REPORT_BYTES> sections;
    std::size_t extra_bytes;
    std::map<std::string, std::vector<uint32_t>> offsets;
    std::vector<uint32_t> codes;
};

TEST(RbfSectionWalk, RecordsOffsetsAndCopiesSignatureData)
{
    REPORT_BYTES stuck = sdm_section("IO");
    // The word at offset 8 is the section's size, which is the step to the next section. A size of
    // 0 would keep the walk in place for good, so it has to end there.
    report_put_u32(stuck, 8, 0);
    REPORT_BYTES wrapping = sdm_section("CORE");
    // From offset 8192 this size leads to 0x2000 + 0xFFFFE000 = 0x100000000, which is 0 in 32
    // bits: the walk would start over at the first section.
    report_put_u32(wrapping, 8, 0xFFFFE000);
    // A position is read only while more than 4096 bytes follow it. In the first case "CORE" lies
    // at 8192 + 4096 = 12288 of 16384 bytes, with just 4096 left, and is not recorded. The file
    // must also be a multiple of 4096 long: 8192 + 4097 = 12289 gives nothing. The codes are 2 for
    // "CMF", 3 for "IO", 4 for "CORE" and 0 for a name like "XYZ".
    const std::vector<WALK_CASE> cases = {
        {"StopsBeforeTheLastBlock", {sdm_section("CMF"), sdm_section("IO", 4096), sdm_section("CORE", 4096)}, 0,
         {{"CMF", {0}}, {"IO", {8192}}}, {2, 3}},
        {"ShortFileIsNotWalked", {sdm_section("CMF", 8191)}, 0, {}, {}},
        {"FileOfNoWholeBlocksIsNotWalked", {sdm_section("CMF")}, 4097, {}, {}},
        {"RepeatedNameKeepsEveryOffset",
         {sdm_section("CMF"), sdm_section("CORE"), sdm_section("CORE"), sdm_section("XYZ")}, 0,
         {{"CMF", {0}}, {"CORE", {8192, 16384}}, {"XYZ", {24576}}}, {2, 4, 4, 0}},
        {"ZeroSizeEnds", {sdm_section("CMF"), stuck, REPORT_BYTES(8192, 0)}, 0, {{"CMF", {0}}, {"IO", {8192}}}, {2, 3}},
        {"WrappingSizeEnds", {sdm_section("CMF"), wrapping, REPORT_BYTES(8192, 0)}, 0,
         {{"CMF", {0}}, {"CORE", {8192}}}, {2, 4}},
        // A size of no whole blocks leaves less than a block of signature data for the second copy;
        // a position without a magic keeps the name and size of the one before.
        {"UnalignedSizeCopiesWhatIsThere", {sdm_section("CMF", 6000), REPORT_BYTES(6288, 0)}, 0, {{"CMF", {0, 6000}}},
         {2, 2}},
    };
    for (const WALK_CASE& walk : cases) {
        SCOPED_TRACE(walk.name);
        REPORT_BYTES bytes = sdm_join(walk.sections);
        bytes.resize(bytes.size() + walk.extra_bytes);
        // A new probe for each case, since the offsets are gathered in a member and would mix with
        // those of the case before.
        RBF_PROBE probe;
        std::vector<BITASM_DATA> signature_data;
        probe.build_section_map({uint32_t(bytes.size()), bytes.data(), 0}, signature_data);
        EXPECT_EQ(probe.m_section_offsets, walk.offsets);
        std::vector<uint32_t> codes;
        for (const BITASM_DATA& entry : signature_data) {
            codes.push_back(entry.type);
            // The size is the full 4096 even in UnalignedSizeCopiesWhatIsThere, where the second
            // copy starts at 6000 + 4096 = 10096 and only 2192 of the 12288 bytes are left.
            EXPECT_EQ(entry.size, 4096u);
        }
        EXPECT_EQ(codes, walk.codes);
        // The walk hands out copies that belong to the caller, so each test that calls it releases
        // them at the end.
        bitasm_release_data(signature_data);
    }
}

// A design of several sections of one name (a POF's CORE sections) names each where it starts.
TEST(RbfSectionWalk, EachSectionOfARepeatedNameShowsItsOwnOffset)
{
    REPORT_BYTES bytes = sdm_join({sdm_section("CMF"), sdm_section("CORE"), sdm_section("CORE"), sdm_section("CORE"),
                                   sdm_section("XYZ")});
    RBF_PROBE probe;
    std::vector<BITASM_DATA> signature_data;
    probe.build_section_map({uint32_t(bytes.size()), bytes.data(), 0}, signature_data);
    // These entries point into bytes and own nothing, so bytes must stay unchanged while they are
    // in use, and they are not passed to bitasm_release_data.
    const std::vector<BITASM_DATA> sections = {{8192, bytes.data(), 2}, {8192, bytes.data() + 8192, 4},
                                               {8192, bytes.data() + 16384, 4}, {8192, bytes.data() + 24576, 4}};
    std::vector<PGMTCL_FILE_INFO_GROUP> groups;
    probe.describe_sections(groups, sections, signature_data);
    std::vector<std::string> offsets;
    for (const PGMTCL_FILE_INFO_GROUP& group : groups) {
        // The firmware entry, type 2, is in the list but must give no group here; "XYZ" was walked
        // but is not among the sections passed.
        EXPECT_EQ(group.name, "CORE Section");
        ASSERT_FALSE(group.items.empty());
        EXPECT_EQ(group.items[0].first, "Offset");
        offsets.push_back(group.items[0].second);
    }
    // Three equal names must use up the three recorded offsets in order. Taking the first one for
    // every section would print 0x00002000 three times.
    EXPECT_EQ(offsets, (std::vector<std::string>{"0x00002000", "0x00004000", "0x00006000"}));
    bitasm_release_data(signature_data);
}

TEST(RbfSectionWalk, FirstNameWithASectionDecidesTheFind)
{
    REPORT_BYTES dcio = sdm_section("DCIO");
    REPORT_BYTES io = sdm_section("IO", 6000);
    // Grows the buffer before its address is taken below: resize may move the data, and the second
    // half of the test states a size of 8192 for it.
    io.resize(8192);
    std::vector<BITASM_DATA> sections = {{8192, dcio.data(), 8}, {6000, io.data(), 3}};
    BITASM_DATA found;
    // "IO" comes first in the list of names and has an entry, but one of 6000 bytes that is not
    // accepted. The search must then fail and not fall back to "DCIO", although that section is
    // whole.
    EXPECT_FALSE(RBF_PROBE::find_section(sections, {"IO", "DCIO"}, found));
    // The size stands in the entry and in the section's own header, so both are brought to 8192.
    // The header is edited in place, which keeps the entry's pointer valid.
    sections[1].size = 8192;
    report_put_u32(io, 8, 8192);
    ASSERT_TRUE(RBF_PROBE::find_section(sections, {"IO", "DCIO"}, found));
    EXPECT_EQ(found.data, io.data());
}

} // namespace
