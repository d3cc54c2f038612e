// A raw programming file (.rbf, .rpd, .jbc, .jam) given to pgmrun engage is judged by its size
// against the most its kind can need before it is read whole: one byte over is refused before the
// run, naming its size, the most and why, and no device changes; the largest real file of its kind
// runs. The kinds are the reader's own raw extensions, so a kind added later without a row fails.
// So is an SDM device's key, fuse or certificate file (fuse0=), by the most its kind holds and by
// its header's tag.
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"

#include "platform/corelib/corelib_fileio.h"
#include "platform/devdb/devdb_devices.h"
#include "platform/proglib/proglib_device_file_reader.h"
#include "platform/proglib/proglib_raw_file_most.h"
#include "platform/proglib/proglib_security_files.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/sim_world.h"
#include "support/proglib_files.h"
#include "support/report_signature_builder.h"
#include "support/sim_state_fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{
class PGMRUN_RAW_FILE_BOUNDS_TEST : public PGMTEST_DEFAULT_WORLD_TEST
{
protected:
    // blinky.cdf (the default world's chain, ar5c10 first) with the first device's file and
    // operations replaced.
    std::string description_with(const std::string& file, const std::string& ops = "0x1") const
    {
        std::ifstream in(example("blinky.cdf"));
        std::string text(std::istreambuf_iterator<char>(in), {});
        const std::string design = "ops=0x1 file=\"blinky.sof\"";
        text.replace(text.find(design), design.size(), "ops=" + ops + " file=\"" + file + "\"");
        const std::string path = m_dir.file("board.cdf");
        std::ofstream(path, std::ios::trunc) << text;
        return path;
    }
    static std::vector<std::uint8_t> bytes_of(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    static bool printed(const PGMTEST_PGMRUN_RESULT& run, const std::string& text)
    {
        return run.output.find(text) != std::string::npos || run.errors.find(text) != std::string::npos;
    }

    PGMTEST_TEMP_DIR m_dir;
};

// The first bytes of a file of each raw kind, as its largest real file begins: a byte-code file's
// header states what it holds.
struct ROW
{
    const char* extension;
    std::vector<std::uint8_t> start;
};

TEST_F(PGMRUN_RAW_FILE_BOUNDS_TEST, ARawFileOneByteOverTheMostItsKindNeedsIsRefusedUnreadBeforeTheRun)
{
    const std::vector<std::uint8_t> byte_code = bytes_of(example("kq2_board.jbc"));
    ASSERT_GT(byte_code.size(), 68u);
    const std::map<FIO_EXTENSION_TYPE, ROW> rows = {
        {FIO_EXTENSION_RBF, {"rbf", {}}},
        {FIO_EXTENSION_RPD, {"rpd", {}}},
        {FIO_EXTENSION_JBC, {"jbc", {byte_code.begin(), byte_code.begin() + 68}}},
        {FIO_EXTENSION_JAM, {"jam", {'N', 'O', 'T', 'E'}}},
    };
    for (const FIO_EXTENSION_TYPE type : PGMIO_DEVICE_FILE_READER::raw_extensions())
    {
        ASSERT_TRUE(rows.count(type)) << "a raw kind without a row: " << type;
        const ROW& row = rows.at(type);
        SCOPED_TRACE(row.extension);
        const std::string file = m_dir.file(std::string("large.") + row.extension);
        ASSERT_TRUE(pgmtest_write_bytes(file, row.start));
        FIO_FILE_READER reader;
        ASSERT_TRUE(reader.open(file));
        const std::uint64_t most = pgmio_raw_file_most(type, reader)->bytes;
        reader.close();
        ASSERT_LT(most, std::uint64_t(FIO_READ_FILE_LIMIT));
        ASSERT_EQ(::truncate(file.c_str(), off_t(most + 1)), 0);

        const std::map<std::string, std::string> before = sim_state_fields(sim_world().cable(0));
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"engage", description_with(file)});
        EXPECT_EQ(run.exit_code, 1) << run.output << run.errors;
        EXPECT_TRUE(printed(run, "Error (213002): Programming file " + file + " is corrupt or truncated: it is " +
                                     std::to_string(most + 1) + " bytes, more than "))
            << run.output << run.errors;
        EXPECT_TRUE(printed(run, " (" + std::to_string(most) + ")\n")) << run.output << run.errors;
        EXPECT_FALSE(printed(run, "(209060)")) << "the run started";
        EXPECT_EQ(sim_state_fields(sim_world().cable(0)), before) << "a device changed";
        std::filesystem::remove(file);
    }
}

// An SDM device's further file of a gibibyte is refused before the run, unread, by the most its kind
// holds: a key file a keychain of eight keys of 48-byte coordinates; a certificate, PUF data or a
// wrapped key what the one command that carries it to the device takes (2047 words, less the byte
// count and a certificate's volatile word); a fuse file its 22 rows and comments. A key file or a
// certificate whose header is another kind's is refused by its tag. The kinds are the reader's own,
// so a kind added later without a row fails.
TEST_F(PGMRUN_RAW_FILE_BOUNDS_TEST, AKeyFuseOrCertificateFileIsJudgedByItsKindBeforeTheRun)
{
    constexpr std::uint32_t GIBIBYTE = 1u << 30;
    // A key file and a certificate state their length in their header, here a gibibyte.
    REPORT_BYTES key_file = report_key_file_bytes(report_sample_keychain());
    REPORT_BYTES certificate = report_ccert_bytes(10, 26, {1, 2, 3}, {});
    const std::map<std::string, std::pair<std::uint64_t, REPORT_BYTES>> rows = {
        {"akf", {8 + 16 + 48 + 8 * (16 + 2 * 48), key_file}},
        {"ccert", {(2047 - 2) * 4, certificate}},
        {"cert", {(2047 - 2) * 4, {}}},
        {"puf", {12 + (2047 - 1) * 4, {}}},
        {"wkey", {(2047 - 1) * 4, {}}},
        {"fuse", {64 * 1024, {}}},
    };
    // ts1s40, the default world's SDM device (its third), programs the file given.
    const auto refused_unchanged = [this](const std::string& file, const std::string& fault) {
        std::string text = "PGMCDF 1\nmode JTAG\n";
        for (const std::string& part : sim_default_world_parts())
            text += "device " + part + " ops=0x0" + (part == "ts1s40" ? " fuse_ops=0x1 fuse0=\"" + file + "\"" : "") + "\n";
        std::ofstream(m_dir.file("board.cdf"), std::ios::trunc) << text;
        const std::map<std::string, std::string> before = sim_state_fields(sim_world().cable(0));
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"engage", m_dir.file("board.cdf")});
        EXPECT_EQ(run.exit_code, 1) << run.output << run.errors;
        EXPECT_TRUE(printed(run, "line 5: fuse0=\"" + file + "\": " + fault)) << run.output << run.errors;
        EXPECT_FALSE(printed(run, "(209060)")) << "the run started";
        EXPECT_EQ(sim_state_fields(sim_world().cable(0)), before) << "a device changed";
        return run;
    };
    for (const std::string& extension : pgmio_security_file_extensions())
    {
        ASSERT_TRUE(rows.count(extension)) << "a kind without a row: " << extension;
        SCOPED_TRACE(extension);
        auto [most, start] = rows.at(extension);
        if (!start.empty())
            report_put_u32(start, 4, GIBIBYTE);
        const std::string file = m_dir.file("large." + extension);
        report_write_file(file, start);
        ASSERT_EQ(::truncate(file.c_str(), GIBIBYTE), 0);
        const PGMTEST_PGMRUN_RESULT run = refused_unchanged(file, start.empty() ? "it is " : "The header gives ");
        EXPECT_TRUE(printed(run, "1073741824 bytes, more than ")) << run.output << run.errors;
        EXPECT_TRUE(printed(run, "(" + std::to_string(most))) << run.output << run.errors;
        std::filesystem::remove(file);
    }

    // A key file and a certificate of the other's kind, each within the other's most.
    report_write_file(m_dir.file("key.ccert"), key_file);
    refused_unchanged(m_dir.file("key.ccert"), "The file does not start with the compact certificate tag");
    report_write_file(m_dir.file("certificate.akf"), certificate);
    refused_unchanged(m_dir.file("certificate.akf"), "The file does not start with the key file tag");
}

// The largest real file of each kind is taken: a bitstream of the configuration data of its FPGA
// configures it, the byte code the engine's writer wrote (exactly as long as its header says)
// programs the KQ2 CPLD, the STAPL text pgmrun export writes reaches the player, which names it as
// no byte code; and a bitstream and a flash image at their most are read whole on a line without
// operations, the run then finding nothing to do.
TEST_F(PGMRUN_RAW_FILE_BOUNDS_TEST, TheLargestRealFileOfEachRawKindIsTaken)
{
    const auto most_of = [](FIO_EXTENSION_TYPE type, const std::string& file) {
        FIO_FILE_READER reader;
        EXPECT_TRUE(reader.open(file));
        return pgmio_raw_file_most(type, reader)->bytes;
    };
    const auto changed_devices = [](const std::map<std::string, std::string>& before) {
        return sim_changed_devices(sim_changed_fields(before, sim_state_fields(sim_world().cable(0))));
    };

    // A configuration image of ar5c10, as long as its configuration data.
    const std::string image = m_dir.file("design.rbf");
    const auto records = devdb_get_part_records();
    const auto ar5c10 = std::find_if(records.begin(), records.end(),
                                     [](const DEV_PART_RECORD& part) { return std::string(part.name) == "ar5c10"; });
    ASSERT_NE(ar5c10, records.end());
    const std::uint64_t image_bytes = ar5c10->config_bits / 8;
    ASSERT_GT(image_bytes, SIM_FPGA_IMAGE_OVERHEAD);
    ASSERT_TRUE(pgmtest_write_bytes(
        image, sim_fpga_configuration_image(pgmtest_pattern_bytes(image_bytes - SIM_FPGA_IMAGE_OVERHEAD, 3))));
    std::map<std::string, std::string> before = sim_state_fields(sim_world().cable(0));
    PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"engage", description_with(image)});
    EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
    EXPECT_EQ(changed_devices(before), std::set<unsigned>{0});

    // The byte code of the example, exactly as long as its header describes.
    const std::string byte_code = example("kq2_board.jbc");
    EXPECT_EQ(most_of(FIO_EXTENSION_JBC, byte_code), std::filesystem::file_size(byte_code));
    before = sim_state_fields(sim_world().cable(0));
    run = pgmtest_pgmrun({"engage", example("byte_code.cdf")});
    EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
    constexpr unsigned KQ2 = 5;
    EXPECT_EQ(changed_devices(before), std::set<unsigned>{KQ2});

    // The STAPL text export writes for the default world's chain.
    const std::string text = m_dir.file("board.jam");
    ASSERT_EQ(pgmtest_pgmrun({"export", example("blinky.cdf"), "--jam", text}).exit_code, 0);
    EXPECT_LT(std::filesystem::file_size(text), most_of(FIO_EXTENSION_JAM, text));
    const std::string multiple = m_dir.file("text.cdf");
    std::ofstream(multiple) << "PGMCDF 1\nmode JTAG\ndevice MULTIPLE ops=0x1 file=\"board.jam\"\n";
    run = pgmtest_pgmrun({"engage", multiple});
    EXPECT_TRUE(printed(run, text + " is not STAPL byte code")) << run.output << run.errors;

    // A bitstream and a flash image at their most (sparse).
    for (const auto& [type, name] : {std::pair{FIO_EXTENSION_RBF, "most.rbf"}, std::pair{FIO_EXTENSION_RPD, "most.rpd"}})
    {
        SCOPED_TRACE(name);
        const std::string file = m_dir.file(name);
        ASSERT_TRUE(pgmtest_write_bytes(file, {0xFF}));
        ASSERT_EQ(::truncate(file.c_str(), off_t(most_of(type, file))), 0);
        run = pgmtest_pgmrun({"engage", description_with(file, "0x0")});
        EXPECT_TRUE(printed(run, "asks for no operation")) << run.output << run.errors;
        EXPECT_FALSE(printed(run, "(2130")) << run.output << run.errors;
        std::filesystem::remove(file);
    }
}
} // namespace
