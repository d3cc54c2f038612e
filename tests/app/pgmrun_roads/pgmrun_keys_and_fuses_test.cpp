// Keys and fuses through pgmrun engage, in-process on the default world: the flash FPGA's key file
// takes program alone, so any other operation leaves its design in place; an SDM device's fuses take
// no file that would need a blown fuse cleared, an operation their road does not do is named with
// the device, and an examine shows the rows its fuse file lists and saves them as a fuse file.
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "platform/proglib/proglib_fuse.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/sim/models/sim_flash_fpga.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "support/proglib_files.h"
#include "support/report_signature_builder.h"
#include "support/text_search.h"

#include <filesystem>
#include <fstream>
#include <map>

// Named, not anonymous: the folder's sources are built as one unit.
namespace pgmrun_keys_and_fuses
{
constexpr std::size_t SDM_FPGA = 2;
constexpr std::size_t FLASH_FPGA = 3;

class PGMRUN_KEYS_AND_FUSES_TEST : public PGMTEST_DEFAULT_WORLD_TEST
{
protected:
    // engage on a description of the default world in which only the device at index asks for
    // something: line is what follows its name.
    PGMTEST_PGMRUN_RESULT engage(std::size_t index, const std::string& line, std::vector<std::string> extra = {})
    {
        const std::vector<std::string> parts = sim_default_world_parts();
        std::string text = "PGMCDF 1\nmode JTAG\n";
        for (std::size_t p = 0; p < parts.size(); ++p)
            text += "device " + parts[p] + " " + (p == index ? line : std::string("ops=0x0")) + "\n";
        const std::string path = m_dir.file("board.cdf");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        std::vector<std::string> args{"engage", path};
        args.insert(args.end(), extra.begin(), extra.end());
        return pgmtest_pgmrun(args);
    }

    PGMTEST_PGMRUN_RESULT fuses(const std::string& ops, const std::string& file, std::vector<std::string> extra = {})
    {
        return engage(SDM_FPGA, "ops=0x0 fuse_ops=" + ops + " fuse0=\"" + m_dir.file(file) + "\"", std::move(extra));
    }

    void write(const std::string& name, const std::vector<std::uint8_t>& bytes)
    {
        ASSERT_TRUE(pgmtest_write_bytes(m_dir.file(name), bytes));
    }
    void write_text(const std::string& name, const std::string& text)
    {
        write(name, std::vector<std::uint8_t>(text.begin(), text.end()));
    }

    static SIM_TAP_DEVICE& device(std::size_t index) { return sim_world().cable(0).chain().device(index); }
    static SIM_FLASH_FPGA& flash_fpga() { return dynamic_cast<SIM_FLASH_FPGA&>(device(FLASH_FPGA)); }
    static SIM_SDM_STATE& sdm() { return dynamic_cast<SIM_SDM_DEVICE&>(device(SDM_FPGA)).state(); }

    PGMTEST_TEMP_DIR m_dir;
};

std::string quoted(const std::string& path)
{
    return "\"" + path + "\"";
}

// A key file's owner root key hash as the owner bank's rows (little-endian words).
std::vector<std::uint32_t> rows_of(const std::vector<std::uint8_t>& hash)
{
    std::vector<std::uint32_t> rows(hash.size() / 4);
    for (std::size_t i = 0; i < hash.size(); ++i)
        rows[i / 4] |= std::uint32_t(hash[i]) << (8 * (i % 4));
    return rows;
}

// The key sequence clears the chip before it writes the key: a key file asked for anything but
// program is refused by name before the device is touched, and the design stays.
TEST_F(PGMRUN_KEYS_AND_FUSES_TEST, AFlashFpgaKeyFileTakesProgramAloneAndTheDesignStays)
{
    const std::string design = "file=" + quoted(example("flash_fpga.pof"));
    ASSERT_EQ(engage(FLASH_FPGA, "ops=0x3 " + design).exit_code, 0);
    const std::vector<std::uint32_t> key_before = flash_fpga().key_words();

    for (const char* ops : {"0x2", "0x3", "0x4", "0x8", "0x80"})
    {
        SCOPED_TRACE(ops);
        const PGMTEST_PGMRUN_RESULT keyed =
            engage(FLASH_FPGA, std::string("ops=") + ops + " file=" + quoted(example("flash_fpga_key.ekp")));
        EXPECT_EQ(keyed.exit_code, 1) << keyed.output;
        EXPECT_TRUE(contains(keyed.errors, "pgmrun: position 4 (zb10m08): operation ")) << keyed.errors;
        EXPECT_TRUE(contains(keyed.errors, "the device takes 0x1 (program)")) << keyed.errors;
        EXPECT_FALSE(contains(keyed.output, "Programming device")) << keyed.output;
        EXPECT_EQ(flash_fpga().key_words(), key_before);

        const PGMTEST_PGMRUN_RESULT verified = engage(FLASH_FPGA, "ops=0x2 " + design);
        EXPECT_EQ(verified.exit_code, 0) << verified.output << verified.errors;
        EXPECT_FALSE(contains(verified.errors, "209048")) << verified.errors;
    }
}

// Fuses only blow: a second owner key whose hash leaves clear a bit the first one blew is refused
// before anything is written, naming the device and the row; the same key again is taken.
TEST_F(PGMRUN_KEYS_AND_FUSES_TEST, ASecondOwnerKeyIsRefusedAndTheBankKeepsTheFirst)
{
    const REPORT_KEYCHAIN first = report_sample_keychain();
    REPORT_KEYCHAIN second = first;
    for (unsigned char& b : second.root_hash)
        b = static_cast<unsigned char>(~b);
    write("first.akf", report_key_file_bytes(first));
    write("second.akf", report_key_file_bytes(second));

    ASSERT_EQ(fuses("0x1", "first.akf").exit_code, 0);
    const std::vector<std::uint32_t> owner = rows_of(first.root_hash);
    ASSERT_EQ(sdm().fuse_banks[1], owner);

    const PGMTEST_PGMRUN_RESULT refused = fuses("0x1", "second.akf");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(contains(refused.errors, "Error (291015): Device 3 (ts1s40): row 0 of fuse bank 1 holds 0x03020100"))
        << refused.errors;
    EXPECT_TRUE(contains(refused.errors, "Error (209012)")) << refused.errors;
    EXPECT_EQ(sdm().fuse_banks[1], owner);
    EXPECT_EQ(sdm().programmed_keys.size(), 1u);

    const PGMTEST_PGMRUN_RESULT again = fuses("0x1", "first.akf");
    EXPECT_EQ(again.exit_code, 0) << again.errors;
    EXPECT_EQ(sdm().fuse_banks[1], owner);
}

// A fuse file is compared on the rows it lists: one that would clear a blown bit writes nothing;
// one that keeps every blown bit of its rows, or lists other rows, is written.
TEST_F(PGMRUN_KEYS_AND_FUSES_TEST, AFuseRowIsWrittenOnlyWhenNoBlownBitWouldBeCleared)
{
    write_text("user.fuse", "PGMFUSE 1\nrow 0 8 0x1\n");
    ASSERT_EQ(fuses("0x1", "user.fuse").exit_code, 0);
    ASSERT_EQ(sdm().fuse_banks[0][8], 0x1u);

    struct CASE
    {
        const char* text;
        bool taken;
        std::uint32_t row0, row8;
    };
    const CASE cases[] = {
        {"PGMFUSE 1\nrow 0 0 0x11\nrow 0 8 0x2\n", false, 0x0, 0x1},
        {"PGMFUSE 1\nrow 0 0 0x11\n", true, 0x11, 0x1},
        {"PGMFUSE 1\nrow 0 8 0x3\n", true, 0x11, 0x3},
        {"PGMFUSE 1\nrow 0 0 0x1\n", false, 0x11, 0x3},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.text);
        write_text("next.fuse", c.text);
        const PGMTEST_PGMRUN_RESULT run = fuses("0x1", "next.fuse");
        EXPECT_EQ(run.exit_code, c.taken ? 0 : 1) << run.output << run.errors;
        EXPECT_EQ(contains(run.errors, "Error (291015): Device 3 (ts1s40): row "), !c.taken) << run.errors;
        EXPECT_EQ(sdm().fuse_banks[0][0], c.row0);
        EXPECT_EQ(sdm().fuse_banks[0][8], c.row8);
    }
}

// Key and fuse files are programmed or examined: a verify (alone or beside program) is refused
// before the run, naming the position, its device and what the file's road takes.
TEST_F(PGMRUN_KEYS_AND_FUSES_TEST, AVerifyOfKeysOrFusesIsRefusedBeforeTheRun)
{
    write_text("user.fuse", "PGMFUSE 1\nrow 0 8 0x1\n");
    write("owner.akf", report_key_file_bytes(report_sample_keychain()));
    for (const char* file : {"user.fuse", "owner.akf"})
        for (const char* ops : {"0x2", "0x3"})
        {
            SCOPED_TRACE(std::string(file) + " " + ops);
            const PGMTEST_PGMRUN_RESULT run = fuses(ops, file);
            EXPECT_EQ(run.exit_code, 1);
            EXPECT_TRUE(contains(run.errors, std::string("pgmrun: position 3 (ts1s40): fuse_ops=") + ops +
                                                 ": operation 0x2 (verify) would be done by no stage: the road of " +
                                                 file + " takes "))
                << run.errors;
            EXPECT_FALSE(contains(run.output, "(209060)")) << "refused before the run: " << run.output;
            EXPECT_EQ(sdm().fuse_banks[0][8], 0u);
            EXPECT_TRUE(sdm().programmed_keys.empty());
        }
}

// A key file's examine reads the banks and shows their rows, as a fuse file's does, and keeps
// nothing: --save says so before the run, naming the device and the file.
TEST_F(PGMRUN_KEYS_AND_FUSES_TEST, AKeyFileExamineShowsTheRowsAndWithSaveSaysItHasNothingToSave)
{
    write("owner.akf", report_key_file_bytes(report_sample_keychain()));
    sdm().fuse_banks[1][0] = 0xABCD;
    const std::map<std::uint32_t, std::vector<std::uint32_t>> before = sdm().fuse_banks;
    const PGMTEST_PGMRUN_RESULT examined = fuses("0x8", "owner.akf");
    ASSERT_EQ(examined.exit_code, 0) << examined.output << examined.errors;
    EXPECT_TRUE(contains(examined.output, "Fuses of device 3 (ts1s40): bank 1 row 0 = 0x0000ABCD\n")) << examined.output;
    EXPECT_EQ(sdm().fuse_banks, before);

    const PGMTEST_PGMRUN_RESULT run = fuses("0x8", "owner.akf", {"--save", m_dir.path()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(contains(run.errors, "the examine of device 3 (ts1s40)'s key file owner.akf reads its key banks but "
                                     "has nothing to save"))
        << run.errors;
    EXPECT_FALSE(contains(run.errors, "examines no device")) << run.errors;
    EXPECT_FALSE(contains(run.output, "(209060)")) << "refused before the run";
}

// An examine reads the banks back: pgmrun shows the rows the fuse file lists, and --save keeps them
// as a fuse file that holds what the device holds and programs it again without a change.
TEST_F(PGMRUN_KEYS_AND_FUSES_TEST, AFuseExamineShowsTheListedRowsAndSavesThemAsAFuseFile)
{
    sdm().fuse_banks[0][0] = 0x11;
    sdm().fuse_banks[0][8] = 0x1;
    sdm().fuse_banks[1][0] = 0xABCD;
    write_text("list.fuse", "PGMFUSE 1\nrow 0 0 0\nrow 1 0 0\n");

    const PGMTEST_PGMRUN_RESULT examined = fuses("0x8", "list.fuse", {"--save", m_dir.path()});
    ASSERT_EQ(examined.exit_code, 0) << examined.output << examined.errors;
    for (const char* row : {"bank 0 row 0 = 0x00000011\n", "bank 1 row 0 = 0x0000ABCD\n"})
        EXPECT_TRUE(contains(examined.output, std::string("Fuses of device 3 (ts1s40): ") + row)) << examined.output;
    EXPECT_FALSE(contains(examined.output, "row 8")) << examined.output;

    const std::string saved = pgmtest_saved_path(examined.output);
    ASSERT_EQ(saved, m_dir.file("3_ts1s40.fuse")) << examined.output;
    PGMIO_FUSE read;
    read.init(ZOZ_EZIICE_INDEX::lookup_device("ts1s40"));
    ASSERT_TRUE(read.read_fuse_file(saved, false));
    EXPECT_EQ(read.row(0, 0), sdm().fuse_banks[0][0]);
    EXPECT_EQ(read.row(1, 0), sdm().fuse_banks[1][0]);
    EXPECT_FALSE(read.row_listed(0, 8));

    const std::map<std::uint32_t, std::vector<std::uint32_t>> before = sdm().fuse_banks;
    std::filesystem::copy_file(saved, m_dir.file("again.fuse"));
    EXPECT_EQ(fuses("0x1", "again.fuse").exit_code, 0);
    EXPECT_EQ(sdm().fuse_banks, before);
}
} // namespace pgmrun_keys_and_fuses
