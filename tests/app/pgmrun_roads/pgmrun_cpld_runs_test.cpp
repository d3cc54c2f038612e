// pgmrun engage on the default world's CPLDs, flash FPGA and configuration devices, in-process on the
// virtual clock: a file carrying more data than its device holds is refused before the device is
// touched, and the socket runs show their last progress before their success. The KQ2 CPLD's
// byte-code file is played only whole, and never for an examine. A secure of a blank flash CPLD
// programs its security bits alone.
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/sim/sim_hardware_file.h"
#include "platform/sim/models/sim_kq2_cpld.h"
#include "platform/sim/models/sim_socket_adapter.h"
#include "platform/sim/models/sim_zebii_cpld.h"
#include "platform/sim/sim_state.h"
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "support/jbc_assembler.h"
#include "support/proglib_files.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace
{
constexpr std::size_t MIB = std::size_t{1} << 20;

// The default world's JTAG chain, TDI first.
constexpr const char* k_chain[] = {"ar5c10", "zb2c240", "ts1s40", "zb10m08", "kq1b64", "kq2b64",
                                   "kce1",   "KRN2",    "ls3e20", "ar5c10",  "ar5c10", "ar5c10"};
enum CABLE : std::size_t
{
    JTAG_CABLE = 0,
    KRN1_SOCKET = 1,
    KQ2_SOCKET = 2,
};
constexpr const char* k_cable_names[] = {"usb-z", "socket-c", "socket-kq2"};

class PGMRUN_CPLD_RUNS_TEST : public PGMTEST_DEFAULT_WORLD_TEST
{
protected:
    // A chain description in which the device at `position` of the JTAG chain takes `file` with
    // `ops`, the others standing by; on a socket cable, the device alone.
    std::string description(CABLE cable, std::size_t position, unsigned ops, const std::string& file) const
    {
        const std::string work = "ops=" + std::to_string(ops) + " file=\"" + file + "\"\n";
        if (cable == KRN1_SOCKET)
            return "PGMCDF 1\nmode JTAG_SOCKET\ndevice krn1c4 " + work;
        if (cable == KQ2_SOCKET)
            return "PGMCDF 1\nmode JTAG_SOCKET\ndevice kq2b64 " + work;
        std::string text = "PGMCDF 1\nmode JTAG\n";
        for (std::size_t p = 0; p < std::size(k_chain); ++p)
            text += std::string("device ") + k_chain[p] + " " + (p == position ? work : "ops=0x0\n");
        return text;
    }

    PGMTEST_PGMRUN_RESULT engage(CABLE cable, const std::string& text)
    {
        const std::string path = m_dir.file("run.cdf");
        std::ofstream(path) << text;
        return pgmtest_pgmrun({"engage", path, "--cable", k_cable_names[cable]});
    }

    PGMTEST_TEMP_DIR m_dir;
};

std::string cable_state(CABLE cable)
{
    return sim_state_text(sim_world().cable(cable), true);
}
} // namespace

// Every family takes the data of its stores up to the device's size and no more: a program or a
// verify of a file that carries more is refused with the sizes of both, before the device changes.
TEST_F(PGMRUN_CPLD_RUNS_TEST, DataLargerThanTheDeviceAreRefusedBeforeTheDeviceIsTouched)
{
    struct CASE
    {
        const char* family;
        CABLE cable;
        std::size_t position;   // in the JTAG chain
        std::size_t device_size;   // in the unit both sizes are given in
        // The oversized file's sections.
        std::function<void(PGMTEST_PROGRAMMING_FILE&)> fill;
        const char* setting = nullptr;   // turned on for the row
        // Bits for a device that holds no whole number of bytes: a size in bytes would be rounded.
        unsigned unit_bits = 8;
    };
    auto config = [](std::size_t bytes) {
        return [bytes](PGMTEST_PROGRAMMING_FILE& file) { file.config = pgmtest_pattern_bytes(bytes, 3); };
    };
    const CASE cases[] = {
        {"KRN2", JTAG_CABLE, 7, 26496 * 8, config(26496 * 8 + MIB)},
        {"kce1", JTAG_CABLE, 6, 131072, config(131072 + 4 * MIB)},
        {"kce1", JTAG_CABLE, 6, 131072, config(131072 + 4 * MIB), "PGME_REVERT_OSKIN_ALGO"},
        {"zb2c240", JTAG_CABLE, 1, 2000, config(2000 + MIB)},
        {"zb2c240", JTAG_CABLE, 1, 1024,
         [](PGMTEST_PROGRAMMING_FILE& file) {
             file.config = pgmtest_pattern_bytes(2000, 4);
             file.user_flash = pgmtest_pattern_bytes(1024 + MIB, 5);
         }},
        // kq1b64's rows 2 .. 8 take 80 bits per block (8 blocks) and 4 extra bits: 4508 bits.
        {"kq1b64", JTAG_CABLE, 4, 4508, config(4508 / 8 + MIB), nullptr, 1},
        // kq2b64's rows that take data: 147 of 80 words, 8 bits each.
        {"kq2b64", JTAG_CABLE, 5, 147 * 80, config(147 * 80 + MIB)},
        {"zb10m08", JTAG_CABLE, 3, 0x20000, config(0x20000 + MIB)},
        {"krn1c4", KRN1_SOCKET, 0, 524288, config(524288 + MIB)},
        {"kq2b64", KQ2_SOCKET, 0, 147 * 80, config(147 * 80 + MIB)},
    };
    for (const CASE& c : cases)
        for (const unsigned ops : {0x3u, 0x2u})
        {
            SCOPED_TRACE(std::string(c.family) + " on cable " + k_cable_names[c.cable] + " ops " + std::to_string(ops) +
                         (c.setting ? std::string(" with ") + c.setting : ""));
            SetUp();
            if (c.setting)
                cfg_set_on(c.setting, true);
            PGMTEST_PROGRAMMING_FILE file;
            file.kind = PGMIO_CONTAINER_POF;
            file.device = c.family;
            c.fill(file);
            ASSERT_TRUE(file.write(m_dir.file("large.pof")));
            const std::size_t file_size = std::max(file.config.size(), file.user_flash.size()) * 8 / c.unit_bits;
            const std::string unit = c.unit_bits == 1 ? " bits" : " bytes";
            const std::string before = cable_state(c.cable);

            const PGMTEST_PGMRUN_RESULT run = engage(c.cable, description(c.cable, c.position, ops, "large.pof"));
            EXPECT_EQ(run.exit_code, 1);
            const std::string refusal = "Error (209081): The data at device index " + std::to_string(c.position + 1) +
                                        " (" + std::to_string(file_size) + unit + ") are larger than the device " +
                                        c.family + " they are made for (" + std::to_string(c.device_size) + unit + ")";
            EXPECT_NE(run.errors.find(refusal), std::string::npos) << run.errors;
            EXPECT_EQ(run.output.find("(209011)"), std::string::npos);
            EXPECT_EQ(cable_state(c.cable), before) << "the device is as it was";
        }
}

// A socket run's stages count rows and blocks and never reach 100 on their own: the run reports
// 100 once its success is posted, before its end time.
TEST_F(PGMRUN_CPLD_RUNS_TEST, SocketRunsEndTheirProgressAfterTheirSuccess)
{
    for (const auto& [cdf, cable] : {std::pair{"krn1_socket.cdf", KRN1_SOCKET}, std::pair{"kq2_socket.cdf", KQ2_SOCKET}})
    {
        SCOPED_TRACE(cdf);
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"engage", example(cdf), "--cable", k_cable_names[cable]});
        ASSERT_EQ(run.exit_code, 0) << run.output << run.errors;
        const std::size_t last_progress = run.output.rfind("Progress: ");
        const std::size_t success = run.output.find("(209011)");
        const std::size_t end_time = run.output.find("(209061)");
        ASSERT_NE(success, std::string::npos) << run.output;
        ASSERT_NE(last_progress, std::string::npos) << run.output;
        EXPECT_LT(success, last_progress) << run.output;
        EXPECT_LT(last_progress, end_time) << run.output;
        EXPECT_EQ(run.output.compare(last_progress, 15, "Progress: 100%\n"), 0) << run.output;
    }
}

// The product-term CPLD's socket reads no rows for an examine: asking for one is refused before the
// device is touched, rather than ending in a success that read nothing. In the chain the same device
// is examined through byte code.
TEST_F(PGMRUN_CPLD_RUNS_TEST, AnExamineInTheProductTermSocketIsRefused)
{
    const std::string before = cable_state(KQ2_SOCKET);
    const PGMTEST_PGMRUN_RESULT run =
        engage(KQ2_SOCKET, description(KQ2_SOCKET, 0, 0x8, example("product_term_kq2.pof")));
    EXPECT_EQ(run.exit_code, 1) << run.output << run.errors;
    EXPECT_EQ(run.output.find("(209011)"), std::string::npos) << run.output;
    EXPECT_NE((run.output + run.errors).find("0x8"), std::string::npos) << run.output << run.errors;
    EXPECT_EQ(cable_state(KQ2_SOCKET), before);
}

namespace
{
const SIM_KQ2_SOCKET_DEVICE& kq2_array()
{
    constexpr std::size_t KQ2_POSITION = 5;
    const auto& cpld = dynamic_cast<const SIM_KQ2_CPLD&>(sim_world().cable(JTAG_CABLE).chain().device(KQ2_POSITION));
    return *cpld.array();
}
} // namespace

// The byte-code file the build writes for the KQ2 CPLD, one byte of it flipped, or without its CRC:
// the player finds that the CRC does not match and plays nothing, wherever the byte is, and the
// CPLD keeps what it held.
TEST_F(PGMRUN_CPLD_RUNS_TEST, AByteCodeFileWithAFlippedByteIsNotPlayed)
{
    std::ifstream in(example("kq2_board.jbc"), std::ios::binary);
    const std::vector<std::uint8_t> board((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(board.size(), 200u);
    constexpr std::size_t CRC_WORD = 40;   // a format 2 header's word naming where the CRC is
    struct CASE
    {
        const char* where;
        std::size_t at;
        std::uint8_t mask;
    };
    const CASE cases[] = {
        {"the magic's format byte", 3, 0x02},
        {"the action table's offset", 7, 0xFF},
        {"the word naming the CRC", CRC_WORD + 3, 0x01},
        {"the string table", 70, 0x20},
        {"the middle", board.size() / 2, 0xFF},
        {"the code's last byte", board.size() - 3, 0x80},
        {"the CRC", board.size() - 1, 0x01},
    };
    const std::string before = cable_state(JTAG_CABLE);
    const auto engage_copy = [&](const std::vector<std::uint8_t>& bytes) {
        EXPECT_TRUE(pgmtest_write_bytes(m_dir.file("kq2_board.jbc"), bytes));
        return engage(JTAG_CABLE, "PGMCDF 1\nmode JTAG\ndevice MULTIPLE ops=0x3 file=\"kq2_board.jbc\"\n");
    };
    const auto expect_refused = [&](const PGMTEST_PGMRUN_RESULT& run, const char* reason) {
        EXPECT_EQ(run.exit_code, 1) << run.output << run.errors;
        EXPECT_NE(run.errors.find(std::string("Error (209004): Programming error: ") + reason), std::string::npos)
            << run.errors;
        EXPECT_EQ(run.output.find("(209011)"), std::string::npos) << run.output;
        EXPECT_EQ(kq2_array().erases(), 0u);
        EXPECT_EQ(kq2_array().programmed_rows(), 0u);
        EXPECT_EQ(cable_state(JTAG_CABLE), before);
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.where);
        std::vector<std::uint8_t> flipped = board;
        flipped[c.at] ^= c.mask;
        // A byte-code file whose magic is another is no byte-code file at all.
        expect_refused(engage_copy(flipped), c.at == 3 ? "File I/O error" : "CRC mismatch");
    }
    SCOPED_TRACE("no CRC");
    std::vector<std::uint8_t> without_crc = board;
    std::fill_n(without_crc.begin() + CRC_WORD, 4, 0);
    expect_refused(engage_copy(without_crc), "CRC mismatch");
}

// A byte-code file is played by its actions, and none of them examines: a line that asks for an
// examine is refused before the run, naming the position, and the CPLD is not touched.
TEST_F(PGMRUN_CPLD_RUNS_TEST, AByteCodeExamineIsRefusedBeforeTheRun)
{
    const std::string before = cable_state(JTAG_CABLE);
    for (const char* ops : {"0x8", "0xA"})
    {
        SCOPED_TRACE(ops);
        const PGMTEST_PGMRUN_RESULT run =
            engage(JTAG_CABLE, std::string("PGMCDF 1\nmode JTAG\ndevice MULTIPLE ops=") + ops + " file=\"" +
                                   example("kq2_board.jbc") + "\"\n");
        EXPECT_EQ(run.exit_code, 1) << run.output << run.errors;
        EXPECT_NE(run.errors.find("pgmrun: position 1 (MULTIPLE): operation 0x8 (examine) is not played from a "
                                  "byte-code file: the byte-code player has no examine\n"),
                  std::string::npos)
            << run.errors;
        EXPECT_EQ((run.output + run.errors).find("(209060)"), std::string::npos) << "the run started";
        EXPECT_EQ(cable_state(JTAG_CABLE), before);
    }
}

// A file under a byte-code name that is no byte code (random bytes, or the STAPL text pgmrun export
// writes as a .jam file) keeps the player's messages, and pgmrun's line says what the file is not;
// the CPLD is not touched.
TEST_F(PGMRUN_CPLD_RUNS_TEST, AFileThatIsNoByteCodeIsNamedAsSuch)
{
    const std::string jam = m_dir.file("board.jam");
    ASSERT_EQ(pgmtest_pgmrun({"export", example("blinky.cdf"), "--jam", jam}).exit_code, 0);
    const std::string random = m_dir.file("random.jbc");
    ASSERT_TRUE(pgmtest_write_bytes(random, pgmtest_pattern_bytes(3000, 71)));
    const std::string not_byte_code = " is not STAPL byte code: the byte-code player plays compiled byte code only";
    const std::string before = cable_state(JTAG_CABLE);
    for (const auto& [file, line] :
         {std::pair{random, random + not_byte_code + "\n"},
          std::pair{jam, jam + not_byte_code + "; the STAPL text of a .jam file (as pgmrun export writes it) is not "
                                               "compiled here\n"}})
    {
        SCOPED_TRACE(file);
        const PGMTEST_PGMRUN_RESULT run =
            engage(JTAG_CABLE, "PGMCDF 1\nmode JTAG\ndevice MULTIPLE ops=0x1 file=\"" + file + "\"\n");
        EXPECT_EQ(run.exit_code, 1) << run.output << run.errors;
        EXPECT_NE(run.errors.find("Error (209004): Programming error: File I/O error\npgmrun: " + line),
                  std::string::npos)
            << run.errors;
        EXPECT_EQ(run.errors.find("failed"), std::string::npos) << run.errors;
        EXPECT_EQ(cable_state(JTAG_CABLE), before);
    }
}

// Over JTAG the KQ2 CPLD's byte-code pass erases only within its program: an erase asked for without
// one is refused before the run, naming the position and what to ask for, and the CPLD keeps its
// rows. With a program the erase runs.
TEST_F(PGMRUN_CPLD_RUNS_TEST, AProductTermEraseWithoutAProgramIsRefusedOverJtag)
{
    constexpr std::size_t KQ2_POSITION = 5;
    const std::string file = example("product_term_kq2.pof");
    const std::string before = cable_state(JTAG_CABLE);
    for (const unsigned ops : {0x80u, 0x82u, 0x84u})
    {
        SCOPED_TRACE(ops);
        const PGMTEST_PGMRUN_RESULT run = engage(JTAG_CABLE, description(JTAG_CABLE, KQ2_POSITION, ops, file));
        EXPECT_EQ(run.exit_code, 1) << run.output << run.errors;
        EXPECT_EQ(run.errors, "pgmrun: position 6 (kq2b64): operation 0x80 (erase) is done only with a program "
                              "(0x1): the device erases as part of its program (the byte-code pass's program action "
                              "over JTAG, the bulk erase before a program in its socket adapter); ask for ops=0x81\n");
        EXPECT_EQ(cable_state(JTAG_CABLE), before);
    }
    const PGMTEST_PGMRUN_RESULT erased_and_programmed =
        engage(JTAG_CABLE, description(JTAG_CABLE, KQ2_POSITION, 0x81, file));
    EXPECT_EQ(erased_and_programmed.exit_code, 0) << erased_and_programmed.output << erased_and_programmed.errors;
    EXPECT_GT(kq2_array().erases(), 0u);
    EXPECT_GT(kq2_array().programmed_rows(), 0u);
}

// A secure alone of the blank flash CPLD programs its two security bits and nothing else: the device
// is secured, as the run says, and no longer blank until it is erased.
TEST_F(PGMRUN_CPLD_RUNS_TEST, ASecureOfABlankFlashCpldProgramsItsSecurityBits)
{
    constexpr std::size_t ZEBII_POSITION = 1;
    const std::string file = example("flash_cpld.pof");
    const auto& cpld = dynamic_cast<const SIM_ZEBII_CPLD&>(sim_world().cable(JTAG_CABLE).chain().device(ZEBII_POSITION));
    const auto programmed_bits = [&] {
        std::size_t bits = 0;
        for (const std::uint16_t word : cpld.cfm())
            bits += 16 - std::size_t(std::popcount(word));
        for (const std::uint16_t word : cpld.ufm())
            bits += 16 - std::size_t(std::popcount(word));
        return bits;
    };
    ASSERT_EQ(programmed_bits(), 0u);

    const PGMTEST_PGMRUN_RESULT secured = engage(JTAG_CABLE, description(JTAG_CABLE, ZEBII_POSITION, 0x10, file));
    EXPECT_EQ(secured.exit_code, 0) << secured.output << secured.errors;
    EXPECT_NE(secured.output.find("pgmrun: device 2 (zb2c240): secured"), std::string::npos) << secured.output;
    EXPECT_TRUE(cpld.secured());
    EXPECT_FALSE(cpld.done());
    EXPECT_EQ(programmed_bits(), 2u) << "the two security bits alone";

    const PGMTEST_PGMRUN_RESULT blank_check = engage(JTAG_CABLE, description(JTAG_CABLE, ZEBII_POSITION, 0x4, file));
    EXPECT_EQ(blank_check.exit_code, 1) << blank_check.output << blank_check.errors;
    EXPECT_NE((blank_check.output + blank_check.errors).find("Blank-Check failure on device number 2"), std::string::npos)
        << blank_check.output << blank_check.errors;

    const PGMTEST_PGMRUN_RESULT erased = engage(JTAG_CABLE, description(JTAG_CABLE, ZEBII_POSITION, 0x80, file));
    EXPECT_EQ(erased.exit_code, 0) << erased.output << erased.errors;
    EXPECT_FALSE(cpld.secured());
    EXPECT_EQ(programmed_bits(), 0u);
}

namespace
{
// kq2b64's rows (the signature row left out) as each operation leaves them: rows 2 up to the
// signature row hold a file's bytes, 80 column words a row of 8 block bits each (a byte a word);
// row 1 is the security word line, whose every fifth column word a secure programs to 0; an erase
// leaves every row all ones.
using KQ2_ROWS = std::vector<SIM_KQ2_SOCKET_DEVICE::ROW>;
constexpr std::size_t KQ2_SECURITY_ROW = 1, KQ2_FIRST_DATA_ROW = 2;

KQ2_ROWS kq2_rows(const SIM_KQ2_SOCKET_DEVICE& device)
{
    return KQ2_ROWS(device.rows().begin(), device.rows().end() - 1);
}

KQ2_ROWS kq2_erased(std::size_t rows)
{
    SIM_KQ2_SOCKET_DEVICE::ROW ones;
    ones.fill(0xFF);
    return KQ2_ROWS(rows, ones);
}

void kq2_hold(KQ2_ROWS& rows, const std::vector<std::uint8_t>& bytes)
{
    for (std::size_t r = KQ2_FIRST_DATA_ROW; r < rows.size(); ++r)
        for (std::size_t w = 0; w < SIM_KQ2_SOCKET_DEVICE::ROW_WORDS; ++w)
        {
            const std::size_t at = (r - KQ2_FIRST_DATA_ROW) * SIM_KQ2_SOCKET_DEVICE::ROW_WORDS + w;
            rows[r][w] = at < bytes.size() ? bytes[at] : 0xFF;
        }
}

void kq2_secure(KQ2_ROWS& rows)
{
    for (std::size_t w = 0; w < SIM_KQ2_SOCKET_DEVICE::ROW_WORDS; w += 5)
        rows[KQ2_SECURITY_ROW][w] = 0;
}

const SIM_KQ2_SOCKET_DEVICE& kq2_in_socket()
{
    const auto& adapter = dynamic_cast<const SIM_SOCKET_ADAPTER&>(*sim_world().cable(KQ2_SOCKET).parameter_target());
    return dynamic_cast<const SIM_KQ2_SOCKET_DEVICE&>(*adapter.device());
}
} // namespace

// The product-term CPLD's roads, in its socket and over JTAG, on a device that holds another image
// or none: a program (with the erase before it) leaves the rows holding the file, a secure programs
// the security line and keeps every other bit (in the socket alone too, with no erase before it),
// as the line after the run says; a verify or blank-check afterwards passes.
TEST_F(PGMRUN_CPLD_RUNS_TEST, EachProductTermRoadLeavesTheRowsItsOperationsMean)
{
    const std::vector<std::uint8_t> file_bytes = pgmtest_pattern_bytes(2000, 21);
    const std::vector<std::uint8_t> other_bytes = pgmtest_pattern_bytes(3000, 22);
    for (const auto& [name, bytes] : {std::pair{"file.pof", &file_bytes}, std::pair{"other.pof", &other_bytes}})
    {
        PGMTEST_PROGRAMMING_FILE pof;
        pof.kind = PGMIO_CONTAINER_POF;
        pof.device = "kq2b64";
        pof.config = *bytes;
        ASSERT_TRUE(pof.write(m_dir.file(name)));
    }
    struct CASE
    {
        CABLE cable;
        unsigned ops;
        const char* file;
        bool blank;            // the device starts blank, else holding other.pof
        const char* done;      // the line's words
    };
    const CASE cases[] = {
        {KQ2_SOCKET, 0x10, "other.pof", false, "secured"},
        {KQ2_SOCKET, 0x10, "file.pof", true, "secured"},
        {KQ2_SOCKET, 0x12, "other.pof", false, "verified and secured"},
        {KQ2_SOCKET, 0x13, "file.pof", false, "programmed, verified and secured"},
        {KQ2_SOCKET, 0x81, "file.pof", false, "erased and programmed"},
        {JTAG_CABLE, 0x11, "file.pof", false, "programmed and secured"},
        {JTAG_CABLE, 0x13, "file.pof", false, "programmed, verified and secured"},
        {JTAG_CABLE, 0x81, "file.pof", false, "erased and programmed"},
        {JTAG_CABLE, 0x83, "file.pof", false, "erased, programmed and verified"},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(std::string(k_cable_names[c.cable]) + " ops " + std::to_string(c.ops) + (c.blank ? " blank" : ""));
        sim_install_world_text(sim_default_hardware_text());
        const std::size_t position = c.cable == KQ2_SOCKET ? 0 : 5;
        const SIM_KQ2_SOCKET_DEVICE& device = c.cable == KQ2_SOCKET ? kq2_in_socket() : kq2_array();
        KQ2_ROWS expected = kq2_erased(device.rows().size() - 1);
        if (!c.blank)
        {
            ASSERT_EQ(engage(c.cable, description(c.cable, position, 0x1, "other.pof")).exit_code, 0);
            kq2_hold(expected, other_bytes);
            ASSERT_EQ(kq2_rows(device), expected) << "the device holds other.pof";
        }
        const PGMTEST_PGMRUN_RESULT run = engage(c.cable, description(c.cable, position, c.ops, c.file));
        EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
        const std::string line = "pgmrun: device " + std::to_string(position + 1) + " (kq2b64): " + c.done + "\n";
        EXPECT_TRUE(run.output.ends_with(line)) << run.output;
        if (c.ops & 0x1)
        {
            expected = kq2_erased(expected.size());
            kq2_hold(expected, file_bytes);
        }
        if (c.ops & 0x10)
            kq2_secure(expected);
        EXPECT_EQ(kq2_rows(device), expected);

        const bool holds_file = (c.ops & 0x1) != 0;
        const PGMTEST_PGMRUN_RESULT after =
            engage(c.cable, description(c.cable, position, c.blank ? 0x4 : 0x2, holds_file ? "file.pof" : "other.pof"));
        EXPECT_EQ(after.exit_code, 0) << after.output << after.errors;
    }
}

// A byte-code line's ops choose the file's actions: an action its header does not list, or a bit no
// action played (nor a step of the file it offers) does, is refused before the run, naming the
// action, the file and the actions it lists; the devices are not touched.
TEST_F(PGMRUN_CPLD_RUNS_TEST, AByteCodeLineAskingWhatItsFileDoesNotPlayIsRefusedBeforeTheRun)
{
    const std::string board = example("kq2_board.jbc");
    const std::string verify_only = m_dir.file("verify_only.jbc");
    const std::string erase_and_program = m_dir.file("erase_and_program.jbc");
    const std::string end = "PROCEDURE P\n  PSHL 0\n  EXIT\n";
    ASSERT_TRUE(pgmtest_write_bytes(verify_only, pgmtest_jbc::assemble("ACTION VERIFY P\n" + end)));
    ASSERT_TRUE(pgmtest_write_bytes(erase_and_program, pgmtest_jbc::assemble("ACTION ERASE P\nACTION PROGRAM P\n" + end)));
    const std::string lists_board = ", which its header does not list: it lists PROGRAM, VERIFY and BLANKCHECK";
    struct CASE
    {
        std::string file;
        const char* ops;
        std::string why;
    };
    const CASE cases[] = {
        {board, "0x80", "ops=0x80 plays the action ERASE of kq2_board.jbc" + lists_board},
        {board, "0x81", "ops=0x81 plays the action ERASE of kq2_board.jbc" + lists_board},
        {board, "0x20", "ops=0x20 plays the action READ_CHECKSUM of kq2_board.jbc" + lists_board},
        {board, "0x10", "ops=0x10: operation 0x10 (secure) is done by no action of kq2_board.jbc (the line plays none "
                        "of its actions)"},
        {board, "0x13", "ops=0x13: operation 0x10 (secure) is done by no action of kq2_board.jbc that the line plays "
                        "(PROGRAM)"},
        {verify_only, "0x1", "ops=0x1 plays the action PROGRAM, CONFIGURE or KEY_PROGRAM of verify_only.jbc, which its "
                             "header does not list: it lists VERIFY"},
        {erase_and_program, "0x81", "ops=0x81: operation 0x1 (program) is done by no action of erase_and_program.jbc "
                                    "that the line plays (ERASE: with 0x80 it plays ERASE alone)"},
    };
    const std::string before = cable_state(JTAG_CABLE);
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.file + " ops " + c.ops);
        const PGMTEST_PGMRUN_RESULT run = engage(
            JTAG_CABLE, "PGMCDF 1\nmode JTAG\ndevice MULTIPLE ops=" + std::string(c.ops) + " file=\"" + c.file + "\"\n");
        EXPECT_EQ(run.exit_code, 1) << run.output << run.errors;
        EXPECT_EQ(run.errors, "pgmrun: position 1 (MULTIPLE): " + c.why + "\n");
        EXPECT_EQ(run.output.find("(209060)"), std::string::npos) << "the run started";
        EXPECT_EQ(cable_state(JTAG_CABLE), before);
    }
}
