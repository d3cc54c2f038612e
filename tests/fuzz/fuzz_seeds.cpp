// Writes the seed corpora of the fuzz targets from the test builders: fuzz_seeds FOLDER makes
// FOLDER/<target>/ with a few well-formed inputs each, so the fuzzer starts from files the readers
// accept and mutates them into the cases around them.
#include "platform/proglib/bitstream/pgmio_compact_cert_writer.h"
#include "platform/proglib/proglib_ekp_file.h"
#include "platform/sim/sim_hardware_file.h"
#include "platform/sim/sim_state.h"
#include "support/jbc_assembler.h"
#include "support/pin_states.h"
#include "support/proglib_cdf_builder.h"
#include "support/proglib_files.h"
#include "support/report_signature_builder.h"
#include "support/sdm_bitstream_builder.h"
#include "support/sdm_flash_image_builder.h"
#include "support/sdm_flash_samples.h"
#include "support/sdm_packet_stream_builder.h"
#include "support/sdm_rbf_samples.h"
#include "support/sim_state_seal.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using SEEDS = std::vector<std::vector<std::uint8_t>>;

// Copies by the string's own length, so zero bytes inside it survive, which the journal seeds
// depend on. A plain literal passed here is first made into a string and would end at its first
// zero.
std::vector<std::uint8_t> text_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Starts from the same small file for every kind. With rich set it switches the device and fills
// the optional fields, so one seed holds only the basics and the other gives the fuzzer many kinds
// of section to mutate.
std::vector<std::uint8_t> container(PGMIO_CONTAINER_KIND kind, bool rich)
{
    PGMTEST_PROGRAMMING_FILE file = PGMTEST_PROGRAMMING_FILE::make(kind, "ar5c10", 64, 3);
    if (rich) {
        file.device = "ts1s40";
        file.comment = "seed";
        file.usercode = 0x1234;
        file.flash_blocks.push_back({0x10000, "ksc16", pgmtest_pattern_bytes(32, 4)});
        // Both blocks start at 0x10000 and differ in content and in the last number, so the same
        // offset is used once on each flash.
        file.flash_blocks.push_back({0x10000, "ksc16", pgmtest_pattern_bytes(32, 6), 0, 1});   // on a second flash
        file.pr_mask = pgmtest_pattern_bytes(8, 5);
        file.named_flag("vab_supported", true);
        file.named_int("qspi_chip_select_mask", 5);
        file.named_bytes("note", {1, 2, 3});
        file.automotive = true;
    }
    return file.bytes();
}

// The kind is the only difference between the SOF, PMSF and POF sets; the fields in them are the
// same.
SEEDS container_seeds(PGMIO_CONTAINER_KIND kind) { return {container(kind, false), container(kind, true)}; }

SEEDS rbf_seeds()
{
    return {sdm_join(sdm_sample_bitstream(SDM_SAMPLE_TS1S40)), sdm_sample_rich_bitstream()};
}

// Only "JIC" is compared, so any other magic gets the POF set. That set ends with a container,
// which gives the POF report both layouts to start from: a packet stream and a sectioned file.
SEEDS stream_seeds(const std::string& magic)
{
    // One sample bitstream is the payload of every packet stream below, so the seeds differ in
    // their packets and not in the design they carry.
    const REPORT_BYTES plain = sdm_join(sdm_sample_bitstream(SDM_SAMPLE_TS1S40));
    // The first stream carries the bitstream in a generic flash packet and closes with a
    // terminator packet. The second uses a flash data packet and adds no terminator.
    if (magic == "JIC")
        return {packet_stream("JIC", {text_packet(1, "Tool"), text_packet(27, "KRNQ128"),
                                      generic_flash_packet(1, 5, 65536, plain), terminator_packet(7)}),
                packet_stream("JIC", {text_packet(1, "Tool"), flash_data_packet(28, plain)})};
    return {packet_stream("POF", {text_packet(2, "ts1s40"), flash_data_packet(17, pof_record_image({plain, plain}, 3000)),
                                  asc_mode_packet(7), flash_data_packet(17, plain)}),
            container(PGMIO_CONTAINER_POF, true)};
}

// Small images of each layout the RPD report tells apart: a remote-system-update image (its four
// firmware copies, with and without a main design after them), an image that begins with two
// firmware sections and DCIO, a plain bitstream, and one stored with its bits reversed.
SEEDS rpd_seeds()
{
    SDM_RSU_IMAGE bare;
    bare.pointers.section_count = 1;
    // Copied after section_count is set, so both images have a count of 1. A setting made on bare
    // below this line would not reach with_design.
    SDM_RSU_IMAGE with_design = bare;
    with_design.main_sections = {sdm_sample_io_design()};
    // The main design starts right behind the four firmware copies. With a copy distance of
    // 0x40000, for example, the pointer would be 0x100000. The distance comes from layout_word, so
    // change that word before this line and not after it.
    with_design.pointers.main_sections[0] = 4 * sdm_copy_distance(with_design.layout_word);
    const REPORT_BYTES plain = sdm_join(sdm_sample_bitstream(SDM_SAMPLE_TS1S40));
    return {sdm_rsu_image(bare), sdm_rsu_image(with_design), sdm_sample_dcio_first_image(), plain,
            sdm_bit_reversed(sdm_sample_dcio_first_image())};
}

// Key programming files: a key with fuse bits, a key alone, one asking for the secure step at a
// fixed test clock; and a flash FPGA's key, which the same extension holds in a container.
SEEDS ekp_seeds()
{
    // Each n_bits states the size of its bytes in bits: 32 bytes are 256 bits and 4 bytes are 32.
    // Change the two together.
    PGMIO_KEY_DATA full;
    full.key.bytes = pgmtest_pattern_bytes(32, 21);
    full.key.n_bits = 256;
    full.fuse.bytes = pgmtest_pattern_bytes(4, 22);
    full.fuse.n_bits = 32;
    PGMIO_KEY_DATA key_only = full;
    key_only.fuse = {};
    // Copied from key_only and not from full, so this seed has no fuse bits either.
    PGMIO_KEY_DATA secured = key_only;
    secured.device_type = 0x80;
    secured.tck_freq_hz = 10000000;
    PGMTEST_PROGRAMMING_FILE flash_key;
    flash_key.kind = PGMIO_CONTAINER_POF;
    flash_key.device = "zb10m08";
    flash_key.key_data = pgmtest_pattern_bytes(147, 23);
    return {pgmio_write_ekp(full), pgmio_write_ekp(key_only), pgmio_write_ekp(secured), flash_key.bytes()};
}

// Fuse files of the SDM device's two banks, and the PUF and wrapped-key files the same target
// judges.
SEEDS fuse_seeds()
{
    // The loop adds twelve rows to bank 1. Decimal digits are put behind "0x", so row 3 becomes
    // "row 1 3 0x10000003". The text is still valid hexadecimal, has eight digits and differs in
    // every row.
    std::string owner_hash = "PGMFUSE 1\n";
    for (int row = 0; row < 12; ++row)
        owner_hash += "row 1 " + std::to_string(row) + " 0x" + std::to_string(10000000 + row) + "\n";
    const std::vector<unsigned char> puf_data(48, 0x5A);
    const std::vector<unsigned char> wkey_data(32, 0xA5);
    // After the four-letter tag comes the payload length, 32, low byte first. It has to match the
    // size of wkey_data, which is appended next.
    std::vector<std::uint8_t> wkey = {'W', 'K', 'E', 'Y', 32, 0, 0, 0};
    wkey.insert(wkey.end(), wkey_data.begin(), wkey_data.end());
    // This seed mixes decimal and hexadecimal values and has a comment line; the third one is a
    // header with no rows at all.
    return {text_bytes("PGMFUSE 1\n# security options and a counter\nrow 0 0 0x1\nrow 0 1 5\nrow 0 9 0xFFFFFFFF\n"),
            text_bytes(owner_hash), text_bytes("PGMFUSE 1\n"),
            PGMIO_COMPACT_CERT_WRITER::puf_file_bytes(puf_data.data(), puf_data.size(), false), wkey};
}

SEEDS key_seeds()
{
    REPORT_KEYCHAIN small = report_sample_keychain();
    // The resize leaves exactly 32 bytes, cutting a longer hash or padding a shorter one with
    // zeros. The next line needs the sample keychain to have at least one entry.
    small.root_hash.resize(32);
    small.entries.front().curve = 1;
    return {report_key_file_bytes(report_sample_keychain()), report_key_file_bytes(small)};
}

// The two certificates differ in their first two numbers, in having a byte list or an empty one,
// and in carrying one signature block or two.
SEEDS ccert_seeds()
{
    const REPORT_KEYCHAIN keychain = report_sample_keychain();
    return {report_ccert_bytes(1, 0, {1, 2, 3, 4}, {report_signature_block_bytes(keychain, 7)}),
            report_ccert_bytes(2, 1, {}, {report_signature_block_bytes(keychain, 3), report_signature_block_bytes(keychain, 9)})};
}

SEEDS cdf_seeds()
{
    PGMTEST_CDF jtag;
    jtag.add("ar5c10", 0x1, "blinky.sof", "U1").add("zb2c240", 0x0).add("ts1s40", 0x0);
    // Written by hand to reach the optional fields. After C++ unescaping the file name reads "a
    // \"b\".pof", so the reader has to handle quotes inside a quoted value.
    const std::string extras = "PGMCDF 1\nmode AS\ndevice ksc16 ops=0x3 file=\"a \\\"b\\\".pof\" child0=0x3 "
                               "chip_select=2 pr_file=\"r.rbf\" pr_ops=0x1 fuse0=\"k.akf\" fuse_ops=0x1 "
                               "attestation_certs=1,4 volatile_key=1\ndevice BOARD_CPLD ir=8 ops=0x0\n"
                               "device PGM_DUMMY_PART ops=0x0\n";
    return {text_bytes(jtag.text()), text_bytes(extras)};
}

SEEDS hardware_seeds()
{
    const std::string rich = "cable \"Socket [USB-1]\" pid=0x6001 features=0xF JtagClock=6000000\n"
                             "adapter id=0x41 socket=device open=18,20\n"
                             "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
                             "node sfl type=4 version=3 flash=KRNQ256 chip_selects=1 flashes=1\n"
                             "node pfl type=5 version=6 part=0 flashes=2\n"
                             "node npfl type=12 part=VN128S08 rba=8 grant=1\n"
                             "node pr_ip type=113 version=2 regions=2\n"
                             "device zebii_cpld name=zb2c240 idcode=0x020A50DD ir=10 silicon=1\n"
                             "device kq1_cpld name=kq1b128 idcode=0x01701B29 ir=10 tprogram=3\n"
                             "device generic name=NOID ir=8 user_instruction=0xE user_length=16\n"
                             "device dummy name=DAP idcode=0x4BA00477 ir=4 idcode_instruction=0xE\n"
                             "active_serial flash=KRNS16 stays_busy=1 # comment\n";
    return {text_bytes(sim_default_hardware_text()), text_bytes(rich)};
}

SEEDS ncz_seeds()
{
    return {text_bytes("DORVEX\nPRODUCT=EthernetZapline\nHOSTNAME=lab1\nIPADDRESS=192.0.2.10\nPORT=1309\n"),
            text_bytes("DORVEX\nPRODUCT=x\n")};
}

// Byte-code programs that reach the interpreter's main paths: scans, loops, arrays (plain,
// compressed and of integers), procedures that the init list may skip, exports, and format 1.
SEEDS jbi_seeds()
{
    return {pgmtest_jbc::assemble(R"(
NOTE MAX_FREQUENCY "6000000"
SCALAR I = 3
INTEGER T[3] = 1 -2 3
BOOLEAN BIG[256] COMPRESSED = 0xF0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0
ACTION PROGRAM CHECK MAIN
PROCEDURE CHECK OPTIONAL
  RET
PROCEDURE MAIN
again:
  PSHV I
  PSHL 1
  SUB
  DUP
  POPV I
  JMPZ done
  JMP again
done:
  PSHL 256
  PSHL 0
  DS BIG
  PSTR "looped"
  PRNT
)"),
            pgmtest_jbc::assemble(R"(
FORMAT 1
BOOLEAN ONES[32] = 0xFFFFFFFF
BOOLEAN CAP[32]
  PSHL 10
  PSHL 0x006
  ISS
  PSHL 32
  PSHL 0
  PSHL 0
  DSC ONES CAP
  PSTR "format one"
  PRNT
  PSHL 0
  EXIT
)"),
            pgmtest_jbc::assemble(R"(
ACTION PROGRAM M
BOOLEAN DATA[8] = 0x5A
PROCEDURE M
  PSHL 10
  IPO
  PSHL 1
  DPO
  PSHL 8
  PSHL 0x0E
  ISS
  PSHL 32
  PSHL 0x600DF00D
  DSS
  PSHL 0
  PSHL 7
  DS DATA
  PSTR "done"
  PRNT
)")};
}

// Saved states of the default world's main cable: as built, and with a written flash, keys and a
// NAND page.
SEEDS state_seeds()
{
    SIM_HARDWARE_FILE_ERROR error;
    std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(sim_default_hardware_text(), error);
    const std::string built = sim_state_text(world->cable(0), true);
    std::string used = built;
    // Returns the position just after the line that holds the name, where new record lines belong.
    // It captures the text by reference, so each call sees the earlier inserts. A missing name
    // gives position 0, because npos + 1 wraps round.
    const auto after_line_of = [&used](const std::string& name) {
        return used.find('\n', used.find(name)) + 1;
    };
    // The run starts at 0x1000, just where the fill of 0x1000 from 0x0 ends.
    used.insert(after_line_of(".qspi0.array "), "fill 0x0 0x1000 00\nrun 0x1000 0123456789abcdef\n");
    used.insert(after_line_of(".internal_flash "), "run 0x10 a5a5\n");
    // Searched only after the inserts, which move everything behind them. The replacement runs
    // from the name up to the line break, so the text before the name and the break itself stay.
    const std::size_t keys = used.find(".programmed_keys ");
    used.replace(keys, used.find('\n', keys) - keys, ".programmed_keys 0200000011220100000033");
    const std::size_t pages = used.find(".pages ");
    used.replace(pages, used.find('\n', pages) - pages,
                 ".pages 18020000" "0500000000000000" + std::string(2 * 528, 'e'));
    // The edited text is sealed again because its check sum no longer fits after the changes; the
    // other two are used as they were written out.
    return {text_bytes(built), text_bytes(pgmtest_sealed_state(used)), text_bytes(sim_state_text(world->cable(0), false))};
}

// Journal inputs: records' lines apart by zero bytes, a torn tail after the last.
SEEDS journal_seeds()
{
    const std::string field = "field d2.qspi_open 01\n";
    std::string raw = "memory d2.qspi0.array 0x800000\nbytes 0x100 0x8\n\nend 1\n\n\n";
    raw += '\0';
    // The second seed has two whole records, so its tail names record 3, the next number the
    // journal target would give. The last seed adds its zero as a std::string, since adding '\0'
    // to a literal would only move a pointer by nothing.
    return {text_bytes(field + '\0'), text_bytes(raw + field + '\0' + "record 3 0x10\nfield"),
            text_bytes("memory d2.qspi0.array 0x800000\nfill 0x0 0x1000 00\nrun 0x1000 0123\n" + std::string(1, '\0'))};
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds FOLDER\n");
        return 2;
    }
    // Each key becomes a folder name, so a new target needs an entry here. These sets are all
    // built in memory before the first of them is written.
    const std::map<std::string, SEEDS> corpora = {
        {"sof_report", container_seeds(PGMIO_CONTAINER_SOF)},
        {"pmsf_report", container_seeds(PGMIO_CONTAINER_PMSF)},
        {"pof_report", stream_seeds("POF")},
        {"jic_report", stream_seeds("JIC")},
        {"rbf_report", rbf_seeds()},
        {"rpd_report", rpd_seeds()},
        {"akf_report", key_seeds()},
        {"ccert_report", ccert_seeds()},
        {"container", container_seeds(PGMIO_CONTAINER_POF)},
        {"cdf", cdf_seeds()},
        {"hardware_file", hardware_seeds()},
        {"ncz_reply", ncz_seeds()},
        {"jbi_execute", jbi_seeds()},
        {"ekp_file", ekp_seeds()},
        {"fuse_file", fuse_seeds()},
        {"sim_state", state_seeds()},
        {"sim_journal", journal_seeds()},
    };
    for (const auto& [target, seeds] : corpora) {
        const std::string folder = std::string(argv[1]) + "/" + target;
        // An existing folder is accepted and nothing in it is deleted, so when a set shrinks,
        // higher-numbered seeds of an earlier run stay.
        std::filesystem::create_directories(folder);
        for (std::size_t i = 0; i < seeds.size(); ++i)
            if (!pgmtest_write_bytes(folder + "/seed" + std::to_string(i), seeds[i])) {
                std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", folder.c_str());
                return 1;
            }
    }
    // The pin-state file's builder writes the file itself.
    const std::string pins = std::string(argv[1]) + "/ips_file";
    std::filesystem::create_directories(pins);
    // Between them, these lines use each of the states high, low and tri; the second file holds a
    // single pin.
    pgmtest_ips_file(pins + "/seed0", "IO0 high\nIO1 low\nIO35 tri\n");
    pgmtest_ips_file(pins + "/seed1", "IO2 tri\n");
    return 0;
}
